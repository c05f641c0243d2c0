// What a web view's navigation and UI delegates decide: WebKit on macOS does
// none of it by itself.
//
// - A request for a new window (a link with a target of its own,
//   window.open) opens nothing: the navigation action with no target frame is
//   cancelled, and the UI delegate makes no web view.
// - A response that is an attachment (Content-Disposition: attachment), or
//   that the web view cannot show, becomes a download where the system has
//   downloads (WKDownload, macOS 11.3); before that it is not loaded at all
//   (nothing is saved). Anything else is shown.
// - alert() and confirm() show an alert, application-modal, and answer the
//   page once it is dismissed (WebKit does nothing for them by itself);
//   prompt() shows the shell's own panel (dialogs.cpp); a file input shows
//   the open panel (dialogs.cpp).
// - A page's request for the camera or the microphone is denied.
// - A web process that ended unasked (a crash, the memory limit) would leave
//   a blank window: the page is loaded again a few times at most in a short
//   while, then the built-in page that says the page stopped working is
//   shown (crash_policy.hpp). A page whose main-frame navigation was a POST is
//   loaded again by its address, a GET; WebKit's history item does not say
//   how its page was requested, so the delegate remembers it from the last
//   main-frame navigation it allowed.

#include "objc/foundation.hpp"
#include "shell/cocoa/cocoa_platform.hpp"
#include "shell/content_pages.hpp"
#include "shell/crash_policy.hpp"
#include "shell/backend.hpp"

#include <cctype>
#include <chrono>
#include <initializer_list>
#include <map>
#include <string_view>
#include <string>

namespace quilby::shell::cocoa {

namespace {

using objc::BlockRef;
using objc::Bool;
using objc::send;

// WKNavigationActionPolicy.
constexpr long POLICY_CANCEL = 0;
constexpr long POLICY_ALLOW = 1;
// WKNavigationResponsePolicy (Cancel and Allow as above).
constexpr long RESPONSE_POLICY_DOWNLOAD = 2;

constinit objc::ClassRef http_response_class{"NSHTTPURLResponse"};
constinit objc::ClassRef download_class{"WKDownload"};
constinit objc::Selector response_selector{"response"};
constinit objc::Selector can_show_selector{"canShowMIMEType"};
constinit objc::Selector all_header_fields_selector{"allHeaderFields"};
constinit objc::Selector all_keys_selector{"allKeys"};
constinit objc::Selector count_selector{"count"};
constinit objc::Selector object_at_index_selector{"objectAtIndex:"};
constinit objc::Selector object_for_key_selector{"objectForKey:"};

constinit objc::ClassRef url_class{"NSURL"};
constinit objc::ClassRef url_request_class{"NSURLRequest"};

constinit objc::Selector target_frame_selector{"targetFrame"};
constinit objc::Selector is_main_frame_selector{"isMainFrame"};
constinit objc::Selector request_selector{"request"};
constinit objc::Selector http_method_selector{"HTTPMethod"};
constinit objc::Selector reload_selector{"reload"};
constinit objc::Selector url_selector{"URL"};
constinit objc::Selector url_with_string_selector{"URLWithString:"};
constinit objc::Selector request_with_url_selector{"requestWithURL:"};
constinit objc::Selector load_request_selector{"loadRequest:"};
constinit objc::Selector navigation_type_selector{"navigationType"};
constinit objc::Selector absolute_string_selector{"absoluteString"};

// WKNavigationType.
constexpr long NAVIGATION_LINK_ACTIVATED = 0;
constexpr long NAVIGATION_FORM_SUBMITTED = 1;

struct NavigationState {
  CocoaPlatform* platform = nullptr;
  std::string webview_label;
  ReloadHistory history;
  PageRequest page_request = PageRequest::without_body;
};

// The documents committed so far, by web view (weak): 0, or absent, before
// the first.
std::map<id, unsigned long>& committed_documents() {
  static std::map<id, unsigned long> documents;
  return documents;
}

// The serialised origin of an http or https address, empty for any other:
// scheme and host in lower case, the port only when not the scheme's own.
std::string web_origin(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority);
  std::string port;
  if (const auto port_colon = host.rfind(':');
      port_colon != std::string::npos && host.find(']', port_colon) == std::string::npos) {
    port = host.substr(port_colon + 1);
    host.erase(port_colon);
  }
  if (host.empty()) return {};
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (port == (scheme == "http" ? "80" : "443")) port.clear();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// Each main-frame document committed: the one before lets go of what it made,
// and from now on the web view has a document that can listen for events.
void did_commit(id self, SEL, id webview, id) {
  objc::AutoreleasePool pool;
  ++committed_documents()[webview];
  NavigationState* state = objc::state_of<NavigationState>(self);
  if (state == nullptr || state->platform == nullptr) return;
  constinit static objc::Selector url_selector{"URL"};
  constinit static objc::Selector absolute_string_selector{"absoluteString"};
  const std::string url =
      objc::ns_string_to_text(send(send(webview, url_selector), absolute_string_selector)).value_or("");
  document_committed(state->platform->core().bridge(), state->webview_label, web_origin(url));
}

void decide_policy(id self, SEL, id webview, id action, BlockRef decision) {
  objc::AutoreleasePool pool;
  id target = send(action, target_frame_selector);
  if (target == nullptr) {
    objc::invoke_block<void, long>(decision, POLICY_CANCEL);
    return;
  }
  // A link the user followed or a form the user sent: its download counts as
  // asked for (downloads.cpp).
  const long type = send<long>(action, navigation_type_selector);
  if (type == NAVIGATION_LINK_ACTIVATED || type == NAVIGATION_FORM_SUBMITTED) {
    if (auto url = objc::ns_string_to_text(
            send(send(send(action, request_selector), url_selector), absolute_string_selector))) {
      downloads_user_navigated(webview, std::move(*url));
    }
  }
  if (NavigationState* state = objc::state_of<NavigationState>(self);
      state != nullptr && objc::is_yes(send<Bool>(target, is_main_frame_selector))) {
    const auto method =
        objc::ns_string_to_text(send(send(action, request_selector), http_method_selector));
    state->page_request = method && *method == "POST" ? PageRequest::with_body
                                                       : PageRequest::without_body;
  }
  objc::invoke_block<void, long>(decision, POLICY_ALLOW);
}

id create_web_view(id, SEL, id, id, id, id) { return nullptr; }

constinit objc::ClassRef alert_class{"NSAlert"};
constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector init_selector{"init"};
constinit objc::Selector set_message_text_selector{"setMessageText:"};
constinit objc::Selector add_button_selector{"addButtonWithTitle:"};
constinit objc::Selector run_modal_selector{"runModal"};
// NSAlertFirstButtonReturn.
constexpr long FIRST_BUTTON = 1000;

// Shows the page's message with these buttons, the first the default;
// answers whether the first was chosen.
bool run_alert(id message, std::initializer_list<std::string_view> buttons) {
  objc::Owned alert = objc::Owned::adopt(send(send(alert_class.require(), alloc_selector), init_selector));
  send<void, id>(alert.get(), set_message_text_selector, message);
  for (std::string_view title : buttons) send<id, id>(alert.get(), add_button_selector, ns_string(title));
  const long response = send<long>(alert.get(), run_modal_selector);
  // A quit while the alert was up ended the alert's loop instead of the
  // application's (GNUstep's alert then answers with no button at all).
  if (quit_asked()) pass_stop_on_after_modal();
  return response == FIRST_BUTTON;
}

void run_alert_panel(id, SEL, id, id message, id, BlockRef completion) {
  objc::AutoreleasePool pool;
  run_alert(message, {"OK"});
  objc::invoke_block<void>(completion);
}

void run_confirm_panel(id, SEL, id, id message, id, BlockRef completion) {
  objc::AutoreleasePool pool;
  const bool confirmed = run_alert(message, {"OK", "Cancel"});
  objc::invoke_block<void, Bool>(completion, objc::to_bool(confirmed));
}

void run_prompt_panel(id, SEL, id, id message, id default_text, id, BlockRef completion) {
  objc::AutoreleasePool pool;
  const std::optional<std::string> text = run_prompt(message, default_text);
  // nil: the page's prompt() answers null.
  objc::invoke_block<void, id>(completion, text ? ns_string(*text) : nullptr);
}

void run_open_panel_for_page(id, SEL, id, id parameters, id, BlockRef completion) {
  run_open_panel(parameters, completion);
}

// WKPermissionDecisionDeny: a page gets no camera or microphone (12.0; before
// that WebKit asks no one and denies by itself).
constexpr long PERMISSION_DENY = 2;

void decide_media_capture(id, SEL, id, id, id, long, BlockRef decision) {
  objc::invoke_block<void, long>(decision, PERMISSION_DENY);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Header names are compared without regard to case.
std::optional<std::string> http_header(id response, std::string_view name) {
  if (!objc::is_kind_of(response, http_response_class.require())) return std::nullopt;
  id fields = send(response, all_header_fields_selector);
  id keys = send(fields, all_keys_selector);
  const auto count = send<unsigned long>(keys, count_selector);
  for (unsigned long i = 0; i < count; ++i) {
    id key = send<id, unsigned long>(keys, object_at_index_selector, i);
    if (lower(objc::ns_string_to_text(key).value_or("")) != name) continue;
    return objc::ns_string_to_text(send<id, id>(fields, object_for_key_selector, key)).value_or("");
  }
  return std::nullopt;
}

namespace {

// Whether the HTTP response says it is an attachment.
bool is_attachment(id response) {
  std::string value = lower(http_header(response, "content-disposition").value_or(""));
  const auto start = value.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  value.erase(0, start);
  return value.starts_with("attachment") &&
         (value.size() == 10 || value[10] == ';' || value[10] == ' ' || value[10] == '\t');
}

void decide_response_policy(id, SEL, id, id navigation_response, BlockRef decision) {
  objc::AutoreleasePool pool;
  const bool download = is_attachment(send(navigation_response, response_selector)) ||
                        !objc::is_yes(send<Bool>(navigation_response, can_show_selector));
  if (!download) {
    objc::invoke_block<void, long>(decision, POLICY_ALLOW);
    return;
  }
  objc::invoke_block<void, long>(decision,
                                 download_class.find() != Nil ? RESPONSE_POLICY_DOWNLOAD : POLICY_CANCEL);
}

void load(id webview, id url) {
  if (url == nullptr) return;
  send<id, id>(webview, load_request_selector,
               send<id, id>(url_request_class.require(), request_with_url_selector, url));
}

void process_terminated(id self, SEL, id webview) {
  objc::AutoreleasePool pool;
  NavigationState* state = objc::state_of<NavigationState>(self);
  if (state == nullptr) return;
  switch (after_termination(state->history, std::chrono::steady_clock::now(), state->page_request)) {
    case AfterTermination::reload:
      send<id>(webview, reload_selector);
      return;
    case AfterTermination::load_address:
      if (id url = send(webview, url_selector)) {
        load(webview, url);
        return;
      }
      break;
    case AfterTermination::show_stopped_page:
      break;
  }
  load(webview, send<id, id>(url_class.require(), url_with_string_selector,
                             ns_string(stopped_page_url())));
}

void response_became_download(id, SEL, id webview, id navigation_response, id download) {
  objc::AutoreleasePool pool;
  const auto url = objc::ns_string_to_text(
      send(send(send(navigation_response, response_selector), url_selector), absolute_string_selector));
  download_started(webview, download, url.value_or(""));
}

Class navigation_delegate_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaNavigationDelegate", objc::ns_object_class(),
      {objc::method<&decide_policy>("webView:decidePolicyForNavigationAction:decisionHandler:"),
       objc::method<&decide_response_policy>(
           "webView:decidePolicyForNavigationResponse:decisionHandler:"),
       objc::method<&response_became_download>("webView:navigationResponse:didBecomeDownload:"),
       objc::method<&process_terminated>("webViewWebContentProcessDidTerminate:"),
       objc::method<&did_commit>("webView:didCommitNavigation:"),
       objc::method<&run_alert_panel>(
           "webView:runJavaScriptAlertPanelWithMessage:initiatedByFrame:completionHandler:"),
       objc::method<&run_confirm_panel>(
           "webView:runJavaScriptConfirmPanelWithMessage:initiatedByFrame:completionHandler:"),
       objc::method<&run_prompt_panel>(
           "webView:runJavaScriptTextInputPanelWithPrompt:defaultText:initiatedByFrame:completionHandler:"),
       objc::method<&run_open_panel_for_page>(  // file inputs (dialogs.cpp)
           "webView:runOpenPanelWithParameters:initiatedByFrame:completionHandler:"),
       objc::method<&decide_media_capture>(
           "webView:requestMediaCapturePermissionForOrigin:initiatedByFrame:type:decisionHandler:"),
       objc::method<&create_web_view>(
           "webView:createWebViewWithConfiguration:forNavigationAction:windowFeatures:")},
      objc::WITH_STATE);
  return cls;
}

constinit objc::Selector set_navigation_delegate_selector{"setNavigationDelegate:"};
constinit objc::Selector set_ui_delegate_selector{"setUIDelegate:"};

}  // namespace

objc::Owned attach_navigation_delegate(CocoaPlatform& platform, id webview,
                                       const std::string& webview_label) {
  // One object serves as both delegates; the web view holds them weakly.
  NavigationState state;
  state.platform = &platform;
  state.webview_label = webview_label;
  objc::Owned delegate =
      objc::make_object<NavigationState>(navigation_delegate_class(), std::move(state));
  send<void, id>(webview, set_navigation_delegate_selector, delegate.get());
  send<void, id>(webview, set_ui_delegate_selector, delegate.get());
  return delegate;
}

}  // namespace quilby::shell::cocoa

namespace quilby::shell::cocoa {

unsigned long web_view_document(id webview) {
  const auto it = committed_documents().find(webview);
  return it == committed_documents().end() ? 0 : it->second;
}

void detach_navigation_delegate(id webview) {
  committed_documents().erase(webview);
  downloads_forget(webview);
  print_forget(webview);
  send<void, id>(webview, set_navigation_delegate_selector, nullptr);
  send<void, id>(webview, set_ui_delegate_selector, nullptr);
}

}  // namespace quilby::shell::cocoa
