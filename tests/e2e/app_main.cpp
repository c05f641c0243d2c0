// The entry of the end-to-end program: the application as it ships, plus the
// push control channel through which tests act as the system's push service,
// and two test hooks of the GTK backend:
//   - every download notice is also written to standard error as a line
//     "quilby-e2e download notice: <text>";
//   - with QUILBY_E2E_PRINT_TO_FILE=<path> in the environment, a print started
//     by a page writes a PDF there instead of showing the print dialog.

#include "lib/app.hpp"
#include "push_control.hpp"
#include "shell/gtk/test_seams.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  quilby::e2e::start_push_control();
  quilby::shell::gtk::observe_download_notices([](const std::string& text) {
    std::fprintf(stderr, "quilby-e2e download notice: %s\n", text.c_str());
    std::fflush(stderr);
  });
  if (const char* pdf = std::getenv("QUILBY_E2E_PRINT_TO_FILE")) {
    quilby::shell::gtk::print_to_file_without_dialog(pdf);
  }
  quilby::run_shell();
}
