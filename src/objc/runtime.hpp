#pragma once
// The Objective-C runtime as plain C++ sees it. The same code runs on GCC's
// runtime with GNUstep Base (Linux) and on Apple's runtime (macOS).
//
// Classes and selectors are named by text and looked up the first time they
// are needed; a found class or selector is kept for the life of the process.
// Messages go through send<>(), which states the method's result and
// parameter types explicitly, so no argument is ever passed with a type the
// method does not expect.

#include <objc/message.h>
#include <objc/runtime.h>

#include <atomic>
#include <type_traits>

#if defined(__APPLE__)
#define QUILBY_OBJC_APPLE_RUNTIME 1
#else
#define QUILBY_OBJC_GNU_RUNTIME 1
#endif

// The type encoding of Bool, for method and block signatures.
#if defined(QUILBY_OBJC_GNU_RUNTIME)
#define QUILBY_OBJC_BOOL_ENCODING "C"
#elif defined(__arm64__) || defined(__aarch64__)
#define QUILBY_OBJC_BOOL_ENCODING "B"
#else
#define QUILBY_OBJC_BOOL_ENCODING "c"
#endif

// Provided by the blocks runtime; declared here because no header of it is
// meant to be needed.
extern "C" {
extern void* _NSConcreteGlobalBlock[32];
void* _Block_copy(const void* block);
void _Block_release(const void* block);
}

namespace quilby::objc {

// The runtime's boolean: unsigned char on GCC's runtime, signed char on Apple's
// x86-64 runtime, bool on Apple's arm64 runtime. Any non-zero value is true, so
// test it with is_yes() and never compare it with YES.
using Bool = BOOL;

constexpr bool is_yes(Bool value) { return value != 0; }
constexpr Bool to_bool(bool value) { return value ? Bool(1) : Bool(0); }

// The calling conventions that differ in how a message returns a structure.
enum class Abi { x86_64, arm64, other };

#if defined(__x86_64__)
inline constexpr Abi NATIVE_ABI = Abi::x86_64;
#elif defined(__arm64__) || defined(__aarch64__)
inline constexpr Abi NATIVE_ABI = Abi::arm64;
#else
inline constexpr Abi NATIVE_ABI = Abi::other;
#endif

// Whether a result of type R comes back in memory through a hidden pointer,
// which Apple's runtime serves with objc_msgSend_stret (and
// objc_msgSendSuper_stret): on x86-64, a structure larger than 16 bytes
// (NSRect, 32); never on arm64, where objc_msgSend itself returns every
// structure (the _stret entry points do not exist there).
template <class R> constexpr bool returns_in_memory(Abi abi) {
  if constexpr (std::is_class_v<R>) {
    return abi == Abi::x86_64 && sizeof(R) > 16;
  } else {
    return false;
  }
}

// The results send() and send_super() can return: nothing, a scalar, or a
// structure that is copied bit by bit (NSRect, NSSize, NSPoint, NSRange).
template <class R>
inline constexpr bool is_sendable_result =
    std::is_void_v<R> || (std::is_scalar_v<R> && !std::is_same_v<R, long double>) ||
    (std::is_class_v<R> && std::is_trivially_copyable_v<R> && std::is_default_constructible_v<R>);

namespace send_detail {
// What a message to nil yields.
template <class R> R nil_result() {
  if constexpr (!std::is_void_v<R>) return R{};
}

#if defined(QUILBY_OBJC_APPLE_RUNTIME)
template <class R, class Function> Function entry(void (*plain)(), void (*in_memory)()) {
  (void)in_memory;
  if constexpr (returns_in_memory<R>(NATIVE_ABI)) {
    return reinterpret_cast<Function>(in_memory);
  } else {
    return reinterpret_cast<Function>(plain);
  }
}
#endif
}  // namespace send_detail

// Sends a message with the result type R and the parameter types Params, which
// must be given explicitly when the method takes arguments:
//
//   send<void, unsigned long, BlockRef>(center, request_selector, 7, handler);
//   Rect frame = send<Rect>(window, frame_selector);
//
// A nil receiver gets no message and yields a zero R (structures included:
// the runtimes do not zero a structure returned in memory).
template <class R = id, class... Params>
R send(id receiver, SEL selector, std::type_identity_t<Params>... args) {
  static_assert(is_sendable_result<R>,
                "R must be void, a scalar or a trivially copyable structure");
  if (receiver == nullptr) return send_detail::nil_result<R>();
  using Function = R (*)(id, SEL, Params...);
#if defined(QUILBY_OBJC_GNU_RUNTIME)
  // GCC's runtime has no objc_msgSend: look the method up, then call it with
  // its real type (never through IMP's variadic type, which breaks floating
  // point arguments). The compiler passes the hidden pointer of a structure
  // result itself.
  IMP method = objc_msg_lookup(receiver, selector);
  auto function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(method));
#elif defined(__x86_64__)
  auto function =
      send_detail::entry<R, Function>(reinterpret_cast<void (*)()>(&objc_msgSend),
                                      reinterpret_cast<void (*)()>(&objc_msgSend_stret));
#else
  static_assert(NATIVE_ABI == Abi::arm64, "Apple's runtime is supported on x86-64 and arm64");
  auto function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(&objc_msgSend));
#endif
  return function(receiver, selector, args...);
}

// Sends a message to the implementation `superclass` has (and inherits), with
// `receiver` as self: what [super ...] does in a method of the class whose
// superclass is `superclass`. A nil receiver yields a zero R.
template <class R = id, class... Params>
R send_super(id receiver, Class superclass, SEL selector, std::type_identity_t<Params>... args) {
  static_assert(is_sendable_result<R>,
                "R must be void, a scalar or a trivially copyable structure");
  if (receiver == nullptr) return send_detail::nil_result<R>();
  objc_super super_call{receiver, superclass};
#if defined(QUILBY_OBJC_GNU_RUNTIME)
  using Function = R (*)(id, SEL, Params...);
  IMP method = objc_msg_lookup_super(&super_call, selector);
  auto function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(method));
  return function(receiver, selector, args...);
#else
  using Function = R (*)(objc_super*, SEL, Params...);
#if defined(__x86_64__)
  auto function = send_detail::entry<R, Function>(
      reinterpret_cast<void (*)()>(&objc_msgSendSuper),
      reinterpret_cast<void (*)()>(&objc_msgSendSuper_stret));
#else
  auto function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(&objc_msgSendSuper));
#endif
  return function(&super_call, selector, args...);
#endif
}

// Sends a class method: the class object is the receiver.
template <class R = id, class... Params>
R send(Class receiver, SEL selector, std::type_identity_t<Params>... args) {
  return send<R, Params...>(reinterpret_cast<id>(receiver), selector, args...);
}

// A class seen as an object (the receiver of its class methods).
inline id as_object(Class cls) { return reinterpret_cast<id>(cls); }

// The class that holds a class's class methods.
inline Class metaclass_of(Class cls) { return object_getClass(as_object(cls)); }

// Casts a C function to the runtime's method-implementation type.
template <class Function> IMP as_imp(Function* function) {
  return reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(function));
}

// A selector named by text, registered on first use and kept. Declare one per
// selector at namespace scope (constinit).
class Selector {
public:
  constexpr explicit Selector(const char* name) : m_name(name) {}
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  SEL get() const;
  operator SEL() const { return get(); }
  const char* name() const { return m_name; }

private:
  const char* m_name;
  mutable std::atomic<SEL> m_selector{nullptr};
};

// A class named by text. A class found once is kept for the life of the
// process; while no class of that name is registered, every use looks again.
class ClassRef {
public:
  constexpr explicit ClassRef(const char* name) : m_name(name) {}
  ClassRef(const ClassRef&) = delete;
  ClassRef& operator=(const ClassRef&) = delete;

  // The class, or Nil when no class of that name is registered.
  Class find() const;
  // The class. When none of that name is registered, the process ends with
  // "Class with name <name> could not be found" on the standard error stream
  // and a failure exit status.
  Class require() const;
  const char* name() const { return m_name; }

private:
  const char* m_name;
  mutable std::atomic<Class> m_class{nullptr};
};

// Held while the program defines a class of its own. objc_allocateClassPair
// and objc_registerClassPair look the new name up; while one of these lives,
// such lookups on this thread load no Foundation on Linux (see loader.hpp).
class ClassDefinitionScope {
public:
  ClassDefinitionScope();
  ~ClassDefinitionScope();
  ClassDefinitionScope(const ClassDefinitionScope&) = delete;
  ClassDefinitionScope& operator=(const ClassDefinitionScope&) = delete;

private:
  [[maybe_unused]] bool m_outer;  // read on Linux only
};

// Ends the process because a class the program cannot do without is missing.
[[noreturn]] void fail_missing_class(const char* name);

// Whether the object's class (or a superclass) implements the selector.
bool responds_to(id object, SEL selector);

// Objects autoreleased while an AutoreleasePool lives are released when it
// ends. Foundation work belongs inside one: GNUstep reports and leaks every
// object autoreleased outside a pool. Pools nest; end them in reverse order,
// on the thread that made them.
//
// On Linux a pool costs nothing while Foundation is not loaded: nothing can
// be autoreleased then. The pools a thread has open get Foundation's pools,
// outermost first, when that thread loads Foundation (see loader.hpp).
class AutoreleasePool {
public:
  AutoreleasePool();
  ~AutoreleasePool();
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

  // Gives every pool this thread has open, and has none of Foundation's yet,
  // one of its own. The loader calls it once Foundation is loaded.
  static void open_waiting_pools();

private:
  void* m_pool = nullptr;
  [[maybe_unused]] AutoreleasePool* m_outer = nullptr;  // read on Linux only
};

// Blocks, laid out as the blocks ABI defines them. Only global blocks are built
// here: they capture nothing, live in static storage, and every blocks runtime
// treats _Block_copy and _Block_release of them as no-ops, so they are safe
// whichever runtime the process ends up using. Never send a block an
// Objective-C message: on GCC's runtime it is not an object.
inline constexpr int BLOCK_IS_GLOBAL = 1 << 28;
inline constexpr int BLOCK_HAS_SIGNATURE = 1 << 30;

struct BlockDescriptor {
  unsigned long reserved;
  unsigned long size;
  const char* signature;  // the block's type encoding, e.g. "v@?C@"
};

template <class... Args> struct GlobalBlock {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(GlobalBlock*, Args...);
  const BlockDescriptor* descriptor;
};

// A global block that calls `invoke`. The descriptor must outlive the block
// and give sizeof(GlobalBlock<Args...>) as the size.
template <class... Args>
constexpr GlobalBlock<Args...> make_global_block(void (*invoke)(GlobalBlock<Args...>*, Args...),
                                                 const BlockDescriptor* descriptor) {
  return GlobalBlock<Args...>{static_cast<void*>(_NSConcreteGlobalBlock),
                              BLOCK_IS_GLOBAL | BLOCK_HAS_SIGNATURE, 0, invoke, descriptor};
}

// Calls a block received from elsewhere (global, stack or heap), or made
// with Block<R(Args...)> (blocks.hpp), that returns R and takes Args; a null
// block is not called and yields a zero R.
template <class R, class... Args>
R invoke_block(const void* block, std::type_identity_t<Args>... args) {
  static_assert(std::is_void_v<R> || std::is_scalar_v<R>, "blocks return nothing or a scalar");
  if (block == nullptr) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return R{};
    }
  }
  struct Layout {
    void* isa;
    int flags;
    int reserved;
    void (*invoke)();
  };
  // Every block's invoke takes the block itself first (the blocks ABI).
  auto invoke =
      reinterpret_cast<R (*)(const void*, Args...)>(static_cast<const Layout*>(block)->invoke);
  return invoke(block, args...);
}

// Calls a block that returns nothing and takes Args: one received from
// elsewhere, or one made with make_global_block (called with the type its
// invoke has). A null block is not called.
template <class... Args> void call_block(const void* block, std::type_identity_t<Args>... args) {
  if (block == nullptr) return;
  struct Layout {
    void* isa;
    int flags;
    int reserved;
    void (*invoke)();
  };
  auto invoke = reinterpret_cast<void (*)(GlobalBlock<Args...>*, Args...)>(
      static_cast<const Layout*>(block)->invoke);
  invoke(static_cast<GlobalBlock<Args...>*>(const_cast<void*>(block)), args...);
}

}  // namespace quilby::objc
