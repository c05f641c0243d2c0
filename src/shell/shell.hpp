#pragma once
// The desktop web-view shell as the application sees it. Nothing here names a
// toolkit type: the GTK backend (shell/gtk) and any later backend implement
// shell::Platform behind these handles.

#include "shell/context.hpp"
#include "shell/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilby::shell {

class AppCore;
class ShellApp;
struct MenuBar;

[[noreturn]] void run(ShellApp app);

// A named event with a JSON payload, delivered to every page that listens for
// the name at the moment it is sent.
struct PageEvent {
  std::string name;
  nlohmann::json payload;
};

// The identifier of a chosen menu command item.
struct MenuEvent {
  std::string id;
};

// Who sent a page request. Filled by the bridge from what the engine reports,
// never from the message itself.
struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string url;  // the calling frame's URL
  bool local = false;
  // The document of the web view that sent the request, as the resource
  // table counts them (ResourceTable::document): what it makes is its own.
  std::uint64_t document = 0;
};

// Completes one page request. The first call wins; later calls are ignored.
// Safe to move to and call from any thread.
class Responder {
public:
  using Sink = std::function<void(bool ok, nlohmann::json value)>;
  Responder() = default;
  explicit Responder(Sink sink);
  void resolve(nlohmann::json value) const;
  void reject(nlohmann::json value) const;
  bool done() const;

private:
  struct State;
  std::shared_ptr<State> m_state;
};

// One page request for a command that the application handles.
struct Invoke {
  ShellApp* app = nullptr;  // the application that owns the calling web view; valid for the call
  std::string command;
  nlohmann::json args;
  Caller caller;
  Responder responder;
};

// Returns false when it does not handle the command; the bridge then answers
// the page that the command is unknown.
using CommandHandler = std::function<bool(Invoke&)>;
using SetupHook = std::function<Result<>(ShellApp&)>;
using MenuHandler = std::function<void(const ShellApp&, MenuEvent)>;

// A web view, found by its label.
class WebView {
public:
  const std::string& label() const { return m_label; }
  // Hands a script to the web view. Reports only whether the hand-over
  // succeeded; the script runs later and its result is not read.
  Result<> eval(std::string_view script) const;

private:
  friend class ShellApp;
  friend class Window;
  WebView(std::shared_ptr<AppCore> core, std::string label);
  std::shared_ptr<AppCore> m_core;
  std::string m_label;
};

// A window, found by its label; webview() is set when it hosts one.
class Window {
public:
  const std::string& label() const { return m_label; }
  std::optional<WebView> webview() const;

private:
  friend class ShellApp;
  friend class WindowBuilder;
  Window(std::shared_ptr<AppCore> core, std::string label);
  std::shared_ptr<AppCore> m_core;
  std::string m_label;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// Everything a new window and its web view are made from.
struct WindowSpec {
  std::string label;  // names both the window and its web view
  std::string url;    // loaded as an external address
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::vector<std::string> initialization_scripts;  // main frame, document start
};

class WindowBuilder {
public:
  WindowBuilder(const ShellApp& app, std::string label, std::string url);
  WindowBuilder& title(std::string title);
  WindowBuilder& initialization_script(std::string script);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  // Creates the window and its web view and starts loading the page. Fails
  // when a window or web view with the label exists already.
  Result<Window> build();

private:
  std::shared_ptr<AppCore> m_core;
  WindowSpec m_spec;
};

// The running application. Handles are cheap copies of one application.
class ShellApp {
public:
  std::optional<Window> get_window(std::string_view label) const;
  std::optional<WebView> get_webview(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // Broadcasts to every listening page of every web view.
  Result<> emit(const PageEvent& event) const;
  // Runs the task on the main thread: at once when called there, otherwise
  // queued to the main loop. Fails when the main loop is gone.
  Result<> run_on_main_thread(std::function<void()> task) const;
  // Installs the bar as the application-wide menu.
  Result<> set_menu(const MenuBar& bar) const;
  // Adds an application-wide handler of menu events; handlers run in the order
  // they were added, on the main thread.
  void on_menu_event(MenuHandler handler) const;
  // Ends the run loop and with it the process.
  void exit(int status = 0) const;

  const BuildContext& context() const;

  friend bool operator==(const ShellApp& a, const ShellApp& b) { return a.m_core == b.m_core; }

private:
  friend class AppCore;
  friend class Builder;
  friend class WindowBuilder;
  friend class Window;
  friend void run(ShellApp app);  // first declared, [[noreturn]], at the top
  explicit ShellApp(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
  std::shared_ptr<AppCore> m_core;
};

class Builder {
public:
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  // Builds the application on the platform's backend.
  Result<ShellApp> build(BuildContext context);

private:
  CommandHandler m_handler;
  SetupHook m_setup;
};

// Runs the main loop: opens the declared windows, calls the set-up hook once
// the application has finished launching, and ends the process when the loop
// ends. Never returns.
[[noreturn]] void run(ShellApp app);

}  // namespace quilby::shell
