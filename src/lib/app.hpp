#pragma once

#include "lib/portal_url.hpp"
#include "shell/shell.hpp"

namespace quilby {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_WINDOW_TITLE = "Quilby Portal";

// The start-up sequence: registers the application's hooks with the shell,
// builds the application from its build-time record and runs it. Never returns.
[[noreturn]] void run_shell();

// The set-up step, run once by the shell when the application has finished
// launching: the main window, the menu bar, the push hooks, the menu handler.
shell::Result<> set_up_shell(shell::ShellApp& app);

// Opens the window labelled "main" at the portal address.
shell::Result<> open_main_window(const shell::ShellApp& app, PortalUrl portal_url);

}  // namespace quilby
