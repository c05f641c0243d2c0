// The web view of a window: its configuration, the user scripts, the first
// load, and scripts and events handed to the page.
//
// The relay runs in a script world of its own where the system has one
// (WKContentWorld, macOS 11.0); before that, in the page's world. The choice
// is made at run time, from what the system answers.

#include "shell/bridge.hpp"
#include "shell/cocoa/cocoa_platform.hpp"
#include "objc/foundation.hpp"

#include <array>
#include <string>

namespace quilby::shell::cocoa {

namespace {

using objc::BlockRef;
using objc::Bool;
using objc::Owned;
using objc::Rect;
using objc::send;

// Before the relay where it runs in the page's world: its messages are
// numbered and answered by a call (relay.js).
constexpr std::string_view REPLIES_BY_CALL = "globalThis.__quilbyRepliesByCall = true;\n";

constinit objc::ClassRef configuration_class{"WKWebViewConfiguration"};
constinit objc::ClassRef user_script_class{"WKUserScript"};
constinit objc::ClassRef data_store_class{"WKWebsiteDataStore"};
constinit objc::ClassRef content_world_class{"WKContentWorld"};
constinit objc::ClassRef web_view_class{"WKWebView"};
constinit objc::ClassRef url_class{"NSURL"};
constinit objc::ClassRef url_request_class{"NSURLRequest"};

constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector init_selector{"init"};
constinit objc::Selector release_selector{"release"};
constinit objc::Selector user_content_controller_selector{"userContentController"};
constinit objc::Selector set_website_data_store_selector{"setWebsiteDataStore:"};
constinit objc::Selector default_data_store_selector{"defaultDataStore"};
constinit objc::Selector preferences_selector{"preferences"};
constinit objc::Selector set_can_open_windows_selector{"setJavaScriptCanOpenWindowsAutomatically:"};
constinit objc::Selector init_script_selector{"initWithSource:injectionTime:forMainFrameOnly:"};
constinit objc::Selector init_script_in_world_selector{
    "initWithSource:injectionTime:forMainFrameOnly:inContentWorld:"};
constinit objc::Selector add_user_script_selector{"addUserScript:"};
constinit objc::Selector world_with_name_selector{"worldWithName:"};
constinit objc::Selector init_with_frame_configuration_selector{"initWithFrame:configuration:"};
constinit objc::Selector url_with_string_selector{"URLWithString:"};
constinit objc::Selector request_with_url_selector{"requestWithURL:"};
constinit objc::Selector load_request_selector{"loadRequest:"};
constinit objc::Selector evaluate_selector{"evaluateJavaScript:completionHandler:"};
constinit objc::Selector call_async_selector{
    "callAsyncJavaScript:arguments:inFrame:inContentWorld:completionHandler:"};

// The relay's world where the system has script worlds (11.0); nil before.
id bridge_world() {
  Class world = content_world_class.find();
  if (world == Nil || !objc::responds_to(objc::as_object(world), world_with_name_selector)) {
    return nullptr;
  }
  // A named world lives while it is referenced: kept for the process.
  static const Owned kept = Owned::retain(send<id, id>(world, world_with_name_selector,
                                                       ns_string(RELAY_WORLD)));
  return kept.get();
}

// Adds a script that runs at document start in the main frame only: in the
// given world, or in the page's when `world` is nil.
void add_script(id controller, std::string_view source, id world) {
  id script = send(user_script_class.require(), alloc_selector);
  if (world != nullptr && objc::responds_to(script, init_script_in_world_selector)) {
    script = send<id, id, long, Bool, id>(script, init_script_in_world_selector, ns_string(source),
                                          INJECT_AT_DOCUMENT_START, objc::to_bool(true), world);
  } else {
    script = send<id, id, long, Bool>(script, init_script_selector, ns_string(source),
                                      INJECT_AT_DOCUMENT_START, objc::to_bool(true));
  }
  // The controller keeps the script.
  send<void, id>(controller, add_user_script_selector, script);
  send<void>(script, release_selector);
}

}  // namespace

id ns_string(std::string_view text) { return objc::make_string(text); }

Owned make_web_view(CocoaPlatform& platform, const WindowSpec& spec, Rect frame,
                    Owned& navigation) {
  objc::AutoreleasePool pool;
  Owned configuration =
      Owned::adopt(send(send(configuration_class.require(), alloc_selector), init_selector));
  if (!configuration) return Owned();
  // Cookies and local storage (a portal sign-in) survive a restart.
  send<void, id>(configuration.get(), set_website_data_store_selector,
                 send(data_store_class.require(), default_data_store_selector));
  // macOS lets pages open windows by themselves unless told otherwise.
  send<void, Bool>(send(configuration.get(), preferences_selector), set_can_open_windows_selector,
                   objc::to_bool(false));

  // The built-in pages (the stopped page) on the shell's private scheme.
  content_scheme_attach(configuration.get(), spec.url);

  id controller = send(configuration.get(), user_content_controller_selector);
  const BuildContext& context = platform.core().context();
  id world = bridge_world();
  bool relay = false;
  for (const DocumentScript& script : document_start_scripts(spec, context)) {
    if (!script.in_relay_world) {
      add_script(controller, script.source, nullptr);
      continue;
    }
    relay = true;
    if (world != nullptr) {
      add_script(controller, script.source, world);
    } else {
      add_script(controller, std::string(REPLIES_BY_CALL) + std::string(script.source), nullptr);
    }
  }
  if (relay) bridge_attach(platform, controller, world, spec.label, spec.label);
  // The page's window.print() reaches the shell (print.cpp).
  print_attach(controller);

  // The configuration is copied by the web view: it is complete by now.
  Owned view = Owned::adopt(send<id, Rect, id>(send(web_view_class.require(), alloc_selector),
                                               init_with_frame_configuration_selector, frame,
                                               configuration.get()));
  if (!view) return Owned();
  // Before the first load: WebKit reads what a delegate implements when it is set.
  navigation = attach_navigation_delegate(platform, view.get(), spec.label);

  id url = send<id, id>(url_class.require(), url_with_string_selector, ns_string(spec.url));
  if (url != nullptr) {
    send<id, id>(view.get(), load_request_selector,
                 send<id, id>(url_request_class.require(), request_with_url_selector, url));
  }
  return view;
}

void web_view_evaluate(id webview, std::string_view script) {
  objc::AutoreleasePool pool;
  send<void, id, BlockRef>(webview, evaluate_selector, ns_string(script), nullptr);
}

void web_view_deliver(id webview, std::string_view event_text) {
  // Before a document is committed no page script has run: nothing listens.
  if (web_view_document(webview) == 0) return;
  objc::AutoreleasePool pool;
  id world = bridge_world();
  if (world != nullptr && objc::responds_to(webview, call_async_selector)) {
    const std::array<id, 1> keys{ns_string("text")};
    const std::array<id, 1> values{ns_string(event_text)};
    send<void, id, id, id, id, BlockRef>(webview, call_async_selector,
                                         ns_string("__quilbyDeliver(text)"),
                                         objc::make_dictionary(keys, values), nullptr, world,
                                         nullptr);
    return;
  }
  // Before 11.0 the relay lives in the page's world: its delivery function
  // is called there with the text as a string literal (JSON's quoting is
  // JavaScript's).
  web_view_evaluate(webview,
                    "__quilbyDeliver(" +
                        nlohmann::json(std::string(event_text))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                        ")");
}

}  // namespace quilby::shell::cocoa
