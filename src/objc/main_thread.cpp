#include "objc/main_thread.hpp"

#include "objc/classes.hpp"
#include "objc/foundation.hpp"
#include "objc/loader.hpp"
#include "objc/runtime.hpp"

#include <utility>

namespace quilby::objc {

namespace {

using Task = std::function<void()>;

constinit Selector run_selector{"run"};
constinit Selector perform_selector{"performSelectorOnMainThread:withObject:waitUntilDone:modes:"};
constinit Selector is_main_thread_selector{"isMainThread"};
constinit Selector current_run_loop_selector{"currentRunLoop"};
constinit Selector perform_on_run_loop_selector{"performSelector:target:argument:order:modes:"};
constinit ClassRef thread_class{"NSThread"};
constinit ClassRef run_loop_class{"NSRunLoop"};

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

// The modes a task posted on the main thread runs in: the common modes.
// Apple's run loop takes NSRunLoopCommonModes for them; GNUstep's does not
// (a task queued for it never runs), so there they are named: the default
// mode and AppKit's modal-panel and event-tracking modes (mode names are
// compared as strings). Kept for the life of the process.
id main_thread_modes() {
  static const id modes = [] {
    AutoreleasePool pool;
#if defined(QUILBY_OBJC_APPLE_RUNTIME)
    const auto* common = static_cast<const id*>(foundation_symbol("NSRunLoopCommonModes"));
    if (common == nullptr) return id{nullptr};
    return retain(make_array({common, 1}));
#else
    const auto* default_mode = static_cast<const id*>(foundation_symbol("NSDefaultRunLoopMode"));
    if (default_mode == nullptr) return id{nullptr};
    const id names[] = {*default_mode, make_string("NSModalPanelRunLoopMode"),
                        make_string("NSEventTrackingRunLoopMode")};
    return retain(make_array(names));
#endif
  }();
  return modes;
}

// Queues the task object's run on the current thread's run loop.
bool queue_on_this_run_loop(id object) {
  id modes = main_thread_modes();
  if (modes == nullptr) return false;
  id run_loop = send(run_loop_class.find(), current_run_loop_selector);
  if (run_loop == nullptr) return false;
  // The run loop keeps the object (and so the task) until it has run.
  send<void, SEL, id, id, unsigned long, id>(run_loop, perform_on_run_loop_selector,
                                             run_selector, object, nullptr, 0, modes);
  return true;
}

}  // namespace

bool post_to_main_thread(std::function<void()> task) {
  AutoreleasePool pool;
  Class cls = task_class();
  if (cls == Nil) return false;
  Owned object = make_object<Task>(cls, std::move(task));
  if (!object) return false;
  return guarded([&] {
    // On the main thread GNUstep runs -performSelectorOnMainThread:... at
    // once, even when not told to wait: a task posted there is queued on the
    // run loop instead, so that it never runs inside its poster.
    if (is_main_thread()) return queue_on_this_run_loop(object.get());
    // The main thread's run loop keeps the object (and so the task) until it
    // has run. The modes are named: GNUstep's own choice for this call
    // without them is its default mode alone, where a menu that tracks or a
    // modal panel never looks.
    id modes = main_thread_modes();
    if (modes == nullptr) return false;
    send<void, SEL, id, Bool, id>(object.get(), perform_selector, run_selector, nullptr,
                                  to_bool(false), modes);
    return true;
  });
}

bool is_main_thread() {
  return is_yes(send<Bool>(thread_class.find(), is_main_thread_selector));
}

}  // namespace quilby::objc
