#pragma once
// The platform: the first part of what a backend implements (the whole list
// is in backend.hpp). One object per application, created by make_platform();
// all calls come on the main thread unless noted.

#include "shell/shell.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilby::shell {

class Platform {
public:
  virtual ~Platform() = default;

  virtual Result<> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual bool has_webview(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<> eval(std::string_view webview_label, std::string script) = 0;
  // Delivers the event to the page side of every web view.
  virtual Result<> emit(const PageEvent& event) = 0;
  virtual Result<> emit_to(std::string_view target_label, const PageEvent& event) = 0;
  // Delivers the event like emit() (no target) or emit_to(), and calls
  // `delivered` on the main thread once the pages have been handed it. A page
  // that emits is answered then, so that it cannot queue deliveries faster
  // than the pages take them. By default: at once.
  virtual void emit_acknowledged(std::optional<std::string_view> target_label,
                                 const PageEvent& event, std::function<void()> delivered) {
    (void)(target_label ? emit_to(*target_label, event) : emit(event));
    delivered();
  }
  virtual Result<> set_menu(const MenuBar& bar) = 0;

  // Any thread.
  virtual bool is_main_thread() const = 0;
  // Any thread. Queues the task on the main loop; fails once the loop is gone.
  virtual Result<> post(std::function<void()> task) = 0;

  // Runs the main loop; calls core.launched() once the application has
  // finished launching. Returns the process's exit status.
  virtual int run() = 0;
  virtual void quit(int status) = 0;
};

// Defined by the backend linked into the program. Fails when the platform
// cannot be used (no display, for instance).
Result<std::unique_ptr<Platform>> make_platform(AppCore& core);

}  // namespace quilby::shell
