/*
 * Sets up push at start-up: keeps the application handle, asks the notification center for
 * authorization, adds the three delegate methods to the delegate's class, then registers for
 * remote notifications. The authorization handler is a static global block whose invoke function
 * ignores its arguments. HookTypes derives each method's type encoding from the hook's own C
 * signature.
 */
#include "objc/encoding.hpp"
#include "objc/runtime.hpp"
#include "push/delegate.hpp"
#include "push/push.hpp"
#include "push/push_state.hpp"

namespace quilby::push {

namespace {

constinit objc::ClassRef notification_center_class{"UNUserNotificationCenter"};
constinit objc::ClassRef application_class{"NSApplication"};

constinit objc::Selector current_center_selector{"currentNotificationCenter"};
constinit objc::Selector request_authorization_selector{
    "requestAuthorizationWithOptions:completionHandler:"};
constinit objc::Selector shared_application_selector{"sharedApplication"};
constinit objc::Selector delegate_selector{"delegate"};
constinit objc::Selector class_selector{"class"};
constinit objc::Selector register_selector{"registerForRemoteNotifications"};
constinit objc::Selector did_register_selector{
    "application:didRegisterForRemoteNotificationsWithDeviceToken:"};
constinit objc::Selector did_fail_selector{
    "application:didFailToRegisterForRemoteNotificationsWithError:"};
constinit objc::Selector did_receive_selector{"application:didReceiveRemoteNotification:"};

// The completion handler of the authorization request: void (^)(BOOL granted,
// NSError* error). The answer changes nothing, so it captures nothing and does
// nothing.
using AuthorizationHandler = objc::GlobalBlock<objc::Bool, id>;

void ignore_authorization_answer(AuthorizationHandler*, objc::Bool, id) {}

// Reserved field zero, the block's size, and the type signature of a block returning void that
// takes a BOOL and an id.
const objc::BlockDescriptor authorization_handler_descriptor{
    0, sizeof(AuthorizationHandler), objc::block_types<void, objc::Bool, id>};

constinit const AuthorizationHandler authorization_handler =
    objc::make_global_block(&ignore_authorization_answer, &authorization_handler_descriptor);

// The type encoding of a delegate hook void f(id self, SEL, Args...).
template <auto Hook> struct HookTypes;
// Matches a function pointer whose first two parameters are id and SEL, and passes only the
// remaining ones, with a void return, to method_types; for on_device_token, Args is id, id.
template <class... Args, void (*Hook)(id, SEL, Args...)> struct HookTypes<Hook> {
  static constexpr const char* types = objc::method_types<void, Args...>;
};
template <auto Hook> constexpr const char* hook_types = HookTypes<Hook>::types;

void request_authorization() {
  id center = objc::send(notification_center_class.require(), current_center_selector);
  if (center == nullptr) return;
  // The copy handed to the center is balanced by the _Block_release after the send.
  auto handler = static_cast<objc::BlockRef>(_Block_copy(&authorization_handler));
  objc::send<void, unsigned long, objc::BlockRef>(center, request_authorization_selector,
                                                  AUTHORIZATION_OPTIONS, handler);
  _Block_release(handler);
}

}  // namespace

void install_push_hooks(shell::ShellApp app) {
  objc::AutoreleasePool pool;
  // Offered first, so that an answer reaching the hooks finds a handle; a second call keeps the
  // first handle.
  offer_push_app(std::move(app));

  request_authorization();

  id application = objc::send(application_class.require(), shared_application_selector);
  id delegate = objc::send(application, delegate_selector);
  // Without a delegate, no hooks are added and registration is not requested, since its answers
  // would reach no method; authorization has already been asked for.
  if (delegate == nullptr) return;

  // class_addMethod leaves a method the class implements itself in place.
  // Each encoding is derived from its hook's own signature.
  Class delegate_class = objc::send<Class>(delegate, class_selector);
  class_addMethod(delegate_class, did_register_selector, objc::as_imp(&on_device_token),
                  hook_types<&on_device_token>);
  class_addMethod(delegate_class, did_fail_selector, objc::as_imp(&on_registration_failed),
                  hook_types<&on_registration_failed>);
  class_addMethod(delegate_class, did_receive_selector, objc::as_imp(&on_remote_notification),
                  hook_types<&on_remote_notification>);

  // Sent last, after the methods exist, so that the answer to this registration reaches
  // on_device_token or on_registration_failed.
  objc::send<void>(application, register_selector);
}

}  // namespace quilby::push
