#include "objc/classes.hpp"

#include "objc/foundation.hpp"

#include <bit>
#include <cstddef>

namespace quilby::objc {

namespace {

constinit Selector alloc_selector{"alloc"};
constinit Selector init_selector{"init"};
constinit Selector dealloc_selector{"dealloc"};
constinit ClassRef ns_object{"NSObject"};

// The instance variable that holds a state: a StateBase*.
constexpr const char* STATE_VARIABLE = "quilbyState";

// The class in the object's lineage that added the state variable: the one
// whose superclass has none.
Class state_holder_class(Class cls) {
  while (true) {
    Class superclass = class_getSuperclass(cls);
    if (superclass == Nil || class_getInstanceVariable(superclass, STATE_VARIABLE) == nullptr) {
      return cls;
    }
    cls = superclass;
  }
}

// Destroys the state, then lets the superclass of the class that holds the
// state variable finish (a subclass's own dealloc calls this one through its
// super call).
void dealloc_with_state(id self, SEL selector) {
  if (StateBase** slot = classes_detail::state_slot(self)) {
    StateBase* state = std::exchange(*slot, nullptr);
    // A state's destructor that throws is stopped here, so that the
    // object is still freed.
    guarded([state] { delete state; });
  }
  Class holder = state_holder_class(object_getClass(self));
  send_super<void>(self, class_getSuperclass(holder), selector);
}

}  // namespace

// -- Owned -----------------------------------------------------------------

Owned Owned::retain(id object) { return Owned(objc::retain(object)); }

Owned::Owned(const Owned& other) : m_object(objc::retain(other.m_object)) {}

Owned& Owned::operator=(const Owned& other) {
  if (this != &other) {
    id previous = std::exchange(m_object, objc::retain(other.m_object));
    objc::release(previous);
  }
  return *this;
}

Owned& Owned::operator=(Owned&& other) noexcept {
  if (this != &other) {
    id previous = std::exchange(m_object, std::exchange(other.m_object, nullptr));
    objc::release(previous);
  }
  return *this;
}

Owned::~Owned() { objc::release(m_object); }

void Owned::reset() { objc::release(std::exchange(m_object, nullptr)); }

// -- Classes ---------------------------------------------------------------

Class define_class(const char* name, Class superclass, std::initializer_list<MethodEntry> methods,
                   ClassOptions options) {
  const bool with_state = (options & WITH_STATE) != 0;
  if (with_state && (superclass == Nil ||
                     class_getInstanceVariable(superclass, STATE_VARIABLE) != nullptr)) {
    return Nil;
  }
  ClassDefinitionScope defining;
  Class cls = objc_allocateClassPair(superclass, name, 0);
  if (cls == Nil) return Nil;  // the name is taken
  bool complete = true;
  if (superclass == Nil) {
    // A root class made at run time has no variables, not even the class
    // pointer that every object starts with.
    complete = class_addIvar(cls, "isa", sizeof(Class), std::countr_zero(alignof(Class)), "#");
  }
  if (with_state) {
    complete = complete && class_addIvar(cls, STATE_VARIABLE, sizeof(StateBase*),
                                         std::countr_zero(alignof(StateBase*)), "^v");
    complete = complete && class_addMethod(cls, dealloc_selector, as_imp(&dealloc_with_state),
                                           method_types<void>);
  }
  for (const MethodEntry& entry : methods) {
    Class target = entry.class_method ? metaclass_of(cls) : cls;
    complete = complete && class_addMethod(target, sel_registerName(entry.selector),
                                           entry.implementation, entry.types);
  }
  if (!complete) {
    objc_disposeClassPair(cls);
    return Nil;
  }
  objc_registerClassPair(cls);
  return cls;
}

Class ns_object_class() { return ns_object.find(); }

namespace classes_detail {

StateBase** state_slot(id object) {
  if (object == nullptr) return nullptr;
  Ivar variable = class_getInstanceVariable(object_getClass(object), STATE_VARIABLE);
  if (variable == nullptr) return nullptr;
  return reinterpret_cast<StateBase**>(reinterpret_cast<std::byte*>(object) +
                                       ivar_getOffset(variable));
}

Owned new_object(Class cls) {
  return Owned::adopt(send(send(cls, alloc_selector), init_selector));
}

}  // namespace classes_detail

}  // namespace quilby::objc
