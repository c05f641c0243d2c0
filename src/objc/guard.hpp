#pragma once
// The boundary between the Objective-C runtime and C++.
//
// No exception may cross it in either direction. Every entry from the
// runtime into C++ (a method made with classes.hpp, a block made with
// blocks.hpp, a main-thread task) runs inside guarded(): a C++ exception or
// an Objective-C exception (an NSException raised by code the method called;
// on GCC's runtime it unwinds as a foreign exception, on Apple's 64-bit
// runtime as a C++ one, and catch (...) takes both) stops there, the entry
// answers a zero result, and the boundary's observer hears of it. Without
// this, the exception would unwind through the runtime's and the toolkit's
// frames, which are not written for it, or end the program at a noexcept
// frame.

#include <string>
#include <type_traits>
#include <utility>

namespace quilby::objc {

// What was caught at the boundary.
struct CaughtException {
  // A C++ exception. On GCC's runtime an Objective-C exception is not one; on
  // Apple's 64-bit runtime it is (of another type than std::exception).
  bool cpp = false;
  std::string what;  // std::exception::what(), or a fixed text for the others
};

// Called, on the thread of the entry, for every exception caught at the
// boundary; none by default. The observer runs inside the catch handler and
// must not throw. Returns the previous observer.
using ExceptionObserver = void (*)(const CaughtException&);
ExceptionObserver set_exception_observer(ExceptionObserver observer);

namespace guard_detail {
void report_current_exception() noexcept;
}

// Runs `body` and returns its result, or a zero result of its type when it
// threw. Never throws.
template <class Body> auto guarded(Body&& body) noexcept -> std::invoke_result_t<Body> {
  using R = std::invoke_result_t<Body>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<Body>(body)();
      return;
    } else {
      return std::forward<Body>(body)();
    }
  } catch (...) {
    guard_detail::report_current_exception();
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace quilby::objc
