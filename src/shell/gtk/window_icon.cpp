#include "shell/gtk/gtk_platform.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>
#endif

#include <vector>

namespace quilby::shell::gtk {
namespace {

#ifdef GDK_WINDOWING_X11
// X11 window managers read the icon from _NET_WM_ICON: width, height, then
// one ARGB value per pixel, rows from the top, each in a long.
void set_net_wm_icon(GtkWindow* window, const Icon& icon) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
  const std::size_t pixels = std::size_t{icon.width} * icon.height;
  if (icon.rgba.size() != pixels * 4) return;
  std::vector<unsigned long> data;
  data.reserve(pixels + 2);
  data.push_back(icon.width);
  data.push_back(icon.height);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &icon.rgba[i * 4];
    data.push_back((static_cast<unsigned long>(p[3]) << 24) |
                   (static_cast<unsigned long>(p[0]) << 16) |
                   (static_cast<unsigned long>(p[1]) << 8) | p[2]);
  }
  GdkDisplay* display = gdk_surface_get_display(surface);
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  XChangeProperty(xdisplay, gdk_x11_surface_get_xid(surface),
                  gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_ICON"), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
}

void on_realize(GtkWidget* window, gpointer data) {
  set_net_wm_icon(GTK_WINDOW(window), *static_cast<const Icon*>(data));
}
#endif

}  // namespace

// The build-time default window icon. Elsewhere than on X11 the desktop takes
// the icon from the installed application's desktop entry.
void GtkPlatform::set_window_icon(WindowEntry& entry) {
#ifdef GDK_WINDOWING_X11
  const Icon& icon = m_core.context().default_window_icon;
  if (icon.rgba.empty()) return;
  if (gtk_widget_get_realized(GTK_WIDGET(entry.window))) {
    set_net_wm_icon(entry.window, icon);
  } else {
    g_signal_connect(entry.window, "realize", G_CALLBACK(on_realize),
                     const_cast<Icon*>(&icon));
  }
#else
  (void)entry;
#endif
}

}  // namespace quilby::shell::gtk
