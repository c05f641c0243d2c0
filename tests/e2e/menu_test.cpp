// The menu bar's shortcuts as a user presses them, seen from the portal page:
// navigation, reload, history, the page's search key, and text fields that
// keep their own editing keys.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quilby::e2e {
namespace {

constexpr std::uint16_t kProductionPort = 47801;
constexpr std::uint16_t kStagingPort = 47802;
constexpr std::uint16_t kElsewherePort = 47803;

const std::vector<std::string> kBuiltInMenus = {"Quilby Portal", "File", "Edit", "View", "Go", "Window"};

// Every page reports each time it is shown: its path, how it was reached,
// and whether it came back from the back/forward cache.
std::string page(std::string_view body) {
  return R"(<!doctype html><html><head><meta charset=utf-8><script src=/harness.js></script>
<script>
addEventListener('pageshow', (e) => {
  const nav = performance.getEntriesByType('navigation')[0];
  report('shown', {path: location.pathname, type: nav ? nav.type : null, persisted: e.persisted});
});
</script></head><body>)" +
         std::string(body) + "</body></html>";
}

// Why the shortcut tests run on X11 only. GTK maps a key to its menu item
// the same way on both display servers; MenuItemsWorkWithoutAKeyboard drives
// the items themselves on Wayland.
constexpr char kNoKeyboard[] =
    "X11 only: weston's headless backend has no seat, so no key can be pressed on Wayland";

class MenuTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* path : {"/", "/cards", "/expenses", "/transactions", "/funding", "/receipts",
                             "/support", "/settings/profile"}) {
      portal.page(path, page(std::string("<h1>") + path + "</h1>"));
    }
  }

  // Waits for the page at `path` to be shown; returns its report.
  nlohmann::json expect_shown(std::string_view path) {
    auto shown = portal.wait_report("shown");
    EXPECT_TRUE(shown.has_value()) << "no page shown, expected " << path << "\n" << app.stderr_text();
    if (!shown) return nullptr;
    EXPECT_EQ((*shown)["path"], path) << shown->dump();
    return *shown;
  }

  TestServer portal{kProductionPort};
  App app;
};

TEST_F(MenuTest, GoShortcutsNavigateThePortal) {
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  app.start();
  expect_shown("/");
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"ctrl+2", "/cards"},        {"ctrl+1", "/"},
      {"ctrl+comma", "/settings/profile"},
      {"ctrl+3", "/expenses"},     {"ctrl+4", "/transactions"},
      {"ctrl+5", "/funding"},      {"ctrl+6", "/receipts"},
      {"ctrl+7", "/support"},
  };
  for (const auto& [key, path] : keys) {
    app.key(key);
    const auto shown = expect_shown(path);
    if (shown.is_null()) return;
    EXPECT_EQ(shown["type"], "navigate") << key;
  }
}

TEST_F(MenuTest, ReloadBackAndForward) {
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  app.start();
  expect_shown("/");
  app.key("ctrl+2");
  expect_shown("/cards");

  app.key("ctrl+r");
  auto reloaded = expect_shown("/cards");
  EXPECT_EQ(reloaded["type"], "reload") << reloaded.dump();

  app.key("ctrl+bracketleft");
  expect_shown("/");
  app.key("ctrl+bracketright");
  expect_shown("/cards");
  app.key("ctrl+bracketleft");
  expect_shown("/");
}

// Ctrl+K belongs to the menu: the page gets the synthetic Command-K keydown,
// never the key itself; other keys reach the page as usual.
TEST_F(MenuTest, SearchSendsTheCommandKKeydown) {
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  portal.page("/", page(R"(<script>
    const seen = [];
    document.addEventListener('keydown', (e) => {
      if (['Control', 'Shift', 'Alt', 'Meta'].includes(e.key)) return;
      seen.push({key: e.key, metaKey: e.metaKey, ctrlKey: e.ctrlKey, bubbles: e.bubbles,
                 cancelable: e.cancelable, trusted: e.isTrusted, target: e.target === document});
      if (e.key === 'q') report('keys', seen);
    });
  </script>)"));
  app.start();
  expect_shown("/");
  app.key("ctrl+k");
  app.key("q");
  const auto keys = portal.wait_report("keys");
  ASSERT_TRUE(keys.has_value()) << app.stderr_text();
  ASSERT_EQ(keys->size(), 2u) << keys->dump();
  const nlohmann::json search = (*keys)[0];
  EXPECT_EQ(search["key"], "k");
  EXPECT_EQ(search["metaKey"], true);
  EXPECT_EQ(search["ctrlKey"], false);
  EXPECT_EQ(search["bubbles"], true);
  EXPECT_EQ(search["cancelable"], true);
  EXPECT_EQ(search["trusted"], false);
  EXPECT_EQ(search["target"], true);
  EXPECT_EQ((*keys)[1]["key"], "q");
  EXPECT_EQ((*keys)[1]["trusted"], true);
}

// The editing keys stay the web view's: typing, select all, copy, cut and
// paste work in the page's text fields, and undo and redo run when the page
// leaves the keys to the system.
TEST_F(MenuTest, TextFieldsKeepTheirEditingKeys) {
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  portal.page("/", page(R"(<input id=a autofocus><input id=b>
    <script>
    for (const id of ['a', 'b']) {
      document.getElementById(id).addEventListener('input', (e) =>
        report('input', {id, value: e.target.value}));
    }
    addEventListener('load', () => document.getElementById('a').focus());
  </script>)"));
  app.start();
  expect_shown("/");

  const auto wait_value = [&](std::string_view id, std::string_view value) {
    return wait_until(
        [&] {
          const auto inputs = portal.reports("input");
          return !inputs.empty() && inputs.back()["id"] == id && inputs.back()["value"] == value;
        },
        10s);
  };
  app.type("hello card");
  ASSERT_TRUE(wait_value("a", "hello card")) << nlohmann::json(portal.reports("input")).dump();

  app.key("ctrl+a");
  app.key("ctrl+c");
  app.key("Tab");
  app.key("ctrl+v");
  EXPECT_TRUE(wait_value("b", "hello card")) << nlohmann::json(portal.reports("input")).dump();

  app.key("shift+Tab");
  app.key("ctrl+a");
  app.key("ctrl+x");
  EXPECT_TRUE(wait_value("a", "")) << nlohmann::json(portal.reports("input")).dump();
  app.key("ctrl+z");
  EXPECT_TRUE(wait_value("a", "hello card")) << nlohmann::json(portal.reports("input")).dump();
  app.key("ctrl+shift+z");
  EXPECT_TRUE(wait_value("a", "")) << nlohmann::json(portal.reports("input")).dump();
}

// A page that handles Ctrl+Z itself keeps it: nothing is undone.
TEST_F(MenuTest, PageThatTakesUndoKeepsIt) {
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  portal.page("/", page(R"(<input id=a autofocus>
    <script>
    const a = document.getElementById('a');
    a.addEventListener('input', () => report('input', a.value));
    a.addEventListener('keydown', (e) => {
      if (e.ctrlKey && e.key === 'z') { e.preventDefault(); report('taken', a.value); }
    });
    addEventListener('load', () => a.focus());
  </script>)"));
  app.start();
  expect_shown("/");
  app.type("xy");
  ASSERT_TRUE(wait_until([&] { const auto r = portal.reports("input"); return !r.empty() && r.back() == "xy"; }, 10s))
      << app.stderr_text();
  app.key("ctrl+z");
  const auto taken = portal.wait_report("taken");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, "xy");
  app.type("!");
  EXPECT_TRUE(wait_until([&] { const auto r = portal.reports("input"); return !r.empty() && r.back() == "xy!"; }, 10s))
      << nlohmann::json(portal.reports("input")).dump();
}

// F11 stands in for Control-Command-F: the window fills the screen and
// comes back.
TEST_F(MenuTest, F11TogglesFullScreen) {
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  portal.page("/", page(R"(<script>
    addEventListener('load', () => report('size', {w: innerWidth, h: innerHeight}));
    addEventListener('resize', () => report('size', {w: innerWidth, h: innerHeight}));
  </script>)"));
  app.start();
  const auto first = portal.wait_report("size");
  ASSERT_TRUE(first.has_value()) << app.stderr_text();
  const auto size_is = [&](auto predicate) {
    return wait_until(
        [&] {
          const auto sizes = portal.reports("size");
          return !sizes.empty() && predicate(sizes.back());
        },
        10s);
  };
  app.key("F11");
  EXPECT_TRUE(size_is([](const nlohmann::json& s) { return s["w"] == 1920; }))
      << nlohmann::json(portal.reports("size")).dump();
  app.key("F11");
  EXPECT_TRUE(size_is([&](const nlohmann::json& s) { return s == *first; }))
      << nlohmann::json(portal.reports("size")).dump();
}

// Minimize (Ctrl+M) and Hide (Ctrl+H) take the window off the screen; the
// page sees itself hidden until the user brings the window back.
TEST_F(MenuTest, MinimizeAndHideTakeTheWindowAway) {
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  portal.page("/", page(R"(<script>
    document.addEventListener('visibilitychange',
                              () => report('visibility', document.visibilityState));
  </script>)"));
  app.start();
  expect_shown("/");
  const auto window = app.wait_window();
  ASSERT_TRUE(window.has_value());
  for (const char* key : {"ctrl+m", "ctrl+h"}) {
    app.key(key);
    const auto hidden = portal.wait_report("visibility");
    ASSERT_TRUE(hidden.has_value()) << key;
    EXPECT_EQ(*hidden, "hidden") << key;
    run_command({"xdotool", "windowactivate", "--sync", *window});
    const auto shown = portal.wait_report("visibility");
    ASSERT_TRUE(shown.has_value()) << key;
    EXPECT_EQ(*shown, "visible") << key;
  }
}

TEST_F(MenuTest, CtrlQQuits) {
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  app.start();
  expect_shown("/");
  app.key("ctrl+q");
  EXPECT_EQ(app.wait_exit(10s), 0) << app.stderr_text();
}

TEST_F(MenuTest, CtrlWClosesTheWindow) {
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  app.start();
  expect_shown("/");
  const auto window = app.wait_window();
  ASSERT_TRUE(window.has_value());
  app.key("ctrl+w");
  EXPECT_TRUE(wait_until(
      [&] {
        return !app.running() || run_command({"xdotool", "getwindowname", *window}).status != 0;
      },
      10s));
}

// The menu items as the desktop activates them (the application's actions
// on its D-Bus session), on either display server: navigation, full screen,
// minimise, quit. On Wayland this is how the tests reach the menu.
TEST_F(MenuTest, MenuItemsWorkWithoutAKeyboard) {
  portal.page("/", page(R"(<script>
    addEventListener('load', () => report('size', {w: innerWidth, h: innerHeight}));
    addEventListener('resize', () => report('size', {w: innerWidth, h: innerHeight}));
    document.addEventListener('visibilitychange',
                              () => report('visibility', document.visibilityState));
  </script>)"));
  app.start();
  expect_shown("/");
  const auto first = portal.wait_report("size");
  ASSERT_TRUE(first.has_value()) << app.stderr_text();

  ASSERT_TRUE(app.activate_action("menu-command", "go:/cards"));
  expect_shown("/cards");
  ASSERT_TRUE(app.activate_action("menu-command", "go:/"));
  expect_shown("/");
  const auto size_is = [&](auto predicate) {
    return wait_until(
        [&] {
          const auto sizes = portal.reports("size");
          return !sizes.empty() && predicate(sizes.back());
        },
        10s);
  };
  ASSERT_TRUE(size_is([&](const nlohmann::json& s) { return s == *first; }));
  ASSERT_TRUE(app.activate_action("menu-toggle-full-screen"));
  // The whole screen but the menu bar, which stays (the title bar goes): on
  // Wayland too, where this is what shows that the window has its menu bar.
  EXPECT_TRUE(size_is([&](const nlohmann::json& s) {
    return s["w"] == 1920 && s["h"] > (*first)["h"] && s["h"] <= 1080 - 16 && s["h"] >= 1080 - 60;
  })) << nlohmann::json(portal.reports("size")).dump();
  ASSERT_TRUE(app.activate_action("menu-toggle-full-screen"));
  EXPECT_TRUE(size_is([&](const nlohmann::json& s) { return s == *first; }))
      << nlohmann::json(portal.reports("size")).dump();

  // Minimised, the page is hidden; the menu still drives it.
  ASSERT_TRUE(app.activate_action("menu-minimize"));
  const auto visibility = portal.wait_report("visibility");
  ASSERT_TRUE(visibility);
  EXPECT_EQ(*visibility, "hidden");
  ASSERT_TRUE(app.activate_action("menu-command", "go:/support"));
  expect_shown("/support");
  EXPECT_TRUE(app.running());

  ASSERT_TRUE(app.activate_action("menu-quit"));
  EXPECT_EQ(app.wait_exit(10s), 0) << app.stderr_text();
}

// Other programs of the user reach the application's actions on the session
// bus and can send app.menu-command any text. Only the bar's own items are
// routed: a "go:" to a script address runs nothing in the portal page, one
// to another site or to a path the bar has no item for loads nothing; the
// bar's items still work the same way.
TEST_F(MenuTest, MenuCommandsFromOtherProgramsRouteOnlyTheBarsItems) {
  portal.page("/", page(R"(<p id=content>portal</p><script>
    document.addEventListener('keydown', (e) => {
      if (e.key === 'k' && e.metaKey) {
        const p = document.getElementById('content');
        report('search', {content: p ? p.textContent : null, path: location.pathname});
      }
    });
  </script>)"));
  TestServer elsewhere{kElsewherePort};
  elsewhere.page("/", page("<h1>elsewhere</h1>"));
  app.start();
  expect_shown("/");

  const std::vector<std::string> forged = {
      "go:javascript:report('injected',location.href)",
      "go:javascript:document.body.innerHTML='x'",
      "go:" + elsewhere.url("/"),
      "go:/admin",
      "go:/cards?from=elsewhere",
      "Go:/cards",
  };
  for (const std::string& id : forged) {
    EXPECT_TRUE(app.activate_action("menu-command", id)) << id;  // the call itself goes through
  }
  // A real item after them: its script runs after whatever they did.
  ASSERT_TRUE(app.activate_action("menu-command", "search"));
  const auto search = portal.wait_report("search");
  EXPECT_EQ(search.value_or(nullptr), nlohmann::json({{"content", "portal"}, {"path", "/"}}))
      << "the page is gone or changed";
  EXPECT_FALSE(portal.wait_report("injected", 1s));
  EXPECT_FALSE(portal.wait_report("shown", 1s)) << "the page was navigated";
  EXPECT_EQ(elsewhere.hits("/"), 0);
  EXPECT_EQ(portal.hits("/admin"), 0);

  ASSERT_TRUE(app.activate_action("menu-command", "go:/cards"));
  expect_shown("/cards");
  EXPECT_EQ(portal.hits("/cards"), 1);
}

// -- A page's own menu bar ----------------------------------------------------

// The page API's menus, made by a local page (the staging origin) that the
// portal root sends the window to.
class PageMenuBarTest : public MenuTest {
protected:
  void SetUp() override {
    MenuTest::SetUp();
    portal.page("/", page("<script>location.href = 'http://127.0.0.1:47802/start';</script>"));
    for (const char* path : {"/next", "/cards"}) staging.page(path, page(""));
  }

  // The staging page that builds a bar of one menu, Reports, with one item,
  // Export (Ctrl+Shift+E), and installs it with `install` (a script that
  // has `bar`); it reports "ready", reports "chosen" with the first choice,
  // then goes on to /next.
  std::string bar_page(std::string_view install) {
    return page(R"(<script>
    (async () => {
      const queue = [], waiting = [];
      await quilby.listen('menu-item-chosen', (e) => { if (waiting.length) waiting.shift()(e); else queue.push(e); });
      const chosen = queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r));
      const item = await quilby.invoke('menu.new',
          {kind: 'item', id: 'export', text: 'Export', accelerator: 'CmdOrCtrl+Shift+E'});
      const reports = await quilby.invoke('menu.new', {kind: 'submenu', text: 'Reports', items: [item]});
      const bar = await quilby.invoke('menu.new', {items: [reports]});
      )" + std::string(install) + R"(;
      report('ready', {item});
      report('chosen', (await chosen).payload);
      location.href = '/next';
    })().catch((e) => report('failed', String(e)));
    </script>)");
  }

  // Whether the staging page at `path` has been shown within the timeout.
  bool staging_shows(std::string_view path, std::chrono::milliseconds timeout = 15s) {
    return wait_until(
        [&] {
          for (const auto& shown : staging.reports("shown")) {
            if (shown["path"] == path) return true;
          }
          return false;
        },
        timeout);
  }

  nlohmann::json expect_staging(std::string_view kind) {
    const auto value = staging.wait_report(kind);
    EXPECT_TRUE(value.has_value()) << "no report " << kind << "\n"
                                   << nlohmann::json(staging.reports("failed")).dump() << app.stderr_text();
    return value ? *value : nlohmann::json();
  }

  TestServer staging{kStagingPort};
};

// menu.set_as_app_menu: the application's bar is the page's while the page
// is there, and the built-in bar is back once its document has gone.
TEST_F(PageMenuBarTest, APagesBarIsInstalledThenTheBuiltInBarComesBack) {
  staging.page("/start", bar_page("await quilby.invoke('menu.set_as_app_menu', {rid: bar})"));
  app.start();
  const auto ready = expect_staging("ready");
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(app.menubar_titles(), (std::vector<std::string>{"Reports"}));

  // The page's item, as the desktop activates it (works without a keyboard).
  ASSERT_TRUE(app.activate_action("page-item-" + std::to_string(ready["item"].get<std::uint64_t>())));
  EXPECT_EQ(expect_staging("chosen")["id"], "export");
  ASSERT_TRUE(staging_shows("/next")) << app.stderr_text();
  EXPECT_TRUE(wait_until([&] { return app.menubar_titles() == kBuiltInMenus; }, 5s))
      << nlohmann::json(app.menubar_titles().value_or(std::vector<std::string>{})).dump();
  // The page's item went with its document: its action is no longer there.
  EXPECT_FALSE(app.activate_action("page-item-" + std::to_string(ready["item"].get<std::uint64_t>())));
  ASSERT_TRUE(app.activate_action("menu-command", "go:/cards"));
  EXPECT_TRUE(staging_shows("/cards"));
}

// While a page's bar is installed the built-in shortcuts are set aside: Ctrl+2
// does not go to the cards; the page's own shortcut works.
TEST_F(PageMenuBarTest, APagesBarSetsTheBuiltInShortcutsAside) {
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  staging.page("/start", bar_page("await quilby.invoke('menu.set_as_app_menu', {rid: bar})"));
  app.start();
  ASSERT_TRUE(expect_staging("ready").is_object());
  app.key("ctrl+2");
  app.key("ctrl+r");
  app.key("ctrl+shift+e");
  // The keys arrive in order: by the time the page has its choice, Ctrl+2
  // and Ctrl+R have had their turn.
  EXPECT_EQ(expect_staging("chosen")["id"], "export");
  ASSERT_TRUE(staging_shows("/next"));
  EXPECT_EQ(staging.hits("/cards"), 0);
  EXPECT_EQ(staging.hits("/start"), 1) << "reloaded";
}

// menu.set_as_window_menu: the caller's window shows the page's bar in place
// of the application's (which stays the built-in one); clicking its first
// menu and choosing its item reaches the page.
TEST_F(PageMenuBarTest, AWindowMenuIsThatWindowsBar) {
  if (on_wayland()) GTEST_SKIP() << "X11 only: weston's headless backend has no pointer to click the bar with";
  staging.page("/start", bar_page(R"(
      await quilby.invoke('menu.set_as_window_menu', {rid: bar});
      report('at', await quilby.invoke('window.inner_position')))"));
  app.start();
  const auto at = expect_staging("at");
  ASSERT_TRUE(expect_staging("ready").is_object());
  EXPECT_EQ(app.menubar_titles(), kBuiltInMenus);
  const auto window = app.wait_window();
  ASSERT_TRUE(window);
  // The bar lies just above the web view; its first menu starts at its left.
  const int x = at["x"].get<int>() + 20, y = at["y"].get<int>() - 10;
  run_command({"xdotool", "windowactivate", "--sync", *window});
  run_command({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
  run_command({"xdotool", "click", "1"});
  run_command({"xdotool", "mousemove", "--sync", std::to_string(x + 10), std::to_string(y + 40)});
  run_command({"xdotool", "click", "1"});
  EXPECT_EQ(expect_staging("chosen")["id"], "export");
}

}  // namespace
}  // namespace quilby::e2e
