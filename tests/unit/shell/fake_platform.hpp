#pragma once
// A platform without a toolkit for the bridge tests: it records events and
// runs posted tasks when the test says so.

#include "shell/bridge.hpp"
#include "shell/core.hpp"
#include "shell/platform.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quilby::testing {

class BridgeFakePlatform final : public shell::Platform {
public:
  struct Sent {
    std::string target;  // empty: to every web view
    shell::PageEvent event;
  };

  std::set<std::string, std::less<>> windows{"main"};
  std::vector<Sent> sent;
  std::deque<std::function<void()>> posted;
  bool loop_gone = false;
  std::thread::id main_thread = std::this_thread::get_id();

  shell::Result<> create_window(const shell::WindowSpec& spec) override {
    windows.insert(spec.label);
    return {};
  }
  bool has_window(std::string_view label) const override { return windows.contains(label); }
  bool has_webview(std::string_view label) const override { return windows.contains(label); }
  std::vector<std::string> window_labels() const override { return {windows.begin(), windows.end()}; }
  shell::Result<> eval(std::string_view, std::string) override { return {}; }
  shell::Result<> emit(const shell::PageEvent& event) override {
    sent.push_back({"", event});
    return {};
  }
  shell::Result<> emit_to(std::string_view target, const shell::PageEvent& event) override {
    sent.push_back({std::string(target), event});
    return {};
  }
  shell::Result<> set_menu(const shell::MenuBar&) override { return {}; }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread; }
  shell::Result<> post(std::function<void()> task) override {
    std::lock_guard lock(m_lock);
    if (loop_gone) return shell::make_error("the main event loop is gone");
    posted.push_back(std::move(task));
    return {};
  }
  int run() override { return 0; }
  void quit(int) override {}

  // Runs the tasks posted so far, on the calling thread.
  void run_posted() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(m_lock);
      tasks.swap(posted);
    }
    for (auto& task : tasks) task();
  }

private:
  std::mutex m_lock;
};

// One settled request: ok and the value or error.
struct Outcome {
  bool settled = false;
  bool ok = false;
  nlohmann::json value;
};

// An application on the fake platform, with its bridge at hand.
struct BridgeFixture {
  // Set while `app` is made, so declared before it.
  shell::AppCore* core = nullptr;
  BridgeFakePlatform* platform = nullptr;
  shell::ShellApp app;

  BridgeFixture(shell::BuildContext context, shell::CommandHandler handler)
      : app(make(std::move(context), std::move(handler), core, platform)) {}

  static shell::ShellApp make(shell::BuildContext context, shell::CommandHandler handler,
                              shell::AppCore*& core, BridgeFakePlatform*& platform) {
    return shell::AppCore::make_app(
        std::move(context), std::move(handler), nullptr, [&](shell::AppCore& c) {
          core = &c;
          auto made = std::make_unique<BridgeFakePlatform>();
          platform = made.get();
          return made;
        });
  }

  shell::Bridge& bridge() { return core->bridge(); }

  // Sends a request and returns its outcome once settled (at once for
  // requests answered on the calling thread).
  std::shared_ptr<Outcome> send(shell::Request request) {
    auto outcome = std::make_shared<Outcome>();
    bridge().handle(std::move(request), shell::Responder([outcome](bool ok, nlohmann::json value) {
      outcome->settled = true;
      outcome->ok = ok;
      outcome->value = std::move(value);
    }));
    return outcome;
  }
};

inline shell::Request request(std::string op, std::string url, std::string window = "main",
                              nlohmann::json args = nullptr) {
  shell::Request r;
  r.operation = std::move(op);
  r.args = std::move(args);
  r.window_label = window;
  r.webview_label = std::move(window);
  r.url = std::move(url);
  auto parsed = url::Url::parse(r.url);
  r.origin = parsed ? parsed->origin() : "null";
  return r;
}

}  // namespace quilby::testing
