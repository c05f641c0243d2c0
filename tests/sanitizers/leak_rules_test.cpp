// The leak suppressions of a QUILBY_SANITIZE build (sanitizer_defaults.cpp)
// cover what a third-party library keeps for itself, and nothing that this
// project allocates, not even in code that a library calls (a method the
// Objective-C runtime runs, such as +initialize). Each case runs in a child
// process of its own, whose leak check at exit is read from its output.

#include <objc/runtime.h>
#include <objc/message.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

// Stored and dropped, so that the allocation has no reference left.
char* volatile g_dropped = nullptr;

Class make_root_class(const char* name) {
  Class cls = objc_allocateClassPair(Nil, name, 0);
  // A root class made at run time needs the class pointer as its first ivar.
  class_addIvar(cls, "isa", sizeof(Class), 3, "#");
  return cls;
}

// A class method that the runtime runs itself: it loses memory that this
// program allocated.
void project_initialize_that_leaks(id, SEL) {
  g_dropped = new char[4242];
  g_dropped = nullptr;
}

void answer(id, SEL) {}

// A method's function as the runtime stores it (through the plain function
// pointer type, which converts to and from any other).
template <class Function> IMP as_imp(Function* function) {
  return reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(function));
}

// This program's memory, lost inside a method that the runtime calls when
// the class gets its first message: must be reported.
void leak_in_runtime_callback() {
  Class cls = make_root_class("QuilbyLeakRulesCallback");
  class_addMethod(object_getClass(reinterpret_cast<id>(cls)), sel_registerName("initialize"),
                  as_imp(&project_initialize_that_leaks), "v@:");
  class_addMethod(object_getClass(reinterpret_cast<id>(cls)), sel_registerName("answer"),
                  as_imp(&answer), "v@:");
  objc_registerClassPair(cls);
  const SEL selector = sel_registerName("answer");
  const IMP imp = objc_msg_lookup(reinterpret_cast<id>(cls), selector);
  reinterpret_cast<void (*)(id, SEL)>(reinterpret_cast<void (*)()>(imp))(reinterpret_cast<id>(cls), selector);
}

// What the runtime keeps of classes and methods this program registers: the
// runtime's own tables, never freed until the process ends.
void runtime_tables() {
  Class cls = make_root_class("QuilbyLeakRulesTables");
  for (const char* name : {"first", "second", "third", "fourth"}) {
    class_addMethod(cls, sel_registerName(name), as_imp(&answer), "v@:");
  }
  objc_registerClassPair(cls);
  const SEL selector = sel_registerName("first");
  (void)objc_msg_lookup(reinterpret_cast<id>(cls), selector);
}

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run_case(const char* self, const char* name) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(name), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  Outcome outcome;
  if (spawned != 0) {
    close(pipe_fds[0]);
    return outcome;
  }
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) outcome.output.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view name = argv[1];
    if (name == "callback") leak_in_runtime_callback();
    if (name == "tables") runtime_tables();
    return 0;
  }
  int failures = 0;
  const Outcome callback = run_case(argv[0], "callback");
  if (callback.status == 0 || callback.output.find("leak of 4242 byte(s)") == std::string::npos) {
    std::fprintf(stderr, "FAILED: a leak in a method the runtime calls was not reported (status %d)\n%s\n",
                 callback.status, callback.output.c_str());
    ++failures;
  }
  const Outcome tables = run_case(argv[0], "tables");
  if (tables.status != 0 || tables.output.find("LeakSanitizer") != std::string::npos) {
    std::fprintf(stderr, "FAILED: the runtime's own tables were reported (status %d)\n%s\n", tables.status,
                 tables.output.c_str());
    ++failures;
  }
  if (failures == 0) std::fprintf(stderr, "leak rules: the callback's leak reported, the runtime's tables not\n");
  return failures == 0 ? 0 : 1;
}
