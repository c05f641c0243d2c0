#include "objc/main_thread.hpp"

#include "objc/classes.hpp"
#include "objc/runtime.hpp"

#include <utility>

namespace quilby::objc {

namespace {

using Task = std::function<void()>;

constinit Selector run_selector{"run"};
constinit Selector perform_selector{"performSelectorOnMainThread:withObject:waitUntilDone:"};
constinit Selector is_main_thread_selector{"isMainThread"};
constinit ClassRef thread_class{"NSThread"};

// Runs once: the task is taken out of the object first, so that it cannot
// run twice and is destroyed here, on the main thread.
void run_task(id self, SEL) {
  AutoreleasePool pool;
  Task* held = state_of<Task>(self);
  if (held == nullptr || !*held) return;
  Task task = std::exchange(*held, Task());
  task();
}

Class task_class() {
  static const Class cls = [] {
    Class superclass = ns_object_class();
    return superclass == Nil ? Nil
                             : define_class("QuilbyMainThreadTask", superclass,
                                            {method<&run_task>(run_selector.name())}, WITH_STATE);
  }();
  return cls;
}

}  // namespace

bool post_to_main_thread(std::function<void()> task) {
  AutoreleasePool pool;
  Class cls = task_class();
  if (cls == Nil) return false;
  Owned object = make_object<Task>(cls, std::move(task));
  if (!object) return false;
  // The run loop keeps the object (and so the task) until it has run.
  return guarded([&] {
    send<void, SEL, id, Bool>(object.get(), perform_selector, run_selector, nullptr,
                              to_bool(false));
    return true;
  });
}

bool is_main_thread() {
  return is_yes(send<Bool>(thread_class.find(), is_main_thread_selector));
}

}  // namespace quilby::objc
