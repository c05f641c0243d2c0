// The demo portal in the real program: its pages count as local (they are
// served from the staging origin), reach the page API, list the push events
// that the program sends, and open their search from the menu's Cmd-K.

#include "harness.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace quilby::e2e {
namespace {

constexpr std::uint16_t kProductionPort = 47801;
constexpr std::uint16_t kStagingPort = 47802;

// Added to the demo's index page: reports the page's state once the demo has
// listed an event that arrived during this page load, and again whenever the
// search opens. `kept` is how many events the tab had logged before the load.
constexpr char kProbe[] = R"js(<script src="/harness.js"></script><script>
(function () {
  const kept = JSON.parse(sessionStorage.getItem('quilby-demo-events') || '[]').length;
  function listed() { return document.querySelectorAll('#event-list li[data-event]').length; }
  function state() {
    const view = document.querySelector('#view h1');
    return {
      path: location.pathname,
      heading: view ? view.textContent : null,
      status: document.querySelector('#shell-status').textContent,
      events: Array.from(document.querySelectorAll('#event-list li[data-event]'),
                         (li) => li.dataset.event),
      searchOpen: !document.querySelector('#search').hidden,
      kept: kept,
      note: document.querySelector('#events-note').textContent,
      toast: document.querySelector('#toast').hidden ? null : document.querySelector('#toast').textContent,
    };
  }
  addEventListener('load', function () {
    const started = Date.now();
    (function poll() {
      if (listed() > kept || Date.now() - started > 20000) {
        report('loaded', state());
        new MutationObserver(function () {
          if (!document.querySelector('#search').hidden) report('search', state());
        }).observe(document.querySelector('#search'), {attributes: true});
      } else {
        setTimeout(poll, 50);
      }
    })();
  });
})();
</script>)js";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DemoPortal : public ::testing::Test {
protected:
  void SetUp() override {
    // The program opens the production origin, which sends it on to the
    // demo on the staging origin.
    production.page("/",
                    "<!doctype html><script>location.replace('" + staging.url("/") + "')</script>");
    const std::filesystem::path site = DEMO_SITE;
    std::string index = read_file(site / "index.html");
    index.insert(index.rfind("</body>"), kProbe);
    for (const char* section : {"/", "/cards", "/expenses", "/transactions", "/funding",
                                "/receipts", "/support", "/settings/profile"}) {
      staging.page(section, index);
    }
    struct File {
      const char* path;
      const char* type;
    };
    for (File file :
         {File{"/app.css", "text/css"}, File{"/favicon.svg", "image/svg+xml"},
          File{"/js/app.js", "text/javascript"}, File{"/js/shell.js", "text/javascript"},
          File{"/js/data.js", "text/javascript"}}) {
      std::string body = read_file(site / (file.path + 1));
      std::string type = file.type;
      staging.route(file.path, [body, type](const HttpRequest&) {
        return HttpResponse{200, type, body, {}};
      });
    }
  }

  TestServer production{kProductionPort};
  TestServer staging{kStagingPort};
  App app;
};

TEST_F(DemoPortal, ListsPushEventsAndOpensSearchFromTheMenu) {
  app.start();
  auto loaded = staging.wait_report("loaded", 30s);
  ASSERT_TRUE(loaded) << app.stderr_text();
  EXPECT_EQ((*loaded)["path"], "/");
  EXPECT_EQ((*loaded)["heading"], "Good morning, Maya");
  EXPECT_EQ((*loaded)["status"], "Desktop app");
  // The page subscribed and asked for a registration; on this system the
  // program answers with a registration error, which the panel lists.
  EXPECT_EQ((*loaded)["kept"], 0);
  ASSERT_EQ((*loaded)["events"].size(), 1u) << loaded->dump() << app.stderr_text();
  EXPECT_EQ((*loaded)["events"][0], "apns-registration-error");
  EXPECT_FALSE((*loaded)["searchOpen"]);

  // View > Search (Cmd-K): the menu hands the page a synthetic keydown.
  ASSERT_TRUE(app.wait_window());
  app.key("ctrl+k");
  auto search = staging.wait_report("search");
  ASSERT_TRUE(search) << app.stderr_text();
  EXPECT_TRUE((*search)["searchOpen"]);
  EXPECT_EQ((*search)["path"], "/");

  // Go > Cards loads /cards; the event log lives on in the tab.
  app.key("Escape");
  app.key("ctrl+2");
  auto cards = staging.wait_report("loaded", 30s);
  ASSERT_TRUE(cards) << app.stderr_text();
  EXPECT_EQ((*cards)["path"], "/cards");
  EXPECT_EQ((*cards)["heading"], "Cards");
  EXPECT_EQ((*cards)["kept"], 1);
  EXPECT_EQ((*cards)["events"].size(), 2u) << cards->dump();
}

// A right-click on a transaction row opens the demo's native menu; choosing
// "Open receipt" with the pointer shows the receipts.
TEST_F(DemoPortal, TheTransactionRowMenuOpensTheReceipts) {
  std::string index = read_file(std::filesystem::path(DEMO_SITE) / "index.html");
  index.insert(index.rfind("</body>"), R"js(<script src="/harness.js"></script><script>
    addEventListener('load', () => setTimeout(async () => {
      const row = document.querySelector('tr[data-transaction]').getBoundingClientRect();
      const at = await quilby.invoke('window.inner_position');
      report('row', {x: at.x + row.left + 40, y: at.y + row.top + row.height / 2});
    }, 300));
    // The menu takes the keyboard focus from the page while it is open.
    document.addEventListener('contextmenu', () => {
      const poll = setInterval(() => {
        if (!document.hasFocus()) { clearInterval(poll); report('menu-open', true); }
      }, 20);
    });
    new MutationObserver(() => {
      if (location.pathname === '/receipts') {
        report('receipts', {heading: document.querySelector('#view h1').textContent,
                            toast: document.querySelector('#toast').textContent});
      }
    }).observe(document.querySelector('#view'), {childList: true});
  </script>)js");
  staging.page("/", index);
  app.start();
  auto row = staging.wait_report("row", 30s);
  ASSERT_TRUE(row) << app.stderr_text();
  auto window = app.wait_window();
  ASSERT_TRUE(window);
  const auto x = [](double v) { return std::to_string(static_cast<int>(v)); };
  run_command({"xdotool", "windowactivate", "--sync", *window});
  run_command({"xdotool", "mousemove", "--sync", x((*row)["x"]), x((*row)["y"]), "click", "3"});
  ASSERT_TRUE(staging.wait_report("menu-open")) << app.stderr_text();
  // "Open receipt" is the second item, below and right of the pointer.
  run_command({"xdotool", "mousemove", "--sync", x((*row)["x"].get<double>() + 50),
               x((*row)["y"].get<double>() + 50), "click", "1"});
  auto receipts = staging.wait_report("receipts");
  ASSERT_TRUE(receipts) << app.stderr_text();
  EXPECT_EQ((*receipts)["heading"], "Receipts");
  EXPECT_EQ((*receipts)["toast"], "Receipt for Figma, Dec 14");
}

} // namespace
} // namespace quilby::e2e
