#pragma once
// Tasks for the main thread through Foundation's run loop.
//
// post_to_main_thread() hands the task to a task object (a class made at run
// time, holding the task as its state) with
// -performSelectorOnMainThread:withObject:waitUntilDone:modes: (NO, the
// common modes). The main thread's run loop runs it in those modes, so it
// runs under -[NSApplication run], while a menu tracks and while a modal
// panel is up, and under a plain -[NSRunLoop runMode:beforeDate:] too. It does not run on
// a GLib main loop. A task posted on the main thread is queued on its run
// loop (-[NSRunLoop performSelector:target:argument:order:modes:], the same
// modes), never run inside the call. Tasks posted from one thread run in the
// order posted.
//
// Each task runs inside an autorelease pool, behind the exception guard
// (guard.hpp). A task that never runs is destroyed with its task object.

#include <functional>

namespace quilby::objc {

// Queues the task. False, and the task is not run, when there is no
// Foundation to run it (Linux without GNUstep Base). Any thread.
bool post_to_main_thread(std::function<void()> task);

// Whether the calling thread is Foundation's main thread (+[NSThread
// isMainThread]); false without Foundation.
bool is_main_thread();

}  // namespace quilby::objc
