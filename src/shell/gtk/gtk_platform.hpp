#pragma once
// The GTK 4 + WebKitGTK 6.0 backend. Only files under shell/gtk see these types.

#include "shell/core.hpp"
#include "shell/platform.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>

namespace quilby::shell::gtk {

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;        // owned by GTK; entry removed on destroy
  WebKitWebView* webview = nullptr;   // child of window
  GtkWidget* box = nullptr;           // the window's child: menu bar above the web view
  GtkWidget* menubar = nullptr;       // shows the application's menu bar model
  std::optional<LogicalSize> inner_size;
};

class GtkPlatform final : public Platform {
public:
  explicit GtkPlatform(AppCore& core);
  ~GtkPlatform() override;

  Result<> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  bool has_webview(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<> eval(std::string_view webview_label, std::string script) override;
  Result<> emit(const PageEvent& event) override;
  Result<> emit_to(std::string_view target_label, const PageEvent& event) override;
  void emit_acknowledged(std::optional<std::string_view> target_label, const PageEvent& event,
                         std::function<void()> delivered) override;
  Result<> set_menu(const MenuBar& bar) override;
  bool is_main_thread() const override;
  Result<> post(std::function<void()> task) override;
  int run() override;
  void quit(int status) override;

  AppCore& core() { return m_core; }
  GtkApplication* application() { return m_app; }
  const WindowEntry* find(std::string_view label) const;
  const std::map<std::string, WindowEntry, std::less<>>& windows() const { return m_windows; }
  WebKitNetworkSession* network_session();

private:
  static void on_startup(GtkApplication*, gpointer self);
  static void on_activate(GtkApplication*, gpointer self);
  static void on_window_destroy(GtkWidget*, gpointer self);
  static void on_menubar_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean present_window(gpointer window);
  void show_menubar(WindowEntry& entry);
  void apply_default_size(WindowEntry& entry);
  void set_window_icon(WindowEntry& entry);

  AppCore& m_core;
  GtkApplication* m_app = nullptr;
  WebKitNetworkSession* m_session = nullptr;
  std::map<std::string, WindowEntry, std::less<>> m_windows;
  GThread* m_main_thread = nullptr;
  std::atomic<bool> m_loop_gone{false};
  bool m_launched = false;
  int m_exit_status = 0;
};

// Implemented by the bridge (gtk/bridge.cpp): adds the window's scripts, the
// page API and the command bridge to a new web view (document_start_scripts),
// and delivers events to its pages.
void bridge_attach(GtkPlatform& platform, WebKitWebView* view, const WindowSpec& spec);
// Delivers an event text (wire_event) to the pages of one web view. The
// function, when given, is called once the web view has run the delivery (or
// could not); it is called at once when the web view has no page yet.
Result<> bridge_emit(WebKitWebView* view, const std::string& event_text,
                     std::function<void()> delivered = {});

// Implemented by the private scheme (gtk/content_scheme.cpp): serves the
// shell's built-in pages in a web context, and records the address a web view
// was opened at, which the page-stopped page offers to load again.
void content_scheme_register(WebKitWebContext* context);
void content_scheme_set_home(WebKitWebView* view, const std::string& url);

// Implemented by the menu layer (gtk/menu.cpp): installs the bar on the
// application (gtk_application_set_menubar) and reports command items to
// core.dispatch_menu_event(). Each window shows the application's menu bar
// model itself, above its web view (show-menubar stays off).
Result<> menu_install(GtkPlatform& platform, const MenuBar& bar);

// Implemented by gtk/downloads.cpp: saves the session's downloads in the
// downloads folder without touching existing files, and tells the user.
void downloads_attach(GtkPlatform& platform, WebKitNetworkSession* session);
// Keeps count of what a web view's pages download, to bound it.
void downloads_watch(WebKitWebView* view);

// Implemented by gtk/print.cpp: a print started by the page opens the print
// dialog, parented to the window. An open print dialog holds a quit back
// until it closes: print_close_dialogs() cancels them.
void print_attach(GtkPlatform& platform, WebKitWebView* view);
void print_close_dialogs();

// Activates the application's action that a detailed action name names
// ("app.name" or "name", with its target, as in a menu model); a name that
// does not parse does nothing.
void activate_detailed_action(GtkApplication* app, const std::string& detailed);

}  // namespace quilby::shell::gtk
