// The Cocoa backend's program on GNUstep under X: the real AppKit window and
// menus, the WebKit stand-ins' record of what the backend told the web view,
// real key presses (GNUstep's Command is Alt), and how the program ends.
//
// The program (app_main.cpp) writes its record as JSON lines to a file of the
// test's; X is read back with xwininfo and xprop, and typed into with xdotool.

#include "harness.hpp"

#include "config/build_config.hpp"
#include "lib/menu_bar.hpp"
#include "lib/page_style.hpp"
#include "lib/route_menu_command.hpp"
#include "shell/menu.hpp"
#include "shell/bridge.hpp"
#include "shell/content_pages.hpp"
#include "shell/download_name.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using cocoa_e2e::App;
using cocoa_e2e::Clock;
using cocoa_e2e::PORTAL_ORIGIN;
using cocoa_e2e::PORTAL_URL;
using cocoa_e2e::run_command;
using cocoa_e2e::WINDOW_NAME;

// NSEventModifierFlags.
constexpr unsigned long SHIFT = 1ul << 17;
constexpr unsigned long OPTION = 1ul << 19;
constexpr unsigned long COMMAND = 1ul << 20;

std::vector<std::string> evaluated(const App& app) {
  std::vector<std::string> scripts;
  for (const json& call : app.calls("WKWebView", "evaluateJavaScript:completionHandler:")) {
    scripts.push_back(call["args"][0].get<std::string>());
  }
  return scripts;
}

const json* find_item(const json& menus, std::string_view menu, std::string_view title) {
  for (const json& holder : menus) {
    if (holder.value("submenu_title", "") != menu) continue;
    for (const json& item : holder["submenu"]) {
      if (item.value("title", "") == title) return &item;
    }
  }
  return nullptr;
}

// -- The window ------------------------------------------------------------------

TEST(CocoaApp, ShowsTheWindowWithItsTitleSizesAndPlace) {
  App app;
  app.wait_ready();
  const auto window = app.wait_for([](const json& l) { return l.value("seam", "") == "window"; });
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["title"], "Quilby Portal");
  EXPECT_EQ((*window)["content"], json({1280.0, 832.0}));
  EXPECT_EQ((*window)["min"], json({960.0, 600.0}));
  EXPECT_EQ((*window)["released_when_closed"], false);

  // What X holds: the window's size, its minimum and its place (centred on
  // the 1920x1080 screen, give or take the frame the window manager adds).
  const std::string info = run_command(
      std::string("xwininfo -id $(xdotool search --sync --name '") + WINDOW_NAME + "' | head -1)");
  EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 832"), std::string::npos) << info;
  auto number_after = [&](std::string_view label) {
    const auto at = info.find(label);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
  };
  const int left = number_after("Absolute upper-left X:");
  const int top = number_after("Absolute upper-left Y:");
  EXPECT_NEAR(left, (1920 - 1280) / 2, 40) << info;
  EXPECT_NEAR(top, (1080 - 832) / 2, 60) << info;
  const std::string hints = run_command(
      std::string("xprop -id $(xdotool search --sync --name '") + WINDOW_NAME +
      "' | head -1) WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 960 by 600"), std::string::npos) << hints;
}

// -- The menus -------------------------------------------------------------------

TEST(CocoaApp, InstallsTheSixMenusWithTheirKeyEquivalents) {
  App app;
  app.wait_ready();
  const auto line = app.wait_for([](const json& l) { return l.value("seam", "") == "main-menu"; });
  ASSERT_TRUE(line);
  const json& menus = (*line)["menus"];
  std::vector<std::string> titles;
  for (const json& holder : menus) titles.push_back(holder.value("submenu_title", ""));
  EXPECT_EQ(titles, (std::vector<std::string>{"Quilby Portal", "File", "Edit", "View", "Go",
                                              "Window"}));

  struct Case {
    const char* menu;
    const char* title;
    const char* key;
    unsigned long mask;
    const char* action;
    const char* target;  // "" for the responder chain
  };
  const Case cases[] = {
      {"Quilby Portal", "About Quilby Portal", "", 0, "quilbyAbout:", "QuilbyCocoaMenuTarget"},
      {"Quilby Portal", "Settings\u2026", ",", COMMAND, "quilbyMenuCommand:", "QuilbyCocoaMenuTarget"},
      {"Quilby Portal", "Hide Quilby Portal", "h", COMMAND, "hide:", ""},
      {"Quilby Portal", "Hide Others", "h", COMMAND | OPTION, "hideOtherApplications:", ""},
      {"Quilby Portal", "Quit Quilby Portal", "q", COMMAND, "terminate:", ""},
      {"File", "Search\u2026", "k", COMMAND, "quilbyMenuCommand:", "QuilbyCocoaMenuTarget"},
      {"File", "Close Window", "w", COMMAND, "performClose:", ""},
      {"Edit", "Undo", "z", COMMAND, "undo:", ""},
      {"Edit", "Redo", "z", COMMAND | SHIFT, "redo:", ""},
      {"Edit", "Paste", "v", COMMAND, "paste:", ""},
      {"View", "Reload", "r", COMMAND, "quilbyMenuCommand:", "QuilbyCocoaMenuTarget"},
      {"View", "Back", "[", COMMAND, "quilbyMenuCommand:", "QuilbyCocoaMenuTarget"},
      {"View", "Forward", "]", COMMAND, "quilbyMenuCommand:", "QuilbyCocoaMenuTarget"},
      {"Go", "Dashboard", "1", COMMAND, "quilbyMenuCommand:", "QuilbyCocoaMenuTarget"},
      {"Go", "Cards", "2", COMMAND, "quilbyMenuCommand:", "QuilbyCocoaMenuTarget"},
      {"Go", "Support", "7", COMMAND, "quilbyMenuCommand:", "QuilbyCocoaMenuTarget"},
      {"Window", "Minimize", "m", COMMAND, "performMiniaturize:", ""},
      {"Window", "Zoom", "", 0, "performZoom:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.menu) + " / " + c.title);
    const json* item = find_item(menus, c.menu, c.title);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ((*item)["key"], c.key);
    if (*c.key != '\0') {
      EXPECT_EQ((*item)["mask"].get<unsigned long>() & (COMMAND | OPTION | SHIFT), c.mask);
    }
    EXPECT_EQ((*item)["action"], c.action);
    EXPECT_EQ((*item)["target"], c.target);
    EXPECT_EQ((*item)["enabled"], true);
  }
}

// -- The web view ------------------------------------------------------------------

struct ScriptRow {
  std::string source;
  std::string world;
};

std::vector<ScriptRow> added_scripts(const App& app) {
  std::vector<ScriptRow> rows;
  for (const json& call : app.calls("WKUserContentController", "addUserScript:")) {
    const json& args = call["args"];
    // Every script runs at document start (0) in the main frame only.
    EXPECT_EQ(args[1], "0");
    EXPECT_EQ(args[2], "YES");
    rows.push_back({args[0].get<std::string>(), args[3].get<std::string>()});
  }
  return rows;
}

struct WorldCase {
  const char* name;
  const char* macos;       // the system the stand-ins answer as
  const char* relay_world; // where the relay goes there
  friend void PrintTo(const WorldCase& c, std::ostream* out) { *out << c.name; }
};

class CocoaWebView : public testing::TestWithParam<WorldCase> {};

TEST_P(CocoaWebView, IsToldToLoadThePortalWithTheScriptsInTheirWorlds) {
  App app(cocoa_e2e::Environment{{"QUILBY_E2E_COCOA_MACOS", GetParam().macos}});
  app.wait_ready();
  const auto loads = app.calls("WKWebView", "loadRequest:");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["args"][0], PORTAL_URL);

  auto context = quilby::config::create_build_context();
  ASSERT_TRUE(context);
  // In the page's world the relay is told first that it is answered by call.
  const std::string relay = (std::string_view(GetParam().relay_world) == "page"
                                 ? std::string("globalThis.__quilbyRepliesByCall = true;\n")
                                 : std::string()) +
                            std::string(quilby::shell::relay_script());
  std::vector<ScriptRow> expected{{std::string(quilby::page_style_script), "page"},
                                  {relay, GetParam().relay_world}};
  for (std::string_view source : context->page_api_scripts) expected.push_back({std::string(source), "page"});
  const auto rows = added_scripts(app);
  // Then the shell's own script that hands window.print() to the shell, in
  // the page's world (print.cpp; cocoa_input_test.cpp tests it).
  ASSERT_EQ(rows.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].source, expected[i].source);
    EXPECT_EQ(rows[i].world, expected[i].world);
  }
  EXPECT_NE(rows.back().source.find("messageHandlers"), std::string::npos);
  EXPECT_EQ(rows.back().world, "page");

  const auto preferences = app.calls("WKPreferences", "setJavaScriptCanOpenWindowsAutomatically:");
  ASSERT_EQ(preferences.size(), 1u);
  EXPECT_EQ(preferences[0]["args"][0], "NO");
  const auto stores = app.calls("WKWebViewConfiguration", "setWebsiteDataStore:");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]["args"][0], "persistent");
  const auto views = app.calls("WKWebView", "initWithFrame:configuration:");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["args"][0], "1280x832");
}

INSTANTIATE_TEST_SUITE_P(Systems, CocoaWebView,
                         testing::Values(WorldCase{"macOS11", "11.0", "quilby-bridge"},
                                         WorldCase{"macOS10_15", "10.15", "page"}),
                         [](const auto& info) { return std::string(info.param.name); });

// -- The bridge ---------------------------------------------------------------------

// What the relay posts: kind, the origin and address it claims, the request.
std::string relay_text(std::string_view kind, std::string_view request,
                       std::string_view origin = PORTAL_ORIGIN, std::string_view url = PORTAL_URL) {
  return std::string(kind) + "\n" + std::string(origin) + "\n" + std::string(url) + "\n" +
         std::string(request);
}

struct RelayCase {
  const char* name;
  std::string body;
  bool main_frame;
  const char* protocol;  // the frame's security origin, as WebKit reports it
  const char* host;
  long port;
  json reply;            // the reply text, or null for a reply with no value
  bool emits;            // the request makes an event the page is handed
};

// The replies to relay texts so far, in order, as the page's relay gets
// them: on 11.0 the reply handler's argument ("nil" for none), on 10.15 the
// text of each __quilbyReply(number, text) call, with its number.
struct Reply {
  std::string number;  // 10.15 only
  json text;           // the reply text, "nil" for none
};

std::vector<Reply> relay_replies(const App& app, bool by_call) {
  std::vector<Reply> replies;
  if (!by_call) {
    for (const json& call : app.calls("WKScriptMessageHandlerWithReply", "replyHandler")) {
      EXPECT_EQ(call["args"][1], "nil");  // never an error: that would reject the promise
      replies.push_back({"", call["args"][0]});
    }
    return replies;
  }
  constexpr std::string_view start = "__quilbyReply(";
  for (const std::string& script : evaluated(app)) {
    if (!script.starts_with(start) || !script.ends_with(")")) continue;
    const std::string inner = script.substr(start.size(), script.size() - start.size() - 1);
    const auto comma = inner.find(',');
    const json text = json::parse(inner.substr(comma + 1), nullptr, false);
    EXPECT_TRUE(text.is_string() || text.is_null()) << script;
    replies.push_back({inner.substr(0, comma), text.is_null() ? json("nil") : text});
  }
  return replies;
}

// The page's own "hello" events handed to the page so far.
std::vector<std::string> hello_events(const App& app);

class CocoaBridge : public testing::TestWithParam<WorldCase> {};

// The same relay texts on both systems get the same texts: those the shared
// Bridge writes (and the Linux backend hands on as they are).
TEST_P(CocoaBridge, RelayTextsGetTheBridgesReplies) {
  const bool by_call = std::string_view(GetParam().relay_world) == "page";
  App app(cocoa_e2e::Environment{{"QUILBY_E2E_COCOA_MACOS", GetParam().macos}});
  app.wait_ready();
  if (by_call) {
    // The bridge's handler, then the page's print's (print.cpp).
    const auto registered = app.calls("WKUserContentController", "addScriptMessageHandler:name:");
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[0]["args"][1], "quilby");
    EXPECT_EQ(registered[1]["args"][1], "quilbyPrint");
    EXPECT_TRUE(app.calls("WKUserContentController", "addScriptMessageHandlerWithReply:contentWorld:name:").empty());
  } else {
    const auto registered =
        app.calls("WKUserContentController", "addScriptMessageHandlerWithReply:contentWorld:name:");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0]["args"][1], "quilby-bridge");
    EXPECT_EQ(registered[0]["args"][2], "quilby");
  }

  const std::string emit = R"({"id":1,"op":"event.emit","args":{"event":"hello","payload":[1,"\u00e9"]}})";
  const std::vector<RelayCase> cases{
      // Before a document is committed the event has no one to reach.
      {"admitted, no document yet", relay_text("request", emit), true, "http", "127.0.0.1", 47801,
       R"({"id":1,"ok":true,"value":null})", false},
      {"admitted", relay_text("request", emit), true, "http", "127.0.0.1", 47801,
       R"({"id":1,"ok":true,"value":null})", true},
      {"refused", relay_text("request", R"({"id":2,"op":"app.version","args":null})"), true, "http",
       "127.0.0.1", 47801, R"({"id":2,"ok":false,"error":"Command app.version not allowed by ACL"})",
       false},
      {"not a relay text", "hello", true, "http", "127.0.0.1", 47801,
       R"({"id":null,"ok":false,"error":"The request is malformed"})", false},
      {"not a request", relay_text("request", R"({"id":3,"op":42})"), true, "http", "127.0.0.1",
       47801, R"({"id":3,"ok":false,"error":"The request names no command: \"op\" must be a non-empty string"})", false},
      {"probe, admitted", relay_text("probe", R"({"id":4,"op":"event.emit","args":null})"), true,
       "http", "127.0.0.1", 47801, "", false},
      {"probe, refused", relay_text("probe", R"({"id":5,"op":"app.version","args":null})"), true,
       "http", "127.0.0.1", 47801,
       R"({"id":5,"ok":false,"error":"Command app.version not allowed by ACL"})", false},
      // The text claims the portal; the engine says otherwise, and decides.
      {"another origin", relay_text("request", emit), true, "https", "evil.example", 0,
       R"({"id":1,"ok":false,"error":"Command event.emit not allowed by ACL"})", false},
      // The portal's own frame, whatever the text claims.
      {"claims another origin",
       relay_text("request", emit, "https://evil.example", "https://evil.example/"), true, "http",
       "127.0.0.1", 47801, R"({"id":1,"ok":true,"value":null})", true},
      // A sub-frame's message gets nothing: no value with replies, no call without.
      {"a sub-frame", relay_text("request", emit), false, "http", "127.0.0.1", 47801, nullptr, false},
  };
  std::size_t replies = 0;
  std::size_t deliveries = 0;
  int number = 0;
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "admitted") {
      app.send({{"op", "commit"}, {"url", PORTAL_URL}});
    }
    const std::string numbered = std::to_string(++number) + "\n" + c.body;
    app.send({{"op", "script-message"}, {"body", by_call ? numbered : c.body},
                  {"main_frame", c.main_frame}, {"protocol", c.protocol}, {"host", c.host},
                  {"port", c.port},
                  {"url", std::string(c.protocol) + "://" + c.host +
                              (c.port ? ":" + std::to_string(c.port) : "") + "/"}});
    const bool answered = !(by_call && c.reply.is_null());
    const auto until = Clock::now() + (answered ? 10s : 1s);
    while (relay_replies(app, by_call).size() == replies && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);  // nothing more comes
    const auto all = relay_replies(app, by_call);
    ASSERT_EQ(all.size(), replies + (answered ? 1 : 0)) << "the message was not answered as it should be";
    replies = all.size();
    if (answered) {
      const json& reply = all.back().text;
      if (by_call) {
        EXPECT_EQ(all.back().number, std::to_string(number));
      }
      if (c.reply.is_null() || c.reply == "") {
        EXPECT_EQ(reply, c.reply.is_null() ? json("nil") : c.reply);
      } else {
        // The texts as JSON: the members' order is the writer's.
        EXPECT_EQ(json::parse(reply.get<std::string>(), nullptr, false),
                  json::parse(c.reply.get<std::string>()));
      }
    }
    const auto delivered = hello_events(app);
    ASSERT_EQ(delivered.size(), deliveries + (c.emits ? 1 : 0));
    deliveries = delivered.size();
    if (c.emits) {
      EXPECT_EQ(json::parse(delivered.back(), nullptr, false),
                json::parse("{\"event\":\"hello\",\"payload\":[1,\"\u00e9\"]}"));
    }
  }
  if (by_call) {
    // Without a number there is no one to answer.
    app.send({{"op", "script-message"}, {"body", cases[1].body}, {"main_frame", true},
                  {"protocol", "http"}, {"host", "127.0.0.1"}, {"port", 47801}, {"url", PORTAL_URL}});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(relay_replies(app, by_call).size(), replies);
    EXPECT_EQ(hello_events(app).size(), deliveries);
  }
}

INSTANTIATE_TEST_SUITE_P(Systems, CocoaBridge,
                         testing::Values(WorldCase{"macOS11", "11.0", "quilby-bridge"},
                                         WorldCase{"macOS10_15", "10.15", "page"}),
                         [](const auto& info) { return std::string(info.param.name); });

// -- Push ---------------------------------------------------------------------------

// The event texts handed to the page so far, in order: on 11.0 and later
// through callAsyncJavaScript in the relay's world, before that through
// evaluateJavaScript calling the relay's delivery function with a string
// literal.
std::vector<std::string> delivered_events(const App& app) {
  std::vector<std::string> texts;
  for (const json& call : app.calls(
           "WKWebView", "callAsyncJavaScript:arguments:inFrame:inContentWorld:completionHandler:")) {
    EXPECT_EQ(call["args"][0], "__quilbyDeliver(text)");
    EXPECT_EQ(call["args"][3], "quilby-bridge");
    texts.push_back(call["args"][1].value("text", ""));
  }
  constexpr std::string_view call_start = "__quilbyDeliver(";
  for (const std::string& script : evaluated(app)) {
    if (!script.starts_with(call_start) || !script.ends_with(")")) continue;
    const json literal = json::parse(
        script.substr(call_start.size(), script.size() - call_start.size() - 1), nullptr, false);
    EXPECT_TRUE(literal.is_string()) << script;
    texts.push_back(literal.is_string() ? literal.get<std::string>() : "");
  }
  return texts;
}

std::vector<std::string> hello_events(const App& app) {
  std::vector<std::string> texts;
  for (const std::string& text : delivered_events(app)) {
    if (text.find(R"("event":"hello")") != std::string::npos) texts.push_back(text);
  }
  return texts;
}

std::string event_text(std::string_view name, const json& payload) {
  return json({{"event", name}, {"payload", payload}}).dump();
}

class CocoaPush : public testing::TestWithParam<WorldCase> {};

TEST_P(CocoaPush, LaunchAsksPermissionAndRegistersAndTheAnswersReachThePage) {
  App app(cocoa_e2e::Environment{{"QUILBY_E2E_COCOA_MACOS", GetParam().macos}});
  app.wait_ready();
  // At launch: permission (alert, sound, badge) and a registration.
  ASSERT_TRUE(app.wait_for([](const json& l) {
    return l.value("selector", "") == "requestAuthorizationWithOptions:completionHandler:";
  }));
  const auto asked =
      app.calls("UNUserNotificationCenter", "requestAuthorizationWithOptions:completionHandler:");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["args"], json({"7", "block"}));
  ASSERT_TRUE(app.wait_for(
      [](const json& l) { return l.value("selector", "") == "registerForRemoteNotifications"; }));
  EXPECT_EQ(app.calls("NSApplication", "registerForRemoteNotifications").size(), 1u);

  struct Case {
    const char* name;
    json command;
    std::string event;
  };
  // The launch's registration answers before the page has a document: no
  // one listens yet, and nothing is handed to the page.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(delivered_events(app).empty());
  app.send({{"op", "commit"}, {"url", PORTAL_URL}});
  const Case cases[] = {
      {"a token", {{"op", "device-token"}, {"bytes", {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1}}},
       event_text("apns-token", "deadbeef00000001")},
      {"a failure", {{"op", "registration-failure"}, {"description", "The network is down."}},
       event_text("apns-registration-error", "The network is down.")},
      {"an opened notification",
       {{"op", "notification"},
        {"user_info", {{"aps", {{"alert", "Hi"}}}, {"screen", "cards"}, {"n", 3}, {"id", "42"}}}},
       event_text("apns-notification-opened", {{"id", "42"}, {"screen", "cards"}})},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.send(c.command);
    const auto until = Clock::now() + 10s;
    while (delivered_events(app).size() == seen && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);  // nothing more comes
    const auto events = delivered_events(app);
    ASSERT_EQ(events.size(), seen + 1) << "the page was not handed the event once";
    EXPECT_EQ(json::parse(events.back(), nullptr, false), json::parse(c.event));
    seen = events.size();
  }
  // Each system's own call, and only that.
  const bool big_sur = std::string_view(GetParam().macos) == "11.0";
  EXPECT_EQ(app.calls("WKWebView",
                      "callAsyncJavaScript:arguments:inFrame:inContentWorld:completionHandler:")
                .size(),
            big_sur ? seen : 0u);
}

INSTANTIATE_TEST_SUITE_P(Systems, CocoaPush,
                         testing::Values(WorldCase{"macOS11", "11.0", "quilby-bridge"},
                                         WorldCase{"macOS10_15", "10.15", "page"}),
                         [](const auto& info) { return std::string(info.param.name); });

// -- Policies ----------------------------------------------------------------------

// Waits for `count` rows of the call, then a moment more for any extra.
std::vector<json> wait_calls(const App& app, std::string_view cls, std::string_view selector,
                             std::size_t count) {
  const auto until = Clock::now() + 10s;
  while (app.calls(cls, selector).size() < count && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);
  return app.calls(cls, selector);
}

TEST(CocoaPolicies, NewWindowsOpenNothingAndOtherNavigationsGoOn) {
  App app;
  app.wait_ready();
  // Set before the first load, as WebKit reads a delegate when it is set.
  const auto record = app.record();
  std::size_t navigation_at = record.size(), load_at = record.size();
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (record[i].value("selector", "") == "setNavigationDelegate:") navigation_at = std::min(navigation_at, i);
    if (record[i].value("selector", "") == "loadRequest:") load_at = std::min(load_at, i);
  }
  EXPECT_LT(navigation_at, load_at);
  EXPECT_EQ(app.calls("WKWebView", "setUIDelegate:").size(), 1u);

  struct Case {
    const char* target;
    const char* policy;
  };
  const Case cases[] = {{"none", "0"}, {"main", "1"}, {"sub", "1"}};
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    app.send({{"op", "navigation-action"}, {"url", "http://127.0.0.1:47801/elsewhere"},
                  {"target", c.target}});
    const auto decided = wait_calls(app, "WKNavigationDelegate", "decisionHandler", seen + 1);
    ASSERT_EQ(decided.size(), seen + 1) << "the decision handler was not called exactly once";
    EXPECT_EQ(decided.back()["args"][0], c.policy);
    seen = decided.size();
  }
  app.send({{"op", "new-window"}, {"url", "http://127.0.0.1:47801/popup"}});
  const auto made = wait_calls(app, "WKUIDelegate", "createWebView (answer)", 1);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["args"][0], "nil");
  EXPECT_EQ(app.calls("WKWebView", "initWithFrame:configuration:").size(), 1u);
}

TEST(CocoaPolicies, ThreeTerminationsLoadThePageAgainAndTheFourthShowsTheStoppedPage) {
  App app;
  app.wait_ready();
  // The page on show came from a form (a POST): it comes again by its
  // address, never by reloading its entry (which would send the form again).
  app.send({{"op", "navigation-action"}, {"url", "http://127.0.0.1:47801/form"},
                {"target", "main"}, {"method", "POST"}});
  ASSERT_EQ(wait_calls(app, "WKNavigationDelegate", "decisionHandler", 1).size(), 1u);
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    app.send({{"op", "terminate"}});
    const auto loads = wait_calls(app, "WKWebView", "loadRequest:", 1 + i);
    ASSERT_EQ(loads.size(), 1u + i);
    EXPECT_EQ(loads.back()["args"][0],
              i <= 3 ? json(PORTAL_URL) : json(quilby::shell::stopped_page_url()));
  }
  EXPECT_EQ(app.calls("WKWebView", "reload").size(), 0u);
}

TEST(CocoaPolicies, APageWithoutABodyIsReloaded) {
  App app;
  app.wait_ready();
  app.send({{"op", "navigation-action"}, {"url", PORTAL_URL}, {"target", "main"}});
  ASSERT_EQ(wait_calls(app, "WKNavigationDelegate", "decisionHandler", 1).size(), 1u);
  app.send({{"op", "terminate"}});
  EXPECT_EQ(wait_calls(app, "WKWebView", "reload", 1).size(), 1u);
  EXPECT_EQ(app.calls("WKWebView", "loadRequest:").size(), 1u);  // the first load only
}

// Responses: an attachment, or what the web view cannot show, becomes a
// download where the system has downloads (11.3), and is not loaded before
// that; anything else is shown. Policies: 0 cancel, 1 allow, 2 download.
TEST(CocoaPolicies, AttachmentsBecomeDownloadsWhereTheSystemHasThem) {
  struct Response {
    const char* name;
    json headers;
    bool can_show;
    const char* on_11_3;
    const char* before;  // 11.0 and 10.15
  };
  const Response responses[] = {
      {"attachment", {{"Content-Disposition", "attachment; filename=\"report.csv\""}}, true, "2", "0"},
      {"attachment, other spelling", {{"content-disposition", "  ATTACHMENT"}}, true, "2", "0"},
      {"inline", {{"Content-Disposition", "inline"}}, true, "1", "1"},
      {"a word that starts alike", {{"Content-Disposition", "attachments"}}, true, "1", "1"},
      {"a page", {{"Content-Type", "text/html"}}, true, "1", "1"},
      {"cannot be shown", {{"Content-Type", "application/zip"}}, false, "2", "0"},
  };
  for (const char* system : {"11.3", "11.0", "10.15"}) {
    SCOPED_TRACE(system);
    App app(cocoa_e2e::Environment{{"QUILBY_E2E_COCOA_MACOS", system}});
    app.wait_ready();
    std::size_t seen = 0;
    for (const Response& r : responses) {
      SCOPED_TRACE(r.name);
      app.send({{"op", "navigation-response"}, {"url", "http://127.0.0.1:47801/file"},
                    {"headers", r.headers}, {"can_show", r.can_show}});
      const auto decided = wait_calls(app, "WKNavigationDelegate", "responseDecisionHandler", seen + 1);
      ASSERT_EQ(decided.size(), seen + 1) << "the decision handler was not called exactly once";
      EXPECT_EQ(decided.back()["args"][0], std::string_view(system) == "11.3" ? r.on_11_3 : r.before);
      seen = decided.size();
    }
  }
}

// A home folder of the test's own with its Downloads folder (the path empty
// when it cannot be made), removed with all it holds at the end.
struct TempHome {
  std::filesystem::path path;
  TempHome() {
    char name[] = "/tmp/quilby-cocoa-home-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    path = name;
    std::filesystem::create_directories(path / "Downloads");
  }
  ~TempHome() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
};

// Downloads (11.3): each lands in the downloads folder under a free name once
// complete; an existing file is never touched; a failed one leaves nothing.
TEST(CocoaPolicies, DownloadsLandUnderAFreeNameWithoutTouchingExistingFiles) {
  namespace fs = std::filesystem;
  const TempHome home;
  ASSERT_FALSE(home.path.empty());
  const fs::path downloads = home.path / "Downloads";
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::ofstream(downloads / "report.csv") << "the user's own";
  {
    App app(cocoa_e2e::Environment{{"HOME", home.path.string()}});
    app.wait_ready();
    struct Case {
      const char* suggested;
      const char* content;
      bool fail;
      std::string lands_as;  // empty: nothing lands
    };
    // A name with a path in it stays in the folder (the shell's safe name).
    const std::string escaped = quilby::shell::safe_download_name("../../escape.txt");
    ASSERT_EQ(escaped.find('/'), std::string::npos);
    const Case cases[] = {
        {"report.csv", "a,b\n1,2\n", false, "report (1).csv"},
        {"report.csv", "second", false, "report (2).csv"},
        {"broken.csv", "half", true, ""},
        {"../../escape.txt", "up", false, escaped},
    };
    std::size_t done = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.suggested);
      // Each a link the user followed: the page may start only one on its own.
      const std::string url = std::string(PORTAL_URL) + "file" + std::to_string(done);
      app.send({{"op", "navigation-action"}, {"url", url}, {"navigation_type", 0}});
      app.send({{"op", "download"}, {"suggested", c.suggested}, {"content", c.content},
                    {"fail", c.fail}, {"url", url}});
      ASSERT_TRUE(app.wait_for([&, n = done + 1](const json&) {
        std::size_t count = 0;
        for (const json& l : app.record()) count += l.value("seam", "") == "download-done";
        return count >= n;
      })) << "the download did not run";
      ++done;
      const auto destinations = app.calls("WKDownload", "destinationCompletionHandler");
      ASSERT_EQ(destinations.size(), done);
      // WebKit writes into a place of its own, never into the folder itself.
      const fs::path written = destinations.back()["args"][0].get<std::string>();
      EXPECT_NE(written.parent_path(), downloads);
      EXPECT_EQ(written.parent_path().parent_path(), downloads);
      if (!c.lands_as.empty()) {
        EXPECT_EQ(read(downloads / c.lands_as), c.content);
      }
    }
    EXPECT_TRUE(app.calls("WKDownload", "(the destination could not be created)").empty());
  }
  EXPECT_EQ(read(downloads / "report.csv"), "the user's own");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(downloads)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // Nothing else: no failed download, no private folder left behind.
  std::vector<std::string> expected{quilby::shell::safe_download_name("../../escape.txt"),
                                    "report (1).csv", "report (2).csv", "report.csv"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// A download still running at quit leaves nothing in the downloads folder;
// the private folders a killed run left are swept at the next launch, and
// nothing that only looks like one.
TEST(CocoaPolicies, QuittingMidDownloadLeavesNothingAndStaleFoldersAreSwept) {
  namespace fs = std::filesystem;
  const TempHome home;
  ASSERT_FALSE(home.path.empty());
  const fs::path downloads = home.path / "Downloads";
  const fs::path documents = home.path / "Documents";
  fs::create_directories(documents);
  auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
  // name: the file's text, "<dir>" or "-> " and where a link points.
  using Files = std::map<std::string, std::string>;
  auto files_in = [](const fs::path& folder) {
    Files files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      if (entry.is_symlink()) {
        files[name] = "-> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_directory()) {
        files[name] = "<dir>";
      } else {
        std::ifstream in(entry.path(), std::ios::binary);
        files[name] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return files;
  };
  write(downloads / "statement.csv", "the user's own statement\n");
  write(documents / "thesis.odt", "years of work\n");
  {
    App app(cocoa_e2e::Environment{{"HOME", home.path.string()}});
    app.wait_ready();
    const std::string url = std::string(PORTAL_URL) + "slow";
    app.send({{"op", "navigation-action"}, {"url", url}, {"navigation_type", 0}});
    app.send({{"op", "download"}, {"suggested", "receipt.pdf"}, {"content", "the first half"},
              {"url", url}, {"unfinished", true}});
    ASSERT_TRUE(app.wait_seam("download-done")) << "the download did not start";
    std::size_t running = 0;
    for (const auto& [name, kind] : files_in(downloads)) {
      if (!name.starts_with(".quilby-download-")) continue;
      ++running;
      EXPECT_EQ(files_in(downloads / name), (Files{{"receipt.pdf", "the first half"}}));
    }
    ASSERT_EQ(running, 1u) << "the download is not being written in a private folder";
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait_exit(), 0);
  }
  EXPECT_EQ(files_in(downloads), (Files{{"statement.csv", "the user's own statement\n"}}));

  // What a run killed midway leaves, and look-alikes that are not ours.
  fs::create_directory(downloads / ".quilby-download-k1LLed");
  fs::permissions(downloads / ".quilby-download-k1LLed", fs::perms::owner_all, fs::perm_options::replace);
  write(downloads / ".quilby-download-k1LLed" / "receipt.pdf", "half a receipt");
  fs::create_directory(downloads / ".quilby-download-emptY0");
  fs::permissions(downloads / ".quilby-download-emptY0", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(documents, downloads / ".quilby-download-l1nked");
  fs::create_directory(downloads / ".quilby-download-Public");
  fs::permissions(downloads / ".quilby-download-Public", static_cast<fs::perms>(0755),
                  fs::perm_options::replace);
  write(downloads / ".quilby-download-Public" / "notes.txt", "shared notes\n");
  App app(cocoa_e2e::Environment{{"HOME", home.path.string()}});
  app.wait_ready();
  const Files expected = {{"statement.csv", "the user's own statement\n"},
                          {".quilby-download-l1nked", "-> " + documents.string()},
                          {".quilby-download-Public", "<dir>"}};
  Files now;
  const auto until = Clock::now() + 10s;
  while ((now = files_in(downloads)) != expected && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(now, expected);
  EXPECT_EQ(files_in(documents), (Files{{"thesis.odt", "years of work\n"}}));
  EXPECT_EQ(files_in(downloads / ".quilby-download-Public"), (Files{{"notes.txt", "shared notes\n"}}));
}

// alert() and confirm(): an alert the user answers from the keyboard, and the
// page's answer once.
TEST(CocoaPolicies, AlertConfirmAndPromptAnswerThePageOnce) {
  App app;
  app.wait_ready();
  struct Case {
    const char* kind;
    const char* default_text;
    std::vector<std::string> input;  // xdotool commands, in order
    const char* window;              // the panel's title (GNUstep's alert: "Alert")
    const char* selector;
    json answer;  // the completion handler's arguments
  };
  const Case cases[] = {
      {"alert", "", {"key Return"}, "Alert", "alertCompletionHandler", json::array()},
      {"confirm", "", {"key Return"}, "Alert", "confirmCompletionHandler", json::array({"YES"})},
      {"confirm", "", {"key Escape"}, "Alert", "confirmCompletionHandler", json::array({"NO"})},
      {"prompt", "42", {"key Return"}, "Prompt", "promptCompletionHandler", json::array({"42"})},
      {"prompt", "", {"type --delay 60 xyz", "key Return"}, "Prompt", "promptCompletionHandler",
       json::array({"xyz"})},
      {"prompt", "42", {"key Escape"}, "Prompt", "promptCompletionHandler", json::array({"nil"})},
  };
  auto count = [&] {
    return app.calls("WKUIDelegate", "alertCompletionHandler").size() +
           app.calls("WKUIDelegate", "confirmCompletionHandler").size() +
           app.calls("WKUIDelegate", "promptCompletionHandler").size();
  };
  std::size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.input.back());
    app.send({{"op", "panel"}, {"kind", c.kind}, {"message", "Go on?"}, {"default", c.default_text}});
    // The panel is up and has the keyboard.
    const std::string title = std::string(c.window) + "\n";
    const auto shown_by = Clock::now() + 10s;
    while (run_command("xdotool getactivewindow getwindowname") != title && Clock::now() < shown_by) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(run_command("xdotool getactivewindow getwindowname"), title);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count(), answered) << "answered before the user did";
    for (const std::string& input : c.input) run_command("xdotool " + input);
    const auto until = Clock::now() + 10s;
    while (count() == answered && Clock::now() < until) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(count(), answered + 1) << "the page was not answered exactly once";
    answered = count();
    EXPECT_EQ(app.calls("WKUIDelegate", c.selector).back()["args"], c.answer);
  }
  // The camera and microphone: denied, without asking anyone.
  app.send({{"op", "panel"}, {"kind", "media-capture"}, {"message", ""}});
  const auto decisions = wait_calls(app, "WKUIDelegate", "mediaCaptureDecisionHandler", 1);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0]["args"], json::array({"2"}));
}

// The private scheme: the stopped page with its headers, and nothing else.
// A quit while an alert is up (SIGTERM, here) ends the alert, answers the
// page once, and ends the program: the alert's own loop must not keep the
// quit to itself.
class CocoaQuitUnderAlert : public testing::TestWithParam<const char*> {};

TEST_P(CocoaQuitUnderAlert, AnswersThePageOnceAndEndsTheProgram) {
  App app;
  app.wait_ready();
  app.send({{"op", "panel"}, {"kind", GetParam()}, {"message", "Go on?"}, {"default", ""}});
  const auto shown_by = Clock::now() + 10s;
  while (run_command("xdotool getactivewindow getwindowname") != "Alert\n" && Clock::now() < shown_by) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(run_command("xdotool getactivewindow getwindowname"), "Alert\n");
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(), std::optional<int>(0));
  EXPECT_EQ(app.calls("WKUIDelegate", std::string(GetParam()) + "CompletionHandler").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CocoaQuitUnderAlert, testing::Values("alert", "confirm"),
                         [](const auto& info) { return std::string(info.param); });

TEST(CocoaPolicies, ThePrivateSchemeServesTheStoppedPageOnly) {
  App app;
  app.wait_ready();
  const auto set = app.calls("WKWebViewConfiguration", "setURLSchemeHandler:forURLScheme:");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["args"][1], "quilby");

  const auto page = quilby::shell::content_page(quilby::shell::STOPPED_PAGE_PATH, PORTAL_URL);
  ASSERT_TRUE(page);
  struct Case {
    std::string url;
    bool served;
  };
  const Case cases[] = {
      {quilby::shell::stopped_page_url(), true},
      {"quilby://localhost/nothing-here", false},
      {"quilby://elsewhere/page-stopped", false},
      {"quilby://localhost:8080/page-stopped", false},
  };
  std::size_t ends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    app.send({{"op", "scheme-task"}, {"url", c.url}});
    const auto until = Clock::now() + 10s;
    auto count_ends = [&] {
      return app.calls("WKURLSchemeTask", "didFinish").size() +
             app.calls("WKURLSchemeTask", "didFailWithError:").size();
    };
    while (count_ends() == ends && Clock::now() < until) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(count_ends(), ends + 1) << "the task did not end exactly once";
    ends = count_ends();
    const auto responses = app.calls("WKURLSchemeTask", "didReceiveResponse:");
    const auto failures = app.calls("WKURLSchemeTask", "didFailWithError:");
    if (c.served) {
      ASSERT_EQ(responses.size(), 1u);
      EXPECT_EQ(responses[0]["args"][0], "200");
      json headers = {{"Content-Type", page->content_type}};
      for (const auto& [name, value] : page->headers) headers[name] = value;
      EXPECT_EQ(responses[0]["args"][1], headers);
      const auto data = app.calls("WKURLSchemeTask", "didReceiveData:");
      ASSERT_EQ(data.size(), 1u);
      EXPECT_EQ(data[0]["args"][0], page->body);
      EXPECT_NE(page->body.find(PORTAL_URL), std::string::npos);  // the button's address
    } else {
      EXPECT_EQ(responses.size(), 1u);  // none but the served page's
      ASSERT_FALSE(failures.empty());
      EXPECT_EQ(failures.back()["args"][0], "-1100");
    }
  }
}

// -- Keys --------------------------------------------------------------------------

// The xdotool name of a shortcut's key, pressed with Alt (GNUstep's Command).
std::string xdotool_keys(const quilby::shell::KeyCombo& combo) {
  std::string keys = "alt+";
  if (combo.shift) keys += "shift+";
  switch (combo.key) {
    case ',': return keys + "comma";
    case '[': return keys + "bracketleft";
    case ']': return keys + "bracketright";
    default: return keys + static_cast<char>(std::tolower(static_cast<unsigned char>(combo.key)));
  }
}

// Each command item of the application's bar, by its key: the page gets the
// script the GTK build hands it for that item (route_menu_command), once.
TEST(CocoaApp, EveryCommandItemsKeyReachesThePageThroughTheMenu) {
  App app;
  app.wait_ready();
  struct Case {
    std::string keys;
    std::string script;
  };
  // Cards first, spelt out: the case the others are like.
  std::vector<Case> cases{{"alt+2", "window.location.assign(\"/cards\")"}};
  for (const auto& menu : quilby::menu_bar().menus) {
    for (const auto& entry : menu.entries) {
      const auto* item = std::get_if<quilby::shell::CommandItem>(&entry);
      if (item == nullptr) continue;
      const auto combo = quilby::shell::parse_shortcut(item->shortcut);
      ASSERT_TRUE(combo) << item->id;
      ASSERT_TRUE(combo->command && !combo->option && !combo->control) << item->id;
      cases.push_back({xdotool_keys(*combo), *quilby::menu_command_script(item->id)});
    }
  }
  ASSERT_EQ(cases.size(), 13u);  // Cards, then the twelve command items
  std::size_t seen = evaluated(app).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    app.press(c.keys);
    const auto until = Clock::now() + 10s;
    while (evaluated(app).size() == seen && Clock::now() < until) std::this_thread::sleep_for(50ms);
    // Nothing more comes a moment later.
    std::this_thread::sleep_for(150ms);
    const auto scripts = evaluated(app);
    ASSERT_EQ(scripts.size(), seen + 1) << "the key did not reach the page exactly once";
    EXPECT_EQ(scripts.back(), c.script);
    seen = scripts.size();
  }
}

// -- Ending ------------------------------------------------------------------------

// Quit (terminate:), and Close Window on the only window (performClose:,
// then the application ends after its last window, as on Linux).
class CocoaEndingKey : public testing::TestWithParam<const char*> {};

TEST_P(CocoaEndingKey, EndsTheProgramWithStatusZero) {
  App app;
  app.wait_ready();
  app.press(GetParam());
  EXPECT_EQ(app.wait_exit(), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Keys, CocoaEndingKey, testing::Values("alt+q", "alt+w"),
                         [](const auto& info) {
                           return std::string(info.param) == "alt+q" ? "Quit" : "CloseWindow";
                         });

// terminate: arriving from a timer, with no event after it: the loop must
// still end (GNUstep's does not look at a stop until something wakes it).
TEST(CocoaApp, TerminateFromATimerEndsTheProgramWithStatusZero) {
  App app(cocoa_e2e::Environment{{"QUILBY_E2E_COCOA_TERMINATE_FROM_TASK", "1"}});
  app.wait_ready();
  EXPECT_EQ(app.wait_exit(5s), std::optional<int>(0));
}

class CocoaSignal : public testing::TestWithParam<int> {};

TEST_P(CocoaSignal, EndsTheProgramWithStatusZero) {
  App app;
  app.wait_ready();
  ASSERT_EQ(::kill(app.pid(), GetParam()), 0);
  EXPECT_EQ(app.wait_exit(), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Signals, CocoaSignal, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace
