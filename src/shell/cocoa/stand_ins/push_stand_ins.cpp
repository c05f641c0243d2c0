#include "shell/cocoa/stand_ins/push_stand_ins.hpp"

#include "objc/classes.hpp"
#include "objc/encoding.hpp"
#include "objc/foundation.hpp"
#include "objc/main_thread.hpp"
#include "objc/runtime.hpp"
#include "shell/cocoa/stand_ins/webkit_stand_ins.hpp"

#include <string_view>

namespace quilby::shell::cocoa {

namespace {

using nlohmann::json;
using objc::BlockRef;
using objc::Bool;
using objc::Owned;
using objc::send;

// Shared by both failure paths: code 1 for the built-in refusal, code 2 for failures reported from
// outside.
constexpr std::string_view ERROR_DOMAIN = "app.quilby.portal.push";
constexpr std::string_view UNAVAILABLE = "Remote notifications are not available on this system.";

constinit objc::ClassRef application_class{"NSApplication"};
constinit objc::Selector shared_application_selector{"sharedApplication"};
constinit objc::Selector delegate_selector{"delegate"};
constinit objc::Selector did_register_selector{
    "application:didRegisterForRemoteNotificationsWithDeviceToken:"};
constinit objc::Selector did_fail_selector{
    "application:didFailToRegisterForRemoteNotificationsWithError:"};
constinit objc::Selector did_receive_selector{"application:didReceiveRemoteNotification:"};

// Calls the application delegate's method, if it has it, with the argument.
void call_delegate(SEL selector, id argument) {
  // The delegate is fetched on every call rather than cached, so a delegate set or replaced after
  // installation still gets the call.
  id application = send(application_class.require(), shared_application_selector);
  id delegate = send(application, delegate_selector);
  if (!objc::responds_to(delegate, selector)) return;
  send<void, id, id>(delegate, selector, application, argument);
}

void register_for_remote_notifications(id, SEL) {
  record_stand_in_call("NSApplication", "registerForRemoteNotifications");
  objc::post_to_main_thread([] {
    call_delegate(did_fail_selector, objc::make_error(ERROR_DOMAIN, 1, UNAVAILABLE));
  });
}

// -- UNUserNotificationCenter ---------------------------------------------------

Class center_class();

// One center for the process: it is made on the first call and held for the program's life by the
// static Owned, so every call returns the same object.
id current_center(id, SEL) {
  static const Owned center = objc::Owned::adopt(
      send(send(center_class(), objc::Selector("alloc")), objc::Selector("init")));
  return center.get();
}

void request_authorization(id, SEL, unsigned long options, BlockRef handler) {
  record_stand_in_call("UNUserNotificationCenter", "requestAuthorizationWithOptions:completionHandler:",
                       json::array({std::to_string(options), handler ? "block" : "nil"}));
  // The block is copied so it outlives this method's return until the posted task runs; the task
  // releases it after its single call.
  const void* kept = _Block_copy(handler);
  objc::post_to_main_thread([kept] {
    // Always answers not granted with a nil error, whatever options were asked for.
    objc::invoke_block<void, Bool, id>(kept, objc::to_bool(false), nullptr);
    _Block_release(kept);
  });
}

Class center_class() {
  static const Class cls = objc::define_class(
      "UNUserNotificationCenter", objc::ns_object_class(),
      {objc::class_method<&current_center>("currentNotificationCenter"),
       objc::method<&request_authorization>("requestAuthorizationWithOptions:completionHandler:")});
  return cls;
}

// Recursive: arrays and objects convert each element in turn. Example: {"a":[1,true]} becomes a
// dictionary mapping "a" to an array of an integer number and a boolean number.
id foundation_value(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return objc::make_string(value.get<std::string>());
    case json::value_t::boolean:
      return objc::make_bool_number(value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return objc::make_integer_number(value.get<long long>());
    case json::value_t::number_float:
      return objc::make_real_number(value.get<double>());
    case json::value_t::array: {
      std::vector<id> items;
      for (const json& item : value) items.push_back(foundation_value(item));
      return objc::make_array(items);
    }
    case json::value_t::object: {
      std::vector<id> keys;
      std::vector<id> values;
      for (const auto& [key, item] : value.items()) {
        keys.push_back(objc::make_string(key));
        values.push_back(foundation_value(item));
      }
      return objc::make_dictionary(keys, values);
    }
    // Null, and any JSON kind not listed above, becomes whatever make_null gives.
    default:
      return objc::make_null();
  }
}

}  // namespace

void install_push_stand_ins() {
  // The static's initializer runs the lambda once, so the class and method are set up only on the
  // first call; the pool takes whatever registration autoreleases.
  static const bool installed = [] {
    objc::AutoreleasePool pool;
    (void)center_class();
    // GNUstep's application has no remote notifications: the method is
    // added to the real class.
    const objc::MethodEntry entry =
        objc::method<&register_for_remote_notifications>("registerForRemoteNotifications");
    class_addMethod(application_class.require(), sel_registerName(entry.selector),
                    entry.implementation, entry.types);
    return true;
  }();
  (void)installed;
}

void report_device_token(const std::vector<std::uint8_t>& token) {
  objc::AutoreleasePool pool;
  // Each report runs in its own pool, so the NSData, NSError or converted payload is released once
  // the delegate call returns.
  call_delegate(did_register_selector, objc::make_data(token));
}

void report_registration_failure(const std::optional<std::string>& description) {
  objc::AutoreleasePool pool;
  // An empty optional is passed on as is, giving an error without a description.
  call_delegate(did_fail_selector, objc::make_error(ERROR_DOMAIN, 2, description));
}

void report_remote_notification(const json& user_info) {
  objc::AutoreleasePool pool;
  // A JSON null is passed as nil rather than converted, so the delegate gets no userInfo at all
  // instead of a null object.
  call_delegate(did_receive_selector, user_info.is_null() ? nullptr : foundation_value(user_info));
}

}  // namespace quilby::shell::cocoa
