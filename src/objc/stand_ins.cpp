#include "objc/stand_ins.hpp"

#include "objc/classes.hpp"
#include "objc/foundation.hpp"
#include "objc/runtime.hpp"

#include <atomic>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace quilby::objc {

namespace {

constinit Selector alloc_selector{"alloc"};
constinit Selector init_selector{"init"};
constinit Selector retain_selector{"retain"};
constinit Selector release_selector{"release"};
constinit Selector class_selector{"class"};
constinit Selector responds_to_selector{"respondsToSelector:"};
constinit Selector utf8_string_selector{"UTF8String"};
constinit Selector domain_selector{"domain"};
constinit Selector code_selector{"code"};
constinit Selector localized_description_selector{"localizedDescription"};
constinit Selector shared_application_selector{"sharedApplication"};
constinit Selector delegate_selector{"delegate"};
constinit Selector set_delegate_selector{"setDelegate:"};
constinit Selector register_selector{"registerForRemoteNotifications"};
constinit Selector current_center_selector{"currentNotificationCenter"};
constinit Selector request_authorization_selector{
    "requestAuthorizationWithOptions:completionHandler:"};
constinit Selector did_register_selector{
    "application:didRegisterForRemoteNotificationsWithDeviceToken:"};
constinit Selector did_fail_selector{
    "application:didFailToRegisterForRemoteNotificationsWithError:"};
constinit Selector did_receive_selector{"application:didReceiveRemoteNotification:"};

// What the stand-ins were asked, and how registrations are answered. Read and
// written from any thread.
struct Requests {
  std::mutex mutex;
  StandInRequests counts;
  std::optional<std::vector<std::uint8_t>> token_answer;
  MainLoopPost post;  // empty: the build's default
};

Requests& requests() {
  static Requests* state = new Requests;  // lives as long as the process
  return *state;
}

// The stand-in objects, used on the main thread only. Both are retained for
// the life of the process.
id g_application = nullptr;
id g_application_delegate = nullptr;
id g_notification_center = nullptr;
Class g_application_class = nullptr;
Class g_center_class = nullptr;

// Queues the task on the main loop the stand-ins were given. The task runs
// inside an autorelease pool.
void queue_on_main_loop(std::function<void()> task) {
  MainLoopPost post;
  {
    std::lock_guard lock(requests().mutex);
    post = requests().post;
  }
  std::function<void()> pooled = [task = std::move(task)] {
    AutoreleasePool pool;
    task();
  };
  if (post) {
    post(std::move(pooled));
  } else {
    stand_in_default_post(std::move(pooled));
  }
}

// -- The stand-ins' own objects ---------------------------------------------
//
// The stand-in classes descend from a root class of their own rather than
// from NSObject, so that neither registering them nor answering through them
// loads Foundation. The root answers the messages that code sends the
// system's objects here: +alloc, -init, -retain, -release, +/-class and
// +/-respondsToSelector:.

// Kept in each object's indexed ivars.
struct ObjectState {
  std::atomic<long> references{1};
  std::string text;         // a string: its UTF-8 bytes
  id domain = nullptr;      // an error: its domain, a string (owned)
  long code = 0;            //   its code
  id description = nullptr; //   its description, a string or nil (owned)
};

ObjectState& state_of(id object) {
  return *static_cast<ObjectState*>(object_getIndexedIvars(object));
}

// A class method: the receiver is the class, passed as an object like every
// receiver (send() calls implementations with the id type).
id root_alloc(id self, SEL) {
  id object = class_createInstance(reinterpret_cast<Class>(self), sizeof(ObjectState));
  new (object_getIndexedIvars(object)) ObjectState;
  return object;
}

id root_init(id self, SEL) { return self; }

id root_retain(id self, SEL) {
  state_of(self).references.fetch_add(1, std::memory_order_relaxed);
  return self;
}

void root_release(id self, SEL) {
  ObjectState& state = state_of(self);
  if (state.references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  release(state.domain);
  release(state.description);
  state.~ObjectState();
  object_dispose(self);
}

Class root_class_of(id self, SEL) { return object_getClass(self); }
// For an object, what its class implements; for a class, its class methods.
// Foundation asks this of classes it finds by name (its run loop asks
// NSApplication for its modes).
Bool root_responds_to(id self, SEL, SEL selector) {
  return to_bool(class_respondsToSelector(object_getClass(self), selector) != 0);
}

// A class object answers +class with itself, not with its metaclass.
Class root_class_itself(id self, SEL) { return reinterpret_cast<Class>(self); }

const char* string_utf8(id self, SEL) { return state_of(self).text.c_str(); }

id error_domain(id self, SEL) { return state_of(self).domain; }
long error_code(id self, SEL) { return state_of(self).code; }
id error_description(id self, SEL) { return state_of(self).description; }

// Defines and registers a class; the one of that name when it exists.
Class define_stand_in_class(const char* name, Class superclass,
                            std::initializer_list<MethodEntry> methods) {
  Class cls = define_class(name, superclass, methods);
  return cls != Nil ? cls : objc_lookUpClass(name);
}

Class root_class() {
  static const Class root = define_stand_in_class(
      "QuilbyStandInObject", Nil,
      {class_method<&root_alloc>(alloc_selector.name()), method<&root_init>(init_selector.name()),
       method<&root_retain>(retain_selector.name()),
       method<&root_release>(release_selector.name()),
       method<&root_class_of>(class_selector.name()),
       class_method<&root_class_itself>(class_selector.name()),
       method<&root_responds_to>(responds_to_selector.name()),
       class_method<&root_responds_to>(responds_to_selector.name())});
  return root;
}

Class string_class() {
  static const Class string = define_stand_in_class(
      "QuilbyStandInString", root_class(), {method<&string_utf8>(utf8_string_selector.name())});
  return string;
}

Class error_class() {
  static const Class error = define_stand_in_class(
      "QuilbyStandInError", root_class(),
      {method<&error_domain>(domain_selector.name()), method<&error_code>(code_selector.name()),
       method<&error_description>(localized_description_selector.name())});
  return error;
}

id new_object(Class cls) { return send(send(cls, alloc_selector), init_selector); }

// Owned by the caller.
id new_string(std::string_view text) {
  id string = new_object(string_class());
  state_of(string).text = text;
  return string;
}

// Owned by the caller.
id new_error(std::string_view domain, long code, std::optional<std::string_view> description) {
  id error = new_object(error_class());
  ObjectState& state = state_of(error);
  state.domain = new_string(domain);
  state.code = code;
  if (description) state.description = new_string(*description);
  return error;
}

// Calls the delegate's method with the shared application and the argument,
// when the delegate implements it.
void call_delegate(SEL selector, id argument) {
  if (!responds_to(g_application_delegate, selector)) return;
  send<void, id, id>(g_application_delegate, selector, g_application, argument);
}

// -- NSApplication ----------------------------------------------------------

id application_shared(id, SEL) {
  if (g_application == nullptr) g_application = new_object(g_application_class);
  return g_application;
}

id application_delegate(id, SEL) { return g_application_delegate; }

void application_set_delegate(id, SEL, id delegate) {
  if (delegate == g_application_delegate) return;
  retain(delegate);
  release(g_application_delegate);
  g_application_delegate = delegate;
}

void application_register(id, SEL) {
  std::optional<std::vector<std::uint8_t>> answer;
  {
    std::lock_guard lock(requests().mutex);
    ++requests().counts.registrations;
    answer = requests().token_answer;
  }
  queue_on_main_loop([answer = std::move(answer)] {
    if (answer) {
      call_delegate(did_register_selector, make_data(*answer));
    } else {
      id error = new_error(STAND_IN_ERROR_DOMAIN, 1, REMOTE_NOTIFICATIONS_UNAVAILABLE);
      call_delegate(did_fail_selector, error);
      release(error);
    }
  });
}

// -- UNUserNotificationCenter -----------------------------------------------

id center_current(id, SEL) {
  if (g_notification_center == nullptr) g_notification_center = new_object(g_center_class);
  return g_notification_center;
}

void center_request_authorization(id, SEL, unsigned long options, BlockRef handler) {
  {
    std::lock_guard lock(requests().mutex);
    ++requests().counts.authorizations;
    requests().counts.last_authorization_options = options;
  }
  if (handler == nullptr) return;
  // Keep the handler until it has been answered, as the system does.
  std::shared_ptr<void> kept(_Block_copy(handler), [](void* block) { _Block_release(block); });
  queue_on_main_loop([kept] { call_block<Bool, id>(kept.get(), to_bool(false), nullptr); });
}

// -- Foundation objects from JSON -------------------------------------------

id object_from_json(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
  case Type::null:
    return make_null();
  case Type::boolean:
    return make_bool_number(value.get<bool>());
  case Type::number_integer:
    return make_integer_number(value.get<long long>());
  case Type::number_unsigned: {
    const auto number = value.get<unsigned long long>();
    if (number <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return make_integer_number(static_cast<long long>(number));
    }
    return make_real_number(static_cast<double>(number));
  }
  case Type::number_float:
    return make_real_number(value.get<double>());
  case Type::string:
    return make_string(value.get_ref<const std::string&>());
  case Type::array: {
    std::vector<id> items;
    for (const auto& item : value) {
      if (id object = object_from_json(item)) items.push_back(object);
    }
    return make_array(items);
  }
  case Type::object: {
    std::vector<id> keys;
    std::vector<id> values;
    for (const auto& [key, item] : value.items()) {
      id key_object = make_string(key);
      id value_object = object_from_json(item);
      if (key_object == nullptr || value_object == nullptr) continue;
      keys.push_back(key_object);
      values.push_back(value_object);
    }
    return make_dictionary(keys, values);
  }
  default:
    return nullptr;
  }
}

}  // namespace

void install_notification_center_stand_in() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_center_class = define_stand_in_class(
        "UNUserNotificationCenter", root_class(),
        {class_method<&center_current>(current_center_selector.name()),
         method<&center_request_authorization>(request_authorization_selector.name())});
  });
}

void install_application_stand_in() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_application_class = define_stand_in_class(
        "NSApplication", root_class(),
        {class_method<&application_shared>(shared_application_selector.name()),
         method<&application_delegate>(delegate_selector.name()),
         method<&application_set_delegate>(set_delegate_selector.name()),
         method<&application_register>(register_selector.name())});

    // The shell's own delegate class. The push hooks add its methods.
    Class delegate_class = define_stand_in_class("QuilbyAppDelegate", root_class(), {});

    id application = send(g_application_class, shared_application_selector);
    id delegate = new_object(delegate_class);
    send<void, id>(application, set_delegate_selector, delegate);
    release(delegate);  // the application keeps it
  });
}

void install_linux_stand_ins() {
  install_notification_center_stand_in();
  install_application_stand_in();
}

void set_stand_in_main_loop(MainLoopPost post) {
  std::lock_guard lock(requests().mutex);
  requests().post = std::move(post);
}

StandInRequests stand_in_requests() {
  std::lock_guard lock(requests().mutex);
  return requests().counts;
}

void answer_registrations_with(std::optional<std::vector<std::uint8_t>> device_token) {
  std::lock_guard lock(requests().mutex);
  requests().token_answer = std::move(device_token);
}

void report_device_token(std::vector<std::uint8_t> token) {
  queue_on_main_loop(
      [token = std::move(token)] { call_delegate(did_register_selector, make_data(token)); });
}

void report_registration_failure(std::optional<std::string> description) {
  queue_on_main_loop([description = std::move(description)] {
    call_delegate(did_fail_selector, make_error(STAND_IN_ERROR_DOMAIN, 2, description));
  });
}

void deliver_remote_notification(nlohmann::json user_info) {
  queue_on_main_loop([user_info = std::move(user_info)] {
    id dictionary = user_info.is_object() ? object_from_json(user_info) : nullptr;
    call_delegate(did_receive_selector, dictionary);
  });
}

}  // namespace quilby::objc
