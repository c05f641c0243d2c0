/*
 * Describes the application's menu bar as data and installs it. Small helpers build standard
 * items, enabled command items and enabled submenus. menu_bar assembles six submenus in a fixed
 * order. has_enabled_command searches a built bar for an enabled command identifier, and
 * build_menu_bar hands a freshly built bar to the shell.
 */
#include "lib/menu_bar.hpp"

namespace quilby {

namespace {

using shell::CommandItem;
using shell::Separator;
using shell::StandardItem;
using shell::StandardItemKind;
using shell::Submenu;

// A standard item carries only its kind; the About item is built inline because it also needs its
// details.
StandardItem standard(StandardItemKind kind) { return StandardItem{.kind = kind}; }

// Every command item is created enabled, under the identifier that the menu handler later matches.
CommandItem command(std::string id, std::string title, std::string shortcut) {
  return CommandItem{.id = std::move(id), .title = std::move(title), .enabled = true,
                     .shortcut = std::move(shortcut)};
}

Submenu submenu(std::string title) { return Submenu{.title = std::move(title), .enabled = true}; }

}  // namespace

shell::MenuBar menu_bar() {
  // The About item takes the name and version constants from the header.
  Submenu app_menu = submenu("Quilby Portal");
  app_menu
      .append(StandardItem{.kind = StandardItemKind::About,
                           .about = shell::AboutDetails{
                               .application_name = std::string(ABOUT_APPLICATION_NAME),
                               .application_version = std::string(ABOUT_APPLICATION_VERSION)}})
      .append(Separator{})
      .append(command("go:/settings/profile", "Settings\u2026", "CmdOrCtrl+,"))
      .append(Separator{})
      .append(standard(StandardItemKind::Services))
      .append(Separator{})
      .append(standard(StandardItemKind::Hide))
      .append(standard(StandardItemKind::HideOthers))
      .append(standard(StandardItemKind::ShowAll))
      .append(Separator{})
      .append(standard(StandardItemKind::Quit));

  Submenu file_menu = submenu("File");
  file_menu.append(command("search", "Search\u2026", "CmdOrCtrl+K"))
      .append(Separator{})
      .append(standard(StandardItemKind::CloseWindow));

  Submenu edit_menu = submenu("Edit");
  edit_menu.append(standard(StandardItemKind::Undo))
      .append(standard(StandardItemKind::Redo))
      .append(Separator{})
      .append(standard(StandardItemKind::Cut))
      .append(standard(StandardItemKind::Copy))
      .append(standard(StandardItemKind::Paste))
      .append(standard(StandardItemKind::SelectAll));

  Submenu view_menu = submenu("View");
  view_menu.append(command("reload", "Reload", "CmdOrCtrl+R"))
      .append(Separator{})
      .append(command("back", "Back", "CmdOrCtrl+["))
      .append(command("forward", "Forward", "CmdOrCtrl+]"))
      .append(Separator{})
      .append(standard(StandardItemKind::ToggleFullScreen));

  Submenu go_menu = submenu("Go");
  // Each "go:" identifier carries a path: "/", "/cards", "/expenses", "/transactions", "/funding",
  // "/receipts", "/support", and "/settings/profile" in the application menu. These are the same
  // paths for which the demo server's is_section_path falls back to index.html.
  go_menu.append(command("go:/", "Dashboard", "CmdOrCtrl+1"))
      .append(command("go:/cards", "Cards", "CmdOrCtrl+2"))
      .append(command("go:/expenses", "Expenses", "CmdOrCtrl+3"))
      .append(command("go:/transactions", "Transactions", "CmdOrCtrl+4"))
      .append(command("go:/funding", "Funding", "CmdOrCtrl+5"))
      .append(command("go:/receipts", "Receipts", "CmdOrCtrl+6"))
      .append(Separator{})
      .append(command("go:/support", "Support", "CmdOrCtrl+7"));

  Submenu window_menu = submenu("Window");
  // ToggleFullScreen appears both here and in the View menu.
  window_menu.append(standard(StandardItemKind::Minimize))
      .append(standard(StandardItemKind::Zoom))
      .append(Separator{})
      .append(standard(StandardItemKind::BringAllToFront))
      .append(standard(StandardItemKind::ToggleFullScreen));

  shell::MenuBar bar;
  // The order of the appends is the left-to-right order of the bar.
  bar.append(std::move(app_menu))
      .append(std::move(file_menu))
      .append(std::move(edit_menu))
      .append(std::move(view_menu))
      .append(std::move(go_menu))
      .append(std::move(window_menu));
  return bar;
}

bool has_enabled_command(const shell::MenuBar& bar, std::string_view id) {
  for (const Submenu& menu : bar.menus) {
    // A disabled submenu hides all of its commands, even the enabled ones.
    if (!menu.enabled) continue;
    for (const shell::MenuEntry& entry : menu.entries) {
      // get_if yields null for separators, standard items and submenus, so only command items are
      // compared.
      const auto* item = std::get_if<CommandItem>(&entry);
      // The identifier is compared byte for byte: "Go:/cards" does not match "go:/cards".
      if (item != nullptr && item->enabled && item->id == id) return true;
    }
  }
  return false;
}

// Builds a new bar on each call and passes set_menu's result back unchanged.
shell::Result<> build_menu_bar(const shell::ShellApp& app) { return app.set_menu(menu_bar()); }

}  // namespace quilby
