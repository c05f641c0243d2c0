#pragma once
// A shell platform without a display, for running the push code against a
// real ShellApp. It records every event sent and every task handed to the
// main loop; the thread that creates it counts as the main thread.

#include "shell/core.hpp"
#include "shell/platform.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quilby::test {

// What a FakePlatform saw, shared with the test (the platform itself belongs
// to the application).
struct PlatformLog {
  std::mutex mutex;
  std::thread::id main_thread = std::this_thread::get_id();
  std::vector<shell::PageEvent> events;
  std::deque<std::function<void()>> queued;
  // When set, post() fails with this text, as when the main loop is gone.
  std::optional<std::string> refuse_posts;
  // Called for every event, after it is recorded.
  std::function<void(const shell::PageEvent&)> on_emit;

  std::vector<shell::PageEvent> events_named(std::string_view name);
  std::size_t queued_count();
  // Runs the queued tasks, in order, on the calling thread.
  void run_queued();
};

class FakePlatform final : public shell::Platform {
public:
  explicit FakePlatform(std::shared_ptr<PlatformLog> log) : m_log(std::move(log)) {}

  shell::Result<> create_window(const shell::WindowSpec& spec) override;
  bool has_window(std::string_view) const override { return false; }
  bool has_webview(std::string_view) const override { return false; }
  std::vector<std::string> window_labels() const override { return {}; }
  shell::Result<> eval(std::string_view webview_label, std::string script) override;
  shell::Result<> emit(const shell::PageEvent& event) override;
  shell::Result<> emit_to(std::string_view target_label, const shell::PageEvent& event) override;
  shell::Result<> set_menu(const shell::MenuBar&) override { return {}; }
  bool is_main_thread() const override;
  shell::Result<> post(std::function<void()> task) override;
  int run() override { return 0; }
  void quit(int) override {}

private:
  std::shared_ptr<PlatformLog> m_log;
};

// A ShellApp on a FakePlatform that writes to `log`, with the application's
// page-command handler.
shell::ShellApp make_fake_app(std::shared_ptr<PlatformLog> log);

}  // namespace quilby::test
