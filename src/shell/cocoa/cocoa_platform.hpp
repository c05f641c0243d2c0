#pragma once
// The AppKit + WebKit backend, in plain C++ over the objc layer. Only files
// under shell/cocoa see these types.
//
// On Apple's systems it talks to the real frameworks. On Linux it runs on
// GNUstep's AppKit, and the WebKit classes it sends to are the stand-ins of
// shell/cocoa/stand_ins (there is no WebKit for GNUstep).

#include "objc/classes.hpp"
#include "objc/encoding.hpp"
#include "objc/runtime.hpp"
#include "shell/core.hpp"
#include "shell/menu.hpp"
#include "shell/page_images.hpp"
#include "shell/platform.hpp"

#include <atomic>
#include <map>
#include <string>
#include <string_view>

namespace quilby::shell::cocoa {

// The style of a document window: titled, closable, miniaturizable and
// resizable (NSWindowStyleMask).
inline constexpr unsigned long WINDOW_STYLE = 1 | 2 | 4 | 8;
inline constexpr unsigned long BACKING_BUFFERED = 2;
// NSEventModifierFlags.
inline constexpr unsigned long MODIFIER_SHIFT = 1ul << 17;
inline constexpr unsigned long MODIFIER_CONTROL = 1ul << 18;
inline constexpr unsigned long MODIFIER_OPTION = 1ul << 19;
inline constexpr unsigned long MODIFIER_COMMAND = 1ul << 20;
// NSApplicationTerminateReply.
inline constexpr unsigned long TERMINATE_LATER = 2;
// WKUserScriptInjectionTime.
inline constexpr long INJECT_AT_DOCUMENT_START = 0;

struct WindowEntry {
  std::string label;
  objc::Owned window;   // NSWindow, not released when closed: released with the entry
  objc::Owned webview;  // WKWebView, the window's content view
  objc::Owned delegate; // the window's delegate (weak in AppKit: kept here)
  objc::Owned navigation; // the web view's navigation and UI delegate (weak in WebKit)
};

class CocoaPlatform final : public Platform {
public:
  explicit CocoaPlatform(AppCore& core);
  ~CocoaPlatform() override;

  Result<> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  bool has_webview(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<> eval(std::string_view webview_label, std::string script) override;
  Result<> emit(const PageEvent& event) override;
  Result<> emit_to(std::string_view target_label, const PageEvent& event) override;
  Result<> set_menu(const MenuBar& bar) override;
  bool is_main_thread() const override;
  Result<> post(std::function<void()> task) override;
  int run() override;
  void quit(int status) override;

  AppCore& core() { return m_core; }
  id application() const { return m_app; }
  const WindowEntry* find(std::string_view label) const;

  // Called by the application delegate.
  void did_finish_launching();
  void reopen();
  // The menu's Quit (terminate:), the Dock's Quit, a logout: ends the loop
  // with status 0, so that run() returns rather than the process exiting
  // inside AppKit.
  void terminate_requested();
  // Called by a window's delegate as it closes.
  void window_will_close(id window);

private:
  AppCore& m_core;
  id m_app = nullptr;           // NSApp, the shared application
  objc::Owned m_app_delegate;   // weak in AppKit: kept here
  std::map<std::string, WindowEntry, std::less<>> m_windows;
  std::atomic<bool> m_loop_gone{false};
  std::atomic<bool> m_quitting{false};
  bool m_launched = false;
  int m_exit_status = 0;
};

// The web view of a new window (webview.cpp): the configuration (data store,
// preferences, user scripts: the window's own at document start in the main
// frame, the relay in the bridge's world and the page API in the page's),
// then the view itself with its navigation and UI delegate (`navigation`,
// which the caller keeps), loading the address. Nil when WebKit refuses.
objc::Owned make_web_view(CocoaPlatform& platform, const WindowSpec& spec, objc::Rect frame,
                          objc::Owned& navigation);
// Takes a download WebKit has just made for the web view (downloads.cpp),
// from the response for `url`: when the page may start it (PageDownloads), it
// lands in the downloads folder under a free name once complete; else it is
// cancelled. Either way a notice at the bottom of the window says so.
void download_started(id webview, id download, const std::string& url);
// Sets the handler of the shell's private scheme on a configuration
// (content_scheme.cpp); `home_url` is the web view's own address.
void content_scheme_attach(id configuration, const std::string& home_url);
// Makes the web view's navigation and UI delegate and sets it (navigation.cpp):
// new windows are refused, and a web process that ended is recovered from.
// The caller keeps it: the web view does not.
// Each committed main-frame navigation reports document_committed() for
// `webview_label`.
objc::Owned attach_navigation_delegate(CocoaPlatform& platform, id webview,
                                       const std::string& webview_label);
// Which document the web view shows: 0 before the first is committed, then
// a number that changes with each one (navigation.cpp).
unsigned long web_view_document(id webview);
// Clears both delegates, before the web view goes.
void detach_navigation_delegate(id webview);
// Registers the bridge's script message handler (RELAY_HANDLER) in the
// relay's world, where the system has handlers that reply (11.0); else one
// in the page's world that answers by call (`world` nil).
void bridge_attach(CocoaPlatform& platform, id controller, id world,
                   const std::string& window_label, const std::string& webview_label);
// Hands a script to the web view, without a completion handler.
void web_view_evaluate(id webview, std::string_view script);
// Delivers an event text (wire_event) to the pages of the web view; nothing
// before its first document is committed (nothing could listen).
void web_view_deliver(id webview, std::string_view event_text);

// The menu layer (menu.cpp): builds the bar as NSMenus and installs it as the
// application's main menu; command items report to core.dispatch_menu_event().
Result<> menu_install(CocoaPlatform& platform, const MenuBar& bar);

// -- Menu items, item images, file inputs (menus and dialogs) ----------------
// A new menu item (+1) for the menu layer and page menus alike (menu.cpp):
// the shortcut becomes its key equivalent by the bar's rules (Command is the
// menu modifier; a letter is given in lower case, with Shift in the mask).
id make_menu_item(std::string_view title, SEL action, const std::optional<KeyCombo>& shortcut);
// Menu item icons are NSImages made by make_ns_image (below).
// A page's file input (dialogs.cpp): an open panel configured from
// WebKit's WKOpenPanelParameters, application-modal; `completion` gets the
// chosen URLs, or nil on Cancel, exactly once.
void run_open_panel(id parameters, objc::BlockRef completion);
// ------------------------------------------------------------------------

// The page's prompt() (dialogs.cpp): asks for a text with `message` (an
// NSString), the field holding `default_text` (an NSString or nil),
// application-modal. The text on OK, nullopt on Cancel.
std::optional<std::string> run_prompt(id message, id default_text);

// -- The user's input in the page, downloads and printing --------------------
// The class of the shell's windows (page_input.cpp): an NSWindow whose
// sendEvent: reports the user's key presses, clicks and touches in its web
// view to page_user_input().
Class input_window_class();
// The window's web view: its content view, or the content view's web view
// while a notice is shown.
id window_web_view(id window);
// The user acted in the page: it may start a download, and print again.
void page_user_input(id webview);
// The downloads a page may start (downloads.cpp): the user's input, a link
// followed or a form sent by the user, and the web view gone.
void downloads_user_input(id webview);
void downloads_user_navigated(id webview, std::string url);
void downloads_forget(id webview);
// The program quits: the private folders of downloads still running go.
void downloads_quit();
// At launch: removes the private folders a run that did not end normally
// left in the downloads folder, on a thread of its own.
void downloads_sweep();
// The value of the header `name` (lower case) of an HTTP response; nullopt
// for another response or when it has none (navigation.cpp).
std::optional<std::string> http_header(id response, std::string_view name);
// Printing (print.cpp): the page's window.print() reaches the shell through a
// script message handler of its own in the page's world, registered on the
// configuration's content controller; the print sheet runs on the window.
void print_attach(id controller);
void print_user_input(id webview);
void print_forget(id webview);
// A modal loop (an alert, a panel) that ended with NSModalResponseStop took
// the program's quit (-[NSApplication stop:]) for itself: passes it on to
// the application's loop (dialogs.cpp).
void pass_stop_on_after_modal();
// Whether the program has been asked to quit (cocoa_platform.cpp).
bool quit_asked();
// AppKit's loops (the application's, a modal one) look at a stop only once
// they have handled an event: posts one at the head of the queue and wakes
// the loop (cocoa_platform.cpp).
void hand_loop_an_event();
// Ends the print sheets that are open; true when one was, and then
// quit(status) follows once it has ended (its loop must unwind first).
bool print_end_sheets_before_quit(CocoaPlatform& platform, int status);

// -- Tray icons and a single instance ---------------------------------------
// An NSImage (+1) showing the picture at `points` (images.cpp); nil when
// AppKit refuses it.
objc::Owned make_ns_image(const ImageData& picture, objc::Size points);
// At start: when another process runs the application `identifier`, it is
// brought forward (all its windows) and the answer is true: this one ends
// without a window (single_instance.cpp).
bool activate_running_instance(const std::string& identifier);

// The string for an NSString argument; autoreleased, so inside a pool.
id ns_string(std::string_view text);

}  // namespace quilby::shell::cocoa
