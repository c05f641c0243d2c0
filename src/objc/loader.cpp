#include "objc/loader.hpp"

#include "objc/runtime.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace quilby::objc {

#if defined(QUILBY_OBJC_GNU_RUNTIME)

namespace {

struct Loader {
  // Held through an attempt to load, so that a second caller waits for its
  // outcome.
  std::mutex load_mutex;
  bool attempted = false;  // guarded by load_mutex
  // Guards the fields below; held only briefly, never while loading. Once
  // loaded is set, handle is no longer written and may be read without it.
  std::mutex state_mutex;
  bool failed = false;
  std::vector<void (*)()> tasks;
  void* handle = nullptr;
  std::atomic<bool> loaded{false};
};

Loader& loader() {
  static Loader* state = new Loader;  // lives as long as the process
  return *state;
}

// Set while this thread maps and initialises the library: the lookups its
// own initialisation makes find nothing of it yet, as when it is linked.
thread_local bool t_mapping = false;

}  // namespace

bool load_foundation() {
  Loader& state = loader();
  if (state.loaded.load(std::memory_order_acquire)) return true;
  if (t_mapping) return false;
  std::lock_guard load_lock(state.load_mutex);
  if (state.attempted) return state.loaded.load(std::memory_order_acquire);
  state.attempted = true;
  t_mapping = true;
  // RTLD_GLOBAL, as if linked. The blocks runtime, linked into the program,
  // comes first in the global scope, so its _Block_copy stays the one used,
  // by Foundation too.
  void* handle = dlopen(FOUNDATION_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  t_mapping = false;
  std::vector<void (*)()> tasks;
  {
    std::lock_guard lock(state.state_mutex);
    if (handle == nullptr) {
      state.failed = true;
      state.tasks.clear();
      return false;
    }
    state.handle = handle;
    state.loaded.store(true, std::memory_order_release);
    tasks.swap(state.tasks);
  }
  for (auto task : tasks) task();
  return true;
}

bool foundation_loaded() { return loader().loaded.load(std::memory_order_acquire); }

void* foundation_symbol(const char* name) {
  if (!load_foundation()) return nullptr;
  return dlsym(loader().handle, name);
}

void when_foundation_loaded(void (*task)()) {
  Loader& state = loader();
  {
    std::lock_guard lock(state.state_mutex);
    if (!state.loaded.load(std::memory_order_relaxed)) {
      if (!state.failed) state.tasks.push_back(task);
      return;
    }
  }
  task();
}

#else  // Apple: Foundation is linked.

bool load_foundation() { return true; }
bool foundation_loaded() { return true; }
void* foundation_symbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }
void when_foundation_loaded(void (*task)()) { task(); }

#endif

}  // namespace quilby::objc
