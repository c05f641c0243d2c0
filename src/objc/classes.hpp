#pragma once
// Classes made at run time, and owning references.
//
// define_class() makes a class with every method it will ever have, then
// registers it: nothing can be added after the class exists, so no object of
// it can be handed to a setDelegate: (which looks at what the delegate
// implements when it is set) before all its methods are there. Methods are
// plain C++ functions R f(id self, SEL cmd, Args...); their type encodings
// come from that signature (encoding.hpp), and each runs behind the
// exception guard (guard.hpp).
//
//   void on_launch(id self, SEL, id notification);
//   Class cls = define_class("QuilbyAppDelegate", ns_object,
//                            {method<&on_launch>("applicationDidFinishLaunching:")},
//                            WITH_STATE);
//
// A class defined WITH_STATE has an instance variable holding a C++ object
// (the state) that the object owns: make_object<T>(cls, args...) makes an
// object with a T in it, state_of<T>(object) finds it, and the object's
// dealloc destroys it before the superclass's dealloc runs.
//
// Methods do not open an autorelease pool of their own, so that a method may
// return an autoreleased object; open one inside where the method makes
// objects it does not return.

#include "objc/encoding.hpp"
#include "objc/guard.hpp"
#include "objc/runtime.hpp"

#include <initializer_list>
#include <memory>
#include <utility>

namespace quilby::objc {

// -- Owning references ------------------------------------------------------

// Holds one reference to an object (a retain count it owns) and releases it
// when it goes. Copies retain; moves hand the reference on.
class Owned {
public:
  Owned() = default;
  // Takes over a reference the caller owns (from alloc/init, new, copy).
  static Owned adopt(id object) { return Owned(object); }
  // Retains the object (one the caller does not own, e.g. autoreleased).
  static Owned retain(id object);

  Owned(const Owned& other);
  Owned& operator=(const Owned& other);
  Owned(Owned&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept;
  ~Owned();

  id get() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  // Gives the reference up to the caller, who must release it.
  [[nodiscard]] id leak() { return std::exchange(m_object, nullptr); }
  void reset();

private:
  explicit Owned(id object) : m_object(object) {}
  id m_object = nullptr;
};

// -- Methods ---------------------------------------------------------------

// A method to add to a class being defined.
struct MethodEntry {
  const char* selector;
  IMP implementation;
  const char* types;
  bool class_method = false;
};

namespace classes_detail {

template <auto Function> struct Entry;

template <class R, class... Args, R (*Function)(id, SEL, Args...)> struct Entry<Function> {
  using Result = R;
  static R call(id self, SEL selector, Args... args) noexcept {
    return guarded([&]() -> R { return Function(self, selector, args...); });
  }
  static constexpr const char* types = method_types<R, Args...>;
};

template <class R, class... Args, R (*Function)(id, SEL, Args...) noexcept>
struct Entry<Function> {
  using Result = R;
  // Guarded too: an Objective-C exception from a callee would still end the
  // program at the noexcept frame.
  static R call(id self, SEL selector, Args... args) noexcept {
    return guarded([&]() -> R { return Function(self, selector, args...); });
  }
  static constexpr const char* types = method_types<R, Args...>;
};

}  // namespace classes_detail

// An instance method: `Function` is R f(id self, SEL, Args...).
template <auto Function> MethodEntry method(const char* selector) {
  using Entry = classes_detail::Entry<Function>;
  return {selector, as_imp(&Entry::call), Entry::types, false};
}

// A class method: `Function` is R f(id cls, SEL, Args...), where cls is the
// class (reinterpret it as Class where needed).
template <auto Function> MethodEntry class_method(const char* selector) {
  using Entry = classes_detail::Entry<Function>;
  return {selector, as_imp(&Entry::call), Entry::types, true};
}

// -- Classes ---------------------------------------------------------------

enum ClassOptions { NO_STATE = 0, WITH_STATE = 1 };

// Defines a class named `name` under `superclass` with these methods (and,
// WITH_STATE, the state variable and a dealloc that destroys the state), and
// registers it. A subclass of a class with a state inherits that state (and
// its dealloc) and cannot add a second one. Nil when a class of that name
// exists already (define each class once, e.g. in a function's static), when
// WITH_STATE is asked under a superclass that holds a state, or when the
// runtime refuses a method or variable.
//
// A Nil superclass makes a root class: it has only what `methods` give it
// (allocation and reference counting included), and WITH_STATE is refused.
Class define_class(const char* name, Class superclass, std::initializer_list<MethodEntry> methods,
                   ClassOptions options = NO_STATE);

// The state an object holds, as the base every state derives from.
class StateBase {
public:
  virtual ~StateBase() = default;
};

template <class T> class StateBox final : public StateBase {
public:
  template <class... A> explicit StateBox(A&&... args) : value(std::forward<A>(args)...) {}
  T value;
};

namespace classes_detail {
// The object's state slot; nullptr when its class has no state variable.
StateBase** state_slot(id object);
// alloc, init.
Owned new_object(Class cls);
}  // namespace classes_detail

// The object's state when it holds a T; nullptr otherwise (nil object, a
// class without state, no state yet, or a state of another type).
template <class T> T* state_of(id object) {
  if (object == nullptr) return nullptr;
  StateBase** slot = classes_detail::state_slot(object);
  if (slot == nullptr || *slot == nullptr) return nullptr;
  auto* box = dynamic_cast<StateBox<T>*>(*slot);
  return box ? &box->value : nullptr;
}

// Makes an object of a class defined WITH_STATE (alloc, init) holding a T
// made from `args`. Nil when the class has no state variable or init answers
// nil; the T made for it is destroyed then.
template <class T, class... A> Owned make_object(Class cls, A&&... args) {
  auto state = std::make_unique<StateBox<T>>(std::forward<A>(args)...);
  Owned object = classes_detail::new_object(cls);
  StateBase** slot = object ? classes_detail::state_slot(object.get()) : nullptr;
  if (slot == nullptr) return Owned();
  // A new object's variables are zero: there is no state to replace.
  *slot = state.release();
  return object;
}

// The NSObject class (loads Foundation on Linux); Nil without Foundation.
Class ns_object_class();

}  // namespace quilby::objc
