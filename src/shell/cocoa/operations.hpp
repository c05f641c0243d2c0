#pragma once
// The operations the Cocoa backend installs on the bridge, over the portable
// defaults (builtins.hpp). install_operations() is the one call: the platform
// makes it once the application has launched, before its first window (and
// so before any page can send a request). Each group is defined in the file
// named beside it.

#include "shell/cocoa/cocoa_platform.hpp"
#include "shell/page_menus.hpp"

namespace quilby::shell::cocoa {

// window.* reads (sizes, positions, states, title, theme...) and
// window.toggle_maximize [builtins_cocoa.cpp].
void install_window_reads(CocoaPlatform& platform);
// window.available_monitors, primary_monitor, monitor_from_point,
// cursor_position [builtins_cocoa.cpp].
void install_display_reads(CocoaPlatform& platform);
// webview.position, webview.size, webview.toggle_devtools [builtins_cocoa.cpp].
void install_webview_ops(CocoaPlatform& platform);
// path.resolve_directory [builtins_cocoa.cpp].
void install_directories(CocoaPlatform& platform);
// image.*, decoded by NSBitmapImageRep (page_images.hpp) [images.cpp].
void install_image_ops(CocoaPlatform& platform);

// menu.*: page menus on NSMenu (page_menus.hpp) [page_menus.cpp].
void install_menus(CocoaPlatform& platform);
// Runs a chosen entry of a page's menu: an entry copied from the bar runs
// the bar item's command or action when enabled, any other is the page's
// (PageMenus::choose). The tray icons' menus use it too [page_menus.cpp].
void choose_page_menu_entry(CocoaPlatform& platform, MenuNode& node);
// tray.*: tray icons as status items of the menu bar (tray_icons.hpp) [tray.cpp].
void install_tray_ops(CocoaPlatform& platform);
// Hands the application's main menu to the test seam's observer, if one is
// set (test_seams.hpp) [menu.cpp].
void report_main_menu(CocoaPlatform& platform);

inline void install_operations(CocoaPlatform& platform) {
  install_window_reads(platform);
  install_display_reads(platform);
  install_webview_ops(platform);
  install_directories(platform);
  install_image_ops(platform);
  install_menus(platform);
  install_tray_ops(platform);
}

}  // namespace quilby::shell::cocoa
