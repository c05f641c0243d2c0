// Page menus as pop-up menus, their items' icons, file inputs and the life of
// a page's handles, on the Cocoa backend's program under X (GNUstep's AppKit,
// WebKit stand-ins). Requests are what a local page's relay posts; the pop-up
// menu is GNUstep's real one, driven with the pointer through xdotool, and the
// open panel is GNUstep's real NSOpenPanel, typed into through xdotool.

#include "harness.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cocoa_e2e;
namespace fs = std::filesystem;

// The web view's content size (and the window's).
constexpr double VIEW_WIDTH = 1280;
constexpr double VIEW_HEIGHT = 832;

// -- What the record says ----------------------------------------------------------

// Waits until there are at least `count` lines of the seam; the last one.
std::optional<json> wait_seams(const App& app, std::string_view seam, std::size_t count,
                               Clock::duration timeout = 10s) {
  const auto until = Clock::now() + timeout;
  do {
    const auto lines = seams(app, seam);
    if (lines.size() >= count) return lines.back();
    std::this_thread::sleep_for(30ms);
  } while (Clock::now() < until);
  return std::nullopt;
}

// Waits until `count` events named `event` have reached the page; all of them.
std::vector<json> wait_events(const App& app, std::string_view event, std::size_t count) {
  const auto until = Clock::now() + 10s;
  while (events_named(app, event).size() < count && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  return events_named(app, event);
}

std::vector<std::string> titles(const json& items) {
  std::vector<std::string> out;
  for (const json& item : items) out.push_back(item.value("title", item.contains("separator") ? "-" : "?"));
  return out;
}

// -- The pointer ---------------------------------------------------------------------

void pointer_to(double x, double y) {
  run_command("xdotool mousemove " + std::to_string(static_cast<int>(x)) + " " +
              std::to_string(static_cast<int>(y)));
  std::this_thread::sleep_for(150ms);
}

void click_at(double x, double y) {
  pointer_to(x, y);
  // GNUstep highlights the item under the pointer on its next periodic event.
  std::this_thread::sleep_for(250ms);
  run_command("xdotool click 1");
}

// A page's menu of two items (Alpha, Beta), and the handles.
struct PageMenu {
  json menu, alpha, beta;
};

PageMenu make_menu(App& app) {
  PageMenu m;
  m.alpha = app.value("menu.new", {{"kind", "item"}, {"id", "alpha"}, {"text", "Alpha"}});
  m.beta = app.value("menu.new", {{"kind", "item"}, {"id", "beta"}, {"text", "Beta"}});
  m.menu = app.value("menu.new", {{"items", {m.alpha, m.beta}}});
  return m;
}

// What the program says of the last pop-up menu: {"open", "rects"}.
json query_popup(App& app) {
  const std::size_t before = seams(app, "popup-items").size();
  app.send({{"op", "popup-items"}});
  const auto line = wait_seams(app, "popup-items", before + 1);
  return line ? *line : json::object();
}

// Whether the pop-up menu has closed, waiting for it up to 5 s.
bool popup_closes(App& app) {
  const auto until = Clock::now() + 5s;
  do {
    if (!query_popup(app).value("open", true)) return true;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < until);
  return false;
}

// The place of each item of the pop-up menu on the screen, as X counts
// ([x, y, w, h]), once it is open (GNUstep shows it on a later turn of its
// loop); empty when it does not open.
json open_popup_items(App& app) {
  const auto until = Clock::now() + 5s;
  do {
    const json state = query_popup(app);
    if (state.value("open", false)) return state["rects"];
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < until);
  return json::array();
}

class CocoaPopupMenus : public ::testing::Test {
protected:
  void SetUp() override {
    app.wait_ready();
    // The page's document: events reach a committed page only.
    app.send({{"op", "commit"}, {"url", "quilby://localhost/"}});
    const json inner = app.value("window.inner_position");
    left = inner.value("x", 0.0);
    top = inner.value("y", 0.0);
  }

  App app;
  double left = 0, top = 0;  // the web view's top-left corner on the screen
};

// -- Pop-up menus --------------------------------------------------------------------

TEST_F(CocoaPopupMenus, AtThePointerTheMenuOpensAnItemClickedReachesThePageAndTheLoopRuns) {
  const PageMenu m = make_menu(app);
  pointer_to(left + 300, top + 200);
  // It answers at once: the menu tracks in a nested loop afterwards.
  ASSERT_EQ(app.value("menu.popup", {{"rid", m.menu}}), nullptr);

  // The point handed to AppKit: the pointer in the view's coordinates (the
  // stand-in web view counts from its bottom-left corner, as an NSView does).
  const auto shown = wait_seams(app, "popup", 1);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["flipped"], false);
  EXPECT_EQ((*shown)["at"], json({300.0, VIEW_HEIGHT - 200}));
  EXPECT_EQ((*shown)["bounds"], json({VIEW_WIDTH, VIEW_HEIGHT}));
  EXPECT_EQ(titles((*shown)["menus"]), (std::vector<std::string>{"Alpha", "Beta"}));

  // While the menu is open the main loop serves the page.
  EXPECT_EQ(app.value("window.title"), "Quilby Portal");
  const json rects = open_popup_items(app);
  ASSERT_EQ(rects.size(), 2u) << rects;

  // A click on Beta, with the pointer, as a user does.
  click_at(rects[1][0].get<double>() + rects[1][2].get<double>() / 2,
           rects[1][1].get<double>() + rects[1][3].get<double>() / 2);
  const auto chosen = wait_events(app, "menu-item-chosen", 1);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], json({{"id", "beta"}, {"rid", m.beta}}));
  EXPECT_TRUE(popup_closes(app));
}

TEST_F(CocoaPopupMenus, AtAPointCountedFromTheTopLeftAndAClickOutsideChoosesNothing) {
  const PageMenu m = make_menu(app);
  pointer_to(left + 600, top + 400);
  ASSERT_EQ(app.value("menu.popup", {{"rid", m.menu}, {"x", 30}, {"y", 40}}), nullptr);
  const auto shown = wait_seams(app, "popup", 1);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["at"], json({30.0, VIEW_HEIGHT - 40}));

  // GNUstep opens a context menu under the pointer. A click away from it
  // closes it, and nothing is chosen.
  const json rects = open_popup_items(app);
  ASSERT_EQ(rects.size(), 2u) << rects;
  click_at(left + 100, top + 700);
  EXPECT_TRUE(popup_closes(app));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events_named(app, "menu-item-chosen").empty());

  // The next one opens as the first did.
  ASSERT_EQ(app.value("menu.popup", {{"rid", m.menu}, {"x", 0}, {"y", 0}}), nullptr);
  const auto again = wait_seams(app, "popup", 2);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["at"], json({0.0, VIEW_HEIGHT}));
  click_at(left + 100, top + 700);
}

TEST_F(CocoaPopupMenus, OneIsOpenAtATimeTheLastAskedForFollows) {
  const PageMenu first = make_menu(app);
  const json other = app.value("menu.new", {{"kind", "item"}, {"id", "other"}, {"text", "Other"}});
  const json second = app.value("menu.new", {{"items", {other}}});
  const json third_item = app.value("menu.new", {{"kind", "item"}, {"id", "third"}, {"text", "Third"}});
  const json third = app.value("menu.new", {{"items", {third_item}}});
  pointer_to(left + 300, top + 200);
  ASSERT_EQ(app.value("menu.popup", {{"rid", first.menu}}), nullptr);
  ASSERT_TRUE(wait_seams(app, "popup", 1));
  ASSERT_EQ(open_popup_items(app).size(), 2u);

  // Two more asked for while it is open: each answers at once; none opens
  // inside the open one, and only the last asked for follows it.
  ASSERT_EQ(app.value("menu.popup", {{"rid", second}}), nullptr);
  ASSERT_EQ(app.value("menu.popup", {{"rid", third}}), nullptr);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seams(app, "popup").size(), 1u);

  click_at(left + 100, top + 700);
  const auto next = wait_seams(app, "popup", 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(titles((*next)["menus"]), (std::vector<std::string>{"Third"}));
  const json rects = open_popup_items(app);
  ASSERT_EQ(rects.size(), 1u) << rects;
  click_at(rects[0][0].get<double>() + rects[0][2].get<double>() / 2,
           rects[0][1].get<double>() + rects[0][3].get<double>() / 2);
  const auto chosen = wait_events(app, "menu-item-chosen", 1);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], json({{"id", "third"}, {"rid", third_item}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seams(app, "popup").size(), 2u) << "the second menu opened after all";
}

TEST_F(CocoaPopupMenus, RefusalsAreLinuxsOwn) {
  const PageMenu m = make_menu(app);
  // Off the window (it is centred on the screen, with a wide margin).
  pointer_to(5, 5);
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  const std::vector<Case> cases{
      {"pointer off the window", {{"rid", m.menu}},
       "The pointer is not over the window; give \"x\" and \"y\""},
      {"x alone", {{"rid", m.menu}, {"x", 10}},
       "Invalid arguments for menu.popup: \"x\" and \"y\" must both be numbers, or both left out for the "
       "pointer's position"},
      {"an item", {{"rid", m.alpha}}, ""},
  };
  for (const Case& c : cases) {
    const std::string error = app.error("menu.popup", c.args);
    if (c.error.empty()) {
      EXPECT_FALSE(error.empty()) << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
  ASSERT_EQ(app.value("resource.close", {{"rid", m.menu}}), nullptr);
  EXPECT_FALSE(app.error("menu.popup", {{"rid", m.menu}, {"x", 1}, {"y", 1}}).empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(seams(app, "popup").empty());
}

// -- Icons ---------------------------------------------------------------------------

TEST_F(CocoaPopupMenus, AnItemsIconIsItsImageAtMenuSize) {
  // 2 x 1: green at half alpha, then an opaque dark blue.
  const json wide = app.value("image.new", {{"width", 2}, {"height", 1}, {"rgba", {0, 255, 0, 128, 10, 20, 30, 255}}});
  // 1 x 2: opaque red above white.
  const json tall = app.value("image.new", {{"width", 1}, {"height", 2}, {"rgba", {255, 0, 0, 255, 255, 255, 255, 255}}});
  const json item = app.value("menu.new", {{"kind", "item"}, {"id", "i"}, {"text", "With icon"}, {"icon", wide}});
  const json plain = app.value("menu.new", {{"kind", "check"}, {"id", "c"}, {"text", "Plain"}});
  const json sub = app.value("menu.new", {{"kind", "submenu"}, {"text", "Sub"}, {"items", {item, plain}}});
  const json menu = app.value("menu.new", {{"items", {sub}}});
  ASSERT_EQ(app.value("menu.set_as_app_menu", {{"rid", menu}}), nullptr);

  // The image on the item: at most 16 points a side in its proportions,
  // the page's pixels in the bitmap (AppKit's premultiplied form).
  json shown = wait_main_menu(app, [](const json& m) { return m.size() == 1 && m[0].contains("submenu"); });
  ASSERT_EQ(shown.size(), 1u) << shown;
  json entries = shown[0]["submenu"];
  ASSERT_EQ(entries.size(), 2u) << entries;
  EXPECT_EQ(entries[0]["image"], json({{"size", {16.0, 8.0}}, {"pixels", {2, 1}}, {"first", {0, 128, 0, 128}}}));
  EXPECT_FALSE(entries[1].contains("image")) << entries[1];
  EXPECT_FALSE(shown[0].contains("image")) << shown[0];

  // Another icon, on the check item and on the submenu's own item; none
  // on the first any more.
  ASSERT_EQ(app.value("menu.set_icon", {{"rid", plain}, {"icon", tall}}), nullptr);
  ASSERT_EQ(app.value("menu.set_icon", {{"rid", sub}, {"icon", tall}}), nullptr);
  ASSERT_EQ(app.value("menu.set_icon", {{"rid", item}, {"icon", nullptr}}), nullptr);
  const json red{{"size", {8.0, 16.0}}, {"pixels", {1, 2}}, {"first", {255, 0, 0, 255}}};
  shown = wait_main_menu(app, [&](const json& m) {
    return m.size() == 1 && m[0].value("image", json()) == red && m[0]["submenu"].size() == 2 &&
           !m[0]["submenu"][0].contains("image");
  });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["image"], red) << shown;
  entries = shown[0]["submenu"];
  EXPECT_FALSE(entries[0].contains("image")) << entries[0];
  EXPECT_EQ(entries[1]["image"], red) << entries[1];

  // A pop-up menu shows them too.
  const json again = app.value("menu.new", {{"kind", "item"}, {"id", "a"}, {"text", "Again"}, {"icon", tall}});
  const json pop = app.value("menu.new", {{"items", {again}}});
  pointer_to(left + 300, top + 200);
  ASSERT_EQ(app.value("menu.popup", {{"rid", pop}}), nullptr);
  const auto popup = wait_seams(app, "popup", 1);
  ASSERT_TRUE(popup);
  EXPECT_EQ((*popup)["menus"][0]["image"], red) << *popup;
  // And X shows it: the item's place on the screen holds the icon's red.
  const json rects = open_popup_items(app);
  ASSERT_EQ(rects.size(), 1u) << rects;
  std::this_thread::sleep_for(300ms);
  const auto number = [&](int i) { return std::to_string(static_cast<int>(rects[0][i].get<double>())); };
  const std::string red_pixels = run_command(
      "import -window root -crop " + number(2) + "x" + number(3) + "+" + number(0) + "+" + number(1) +
      " -depth 8 txt:- | grep -c '#FF0000 '");
  EXPECT_GE(std::atoi(red_pixels.c_str()), 16) << "red pixels in the item: " << red_pixels;
  click_at(left + 100, top + 700);
}

// -- Handles and documents -------------------------------------------------------------

TEST_F(CocoaPopupMenus, APagesMenuGoesWithItsDocument) {
  const json bar = main_menus(app).back();
  const PageMenu m = make_menu(app);
  ASSERT_EQ(app.value("menu.set_as_app_menu", {{"rid", m.menu}}), nullptr);
  const json shown = wait_main_menu(app, [](const json& menus) { return menus.size() == 2; });
  ASSERT_EQ(titles(shown), (std::vector<std::string>{"Alpha", "Beta"}));

  // Another document is committed in the web view: the built-in bar comes
  // back, and the old document's handles are refused from now on.
  app.send({{"op", "commit"}, {"url", "quilby://localhost/other"}});
  EXPECT_EQ(wait_main_menu(app, [&](const json& menus) { return menus == bar; }), bar);
  for (const json& rid : {m.menu, m.alpha, m.beta}) {
    EXPECT_FALSE(app.error("menu.set_text", {{"rid", rid}, {"text", "Back"}}).empty()) << rid;
  }
  EXPECT_FALSE(app.error("menu.set_as_app_menu", {{"rid", m.menu}}).empty());
  EXPECT_EQ(main_menus(app).back(), bar);
  // The new document makes its own.
  const PageMenu fresh = make_menu(app);
  EXPECT_EQ(app.value("menu.set_as_app_menu", {{"rid", fresh.menu}}), nullptr);
  EXPECT_EQ(titles(wait_main_menu(app, [](const json& menus) { return menus.size() == 2; })),
            (std::vector<std::string>{"Alpha", "Beta"}));
}

// -- File inputs ---------------------------------------------------------------------

// A folder of its own with two files, the working folder of the program
// started in it: GNUstep's open panel starts there.
class CocoaFileInputs : public ::testing::Test {
protected:
  ~CocoaFileInputs() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  static std::string make_folder() {
    char dir[] = "/tmp/quilby-cocoa-files-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return {};
    std::ofstream(std::string(dir) + "/notes.txt") << "notes";
    std::ofstream(std::string(dir) + "/other.txt") << "other";
    return fs::canonical(dir).string();
  }
  // The test's working folder is `dir` from its making to restore().
  struct WorkingFolder {
    explicit WorkingFolder(const std::string& dir) : back(fs::current_path()) { fs::current_path(dir); }
    void restore() const { fs::current_path(back); }
    fs::path back;
  };
  void SetUp() override {
    working.restore();
    app.wait_ready();
  }

  // The answers WebKit's completion handler got, and any second call.
  std::vector<json> answers() const { return app.calls("WKUIDelegate", "openPanelCompletionHandler"); }
  std::size_t second_calls() const {
    return app.calls("WKUIDelegate", "openPanelCompletionHandler (called again)").size();
  }

  // Types into the open panel, made the active window first.
  static void type_into_panel(const std::string& keys, bool text) {
    run_command("xdotool search --sync --onlyvisible --name '^Open$' windowactivate --sync");
    std::this_thread::sleep_for(200ms);
    run_command(text ? "xdotool type --delay 30 '" + keys + "'" : "xdotool key " + keys);
  }

  std::string folder = make_folder();
  WorkingFolder working{folder};
  App app;  // started in the folder
};

TEST_F(CocoaFileInputs, ThePanelChoosesWhatTheInputAllowsAndAnswersOnce) {
  // <input type=file multiple>: files, several.
  app.send({{"op", "open-panel"}, {"multiple", true}, {"directories", false}});
  const auto panel = wait_seams(app, "open-panel", 1);
  ASSERT_TRUE(panel);
  EXPECT_EQ(*panel, json({{"seam", "open-panel"}, {"files", true}, {"directories", false}, {"multiple", true}}));
  // Both of WebKit's parameters were read.
  EXPECT_EQ(app.calls("WKOpenPanelParameters", "allowsMultipleSelection").size(), 1u);
  EXPECT_EQ(app.calls("WKOpenPanelParameters", "allowsDirectories").size(), 1u);
  // While the panel is up the main loop serves the page.
  EXPECT_EQ(app.value("window.title"), "Quilby Portal");
  EXPECT_TRUE(answers().empty()) << "answered before the panel was dismissed";

  // A name typed, then Return: the file's URL is the answer.
  type_into_panel("notes.txt", true);
  std::this_thread::sleep_for(300ms);
  type_into_panel("Return", false);
  ASSERT_TRUE(wait_seams(app, "open-panel-done", 1));
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0]["args"], json({folder + "/notes.txt"}));

  // <input type=file webkitdirectory>: folders too, one; Escape cancels.
  app.send({{"op", "open-panel"}, {"multiple", false}, {"directories", true}});
  const auto second = wait_seams(app, "open-panel", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, json({{"seam", "open-panel"}, {"files", true}, {"directories", true}, {"multiple", false}}));
  std::this_thread::sleep_for(300ms);
  type_into_panel("Escape", false);
  ASSERT_TRUE(wait_seams(app, "open-panel-done", 2));
  ASSERT_EQ(answers().size(), 2u);
  EXPECT_EQ(answers()[1]["args"], json({"nil"}));
  EXPECT_EQ(second_calls(), 0u);
}

TEST_F(CocoaFileInputs, AQuitWhileThePanelIsUpAnswersItOnceAndEndsTheProgram) {
  app.send({{"op", "open-panel"}, {"multiple", false}, {"directories", false}});
  ASSERT_TRUE(wait_seams(app, "open-panel", 1));
  std::this_thread::sleep_for(300ms);
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(10s), 0);
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0]["args"], json({"nil"}));
  EXPECT_EQ(second_calls(), 0u);
}

}  // namespace
