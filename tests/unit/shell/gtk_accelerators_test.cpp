// The one converter from key combinations to GTK accelerators, used by the
// application's menu bar and by page menus alike: Command and Control are
// both Control on Linux. No display is needed.

#include "shell/gtk/accelerators.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace quilby::shell::gtk {
namespace {

// GTK parses each string back, so both the text and the key and modifiers GTK reads are checked.
// Modifiers come out as Control, Shift, Alt whatever the input order, e.g. "Alt+Shift+E" gives
// "<Shift><Alt>e". Option becomes Alt, letters are lower case, and punctuation takes GDK key names
// such as comma.
TEST(GtkAccelerators, CombinationsBecomeTheAcceleratorsGtkReads) {
  struct Case {
    std::string shortcut;
    std::string accel;
    GdkModifierType mods;
    guint key;
  };
  const std::vector<Case> cases{
      {"CmdOrCtrl+K", "<Control>k", GDK_CONTROL_MASK, GDK_KEY_k},
      {"Ctrl+K", "<Control>k", GDK_CONTROL_MASK, GDK_KEY_k},
      {"Shift+CmdOrCtrl+Z", "<Control><Shift>z", GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), GDK_KEY_z},
      {"Alt+Shift+E", "<Shift><Alt>e", GdkModifierType(GDK_SHIFT_MASK | GDK_ALT_MASK), GDK_KEY_e},
      {"Option+CmdOrCtrl+H", "<Control><Alt>h", GdkModifierType(GDK_CONTROL_MASK | GDK_ALT_MASK), GDK_KEY_h},
      {"CmdOrCtrl+,", "<Control>comma", GDK_CONTROL_MASK, GDK_KEY_comma},
      {"CmdOrCtrl+[", "<Control>bracketleft", GDK_CONTROL_MASK, GDK_KEY_bracketleft},
      {"CmdOrCtrl+1", "<Control>1", GDK_CONTROL_MASK, GDK_KEY_1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortcut);
    const auto combo = parse_shortcut(c.shortcut);
    ASSERT_TRUE(combo);
    const auto accel = gtk_accelerator(*combo);
    ASSERT_TRUE(accel) << accel.error().message;
    EXPECT_EQ(*accel, c.accel);
    guint key = 0;
    GdkModifierType mods{};
    ASSERT_TRUE(gtk_accelerator_parse(accel->c_str(), &key, &mods));
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(mods, c.mods);
  }
}

// parse_shortcut accepts the combination. On Linux both modifiers map to Control, so the
// conversion returns an error rather than merging them into one.
TEST(GtkAccelerators, CommandWithControlHasNoLinuxForm) {
  const auto combo = parse_shortcut("Ctrl+CmdOrCtrl+F");
  ASSERT_TRUE(combo);
  const auto accel = gtk_accelerator(*combo);
  ASSERT_FALSE(accel);
  EXPECT_EQ(accel.error().message, "CmdOrCtrl together with Ctrl has no form on Linux, where CmdOrCtrl is Ctrl");
}

}  // namespace
}  // namespace quilby::shell::gtk
