#pragma once
// A platform with no toolkit behind it: windows are labels, and what the
// application asks of it is recorded for the test to read.

#include "shell/core.hpp"
#include "shell/menu.hpp"
#include "shell/platform.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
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

  // Windows, each with or without a web view of the same label.
  std::set<std::string, std::less<>> windows;
  std::set<std::string, std::less<>> webviews;
  std::optional<shell::Error> menu_error;  // set_menu fails with it when set
  std::optional<shell::Error> eval_error;  // eval fails with it when set

  std::vector<shell::MenuBar> menus;  // every bar given to set_menu
  std::vector<Eval> evals;
  int lookups = 0;
  int emits = 0;

  shell::Result<> create_window(const shell::WindowSpec& spec) override {
    windows.insert(spec.label);
    webviews.insert(spec.label);
    return {};
  }
  bool has_window(std::string_view label) const override {
    ++const_cast<FakePlatform*>(this)->lookups;
    return windows.contains(label);
  }
  bool has_webview(std::string_view label) const override { return webviews.contains(label); }
  std::vector<std::string> window_labels() const override { return {windows.begin(), windows.end()}; }
  shell::Result<> eval(std::string_view webview_label, std::string script) override {
    if (eval_error) return std::unexpected(*eval_error);
    evals.push_back(Eval{std::string(webview_label), std::move(script)});
    return {};
  }
  shell::Result<> emit(const shell::PageEvent&) override {
    ++emits;
    return {};
  }
  shell::Result<> emit_to(std::string_view, const shell::PageEvent&) override {
    ++emits;
    return {};
  }
  shell::Result<> set_menu(const shell::MenuBar& bar) override {
    if (menu_error) return std::unexpected(*menu_error);
    menus.push_back(bar);
    return {};
  }
  bool is_main_thread() const override { return true; }
  shell::Result<> post(std::function<void()> task) override {
    task();
    return {};
  }
  int run() override { return 0; }
  void quit(int) override {}
};

// An application on a FakePlatform; `platform` and `core` stay valid while
// `app` lives.
struct FakeApp {
  FakePlatform* platform = nullptr;
  shell::AppCore* core = nullptr;
  std::optional<shell::ShellApp> app;

  FakeApp() {
    app = shell::AppCore::make_app(shell::BuildContext{}, nullptr, nullptr, [this](shell::AppCore& c) {
      core = &c;
      auto made = std::make_unique<FakePlatform>();
      platform = made.get();
      return made;
    });
  }
};

}  // namespace quilby::testing
