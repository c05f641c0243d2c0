// A system without Foundation (only GCC's Objective-C runtime): NSString
// cannot be found, and the notification method ends the process with its
// message once it has a userInfo and a key array, even an empty one.

#include "objc/loader.hpp"
#include "push/delegate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>

// The library the loader would load as Foundation is not there. Defined here,
// this wins over the objc archive's own definition.
namespace quilby::objc {
const char FOUNDATION_LIBRARY[] = "libquilby-test-no-such-foundation.so";
}  // namespace quilby::objc

namespace quilby::push {
namespace {

constinit objc::Selector all_keys_selector{"allKeys"};
constinit objc::Selector count_selector{"count"};

// Root classes of the test's own stand in for NSDictionary and NSArray. With
// no Foundation in the process class_createInstance is the way to make them.
Class g_array_class = nullptr;

id empty_keys(id, SEL) { return class_createInstance(g_array_class, 0); }
id no_keys(id, SEL) { return nullptr; }
unsigned long zero_count(id, SEL) { return 0; }

// A root class made at run time has no ivars, not even the class pointer
// that every object starts with.
Class make_root_class(const char* name) {
  Class cls = objc_allocateClassPair(nullptr, name, 0);
  class_addIvar(cls, "isa", sizeof(Class), std::countr_zero(alignof(Class)), "#");
  return cls;
}

id make_root_object(const char* name, SEL selector, IMP method, const char* types) {
  Class cls = make_root_class(name);
  class_addMethod(cls, selector, method, types);
  objc_registerClassPair(cls);
  return class_createInstance(cls, 0);
}

class NoFoundation : public testing::Test {
protected:
  static void SetUpTestSuite() {
    g_array_class = make_root_class("TestKeyArray");
    class_addMethod(g_array_class, count_selector, objc::as_imp(&zero_count), "Q@:");
    objc_registerClassPair(g_array_class);
  }
};

TEST_F(NoFoundation, FoundationIsAbsent) {
  EXPECT_EQ(objc_getClass("NSObject"), nullptr);
  EXPECT_EQ(objc_getClass("NSString"), nullptr);
  EXPECT_FALSE(objc::foundation_loaded());
  EXPECT_FALSE(objc::load_foundation());
  EXPECT_EQ(objc::foundation_symbol("NSLocalizedDescriptionKey"), nullptr);
}

TEST_F(NoFoundation, StringClassIsNeededOnlyWithAKeyArray) {
  EXPECT_EXIT(
      {
        on_remote_notification(nullptr, nullptr, nullptr, nullptr);
        on_remote_notification(
            nullptr, nullptr, nullptr,
            make_root_object("TestNoKeys", all_keys_selector, objc::as_imp(&no_keys), "@@:"));
        std::_Exit(EXIT_SUCCESS);
      },
      testing::ExitedWithCode(EXIT_SUCCESS), "^$");
}

TEST_F(NoFoundation, MissingStringClassEndsTheNotificationMethod) {
  EXPECT_EXIT(
      {
        on_remote_notification(
            nullptr, nullptr, nullptr,
            make_root_object("TestEmptyKeys", all_keys_selector, objc::as_imp(&empty_keys), "@@:"));
      },
      testing::ExitedWithCode(EXIT_FAILURE), "^Class with name NSString could not be found\n$");
}

}  // namespace
}  // namespace quilby::push
