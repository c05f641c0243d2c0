// The menu bar as the application installs it, read back from the platform.

#include "support/fake_platform.hpp"
#include "lib/menu_bar.hpp"
#include "lib/route_menu_command.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace quilby {
namespace {

using shell::StandardItemKind;

// One entry of the bar, flattened: the title shown for a standard item is the
// one it gets when the system reports the name "Quilby Portal".
struct Row {
  std::string menu;
  // Position is the entry's 1-based index within its own submenu, so separators take a number too.
  int position = 0;
  std::string kind;  // "command", "separator" or the standard kind's name
  // The identifier is left empty for standard items and separators; only command items carry one.
  std::string id;
  std::string title;
  // A command item keeps its raw text such as "CmdOrCtrl+K", while a standard item gets the
  // described form such as "Command-H", or nothing when its kind has no combination.
  std::string shortcut;  // a command item's text; a standard item's combination
  // Defaulted equality compares all six fields in order, which lets EXPECT_EQ compare whole
  // vectors of rows.
  friend bool operator==(const Row&, const Row&) = default;
};

// Lets gtest print a readable row when two row vectors differ, instead of a byte dump.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{" << row.menu << " #" << row.position << " " << row.kind << " id=\"" << row.id
             << "\" title=\"" << row.title << "\" shortcut=\"" << row.shortcut << "\"}";
}

// Walks the menus in bar order and each submenu's entries in order, turning each variant entry
// into one Row, so a test can compare the whole tree with one vector.
std::vector<Row> flatten(const shell::MenuBar& bar) {
  std::vector<Row> rows;
  for (const shell::Submenu& menu : bar.menus) {
    // The counter restarts for every submenu, so each menu's first entry is 1.
    int position = 0;
    for (const shell::MenuEntry& entry : menu.entries) {
      // Pre-increment gives the first entry position 1, not 0.
      Row row{.menu = menu.title, .position = ++position};
      if (const auto* item = std::get_if<shell::CommandItem>(&entry)) {
        row.kind = "command";
        row.id = item->id;
        row.title = item->title;
        row.shortcut = item->shortcut;
      } else if (const auto* standard = std::get_if<shell::StandardItem>(&entry)) {
        row.kind = std::string(shell::kind_name(standard->kind));
        // The fixed name fills in the titles that take one, giving for example "About Quilby
        // Portal"; kinds that ignore the name keep their plain title.
        row.title = shell::standard_item_title(standard->kind, "Quilby Portal");
        // The combination comes from the kind's table entry, not from the item, so Zoom and Show
        // All, whose kinds have none, keep an empty shortcut.
        if (const auto& combo = shell::standard_item(standard->kind).shortcut) {
          row.shortcut = shell::describe(*combo);
        }
      } else {
        row.kind = "separator";
      }
      rows.push_back(row);
    }
  }
  return rows;
}

// Builds the bar through the application and expects exactly one install on the fake platform; the
// reference points into the fake's list, so it is valid only while `fake` lives and that list is
// left unchanged.
const shell::MenuBar& installed_bar(testing::FakeApp& fake) {
  EXPECT_TRUE(build_menu_bar(fake.app).has_value());
  EXPECT_EQ(fake.platform->menus.size(), 1u);
  return fake.platform->menus.back();
}

// The whole installed bar, menu by menu and entry by entry, compared against one expected table.
TEST(MenuBar, InstallsTheWholeTreeInOrder) {
  // The ellipsis is written as one escaped character so the title compares byte for byte with what
  // the bar holds.
  const std::string settings = "Settings\u2026";
  const std::string search = "Search\u2026";
  // Toggle Full Screen appears twice, as View 6 and Window 5, and each row carries the same table
  // shortcut; command rows keep their raw "CmdOrCtrl+" text.
  const std::vector<Row> expected = {
      {"Quilby Portal", 1, "about", "", "About Quilby Portal", ""},
      {"Quilby Portal", 2, "separator", "", "", ""},
      {"Quilby Portal", 3, "command", "go:/settings/profile", settings, "CmdOrCtrl+,"},
      {"Quilby Portal", 4, "separator", "", "", ""},
      {"Quilby Portal", 5, "services", "", "Services", ""},
      {"Quilby Portal", 6, "separator", "", "", ""},
      {"Quilby Portal", 7, "hide", "", "Hide Quilby Portal", "Command-H"},
      {"Quilby Portal", 8, "hide-others", "", "Hide Others", "Option-Command-H"},
      {"Quilby Portal", 9, "show-all", "", "Show All", ""},
      {"Quilby Portal", 10, "separator", "", "", ""},
      {"Quilby Portal", 11, "quit", "", "Quit Quilby Portal", "Command-Q"},
      {"File", 1, "command", "search", search, "CmdOrCtrl+K"},
      {"File", 2, "separator", "", "", ""},
      {"File", 3, "close-window", "", "Close Window", "Command-W"},
      {"Edit", 1, "undo", "", "Undo", "Command-Z"},
      {"Edit", 2, "redo", "", "Redo", "Shift-Command-Z"},
      {"Edit", 3, "separator", "", "", ""},
      {"Edit", 4, "cut", "", "Cut", "Command-X"},
      {"Edit", 5, "copy", "", "Copy", "Command-C"},
      {"Edit", 6, "paste", "", "Paste", "Command-V"},
      {"Edit", 7, "select-all", "", "Select All", "Command-A"},
      {"View", 1, "command", "reload", "Reload", "CmdOrCtrl+R"},
      {"View", 2, "separator", "", "", ""},
      {"View", 3, "command", "back", "Back", "CmdOrCtrl+["},
      {"View", 4, "command", "forward", "Forward", "CmdOrCtrl+]"},
      {"View", 5, "separator", "", "", ""},
      {"View", 6, "toggle-full-screen", "", "Toggle Full Screen", "Control-Command-F"},
      {"Go", 1, "command", "go:/", "Dashboard", "CmdOrCtrl+1"},
      {"Go", 2, "command", "go:/cards", "Cards", "CmdOrCtrl+2"},
      {"Go", 3, "command", "go:/expenses", "Expenses", "CmdOrCtrl+3"},
      {"Go", 4, "command", "go:/transactions", "Transactions", "CmdOrCtrl+4"},
      {"Go", 5, "command", "go:/funding", "Funding", "CmdOrCtrl+5"},
      {"Go", 6, "command", "go:/receipts", "Receipts", "CmdOrCtrl+6"},
      {"Go", 7, "separator", "", "", ""},
      {"Go", 8, "command", "go:/support", "Support", "CmdOrCtrl+7"},
      {"Window", 1, "minimize", "", "Minimize", "Command-M"},
      {"Window", 2, "zoom", "", "Zoom", ""},
      {"Window", 3, "separator", "", "", ""},
      {"Window", 4, "bring-all-to-front", "", "Bring All to Front", ""},
      {"Window", 5, "toggle-full-screen", "", "Toggle Full Screen", "Control-Command-F"},
  };
  auto fake = testing::make_fake_app();
  const shell::MenuBar& bar = installed_bar(fake);

  std::vector<std::string> titles;
  for (const auto& menu : bar.menus) titles.push_back(menu.title);
  // Top-level titles are checked on their own first, so an error in menu order shows up as names
  // rather than as a long row diff.
  EXPECT_EQ(titles, (std::vector<std::string>{"Quilby Portal", "File", "Edit", "View", "Go", "Window"}));
  EXPECT_EQ(flatten(bar), expected);
  // The ellipsis is the one character U+2026.
  EXPECT_EQ(settings, "Settings\xE2\x80\xA6");
}

// Menus and command items are all enabled, and the About item is the one standard item carrying
// about details.
TEST(MenuBar, EverythingIsEnabledAndOnlyAboutCarriesDetails) {
  auto fake = testing::make_fake_app();
  const shell::MenuBar& bar = installed_bar(fake);
  // Counted across all menus, so a second About item anywhere fails the final check.
  int about_items = 0;
  for (const auto& menu : bar.menus) {
    EXPECT_TRUE(menu.enabled) << menu.title;
    for (const auto& entry : menu.entries) {
      if (const auto* item = std::get_if<shell::CommandItem>(&entry)) {
        EXPECT_TRUE(item->enabled) << item->id;
      } else if (const auto* standard = std::get_if<shell::StandardItem>(&entry)) {
        if (standard->kind == StandardItemKind::About) {
          ++about_items;
          // The About item carries the application name and version for the panel it opens.
          EXPECT_EQ(standard->about, (shell::AboutDetails{"Quilby Portal", "1.0.1"}));
        } else {
          // Every other standard kind has no details; the kind's name is printed on failure.
          EXPECT_FALSE(standard->about.has_value()) << shell::kind_name(standard->kind);
        }
      }
    }
  }
  EXPECT_EQ(about_items, 1);
}

// Each command shortcut parses to the command modifier and one key, and the keys come out in bar
// order.
TEST(MenuBar, CommandShortcutsAreCommandPlusTheirKey) {
  auto fake = testing::make_fake_app();
  const shell::MenuBar& bar = installed_bar(fake);
  std::vector<std::pair<std::string, char>> keys;
  for (const auto& menu : bar.menus) {
    for (const auto& entry : menu.entries) {
      const auto* item = std::get_if<shell::CommandItem>(&entry);
      if (item == nullptr) continue;
      // Eleven is the ten characters of "CmdOrCtrl+" plus a single key character.
      EXPECT_EQ(item->shortcut.size(), 11u) << item->id;
      const auto combo = shell::parse_shortcut(item->shortcut);
      // ASSERT stops this test here, since the next lines dereference the parsed combo.
      ASSERT_TRUE(combo.has_value()) << item->shortcut;
      // The expected combo copies only the key, so any extra modifier the text sets makes the
      // comparison fail.
      EXPECT_EQ(*combo, (shell::KeyCombo{.command = true, .key = combo->key})) << item->shortcut;
      keys.emplace_back(item->id, combo->key);
    }
  }
  // Order follows the bar: the settings command in the application menu, then File, View and Go.
  const std::vector<std::pair<std::string, char>> expected = {
      {"go:/settings/profile", ','}, {"search", 'K'},       {"reload", 'R'},
      {"back", '['},                 {"forward", ']'},      {"go:/", '1'},
      {"go:/cards", '2'},            {"go:/expenses", '3'}, {"go:/transactions", '4'},
      {"go:/funding", '5'},          {"go:/receipts", '6'}, {"go:/support", '7'},
  };
  EXPECT_EQ(keys, expected);
}

// Every command item leads somewhere: its identifier has a script.
TEST(MenuBar, EveryCommandIdentifierIsRouted) {
  auto fake = testing::make_fake_app();
  const shell::MenuBar& bar = installed_bar(fake);
  // Validation runs first, so the identifiers checked below are known to be non-empty and unique.
  ASSERT_TRUE(shell::validate(bar).has_value());
  for (const auto& menu : bar.menus) {
    for (const auto& entry : menu.entries) {
      if (const auto* item = std::get_if<shell::CommandItem>(&entry)) {
        EXPECT_TRUE(menu_command_script(item->id).has_value()) << item->id;
      }
    }
  }
}

// Only enabled command items count: a disabled item, an item of a disabled
// submenu, a standard item's kind or a title is none.
TEST(MenuBar, KnowsItsEnabledCommands) {
  // A hand-built bar holding every case: an enabled item, a disabled item, a standard item and an
  // enabled item inside a disabled submenu.
  shell::MenuBar bar;
  bar.append(shell::Submenu{.title = "Tools",
                            .entries = {shell::CommandItem{.id = "tool:a", .title = "A"},
                                        shell::CommandItem{.id = "tool:b", .title = "B", .enabled = false},
                                        shell::StandardItem{.kind = shell::StandardItemKind::Quit}}});
  bar.append(shell::Submenu{.title = "Off", .enabled = false,
                            .entries = {shell::CommandItem{.id = "off:a", .title = "Off A"}}});
  // Matching is exact: a different letter case, a trailing space, an item's title "A", the Quit
  // kind's name and the empty string are all refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tool:a", true}, {"tool:b", false}, {"off:a", false},  {"quit", false},
      {"A", false},     {"Tool:a", false}, {"tool:a ", false}, {"", false},
  };
  for (const auto& [id, known] : cases) EXPECT_EQ(has_enabled_command(bar, id), known) << id;

  // The real bar: its own targets are known, while "go:" targets that no item carries are refused
  // even though a script can be built for any "go:" path.
  const shell::MenuBar portal = menu_bar();
  for (const char* id : {"go:/", "go:/cards", "go:/settings/profile", "search", "reload", "back", "forward"}) {
    EXPECT_TRUE(has_enabled_command(portal, id)) << id;
  }
  for (const char* id : {"go:/admin", "go:javascript:alert(1)", "go:http://127.0.0.1:1/", "go:"}) {
    EXPECT_FALSE(has_enabled_command(portal, id)) << id;
  }
}

// A failure from the platform is passed back unchanged and leaves no bar recorded as installed.
TEST(MenuBar, ReturnsTheMenuLayersError) {
  auto fake = testing::make_fake_app();
  fake.platform->fail_menu = "the menu bar could not be installed";
  const auto result = build_menu_bar(fake.app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the menu bar could not be installed");
  EXPECT_TRUE(fake.platform->menus.empty());
}

// Only About, Hide and Quit put the name into their title; with no name, or an empty one, the
// title keeps its trailing space, as in "Quit ", and other kinds ignore any name.
TEST(StandardItems, NameFollowsAboutHideAndQuitOnly) {
  struct Case {
    StandardItemKind kind;
    std::optional<std::string_view> name;
    std::string title;
  };
  const std::vector<Case> cases = {
      {StandardItemKind::About, "Quilby Portal", "About Quilby Portal"},
      {StandardItemKind::About, std::nullopt, "About "},
      {StandardItemKind::Hide, std::nullopt, "Hide "},
      {StandardItemKind::Quit, std::nullopt, "Quit "},
      {StandardItemKind::Quit, "", "Quit "},
      {StandardItemKind::HideOthers, "Quilby Portal", "Hide Others"},
      {StandardItemKind::Services, "Quilby Portal", "Services"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::standard_item_title(c.kind, c.name), c.title) << shell::kind_name(c.kind);
  }
}

// Each standard kind names the action message it sends on the desktop it was
// designed for; the About item opens the panel that takes options.
TEST(StandardItems, SendTheirKindsActionMessage) {
  // Each kind's table entry names its action selector; About uses the panel variant that takes an
  // options argument.
  const std::vector<std::pair<StandardItemKind, std::string_view>> cases = {
      {StandardItemKind::About, "orderFrontStandardAboutPanelWithOptions:"},
      {StandardItemKind::Hide, "hide:"},
      {StandardItemKind::HideOthers, "hideOtherApplications:"},
      {StandardItemKind::ShowAll, "unhideAllApplications:"},
      {StandardItemKind::Quit, "terminate:"},
      {StandardItemKind::CloseWindow, "performClose:"},
      {StandardItemKind::Copy, "copy:"},
      {StandardItemKind::ToggleFullScreen, "toggleFullScreen:"},
      {StandardItemKind::Minimize, "performMiniaturize:"},
  };
  for (const auto& [kind, action] : cases) {
    // The kind's name is printed on failure, so a wrong selector points at its kind.
    EXPECT_EQ(shell::standard_item(kind).action, action) << shell::kind_name(kind);
  }
}

}  // namespace
}  // namespace quilby
