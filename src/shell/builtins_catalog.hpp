#pragma once
// The names of the shell's built-in operations, by group. The access sets in
// config/access/ grant them by group ("window:default") or by name, and the
// command bridge implements each of them (see builtins.hpp). Standalone: the
// access-set generator includes this header too.

#include <array>
#include <cstddef>
#include <string_view>

namespace quilby::shell {

struct BuiltinGroup {
  std::string_view name;  // "window": its default set is granted as "window:default"
  std::size_t first = 0;  // index of its first operation in BUILTIN_OPERATIONS
  std::size_t count = 0;
};

inline constexpr std::array<std::string_view, 92> BUILTIN_OPERATIONS = {
    // application
    "app.version", "app.name", "app.shell_version", "app.identifier", "app.bundle_type",
    "app.listen", "app.unlisten", "app.supports_multiple_windows",
    // events
    "event.listen", "event.unlisten", "event.emit", "event.emit_to",
    // images
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    // menus
    "menu.new", "menu.create_default", "menu.append", "menu.prepend", "menu.insert",
    "menu.remove", "menu.remove_at", "menu.get", "menu.items", "menu.popup",
    "menu.set_as_app_menu", "menu.set_as_window_menu", "menu.set_as_windows_menu",
    "menu.set_as_help_menu", "menu.text", "menu.set_text", "menu.is_enabled",
    "menu.set_enabled", "menu.is_checked", "menu.set_checked", "menu.set_accelerator",
    "menu.set_icon",
    // paths
    "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname",
    "path.extname", "path.basename", "path.is_absolute",
    // resource handles
    "resource.close",
    // tray icons
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon",
    "tray.set_icon_as_template", "tray.set_icon_with_as_template", "tray.set_menu",
    "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path", "tray.set_title",
    "tray.set_tooltip", "tray.set_visible",
    // web views
    "webview.list", "webview.position", "webview.size", "webview.toggle_devtools",
    // windows
    "window.list", "window.scale_factor", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.is_fullscreen", "window.is_minimized",
    "window.is_maximized", "window.is_focused", "window.is_decorated", "window.is_resizable",
    "window.is_maximizable", "window.is_minimizable", "window.is_closable", "window.is_visible",
    "window.is_enabled", "window.is_always_on_top", "window.title", "window.theme",
    "window.current_monitor", "window.primary_monitor", "window.monitor_from_point",
    "window.available_monitors", "window.cursor_position", "window.activity_name",
    "window.scene_identifier", "window.toggle_maximize",
};

inline constexpr std::array<BuiltinGroup, 9> BUILTIN_GROUPS = {{
    {"app", 0, 8},
    {"event", 8, 4},
    {"image", 12, 5},
    {"menu", 17, 22},
    {"path", 39, 8},
    {"resource", 47, 1},
    {"tray", 48, 12},
    {"webview", 60, 4},
    {"window", 64, 28},
}};

// Every operation's name starts with its group's name and a dot, and the
// groups cover the list in order without gaps; no name appears twice.
consteval bool builtin_catalog_is_consistent() {
  std::size_t next = 0;
  for (const BuiltinGroup& group : BUILTIN_GROUPS) {
    if (group.first != next) return false;
    for (std::size_t i = group.first; i < group.first + group.count; ++i) {
      std::string_view op = BUILTIN_OPERATIONS[i];
      if (op.size() <= group.name.size() + 1 || op.substr(0, group.name.size()) != group.name ||
          op[group.name.size()] != '.') {
        return false;
      }
    }
    next += group.count;
  }
  for (std::size_t i = 0; i < BUILTIN_OPERATIONS.size(); ++i) {
    for (std::size_t j = i + 1; j < BUILTIN_OPERATIONS.size(); ++j) {
      if (BUILTIN_OPERATIONS[i] == BUILTIN_OPERATIONS[j]) return false;
    }
  }
  return next == BUILTIN_OPERATIONS.size();
}
static_assert(builtin_catalog_is_consistent());

constexpr bool is_builtin_operation(std::string_view name) {
  for (std::string_view op : BUILTIN_OPERATIONS) {
    if (op == name) return true;
  }
  return false;
}

}  // namespace quilby::shell
