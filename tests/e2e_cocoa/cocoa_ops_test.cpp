// The Cocoa backend's operations (window.*, webview.*, path.*, image.*) on
// GNUstep under X: each request is what a local page's relay posts, handed to
// the bridge's handler through the WebKit stand-ins (the control FIFO of
// app_main.cpp), and each answer is the reply the stand-in records. What X
// says (xwininfo, xdotool) is the reference for places and sizes.

#include "harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using cocoa_e2e::App;
using cocoa_e2e::Clock;
using cocoa_e2e::run_command;
using cocoa_e2e::WINDOW_NAME;
using cocoa_e2e::events_named;
using cocoa_e2e::main_menus;
using cocoa_e2e::wait_main_menu;
namespace fs = std::filesystem;

constexpr char IDENTIFIER[] = "app.quilby.portal";

// A number X reports for the window, after `label` in xwininfo's text.
int xwininfo_number(const std::string& info, std::string_view label) {
  const auto at = info.find(label);
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
}

std::string window_info() {
  return run_command(std::string("xwininfo -id $(xdotool search --sync --name '") + WINDOW_NAME +
                     "' | head -1)");
}

// -- Windows, screens and web views ---------------------------------------------

TEST(CocoaOps, WindowReadsAnswerWhatAppKitAndXHold) {
  App app;
  ASSERT_NO_FATAL_FAILURE(app.wait_ready());
  EXPECT_EQ(app.value("window.inner_size"), json({{"width", 1280.0}, {"height", 832.0}}));
  EXPECT_EQ(app.value("webview.size"), json({{"width", 1280.0}, {"height", 832.0}}));
  EXPECT_EQ(app.value("webview.position"), json({{"x", 0.0}, {"y", 0.0}}));
  const json outer = app.value("window.outer_size");
  EXPECT_GE(outer.value("width", 0.0), 1280.0);
  EXPECT_GE(outer.value("height", 0.0), 832.0);
  EXPECT_EQ(app.value("window.title"), "Quilby Portal");
  EXPECT_EQ(app.value("window.scale_factor"), 1.0);
  EXPECT_EQ(app.value("window.theme"), "light");

  // The style the window was made with, and its state.
  const std::vector<std::pair<const char*, bool>> flags{
      {"window.is_decorated", true},  {"window.is_resizable", true},  {"window.is_maximizable", true},
      {"window.is_minimizable", true}, {"window.is_closable", true},  {"window.is_visible", true},
      {"window.is_enabled", true},    {"window.is_fullscreen", false}, {"window.is_minimized", false},
      {"window.is_always_on_top", false}};
  for (const auto& [op, expected] : flags) EXPECT_EQ(app.value(op), expected) << op;

  // The place X has the content at, counted from the screen's top-left
  // corner (AppKit counts from the bottom-left: a missed turn shows here).
  const std::string info = window_info();
  const json inner = app.value("window.inner_position");
  EXPECT_EQ(inner, json({{"x", double(xwininfo_number(info, "Absolute upper-left X:"))},
                         {"y", double(xwininfo_number(info, "Absolute upper-left Y:"))}}))
      << info;
  const json outer_position = app.value("window.outer_position");
  EXPECT_LE(outer_position.value("x", 1e9), inner.value("x", 0.0));
  EXPECT_LE(outer_position.value("y", 1e9), inner.value("y", 0.0));

  // Errors as on Linux.
  EXPECT_EQ(app.error("window.inner_size", {{"label", "nope"}}), "No window with the label \"nope\"");
  EXPECT_EQ(app.error("window.activity_name"),
            "The operation window.activity_name is only available on mobile platforms");
  EXPECT_EQ(app.error("webview.toggle_devtools"), "The developer tools are turned off in this program");
}

TEST(CocoaOps, ScreensAndTheCursorAreCountedFromTheTopLeft) {
  App app;
  ASSERT_NO_FATAL_FAILURE(app.wait_ready());
  // Xvfb's one screen (run-on-display.sh: 1920 x 1080).
  const json screen{{"name", nullptr},
                    {"position", {{"x", 0.0}, {"y", 0.0}}},
                    {"size", {{"width", 1920.0}, {"height", 1080.0}}},
                    {"scale_factor", 1.0}};
  EXPECT_EQ(app.value("window.available_monitors"), json::array({screen}));
  EXPECT_EQ(app.value("window.primary_monitor"), screen);
  EXPECT_EQ(app.value("window.current_monitor"), screen);
  EXPECT_EQ(app.value("window.monitor_from_point", {{"x", 10}, {"y", 1070}}), screen);
  EXPECT_EQ(app.value("window.monitor_from_point", {{"x", 10}, {"y", 1080}}), nullptr);
  EXPECT_EQ(app.value("window.monitor_from_point", {{"x", -1}, {"y", 10}}), nullptr);
  EXPECT_EQ(app.error("window.monitor_from_point", {{"x", 10}}).empty(), false);

  // Near the top: a y counted from the bottom would be near 1080.
  run_command("xdotool mousemove 100 200");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app.value("window.cursor_position"), json({{"x", 100.0}, {"y", 200.0}}));
}

TEST(CocoaOps, ToggleMaximizeZoomsTheWindowAndBack) {
  App app;
  ASSERT_NO_FATAL_FAILURE(app.wait_ready());
  ASSERT_EQ(app.value("window.is_maximized"), false);
  EXPECT_EQ(app.value("window.toggle_maximize"), nullptr);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.value("window.is_maximized"), true);
  const json zoomed = app.value("window.outer_size");
  EXPECT_GT(zoomed.value("width", 0.0), 1280.0) << zoomed;
  EXPECT_EQ(app.value("window.toggle_maximize"), nullptr);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.value("window.is_maximized"), false);
  EXPECT_EQ(app.value("window.inner_size"), json({{"width", 1280.0}, {"height", 832.0}}));
}

// -- Directories ----------------------------------------------------------------------

TEST(CocoaOps, DirectoriesAreTheSystemsOwnInTheUsersHome) {
  App app;
  ASSERT_NO_FATAL_FAILURE(app.wait_ready());
  const std::string home = app.home();
  EXPECT_EQ(app.value("path.resolve_directory", {{"directory", "home"}}), home);
  EXPECT_EQ(app.value("path.resolve_directory", {{"directory", "downloads"}}), home + "/Downloads");
  // The app's folders: its identifier under the system's folders of their kind.
  const std::string support = app.value("path.resolve_directory", {{"directory", "data"}}).get<std::string>();
  const std::string caches = app.value("path.resolve_directory", {{"directory", "cache"}}).get<std::string>();
  EXPECT_TRUE(support.starts_with(home + "/")) << support;
  EXPECT_TRUE(caches.starts_with(home + "/")) << caches;
  // Named "Application Support" on macOS, "ApplicationSupport" on GNUstep.
  EXPECT_TRUE(support.ends_with("/Library/Application Support") ||
              support.ends_with("/Library/ApplicationSupport"))
      << support;
  EXPECT_TRUE(caches.ends_with("/Library/Caches")) << caches;
  EXPECT_EQ(app.value("path.resolve_directory", {{"directory", "app_data"}}), support + "/" + IDENTIFIER);
  EXPECT_EQ(app.value("path.resolve_directory", {{"directory", "app_config"}}), support + "/" + IDENTIFIER);
  EXPECT_EQ(app.value("path.resolve_directory", {{"directory", "app_cache"}}), caches + "/" + IDENTIFIER);
  const std::string log = app.value("path.resolve_directory", {{"directory", "app_log"}}).get<std::string>();
  EXPECT_TRUE(log.starts_with(home + "/") && log.ends_with(std::string("/Logs/") + IDENTIFIER)) << log;
  // What macOS has no folder for.
  for (const char* name : {"state", "runtime", "templates"}) {
    EXPECT_EQ(app.error("path.resolve_directory", {{"directory", name}}),
              std::string("This system has no ") + name + " directory");
  }
  EXPECT_EQ(app.error("path.resolve_directory", {{"directory", "attic"}}),
            "Unknown directory \"attic\"; known: home, config, data, cache, state, runtime, temp, "
            "desktop, documents, downloads, music, pictures, public, templates, videos, app_config, "
            "app_data, app_cache, app_log");
}

// -- Images ---------------------------------------------------------------------------

// Made by hand: a 2 x 2 RGBA PNG (red; green at half alpha; a dark blue;
// white), the same PNG with a header that claims 5000 x 5000, the same
// header with image data that does not inflate; and an 8 x 8 grey (200)
// JPEG written by libjpeg at quality 100 (which reads it back as 200 exactly).
constexpr char PNG[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGP4z8DwHwgbGLhE5P6DAABAaAi1WRq3EwAAAABJRU5ErkJggg==";
constexpr char PNG_PIXELS[] = "/wAA/wD/AIAKFB7//////w==";
constexpr char HUGE_PNG[] =
    "iVBORw0KGgoAAAANSUhEUgAAE4gAABOICAYAAABdmIfLAAAAFklEQVR4nGP4z8DwHwgbGLhE5P6DAABAaAi1WRq3EwAAAABJRU5ErkJggg==";
constexpr char BROKEN_PNG[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAF0lEQVRub3QgZGVmbGF0ZSBkYXRhIGF0IGFsbEPX+iAAAAAASUVORK5CYII=";
constexpr char JPEG[] =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQH/"
    "wAALCAAIAAgBAREA/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0Kx"
    "wRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2"
    "t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/9oACAEBAAA/AP6QK//Z";
constexpr char SVG[] = "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSI4IiBoZWlnaHQ9IjgiLz4=";

TEST(CocoaOps, ImagesAreDecodedByAppKitAndProgramsAreRefused) {
  App app;
  ASSERT_NO_FATAL_FAILURE(app.wait_ready());
  const json png = app.value("image.from_bytes", {{"bytes", PNG}});
  ASSERT_FALSE(png.is_null());
  EXPECT_EQ(app.value("image.size", {{"rid", png}}), json({{"width", 2}, {"height", 2}}));
  EXPECT_EQ(app.value("image.rgba", {{"rid", png}}), PNG_PIXELS);

  const json jpeg = app.value("image.from_bytes", {{"bytes", std::string("data:image/jpeg;base64,") + JPEG}});
  ASSERT_FALSE(jpeg.is_null());
  EXPECT_EQ(app.value("image.size", {{"rid", jpeg}}), json({{"width", 8}, {"height", 8}}));
  std::string grey;
  for (int i = 0; i < 21; ++i) grey += "yMjI/8jIyP/IyMj/";  // (200, 200, 200, 255), three pixels at a time
  grey += "yMjI/w==";
  EXPECT_EQ(app.value("image.rgba", {{"rid", jpeg}}), grey);

  EXPECT_EQ(app.error("image.from_bytes", {{"bytes", SVG}}),
            "The bytes are not a PNG, JPEG, GIF, BMP or ICO image");
  const std::string huge = app.error("image.from_bytes", {{"bytes", HUGE_PNG}});
  EXPECT_NE(huge.find("4096"), std::string::npos) << huge;
  const std::string broken = app.error("image.from_bytes", {{"bytes", BROKEN_PNG}});
  EXPECT_TRUE(broken.starts_with("The bytes are not an image this system can read")) << broken;
}

// -- Page menus -------------------------------------------------------------------------

TEST(CocoaPageMenus, APagesMenuBecomesTheBarFollowsChangesReportsChoicesAndGoes) {
  App app;
  ASSERT_NO_FATAL_FAILURE(app.wait_ready());
  const json bar = main_menus(app).back();
  ASSERT_GE(bar.size(), 6u) << bar;
  // The page's document: events reach a committed page only.
  app.send({{"op", "commit"}, {"url", "quilby://localhost/"}});

  const json refresh = app.value("menu.new", {{"kind", "item"}, {"id", "refresh"}, {"text", "Refresh"},
                                              {"accelerator", "CmdOrCtrl+Shift+R"}});
  const json wrap = app.value("menu.new", {{"kind", "check"}, {"id", "wrap"}, {"text", "Wrap"},
                                           {"checked", true}, {"enabled", false}});
  const json tools = app.value("menu.new", {{"kind", "submenu"}, {"text", "Tools"},
                                            {"items", {refresh, wrap}}});
  const json menu = app.value("menu.new", {{"items", {tools}}});
  ASSERT_EQ(app.value("menu.set_as_app_menu", {{"rid", menu}}), nullptr);

  // What AppKit holds: the page's menu as the main menu, the shortcut as the
  // bar's rules make it (Command + Shift, the letter in lower case).
  json shown = wait_main_menu(app, [](const json& m) { return m.size() == 1; });
  ASSERT_EQ(shown.size(), 1u) << shown;
  EXPECT_EQ(shown[0]["title"], "Tools");
  const json entries = shown[0]["submenu"];
  ASSERT_EQ(entries.size(), 2u) << entries;
  EXPECT_EQ(entries[0]["title"], "Refresh");
  EXPECT_EQ(entries[0]["key"], "r");
  EXPECT_EQ(entries[0]["mask"], (1ul << 20) | (1ul << 17));
  EXPECT_EQ(entries[0]["action"], "quilbyPageItem:");
  EXPECT_EQ(entries[0]["enabled"], true);
  EXPECT_EQ(entries[1]["title"], "Wrap");
  EXPECT_EQ(entries[1]["enabled"], false);

  // A text change shows in the bar.
  ASSERT_EQ(app.value("menu.set_text", {{"rid", refresh}, {"text", "Reload"}}), nullptr);
  shown = wait_main_menu(app, [](const json& m) {
    return m.size() == 1 && m[0]["submenu"].size() == 2 && m[0]["submenu"][0]["title"] == "Reload";
  });
  EXPECT_EQ(shown[0]["submenu"][0]["title"], "Reload") << shown;

  // Choosing the item (the menu performs its action, as a click does)
  // reaches the page as its event.
  app.send({{"op", "menu-perform"}, {"path", {0, 0}}});
  const auto until = Clock::now() + 10s;
  while (events_named(app, "menu-item-chosen").empty() && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  const auto chosen = events_named(app, "menu-item-chosen");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], json({{"id", "refresh"}, {"rid", refresh}}));

  // Closing the page's menu brings the application's bar back.
  ASSERT_EQ(app.value("resource.close", {{"rid", menu}}), nullptr);
  shown = wait_main_menu(app, [&](const json& m) { return m == bar; });
  EXPECT_EQ(shown, bar);
}

// The page's copy of the application's menu runs what the bar's items run:
// its Go > Cards entry sends the page to the cards, as Command+2 does.
TEST(CocoaPageMenus, TheDefaultMenusEntriesRunTheBarsCommands) {
  App app;
  ASSERT_NO_FATAL_FAILURE(app.wait_ready());
  const json bar = main_menus(app).back();
  std::vector<long> cards;
  for (std::size_t i = 0; i < bar.size() && cards.empty(); ++i) {
    if (bar[i].value("submenu_title", "") != "Go") continue;
    for (std::size_t j = 0; j < bar[i]["submenu"].size(); ++j) {
      if (bar[i]["submenu"][j].value("title", "") == "Cards") cards = {long(i), long(j)};
    }
  }
  ASSERT_EQ(cards.size(), 2u) << bar;

  const json menu = app.value("menu.create_default", json::object());
  ASSERT_EQ(app.value("menu.set_as_app_menu", {{"rid", menu}}), nullptr);
  ASSERT_NE(wait_main_menu(app, [](const json& m) { return m.size() == 6; }), nullptr);
  const auto scripts = [&] {
    std::vector<std::string> out;
    for (const json& call : app.calls("WKWebView", "evaluateJavaScript:completionHandler:")) {
      out.push_back(call["args"][0].get<std::string>());
    }
    return out;
  };
  const std::size_t before = scripts().size();
  app.send({{"op", "menu-perform"}, {"path", cards}});
  const auto until = Clock::now() + 10s;
  while (scripts().size() == before && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(scripts().size(), before + 1);
  EXPECT_EQ(scripts().back(), "window.location.assign(\"/cards\")");
}

}  // namespace
