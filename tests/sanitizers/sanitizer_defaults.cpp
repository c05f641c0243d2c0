// The sanitizer runtimes' default options in a QUILBY_SANITIZE build, linked
// into every program (the tests, the programs the tests start, and the
// build's own generators). The runtimes read them before main(); ASAN_OPTIONS,
// LSAN_OPTIONS and UBSAN_OPTIONS in the environment still override them.

#ifndef QUILBY_SYMBOLIZER
#define QUILBY_SYMBOLIZER ""
#endif
#ifndef QUILBY_UBSAN_SUPPRESSIONS
#define QUILBY_UBSAN_SUPPRESSIONS ""
#endif

extern "C" {

// detect_stack_use_after_return=0: JavaScriptCore (the menu tests' script
// engine, and WebKit in the end-to-end programs) finds live objects by
// scanning the machine stack; with that check on, locals live in frames on the
// heap, out of its sight, and it would free objects still in use.
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_stack_use_after_return=0:strict_string_checks=1:check_initialization_order=1"
         ":detect_leaks=1" QUILBY_SYMBOLIZER;
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1" QUILBY_SYMBOLIZER QUILBY_UBSAN_SUPPRESSIONS;
}

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "print_suppressions=0";
}

// Leaks of third-party libraries only, each for its reason. A rule matches a
// leak when any frame of the allocation's stack matches it, so a rule that
// names a whole library also hides what this project allocates in code that
// the library calls (an Objective-C method the runtime or GNUstep runs, a
// callback). The Objective-C runtime's rules therefore name its own
// allocating functions, which call no code of this project;
// tests/sanitizers/leak_rules_test.cpp checks both sides. GNUstep Base is
// named as a library: its library carries no symbols for its internal
// functions, and the stacks of its allocations stop at its first frame (it is
// built without frame pointers), so no function of it can be named.
// Fontconfig and JavaScriptCore run no code of this project (no callbacks are
// handed to them), so their whole libraries are named.
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return
      // The GNU Objective-C runtime's allocator: the class, method and
      // dispatch tables it keeps until the process ends, for the classes of
      // the libraries it loads and for the classes this project registers.
      "leak:objc_malloc\n"
      // What the runtime keeps while it registers a library's classes at load.
      "leak:__objc_exec_class\n"
      // Method lists the runtime copies out for GNUstep Base, which keeps
      // them (this project copies none).
      "leak:class_copyMethodList\n"
      // GNUstep Base: the objects and tables its classes keep from their
      // +initialize (placeholders, shared instances, caches) until the
      // process ends.
      "leak:libgnustep-base.so\n"
      // Fontconfig's font and pattern caches, filled when GTK and WebKit lay
      // out text and never freed.
      "leak:libfontconfig.so\n"
      // JavaScriptCore's allocator keeps its process-wide heap structures
      // (WebKit in the end-to-end programs, the script engine of the menu
      // tests) until the process ends.
      "leak:libjavascriptcoregtk-6.0.so\n";
}

}  // extern "C"
