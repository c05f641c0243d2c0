#pragma once
// The application's menu bar: six menus (the application menu, File, Edit,
// View, Go and Window) of standard items and the application's command items.

#include "shell/menu.hpp"
#include "shell/shell.hpp"

#include <string_view>

namespace quilby {

// What the About item shows.
inline constexpr std::string_view ABOUT_APPLICATION_NAME = "Quilby Portal";
inline constexpr std::string_view ABOUT_APPLICATION_VERSION = "1.0.1";

// The whole bar, in order. The command item identifiers are those that
// route_menu_command understands.
shell::MenuBar menu_bar();

// Whether the identifier, compared byte for byte, is that of an enabled
// command item of the bar (disabled submenus disable their items).
bool has_enabled_command(const shell::MenuBar& bar, std::string_view id);

// Builds the bar and installs it application-wide. Fails with the menu
// layer's error when the bar cannot be installed.
shell::Result<> build_menu_bar(const shell::ShellApp& app);

}  // namespace quilby
