#pragma once
// Hooks that only the end-to-end test program uses (tests/e2e/app_main.cpp).
// The shipped program never calls them, so they change nothing there.

#include <functional>
#include <string>

namespace quilby::shell::gtk {

// Called each time the shell shows a download notice in a window, with what
// the window then shows besides the page and the menu bar, read from its
// widgets: the texts of its labels, then its buttons in brackets.
void observe_download_notices(std::function<void(const std::string&)> observer);

// From now on a print started by a page goes to a PDF file at this path through
// the shell's own print path, without showing the print dialog.
void print_to_file_without_dialog(std::string pdf_path);

}  // namespace quilby::shell::gtk
