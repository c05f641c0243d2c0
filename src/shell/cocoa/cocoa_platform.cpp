#include "shell/cocoa/cocoa_platform.hpp"

#include "objc/foundation.hpp"
#include "objc/loader.hpp"
#include "objc/main_thread.hpp"
#include "shell/bridge.hpp"
#include "shell/cocoa/operations.hpp"
#include "shell/tray_icons.hpp"
#include "shell/cocoa/test_seams.hpp"

#if !defined(__APPLE__)
#include "shell/cocoa/stand_ins/push_stand_ins.hpp"
#include "shell/cocoa/stand_ins/status_bar_stand_ins.hpp"  // single instance
#include "shell/cocoa/stand_ins/webkit_stand_ins.hpp"
#endif

#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstdlib>
#include <thread>
#include <utility>

namespace quilby::shell::cocoa {

namespace {

using objc::Bool;
using objc::Owned;
using objc::Rect;
using objc::Size;
using objc::send;

constinit objc::ClassRef application_class{"NSApplication"};
constinit objc::ClassRef event_class{"NSEvent"};
constinit objc::ClassRef user_defaults_class{"NSUserDefaults"};

constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector shared_application_selector{"sharedApplication"};
constinit objc::Selector set_activation_policy_selector{"setActivationPolicy:"};
constinit objc::Selector set_delegate_selector{"setDelegate:"};
constinit objc::Selector run_selector{"run"};
constinit objc::Selector stop_selector{"stop:"};
constinit objc::Selector post_event_selector{"postEvent:atStart:"};
constinit objc::Selector other_event_selector{
    "otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:subtype:data1:data2:"};
constinit objc::Selector activate_selector{"activateIgnoringOtherApps:"};
constinit objc::Selector init_window_selector{"initWithContentRect:styleMask:backing:defer:"};
constinit objc::Selector set_title_selector{"setTitle:"};
constinit objc::Selector set_content_min_size_selector{"setContentMinSize:"};
constinit objc::Selector set_released_when_closed_selector{"setReleasedWhenClosed:"};
constinit objc::Selector center_selector{"center"};
constinit objc::Selector set_content_view_selector{"setContentView:"};
constinit objc::Selector make_key_and_order_front_selector{"makeKeyAndOrderFront:"};
constinit objc::Selector make_first_responder_selector{"makeFirstResponder:"};
constinit objc::Selector set_autoresizing_mask_selector{"setAutoresizingMask:"};
constinit objc::Selector order_out_selector{"orderOut:"};
constinit objc::Selector standard_user_defaults_selector{"standardUserDefaults"};
constinit objc::Selector register_defaults_selector{"registerDefaults:"};

// NSEventTypeApplicationDefined.
constexpr unsigned long APPLICATION_DEFINED_EVENT = 15;
// NSViewWidthSizable | NSViewHeightSizable.
constexpr unsigned long SIZABLE = 2 | 16;

std::function<void(id)>& windows_shown_observer() {
  static std::function<void(id)> observer;
  return observer;
}

// -- The application's delegate ------------------------------------------------

struct DelegateState {
  CocoaPlatform* platform = nullptr;
};

CocoaPlatform* platform_of(id self) {
  const DelegateState* state = objc::state_of<DelegateState>(self);
  return state ? state->platform : nullptr;
}

void did_finish_launching(id self, SEL, id) {
  if (CocoaPlatform* platform = platform_of(self)) platform->did_finish_launching();
}

Bool should_handle_reopen(id self, SEL, id, Bool) {
  if (CocoaPlatform* platform = platform_of(self)) platform->reopen();
  return objc::to_bool(false);  // done here
}

unsigned long should_terminate(id self, SEL, id) {
  if (CocoaPlatform* platform = platform_of(self)) platform->terminate_requested();
  // The loop ends and run() returns; the process ends after it.
  return TERMINATE_LATER;
}

// As on Linux: closing the last window ends the application.
Bool should_terminate_after_last_window_closed(id, SEL, id) { return objc::to_bool(true); }

Class app_delegate_class() {
  // Every method is there before the delegate is set: AppKit looks at what
  // the delegate implements when it is set.
  static const Class cls = objc::define_class(
      "QuilbyCocoaAppDelegate", objc::ns_object_class(),
      {objc::method<&did_finish_launching>("applicationDidFinishLaunching:"),
       objc::method<&should_handle_reopen>("applicationShouldHandleReopen:hasVisibleWindows:"),
       objc::method<&should_terminate>("applicationShouldTerminate:"),
       objc::method<&should_terminate_after_last_window_closed>(
           "applicationShouldTerminateAfterLastWindowClosed:")},
      objc::WITH_STATE);
  return cls;
}

// -- A window's delegate ----------------------------------------------------------

void window_will_close(id self, SEL, id) {
  if (CocoaPlatform* platform = platform_of(self)) platform->window_will_close(self);
}

Class window_delegate_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaWindowDelegate", objc::ns_object_class(),
      {objc::method<&window_will_close>("windowWillClose:")}, objc::WITH_STATE);
  return cls;
}

// -- Signals -----------------------------------------------------------------------

std::atomic<CocoaPlatform*> signal_target{nullptr};

// SIGTERM and SIGINT are blocked in every thread (the mask is inherited) and
// taken here, one at a time; each ends the loop as Quit does, on the main
// thread.
void wait_for_signals(sigset_t signals) {
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    objc::post_to_main_thread([] {
      if (CocoaPlatform* platform = signal_target.load()) platform->quit(0);
    });
  }
}

}  // namespace

CocoaPlatform::CocoaPlatform(AppCore& core) : m_core(core) {
  objc::AutoreleasePool pool;
  m_app = send(application_class.require(), shared_application_selector);
  // An unbundled program needs it for a menu bar and a Dock icon (macOS
  // 10.6); GNUstep has no such policy.
  if (objc::responds_to(m_app, set_activation_policy_selector)) {
    (void)send<Bool, long>(m_app, set_activation_policy_selector, 0);
  }
  m_app_delegate = objc::make_object<DelegateState>(app_delegate_class(), DelegateState{this});
  send<void, id>(m_app, set_delegate_selector, m_app_delegate.get());
  signal_target.store(this);
}

CocoaPlatform::~CocoaPlatform() {
  signal_target.store(nullptr);
  send<void, id>(m_app, set_delegate_selector, nullptr);
}

void CocoaPlatform::did_finish_launching() {
  if (m_launched) return;
  m_launched = true;
  install_operations(*this);
  send<void, Bool>(m_app, activate_selector, objc::to_bool(true));
  m_core.launched();
}

void CocoaPlatform::reopen() {
  for (auto& [label, entry] : m_windows) {
    send<void, id>(entry.window.get(), make_key_and_order_front_selector, nullptr);
  }
}

void CocoaPlatform::terminate_requested() { quit(0); }

Result<> CocoaPlatform::create_window(const WindowSpec& spec) {
  if (m_windows.contains(spec.label)) {
    return make_error("a window with the label `" + spec.label + "` exists already");
  }
  objc::AutoreleasePool pool;
  const LogicalSize size = spec.inner_size.value_or(LogicalSize{800, 600});
  const Rect content{{0, 0}, {size.width, size.height}};

  Owned navigation;
  Owned view = make_web_view(*this, spec, content, navigation);
  if (!view) return make_error("the web view could not be created");
  send<void, unsigned long>(view.get(), set_autoresizing_mask_selector, SIZABLE);

  // The content rectangle is the inner size: on macOS the menu bar is not in
  // the window.
  Owned window = Owned::adopt(send<id, Rect, unsigned long, unsigned long, Bool>(
      // The shell's own window class reports the user's input in the page.
      send(input_window_class(), alloc_selector), init_window_selector, content, WINDOW_STYLE,
      BACKING_BUFFERED, objc::to_bool(false)));
  if (!window) return make_error("the window could not be created");
  // The window is released with its entry, never by closing.
  send<void, Bool>(window.get(), set_released_when_closed_selector, objc::to_bool(false));
  send<void, id>(window.get(), set_title_selector, ns_string(spec.title));
  if (spec.min_inner_size) {
    send<void, Size>(window.get(), set_content_min_size_selector,
                     Size{spec.min_inner_size->width, spec.min_inner_size->height});
  }
  send<void, id>(window.get(), set_content_view_selector, view.get());
  send<void>(window.get(), center_selector);

  Owned delegate = objc::make_object<DelegateState>(window_delegate_class(), DelegateState{this});
  send<void, id>(window.get(), set_delegate_selector, delegate.get());

  WindowEntry entry{spec.label, window, view, delegate, navigation};
  m_windows.emplace(spec.label, std::move(entry));

  send<void, id>(window.get(), make_key_and_order_front_selector, nullptr);
  send<Bool, id>(window.get(), make_first_responder_selector, view.get());
  if (windows_shown_observer()) windows_shown_observer()(window.get());
  return {};
}

void CocoaPlatform::window_will_close(id delegate) {
  for (auto it = m_windows.begin(); it != m_windows.end(); ++it) {
    if (it->second.delegate.get() != delegate) continue;
    // Released once AppKit is done with the close, on a later turn of the loop.
    auto entry = std::make_shared<WindowEntry>(std::move(it->second));
    m_windows.erase(it);
    send<void, id>(entry->window.get(), set_delegate_selector, nullptr);
    detach_navigation_delegate(entry->webview.get());
    (void)post([entry] {});
    return;
  }
}

const WindowEntry* CocoaPlatform::find(std::string_view label) const {
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : &it->second;
}

bool CocoaPlatform::has_window(std::string_view label) const { return find(label) != nullptr; }

bool CocoaPlatform::has_webview(std::string_view label) const {
  const WindowEntry* entry = find(label);
  return entry && entry->webview;
}

std::vector<std::string> CocoaPlatform::window_labels() const {
  std::vector<std::string> labels;
  labels.reserve(m_windows.size());
  for (const auto& [label, entry] : m_windows) labels.push_back(label);
  return labels;
}

Result<> CocoaPlatform::eval(std::string_view webview_label, std::string script) {
  const WindowEntry* entry = find(webview_label);
  if (!entry || !entry->webview) {
    return make_error("no webview with the label `" + std::string(webview_label) + "`");
  }
  web_view_evaluate(entry->webview.get(), script);
  return {};
}

Result<> CocoaPlatform::emit(const PageEvent& event) {
  const std::string text = wire_event(event);
  for (auto& [label, entry] : m_windows) {
    if (entry.webview) web_view_deliver(entry.webview.get(), text);
  }
  return {};
}

Result<> CocoaPlatform::emit_to(std::string_view target_label, const PageEvent& event) {
  const WindowEntry* entry = find(target_label);
  if (entry && entry->webview) web_view_deliver(entry->webview.get(), wire_event(event));
  return {};
}

Result<> CocoaPlatform::set_menu(const MenuBar& bar) { return menu_install(*this, bar); }

bool CocoaPlatform::is_main_thread() const { return objc::is_main_thread(); }

Result<> CocoaPlatform::post(std::function<void()> task) {
  if (m_loop_gone.load()) return make_error("the main event loop is gone");
  if (!objc::post_to_main_thread(std::move(task))) return make_error("the main event loop is gone");
  return {};
}

int CocoaPlatform::run() {
  // Single instance: another process of the application is brought forward
  // instead, and this one ends without a window (single_instance.cpp).
  if (activate_running_instance(m_core.context().settings.identifier)) return 0;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  std::thread(wait_for_signals, signals).detach();
  downloads_sweep();

  send<void>(m_app, run_selector);
  m_loop_gone.store(true);
  objc::AutoreleasePool pool;
  // The pages' tray icons go first, with their files.
  close_tray_icons();
  downloads_quit();
  // Close what is left; the entries release the windows and web views.
  while (!m_windows.empty()) {
    auto node = m_windows.extract(m_windows.begin());
    send<void, id>(node.mapped().window.get(), set_delegate_selector, nullptr);
    detach_navigation_delegate(node.mapped().webview.get());
    send<void, id>(node.mapped().window.get(), order_out_selector, nullptr);
  }
  return m_exit_status;
}

namespace {
std::atomic<bool> quit_was_asked{false};
}  // namespace

bool quit_asked() { return quit_was_asked.load(); }

void CocoaPlatform::quit(int status) {
  m_exit_status = status;
  quit_was_asked.store(true);
  if (m_quitting.exchange(true)) return;
  objc::AutoreleasePool pool;
  // A print sheet open: it ends first, then the quit comes again (print.cpp).
  if (print_end_sheets_before_quit(*this, status)) {
    m_quitting.store(false);
    return;
  }
  send<void, id>(m_app, stop_selector, nullptr);
  // A quit asked from a timer or a run-loop task has no event to follow.
  hand_loop_an_event();
}

void hand_loop_an_event() {
  objc::AutoreleasePool pool;
  id app = send(application_class.require(), shared_application_selector);
  id event = send<id, unsigned long, objc::Point, unsigned long, double, long, id, short, long, long>(
      event_class.require(), other_event_selector, APPLICATION_DEFINED_EVENT, objc::Point{}, 0, 0.0,
      0, nullptr, 0, 0, 0);
  send<void, id, Bool>(app, post_event_selector, event, objc::to_bool(true));
  // GNUstep's loop, asleep in its run loop, does not always wake for a
  // posted event; a task posted from another thread wakes it.
  std::thread([] { objc::post_to_main_thread([] {}); }).join();
}


void observe_windows_shown(std::function<void(id window)> observer) {
  windows_shown_observer() = std::move(observer);
}

}  // namespace quilby::shell::cocoa

namespace quilby::shell {

Result<std::unique_ptr<Platform>> make_platform(AppCore& core) {
  // The signals are taken by a thread of the platform's (see run()): blocked
  // here, before any thread starts, so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#if !defined(__APPLE__)
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return make_error("failed to initialize AppKit (no display)");
  }
  // GNUstep's AppKit is linked, and Foundation with it: the objc layer's
  // pools are Foundation's from here on.
  if (!objc::load_foundation()) return make_error("failed to initialize AppKit (no Foundation)");
  {
    objc::AutoreleasePool pool;
    // GNUstep's drawing backend, chosen before the application exists.
    const std::array<id, 1> keys{cocoa::ns_string("GSBackend")};
    const std::array<id, 1> values{cocoa::ns_string("libgnustep-cairo")};
    objc::send<void, id>(objc::send(cocoa::user_defaults_class.require(),
                                    cocoa::standard_user_defaults_selector),
                         cocoa::register_defaults_selector, objc::make_dictionary(keys, values));
    // What GNUstep lacks: WebKit, the notification center, remote
    // notifications on the application.
    cocoa::install_webkit_stand_ins();
    cocoa::install_push_stand_ins();
    // Single instance: GNUstep has no NSRunningApplication.
    cocoa::install_running_application_stand_in(core.context().settings.identifier);
  }
#endif
  return std::make_unique<cocoa::CocoaPlatform>(core);
}

}  // namespace quilby::shell
