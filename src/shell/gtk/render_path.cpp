#include "shell/gtk/render_path.hpp"

#include <X11/Xlib.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <string>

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

bool gl_is_software() {
  if (!has_render_node()) return true;
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) return false;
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
