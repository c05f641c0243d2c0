// The menu layer on GTK, in process: the bar as GTK menus with their actions
// and key bindings, menu events from command items, the About dialog, and
// installing a bar again. Needs a display (run-on-display.sh).

#include "lib/menu_bar.hpp"
#include "shell/core.hpp"
#include "shell/gtk/gtk_platform.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quilby {
namespace {

// A deleter for unique_ptr, so that strings GLib allocates are released with g_free when a GText
// goes away.
struct GFreeString {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeString>;

// One item of the GTK menu bar, flattened.
struct Row {
  // The title of the top-level menu the item sits under.
  std::string menu;
  // Index of the section inside that menu, counted from 0.
  int section = 0;
  std::string label;
  std::string action;  // detailed action name; "submenu" for a submenu link
  std::string accel;   // the shortcut the item shows
  bool bound = false;  // whether the application binds that key to the action
  friend bool operator==(const Row&, const Row&) = default;
};

// Lets gtest print whole Rows when vector comparisons fail, marking bound rows.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{" << row.menu << " s" << row.section << " \"" << row.label << "\" " << row.action
             << " accel=\"" << row.accel << "\"" << (row.bound ? " bound" : "") << "}";
}

// Returns an empty string when the item lacks the attribute or holds it with a type other than a
// string ("s"); g_menu_model_get_item_attribute allocates the copy, which is freed here.
std::string string_attribute(GMenuModel* model, int index, const char* name) {
  char* value = nullptr;
  if (!g_menu_model_get_item_attribute(model, index, name, "s", &value)) return {};
  std::string text(value);
  g_free(value);
  return text;
}

// Copies the accelerator list out before freeing it with g_strfreev; an action with no binding
// gives an empty vector.
std::vector<std::string> accels_for(GtkApplication* app, const std::string& detailed) {
  std::vector<std::string> accels;
  char** list = gtk_application_get_accels_for_action(app, detailed.c_str());
  for (char** it = list; it != nullptr && *it != nullptr; ++it) accels.emplace_back(*it);
  g_strfreev(list);
  return accels;
}

// GTK's own spelling of an accelerator; <Primary> is <Control> on Linux.
std::string canonical(const std::string& accel) {
  if (accel.empty()) return accel;
  guint key = 0;
  GdkModifierType mods{};
  if (!gtk_accelerator_parse(accel.c_str(), &key, &mods)) return "unparsable " + accel;
  return GText(gtk_accelerator_name(key, mods)).get();
}

// Walks the bar as menus, then sections, then items, producing one Row per item in display order.
// A submenu item is recorded only with its size, as "submenu of N". Other items take their
// detailed action name from action plus target. The shown shortcut is the bound accelerator when
// there is one, otherwise the item's own "accel" attribute. Each returned link is a new reference
// and is unreffed here.
std::vector<Row> flatten(GtkApplication* app) {
  std::vector<Row> rows;
  GMenuModel* bar = gtk_application_get_menubar(app);
  if (bar == nullptr) return rows;
  for (int m = 0; m < g_menu_model_get_n_items(bar); ++m) {
    const std::string menu = string_attribute(bar, m, G_MENU_ATTRIBUTE_LABEL);
    GMenuModel* submenu = g_menu_model_get_item_link(bar, m, G_MENU_LINK_SUBMENU);
    for (int s = 0; submenu != nullptr && s < g_menu_model_get_n_items(submenu); ++s) {
      GMenuModel* section = g_menu_model_get_item_link(submenu, s, G_MENU_LINK_SECTION);
      for (int i = 0; section != nullptr && i < g_menu_model_get_n_items(section); ++i) {
        Row row{.menu = menu, .section = s, .label = string_attribute(section, i, G_MENU_ATTRIBUTE_LABEL)};
        if (GMenuModel* link = g_menu_model_get_item_link(section, i, G_MENU_LINK_SUBMENU)) {
          row.action = "submenu of " + std::to_string(g_menu_model_get_n_items(link));
          g_object_unref(link);
        } else {
          const std::string action = string_attribute(section, i, G_MENU_ATTRIBUTE_ACTION);
          // Returns a new reference, or null when the item has no target, so the unref is guarded.
          GVariant* target = g_menu_model_get_item_attribute_value(section, i, G_MENU_ATTRIBUTE_TARGET, nullptr);
          row.action = GText(g_action_print_detailed_name(action.c_str(), target)).get();
          if (target != nullptr) g_variant_unref(target);
          const auto bound = accels_for(app, row.action);
          row.bound = !bound.empty();
          row.accel = canonical(row.bound ? bound.front() : string_attribute(section, i, "accel"));
        }
        rows.push_back(row);
      }
      if (section != nullptr) g_object_unref(section);
    }
    if (submenu != nullptr) g_object_unref(submenu);
  }
  return rows;
}

std::string detailed(const char* action, const char* id) {
  // g_variant_new_string returns a floating reference; sinking it takes ownership, so the unref
  // below frees it after printing.
  GVariant* target = g_variant_ref_sink(g_variant_new_string(id));
  std::string name = GText(g_action_print_detailed_name(action, target)).get();
  g_variant_unref(target);
  return name;
}

// Command items share one action, app.menu-command, and differ only by their string target.
std::string command(const char* id) { return detailed("app.menu-command", id); }

// Built once on first use; every row is the full expected state of the portal bar on Linux.
const std::vector<Row>& expected_rows() {
  static const std::vector<Row> rows = {
      {"Quilby Portal", 0, "About Quilby Portal", "app.menu-about", "", false},
      {"Quilby Portal", 1, "Settings\u2026", command("go:/settings/profile"), "<Control>comma", true},
      {"Quilby Portal", 2, "Services", "submenu of 0", "", false},
      {"Quilby Portal", 3, "Hide Quilby Portal", "app.menu-hide", "<Control>h", true},
      {"Quilby Portal", 3, "Hide Others", "app.menu-hide-others", "<Control><Alt>h", true},
      {"Quilby Portal", 3, "Show All", "app.menu-show-all", "", false},
      {"Quilby Portal", 4, "Quit Quilby Portal", "app.menu-quit", "<Control>q", true},
      {"File", 0, "Search\u2026", command("search"), "<Control>k", true},
      {"File", 1, "Close Window", "app.menu-close-window", "<Control>w", true},
      // The editing keys only show: the web view handles them itself.
      {"Edit", 0, "Undo", "app.menu-undo", "<Control>z", false},
      {"Edit", 0, "Redo", "app.menu-redo", "<Shift><Control>z", false},
      {"Edit", 1, "Cut", "app.menu-cut", "<Control>x", false},
      {"Edit", 1, "Copy", "app.menu-copy", "<Control>c", false},
      {"Edit", 1, "Paste", "app.menu-paste", "<Control>v", false},
      {"Edit", 1, "Select All", "app.menu-select-all", "<Control>a", false},
      {"View", 0, "Reload", command("reload"), "<Control>r", true},
      {"View", 1, "Back", command("back"), "<Control>bracketleft", true},
      {"View", 1, "Forward", command("forward"), "<Control>bracketright", true},
      {"View", 2, "Toggle Full Screen", "app.menu-toggle-full-screen", "F11", true},
      {"Go", 0, "Dashboard", command("go:/"), "<Control>1", true},
      {"Go", 0, "Cards", command("go:/cards"), "<Control>2", true},
      {"Go", 0, "Expenses", command("go:/expenses"), "<Control>3", true},
      {"Go", 0, "Transactions", command("go:/transactions"), "<Control>4", true},
      {"Go", 0, "Funding", command("go:/funding"), "<Control>5", true},
      {"Go", 0, "Receipts", command("go:/receipts"), "<Control>6", true},
      {"Go", 1, "Support", command("go:/support"), "<Control>7", true},
      {"Window", 0, "Minimize", "app.menu-minimize", "<Control>m", true},
      {"Window", 0, "Zoom", "app.menu-zoom", "", false},
      {"Window", 1, "Bring All to Front", "app.menu-bring-all-to-front", "", false},
      {"Window", 1, "Toggle Full Screen", "app.menu-toggle-full-screen", "F11", true},
  };
  return rows;
}

// g_list_model_get_item returns a new reference, which is dropped after the type check; the
// dialogs stay alive through GTK's own list of toplevel windows.
std::vector<GtkAboutDialog*> about_dialogs() {
  std::vector<GtkAboutDialog*> dialogs;
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
    if (GTK_IS_ABOUT_DIALOG(window)) dialogs.push_back(GTK_ABOUT_DIALOG(window));
    g_object_unref(window);
  }
  return dialogs;
}

// Runs the checks on a real GTK application once it has launched, then ends
// its main loop.
void run_gtk_app(std::function<void(shell::ShellApp&, GtkApplication*)> checks) {
  shell::BuildContext context;
  context.settings.product_name = "Quilby Portal";
  shell::AppCore* core = nullptr;
  bool ran = false;
  auto hook = [&](shell::ShellApp& app) -> shell::Result<> {
    ran = true;
    // The platform was created by make_platform in the factory below, which is why the downcast to
    // GtkPlatform is expected to hold.
    checks(app, static_cast<shell::gtk::GtkPlatform&>(core->platform()).application());
    app.exit(0);
    return {};
  };
  std::optional<shell::Error> platform_error;
  shell::ShellApp app = shell::AppCore::make_app(
      std::move(context), nullptr, hook, [&](shell::AppCore& c) -> std::unique_ptr<shell::Platform> {
        core = &c;
        auto platform = shell::make_platform(c);
        if (!platform) {
          platform_error = platform.error();
          return nullptr;
        }
        return std::move(*platform);
      });
  ASSERT_FALSE(platform_error.has_value()) << platform_error->message;
  EXPECT_EQ(core->platform().run(), 0);
  EXPECT_TRUE(ran);
}

TEST(GtkMenu, InstallsTheBarWithLinuxKeys) {
  run_gtk_app([](shell::ShellApp& app, GtkApplication* gtk_app) {
    ASSERT_TRUE(build_menu_bar(app).has_value());
    std::vector<std::string> titles;
    GMenuModel* bar = gtk_application_get_menubar(gtk_app);
    ASSERT_NE(bar, nullptr);
    for (int m = 0; m < g_menu_model_get_n_items(bar); ++m) {
      titles.push_back(string_attribute(bar, m, G_MENU_ATTRIBUTE_LABEL));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Quilby Portal", "File", "Edit", "View", "Go", "Window"}));
    EXPECT_EQ(flatten(gtk_app), expected_rows());
    // The editing keys are nobody's accelerator.
    for (const char* key : {"<Control>c", "<Control>v", "<Control>x", "<Control>a", "<Control>z",
                            "<Shift><Control>z"}) {
      char** actions = gtk_application_get_actions_for_accel(gtk_app, key);
      // The returned array may be null or empty; both count as the key being bound to no action.
      EXPECT_EQ(actions == nullptr ? nullptr : actions[0], nullptr) << key;
      g_strfreev(actions);
    }
  });
}

// Each activation of a command item is one menu event, to the handlers in
// the order they were added; standard items, About included, send none.
TEST(GtkMenu, CommandItemsSendMenuEvents) {
  run_gtk_app([](shell::ShellApp& app, GtkApplication* gtk_app) {
    ASSERT_TRUE(build_menu_bar(app).has_value());
    std::vector<std::string> events;
    app.on_menu_event([&](const shell::ShellApp&, shell::MenuEvent e) { events.push_back("1:" + e.id); });
    app.on_menu_event([&](const shell::ShellApp&, shell::MenuEvent e) { events.push_back("2:" + e.id); });
    auto* group = G_ACTION_GROUP(gtk_app);
    // The floating string variant is consumed by the activation call, so no unref is needed.
    g_action_group_activate_action(group, "menu-command", g_variant_new_string("go:/cards"));
    g_action_group_activate_action(group, "menu-command", g_variant_new_string("search"));
    g_action_group_activate_action(group, "menu-about", nullptr);
    g_action_group_activate_action(group, "menu-hide-others", nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"1:go:/cards", "2:go:/cards", "1:search", "2:search"}));

    // The About dialog shows the name and version it was given, and only
    // one dialog opens however often About is chosen.
    g_action_group_activate_action(group, "menu-about", nullptr);
    const auto dialogs = about_dialogs();
    // Activating About twice produced one dialog: the second activation must reuse the open dialog
    // rather than add one.
    ASSERT_EQ(dialogs.size(), 1u);
    GtkAboutDialog* about = dialogs.front();
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Quilby Portal");
    EXPECT_STREQ(gtk_about_dialog_get_version(about), "1.0.1");
    EXPECT_EQ(gtk_about_dialog_get_comments(about), nullptr);
    EXPECT_EQ(gtk_about_dialog_get_website(about), nullptr);
    EXPECT_EQ(gtk_about_dialog_get_copyright(about), nullptr);
    EXPECT_EQ(gtk_about_dialog_get_authors(about), nullptr);
    gtk_window_destroy(GTK_WINDOW(about));
    // Once the dialog is destroyed, a new activation must create a new one.
    EXPECT_TRUE(about_dialogs().empty());
    g_action_group_activate_action(group, "menu-about", nullptr);
    EXPECT_EQ(about_dialogs().size(), 1u);
    for (GtkAboutDialog* dialog : about_dialogs()) gtk_window_destroy(GTK_WINDOW(dialog));
  });
}

// The application's actions are on the session bus, where other programs can
// activate app.menu-command with any text: only the enabled command items of
// the bar installed last are handed on.
TEST(GtkMenu, CommandActionHandsOnOnlyTheInstalledItems) {
  run_gtk_app([](shell::ShellApp& app, GtkApplication* gtk_app) {
    shell::MenuBar tools;
    // "tool:b" is disabled on its own and "off:a" through its disabled submenu, so of these only
    // "tool:a" may reach handlers.
    tools.append(shell::Submenu{.title = "Tools",
                                .entries = {shell::CommandItem{.id = "tool:a", .title = "A"},
                                            shell::CommandItem{.id = "tool:b", .title = "B", .enabled = false}}});
    tools.append(shell::Submenu{.title = "Off", .enabled = false,
                                .entries = {shell::CommandItem{.id = "off:a", .title = "Off A"}}});
    ASSERT_TRUE(app.set_menu(tools).has_value());
    std::vector<std::string> events;
    app.on_menu_event([&](const shell::ShellApp&, shell::MenuEvent e) { events.push_back(e.id); });
    const auto send = [&](const char* id) {
      g_action_group_activate_action(G_ACTION_GROUP(gtk_app), "menu-command", g_variant_new_string(id));
    };
    // Besides the disabled ids, this sends ids that no installed item has: script and address
    // targets, a case variant and the empty string. All of them must be dropped.
    for (const char* id : {"tool:a", "tool:b", "off:a", "go:javascript:document.body.innerHTML='x'",
                           "go:http://127.0.0.1:1/", "Tool:a", ""}) {
      send(id);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"tool:a"}));

    // Installing the portal's bar forgets the first bar's items.
    events.clear();
    ASSERT_TRUE(build_menu_bar(app).has_value());
    // After the portal bar replaces the Tools bar, "tool:a" is dropped, and so is "go:/admin",
    // which has no item in the portal bar.
    for (const char* id : {"tool:a", "go:/cards", "go:/admin", "search"}) send(id);
    EXPECT_EQ(events, (std::vector<std::string>{"go:/cards", "search"}));
  });
}

// A bar installed again replaces the first one, with its key bindings; a
// disabled submenu disables its command items; a bar that repeats an
// identifier is refused and leaves the installed one.
TEST(GtkMenu, ReplacesValidatesAndDisables) {
  run_gtk_app([](shell::ShellApp& app, GtkApplication* gtk_app) {
    shell::MenuBar first;
    first.append(shell::Submenu{.title = "Tools",
                                .entries = {shell::CommandItem{.id = "tool:a", .title = "A", .shortcut = "CmdOrCtrl+J"},
                                            shell::CommandItem{.id = "tool:b", .title = "B", .enabled = false,
                                                               .shortcut = "Shift+CmdOrCtrl+J"},
                                            shell::CommandItem{.id = "tool:c", .title = "C", .shortcut = "Cmd+L"}}});
    first.append(shell::Submenu{.title = "Off",
                                .enabled = false,
                                .entries = {shell::CommandItem{.id = "off:a", .title = "Off A"}}});
    ASSERT_TRUE(app.set_menu(first).has_value());

    std::vector<std::string> events;
    app.on_menu_event([&](const shell::ShellApp&, shell::MenuEvent e) { events.push_back(e.id); });
    // Disabled command items point at a separate action that carries their id as target, so
    // flatten shows them under that name.
    const std::string disabled = detailed("app.menu-command-disabled", "tool:b");
    const std::vector<Row> expected = {
        {"Tools", 0, "A", command("tool:a"), "<Control>j", true},
        {"Tools", 0, "B", disabled, "<Shift><Control>j", true},
        {"Tools", 0, "C", command("tool:c"), "", false},  // "Cmd" is no modifier
        {"Off", 0, "Off A", detailed("app.menu-command-disabled", "off:a"), "", false},
    };
    EXPECT_EQ(flatten(gtk_app), expected);
    // That action stays disabled, so the activation below must deliver no event.
    EXPECT_FALSE(g_action_group_get_action_enabled(G_ACTION_GROUP(gtk_app), "menu-command-disabled"));
    g_action_group_activate_action(G_ACTION_GROUP(gtk_app), "menu-command-disabled",
                                   g_variant_new_string("tool:b"));
    EXPECT_TRUE(events.empty());

    shell::MenuBar repeated = first;
    // The second menu repeats "tool:a" from the first menu; set_menu must refuse the whole bar.
    repeated.menus[1] = shell::Submenu{.title = "Off",
                                       .entries = {shell::CommandItem{.id = "off:a", .title = "Off A"},
                                                   shell::CommandItem{.id = "tool:a", .title = "Again"}}};
    EXPECT_FALSE(app.set_menu(repeated).has_value());
    // After the refused bar, the earlier bar is still installed, rows and bindings alike.
    EXPECT_EQ(flatten(gtk_app), expected);

    ASSERT_TRUE(build_menu_bar(app).has_value());
    EXPECT_EQ(flatten(gtk_app), expected_rows());
    // Replacing the bar also removed the key bindings of the old items, enabled and disabled
    // alike.
    EXPECT_TRUE(accels_for(gtk_app, command("tool:a")).empty());
    EXPECT_TRUE(accels_for(gtk_app, disabled).empty());
  });
}

}  // namespace
}  // namespace quilby
