// What a web view's navigation and UI delegates decide: WebKit on macOS does
// none of it by itself.
//
// - A request for a new window (a link with a target of its own,
//   window.open) opens nothing: the navigation action with no target frame is
//   cancelled, and the UI delegate makes no web view.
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

#include <chrono>
#include <string>

namespace quilby::shell::cocoa {

namespace {

using objc::BlockRef;
using objc::Bool;
using objc::send;

// WKNavigationActionPolicy.
constexpr long POLICY_CANCEL = 0;
constexpr long POLICY_ALLOW = 1;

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

struct NavigationState {
  ReloadHistory history;
  PageRequest page_request = PageRequest::without_body;
};

void decide_policy(id self, SEL, id, id action, BlockRef decision) {
  objc::AutoreleasePool pool;
  id target = send(action, target_frame_selector);
  if (target == nullptr) {
    objc::invoke_block<void, long>(decision, POLICY_CANCEL);
    return;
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

Class navigation_delegate_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaNavigationDelegate", objc::ns_object_class(),
      {objc::method<&decide_policy>("webView:decidePolicyForNavigationAction:decisionHandler:"),
       objc::method<&process_terminated>("webViewWebContentProcessDidTerminate:"),
       objc::method<&create_web_view>(
           "webView:createWebViewWithConfiguration:forNavigationAction:windowFeatures:")},
      objc::WITH_STATE);
  return cls;
}

constinit objc::Selector set_navigation_delegate_selector{"setNavigationDelegate:"};
constinit objc::Selector set_ui_delegate_selector{"setUIDelegate:"};

}  // namespace

objc::Owned attach_navigation_delegate(id webview) {
  // One object serves as both delegates; the web view holds them weakly.
  objc::Owned delegate = objc::make_object<NavigationState>(navigation_delegate_class());
  send<void, id>(webview, set_navigation_delegate_selector, delegate.get());
  send<void, id>(webview, set_ui_delegate_selector, delegate.get());
  return delegate;
}

}  // namespace quilby::shell::cocoa

namespace quilby::shell::cocoa {

void detach_navigation_delegate(id webview) {
  send<void, id>(webview, set_navigation_delegate_selector, nullptr);
  send<void, id>(webview, set_ui_delegate_selector, nullptr);
}

}  // namespace quilby::shell::cocoa
