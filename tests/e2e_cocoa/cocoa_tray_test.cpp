// Tray icons and a single instance on the Cocoa backend, on GNUstep under X.
// GNUstep's status bar makes no items there, so the icons land on the
// stand-in bar (status_bar_stand_ins.hpp), whose record shows what the shell
// gave each item and which the tests click as the user would; the page's
// requests and events go through the WebKit stand-ins. Each case runs with
// the items of macOS 10.12 and later (a button) and with the older API (no
// button, no -setVisible:). A second start of the program finds the first
// through the NSRunningApplication stand-in.

#include "harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace cocoa_e2e;
namespace fs = std::filesystem;

// A 2 x 2 RGBA PNG: red; green at half alpha; a dark blue; white.
constexpr char PNG[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGP4z8DwHwgbGLhE5P6DAABAaAi1WRq3EwAAAABJRU5ErkJggg==";
// NSEventMask of the left, right and other mouse-ups.
constexpr unsigned long long CLICK_MASK = (1ull << 2) | (1ull << 4) | (1ull << 26);

// A private temporary folder: the running-applications record of the
// stand-in lies in it, so no other program's instance counts.
class TempDir {
public:
  TempDir() {
    char dir[] = "/tmp/quilby-cocoa-tray-XXXXXX";
    if (::mkdtemp(dir) != nullptr) m_path = dir;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  const std::string& path() const { return m_path; }

private:
  std::string m_path;
};

struct Style {
  const char* name;
  bool old;  // items without a button
  // The class that takes the picture, title, tooltip and action.
  const char* face() const { return old ? "NSStatusItem" : "NSStatusBarButton"; }
  friend void PrintTo(const Style& style, std::ostream* out) { *out << style.name; }
};

class CocoaTray : public testing::TestWithParam<Style> {
protected:
  void SetUp() override {
    Environment env{{"TMPDIR", m_tmp.path()}};
    if (GetParam().old) env.emplace_back("QUILBY_E2E_COCOA_STATUS_ITEM", "old");
    m_app.emplace(env);
    ASSERT_NO_FATAL_FAILURE(m_app->wait_ready());
    // The page's document: events reach a committed page only.
    m_app->send({{"op", "commit"}, {"url", "quilby://localhost/"}});
  }

  App& app() { return *m_app; }
  const char* face() const { return GetParam().face(); }

  // The first argument of each recorded call.
  std::vector<std::string> args_of(std::string_view cls, std::string_view selector) const {
    std::vector<std::string> out;
    for (const json& call : m_app->calls(cls, selector)) {
      out.push_back(call["args"].empty() ? "" : call["args"][0].get<std::string>());
    }
    return out;
  }

  // Acts as the user on the stand-in bar and waits until that is done.
  void act(const json& command) {
    const std::size_t before = done_count();
    m_app->send(command);
    const auto until = Clock::now() + 10s;
    while (done_count() == before && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GT(done_count(), before) << command;
  }
  void click(std::string_view button, int index = 0) {
    act({{"op", "status-item-click"}, {"index", index}, {"button", button}});
  }
  void choose(const std::vector<long>& path, int index = 0) {
    act({{"op", "status-item-choose"}, {"index", index}, {"path", path}});
  }

  // The payloads of the events named `event` delivered to the page.
  std::vector<json> events(std::string_view event) const { return events_named(*m_app, event); }
  std::vector<json> wait_events(std::string_view event, std::size_t count) const {
    const auto until = Clock::now() + 10s;
    while (events(event).size() < count && Clock::now() < until) std::this_thread::sleep_for(20ms);
    return events(event);
  }

  // The calls the stand-in bar, its items and buttons took.
  std::size_t status_bar_calls() const {
    std::size_t n = 0;
    for (const json& line : m_app->record()) {
      const std::string cls = line.value("class", "");
      n += cls == "NSStatusBar" || cls == "NSStatusItem" || cls == "NSStatusBarButton";
    }
    return n;
  }

  // The menus the bar showed, each as its entries.
  std::vector<json> shown_menus() const {
    std::vector<json> out;
    for (const std::string& text : args_of("NSMenu", "shown")) out.push_back(json::parse(text));
    return out;
  }

  // What the page's "File" menu with Open, a separator and a checked Wrap
  // gives: the menu's handle and Open's.
  std::pair<json, json> make_menu() {
    const json open = app().value("menu.new", {{"kind", "item"}, {"id", "open"}, {"text", "Open"}});
    const json separator = app().value("menu.new", {{"kind", "separator"}});
    const json wrap = app().value("menu.new", {{"kind", "check"}, {"id", "wrap"}, {"text", "Wrap"},
                                               {"checked", true}, {"enabled", false}});
    const json menu = app().value("menu.new", {{"items", {open, separator, wrap}}});
    return {menu, open};
  }

private:
  std::size_t done_count() const {
    std::size_t n = 0;
    for (const json& line : m_app->record()) n += line.value("seam", "") == "done";
    return n;
  }

  TempDir m_tmp;
  std::optional<App> m_app;
};

const json MENU_ENTRIES = json::array({{{"title", "Open"}, {"enabled", true}, {"state", 0}},
                                       {{"separator", true}},
                                       {{"title", "Wrap"}, {"enabled", false}, {"state", 1}}});

TEST_P(CocoaTray, AnIconIsAStatusItemShowingWhatThePageGaveAndGoesWithItsHandle) {
  const json picture = app().value("image.from_bytes", {{"bytes", PNG}});
  const json made = app().value("tray.new", {{"id", "status"}, {"icon", picture}, {"title", "Quilby"},
                                             {"tooltip", "Portal"}});
  ASSERT_TRUE(made.is_object()) << made;
  EXPECT_EQ(made["id"], "status");
  const json rid = made["rid"];

  // One variable-length item of the bar; the 2 x 2 picture at the bar's
  // height; the click action on the three mouse-ups.
  EXPECT_EQ(args_of("NSStatusBar", "statusItemWithLength:"), std::vector<std::string>{"-1"});
  // The pixels as AppKit holds them: premultiplied (the green at half alpha).
  EXPECT_EQ(args_of(face(), "setImage:"),
            std::vector<std::string>{"size 18x18, pixels 2x2: ff0000ff 00800080 0a141eff ffffffff"});
  EXPECT_EQ(args_of(face(), "setTitle:"), std::vector<std::string>{"Quilby"});
  EXPECT_EQ(args_of(face(), "setToolTip:"), std::vector<std::string>{"Portal"});
  EXPECT_EQ(args_of(face(), "setAction:"), std::vector<std::string>{"quilbyTrayClick:"});
  EXPECT_EQ(args_of(face(), "setTarget:"), std::vector<std::string>{"QuilbyCocoaTrayTarget"});
  EXPECT_EQ(args_of(face(), "sendActionOn:"), std::vector<std::string>{std::to_string(CLICK_MASK)});

  // Changes reach the item.
  EXPECT_EQ(app().value("tray.set_title", {{"rid", rid}, {"title", "Two"}}), nullptr);
  EXPECT_EQ(args_of(face(), "setTitle:").back(), "Two");
  EXPECT_EQ(app().value("tray.set_tooltip", {{"rid", rid}, {"tooltip", nullptr}}), nullptr);
  EXPECT_EQ(args_of(face(), "setToolTip:").back(), "nil");
  EXPECT_EQ(app().value("tray.set_icon", {{"rid", rid}, {"icon", nullptr}}), nullptr);
  EXPECT_EQ(args_of(face(), "setImage:").back(), "nil");
  // Hidden: -setVisible: where the item has it, else no length.
  EXPECT_EQ(app().value("tray.set_visible", {{"rid", rid}, {"visible", false}}), nullptr);
  if (GetParam().old) {
    EXPECT_EQ(args_of("NSStatusItem", "setLength:").back(), "0");
    EXPECT_TRUE(app().calls("NSStatusItem", "setVisible:").empty());
  } else {
    EXPECT_EQ(args_of("NSStatusItem", "setVisible:").back(), "NO");
  }
  EXPECT_EQ(app().value("tray.set_visible", {{"rid", rid}, {"visible", true}}), nullptr);
  EXPECT_EQ(args_of("NSStatusItem", GetParam().old ? "setLength:" : "setVisible:").back(),
            GetParam().old ? "-1" : "YES");
  // macOS has no icon files: any absolute folder is accepted and changes nothing.
  const std::size_t calls_before = status_bar_calls();
  EXPECT_EQ(app().value("tray.set_temp_dir_path", {{"rid", rid}, {"path", "/nowhere/at/all"}}), nullptr);
  EXPECT_EQ(status_bar_calls(), calls_before);

  // The item goes with its handle, and its id with it.
  EXPECT_EQ(app().value("resource.close", {{"rid", rid}}), nullptr);
  EXPECT_EQ(args_of("NSStatusBar", "removeStatusItem:"), std::vector<std::string>{"in the bar"});
  EXPECT_EQ(app().value("tray.get_by_id", {{"id", "status"}}), nullptr);
  // Nothing is left in the bar to click.
  app().send({{"op", "status-item-click"}, {"index", 0}, {"button", "left"}});
  EXPECT_TRUE(app().wait_seam("no-status-item", 5s));
}

TEST_P(CocoaTray, ClicksReachThePageWithTheButtonAndThePlaceFromTheTopLeft) {
  const json rid = app().value("tray.new", {{"id", "clicks"}, {"title", "Q"}})["rid"];
  // Near the top-left corner: a place counted from the bottom would be near 1080.
  run_command("xdotool mousemove 300 40");
  std::this_thread::sleep_for(200ms);
  for (const char* button : {"left", "right", "middle"}) click(button);
  const auto clicks = wait_events("tray-icon-event", 3);
  ASSERT_EQ(clicks.size(), 3u);
  const std::vector<std::string> buttons{"left", "right", "middle"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(clicks[i], json({{"id", "clicks"}, {"rid", rid}, {"button", buttons[i]}, {"x", 300}, {"y", 40}}));
  }
  // Without a menu, nothing is shown.
  EXPECT_TRUE(shown_menus().empty());
}

TEST_P(CocoaTray, TheIconsMenuShowsOnAClickFollowsThePageAndReportsTheChosenEntry) {
  const auto [menu, open] = make_menu();
  const json rid = app().value("tray.new", {{"id", "menu"}, {"menu", menu}})["rid"];
  // The item's own menu: AppKit shows it on any click and sends no action.
  ASSERT_FALSE(args_of("NSStatusItem", "setMenu:").empty());
  EXPECT_EQ(json::parse(args_of("NSStatusItem", "setMenu:").back()), MENU_ENTRIES);
  click("left");
  ASSERT_EQ(shown_menus().size(), 1u);
  EXPECT_EQ(shown_menus()[0], MENU_ENTRIES);
  EXPECT_TRUE(events("tray-icon-event").empty());

  choose({0});
  const auto chosen = wait_events("menu-item-chosen", 1);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], json({{"id", "open"}, {"rid", open}}));

  // What the page changes shows the next time the menu opens.
  ASSERT_EQ(app().value("menu.set_text", {{"rid", open}, {"text", "Open…"}}), nullptr);
  click("right");
  ASSERT_EQ(shown_menus().size(), 2u);
  EXPECT_EQ(shown_menus()[1][0]["title"], "Open…");

  // The menu's handle closed: the menu shows nothing to choose.
  ASSERT_EQ(app().value("resource.close", {{"rid", menu}}), nullptr);
  click("left");
  ASSERT_EQ(shown_menus().size(), 3u);
  EXPECT_EQ(shown_menus()[2], json::array());
  EXPECT_EQ(app().value("tray.get_by_id", {{"id", "menu"}}), rid);
}

TEST_P(CocoaTray, WithoutTheMenuOnLeftClickALeftClickIsReportedAndARightClickAlsoShowsIt) {
  const auto [menu, open] = make_menu();
  const json rid = app().value("tray.new", {{"id", "context"}, {"menu", menu},
                                            {"show_menu_on_left_click", false}})["rid"];
  EXPECT_EQ(args_of("NSStatusItem", "setMenu:").back(), "nil");
  run_command("xdotool mousemove 20 10");
  std::this_thread::sleep_for(200ms);
  click("left");
  ASSERT_EQ(wait_events("tray-icon-event", 1).size(), 1u);
  EXPECT_TRUE(shown_menus().empty());

  click("right");
  const auto clicks = wait_events("tray-icon-event", 2);
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[1], json({{"id", "context"}, {"rid", rid}, {"button", "right"}, {"x", 20}, {"y", 10}}));
  ASSERT_EQ(shown_menus().size(), 1u);
  EXPECT_EQ(shown_menus()[0], MENU_ENTRIES);
  // Shown for that click only: the item has no menu of its own after it.
  EXPECT_EQ(args_of("NSStatusItem", "setMenu:").back(), "nil");
  choose({0});
  const auto chosen = wait_events("menu-item-chosen", 1);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], json({{"id", "open"}, {"rid", open}}));

  // Turned back on, the item has the menu again.
  EXPECT_EQ(app().value("tray.set_show_menu_on_left_click", {{"rid", rid}, {"show", true}}), nullptr);
  EXPECT_EQ(json::parse(args_of("NSStatusItem", "setMenu:").back()), MENU_ENTRIES);
}

// The application's limit holds on macOS too (the menu bar has room for
// few items), and at exit every item leaves the bar.
TEST_P(CocoaTray, AtMost32ItemsAndEveryOneLeavesTheBarAtExit) {
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(app().value("tray.new", {{"title", std::to_string(i)}}).is_object()) << i;
  }
  EXPECT_EQ(app().error("tray.new", {{"title", "one more"}}),
            "There are 32 tray icons already, the most the shell shows at once");
  ASSERT_EQ(args_of("NSStatusBar", "statusItemWithLength:").size(), 32u);
  ::kill(app().pid(), SIGTERM);
  EXPECT_EQ(app().wait_exit(), 0);
  EXPECT_EQ(args_of("NSStatusBar", "removeStatusItem:"), std::vector<std::string>(32, "in the bar"));
}

INSTANTIATE_TEST_SUITE_P(Items, CocoaTray,
                         testing::Values(Style{"with_a_button", false}, Style{"older_api", true}),
                         [](const testing::TestParamInfo<Style>& info) { return std::string(info.param.name); });

// -- A single instance ------------------------------------------------------------

// The process's start time as /proc gives it (field 22).
std::string start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int n = 3; n <= 22 && fields >> field; ++n) {
    if (n == 22) return field;
  }
  return {};
}

TEST(CocoaSingleInstance, ASecondStartActivatesTheFirstAndEndsWithoutAWindow) {
  TempDir tmp;
  App first({{"TMPDIR", tmp.path()}});
  ASSERT_NO_FATAL_FAILURE(first.wait_ready());
  App second({{"TMPDIR", tmp.path()}});
  EXPECT_EQ(second.wait_exit(20s), 0);
  const auto asked = second.calls("NSRunningApplication", "runningApplicationsWithBundleIdentifier:");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["args"][0], "app.quilby.portal");
  const auto activated = second.calls("NSRunningApplication", "activateWithOptions:");
  ASSERT_EQ(activated.size(), 1u);
  EXPECT_EQ(activated[0]["args"], json({std::to_string(first.pid()), "1"}));
  for (const json& line : second.record()) EXPECT_NE(line.value("seam", ""), "window") << line;
  // The first one runs on, and is not told to activate anything.
  EXPECT_FALSE(first.wait_exit(0s).has_value());
  EXPECT_TRUE(first.calls("NSRunningApplication", "activateWithOptions:").empty());
  // Once it has ended, a start opens its window again.
  ::kill(first.pid(), SIGTERM);
  ASSERT_EQ(first.wait_exit(), 0);
  App third({{"TMPDIR", tmp.path()}});
  ASSERT_NO_FATAL_FAILURE(third.wait_ready());
  EXPECT_TRUE(third.calls("NSRunningApplication", "activateWithOptions:").empty());
}

// What the record of running instances holds besides the program: a running
// process of another identifier, and a file of this identifier that a
// process gone (its number now another's) left. Neither keeps it from starting.
TEST(CocoaSingleInstance, OtherApplicationsAndInstancesThatEndedDoNotCount) {
  TempDir tmp;
  const fs::path folder = fs::path(tmp.path()) / "quilby-running-applications";
  fs::create_directories(folder);
  const pid_t self = ::getpid();
  const pid_t parent = ::getppid();
  std::ofstream(folder / std::to_string(self)) << "app.other.example\n" << start_time_of(self) << "\n";
  std::ofstream(folder / std::to_string(parent)) << "app.quilby.portal\n" << "1\n";
  App app({{"TMPDIR", tmp.path()}});
  ASSERT_NO_FATAL_FAILURE(app.wait_ready());
  EXPECT_EQ(app.calls("NSRunningApplication", "runningApplicationsWithBundleIdentifier:").size(), 1u);
  EXPECT_TRUE(app.calls("NSRunningApplication", "activateWithOptions:").empty());
  // Its own entry is there while it runs, the other application's stays,
  // and the one of the process gone is removed.
  EXPECT_TRUE(fs::exists(folder / std::to_string(app.pid())));
  EXPECT_TRUE(fs::exists(folder / std::to_string(self)));
  EXPECT_FALSE(fs::exists(folder / std::to_string(parent)));
}

TEST(CocoaSingleInstance, AReopenFromTheDockShowsTheWindowAgain) {
  TempDir tmp;
  App app({{"TMPDIR", tmp.path()}});
  ASSERT_NO_FATAL_FAILURE(app.wait_ready());
  auto act = [&](std::string_view op) {
    app.send({{"op", op}});
    ASSERT_TRUE(app.wait_for([&](const json& l) { return l.value("seam", "") == "done" && l.value("op", "") == op; }));
  };
  act("hide-windows");
  EXPECT_EQ(app.value("window.is_visible"), false);
  act("reopen");
  EXPECT_EQ(app.value("window.is_visible"), true);
}

}  // namespace
