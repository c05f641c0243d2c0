#pragma once
// The shell's menu model: plain records that describe a menu bar, which a
// backend turns into the platform's own menus (ShellApp::set_menu).
//
// A bar is an ordered list of submenus. A submenu holds command items, standard
// items and separators, in order. Choosing a command item reports its
// identifier to the application as a MenuEvent; standard items carry out the
// system's own action for their kind and report nothing.

#include "shell/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quilby::shell {

// The standard items that every backend provides, each with a fixed title,
// shortcut and action (see standard_item()).
enum class StandardItemKind {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  ToggleFullScreen,
  Minimize,
  Zoom,
  BringAllToFront,
};

// A key combination in the terms of the desktop menu conventions: Command is
// the primary menu modifier (Ctrl on Linux), Option the alternate one (Alt on
// Linux). `key` is one printable ASCII character; letters are upper case.
struct KeyCombo {
  bool command = false;
  bool option = false;
  bool control = false;
  bool shift = false;
  char key = 0;

  friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

// Reads a shortcut text: modifiers joined by "+" and followed by one key
// character, e.g. "CmdOrCtrl+K", "CmdOrCtrl+,", "Shift+CmdOrCtrl+Z". The
// modifiers are "CmdOrCtrl" (Command), "Alt" or "Option", "Ctrl" or "Control"
// and "Shift", each at most once, and at least one is required. The key is one
// printable ASCII character other than a space; a lower-case letter names the
// same key as its upper-case form. Anything else does not parse: nullopt.
std::optional<KeyCombo> parse_shortcut(std::string_view text);

// The combination as menus on the desktop name it: "Command-K",
// "Shift-Command-Z", "Option-Command-H", "Control-Command-F".
std::string describe(const KeyCombo& combo);

// What a standard item kind is: its title, whether the application's name
// follows the title ("About " + name), its shortcut, and the action message the
// item sends on the desktop it was designed for ("hide:", "copy:", ...).
// Backends carry out the nearest equivalent of that action.
struct StandardItemInfo {
  std::string_view title;
  bool takes_app_name = false;
  std::optional<KeyCombo> shortcut;
  std::string_view action;
};

const StandardItemInfo& standard_item(StandardItemKind kind);

// The title shown for a standard item: for About, Hide and Quit the title is
// followed by the application's name as the system reports it; with no name,
// the title is the bare prefix ("About "). Other kinds ignore the name.
std::string standard_item_title(StandardItemKind kind, std::optional<std::string_view> app_name);

// A short stable name of the kind ("about", "hide-others", ...).
std::string_view kind_name(StandardItemKind kind);

// What the About item shows, and nothing else.
struct AboutDetails {
  std::string application_name;
  std::string application_version;

  friend bool operator==(const AboutDetails&, const AboutDetails&) = default;
};

// An item of the application's own. `id` is what the MenuEvent carries.
// `shortcut` is a text for parse_shortcut(); an empty or unparsable text
// leaves the item without a shortcut.
struct CommandItem {
  std::string id;
  std::string title;
  bool enabled = true;
  std::string shortcut;

  friend bool operator==(const CommandItem&, const CommandItem&) = default;
};

// A standard item is always enabled. `about` is read only for the About kind.
struct StandardItem {
  StandardItemKind kind = StandardItemKind::About;
  std::optional<AboutDetails> about;

  friend bool operator==(const StandardItem&, const StandardItem&) = default;
};

struct Separator {
  friend bool operator==(const Separator&, const Separator&) = default;
};

using MenuEntry = std::variant<CommandItem, StandardItem, Separator>;

// A disabled submenu shows all its entries disabled.
struct Submenu {
  std::string title;
  bool enabled = true;
  std::vector<MenuEntry> entries;

  Submenu& append(MenuEntry entry) {
    entries.push_back(std::move(entry));
    return *this;
  }
};

struct MenuBar {
  std::vector<Submenu> menus;

  MenuBar& append(Submenu menu) {
    menus.push_back(std::move(menu));
    return *this;
  }
};

// Checks what every backend relies on before it installs a bar: each command
// item has a non-empty identifier, and no two command items share one.
Result<> validate(const MenuBar& bar);

}  // namespace quilby::shell
