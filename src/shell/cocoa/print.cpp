// Printing a page: window.print() opens the system's print panel as a sheet
// on the page's window, where the system can print a web view (WKWebView's
// printOperationWithPrintInfo:, macOS 11.0); on 10.15 it does nothing.
//
// WebKit on macOS does nothing for window.print() by itself, and tells the
// shell of it only through a private delegate method. So a script of the
// shell's, at document start in the main frame and the page's world, replaces
// window.print with a function that posts to a script message handler of its
// own (PRINT_HANDLER). Only a message from the main frame prints: a
// sub-frame's does nothing.
//
// Which prints open the panel is the shell's print policy
// (print_policy.hpp): one panel at a time, and none for a page whose panel the
// user cancelled until the user acts in it (page_input.cpp reports that). A
// quit ends an open sheet first, then goes on once its loop has ended.

#include "objc/classes.hpp"
#include "objc/foundation.hpp"
#include "objc/main_thread.hpp"
#include "shell/cocoa/cocoa_platform.hpp"
#include "shell/print_policy.hpp"

#include <optional>
#include <string_view>

namespace quilby::shell::cocoa {

namespace {

using objc::Bool;
using objc::Owned;
using objc::send;

// The name of the handler the page's print posts to.
constexpr std::string_view PRINT_HANDLER = "quilbyPrint";

// At document start, in the main frame, in the page's world.
constexpr std::string_view PRINT_SCRIPT = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quilbyPrint;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  Object.defineProperty(window, "print", {
    value: function print() { post(""); },
    writable: true,
    configurable: true,
  });
})();
)JS";

// WKUserScriptInjectionTimeAtDocumentStart.
constexpr long AT_DOCUMENT_START = 0;
// NSModalResponseCancel.
constexpr long RESPONSE_CANCEL = 0;

constinit objc::ClassRef user_script_class{"WKUserScript"};
constinit objc::ClassRef print_info_class{"NSPrintInfo"};
constinit objc::ClassRef application_class{"NSApplication"};
constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector init_selector{"init"};
constinit objc::Selector init_script_selector{"initWithSource:injectionTime:forMainFrameOnly:"};
constinit objc::Selector add_user_script_selector{"addUserScript:"};
constinit objc::Selector add_handler_selector{"addScriptMessageHandler:name:"};
constinit objc::Selector frame_info_selector{"frameInfo"};
constinit objc::Selector is_main_frame_selector{"isMainFrame"};
constinit objc::Selector message_web_view_selector{"webView"};
constinit objc::Selector window_selector{"window"};
constinit objc::Selector shared_print_info_selector{"sharedPrintInfo"};
constinit objc::Selector print_operation_selector{"printOperationWithPrintInfo:"};
constinit objc::Selector run_modal_selector{
    "runOperationModalForWindow:delegate:didRunSelector:contextInfo:"};
constinit objc::Selector did_run_selector{"quilbyPrintOperationDidRun:success:contextInfo:"};
constinit objc::Selector shared_application_selector{"sharedApplication"};
constinit objc::Selector attached_sheet_selector{"attachedSheet"};
constinit objc::Selector modal_window_selector{"modalWindow"};
constinit objc::Selector end_sheet_selector{"endSheet:returnCode:"};
constinit objc::Selector stop_modal_selector{"stopModalWithCode:"};

PrintPolicy& policy() {
  static PrintPolicy instance;
  return instance;
}

PrintPolicy::Page page_of(id webview) { return reinterpret_cast<PrintPolicy::Page>(webview); }

// The sheet on show.
struct OpenSheet {
  id webview = nullptr;  // weak; nil once it has gone
  id window = nullptr;   // weak
  Owned operation;
  CocoaPlatform* quit_platform = nullptr;  // a quit waits for the sheet to end
  int quit_status = 0;
};

std::optional<OpenSheet>& open_sheet() {
  static std::optional<OpenSheet> sheet;
  return sheet;
}

void did_run(id, SEL, id, Bool success, void*) {
  objc::AutoreleasePool pool;
  if (!open_sheet()) return;
  OpenSheet sheet = std::move(*open_sheet());
  open_sheet().reset();
  policy().closed(page_of(sheet.webview), objc::is_yes(success));
  if (sheet.webview == nullptr) policy().forget(page_of(nullptr));
  if (sheet.quit_platform != nullptr) sheet.quit_platform->quit(sheet.quit_status);
}

Class print_delegate_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaPrintDelegate", objc::ns_object_class(),
      {objc::method<&did_run>("quilbyPrintOperationDidRun:success:contextInfo:")});
  return cls;
}

id print_delegate() {
  static const Owned delegate =
      Owned::adopt(send(send(print_delegate_class(), alloc_selector), init_selector));
  return delegate.get();
}

void print_page(id webview) {
  // The system prints web views from macOS 11.0.
  if (!objc::responds_to(webview, print_operation_selector)) return;
  id window = send(webview, window_selector);
  if (window == nullptr || !policy().admit(page_of(webview))) return;
  Owned operation = Owned::retain(send<id, id>(
      webview, print_operation_selector, send(print_info_class.require(), shared_print_info_selector)));
  if (!operation) {
    policy().closed(page_of(webview), true);  // nothing opened, nothing cancelled
    return;
  }
  open_sheet() = OpenSheet{webview, window, operation};
  // A sheet on the window: its form without blocks, on both systems. On
  // GNUstep it runs a loop of its own until it ends.
  send<void, id, id, SEL, void*>(operation.get(), run_modal_selector, window, print_delegate(),
                                 did_run_selector, nullptr);
}

void did_receive_message(id, SEL, id, id message) {
  objc::AutoreleasePool pool;
  if (!objc::is_yes(send<Bool>(send(message, frame_info_selector), is_main_frame_selector))) return;
  if (id webview = send(message, message_web_view_selector)) print_page(webview);
}

Class print_handler_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaPrintHandler", objc::ns_object_class(),
      {objc::method<&did_receive_message>("userContentController:didReceiveScriptMessage:")});
  return cls;
}

}  // namespace

void print_attach(id controller) {
  objc::AutoreleasePool pool;
  // The controller keeps its handlers; one serves every web view.
  static const Owned handler =
      Owned::adopt(send(send(print_handler_class(), alloc_selector), init_selector));
  send<void, id, id>(controller, add_handler_selector, handler.get(), ns_string(PRINT_HANDLER));
  Owned script = Owned::adopt(send<id, id, long, Bool>(
      send(user_script_class.require(), alloc_selector), init_script_selector, ns_string(PRINT_SCRIPT),
      AT_DOCUMENT_START, objc::to_bool(true)));
  send<void, id>(controller, add_user_script_selector, script.get());
}

void print_user_input(id webview) { policy().user_input(page_of(webview)); }

void print_forget(id webview) {
  policy().forget(page_of(webview));
  if (open_sheet() && open_sheet()->webview == webview) open_sheet()->webview = nullptr;
}

bool print_end_sheets_before_quit(CocoaPlatform& platform, int status) {
  if (!open_sheet()) return false;
  objc::AutoreleasePool pool;
  open_sheet()->quit_platform = &platform;
  open_sheet()->quit_status = status;
  id app = send(application_class.require(), shared_application_selector);
  // GNUstep runs the panel as the application's modal window, in a loop of
  // its own (its attachedSheet raises); macOS attaches it to the window as a
  // sheet and has no modal window meanwhile.
  if (send(app, modal_window_selector) != nullptr) {
    send<void, long>(app, stop_modal_selector, RESPONSE_CANCEL);
    hand_loop_an_event();
    return true;
  }
  if (id sheet = send(open_sheet()->window, attached_sheet_selector)) {
    send<void, id, long>(app, end_sheet_selector, sheet, RESPONSE_CANCEL);
    return true;
  }
  open_sheet()->quit_platform = nullptr;
  return false;
}

}  // namespace quilby::shell::cocoa
