#include "objc/loader.hpp"

#include "objc/runtime.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace quilby::objc {

#if defined(QUILBY_OBJC_GNU_RUNTIME)

namespace {

struct Loader {
  // Held through an attempt to load, so that a second caller waits for its
  // outcome.
  std::mutex load_mutex;
  bool attempted = false;  // guarded by load_mutex
  // Written once, under load_mutex, before loaded is set; read after it.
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
  if (handle == nullptr) return false;
  state.handle = handle;
  state.loaded.store(true, std::memory_order_release);
  AutoreleasePool::open_waiting_pools();
  return true;
}

bool foundation_loaded() { return loader().loaded.load(std::memory_order_acquire); }

void* foundation_symbol(const char* name) {
  if (!load_foundation()) return nullptr;
  return dlsym(loader().handle, name);
}

#else  // Apple: Foundation is linked.

bool load_foundation() { return true; }
bool foundation_loaded() { return true; }
void* foundation_symbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

#endif

}  // namespace quilby::objc
