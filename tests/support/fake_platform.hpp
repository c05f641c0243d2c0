#pragma once
// A platform with no toolkit behind it, for tests that run the application's
// code without a display. Windows are labels; what the application asks of
// the platform is recorded for the test to read, and each call can be made to
// fail. Posted tasks wait until the test runs them. The thread that creates
// the platform counts as the main thread.
//
// Events and posted tasks may come from any thread: `sent` and `queued` are
// guarded by `mutex` (the helpers below take it). Everything else belongs to
// the main thread.

#include "shell/core.hpp"
#include "shell/menu.hpp"
#include "shell/platform.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quilby::testing {

class FakePlatform final : public shell::Platform {
public:
  struct Eval {
    std::string webview;
    std::string script;
    friend bool operator==(const Eval&, const Eval&) = default;
  };
  struct Sent {
    std::string target;  // empty: to every web view
    shell::PageEvent event;
  };

  // Windows, each with or without a web view of the same label.
  // create_window adds both.
  std::set<std::string, std::less<>> windows;
  std::set<std::string, std::less<>> webviews;
  std::vector<shell::WindowSpec> created;  // every spec given to create_window
  std::vector<Eval> evals;
  std::vector<shell::MenuBar> menus;  // every bar given to set_menu
  mutable int lookups = 0;            // calls of has_window

  // When set, the call fails with this text.
  std::optional<std::string> fail_create;
  std::optional<std::string> fail_eval;
  std::optional<std::string> fail_menu;
  std::optional<std::string> fail_post;  // as when the main loop is gone

  std::mutex mutex;
  std::vector<Sent> sent;                    // under `mutex`
  std::deque<std::function<void()>> queued;  // under `mutex`
  // Called for every event after it is recorded, without `mutex` held.
  std::function<void(const shell::PageEvent&)> on_emit;
  std::thread::id main_thread = std::this_thread::get_id();

  shell::Result<> create_window(const shell::WindowSpec& spec) override {
    if (fail_create) return shell::make_error(*fail_create);
    created.push_back(spec);
    windows.insert(spec.label);
    webviews.insert(spec.label);
    return {};
  }
  bool has_window(std::string_view label) const override {
    ++lookups;
    return windows.contains(label);
  }
  bool has_webview(std::string_view label) const override { return webviews.contains(label); }
  std::vector<std::string> window_labels() const override { return {windows.begin(), windows.end()}; }
  shell::Result<> eval(std::string_view webview_label, std::string script) override {
    if (fail_eval) return shell::make_error(*fail_eval);
    evals.push_back(Eval{std::string(webview_label), std::move(script)});
    return {};
  }
  shell::Result<> emit(const shell::PageEvent& event) override { return record({}, event); }
  shell::Result<> emit_to(std::string_view target_label, const shell::PageEvent& event) override {
    return record(target_label, event);
  }
  shell::Result<> set_menu(const shell::MenuBar& bar) override {
    if (fail_menu) return shell::make_error(*fail_menu);
    menus.push_back(bar);
    return {};
  }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread; }
  shell::Result<> post(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    if (fail_post) return shell::make_error(*fail_post);
    queued.push_back(std::move(task));
    return {};
  }
  int run() override { return 0; }
  void quit(int) override {}

  // The scripts handed to the web view `label`, in order.
  std::vector<std::string> scripts_for(std::string_view label) const {
    std::vector<std::string> scripts;
    for (const auto& eval : evals) {
      if (eval.webview == label) scripts.push_back(eval.script);
    }
    return scripts;
  }
  // The events named `name` sent so far, to any target.
  std::vector<shell::PageEvent> events_named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<shell::PageEvent> found;
    for (const auto& sent_event : sent) {
      if (sent_event.event.name == name) found.push_back(sent_event.event);
    }
    return found;
  }
  void clear_sent() {
    std::lock_guard lock(mutex);
    sent.clear();
  }
  std::size_t queued_count() {
    std::lock_guard lock(mutex);
    return queued.size();
  }
  // Runs the queued tasks in order on the calling thread, and those they
  // queue in turn, until none is left.
  void run_queued() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (queued.empty()) return;
        task = std::move(queued.front());
        queued.pop_front();
      }
      task();
    }
  }
  void close_window(std::string_view label) {
    if (auto found = windows.find(label); found != windows.end()) windows.erase(found);
    if (auto found = webviews.find(label); found != webviews.end()) webviews.erase(found);
  }

private:
  shell::Result<> record(std::string_view target, const shell::PageEvent& event) {
    std::function<void(const shell::PageEvent&)> observer;
    {
      std::lock_guard lock(mutex);
      sent.push_back(Sent{std::string(target), event});
      observer = on_emit;
    }
    if (observer) observer(event);
    return {};
  }
};

// A ShellApp on a FakePlatform; the platform stays owned by the application,
// so `platform` and `core` stay valid while `app` lives.
struct FakeApp {
  shell::ShellApp app;
  FakePlatform* platform;
  shell::AppCore* core;
};

inline FakeApp make_fake_app(shell::BuildContext context = {}, shell::CommandHandler handler = {},
                             shell::SetupHook setup = {}) {
  FakePlatform* platform = nullptr;
  shell::AppCore* core = nullptr;
  shell::ShellApp app = shell::AppCore::make_app(
      std::move(context), std::move(handler), std::move(setup),
      [&](shell::AppCore& made_for) -> std::unique_ptr<shell::Platform> {
        auto made = std::make_unique<FakePlatform>();
        platform = made.get();
        core = &made_for;
        return made;
      });
  return {std::move(app), platform, core};
}

}  // namespace quilby::testing
