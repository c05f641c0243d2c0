#include "objc/guard.hpp"

#include <atomic>
#include <exception>

namespace quilby::objc {

namespace {
std::atomic<ExceptionObserver> g_observer{nullptr};
}  // namespace

ExceptionObserver set_exception_observer(ExceptionObserver observer) {
  return g_observer.exchange(observer, std::memory_order_acq_rel);
}

namespace guard_detail {

void report_current_exception() noexcept {
  ExceptionObserver observer = g_observer.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  CaughtException caught;
  // A foreign exception (an Objective-C one on GCC's runtime) has no C++
  // handle: current_exception() gives none, and it is not rethrown here.
  const std::exception_ptr current = std::current_exception();
  caught.cpp = current != nullptr;
  if (!caught.cpp) {
    caught.what = "an Objective-C exception";
  } else {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      caught.what = error.what();
    } catch (...) {
      caught.what = "a C++ exception of another type";
    }
  }
  observer(caught);
}

}  // namespace guard_detail

}  // namespace quilby::objc
