#include "objc/runtime.hpp"

#include "objc/loader.hpp"

#include <cstdio>
#include <cstdlib>

#if defined(QUILBY_OBJC_APPLE_RUNTIME)
extern "C" {
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* pool);
}
#endif

namespace quilby::objc {

namespace {

#if defined(QUILBY_OBJC_GNU_RUNTIME)
constinit Selector alloc_selector{"alloc"};
constinit Selector init_selector{"init"};
constinit Selector drain_selector{"drain"};
constinit ClassRef autorelease_pool_class{"NSAutoreleasePool"};

// Set while this thread defines a class of the program's own
// (ClassDefinitionScope).
thread_local bool t_defining_class = false;

// The runtime asks this for every class it does not know: Foundation's
// classes are known once Foundation is loaded (see loader.hpp).
Class find_after_loading(const char* name) {
  if (t_defining_class || !load_foundation()) return Nil;
  return objc_lookUpClass(name);
}

// Set before main, so that no lookup can come first; it only stores a pointer.
[[maybe_unused]] const bool g_unknown_class_handler_set =
    (objc_setGetUnknownClassHandler(&find_after_loading), true);
#endif

}  // namespace

SEL Selector::get() const {
  SEL selector = m_selector.load(std::memory_order_acquire);
  if (selector == nullptr) {
    // sel_registerName gives the same selector for the same name on every
    // thread, so a race here stores the same value twice.
    selector = sel_registerName(m_name);
    m_selector.store(selector, std::memory_order_release);
  }
  return selector;
}

Class ClassRef::find() const {
  Class cls = m_class.load(std::memory_order_acquire);
  if (cls == nullptr) {
    cls = objc_getClass(m_name);
    if (cls != nullptr) m_class.store(cls, std::memory_order_release);
  }
  return cls;
}

Class ClassRef::require() const {
  Class cls = find();
  if (cls == nullptr) fail_missing_class(m_name);
  return cls;
}

#if defined(QUILBY_OBJC_GNU_RUNTIME)
ClassDefinitionScope::ClassDefinitionScope() : m_outer(t_defining_class) {
  t_defining_class = true;
}

ClassDefinitionScope::~ClassDefinitionScope() { t_defining_class = m_outer; }
#else
ClassDefinitionScope::ClassDefinitionScope() : m_outer(false) {}

ClassDefinitionScope::~ClassDefinitionScope() = default;
#endif

void fail_missing_class(const char* name) {
  std::fflush(stdout);
  std::fprintf(stderr, "Class with name %s could not be found\n", name);
  std::fflush(stderr);
  // No exit handlers or static destructors: this can happen inside the
  // toolkit's main loop, where tearing the libraries down is not safe.
  std::_Exit(EXIT_FAILURE);
}

bool responds_to(id object, SEL selector) {
  if (object == nullptr) return false;
  return class_respondsToSelector(object_getClass(object), selector) != 0;
}

#if defined(QUILBY_OBJC_GNU_RUNTIME)
namespace {
// The innermost pool this thread has open.
thread_local AutoreleasePool* t_innermost_pool = nullptr;

void* new_foundation_pool() {
  Class cls = autorelease_pool_class.find();
  return cls ? send(send(cls, alloc_selector), init_selector) : nullptr;
}
}  // namespace

AutoreleasePool::AutoreleasePool() : m_outer(t_innermost_pool) {
  t_innermost_pool = this;
  if (foundation_loaded()) m_pool = new_foundation_pool();
}

AutoreleasePool::~AutoreleasePool() {
  if (m_pool != nullptr) send<void>(static_cast<id>(m_pool), drain_selector);
  t_innermost_pool = m_outer;
}

void AutoreleasePool::open_waiting_pools() {
  // Outermost first, so that Foundation's pools nest as these do.
  auto open = [](auto& self, AutoreleasePool* pool) -> void {
    if (pool == nullptr || pool->m_pool != nullptr) return;
    self(self, pool->m_outer);
    pool->m_pool = new_foundation_pool();
  };
  open(open, t_innermost_pool);
}
#else
AutoreleasePool::AutoreleasePool() { m_pool = objc_autoreleasePoolPush(); }

AutoreleasePool::~AutoreleasePool() { objc_autoreleasePoolPop(m_pool); }

void AutoreleasePool::open_waiting_pools() {}
#endif

}  // namespace quilby::objc
