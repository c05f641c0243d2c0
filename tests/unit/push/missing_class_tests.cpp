// A program with Foundation but without the stand-ins: NSApplication and
// UNUserNotificationCenter do not exist, and the push code ends the process
// with the class's message where it needs one.

#include "objc/runtime.hpp"
#include "push/push.hpp"
#include "support/fake_platform.hpp"
#include "test_objects.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quilby::push {
namespace {

constinit objc::Selector current_center_selector{"currentNotificationCenter"};

id no_center(id, SEL) { return nullptr; }

TEST(MissingClass, OnlyFoundationIsHere) {
  EXPECT_NE(objc_getClass("NSString"), nullptr);
  EXPECT_EQ(objc_getClass("NSApplication"), nullptr);
  EXPECT_EQ(objc_getClass("UNUserNotificationCenter"), nullptr);
}

TEST(MissingClass, NotificationCenterEndsTheHooksFirst) {
  // Neither class exists: the notification center is looked for first.
  EXPECT_EXIT(
      {
        objc::AutoreleasePool pool;
        install_push_hooks(quilby::testing::make_fake_app({}, &handle_page_command).app);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE),
      "^Class with name UNUserNotificationCenter could not be found\n$");
}

TEST(MissingClass, ApplicationEndsTheHooks) {
  // A notification center class whose center is nil: there is nothing to ask
  // for authorization, and the hooks go on to NSApplication.
  EXPECT_EXIT(
      {
        objc::AutoreleasePool pool;
        Class cls =
            objc_allocateClassPair(objc_getClass("NSObject"), "UNUserNotificationCenter", 0);
        class_addMethod(objc::metaclass_of(cls), current_center_selector, objc::as_imp(&no_center),
                        "@@:");
        objc_registerClassPair(cls);
        install_push_hooks(quilby::testing::make_fake_app({}, &handle_page_command).app);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE),
      "^Class with name NSApplication could not be found\n$");
}

TEST(MissingClass, ApplicationEndsTheRegistrationCommand) {
  EXPECT_EXIT(
      {
        shell::ShellApp app = quilby::testing::make_fake_app({}, &handle_page_command).app;
        shell::Invoke invoke;
        invoke.app = &app;
        invoke.command = std::string(REGISTER_COMMAND);
        invoke.responder = shell::Responder([](bool, nlohmann::json) {});
        handle_page_command(invoke);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE),
      "^Class with name NSApplication could not be found\n$");
}

}  // namespace
}  // namespace quilby::push
