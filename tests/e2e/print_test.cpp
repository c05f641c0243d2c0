// Printing from a portal page: the print dialog opens over the window, and
// printing to a file writes a PDF of the page.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <thread>

// Last: Xlib defines macros (True, None, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace quilby::e2e {
namespace {

constexpr std::uint16_t kPortalPort = 47801;

std::string page(std::string_view how) {
  return R"(<!doctype html><html><head><meta charset=utf-8><script src=/harness.js></script>
<title>Statement</title></head><body><h1>Statement March 2024</h1>
<p>Card ending 4242: total due 1,234.56 EUR</p><script>
addEventListener('load', () => setTimeout(() => {
  )" + std::string(how) + R"(;
  report('printed', true);
}, 200));
</script></body></html>)";
}

// The text of a PDF file, or empty while it is missing or incomplete.
std::string pdf_text(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || info.st_size == 0) return {};
  auto result = run_command({"pdftotext", "-q", path, "-"});
  return result.status == 0 ? result.output : std::string();
}

// The print dialog of the program, shown on the screen, or empty.
std::string print_dialog(const App& app) {
  auto found = run_command({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                            std::to_string(app.pid()), "--name", "^Print$"});
  return found.status == 0 ? found.output.substr(0, found.output.find('\n')) : std::string();
}

// Sends a window what the window manager sends when its title bar's close
// button is pressed: the WM_DELETE_WINDOW protocol message.
bool send_delete_window(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return sent != 0;
}

// A page that asks for the print dialog again whenever print() returns (the
// dialog closed, or the print was refused), and on every click and key press.
constexpr char kInsistingPage[] = R"(<!doctype html><html><head><meta charset=utf-8>
<script src=/harness.js></script><title>Statement</title></head><body>
<h1>Statement March 2024</h1><script>
let asked = 0;
// The report goes out before print() holds the page.
const ask = (why) => report('asked', {why: why, n: ++asked}).then(() => {
  window.print();
  setTimeout(() => ask('closed'), 200);
});
addEventListener('click', () => ask('click'));
addEventListener('keydown', () => ask('key'));
addEventListener('load', () => setTimeout(() => ask('load'), 200));
</script></body></html>)";

// Waits for the page to ask for a print for this reason, passing over others.
bool wait_asked(TestServer& server, std::string_view why, std::chrono::milliseconds timeout = 10s) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    const auto asked = server.wait_report("asked", left);
    if (asked && (*asked)["why"] == why) return true;
  }
  return false;
}

class PrintTest : public ::testing::Test {
protected:
  TestServer portal{kPortalPort};
};

// Through the shell's own print path, set to print to a file: the PDF holds
// the page's text, whichever way the page started the print, and the page
// goes on running.
TEST_F(PrintTest, APrintStartedByThePageWritesAPdfOfIt) {
  for (const std::string_view how : {"window.print()", "document.execCommand('print')"}) {
    SCOPED_TRACE(how);
    App app;
    const std::string pdf = app.root() + "/statement.pdf";
    app.set_env("QUILBY_E2E_PRINT_TO_FILE", pdf);
    portal.clear_reports();
    portal.page("/", page(how));
    app.start();
    ASSERT_TRUE(portal.wait_report("printed")) << app.stderr_text();
    std::string text;
    EXPECT_TRUE(wait_until([&] { return (text = pdf_text(pdf)).find("1,234.56") != std::string::npos; },
                           20s))
        << "PDF text: " << text << "\n" << app.stderr_text();
    EXPECT_NE(text.find("Statement March 2024"), std::string::npos) << text;
    EXPECT_NE(text.find("Card ending 4242: total due 1,234.56 EUR"), std::string::npos) << text;
  }
}

// Without that setting, window.print() opens the system's print dialog at
// once, as a dialog of the program's window.
TEST_F(PrintTest, WindowPrintOpensThePrintDialogOverTheWindow) {
  App app;
  portal.page("/", page("window.print()"));
  app.start();
  auto window = app.wait_window();
  ASSERT_TRUE(window) << app.stderr_text();
  std::string dialog;
  EXPECT_TRUE(wait_until(
      [&] {
        auto found = run_command({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                  std::to_string(app.pid()), "--name", "^Print$"});
        dialog = found.status == 0 ? found.output.substr(0, found.output.find('\n')) : "";
        return !dialog.empty();
      },
      10s))
      << app.stderr_text();
  ASSERT_FALSE(dialog.empty());
  // Its parent is the program's window.
  auto transient = run_command({"xprop", "-id", dialog, "WM_TRANSIENT_FOR"});
  char parent_hex[32];
  std::snprintf(parent_hex, sizeof parent_hex, "0x%lx", std::stoul(*window));
  EXPECT_NE(transient.output.find(parent_hex), std::string::npos)
      << transient.output << " (window " << parent_hex << ")";
  // An open dialog does not keep the program from quitting.
  EXPECT_EQ(app.stop(5s), 0);
}


// Once the user has cancelled the dialog, the page cannot bring it back by
// itself: print() is refused until the user clicks or presses a key in the
// page. Then the page may print again, once more.
TEST_F(PrintTest, ACancelledDialogStaysClosedUntilTheUserActsInThePage) {
  App app;
  portal.page("/", kInsistingPage);
  app.start();
  const auto window = app.wait_window();
  ASSERT_TRUE(window) << app.stderr_text();
  std::string dialog;
  ASSERT_TRUE(wait_until([&] { return !(dialog = print_dialog(app)).empty(); }, 10s))
      << app.stderr_text();
  ASSERT_TRUE(wait_asked(portal, "load"));
  const auto cancel = [&] {
    run_command({"xdotool", "windowactivate", "--sync", dialog});
    run_command({"xdotool", "key", "Escape"});
    return wait_until([&] { return print_dialog(app).empty(); }, 5s);
  };
  // The dialog does not come back while the page keeps asking.
  const auto stays_closed = [&] {
    bool reopened = false;
    for (auto end = Clock::now() + 2s; Clock::now() < end && !reopened;) {
      reopened = !print_dialog(app).empty();
      std::this_thread::sleep_for(100ms);
    }
    return !reopened;
  };
  struct Step {
    const char* gesture;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"click", [&] {
         run_command({"xdotool", "mousemove", "--window", *window, "300", "300", "click", "1"});
       }},
      {"key", [&] { app.key("space"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.gesture);
    ASSERT_TRUE(cancel()) << "the dialog did not close on Escape";
    ASSERT_TRUE(wait_asked(portal, "closed")) << "the page did not ask again";
    EXPECT_TRUE(stays_closed()) << "the page brought the dialog back by itself";
    // The gesture lets the page print once more: the dialog opens for
    // whichever of its asks comes first, often the one it keeps making
    // rather than the one its own click handler makes (that handler then
    // waits behind the open dialog). The gesture is made again while no
    // dialog came: under a loaded machine the window manager may still be
    // busy with the closed one.
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
      step.act();
      opened = wait_until([&] { return !(dialog = print_dialog(app)).empty(); }, 5s);
    }
    EXPECT_TRUE(opened) << "the dialog did not open for the page after a " << step.gesture;
  }
  EXPECT_EQ(app.stop(5s), 0);
}

// While the dialog is up, closing the program's window, Close Window and
// Quit (its menu item or its keys) end the program as they do without the
// dialog.
TEST_F(PrintTest, ClosingTheWindowOrQuittingWinsOverAnOpenDialog) {
  struct Case {
    const char* name;
    std::function<bool(App&, const std::string& window)> act;
  };
  const Case cases[] = {
      {"the title bar's close button (WM_DELETE_WINDOW)",
       [](App&, const std::string& window) { return send_delete_window(window); }},
      {"Close Window in the menu",
       [](App& app, const std::string&) { return app.activate_action("menu-close-window"); }},
      {"Quit in the menu",
       [](App& app, const std::string&) { return app.activate_action("menu-quit"); }},
      {"Quit's keys, pressed in the dialog",
       [](App& app, const std::string&) {
         const std::string dialog = print_dialog(app);
         run_command({"xdotool", "windowactivate", "--sync", dialog});
         return run_command({"xdotool", "key", "ctrl+q"}).status == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    portal.clear_reports();
    portal.page("/", kInsistingPage);
    app.start();
    const auto window = app.wait_window();
    ASSERT_TRUE(window) << app.stderr_text();
    ASSERT_TRUE(wait_until([&] { return !print_dialog(app).empty(); }, 10s)) << app.stderr_text();
    ASSERT_TRUE(c.act(app, *window));
    EXPECT_EQ(app.wait_exit(10s), 0) << app.stderr_text();
  }
}

}  // namespace
}  // namespace quilby::e2e
