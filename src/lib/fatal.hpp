#pragma once

#include <string_view>

namespace quilby {

// Ends the process at a start-up failure: the message and a line break on the
// standard error stream, then a failure exit status (shell::exit_with_error).
[[noreturn]] void fatal(std::string_view message);

}  // namespace quilby
