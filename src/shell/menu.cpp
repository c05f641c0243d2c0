/*
 * Holds the menu model's fixed data and checks. A single table gives each standard item kind its
 * stable name, title, shortcut and action, and every lookup scans it, so the enum and the table
 * must stay in step. Shortcut text is parsed into a KeyCombo and described back in the desktop's
 * form. validate walks every command item of a bar in order and stops at the first empty or
 * repeated identifier.
 */
#include "shell/menu.hpp"

#include <array>
#include <set>
#include <utility>

namespace quilby::shell {

namespace {

// Sets only the Command modifier; the key is stored as given, so the table passes upper-case
// letters, the form parse_shortcut produces.
constexpr KeyCombo command_key(char key) { return KeyCombo{.command = true, .key = key}; }

// One row of the table: the kind, the stable name kind_name returns, and the details standard_item
// returns.
struct KindEntry {
  StandardItemKind kind;
  std::string_view name;
  StandardItemInfo info;
};

// The standard items: title, application name suffix, shortcut, action.
const std::array<KindEntry, 17>& kind_table() {
  // The function-local static is built once, on first use, and lives for the whole program, so
  // references handed out by standard_item and kind_name stay valid. Titles that take the
  // application's name end in a space, so "Quit " plus a name reads as two words.
  static const std::array<KindEntry, 17> table{{
      {StandardItemKind::About,
       "about",
       {"About ", true, std::nullopt, "orderFrontStandardAboutPanelWithOptions:"}},
      {StandardItemKind::Services, "services", {"Services", false, std::nullopt, "services"}},
      {StandardItemKind::Hide, "hide", {"Hide ", true, command_key('H'), "hide:"}},
      {StandardItemKind::HideOthers,
       "hide-others",
       {"Hide Others", false, KeyCombo{.command = true, .option = true, .key = 'H'},
        "hideOtherApplications:"}},
      {StandardItemKind::ShowAll, "show-all", {"Show All", false, std::nullopt, "unhideAllApplications:"}},
      {StandardItemKind::Quit, "quit", {"Quit ", true, command_key('Q'), "terminate:"}},
      {StandardItemKind::CloseWindow, "close-window", {"Close Window", false, command_key('W'), "performClose:"}},
      {StandardItemKind::Undo, "undo", {"Undo", false, command_key('Z'), "undo:"}},
      {StandardItemKind::Redo,
       "redo",
       {"Redo", false, KeyCombo{.command = true, .shift = true, .key = 'Z'}, "redo:"}},
      {StandardItemKind::Cut, "cut", {"Cut", false, command_key('X'), "cut:"}},
      {StandardItemKind::Copy, "copy", {"Copy", false, command_key('C'), "copy:"}},
      {StandardItemKind::Paste, "paste", {"Paste", false, command_key('V'), "paste:"}},
      {StandardItemKind::SelectAll, "select-all", {"Select All", false, command_key('A'), "selectAll:"}},
      {StandardItemKind::ToggleFullScreen,
       "toggle-full-screen",
       {"Toggle Full Screen", false, KeyCombo{.command = true, .control = true, .key = 'F'},
        "toggleFullScreen:"}},
      {StandardItemKind::Minimize, "minimize", {"Minimize", false, command_key('M'), "performMiniaturize:"}},
      {StandardItemKind::Zoom, "zoom", {"Zoom", false, std::nullopt, "performZoom:"}},
      {StandardItemKind::BringAllToFront,
       "bring-all-to-front",
       {"Bring All to Front", false, std::nullopt, "arrangeInFront:"}},
  }};
  return table;
}

// Linear search over the 17 rows; the first row with a matching kind wins.
const KindEntry& entry_of(StandardItemKind kind) {
  for (const auto& entry : kind_table()) {
    if (entry.kind == kind) return entry;
  }
  // Every enumerator has a row; the table and the enum are kept together.
  std::unreachable();
}

}  // namespace

std::optional<KeyCombo> parse_shortcut(std::string_view text) {
  // The key is the last character; what precedes it is the modifiers, each
  // followed by "+". Splitting from the end lets "CmdOrCtrl++" name the "+" key.
  if (text.size() < 3) return std::nullopt;
  const char key = text.back();
  // Refuses control characters, the space, and anything above '~'; where char is signed, bytes
  // with the high bit set are negative and fail the first test.
  if (key <= ' ' || key > '~') return std::nullopt;
  // With at least three characters the modifier text is never empty here, so back() is safe; its
  // last character must be the '+' that joins the key.
  std::string_view modifiers = text.substr(0, text.size() - 1);
  if (modifiers.back() != '+') return std::nullopt;
  modifiers.remove_suffix(1);

  KeyCombo combo;
  // Only ASCII lower-case letters are folded: "CmdOrCtrl+k" gives key 'K', while "CmdOrCtrl+,"
  // keeps ','.
  combo.key = (key >= 'a' && key <= 'z') ? static_cast<char>(key - 'a' + 'A') : key;
  while (!modifiers.empty()) {
    // Each pass takes the name up to the next '+', or the whole rest when no '+' is left, since
    // substr with npos runs to the end.
    const auto plus = modifiers.find('+');
    const std::string_view name = modifiers.substr(0, plus);
    bool* flag = nullptr;
    if (name == "CmdOrCtrl") {
      flag = &combo.command;
    } else if (name == "Alt" || name == "Option") {
      flag = &combo.option;
    } else if (name == "Ctrl" || name == "Control") {
      flag = &combo.control;
    } else if (name == "Shift") {
      flag = &combo.shift;
    }
    // An unknown name, or one already seen, rejects the whole text: "Shift+Shift+K" fails on the
    // second Shift.
    if (flag == nullptr || *flag) return std::nullopt;
    *flag = true;
    if (plus == std::string_view::npos) break;
    modifiers.remove_prefix(plus + 1);
    if (modifiers.empty()) return std::nullopt;  // "CmdOrCtrl++K"
  }
  return combo;
}

// The modifiers come out in a fixed order whatever the input order was: "CmdOrCtrl+Shift+z" is
// described as "Shift-Command-Z".
std::string describe(const KeyCombo& combo) {
  std::string text;
  if (combo.control) text += "Control-";
  if (combo.option) text += "Option-";
  if (combo.shift) text += "Shift-";
  if (combo.command) text += "Command-";
  text += combo.key;
  return text;
}

const StandardItemInfo& standard_item(StandardItemKind kind) { return entry_of(kind).info; }

std::string_view kind_name(StandardItemKind kind) { return entry_of(kind).name; }

// Only kinds flagged takes_app_name append the name: Quit with "Notes" gives "Quit Notes", while
// Copy stays "Copy".
std::string standard_item_title(StandardItemKind kind, std::optional<std::string_view> app_name) {
  const StandardItemInfo& info = standard_item(kind);
  std::string title(info.title);
  if (info.takes_app_name && app_name) title += *app_name;
  return title;
}

// Only CommandItem entries are checked; standard items and separators are skipped. insert's second
// member is false when the identifier was already present, which reports the first repeat.
Result<> validate(const MenuBar& bar) {
  std::set<std::string, std::less<>> ids;
  for (const Submenu& menu : bar.menus) {
    for (const MenuEntry& entry : menu.entries) {
      const auto* item = std::get_if<CommandItem>(&entry);
      if (item == nullptr) continue;
      if (item->id.empty()) {
        return make_error("menu item \"" + item->title + "\" has an empty identifier");
      }
      if (!ids.insert(item->id).second) {
        return make_error("menu identifier \"" + item->id + "\" is used by more than one item");
      }
    }
  }
  return {};
}

}  // namespace quilby::shell
