// The main window as a user and the portal see it: size, title, the style
// script, new-window requests, persistence, and how the process starts and ends.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quilby::e2e {
namespace {

constexpr std::uint16_t kProductionPort = 47801;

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
  app.start();
  auto after = portal.wait_report("after");
  ASSERT_TRUE(after) << app.stderr_text();
  EXPECT_EQ((*after)["path"], "/");
  EXPECT_EQ((*after)["opened"], nullptr);
  EXPECT_EQ(portal.hits("/popup-link"), 0);
  EXPECT_EQ(portal.hits("/popup-script"), 0);
  auto windows = run_command({"xdotool", "search", "--onlyvisible", "--name", "Quilby Portal"});
  EXPECT_EQ(std::count(windows.output.begin(), windows.output.end(), '\n'), 0) << windows.output;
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
  ASSERT_TRUE(app.wait_window());

  App second;
  second.start();
  EXPECT_EQ(second.wait_exit(10s), 0) << second.stderr_text();
  EXPECT_FALSE(portal.wait_report("loaded", 1s)) << "set-up ran a second time";
  EXPECT_EQ(portal.hits("/"), 1);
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
  app.key("alt+F4");
  EXPECT_EQ(app.wait_exit(10s), 0) << app.stderr_text();
}

TEST(StartupFailure, WithoutADisplayBuildingTheApplicationFails) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  App app;
  app.start();
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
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
  auto windows = run_command({"xdotool", "search", "--name", "Quilby Portal"});
  EXPECT_TRUE(windows.output.empty());
}
#endif

}  // namespace
}  // namespace quilby::e2e
