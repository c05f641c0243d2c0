/*
 * Handles the application holds (WebView, Window, ShellApp) each keep a shared pointer to one
 * AppCore and, for windows and web views, a label, and every operation looks the label up on the
 * core's Platform when it is called. A handle is therefore only a name: it stays valid to hold
 * after the window it names is gone, and lookups simply find nothing. WindowBuilder gathers a
 * WindowSpec through chained setters and hands it to the platform in build(). ShellApp forwards
 * events, menus, exit and main-thread tasks to the platform, and keeps menu handlers on the core.
 */
#include "shell/shell.hpp"

#include "shell/core.hpp"

#include <cstdio>
#include <cstdlib>

namespace quilby::shell {

WebView::WebView(std::shared_ptr<AppCore> core, std::string label)
    : m_core(std::move(core)), m_label(std::move(label)) {}

Result<> WebView::eval(std::string_view script) const {
  // The label is not checked here; the platform receives it exactly as the handle stores it.
  return m_core->platform().eval(m_label, std::string(script));
}

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : m_core(std::move(core)), m_label(std::move(label)) {}

std::optional<WebView> Window::webview() const {
  // A window and the web view it hosts share their label.
  if (!m_core->platform().has_webview(m_label)) return std::nullopt;
  // The same core and label make the web view handle, so it reaches what get_webview would find
  // for that label.
  return WebView(m_core, m_label);
}

WindowBuilder::WindowBuilder(const ShellApp& app, std::string label, std::string url)
    : m_core(app.m_core) {
  // Until a setter runs, the title is empty, both sizes are unset and there are no initialization
  // scripts.
  m_spec.label = std::move(label);
  m_spec.url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string title) {
  m_spec.title = std::move(title);
  return *this;
}

WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  // Scripts accumulate in call order, so calling this twice adds two scripts rather than replacing
  // the first.
  m_spec.initialization_scripts.push_back(std::move(script));
  return *this;
}

WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  m_spec.inner_size = LogicalSize{width, height};
  return *this;
}

WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  m_spec.min_inner_size = LogicalSize{width, height};
  return *this;
}

Result<Window> WindowBuilder::build() {
  Platform& platform = m_core->platform();
  // The label is checked here before anything is created, the window first, so a label taken by
  // both reports the window. Calling build() a second time on the same builder fails in this way.
  if (platform.has_window(m_spec.label)) {
    return make_error("a window with the label `" + m_spec.label + "` already exists");
  }
  if (platform.has_webview(m_spec.label)) {
    return make_error("a webview with the label `" + m_spec.label + "` already exists");
  }
  if (auto created = platform.create_window(m_spec); !created) {
    // The platform's error is re-wrapped because a Result<> cannot convert to a Result<Window>.
    return std::unexpected(created.error());
  }
  return Window(m_core, m_spec.label);
}

std::optional<Window> ShellApp::get_window(std::string_view label) const {
  if (!m_core->platform().has_window(label)) return std::nullopt;
  return Window(m_core, std::string(label));
}

std::optional<WebView> ShellApp::get_webview(std::string_view label) const {
  if (!m_core->platform().has_webview(label)) return std::nullopt;
  return WebView(m_core, std::string(label));
}

std::vector<std::string> ShellApp::window_labels() const {
  return m_core->platform().window_labels();
}

Result<> ShellApp::emit(const PageEvent& event) const { return m_core->platform().emit(event); }

Result<> ShellApp::run_on_main_thread(std::function<void()> task) const {
  Platform& platform = m_core->platform();
  // On the main thread the task finishes before this returns. Only calls from other threads are
  // posted, and only those can fail.
  if (platform.is_main_thread()) {
    task();
    return {};
  }
  return platform.post(std::move(task));
}

Result<> ShellApp::set_menu(const MenuBar& bar) const { return m_core->platform().set_menu(bar); }

void ShellApp::on_menu_event(MenuHandler handler) const {
  // Handlers are stored on the core, not the platform; the platform only delivers the events.
  m_core->add_menu_handler(std::move(handler));
}

void ShellApp::exit(int status) const { m_core->platform().quit(status); }

const BuildContext& ShellApp::context() const { return m_core->context(); }

}  // namespace quilby::shell
