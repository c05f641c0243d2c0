#pragma once
// A platform that records what the application asks of it, for tests that run
// the application's code without a display.

#include "shell/core.hpp"
#include "shell/platform.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quilby::testing {

class FakePlatform : public shell::Platform {
public:
  std::vector<shell::WindowSpec> created;
  std::map<std::string, std::vector<std::string>> evaluated;  // by web view label
  std::vector<shell::PageEvent> emitted;
  std::vector<std::function<void()>> queued;
  int menus_set = 0;
  std::optional<std::string> fail_create;  // error text for create_window
  std::optional<std::string> fail_post;    // error text for post
  bool main_thread = true;

  shell::Result<> create_window(const shell::WindowSpec& spec) override {
    if (fail_create) return shell::make_error(*fail_create);
    created.push_back(spec);
    return {};
  }
  bool has_window(std::string_view label) const override { return find(label); }
  bool has_webview(std::string_view label) const override { return find(label); }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    for (const auto& spec : created) labels.push_back(spec.label);
    return labels;
  }
  shell::Result<> eval(std::string_view label, std::string script) override {
    evaluated[std::string(label)].push_back(std::move(script));
    return {};
  }
  shell::Result<> emit(const shell::PageEvent& event) override {
    emitted.push_back(event);
    return {};
  }
  shell::Result<> emit_to(std::string_view, const shell::PageEvent& event) override {
    emitted.push_back(event);
    return {};
  }
  shell::Result<> set_menu(const shell::MenuBar&) override {
    ++menus_set;
    return {};
  }
  bool is_main_thread() const override { return main_thread; }
  shell::Result<> post(std::function<void()> task) override {
    if (fail_post) return shell::make_error(*fail_post);
    queued.push_back(std::move(task));
    return {};
  }
  int run() override { return 0; }
  void quit(int) override {}

  void close_window(std::string_view label) {
    std::erase_if(created, [&](const shell::WindowSpec& spec) { return spec.label == label; });
  }
  void run_queued() {
    auto tasks = std::move(queued);
    queued.clear();
    for (auto& task : tasks) task();
  }

private:
  bool find(std::string_view label) const {
    for (const auto& spec : created) {
      if (spec.label == label) return true;
    }
    return false;
  }
};

// A ShellApp on a FakePlatform; the platform stays owned by the application.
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
