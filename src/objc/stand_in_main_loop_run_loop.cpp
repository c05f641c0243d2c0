// The stand-ins' main loop in a build for another backend: the main thread's
// run loop, which -[NSApplication run] serves.
#include "objc/main_thread.hpp"
#include "objc/stand_ins.hpp"

#include <utility>

namespace quilby::objc {

void stand_in_default_post(std::function<void()> task) {
  (void)post_to_main_thread(std::move(task));
}

}  // namespace quilby::objc
