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

constinit Selector alloc_selector{"alloc"};
constinit Selector init_selector{"init"};
constinit Selector drain_selector{"drain"};
constinit ClassRef autorelease_pool_class{"NSAutoreleasePool"};

#if defined(QUILBY_OBJC_GNU_RUNTIME)
// The runtime asks this for every class it does not know: Foundation's
// classes are known once Foundation is loaded (see loader.hpp).
Class find_after_loading(const char* name) {
  if (!load_foundation()) return Nil;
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

AutoreleasePool::AutoreleasePool() {
#if defined(QUILBY_OBJC_APPLE_RUNTIME)
  m_pool = objc_autoreleasePoolPush();
#else
  // Looking the class up loads Foundation. Without Foundation there is
  // nothing to autorelease, and no pool.
  Class cls = autorelease_pool_class.find();
  if (cls != nullptr) m_pool = send(send(cls, alloc_selector), init_selector);
#endif
}

AutoreleasePool::~AutoreleasePool() {
#if defined(QUILBY_OBJC_APPLE_RUNTIME)
  objc_autoreleasePoolPop(m_pool);
#else
  send<void>(static_cast<id>(m_pool), drain_selector);
#endif
}

}  // namespace quilby::objc
