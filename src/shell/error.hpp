#pragma once

#include <expected>
#include <string>

namespace quilby::shell {

// The one error type of the shell: a text that says what went wrong.
struct Error {
  std::string message;
};

template <class T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace quilby::shell
