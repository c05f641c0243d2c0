/*
 * Passes the message unchanged to shell::exit_with_error.
 */
#include "lib/fatal.hpp"

#include "shell/fatal.hpp"

namespace quilby {

void fatal(std::string_view message) { shell::exit_with_error(message); }

}  // namespace quilby
