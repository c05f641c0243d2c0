// The built-in operations that need GTK: windows, web views and the
// well-known directories. Window operations act on the caller's window, or on
// the window named by the argument "label". Sizes and positions are in
// logical pixels (multiply by the scale factor for device pixels); positions
// are on the screen, from its top-left corner.
#include "shell/builtins.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/operations.hpp"

#include <functional>
#include <optional>
#include <string>

// Last: Xlib defines macros (None, Status, Bool) that clash with C++ names.
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>

namespace quilby::shell::gtk {


namespace {

using nlohmann::json;

// Every size and position reply uses these two shapes, {"width","height"} and {"x","y"}. Window,
// web view and monitor results therefore share the same keys.
json size_json(double width, double height) { return json{{"width", width}, {"height", height}}; }
json point_json(double x, double y) { return json{{"x", x}, {"y", y}}; }

// The window a call is about: "label" when given, else the caller's.
Result<const WindowEntry*> target_window(GtkPlatform& platform, const BuiltinCall& call) {
  // The result has two layers. An argument error in the outer one is passed on unchanged. An empty
  // inner optional means no label was given, and then the caller's own window label is used.
  auto label = builtin::optional_string_arg(call, "label");
  if (!label) return std::unexpected(label.error());
  const std::string& name = label->has_value() ? **label : call.caller.window_label;
  const WindowEntry* entry = platform.find(name);
  // An entry that exists but has no window counts as missing, so every read registered below may
  // use entry.window without checking it. json(name).dump() quotes and escapes the label, so main
  // appears as "main" in the message.
  if (!entry || !entry->window) return make_error("No window with the label " + json(name).dump());
  return entry;
}

using WindowRead = std::function<Result<json>(const WindowEntry&)>;

// Each call first resolves the target window and then runs read. The call resolves with read's
// JSON or rejects with the first error's message. The handler holds platform by reference, so the
// platform must outlive the bridge's builtins.
void add_window_op(GtkPlatform& platform, std::string_view op, WindowRead read) {
  platform.core().bridge().set_builtin(op, [&platform, read = std::move(read)](BuiltinCall& call) {
    auto entry = target_window(platform, call);
    if (!entry) return call.responder.reject(entry.error().message);
    auto value = read(**entry);
    if (!value) return call.responder.reject(value.error().message);
    call.responder.resolve(*std::move(value));
  });
}

// A flag cannot fail once the window is found, so its bool becomes the resolved JSON value.
void add_flag(GtkPlatform& platform, std::string_view op, std::function<bool(const WindowEntry&)> flag) {
  add_window_op(platform, op, [flag = std::move(flag)](const WindowEntry& entry) -> Result<json> {
    return json(flag(entry));
  });
}

// A window that is not realized has no surface, and some surfaces are not toplevels. Both give an
// empty state, so minimized and always-on-top read false instead of rejecting.
GdkToplevelState toplevel_state(const WindowEntry& entry) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(entry.window));
  if (!surface || !GDK_IS_TOPLEVEL(surface)) return GdkToplevelState(0);
  return gdk_toplevel_get_state(GDK_TOPLEVEL(surface));
}

// The Xlib calls below run only when this is true, since they need an X11 display behind the GDK
// one.
bool is_x11(GtkWidget* widget) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)); }

// The top-left corner of the window's surface on the screen (X11 only: other
// display servers do not tell clients where their windows are).
Result<std::pair<int, int>> surface_origin(const WindowEntry& entry) {
  GtkWidget* widget = GTK_WIDGET(entry.window);
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(entry.window));
  // A window that is not realized has no place on the screen, so the read rejects instead of
  // answering (0, 0).
  if (!surface || !gtk_widget_get_realized(widget)) {
    return make_error("The window " + json(entry.label).dump() + " is not on screen");
  }
  if (!is_x11(widget)) return make_error("Window positions are not available on this display server");
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
  ::Window child = 0;
  int x = 0, y = 0;
  // This maps the surface's own (0, 0) into root window coordinates, which X reports in device
  // pixels.
  XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display), 0, 0,
                        &x, &y, &child);
  // Dividing by the surface's scale gives logical pixels. For example, x = 2560 at scale 2 gives
  // 1280. Integer division drops the remainder of an odd device coordinate.
  const int scale = gdk_surface_get_scale_factor(surface);
  return std::pair{x / scale, y / scale};
}

// The widths of the window manager's frame around the window: left, right,
// top, bottom. Zero when there is no frame (or no window manager).
std::array<long, 4> frame_extents(const WindowEntry& entry) {
  // Every path that cannot read the property returns these four zeros, so callers can add the
  // extents without checking.
  std::array<long, 4> extents{0, 0, 0, 0};
  GtkWidget* widget = GTK_WIDGET(entry.window);
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(entry.window));
  if (!surface || !is_x11(widget)) return extents;
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
  // Passing True makes XInternAtom return 0 when the atom was never created. In that case no
  // window manager has published frame extents, and the property read is skipped.
  Atom property = XInternAtom(display, "_NET_FRAME_EXTENTS", True);
  if (property == 0) return extents;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The read asks for at most four items of type CARDINAL. The values are used only when exactly
  // four arrived in format 32.
  if (XGetWindowProperty(display, gdk_x11_surface_get_xid(surface), property, 0, 4, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && format == 32 && count == 4) {
    // Xlib hands back format-32 property data as an array of C longs, which is why the bytes are
    // read as long here.
    const long* values = reinterpret_cast<const long*>(data);
    for (int i = 0; i < 4; ++i) extents[i] = values[i];
  }
  // The buffer is freed whenever Xlib returned one, including when its shape was rejected above.
  if (data) XFree(data);
  return extents;
}

// Where a widget's top-left corner lies inside its window.
std::pair<double, double> offset_in_window(GtkWidget* widget, GtkWindow* window) {
  double x = 0, y = 0;
  // If the translation fails, the offset is (0, 0), so the content is taken to sit at the window's
  // corner.
  if (!gtk_widget_translate_coordinates(widget, GTK_WIDGET(window), 0, 0, &x, &y)) return {0, 0};
  return {x, y};
}

json monitor_json(GdkMonitor* monitor) {
  // With no monitor, the result is JSON null, so monitor reads resolve null instead of rejecting.
  if (!monitor) return nullptr;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const char* connector = gdk_monitor_get_connector(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // The connector name comes first and the model is the fallback. When both are missing, "name" is
  // null.
  const char* name = connector ? connector : model;
  return json{{"name", name ? json(name) : json()},
              {"position", point_json(geometry.x, geometry.y)},
              {"size", size_json(geometry.width, geometry.height)},
              {"scale_factor", gdk_monitor_get_scale_factor(monitor)}};
}

std::vector<GdkMonitor*> monitors(GdkDisplay* display) {
  std::vector<GdkMonitor*> list;
  GListModel* model = gdk_display_get_monitors(display);
  const guint count = g_list_model_get_n_items(model);
  for (guint i = 0; i < count; ++i) {
    auto* monitor = GDK_MONITOR(g_list_model_get_item(model, i));
    list.push_back(monitor);
    // The returned pointers are kept alive only by the display's list model, so the vector should
    // be used at once, not stored.
    g_object_unref(monitor);  // the list model keeps its own reference
  }
  return list;
}

// This is the display of the first window that has a widget. Before any such window exists it is
// the default display, so monitor reads work with no window open.
GdkDisplay* display_of(GtkPlatform& platform) {
  for (const auto& [label, entry] : platform.windows()) {
    if (entry.window) return gtk_widget_get_display(GTK_WIDGET(entry.window));
  }
  return gdk_display_get_default();
}

}  // namespace

void install_window_reads(GtkPlatform& platform) {
  add_window_op(platform, "window.scale_factor", [](const WindowEntry& e) -> Result<json> {
    return json(gtk_widget_get_scale_factor(GTK_WIDGET(e.window)));
  });
  add_window_op(platform, "window.inner_size", [](const WindowEntry& e) -> Result<json> {
    // The inner size is the web view's size when the window has one, otherwise the window widget's
    // size. The window manager's frame is never included.
    GtkWidget* content = e.webview ? GTK_WIDGET(e.webview) : GTK_WIDGET(e.window);
    return size_json(gtk_widget_get_width(content), gtk_widget_get_height(content));
  });
  add_window_op(platform, "window.outer_size", [](const WindowEntry& e) -> Result<json> {
    // The frame is added to the size: left and right to the width, top and bottom to the height.
    // An 800-wide window with 4-pixel side borders gives 808. With no frame, the outer size equals
    // the window widget's size.
    const auto frame = frame_extents(e);
    return size_json(gtk_widget_get_width(GTK_WIDGET(e.window)) + frame[0] + frame[1],
                     gtk_widget_get_height(GTK_WIDGET(e.window)) + frame[2] + frame[3]);
  });
  add_window_op(platform, "window.inner_position", [](const WindowEntry& e) -> Result<json> {
    // Like outer_position, this rejects on display servers other than X11 and for windows that are
    // not on screen.
    auto origin = surface_origin(e);
    if (!origin) return std::unexpected(origin.error());
    GtkWidget* content = e.webview ? GTK_WIDGET(e.webview) : GTK_WIDGET(e.window);
    // The surface origin is shifted by where the content sits inside the window. With origin (100,
    // 50) and a web view 30 pixels below a menu bar, the result is (100, 80).
    const auto [dx, dy] = offset_in_window(content, e.window);
    return point_json(origin->first + dx, origin->second + dy);
  });
  add_window_op(platform, "window.outer_position", [](const WindowEntry& e) -> Result<json> {
    auto origin = surface_origin(e);
    if (!origin) return std::unexpected(origin.error());
    const auto frame = frame_extents(e);
    // Subtracting the left and top frame widths moves the point to the frame's corner. Origin
    // (100, 50) with a 4-pixel left border and a 30-pixel title bar gives (96, 20).
    return point_json(origin->first - frame[0], origin->second - frame[2]);
  });
  add_flag(platform, "window.is_fullscreen", [](const WindowEntry& e) {
    return gtk_window_is_fullscreen(e.window) != FALSE;
  });
  add_flag(platform, "window.is_minimized", [](const WindowEntry& e) {
    return (toplevel_state(e) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
  });
  add_flag(platform, "window.is_maximized", [](const WindowEntry& e) {
    return gtk_window_is_maximized(e.window) != FALSE;
  });
  add_flag(platform, "window.is_focused", [](const WindowEntry& e) {
    return gtk_window_is_active(e.window) != FALSE;
  });
  add_flag(platform, "window.is_decorated", [](const WindowEntry& e) {
    return gtk_window_get_decorated(e.window) != FALSE;
  });
  add_flag(platform, "window.is_resizable", [](const WindowEntry& e) {
    return gtk_window_get_resizable(e.window) != FALSE;
  });
  // GTK maximizes only resizable windows, and any window can be minimized.
  add_flag(platform, "window.is_maximizable", [](const WindowEntry& e) {
    return gtk_window_get_resizable(e.window) != FALSE;
  });
  add_flag(platform, "window.is_minimizable", [](const WindowEntry&) { return true; });
  add_flag(platform, "window.is_closable", [](const WindowEntry& e) {
    return gtk_window_get_deletable(e.window) != FALSE;
  });
  add_flag(platform, "window.is_visible", [](const WindowEntry& e) {
    return gtk_widget_get_visible(GTK_WIDGET(e.window)) != FALSE;
  });
  add_flag(platform, "window.is_enabled", [](const WindowEntry& e) {
    return gtk_widget_get_sensitive(GTK_WIDGET(e.window)) != FALSE;
  });
  add_flag(platform, "window.is_always_on_top", [](const WindowEntry& e) {
    return (toplevel_state(e) & GDK_TOPLEVEL_STATE_ABOVE) != 0;
  });
  add_window_op(platform, "window.title", [](const WindowEntry& e) -> Result<json> {
    const char* title = gtk_window_get_title(e.window);
    // A window with no title reads as the empty string, not null.
    return json(title ? title : "");
  });
  add_window_op(platform, "window.theme", [](const WindowEntry& e) -> Result<json> {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(e.window));
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    // g_object_get hands back its own copy of the theme name, so it is freed right after being
    // copied into name.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
    const std::string name = theme ? theme : "";
    g_free(theme);
    // The theme counts as dark when the application asks for a dark theme, or when the theme name
    // ends in "-dark" or ":dark", such as "Adwaita-dark". Any other case reads "light".
    const bool dark = prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
    return json(dark ? "dark" : "light");
  });
  add_window_op(platform, "window.current_monitor", [](const WindowEntry& e) -> Result<json> {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(e.window));
    // With no surface, the window is on no monitor yet, so the read resolves null.
    if (!surface) return json(nullptr);
    return monitor_json(gdk_display_get_monitor_at_surface(gtk_widget_get_display(GTK_WIDGET(e.window)), surface));
  });
  // These two always reject on this platform. Because the window lookup runs first, an unknown
  // label reports the label error instead of this one.
  add_window_op(platform, "window.activity_name", [](const WindowEntry&) -> Result<json> {
    return make_error("The operation window.activity_name is only available on mobile platforms");
  });
  add_window_op(platform, "window.scene_identifier", [](const WindowEntry&) -> Result<json> {
    return make_error("The operation window.scene_identifier is only available on mobile platforms");
  });
  // This reads the current maximized state and asks for the opposite. It resolves null without
  // waiting for the change.
  add_window_op(platform, "window.toggle_maximize", [](const WindowEntry& e) -> Result<json> {
    if (gtk_window_is_maximized(e.window)) {
      gtk_window_unmaximize(e.window);
    } else {
      gtk_window_maximize(e.window);
    }
    return json(nullptr);
  });
}

void install_display_reads(GtkPlatform& platform) {
  Bridge& bridge = platform.core().bridge();
  bridge.set_builtin("window.available_monitors", [&platform](BuiltinCall& call) {
    // The list follows the display's monitor order and is an empty array when there are none.
    json list = json::array();
    for (GdkMonitor* monitor : monitors(display_of(platform))) list.push_back(monitor_json(monitor));
    call.responder.resolve(std::move(list));
  });
  bridge.set_builtin("window.primary_monitor", [&platform](BuiltinCall& call) {
    GdkDisplay* display = display_of(platform);
    GdkMonitor* primary = nullptr;
    // Only X11 reports a primary monitor. Elsewhere, or when X11 names none, the first monitor in
    // the list is used. With no monitors at all, the result is null.
    if (GDK_IS_X11_DISPLAY(display)) primary = gdk_x11_display_get_primary_monitor(display);
    if (!primary) {
      auto list = monitors(display);
      if (!list.empty()) primary = list.front();
    }
    call.responder.resolve(monitor_json(primary));
  });
  bridge.set_builtin("window.monitor_from_point", [&platform](BuiltinCall& call) {
    // x and y are both required numbers, and x is checked first. A missing or non-numeric argument
    // rejects with its own message.
    auto x = builtin::number_arg(call, "x");
    if (!x) return call.responder.reject(x.error().message);
    auto y = builtin::number_arg(call, "y");
    if (!y) return call.responder.reject(y.error().message);
    for (GdkMonitor* monitor : monitors(display_of(platform))) {
      GdkRectangle g{};
      gdk_monitor_get_geometry(monitor, &g);
      // The ranges are half-open, so a point on a right or bottom edge belongs to the neighbour.
      // With a monitor at x = 0 and width 1920, x = 1920 is not on it. The first monitor
      // containing the point wins, and a point on no monitor resolves null.
      if (*x >= g.x && *x < g.x + g.width && *y >= g.y && *y < g.y + g.height) {
        return call.responder.resolve(monitor_json(monitor));
      }
    }
    call.responder.resolve(nullptr);
  });
  bridge.set_builtin("window.cursor_position", [&platform](BuiltinCall& call) {
    GdkDisplay* display = display_of(platform);
    // Only X11 lets a client query the pointer.
    if (!GDK_IS_X11_DISPLAY(display)) {
      return call.responder.reject("The cursor position is not available on this display server");
    }
    Display* x = gdk_x11_display_get_xdisplay(display);
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    // XQueryPointer returns false when the pointer is on a different screen from the given root
    // window. root_x and root_y are coordinates on that root window.
    if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &root_x, &root_y, &window_x,
                       &window_y, &mask)) {
      return call.responder.reject("The cursor is on another screen");
    }
    call.responder.resolve(point_json(root_x, root_y));
  });
}

namespace {

// The web view of the caller, or of the window named by "label".
void add_webview_op(GtkPlatform& platform, std::string_view op,
                    std::function<Result<json>(const WindowEntry&)> read) {
  // Windows without a web view are rejected before read runs, so every read registered through
  // this may use e.webview directly.
  add_window_op(platform, op, [read = std::move(read)](const WindowEntry& e) -> Result<json> {
    if (!e.webview) return make_error("The window " + json(e.label).dump() + " has no web view");
    return read(e);
  });
}

}  // namespace

void install_webview_ops(GtkPlatform& platform) {
  add_webview_op(platform, "webview.position", [](const WindowEntry& e) -> Result<json> {
    // This position is relative to the window's top-left corner, not the screen's.
    const auto [x, y] = offset_in_window(GTK_WIDGET(e.webview), e.window);
    return point_json(x, y);
  });
  add_webview_op(platform, "webview.size", [](const WindowEntry& e) -> Result<json> {
    return size_json(gtk_widget_get_width(GTK_WIDGET(e.webview)),
                     gtk_widget_get_height(GTK_WIDGET(e.webview)));
  });
  add_webview_op(platform, "webview.toggle_devtools", [](const WindowEntry& e) -> Result<json> {
    // The inspector opens only when developer extras are enabled in the web view's own settings.
    // Otherwise the call rejects.
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(e.webview))) {
      return make_error("The developer tools are turned off in this program");
    }
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(e.webview);
    // The inspector has a web view while it is open, so this closes an open inspector and opens a
    // closed one.
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return json(nullptr);
  });
}

namespace {

// The well-known base directories, by name.
Result<std::string> base_directory(std::string_view name, const std::string& identifier) {
  // Special directories can be unset on a system, and then this returns null, which the check
  // after the chain turns into an error.
  auto special = [](GUserDirectory which) -> const char* { return g_get_user_special_dir(which); };
  auto in = [&](const char* base, std::string_view sub = {}) {
    // g_build_filename stops at the first NULL, so an empty sub yields base/identifier. "app_log"
    // yields <state dir>/<identifier>/logs. The temporary string for sub lives until the end of
    // this statement, which is long enough.
    gchar* path = g_build_filename(base, identifier.c_str(), sub.empty() ? nullptr : std::string(sub).c_str(), nullptr);
    std::string result(path);
    g_free(path);
    return result;
  };
  const char* path = nullptr;
  // The app_ names return from inside the chain. Every other known name sets path and falls
  // through to the null check.
  if (name == "home") path = g_get_home_dir();
  else if (name == "config") path = g_get_user_config_dir();
  else if (name == "data") path = g_get_user_data_dir();
  else if (name == "cache") path = g_get_user_cache_dir();
  else if (name == "state") path = g_get_user_state_dir();
  else if (name == "runtime") path = g_get_user_runtime_dir();
  else if (name == "temp") path = g_get_tmp_dir();
  else if (name == "desktop") path = special(G_USER_DIRECTORY_DESKTOP);
  else if (name == "documents") path = special(G_USER_DIRECTORY_DOCUMENTS);
  else if (name == "downloads") path = special(G_USER_DIRECTORY_DOWNLOAD);
  else if (name == "music") path = special(G_USER_DIRECTORY_MUSIC);
  else if (name == "pictures") path = special(G_USER_DIRECTORY_PICTURES);
  else if (name == "public") path = special(G_USER_DIRECTORY_PUBLIC_SHARE);
  else if (name == "templates") path = special(G_USER_DIRECTORY_TEMPLATES);
  else if (name == "videos") path = special(G_USER_DIRECTORY_VIDEOS);
  else if (name == "app_config") return in(g_get_user_config_dir());
  else if (name == "app_data") return in(g_get_user_data_dir());
  else if (name == "app_cache") return in(g_get_user_cache_dir());
  else if (name == "app_log") return in(g_get_user_state_dir(), "logs");
  else {
    // The message names the unknown value and lists every accepted name.
    return make_error("Unknown directory " + json(std::string(name)).dump() +
                      "; known: home, config, data, cache, state, runtime, temp, desktop, "
                      "documents, downloads, music, pictures, public, templates, videos, "
                      "app_config, app_data, app_cache, app_log");
  }
  // For example, an unset "music" directory gives "This system has no music directory".
  if (!path) return make_error("This system has no " + std::string(name) + " directory");
  return std::string(path);
}

}  // namespace

void install_directories(GtkPlatform& platform) {
  platform.core().bridge().set_builtin("path.resolve_directory", [](BuiltinCall& call) {
    auto name = builtin::string_arg(call, "directory");
    if (!name) return call.responder.reject(name.error().message);
    // App directories are placed under the identifier from the program's settings.
    auto path = base_directory(*name, call.core.context().settings.identifier);
    if (!path) return call.responder.reject(path.error().message);
    call.responder.resolve(*path);
  });
}

}  // namespace quilby::shell::gtk
