// Printing from a portal page: the print dialog opens over the window, and
// printing to a file writes a PDF of the page.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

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

}  // namespace
}  // namespace quilby::e2e
