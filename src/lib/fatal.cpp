#include "lib/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace quilby {

void fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::exit(EXIT_FAILURE);
}

}  // namespace quilby
