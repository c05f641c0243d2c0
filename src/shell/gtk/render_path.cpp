#include "shell/gtk/render_path.hpp"

#include <X11/Xlib.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <wayland-client.h>

#include <string>
#include <vector>

namespace quilby::shell::gtk {
namespace {

bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

// An X server without DRI3 or DRI2 (Xvfb, many remote desktops) gives only
// software GL, whatever the machine has.
bool x_server_renders_directly() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return true;
  int opcode = 0, event = 0, error = 0;
  const bool direct = XQueryExtension(display, "DRI3", &opcode, &event, &error) ||
                      XQueryExtension(display, "DRI2", &opcode, &event, &error);
  XCloseDisplay(display);
  return direct;
}

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  static_cast<std::vector<std::string>*>(data)->emplace_back(interface);
}
void on_global_remove(void*, wl_registry*, uint32_t) {}

// The interfaces the Wayland compositor offers; empty when there is none.
std::vector<std::string> wayland_globals() {
  std::vector<std::string> globals;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return globals;
  static const wl_registry_listener listener{on_global, on_global_remove};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &globals);
  wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return globals;
}

// Which display server GTK will open: Wayland when there is one, unless the
// environment asks for X11 first.
bool gtk_opens_wayland() {
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if (!wayland || !*wayland) return false;
  const char* backends = g_getenv("GDK_BACKEND");
  return !backends || !*backends || g_str_has_prefix(backends, "wayland") ||
         g_str_has_prefix(backends, "*");
}

bool gl_is_software() {
  if (!has_render_node()) return true;
  if (gtk_opens_wayland()) return !wayland_compositor_takes_gpu_buffers(wayland_globals());
  return !x_server_renders_directly();
}

// Adds a flag to a comma-separated list in the environment, keeping the
// flags already there.
void add_flag(const char* variable, const char* flag) {
  const char* current = g_getenv(variable);
  if (!current || !*current) {
    g_setenv(variable, flag, TRUE);
    return;
  }
  gchar** flags = g_strsplit(current, ",", -1);
  const bool present = g_strv_contains(flags, flag);
  g_strfreev(flags);
  if (!present) g_setenv(variable, (std::string(current) + "," + flag).c_str(), TRUE);
}

}  // namespace

bool wayland_compositor_takes_gpu_buffers(const std::vector<std::string>& globals) {
  for (const std::string& name : globals) {
    if (name == "zwp_linux_dmabuf_v1" || name == "wl_drm") return true;
  }
  return false;
}

void choose_render_path() {
  if (g_getenv("GSK_RENDERER") || g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) return;
  if (!gl_is_software()) return;
  use_cairo_paths();
}

void use_cairo_paths() {
  g_setenv("GSK_RENDERER", "cairo", FALSE);
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  // The toolkit opens OpenGL with the display (the whole software GL stack,
  // more than a tenth of a second), though the cairo renderer never uses it.
  if (gtk_get_minor_version() >= 16) {
    add_flag("GDK_DISABLE", "gl");
  } else {
    add_flag("GDK_DEBUG", "gl-disable");
  }
}

}  // namespace quilby::shell::gtk
