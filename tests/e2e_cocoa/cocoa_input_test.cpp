// The user's input in the page on the Cocoa backend (GNUstep under X): real
// clicks and key presses in the window reach the downloads policy and the
// print policy; the download notice is read back from AppKit's views; the
// page's print() reaches GNUstep's real print panel as a sheet on the window.

#include "harness.hpp"

#include <filesystem>
#include <string>

namespace {

using namespace cocoa_e2e;
namespace fs = std::filesystem;

constexpr char PAGE[] = "http://127.0.0.1:47801/";
constexpr char PRINT_PANEL[] = "^Print Panel$";

// A home folder of its own: downloads land in its Downloads folder.
struct Home {
  Home() {
    char dir[] = "/tmp/quilby-cocoa-input-XXXXXX";
    if (::mkdtemp(dir) != nullptr) path = dir;
    fs::create_directories(path + "/Downloads");
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

// Clicks into the window at (x, y) from its content's top-left corner.
void click_at(int x, int y) {
  run_command(std::string("xdotool search --sync --name '") + WINDOW_NAME +
              "' windowactivate --sync mousemove --window %1 " + std::to_string(x) + " " +
              std::to_string(y) + " click 1");
}

std::size_t count_seam(const App& app, std::string_view seam);

// Waits until the program has taken one more input in the page than
// `before` (its record says so once the policies have it).
bool wait_page_input(const App& app, std::size_t before, Clock::duration timeout = 5s) {
  return app.wait_for([&](const json&) { return count_seam(app, "page-input") > before; }, timeout)
      .has_value();
}

// Clicks into the web view (the middle of the window's upper part), and
// waits until the program has taken the click.
void click_page(const App& app) {
  const std::size_t before = count_seam(app, "page-input");
  click_at(640, 200);
  ASSERT_TRUE(wait_page_input(app, before)) << "the click in the page did not reach the policies";
}

// The destinations WebKit was given, in order ("nil" for a refusal).
std::vector<std::string> destinations(const App& app) {
  std::vector<std::string> out;
  for (const json& call : app.calls("WKDownload", "destinationCompletionHandler")) {
    out.push_back(call["args"][0].get<std::string>());
  }
  return out;
}

std::size_t count_seam(const App& app, std::string_view seam) {
  std::size_t n = 0;
  for (const json& line : app.record()) n += line.value("seam", "") == seam ? 1 : 0;
  return n;
}

// Presses the window's button of that title and waits until its action is done.
void press_button(App& app, const std::string& title) {
  const std::size_t before = count_seam(app, "button-pressed");
  app.send({{"op", "press-button"}, {"title", title}});
  ASSERT_TRUE(app.wait_for([&](const json&) { return count_seam(app, "button-pressed") > before; }, 5s))
      << "no button " << title;
}

// The window's views as AppKit holds them, read after every command before.
json window_views(App& app) {
  const std::size_t before = app.record().size();
  app.send({{"op", "describe-window"}});
  std::optional<json> found;
  app.wait_for([&](const json&) {
    const auto lines = app.record();
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].value("seam", "") == "window-views") found = lines[i];
    }
    return found.has_value();
  });
  return found.value_or(json::object());
}


// Waits until n downloads have run to their end (the destination answered,
// the file placed or not, the notice shown).
bool wait_destinations(const App& app, std::size_t n) {
  return app
      .wait_for([&](const json&) {
        return count_seam(app, "download-done") >= n && destinations(app).size() >= n;
      }, 10s)
      .has_value();
}

void start_download(App& app, const std::string& name, const std::string& url) {
  app.send({{"op", "download"}, {"suggested", name}, {"content", "data of " + name}, {"url", url}});
}

// -- Downloads ---------------------------------------------------------------------

TEST(CocoaInput, AnUnaskedSecondDownloadIsRefusedWithItsNoticeUntilTheUserClicks) {
  Home home;
  App app(Environment{{"HOME", home.path}});
  app.wait_ready();
  app.send({{"op", "commit"}, {"url", PAGE}});

  start_download(app, "first.txt", PAGE + std::string("first.txt"));
  ASSERT_TRUE(wait_destinations(app, 1));
  start_download(app, "second.txt", PAGE + std::string("second.txt"));
  ASSERT_TRUE(wait_destinations(app, 2));
  EXPECT_NE(destinations(app)[0], "nil");
  EXPECT_EQ(destinations(app)[1], "nil") << "a download the page started on its own after one went through";
  json views = window_views(app);
  EXPECT_EQ(views["texts"], json::array({"Blocked a download the page started on its own. Nothing was saved."}))
      << views.dump();
  EXPECT_FALSE(fs::exists(home.path + "/Downloads/second.txt"));

  // A click on the notice's text, below the web view, is not in the page.
  const std::size_t inputs = count_seam(app, "page-input");
  click_at(40, 832 - 18);
  EXPECT_FALSE(wait_page_input(app, inputs, 1s)) << "a click outside the web view counted as the page's";
  start_download(app, "bar.txt", PAGE + std::string("bar.txt"));
  ASSERT_TRUE(wait_destinations(app, 3));
  EXPECT_EQ(destinations(app)[2], "nil") << "a click outside the web view let a download through";

  click_page(app);
  start_download(app, "third.txt", PAGE + std::string("third.txt"));
  ASSERT_TRUE(wait_destinations(app, 4));
  EXPECT_NE(destinations(app)[3], "nil") << "a click in the page lets one download through";
  start_download(app, "fourth.txt", PAGE + std::string("fourth.txt"));
  ASSERT_TRUE(wait_destinations(app, 5));
  EXPECT_EQ(destinations(app)[4], "nil") << "one download per click";

  // A key press in the page counts as the user's input too.
  const std::size_t before_key = count_seam(app, "page-input");
  App::press("a");
  ASSERT_TRUE(wait_page_input(app, before_key)) << "the key press in the page did not reach the policies";
  start_download(app, "fifth.txt", PAGE + std::string("fifth.txt"));
  ASSERT_TRUE(wait_destinations(app, 6));
  EXPECT_NE(destinations(app)[5], "nil") << "a key press in the page lets one download through";
  EXPECT_TRUE(fs::exists(home.path + "/Downloads/fifth.txt"));
}

TEST(CocoaInput, ALinkTheUserFollowedDownloadsEvenAfterTheUnaskedOneWasUsed) {
  Home home;
  App app(Environment{{"HOME", home.path}});
  app.wait_ready();
  app.send({{"op", "commit"}, {"url", PAGE}});
  start_download(app, "own.txt", PAGE + std::string("own.txt"));
  ASSERT_TRUE(wait_destinations(app, 1));

  // Followed by the page's script (type other): not asked for by the user.
  app.send({{"op", "navigation-action"}, {"url", PAGE + std::string("other.txt")}, {"navigation_type", -1}});
  start_download(app, "other.txt", PAGE + std::string("other.txt"));
  ASSERT_TRUE(wait_destinations(app, 2));
  // A link the user activated, and a form the user sent.
  app.send({{"op", "navigation-action"}, {"url", PAGE + std::string("link.txt")}, {"navigation_type", 0}});
  app.send({{"op", "navigation-action"}, {"url", PAGE + std::string("form.txt")}, {"navigation_type", 1}});
  start_download(app, "link.txt", PAGE + std::string("link.txt"));
  ASSERT_TRUE(wait_destinations(app, 3));
  start_download(app, "form.txt", PAGE + std::string("form.txt"));
  ASSERT_TRUE(wait_destinations(app, 4));
  EXPECT_EQ(destinations(app)[1], "nil") << "a navigation the page's script started";
  EXPECT_NE(destinations(app)[2], "nil") << "a link the user followed";
  EXPECT_NE(destinations(app)[3], "nil");
  EXPECT_TRUE(fs::exists(home.path + "/Downloads/link.txt"));
  EXPECT_TRUE(fs::exists(home.path + "/Downloads/form.txt"));
}

// WebKit may report a transfer that broke off midway as finished: a file
// shorter than the response announced is not saved.
TEST(CocoaInput, AFileShorterThanAnnouncedIsNotSaved) {
  Home home;
  App app(Environment{{"HOME", home.path}});
  app.wait_ready();
  app.send({{"op", "commit"}, {"url", PAGE}});
  app.send({{"op", "download"}, {"suggested", "report.pdf"}, {"content", "only the start"},
            {"url", PAGE + std::string("report.pdf")}, {"announced", 4096}});
  ASSERT_TRUE(wait_destinations(app, 1));
  ASSERT_NE(destinations(app)[0], "nil");
  const json shown = window_views(app);
  EXPECT_EQ(shown["texts"], json::array({"Could not download \u201creport.pdf\u201d: the transfer ended after 14 "
                                         "of 4096 bytes. Nothing was saved."}))
      << shown.dump();
  EXPECT_EQ(shown["buttons"], json::array({"Close"}));
  // Nothing in the folder: not the file, not the private folder it was written in.
  EXPECT_TRUE(fs::is_empty(home.path + "/Downloads"));
}

TEST(CocoaInput, TheNoticeSaysWhereTheFileWentAndShortensTheWebView) {
  Home home;
  App app(Environment{{"HOME", home.path}});
  app.wait_ready();
  app.send({{"op", "commit"}, {"url", PAGE}});
  const json before = window_views(app);
  ASSERT_EQ(before["webview"], json::array({0.0, 0.0, 1280.0, 832.0})) << before.dump();

  start_download(app, "statement.csv", PAGE + std::string("statement.csv"));
  ASSERT_TRUE(wait_destinations(app, 1));
  const json shown = window_views(app);
  EXPECT_EQ(shown["texts"], json::array({"Saved \u201cstatement.csv\u201d in " + home.path + "/Downloads"}))
      << shown.dump();
  EXPECT_EQ(shown["buttons"], json::array({"Close", "Open folder"}));
  // The bar is at the bottom (AppKit's y upwards): the web view starts above it.
  const json webview = shown["webview"];
  EXPECT_EQ(webview[2], 1280.0);
  EXPECT_GT(webview[1].get<double>(), 0.0);
  EXPECT_EQ(webview[1].get<double>() + webview[3].get<double>(), 832.0) << shown.dump();
  // webview.size says the same to the page.
  EXPECT_EQ(app.value("webview.size"), json({{"width", 1280.0}, {"height", webview[3].get<double>()}}));

  press_button(app, "Open folder");
  const auto folder = app.wait_seam("open-folder", 5s);
  ASSERT_TRUE(folder);
  EXPECT_EQ((*folder)["path"], home.path + "/Downloads/statement.csv");

  // A second one replaces the notice; Close gives the web view its height back.
  click_page(app);
  start_download(app, "statement.csv", PAGE + std::string("statement.csv"));
  ASSERT_TRUE(wait_destinations(app, 2));
  const json again = window_views(app);
  EXPECT_EQ(again["texts"], json::array({"Saved \u201cstatement (1).csv\u201d in " + home.path + "/Downloads"}));
  EXPECT_EQ(again["webview"], webview);
  press_button(app, "Close");
  const json closed = window_views(app);
  EXPECT_EQ(closed["texts"], json::array());
  EXPECT_EQ(closed["webview"], json::array({0.0, 0.0, 1280.0, 832.0}));
}

// -- Printing ------------------------------------------------------------------------

bool print_panel_shown(Clock::duration wait) {
  const auto until = Clock::now() + wait;
  do {
    if (!run_command(std::string("xdotool search --onlyvisible --name '") + PRINT_PANEL + "'").empty()) {
      std::this_thread::sleep_for(300ms);  // drawn and taking clicks
      return true;
    }
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < until);
  return false;
}

// Clicks the panel's Cancel button, pressed and released as a hand does.
// It is the fourth button of GNUstep's print panel's bottom row, 130 points
// from its right edge and 19 above its bottom (GNUstep makes the panel
// taller when it shows it again: counted from the bottom right).
void cancel_print_panel() {
  std::string id = run_command(std::string("xdotool search --onlyvisible --name '") + PRINT_PANEL + "'");
  id = id.substr(0, id.find('\n'));
  const std::string geometry = run_command("xdotool getwindowgeometry --shell " + id);
  const auto number = [&](const std::string& key) {
    const auto at = geometry.find(key + "=");
    return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + key.size() + 1);
  };
  run_command("xdotool mousemove --window " + id + " " + std::to_string(number("WIDTH") - 130) + " " +
              std::to_string(number("HEIGHT") - 19));
  run_command("xdotool mousedown 1");
  std::this_thread::sleep_for(200ms);
  run_command("xdotool mouseup 1");
}

void page_print(App& app, bool main_frame) {
  app.send({{"op", "page-print"}, {"main_frame", main_frame}});
}

bool wait_print_returned(const App& app, std::size_t n) {
  return app.wait_for([&](const json&) { return count_seam(app, "page-print-returned") >= n; }, 10s)
      .has_value();
}

TEST(CocoaInput, PrintFromTheMainFrameRunsThePanelOnceAndACancelHoldsItUntilAClick) {
  App app;
  app.wait_ready();
  app.send({{"op", "commit"}, {"url", PAGE}});
  // The page's print goes to a handler of the shell's, in the page's world.
  const auto handlers = app.calls("WKUserContentController", "addScriptMessageHandler:name:");
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0]["args"][1], "quilbyPrint");

  // A sub-frame's print does nothing.
  page_print(app, false);
  ASSERT_TRUE(wait_print_returned(app, 1));
  EXPECT_TRUE(app.calls("WKWebView", "printOperationWithPrintInfo:").empty());
  EXPECT_FALSE(print_panel_shown(500ms));

  // The main frame's opens the panel on the window, once.
  page_print(app, true);
  ASSERT_TRUE(print_panel_shown(10s));
  EXPECT_EQ(app.calls("WKWebView", "printOperationWithPrintInfo:").size(), 1u);
  // One panel at a time: a print while it is up returns at once.
  page_print(app, true);
  ASSERT_TRUE(wait_print_returned(app, 2));
  EXPECT_EQ(app.calls("WKWebView", "printOperationWithPrintInfo:").size(), 1u);
  cancel_print_panel();
  ASSERT_TRUE(wait_print_returned(app, 3)) << "the panel did not close on Cancel";

  // Cancelled: the page's next print opens nothing.
  page_print(app, true);
  ASSERT_TRUE(wait_print_returned(app, 4));
  EXPECT_EQ(app.calls("WKWebView", "printOperationWithPrintInfo:").size(), 1u);
  EXPECT_FALSE(print_panel_shown(500ms));

  // Until the user clicks in the page.
  click_page(app);
  page_print(app, true);
  ASSERT_TRUE(print_panel_shown(10s));
  EXPECT_EQ(app.calls("WKWebView", "printOperationWithPrintInfo:").size(), 2u);
  cancel_print_panel();
  ASSERT_TRUE(wait_print_returned(app, 5));
}

TEST(CocoaInput, QuittingClosesAnOpenPrintPanel) {
  App app;
  app.wait_ready();
  app.send({{"op", "commit"}, {"url", PAGE}});
  page_print(app, true);
  ASSERT_TRUE(print_panel_shown(10s));
  // SIGTERM ends the program as Quit does, the panel first.
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(10s), 0);
  EXPECT_EQ(count_seam(app, "page-print-returned"), 1u);
}

TEST(CocoaInput, OnMacOs1015PrintDoesNothing) {
  App app(Environment{{"QUILBY_E2E_COCOA_MACOS", "10.15"}});
  app.wait_ready();
  app.send({{"op", "commit"}, {"url", PAGE}});
  page_print(app, true);
  ASSERT_TRUE(wait_print_returned(app, 1));
  EXPECT_EQ(count_seam(app, "no-handler"), 0u);
  EXPECT_TRUE(app.calls("WKWebView", "printOperationWithPrintInfo:").empty());
  EXPECT_FALSE(print_panel_shown(500ms));
}

}  // namespace
