#include "shell/gtk/gtk_platform.hpp"

#include "objc/stand_ins.hpp"
#include "shell/bridge.hpp"
#include "shell/content_pages.hpp"
#include "shell/crash_policy.hpp"
#include "shell/gtk/render_path.hpp"
#include "shell/tray_icons.hpp"

#include <glib-unix.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>

namespace quilby::shell::gtk {
namespace {

constexpr char kWindowLabelKey[] = "quilby-window-label";
constexpr char kPlatformKey[] = "quilby-platform";

// Takes ownership of a closure queued on the main loop; the destroy notify
// frees it whether or not it ran.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean on_quit_signal(gpointer app) {
  print_close_dialogs();
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

// A page may ask for a new window (a link with a target of its own,
// window.open): nothing opens and the page stays where it is.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Whether the page on show was requested with a body (a form sent by POST),
// as the web view's session state records it: the page's entry of the history
// keeps the body, and reloading the entry would send it again (the engine
// loads the page's frames again with a GET). A state of a layout this code
// does not know counts as a page with a body, whose recovery (a plain load of
// its address) never sends anything.
constexpr char kSessionStateType[] = "(qa(s(ssssasmayxx(ii)dm(sa(uaysxmxmds))av)u)mu)";
constexpr guint16 kSessionStateVersion = 2;
constexpr gsize kFrameStateBody = 10;  // m(sa(uaysxmxmds)): the body, if any

PageRequest page_request(WebKitWebView* view) {
  WebKitWebViewSessionState* state = webkit_web_view_get_session_state(view);
  g_autoptr(GBytes) bytes = webkit_web_view_session_state_serialize(state);
  webkit_web_view_session_state_unref(state);
  g_autoptr(GVariant) session =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(kSessionStateType), bytes, FALSE));
  g_autoptr(GVariant) version = g_variant_get_child_value(session, 0);
  if (g_variant_get_uint16(version) != kSessionStateVersion) return PageRequest::with_body;
  g_autoptr(GVariant) items = g_variant_get_child_value(session, 1);
  g_autoptr(GVariant) current = g_variant_get_child_value(session, 2);
  if (g_variant_n_children(current) == 0) return PageRequest::with_body;
  g_autoptr(GVariant) index = g_variant_get_child_value(current, 0);
  const guint32 at = g_variant_get_uint32(index);
  if (at >= g_variant_n_children(items)) return PageRequest::with_body;
  g_autoptr(GVariant) item = g_variant_get_child_value(items, at);
  g_autoptr(GVariant) frame = g_variant_get_child_value(item, 1);
  g_autoptr(GVariant) body = g_variant_get_child_value(frame, kFrameStateBody);
  return g_variant_n_children(body) != 0 ? PageRequest::with_body : PageRequest::without_body;
}

// A web process that ended unasked (a crash, the memory limit) would leave a
// blank window: load the page again, a few times at most in a short while;
// past that, show the built-in page that says the page stopped working. It
// carries no script, so showing it cannot bring the process down again. A
// page that came from a form's POST is loaded by its address, a GET.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* history = static_cast<ReloadHistory*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const PageRequest request = page_request(view);
  switch (after_termination(*history, std::chrono::steady_clock::now(), request)) {
    case AfterTermination::reload:
      webkit_web_view_reload(view);
      return;
    case AfterTermination::load_address:
      if (uri) {
        webkit_web_view_load_uri(view, uri);
        return;
      }
      break;
    case AfterTermination::show_stopped_page:
      break;
  }
  webkit_web_view_load_uri(view, stopped_page_url().c_str());
}

// The GTK Inspector opens on Ctrl+Shift+I/D through the window's
// "enable-debugging" keybinding; it could turn the web inspector back on.
gboolean on_enable_debugging(GtkWindow* window, gboolean, gpointer) {
  g_signal_stop_emission_by_name(window, "enable-debugging");
  return TRUE;
}

// Every drop onto the web view is taken by the shell, which uses none of
// them; the page's own drop handling never sees it.
gboolean on_drop_accept(GtkDropTargetAsync*, GdkDrop*, gpointer) { return TRUE; }
GdkDragAction on_drop_motion(GtkDropTargetAsync*, GdkDrop*, double, double, gpointer) {
  return GDK_ACTION_COPY;
}
gboolean on_drop(GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer) {
  gdk_drop_finish(drop, GDK_ACTION_COPY);
  return TRUE;
}

void claim_drops(GtkWidget* view) {
  GtkDropTargetAsync* target = gtk_drop_target_async_new(
      gdk_content_formats_new(nullptr, 0), static_cast<GdkDragAction>(GDK_ACTION_ALL));
  g_signal_connect(target, "accept", G_CALLBACK(on_drop_accept), nullptr);
  g_signal_connect(target, "drag-enter", G_CALLBACK(on_drop_motion), nullptr);
  g_signal_connect(target, "drag-motion", G_CALLBACK(on_drop_motion), nullptr);
  g_signal_connect(target, "drop", G_CALLBACK(on_drop), nullptr);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
  gtk_widget_add_controller(view, GTK_EVENT_CONTROLLER(target));
}

// Start-up leaves much freed memory in the heap (style sheets parsed, fonts
// scanned, the record assembled) that malloc keeps unless asked. Once the
// first page has loaded, hand it back to the system; it is a one-time walk of
// the heap, done when the loop is idle.
gboolean trim_heap(gpointer) {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  return G_SOURCE_REMOVE;
}

void trim_heap_after_first_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  static bool trimmed = false;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(trim_heap_after_first_load), nullptr);
  if (trimmed) return;
  trimmed = true;
  g_timeout_add_full(G_PRIORITY_LOW, 500, trim_heap, nullptr, nullptr);
}

std::string app_dir(const char* base, const std::string& identifier) {
  gchar* path = g_build_filename(base, identifier.c_str(), nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

}  // namespace

GtkPlatform::GtkPlatform(AppCore& core) : m_core(core), m_main_thread(g_thread_self()) {
  const std::string& id = core.context().settings.identifier;
  m_app = gtk_application_new(id.empty() ? nullptr : id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // The name the system reports for the running application (menu titles,
  // the about dialog); a process sets it once.
  static const bool named = [&] {
    g_set_application_name(core.context().settings.product_name.c_str());
    return true;
  }();
  (void)named;
  g_signal_connect(m_app, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(m_app, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(m_app, "notify::menubar", G_CALLBACK(on_menubar_changed), this);
}

GtkPlatform::~GtkPlatform() {
  g_clear_object(&m_session);
  g_clear_object(&m_app);
}

void GtkPlatform::on_startup(GtkApplication* app, gpointer) {
  // The system classes the push code talks to have no Linux form: the
  // stand-ins take their place. They need no Foundation.
  objc::install_linux_stand_ins();
  g_unix_signal_add(SIGTERM, on_quit_signal, app);
  g_unix_signal_add(SIGINT, on_quit_signal, app);
}

// The first activation is the launch; a later one comes from a second start
// of the program, which the primary instance answers by raising its windows.
void GtkPlatform::on_activate(GtkApplication*, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  if (!self->m_launched) {
    self->m_launched = true;
    self->m_core.launched();
    return;
  }
  for (auto& [label, entry] : self->m_windows) gtk_window_present(entry.window);
}

WebKitNetworkSession* GtkPlatform::network_session() {
  if (m_session) return m_session;
  // Website data lives under the XDG data and cache homes, so that cookies and
  // local storage (a portal sign-in) survive a restart.
  const std::string& id = m_core.context().settings.identifier;
  const std::string data_dir = app_dir(g_get_user_data_dir(), id);
  const std::string cache_dir = app_dir(g_get_user_cache_dir(), id);
  m_session = webkit_network_session_new(data_dir.c_str(), cache_dir.c_str());
  gchar* cookies = g_build_filename(data_dir.c_str(), "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(m_session),
                                               cookies, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookies);
  downloads_attach(*this, m_session);
  return m_session;
}

Result<> GtkPlatform::create_window(const WindowSpec& spec) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session",
                                            network_session(), "settings", settings,
                                            "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (!view) return make_error("the web view could not be created");

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        new ReloadHistory,
                        [](gpointer data, GClosure*) { delete static_cast<ReloadHistory*>(data); },
                        GConnectFlags(0));
  content_scheme_set_home(view, spec.url);
  g_signal_connect(view, "load-changed", G_CALLBACK(trim_heap_after_first_load), nullptr);
  claim_drops(GTK_WIDGET(view));
  print_attach(*this, view);
  downloads_watch(view);

  GtkWidget* window = gtk_application_window_new(m_app);
  // The menu bar is laid out by the window itself (see show_menubar), so that
  // the inner size can be measured without it.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  g_signal_connect(window, "enable-debugging", G_CALLBACK(on_enable_debugging), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
  if (spec.min_inner_size) {
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(spec.min_inner_size->width),
                                static_cast<int>(spec.min_inner_size->height));
  }
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(view));
  gtk_window_set_child(GTK_WINDOW(window), box);

  WindowEntry entry{spec.label, GTK_WINDOW(window), view};
  entry.box = box;
  entry.inner_size = spec.inner_size;
  g_object_set_data_full(G_OBJECT(window), kWindowLabelKey, g_strdup(spec.label.c_str()), g_free);
  g_object_set_data(G_OBJECT(window), kPlatformKey, this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
  auto [it, inserted] = m_windows.emplace(spec.label, entry);
  show_menubar(it->second);

  bridge_attach(*this, view, spec);
  webkit_web_view_load_uri(view, spec.url.c_str());
  // Shown once the set-up step has returned, before the loop handles any
  // input: by then the menu bar is in place and the size can include it.
  g_idle_add_full(G_PRIORITY_HIGH, present_window, g_object_ref(window), g_object_unref);
  return {};
}

gboolean GtkPlatform::present_window(gpointer data) {
  auto* window = GTK_WINDOW(data);
  auto* self = static_cast<GtkPlatform*>(g_object_get_data(G_OBJECT(window), kPlatformKey));
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), kWindowLabelKey));
  if (!self || !label) return G_SOURCE_REMOVE;  // destroyed before it was shown
  auto it = self->m_windows.find(std::string_view(label));
  if (it == self->m_windows.end() || it->second.window != window) return G_SOURCE_REMOVE;
  self->apply_default_size(it->second);
  gtk_window_present(window);
  gtk_widget_grab_focus(GTK_WIDGET(it->second.webview));
  self->set_window_icon(it->second);
  return G_SOURCE_REMOVE;
}

void GtkPlatform::on_window_destroy(GtkWidget* window, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), kWindowLabelKey));
  g_object_set_data(G_OBJECT(window), kPlatformKey, nullptr);
  if (!label) return;
  if (auto it = self->m_windows.find(std::string_view(label)); it != self->m_windows.end()) {
    self->m_windows.erase(it);
  }
}

void GtkPlatform::on_menubar_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  for (auto& [label, entry] : self->m_windows) self->show_menubar(entry);
}

void GtkPlatform::show_menubar(WindowEntry& entry) {
  if (entry.menubar) {
    gtk_box_remove(GTK_BOX(entry.box), entry.menubar);
    entry.menubar = nullptr;
  }
  GMenuModel* model = gtk_application_get_menubar(m_app);
  if (!model) return;
  entry.menubar = gtk_popover_menu_bar_new_from_model(model);
  gtk_box_prepend(GTK_BOX(entry.box), entry.menubar);
}

// The inner size is the web view's. The window's default size also counts
// what GTK lays out around the web view inside the window: the menu bar, and
// the title bar GTK draws itself where the display server leaves the
// decorations to the client (Wayland). Both are measured as the theme draws
// them, at the inner width. Called once, just before the window is first shown.
void GtkPlatform::apply_default_size(WindowEntry& entry) {
  if (!entry.inner_size || gtk_widget_get_mapped(GTK_WIDGET(entry.window))) return;
  const int width = static_cast<int>(entry.inner_size->width);
  const int height = static_cast<int>(entry.inner_size->height);
  // Realizing the window settles its decorations (GTK's own title bar or the
  // display server's frame).
  gtk_widget_realize(GTK_WIDGET(entry.window));
  int window_height = 0;
  int view_height = 0;
  gtk_widget_measure(GTK_WIDGET(entry.window), GTK_ORIENTATION_VERTICAL, width, nullptr,
                     &window_height, nullptr, nullptr);
  gtk_widget_measure(GTK_WIDGET(entry.webview), GTK_ORIENTATION_VERTICAL, width, nullptr,
                     &view_height, nullptr, nullptr);
  const int around = window_height > view_height ? window_height - view_height : 0;
  gtk_window_set_default_size(entry.window, width, height + around);
}

const WindowEntry* GtkPlatform::find(std::string_view label) const {
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : &it->second;
}

bool GtkPlatform::has_window(std::string_view label) const { return find(label) != nullptr; }

bool GtkPlatform::has_webview(std::string_view label) const {
  const WindowEntry* entry = find(label);
  return entry && entry->webview;
}

std::vector<std::string> GtkPlatform::window_labels() const {
  std::vector<std::string> labels;
  labels.reserve(m_windows.size());
  for (const auto& [label, entry] : m_windows) labels.push_back(label);
  return labels;
}

Result<> GtkPlatform::eval(std::string_view webview_label, std::string script) {
  const WindowEntry* entry = find(webview_label);
  if (!entry || !entry->webview) {
    return make_error("no webview with the label `" + std::string(webview_label) + "`");
  }
  webkit_web_view_evaluate_javascript(entry->webview, script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Result<> GtkPlatform::emit(const PageEvent& event) {
  emit_acknowledged(std::nullopt, event, {});
  return {};
}

Result<> GtkPlatform::emit_to(std::string_view target_label, const PageEvent& event) {
  emit_acknowledged(target_label, event, {});
  return {};
}

void GtkPlatform::emit_acknowledged(std::optional<std::string_view> target_label,
                                    const PageEvent& event, std::function<void()> delivered) {
  std::vector<WebKitWebView*> views;
  if (target_label) {
    const WindowEntry* entry = find(*target_label);
    if (entry && entry->webview) views.push_back(entry->webview);
  } else {
    for (auto& [label, entry] : m_windows) {
      if (entry.webview) views.push_back(entry.webview);
    }
  }
  if (views.empty()) {
    if (delivered) delivered();
    return;
  }
  // The text is written once for every web view.
  const std::string text = wire_event(event);
  if (!delivered) {
    for (WebKitWebView* view : views) (void)bridge_emit(view, text);
    return;
  }
  // Called when the last web view has run its delivery.
  auto remaining = std::make_shared<std::size_t>(views.size());
  auto shared = std::make_shared<std::function<void()>>(std::move(delivered));
  for (WebKitWebView* view : views) {
    (void)bridge_emit(view, text, [remaining, shared] {
      if (--*remaining == 0) (*shared)();
    });
  }
}

Result<> GtkPlatform::set_menu(const MenuBar& bar) { return menu_install(*this, bar); }

bool GtkPlatform::is_main_thread() const { return g_thread_self() == m_main_thread; }

Result<> GtkPlatform::post(std::function<void()> task) {
  if (m_loop_gone.load()) return make_error("the main event loop is gone");
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                  free_task);
  return {};
}

int GtkPlatform::run() {
  const int status = g_application_run(G_APPLICATION(m_app), 0, nullptr);
  m_loop_gone.store(true);
  // The program ends without freeing the pages' handles: tray icons go
  // first, with their files.
  close_tray_icons();
  // Close what is left, so that the web and network processes end with us.
  while (!m_windows.empty()) gtk_window_destroy(m_windows.begin()->second.window);
  return m_exit_status != 0 ? m_exit_status : status;
}

void GtkPlatform::quit(int status) {
  m_exit_status = status;
  print_close_dialogs();
  g_application_quit(G_APPLICATION(m_app));
}

void activate_detailed_action(GtkApplication* app, const std::string& detailed) {
  char* name = nullptr;
  GVariant* target = nullptr;
  if (!g_action_parse_detailed_name(detailed.c_str(), &name, &target, nullptr)) return;
  std::string_view action = name;
  if (action.starts_with("app.")) action.remove_prefix(4);
  g_action_group_activate_action(G_ACTION_GROUP(app), std::string(action).c_str(), target);
  if (target != nullptr) g_variant_unref(target);
  g_free(name);
}

}  // namespace quilby::shell::gtk

namespace quilby::shell {

Result<std::unique_ptr<Platform>> make_platform(AppCore& core) {
  // Rendering without a GPU is much leaner on the cairo paths; the toolkit and
  // the engine read the choice from their environment before they start.
  gtk::choose_render_path();
  if (!gtk_init_check()) return make_error("failed to initialize GTK (no display)");
  return std::make_unique<gtk::GtkPlatform>(core);
}

}  // namespace quilby::shell
