#pragma once
// The operations the GTK backend installs on the bridge, over the portable
// defaults (builtins.hpp). install_operations() is the one call: the bridge
// (gtk/bridge.cpp) makes it once, with the application's first web view,
// before any page can send a request. Each group is defined in the file
// named beside it.

#include "shell/gtk/gtk_platform.hpp"

namespace quilby::shell::gtk {

// window.* reads (sizes, positions, states, title, theme...) and
// window.toggle_maximize [builtins_gtk.cpp].
void install_window_reads(GtkPlatform& platform);
// window.available_monitors, primary_monitor, monitor_from_point,
// cursor_position [builtins_gtk.cpp].
void install_display_reads(GtkPlatform& platform);
// webview.position, webview.size, webview.toggle_devtools [builtins_gtk.cpp].
void install_webview_ops(GtkPlatform& platform);
// path.resolve_directory [builtins_gtk.cpp].
void install_directories(GtkPlatform& platform);
// image.*, decoded by GdkPixbuf's loaders (page_images.hpp) [images.cpp].
void install_image_ops(GtkPlatform& platform);
// menu.*, shown as GMenus (page_menus.hpp) [page_menus.cpp].
void install_menu_ops(GtkPlatform& platform);
// tray.*, served as StatusNotifierItems (tray_icons.hpp) [tray.cpp].
void install_tray_ops(GtkPlatform& platform);

inline void install_operations(GtkPlatform& platform) {
  install_window_reads(platform);
  install_display_reads(platform);
  install_webview_ops(platform);
  install_directories(platform);
  install_image_ops(platform);
  install_menu_ops(platform);
  install_tray_ops(platform);
}

}  // namespace quilby::shell::gtk
