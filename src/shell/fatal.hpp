#pragma once

#include <string_view>

namespace quilby::shell {

// Ends the process at a failure it cannot go on from, the same way wherever
// that happens (at start-up, or inside the main loop in a signal handler):
// the message and a line break on the standard error stream, both standard
// streams flushed, then a failure exit status. Nothing else runs after it: no
// exit handlers or static destructors, which could otherwise tear down
// objects that the main loop below the caller still uses.
[[noreturn]] void exit_with_error(std::string_view message);

}  // namespace quilby::shell
