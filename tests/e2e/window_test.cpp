// The main window as a user and the portal see it: size, title, the style
// script, new-window requests, persistence, and how the process starts and ends.

#include "harness.hpp"
#include "proc_figures.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace quilby::e2e {
namespace {

constexpr std::uint16_t kProductionPort = 47801;
constexpr std::uint16_t kStagingPort = 47802;

constexpr char kStyleCss[] =
    "html,body{overscroll-behavior:none!important;}"
    "*{scrollbar-width:none!important;-ms-overflow-style:none!important;}"
    "::-webkit-scrollbar{width:0!important;height:0!important;display:none!important;}";

// What every test page reports about the style script's element.
constexpr char kProbe[] = R"js(
function styleState() {
  const all = document.querySelectorAll('#quilby-desktop-style');
  const el = all[0];
  return {count: all.length, tag: el ? el.tagName : null, text: el ? el.textContent : null,
          path: location.pathname};
}
)js";

// Why a test that presses keys runs on X11 only.
constexpr char kNoKeyboard[] =
    "X11 only: weston's headless backend has no seat, so no key can be pressed on Wayland";

std::string page(std::string_view body, std::string_view head = "") {
  return "<!doctype html><html><head><meta charset=utf-8><script src=/harness.js></script><script>" +
         std::string(kProbe) + "</script>" + std::string(head) + "</head><body>" +
         std::string(body) + "</body></html>";
}

class WindowTest : public ::testing::Test {
protected:
  TestServer portal{kProductionPort};
  App app;
};

TEST_F(WindowTest, OpensAtTheContentSizeAndKeepsItsTitle) {
  portal.page("/", page(R"(<h1>Dashboard</h1><script>
    addEventListener('load', () => {
      report('size', {w: innerWidth, h: innerHeight});
      document.title = 'A title of the page';
      setTimeout(() => report('titled', document.title), 50);
    });
    addEventListener('resize', () => report('resized', {w: innerWidth, h: innerHeight}));
  </script>)"));
  app.start();
  auto size = portal.wait_report("size");
  ASSERT_TRUE(size) << app.stderr_text();
  EXPECT_EQ((*size)["w"], 1280);
  EXPECT_EQ((*size)["h"], 832);

  ASSERT_TRUE(portal.wait_report("titled"));
  if (on_wayland()) {
    GTEST_SKIP() << "X11 only from here: on Wayland no client can read another client's window "
                    "title or resize its window, and weston's headless backend has no pointer "
                    "to drag a border with (TheWindowAsALocalPageSeesIt reads the title there)";
  }
  ASSERT_TRUE(app.wait_window());
  // The title set by the page never replaces the window's.
  EXPECT_TRUE(wait_until([&] { return app.window_title() == "Quilby Portal"; }, 2s));
  EXPECT_EQ(app.window_title(), "Quilby Portal");

  // Shrinking stops at a content area of 960 x 600.
  app.resize(400, 300);
  bool at_minimum = wait_until(
      [&] {
        auto all = portal.reports("resized");
        return !all.empty() && all.back()["w"] == 960 && all.back()["h"] == 600;
      },
      10s);
  auto resized = portal.reports("resized");
  ASSERT_FALSE(resized.empty());
  EXPECT_TRUE(at_minimum) << resized.back().dump();
}

// On Wayland no other client can resize the window, so the test reads what
// the shell tells the compositor (the protocol log of the client library): the
// window's geometry, which holds the web view at 1280 x 832 and the bars above
// it, and a minimum that leaves the web view 960 x 600.
TEST_F(WindowTest, OnWaylandTheCompositorIsToldTheMinimumSize) {
  if (!on_wayland()) GTEST_SKIP() << "Wayland only: on X11 OpensAtTheContentSize resizes the window";
  portal.page("/", page("<script>addEventListener('load', () => report('loaded', 1));</script>"));
  setenv("WAYLAND_DEBUG", "client", 1);
  app.start();
  unsetenv("WAYLAND_DEBUG");
  ASSERT_TRUE(portal.wait_report("loaded")) << app.stderr_text();
  // The last of each request is the one in force.
  const auto last = [&](const std::string& request) -> std::vector<int> {
    const std::string log = app.stderr_text();
    const auto at = log.rfind(request + "(");
    if (at == std::string::npos) return {};
    std::vector<int> numbers;
    const auto from = at + request.size() + 1;
    std::istringstream args(log.substr(from, log.find(')', from) - from));
    std::string number;
    while (std::getline(args, number, ',')) numbers.push_back(std::stoi(number));
    return numbers;
  };
  std::vector<int> geometry, minimum;
  ASSERT_TRUE(wait_until([&] {
    geometry = last("set_window_geometry");
    minimum = last("set_min_size");
    return geometry.size() == 4 && minimum.size() == 2;
  }));
  const int bars = geometry[3] - 832;
  EXPECT_EQ(geometry[2], 1280);
  EXPECT_GT(bars, 0) << "the title bar and the menu bar";
  EXPECT_EQ(minimum[0], 960);
  EXPECT_EQ(minimum[1] - bars, 600) << "minimum height " << minimum[1] << ", bars " << bars;
}

TEST_F(WindowTest, OneStyleElementAfterLoadNavigationAndReload) {
  portal.page("/", page(R"(<script>
    addEventListener('load', () => { report('style', styleState()); location.href = '/next'; });
  </script>)"));
  portal.page("/next", page(R"(<script>
    addEventListener('load', () => {
      const reloaded = sessionStorage.getItem('reloaded');
      report('style', Object.assign(styleState(), {reloaded: !!reloaded}));
      if (!reloaded) { sessionStorage.setItem('reloaded', '1'); location.reload(); }
    });
  </script>)"));
  app.start();
  for (const char* expected_path : {"/", "/next", "/next"}) {
    auto state = portal.wait_report("style");
    ASSERT_TRUE(state) << "no report for " << expected_path << "\n" << app.stderr_text();
    EXPECT_EQ((*state)["path"], expected_path);
    EXPECT_EQ((*state)["count"], 1) << state->dump();
    EXPECT_EQ((*state)["tag"], "STYLE");
    EXPECT_EQ((*state)["text"], kStyleCss);
  }
  EXPECT_EQ(portal.reports("style").back()["reloaded"], true);
}

TEST_F(WindowTest, PageThatTakesTheIdOrRemovesTheElement) {
  // The page's own parser-time script runs between the document-start call
  // and the DOMContentLoaded call.
  portal.page("/", page(R"(<script>
    document.getElementById('quilby-desktop-style').remove();
    const own = document.createElement('div');
    own.id = 'quilby-desktop-style';
    document.documentElement.appendChild(own);
  </script><script>
    addEventListener('load', () => {
      report('taken', Object.assign(styleState(),
        {overscroll: getComputedStyle(document.documentElement).overscrollBehavior}));
      location.href = '/removed';
    });
  </script>)"));
  portal.page("/removed", page(R"(<script>
    document.getElementById('quilby-desktop-style').remove();
    report('removed-during-parse', document.querySelectorAll('#quilby-desktop-style').length);
    addEventListener('load', () => report('restored', styleState()));
  </script>)"));
  app.start();
  auto taken = portal.wait_report("taken");
  ASSERT_TRUE(taken) << app.stderr_text();
  EXPECT_EQ((*taken)["count"], 1);
  EXPECT_EQ((*taken)["tag"], "DIV");
  EXPECT_EQ((*taken)["overscroll"], "auto");

  auto removed = portal.wait_report("removed-during-parse");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);
  auto restored = portal.wait_report("restored");
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["count"], 1);
  EXPECT_EQ((*restored)["tag"], "STYLE");
}

TEST_F(WindowTest, LongPageHidesScrollbarsAndBounceYetScrolls) {
  portal.page("/", page(R"(<div style="height:5000px;width:3000px">long</div>
    <iframe id=frame src="/frame" style="width:400px;height:200px"></iframe><script>
    addEventListener('load', () => {
      const html = document.documentElement;
      report('main', {clientWidth: html.clientWidth, innerWidth: innerWidth,
                      clientHeight: html.clientHeight, innerHeight: innerHeight,
                      html: getComputedStyle(html).overscrollBehavior,
                      body: getComputedStyle(document.body).overscrollBehavior});
      addEventListener('scroll', () => report('scrolled', scrollY), {once: true});
    });
  </script>)"));
  portal.page("/frame", page(R"(<div style="height:3000px;width:2000px">frame</div><script>
    addEventListener('load', () => {
      const html = document.documentElement;
      report('frame', Object.assign(styleState(),
        {clientWidth: html.clientWidth, innerWidth: innerWidth,
         overscroll: getComputedStyle(html).overscrollBehavior}));
    });
  </script>)"));
  app.start();
  auto main = portal.wait_report("main");
  ASSERT_TRUE(main) << app.stderr_text();
  EXPECT_EQ((*main)["clientWidth"], (*main)["innerWidth"]) << main->dump();
  EXPECT_EQ((*main)["clientHeight"], (*main)["innerHeight"]) << main->dump();
  EXPECT_EQ((*main)["html"], "none");
  EXPECT_EQ((*main)["body"], "none");

  auto frame = portal.wait_report("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["count"], 0) << "the script runs in the top frame only";
  EXPECT_EQ((*frame)["overscroll"], "auto");
  EXPECT_LT((*frame)["clientWidth"].get<int>(), (*frame)["innerWidth"].get<int>())
      << "the frame keeps its scrollbars: " << frame->dump();

  // A user can still scroll the page with the keyboard.
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  app.key("End");
  auto scrolled = portal.wait_report("scrolled");
  ASSERT_TRUE(scrolled);
  EXPECT_GT(scrolled->get<double>(), 0);
}

TEST_F(WindowTest, RequestsForNewWindowsOpenNothing) {
  portal.page("/", page(R"(<a id=link target=_blank href="/popup-link">new</a><script>
    addEventListener('load', () => {
      document.getElementById('link').click();
      const opened = window.open('/popup-script');
      setTimeout(() => report('after', {opened: opened === null ? null : 'window',
                                         path: location.pathname}), 500);
    });
  </script>)"));
  portal.page("/popup-link", page("popup"));
  portal.page("/popup-script", page("popup"));
  // On Wayland the client library logs the shell's requests (read below).
  if (on_wayland()) setenv("WAYLAND_DEBUG", "client", 1);
  app.start();
  unsetenv("WAYLAND_DEBUG");
  auto after = portal.wait_report("after");
  ASSERT_TRUE(after) << app.stderr_text();
  EXPECT_EQ((*after)["path"], "/");
  EXPECT_EQ((*after)["opened"], nullptr);
  EXPECT_EQ(portal.hits("/popup-link"), 0);
  EXPECT_EQ(portal.hits("/popup-script"), 0);
  if (on_wayland()) {
    // No client can list another client's windows there: the shell's own
    // requests to the compositor tell how many windows it made.
    const std::string log = app.stderr_text();
    std::size_t toplevels = 0;
    for (auto at = log.find(".get_toplevel("); at != std::string::npos; at = log.find(".get_toplevel(", at + 1)) {
      ++toplevels;
    }
    EXPECT_EQ(toplevels, 1u) << "xdg_surface.get_toplevel requests";
  } else {
    EXPECT_EQ(count_x_windows(), 1);
  }
}

TEST_F(WindowTest, CookiesAndLocalStorageSurviveARestart) {
  portal.page("/", page(R"(<script>
    addEventListener('load', () => {
      const before = {cookie: document.cookie, stored: localStorage.getItem('signed-in')};
      document.cookie = 'session=abc123; Max-Age=86400; Path=/';
      localStorage.setItem('signed-in', 'yes');
      report('state', before);
    });
  </script>)"));
  app.start();
  auto first = portal.wait_report("state");
  ASSERT_TRUE(first) << app.stderr_text();
  EXPECT_EQ((*first)["cookie"], "");
  ASSERT_EQ(app.stop(), 0);

  app.start();
  auto second = portal.wait_report("state");
  ASSERT_TRUE(second) << app.stderr_text();
  EXPECT_EQ((*second)["cookie"], "session=abc123");
  EXPECT_EQ((*second)["stored"], "yes");
}

TEST_F(WindowTest, SecondLaunchRaisesTheFirstAndSetsUpNothing) {
  portal.page("/", page("<script>addEventListener('load', () => report('loaded', 1));</script>"));
  app.start();
  ASSERT_TRUE(portal.wait_report("loaded")) << app.stderr_text();
  if (!on_wayland()) {
    ASSERT_TRUE(app.wait_window());
  }

  App second;
  second.start();
  EXPECT_EQ(second.wait_exit(10s), 0) << second.stderr_text();
  EXPECT_FALSE(portal.wait_report("loaded", 1s)) << "set-up ran a second time";
  EXPECT_EQ(portal.hits("/"), 1);
  EXPECT_TRUE(app.running());
}

std::string environment_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', '\n');
  return "\n" + text;
}

// The program's web processes: the ones that run its pages.
std::vector<pid_t> web_processes(const App& app);

// The window as a local page sees it, on either display server: the title
// stays the shell's, the web view has exactly the inner size, and what the
// display server does not tell a client (positions on the screen, the cursor
// on Wayland) fails with a message that says so. Both test displays render
// in software (Xvfb has no direct rendering, weston's headless backend takes
// no GPU buffers), so the shell takes the lean render path on both.
TEST_F(WindowTest, TheWindowAsALocalPageSeesIt) {
  TestServer staging{kStagingPort};
  portal.page("/", page("<script>location.href = 'http://127.0.0.1:47802/local';</script>"));
  staging.page("/local", page(R"(<script>
    const call = (op, args) => quilby.invoke(op, args).then(v => ({ok: v}), e => ({err: e}));
    addEventListener('load', async () => {
      document.title = 'A title of the page';
      const r = {viewport: {w: innerWidth, h: innerHeight}};
      for (const op of ['window.title', 'window.inner_size', 'webview.size', 'window.outer_size',
                        'window.is_decorated',
                        'window.is_fullscreen', 'window.inner_position', 'window.outer_position',
                        'window.cursor_position', 'window.available_monitors']) {
        r[op] = await call(op);
      }
      report('window', r);
    });
  </script>)"));
  app.start();
  const auto seen = staging.wait_report("window");
  ASSERT_TRUE(seen) << app.stderr_text();
  const nlohmann::json& r = *seen;
  const nlohmann::json inner = {{"width", 1280}, {"height", 832}};
  EXPECT_EQ(r["viewport"], nlohmann::json({{"w", 1280}, {"h", 832}}));
  EXPECT_EQ(r["window.inner_size"], nlohmann::json({{"ok", inner}}));
  EXPECT_EQ(r["webview.size"], nlohmann::json({{"ok", inner}}));
  // The window around the web view holds at least the menu bar (and on X11
  // the window manager's frame).
  EXPECT_GE(r["window.outer_size"]["ok"]["width"].get<int>(), 1280) << r["window.outer_size"];
  EXPECT_GT(r["window.outer_size"]["ok"]["height"].get<int>(), 832 + 10) << r["window.outer_size"];
  EXPECT_EQ(r["window.title"], nlohmann::json({{"ok", "Quilby Portal"}}));
  EXPECT_EQ(r["window.is_decorated"], nlohmann::json({{"ok", true}}));
  EXPECT_EQ(r["window.is_fullscreen"], nlohmann::json({{"ok", false}}));
  const auto& monitors = r["window.available_monitors"]["ok"];
  ASSERT_EQ(monitors.size(), 1u) << r.dump();
  EXPECT_EQ(monitors[0]["size"], nlohmann::json({{"width", 1920}, {"height", 1080}}));
  if (on_wayland()) {
    const nlohmann::json position = {
        {"err", "Window positions are not available on this display server"}};
    EXPECT_EQ(r["window.inner_position"], position);
    EXPECT_EQ(r["window.outer_position"], position);
    EXPECT_EQ(r["window.cursor_position"],
              nlohmann::json(
                  {{"err", "The cursor position is not available on this display server"}}));
  } else {
    for (const char* op :
         {"window.inner_position", "window.outer_position", "window.cursor_position"}) {
      EXPECT_TRUE(r[op].contains("ok") && r[op]["ok"]["x"].is_number()) << op << ": " << r[op];
    }
  }

  if (std::getenv("GSK_RENDERER") || std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) return;
  const auto pids = web_processes(app);
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) {
    const std::string environment = environment_of(pid);
    EXPECT_NE(environment.find("\nWEBKIT_DISABLE_COMPOSITING_MODE=1\n"), std::string::npos) << pid;
    EXPECT_NE(environment.find("\nGSK_RENDERER=cairo\n"), std::string::npos) << pid;
  }
}

// The program's web processes: the ones that run its pages.
std::vector<pid_t> web_processes(const App& app) {
  std::vector<pid_t> found;
  for (pid_t pid : app.descendants()) {
    if (proc_command_name(pid).starts_with("WebKitWebProces")) found.push_back(pid);
  }
  return found;
}

// A page whose process keeps ending is loaded again three times in a minute,
// then the window shows the built-in page saying that it stopped working,
// whose button brings the portal back.
TEST_F(WindowTest, AWebProcessThatKeepsEndingStopsReloadingAndOffersTheWayBack) {
  portal.page("/", page(R"(<script>
    addEventListener('load', () => {
      const nav = performance.getEntriesByType('navigation')[0];
      report('loaded', {type: nav ? nav.type : null, history: history.length,
                        referrer: document.referrer});
    });
  </script>)"));
  app.start();
  ASSERT_TRUE(portal.wait_report("loaded")) << app.stderr_text();
  const auto end_web_processes = [&] {
    const auto pids = web_processes(app);
    for (pid_t pid : pids) kill(pid, SIGKILL);
    return pids.size();
  };
  for (int crash = 1; crash <= 3; ++crash) {
    ASSERT_GT(end_web_processes(), 0u) << "crash " << crash;
    const auto reloaded = portal.wait_report("loaded");
    ASSERT_TRUE(reloaded) << "no reload after crash " << crash << "\n" << app.stderr_text();
    // The same entry of the history loaded again (after a crash the engine
    // counts it as a navigation).
    EXPECT_EQ((*reloaded)["history"], 1) << crash;
  }
  EXPECT_EQ(portal.hits("/"), 4);

  ASSERT_GT(end_web_processes(), 0u);
  EXPECT_FALSE(portal.wait_report("loaded", 3s)) << "reloaded after the fourth crash in a minute";
  EXPECT_EQ(portal.hits("/"), 4);
  EXPECT_TRUE(app.running());
  EXPECT_FALSE(web_processes(app).empty()) << "the stopped page is shown in a web process";

  // The stopped page's only control is its button.
  if (on_wayland()) GTEST_SKIP() << kNoKeyboard;
  app.key("Tab");
  app.key("Return");
  const auto back = portal.wait_report("loaded");
  ASSERT_TRUE(back) << app.stderr_text();
  EXPECT_EQ((*back)["type"], "navigate");
  EXPECT_EQ((*back)["history"], 3) << "the portal, the stopped page, the portal again";
  EXPECT_EQ((*back)["referrer"], "");
}

// A page that came from a form's POST is loaded again after a crash with a
// plain GET of its address: the form is never sent a second time.
TEST_F(WindowTest, AfterACrashAPostedPageIsLoadedAgainWithoutPostingTheForm) {
  struct Request {
    std::string method, query, body;
  };
  // Shared with the server's thread, which may outlive this test's body.
  struct Log {
    std::mutex mutex;
    std::vector<Request> requests;
  };
  const auto log = std::make_shared<Log>();
  // Sent once the page has loaded: a form sent while the page loads replaces
  // the page's entry of the history, and the engine keeps no body for it.
  portal.page("/", page(R"(<form id=pay method=post action="/pay?account=main">
    <input name=amount value=1000><input name=to value=acme></form><script>
    addEventListener('load', () => setTimeout(() => document.getElementById('pay').submit(), 300));
  </script>)"));
  portal.route("/pay", [log](const HttpRequest& request) {
    std::lock_guard lock(log->mutex);
    log->requests.push_back({request.method, request.query, request.body});
    return HttpResponse{200, "text/html; charset=utf-8",
                        page("<p>Paid</p><script>addEventListener('load', () => "
                             "report('paid', location.href));</script>"),
                        {}};
  });
  const auto seen = [log] {
    std::lock_guard lock(log->mutex);
    return log->requests;
  };
  app.start();
  const auto paid = portal.wait_report("paid");
  ASSERT_TRUE(paid) << app.stderr_text();
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].method, "POST");
  EXPECT_EQ(seen()[0].body, "amount=1000&to=acme");

  const auto pids = web_processes(app);
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) kill(pid, SIGKILL);
  const auto again = portal.wait_report("paid");
  ASSERT_TRUE(again) << "no load after the crash\n" << app.stderr_text();
  EXPECT_EQ(*again, *paid) << "the same address";
  const auto all = seen();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(all[1].query, "account=main");
  EXPECT_EQ(all[1].body, "");
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(), [](const Request& r) { return r.method == "POST"; }), 1);
  EXPECT_TRUE(app.running());
}

class EndingTest : public WindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(EndingTest, SignalQuitsCleanlyWithEveryHelperGone) {
  portal.page("/", page("<script>addEventListener('load', () => report('loaded', 1));</script>"));
  app.start();
  ASSERT_TRUE(portal.wait_report("loaded")) << app.stderr_text();
  const auto helpers = app.descendants();
  ASSERT_FALSE(helpers.empty()) << "the web and network processes run as children";
  kill(app.pid(), GetParam());
  EXPECT_EQ(app.wait_exit(10s), 0) << app.stderr_text();
  EXPECT_TRUE(wait_until(
      [&] {
        return std::none_of(helpers.begin(), helpers.end(),
                            [](pid_t pid) { return process_alive(pid); });
      },
      10s));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingTest, ::testing::Values(SIGTERM, SIGINT));

TEST_F(WindowTest, ClosingTheWindowQuits) {
  portal.page("/", page("<script>addEventListener('load', () => report('loaded', 1));</script>"));
  app.start();
  ASSERT_TRUE(portal.wait_report("loaded")) << app.stderr_text();
  if (on_wayland()) {
    // No keyboard there (kNoKeyboard): the menu's Close Window, as the
    // desktop activates it.
    ASSERT_TRUE(app.activate_action("menu-close-window"));
  } else {
    app.key("alt+F4");
  }
  EXPECT_EQ(app.wait_exit(10s), 0) << app.stderr_text();
}

TEST(StartupFailure, WithoutADisplayBuildingTheApplicationFails) {
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    unsetenv(name);
  }
  App app;
  app.start();
  for (const auto& [name, value] : saved) setenv(name, value.c_str(), 1);
  auto status = app.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(app.stderr_text().starts_with("error while running the Quilby Portal desktop app: "))
      << app.stderr_text();
}

#ifdef QUILBY_BADURL_APP_PATH
TEST(StartupFailure, AnAddressThatDoesNotParseEndsBeforeAnyWindow) {
  App app(QUILBY_BADURL_APP_PATH);
  app.start();
  auto status = app.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_EQ(app.stderr_text(), "QUILBY_PORTAL_URL must be a valid URL: relative URL without a base\n");
  if (on_wayland()) GTEST_SKIP() << "X11 only from here: no client can list another client's windows on Wayland";
  EXPECT_EQ(count_x_windows(), 0);
}
#endif

}  // namespace
}  // namespace quilby::e2e
