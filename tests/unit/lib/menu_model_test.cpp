// The menu model's shortcut texts and the checks made before a bar is
// installed.

#include "shell/menu.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quilby::shell {
namespace {

// Parsing accepts only modifiers spelled exactly as in the table, joined by "+", followed by one
// printable ASCII key.
TEST(Shortcut, ParsesModifiersAndOneKey) {
  struct Case {
    std::string text;
    std::optional<KeyCombo> combo;
  };
  // A lower-case letter key comes back in upper case ('k' becomes 'K'); "Alt" and "Option" both
  // set option; in "CmdOrCtrl++" the final "+" is the key itself.
  const std::vector<Case> cases = {
      {"CmdOrCtrl+,", KeyCombo{.command = true, .key = ','}},
      {"CmdOrCtrl+K", KeyCombo{.command = true, .key = 'K'}},
      {"CmdOrCtrl+k", KeyCombo{.command = true, .key = 'K'}},
      {"CmdOrCtrl+[", KeyCombo{.command = true, .key = '['}},
      {"CmdOrCtrl+]", KeyCombo{.command = true, .key = ']'}},
      {"CmdOrCtrl+7", KeyCombo{.command = true, .key = '7'}},
      {"CmdOrCtrl++", KeyCombo{.command = true, .key = '+'}},
      {"Shift+CmdOrCtrl+Z", KeyCombo{.command = true, .shift = true, .key = 'Z'}},
      {"Alt+CmdOrCtrl+H", KeyCombo{.command = true, .option = true, .key = 'H'}},
      {"Option+Shift+P", KeyCombo{.option = true, .shift = true, .key = 'P'}},
      {"Ctrl+CmdOrCtrl+F", KeyCombo{.command = true, .control = true, .key = 'F'}},
      // Not shortcuts: no modifier, no key, more than one key, unknown or
      // repeated modifiers, letter case of the modifier, non-ASCII keys.
      {"", std::nullopt},
      {"K", std::nullopt},
      {"+K", std::nullopt},
      {"CmdOrCtrl+", std::nullopt},
      {"CmdOrCtrl", std::nullopt},
      {"CmdOrCtrl+KK", std::nullopt},
      {"CmdOrCtrl+F11", std::nullopt},
      {"CmdOrCtrl+ ", std::nullopt},
      {"CmdOrCtrl+\t", std::nullopt},
      {"CmdOrCtrl+\xC3\xA9", std::nullopt},
      {"cmdorctrl+K", std::nullopt},
      {"Command+K", std::nullopt},
      {"CmdOrCtrl+CmdOrCtrl+K", std::nullopt},
      {"CmdOrCtrl++K", std::nullopt},
      {"CmdOrCtrl-K", std::nullopt},
      {" CmdOrCtrl+K", std::nullopt},
  };
  for (const Case& c : cases) {
    // The text is printed between quotes so empty and whitespace-only cases can be told apart in a
    // failure.
    EXPECT_EQ(parse_shortcut(c.text), c.combo) << '"' << c.text << '"';
  }
}

TEST(Shortcut, DescribesInMenuOrder) {
  // Described names go in the fixed order Control, Option, Shift, Command, then the key, joined by
  // hyphens, whatever order the flags were set in.
  EXPECT_EQ(describe(KeyCombo{.command = true, .key = ','}), "Command-,");
  EXPECT_EQ(describe(KeyCombo{.command = true, .option = true, .control = true, .shift = true, .key = 'F'}),
            "Control-Option-Shift-Command-F");
}

TEST(Validate, RejectsEmptyAndRepeatedIdentifiers) {
  // Two submenus, so a repeat can be placed across menus as well as within one.
  const auto bar_with = [](std::vector<MenuEntry> first, std::vector<MenuEntry> second) {
    MenuBar bar;
    bar.append(Submenu{.title = "A", .entries = std::move(first)});
    bar.append(Submenu{.title = "B", .entries = std::move(second)});
    return bar;
  };
  const CommandItem one{.id = "one", .title = "One"};
  const CommandItem two{.id = "two", .title = "Two"};
  const CommandItem upper{.id = "ONE", .title = "Upper"};

  // Identifiers compare with letter case, so "one" and "ONE" both pass; separators and standard
  // items take no part, and an empty bar is valid.
  EXPECT_TRUE(validate(bar_with({one, Separator{}, two}, {upper, StandardItem{}})).has_value());
  EXPECT_TRUE(validate(MenuBar{}).has_value());

  // The repeat sits in different submenus and is still found; the message quotes the repeated
  // identifier.
  const auto repeated = validate(bar_with({one}, {two, one}));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_NE(repeated.error().message.find("\"one\""), std::string::npos) << repeated.error().message;

  // An item without an identifier is named in the message by its title, the only text it has.
  const auto empty = validate(bar_with({CommandItem{.title = "Nameless"}}, {}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().message.find("Nameless"), std::string::npos) << empty.error().message;
}

}  // namespace
}  // namespace quilby::shell
