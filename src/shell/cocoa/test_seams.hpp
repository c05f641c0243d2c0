#pragma once
// Hooks that only the end-to-end test program uses (tests/e2e_cocoa/app_main.cpp).
// The shipped program never sets them, so they change nothing there.

#include "objc/encoding.hpp"
#include "objc/runtime.hpp"

#include <functional>
#include <string>

namespace quilby::shell::cocoa {

// Called with each window the shell has just shown (an NSWindow).
void observe_windows_shown(std::function<void(id window)> observer);
// Called with the application's main menu (an NSMenu) each time the shell has
// installed a bar.
void observe_main_menu(std::function<void(id menu)> observer);
// -- Pop-up menus and file inputs --
// Called with each page menu (an NSMenu) about to open as a pop-up menu over
// the web view `view`, at `at` in the view's coordinates.
void observe_popups(std::function<void(id menu, id view, objc::Point at)> observer);
// Called with each open panel (an NSOpenPanel) about to run for a file input.
void observe_open_panels(std::function<void(id panel)> observer);

// -- The user's input, downloads and printing --------------------------------
// Called with the file (or folder) a download notice's "Open folder" asked
// the system's file manager to show, and whether the system said it did.
void observe_open_folder(std::function<void(const std::string& path, bool shown)> observer);
// Called each time the user's input in a page reached the policies.
void observe_page_input(std::function<void()> observer);

}  // namespace quilby::shell::cocoa
