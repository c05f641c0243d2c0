/*
 * Builds Objective-C test doubles at run time. make_class registers a new, uniquely named
 * subclass. The string and error helpers each create one subclass on first use, and in it
 * UTF8String or localizedDescription is replaced by a plain C function below. The values those
 * functions return for each object are kept in two maps guarded by one mutex: an entry is filled
 * when the object is made and read when the method is sent. Objects are handed back autoreleased,
 * so callers need an autorelease pool in place.
 */
#include "test_objects.hpp"

#include "objc/foundation.hpp"

#include <glib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace quilby::test {

namespace {

constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector init_selector{"init"};
constinit objc::Selector autorelease_selector{"autorelease"};
constinit objc::Selector utf8_string_selector{"UTF8String"};
constinit objc::Selector localized_description_selector{"localizedDescription"};
constinit objc::Selector init_with_domain_selector{"initWithDomain:code:userInfo:"};
constinit objc::Selector exception_selector{"exceptionWithName:reason:userInfo:"};
constinit objc::Selector raise_selector{"raise"};
constinit objc::Selector length_selector{"length"};
constinit objc::Selector substring_to_index_selector{"substringToIndex:"};

// Per-object values of the classes below. Objects are only added, never
// removed: the tests are short-lived processes.
std::mutex g_mutex;
// Keyed by object pointer. The bytes are kept as a pointer, not copied, so the caller's buffer
// must outlive every UTF8String call on that string.
std::map<id, const char*> g_utf8_bytes;
// Keyed by error object. Each value is the description retained in error_with_description, so a
// description that only the caller held stays alive for fixed_description.
std::map<id, id> g_descriptions;

// Never returns normally because raise unwinds out of the method. The return below only satisfies
// the signature.
const char* raising_utf8(id, SEL) {
  id exception = objc::send<id, id, id, id>(objc_getClass("NSException"), exception_selector,
                                            objc::make_string("NSCharacterConversionException"),
                                            objc::make_string("no UTF-8 form"), nullptr);
  objc::send<void>(exception, raise_selector);
  return "not reached";
}

const char* null_utf8(id, SEL) { return nullptr; }

const char* fixed_utf8(id self, SEL) {
  std::lock_guard lock(g_mutex);
  // at() throws std::out_of_range for an object whose bytes were never recorded.
  return g_utf8_bytes.at(self);
}

id fixed_description(id self, SEL) {
  std::lock_guard lock(g_mutex);
  return g_descriptions.at(self);
}

// Each call creates another NSString subclass. The encoding "r*@:" declares a const char* return
// with the self and _cmd arguments.
Class string_class_with(std::string_view name, IMP utf8) {
  return make_class(name, "NSString", [utf8](Class cls) {
    class_addMethod(cls, utf8_string_selector, utf8, "r*@:");
  });
}

id autoreleased(id object) { return objc::send(object, autorelease_selector); }

}  // namespace

Class make_class(std::string_view base_name, const char* superclass,
                 const std::function<void(Class)>& add_methods) {
  static std::atomic<int> counter{0};
  // The counter keeps names distinct across calls with the same base, e.g. TestError1 then
  // TestError2, because objc_allocateClassPair refuses a name that is already taken.
  const std::string name = std::string(base_name) + std::to_string(++counter);
  Class cls = objc_allocateClassPair(objc_getClass(superclass), name.c_str(), 0);
  // Methods can only be added between allocation and registration, hence this order.
  if (add_methods) add_methods(cls);
  objc_registerClassPair(cls);
  return cls;
}

id new_object(Class cls) { return objc::send(objc::send(cls, alloc_selector), init_selector); }

id string_without_utf8_form(std::string_view prefix) {
  id whole = objc::make_string(std::string(prefix) + "\xF0\x9F\x98\x80");  // U+1F600
  // NSString length counts UTF-16 units, and the last character takes two of them.
  const auto length = objc::send<unsigned long>(whole, length_selector);
  // Cutting at length - 1 keeps the first unit of that pair and drops the second.
  return objc::send<id, unsigned long>(whole, substring_to_index_selector, length - 1);
}

id string_raising_on_utf8() {
  // Function-local static, so the class is registered once per process, on first use.
  static Class cls = string_class_with("TestRaisingString", objc::as_imp(&raising_utf8));
  return autoreleased(new_object(cls));
}

id string_with_null_utf8() {
  static Class cls = string_class_with("TestNullString", objc::as_imp(&null_utf8));
  return autoreleased(new_object(cls));
}

id string_with_utf8_bytes(const char* bytes) {
  static Class cls = string_class_with("TestFixedString", objc::as_imp(&fixed_utf8));
  id string = new_object(cls);
  std::lock_guard lock(g_mutex);
  g_utf8_bytes[string] = bytes;
  return autoreleased(string);
}

id error_with_description(id description) {
  // Built once, like the string classes. The replaced localizedDescription reads g_descriptions
  // instead of the userInfo.
  static Class cls = make_class("TestError", "NSError", [](Class c) {
    class_addMethod(c, localized_description_selector, objc::as_imp(&fixed_description), "@@:");
  });
  id error =
      objc::send<id, id, long, id>(objc::send(cls, alloc_selector), init_with_domain_selector,
                                   objc::make_string("test"), 1, nullptr);
  std::lock_guard lock(g_mutex);
  // Recorded under the mutex before the error is returned, so fixed_description always finds the
  // entry.
  g_descriptions[error] = objc::retain(description);
  return autoreleased(error);
}

void pump_main_loop() {
  // Passing FALSE means each iteration never blocks. The loop stops on the first pass that
  // dispatched nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace quilby::test
