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

// Leaks of third-party libraries only, each for its reason; a leak whose stack
// reaches this project's code is still reported unless a library below owns
// the allocation.
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return
      // The GNU Objective-C runtime keeps its class tables (allocated while
      // the runtime registers the modules at load) until the process ends.
      "leak:libobjc.so\n"
      // GNUstep Base (loaded on demand) keeps what it allocates while it
      // starts up (its class and string tables) until the process ends.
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
