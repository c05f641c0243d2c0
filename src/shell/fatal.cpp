/*
 * Reports a fatal message on standard error and ends the process.
 */
#include "shell/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace quilby::shell {

void exit_with_error(std::string_view message) {
  // _Exit flushes nothing itself.
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace quilby::shell
