/*
 * Defines Objective-C classes under WebKit's names (WKWebView, WKWebViewConfiguration,
 * WKUserContentController, WKUserScript and the objects WebKit hands to delegates), each keeping
 * what it is given in a per-object C++ state and reporting its setters and actions as JSON through
 * the recorder that set_stand_in_recorder installs. install_webkit_stand_ins defines the classes
 * once, and the macOS version it gets decides which classes and selectors exist. The driver
 * functions at the end then play WebKit's part: they build navigation actions, responses, script
 * messages, downloads and scheme tasks and send the delegate calls to the delegates of the last
 * web view made, or to the last registered handlers. They return false when there is no web view,
 * handler or delegate that answers the selector. Completion blocks handed to the app record its
 * answer; only the download destination block also writes a file.
 */
#include "shell/cocoa/stand_ins/webkit_stand_ins.hpp"

#include "shell/cocoa/stand_ins/print_stand_ins.hpp"

#include "objc/blocks.hpp"
#include "objc/classes.hpp"
#include "objc/encoding.hpp"
#include "objc/foundation.hpp"
#include "objc/runtime.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quilby::shell::cocoa {

namespace {

using nlohmann::json;
using objc::BlockRef;
using objc::Bool;
using objc::Owned;
using objc::Rect;
using objc::send;

// Classes looked up by name; describe() tests an argument against the first three, in this order,
// to choose how to render it.
constinit objc::ClassRef ns_string_class{"NSString"};
constinit objc::ClassRef ns_dictionary_class{"NSDictionary"};
constinit objc::ClassRef ns_url_request_class{"NSURLRequest"};
constinit objc::ClassRef ns_view_class{"NSView"};

// Selectors shared by the methods and drivers below; each resolves its name when first used.
constinit objc::Selector init_selector{"init"};
constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector init_with_frame_selector{"initWithFrame:"};
constinit objc::Selector url_selector{"URL"};
constinit objc::Selector absolute_string_selector{"absoluteString"};
constinit objc::Selector all_keys_selector{"allKeys"};
constinit objc::Selector count_selector{"count"};
constinit objc::Selector object_at_index_selector{"objectAtIndex:"};
constinit objc::Selector object_for_key_selector{"objectForKey:"};

// Whether the stand-ins answer as macOS 11.0 or later (set once, before the
// classes are made).
bool big_sur_or_later = true;

// A function-local static, so the recorder exists before any class method can run; it stays empty
// until set_stand_in_recorder, and record_stand_in_call drops calls while it is empty.
StandInRecorder& recorder() {
  static StandInRecorder instance;
  return instance;
}

// -- Arguments as text ---------------------------------------------------------

json describe(id object);

// Walks -allKeys and renders each value with describe(), so nested dictionaries become nested JSON
// objects: @{@"a": @"b"} gives {"a": "b"}. Keys with no UTF-8 form all become "?", so only the
// last of them is kept.
json describe_dictionary(id dictionary) {
  json out = json::object();
  id keys = send(dictionary, all_keys_selector);
  const auto count = send<unsigned long>(keys, count_selector);
  for (unsigned long i = 0; i < count; ++i) {
    id key = send<id, unsigned long>(keys, object_at_index_selector, i);
    id value = send<id, id>(dictionary, object_for_key_selector, key);
    out[objc::ns_string_to_text(key).value_or("?")] = describe(value);
  }
  return out;
}

// Renders an argument for the record: nil, a string as its text, a dictionary as an object, a URL
// request as its absolute address; anything else, an NSNumber included, as its class name only.
json describe(id object) {
  if (object == nullptr) return "nil";
  if (objc::is_kind_of(object, ns_string_class.require())) {
    return objc::ns_string_to_text(object).value_or("(no UTF-8 form)");
  }
  if (objc::is_kind_of(object, ns_dictionary_class.require())) return describe_dictionary(object);
  if (objc::is_kind_of(object, ns_url_request_class.require())) {
    id url = send(object, url_selector);
    // A request whose URL has no readable absolute string records "nil".
    return objc::ns_string_to_text(send(url, absolute_string_selector)).value_or("nil");
  }
  return std::string(object_getClassName(object));
}

// The record shows BOOL arguments as "YES" or "NO", whatever the numeric value behind them.
std::string yes_no(Bool value) { return objc::is_yes(value) ? "YES" : "NO"; }
// Only whether a block was passed is recorded; the block itself is not called here.
std::string block_text(BlockRef block) { return block ? "block" : "nil"; }

// Calls with no arguments record "args" as an empty array rather than leaving the key out.
void record(const char* cls, const char* selector, json args = json::array()) {
  record_stand_in_call(cls, selector, std::move(args));
}

// The state of an object made with alloc/init: set up by its init method.
template <class T> T& own_state(id self) {
  // Reads the per-object slot the classes made WITH_STATE keep, and creates a default T on first
  // use, so a getter on an object whose init never ran answers the defaults. The caller must name
  // the same T the object's state was made with: the cast is not checked.
  objc::StateBase** slot = objc::classes_detail::state_slot(self);
  if (*slot == nullptr) *slot = new objc::StateBox<T>();
  return static_cast<objc::StateBox<T>*>(*slot)->value;
}

// [super init] for the classes here, all direct subclasses of NSObject.
id init_object(id self) { return objc::send_super(self, objc::ns_object_class(), init_selector); }

// -- WKContentWorld (11.0) -------------------------------------------------------

struct WorldState {
  // Both pageWorld and worldWithName: resolve through world_named, keyed on this text.
  std::string name;  // empty: the page's world
};

// Declared ahead because world_named makes instances before the class definition below.
Class world_class();

// Caches worlds by name, so repeated calls with the same name give the same object and identity
// comparisons in the app hold; pageWorld uses the key "".
id world_named(const std::string& name) {
  static std::map<std::string, Owned> worlds;  // named worlds live as long as they are used
  auto it = worlds.find(name);
  if (it == worlds.end()) {
    // The map keeps an owning reference, so a world lives until the program ends.
    it = worlds.emplace(name, objc::make_object<WorldState>(world_class(), WorldState{name})).first;
  }
  return it->second.get();
}

// Class method +pageWorld: records the call and answers the shared world with the empty name.
id world_page_world(id, SEL) {
  record("WKContentWorld", "pageWorld");
  return world_named("");
}

// A nil name, or one with no UTF-8 form, maps to "" and so answers the page's world.
id world_with_name(id, SEL, id name) {
  record("WKContentWorld", "worldWithName:", json::array({describe(name)}));
  return world_named(objc::ns_string_to_text(name).value_or(""));
}

// Only class methods are defined; worlds come from world_named, not alloc/init.
Class world_class() {
  static const Class cls = objc::define_class(
      "WKContentWorld", objc::ns_object_class(),
      {objc::class_method<&world_page_world>("pageWorld"),
       objc::class_method<&world_with_name>("worldWithName:")},
      objc::WITH_STATE);
  return cls;
}

// Gives "nil" for nil, "?" for an object without a WorldState (not a world made here), "page" for
// the unnamed world, otherwise the name.
std::string world_text(id world) {
  if (world == nullptr) return "nil";
  const WorldState* state = objc::state_of<WorldState>(world);
  if (state == nullptr) return "?";
  return state->name.empty() ? "page" : state->name;
}

// -- WKUserScript ----------------------------------------------------------------

struct UserScriptState {
  // Empty when the source is nil or has no UTF-8 form.
  std::string source;
  // Kept as given; the record shows it as decimal text, e.g. "0" or "1".
  long injection_time = 0;
  bool main_frame_only = false;
  std::string world = "page";  // the page's world unless one is given (11.0)
};

// Chains to NSObject's init, then fills the state; a source of "x", time 1 and YES record ["x",
// "1", "YES"]. The world keeps its "page" default.
id user_script_init(id self, SEL, id source, long time, Bool main_frame_only) {
  self = init_object(self);
  if (self == nullptr) return nullptr;
  auto& state = own_state<UserScriptState>(self);
  state.source = objc::ns_string_to_text(source).value_or("");
  state.injection_time = time;
  state.main_frame_only = objc::is_yes(main_frame_only);
  record("WKUserScript", "initWithSource:injectionTime:forMainFrameOnly:",
         json::array({state.source, std::to_string(time), yes_no(main_frame_only)}));
  return self;
}

// Same as user_script_init plus the world, stored as world_text renders it, so a nil world is
// stored and recorded as "nil".
id user_script_init_in_world(id self, SEL, id source, long time, Bool main_frame_only, id world) {
  self = init_object(self);
  if (self == nullptr) return nullptr;
  auto& state = own_state<UserScriptState>(self);
  state.source = objc::ns_string_to_text(source).value_or("");
  state.injection_time = time;
  state.main_frame_only = objc::is_yes(main_frame_only);
  state.world = world_text(world);
  record("WKUserScript", "initWithSource:injectionTime:forMainFrameOnly:inContentWorld:",
         json::array({state.source, std::to_string(time), yes_no(main_frame_only), state.world}));
  return self;
}

// -- WKUserContentController -------------------------------------------------------

struct ContentControllerState {
  std::vector<Owned> scripts;
};

// Creates the empty state at init so later calls find it ready.
id content_controller_init(id self, SEL) {
  self = init_object(self);
  if (self != nullptr) own_state<ContentControllerState>(self);
  return self;
}

// Records the script's own fields when it carries a UserScriptState, else only its description.
// The controller retains the script, so it lives as long as the controller.
void add_user_script(id self, SEL, id script) {
  const UserScriptState* state = objc::state_of<UserScriptState>(script);
  json args = state ? json::array({state->source, std::to_string(state->injection_time),
                                   state->main_frame_only ? "YES" : "NO", state->world})
                    : json::array({describe(script)});
  record("WKUserContentController", "addUserScript:", std::move(args));
  own_state<ContentControllerState>(self).scripts.push_back(Owned::retain(script));
}

// One registered message handler: the handler and its controller are retained, and the controller
// is passed back as the first argument on delivery. with_reply picks the selector
// deliver_script_message sends.
struct RegisteredHandler {
  Owned handler;
  Owned controller;
  bool with_reply = true;
};

// One registry for all controllers, keyed by name alone: adding a second handler under a name
// already used, even on another controller, replaces and releases the first.
std::map<std::string, RegisteredHandler>& handlers() {
  static std::map<std::string, RegisteredHandler> registered;
  return registered;
}

// A nil name registers under "". with_reply keeps its default true, so delivery sends the reply
// selector with a reply block.
void add_handler_with_reply(id self, SEL, id handler, id world, id name) {
  const std::string text = objc::ns_string_to_text(name).value_or("");
  record("WKUserContentController", "addScriptMessageHandlerWithReply:contentWorld:name:",
         json::array({describe(handler), world_text(world), text}));
  // The controller keeps its handlers, as WebKit's does.
  handlers()[text] = RegisteredHandler{Owned::retain(handler), Owned::retain(self)};
}

// macOS 10.10: a handler in the page's world that cannot reply.
void add_handler(id self, SEL, id handler, id name) {
  // A nil name registers under "", the same key as add_handler_with_reply uses.
  const std::string text = objc::ns_string_to_text(name).value_or("");
  record("WKUserContentController", "addScriptMessageHandler:name:",
         json::array({describe(handler), text}));
  // with_reply false: delivery sends the selector without a reply block.
  handlers()[text] = RegisteredHandler{Owned::retain(handler), Owned::retain(self), false};
}

// -- WKSecurityOrigin, WKFrameInfo, WKScriptMessage ---------------------------------

struct OriginState {
  // Set only by deliver_script_message from the message's fields.
  std::string protocol;
  std::string host;
  long port = 0;
};

// The getters build a new NSString from the stored text on each call.
id origin_protocol(id self, SEL) { return objc::make_string(own_state<OriginState>(self).protocol); }
id origin_host(id self, SEL) { return objc::make_string(own_state<OriginState>(self).host); }
long origin_port(id self, SEL) { return own_state<OriginState>(self).port; }

// A frame built by run_panel or make_main_frame_info has neither origin nor request.
struct FrameState {
  bool main_frame = true;
  Owned origin;
  Owned request;
};

// Converts to Objective-C BOOL for the -isMainFrame answer.
Bool frame_is_main(id self, SEL) { return objc::to_bool(own_state<FrameState>(self).main_frame); }
id frame_origin(id self, SEL) { return own_state<FrameState>(self).origin.get(); }
id frame_request(id self, SEL) { return own_state<FrameState>(self).request.get(); }

// body and frame are retained; web_view is the last web view made when the message was built and
// may be nil.
struct MessageState {
  Owned body;
  Owned frame;
  std::string name;
  id web_view = nullptr;  // weak, as WebKit's
};

id message_body(id self, SEL) { return own_state<MessageState>(self).body.get(); }
id message_frame(id self, SEL) { return own_state<MessageState>(self).frame.get(); }
// Answers the handler name the message was delivered under, as new NSString each call.
id message_name(id self, SEL) { return objc::make_string(own_state<MessageState>(self).name); }
id message_web_view(id self, SEL) { return own_state<MessageState>(self).web_view; }

// No init method: origins, frames and messages are made only by the drivers below, with their
// state filled in.
Class origin_class() {
  static const Class cls = objc::define_class(
      "WKSecurityOrigin", objc::ns_object_class(),
      {objc::method<&origin_protocol>("protocol"), objc::method<&origin_host>("host"),
       objc::method<&origin_port>("port")},
      objc::WITH_STATE);
  return cls;
}

Class frame_class() {
  static const Class cls = objc::define_class(
      "WKFrameInfo", objc::ns_object_class(),
      {objc::method<&frame_is_main>("isMainFrame"), objc::method<&frame_origin>("securityOrigin"),
       objc::method<&frame_request>("request")},
      objc::WITH_STATE);
  return cls;
}

Class message_class() {
  static const Class cls = objc::define_class(
      "WKScriptMessage", objc::ns_object_class(),
      {objc::method<&message_body>("body"), objc::method<&message_frame>("frameInfo"),
       objc::method<&message_name>("name"), objc::method<&message_web_view>("webView")},
      objc::WITH_STATE);
  return cls;
}

// Built by decide_navigation_action and request_new_window; the latter leaves target_frame nil and
// navigation_type at its default.
struct ActionState {
  Owned target_frame;  // nil: a new window
  Owned request;
  long navigation_type = -1;  // WKNavigationTypeOther
};

id action_target_frame(id self, SEL) { return own_state<ActionState>(self).target_frame.get(); }
id action_request(id self, SEL) { return own_state<ActionState>(self).request.get(); }
long action_navigation_type(id self, SEL) { return own_state<ActionState>(self).navigation_type; }

// Holds what the app passes to -setDelegate:, without retaining it.
struct DownloadState {
  id delegate = nullptr;  // weak, as WebKit's
};

// run_download reads this delegate right after the navigation delegate's didBecomeDownload:
// returns, so the app must set it inside that call.
void download_set_delegate(id self, SEL, id delegate) {
  record("WKDownload", "setDelegate:", json::array({describe(delegate)}));
  own_state<DownloadState>(self).delegate = delegate;
}

id download_delegate(id self, SEL) { return own_state<DownloadState>(self).delegate; }

// Defined only for macOS 11.3 and later; run_download checks for the class by name before doing
// anything.
Class download_class() {
  static const Class cls = objc::define_class(
      "WKDownload", objc::ns_object_class(),
      {objc::method<&download_set_delegate>("setDelegate:"),
       objc::method<&download_delegate>("delegate")},
      objc::WITH_STATE);
  return cls;
}

// can_show answers -canShowMIMEType; run_download builds its response with false,
// decide_navigation_response uses the driver's value.
struct ResponseState {
  Owned response;
  bool can_show = true;
  bool main_frame = true;
};

id response_response(id self, SEL) { return own_state<ResponseState>(self).response.get(); }
Bool response_can_show(id self, SEL) { return objc::to_bool(own_state<ResponseState>(self).can_show); }
Bool response_main_frame(id self, SEL) {
  return objc::to_bool(own_state<ResponseState>(self).main_frame);
}

// Responses are made only by the drivers, with their state already set.
Class response_class() {
  static const Class cls = objc::define_class(
      "WKNavigationResponse", objc::ns_object_class(),
      {objc::method<&response_response>("response"),
       objc::method<&response_can_show>("canShowMIMEType"),
       objc::method<&response_main_frame>("isForMainFrame")},
      objc::WITH_STATE);
  return cls;
}

Class action_class() {
  static const Class cls = objc::define_class(
      "WKNavigationAction", objc::ns_object_class(),
      {objc::method<&action_target_frame>("targetFrame"), objc::method<&action_request>("request"),
       objc::method<&action_navigation_type>("navigationType")},
      objc::WITH_STATE);
  return cls;
}

// -- WKPreferences, WKWebsiteDataStore ---------------------------------------------

struct PreferencesState {
  // Recorded changes go here; nothing in this file reads the value back.
  bool can_open_windows = true;  // macOS's default
};

// Creates the state at init so the default above is in place before any setter.
id preferences_init(id self, SEL) {
  self = init_object(self);
  if (self != nullptr) own_state<PreferencesState>(self);
  return self;
}

// Records the new value as YES/NO, then stores it.
void set_can_open_windows(id self, SEL, Bool value) {
  record("WKPreferences", "setJavaScriptCanOpenWindowsAutomatically:",
         json::array({yes_no(value)}));
  own_state<PreferencesState>(self).can_open_windows = objc::is_yes(value);
}

// Only defaultDataStore makes instances here, and it keeps this default; setWebsiteDataStore:
// reads the flag to decide how to record a store.
struct DataStoreState {
  bool persistent = true;
};

// Declared ahead because default_data_store makes its object before the class definition below.
Class data_store_class();

// One shared store, made on the first call and kept for the life of the program; every call is
// still recorded.
id default_data_store(id, SEL) {
  record("WKWebsiteDataStore", "defaultDataStore");
  static const Owned store = objc::make_object<DataStoreState>(data_store_class());
  return store.get();
}

// Only the class method is defined; instances come from defaultDataStore.
Class data_store_class() {
  static const Class cls = objc::define_class(
      "WKWebsiteDataStore", objc::ns_object_class(),
      {objc::class_method<&default_data_store>("defaultDataStore")}, objc::WITH_STATE);
  return cls;
}

// -- WKWebViewConfiguration ------------------------------------------------------

struct ConfigurationState {
  // Replaced by -setUserContentController:; the default made at init is released then.
  Owned content_controller;
  Owned preferences;
  // Stays nil until -setWebsiteDataStore: is called.
  Owned data_store;
  // Keyed by scheme text; start_scheme_task looks a URL's scheme up here.
  std::map<std::string, Owned> scheme_handlers;
};

// The scheme handlers of the last configuration given one (weak).
id last_scheme_configuration = nullptr;

// Declared ahead because configuration_init builds their objects before their definitions below.
Class content_controller_class();
Class preferences_class();

// Calls the init functions directly on freshly allocated objects rather than sending -init;
// Owned::adopt takes over the +1 reference from alloc.
id configuration_init(id self, SEL) {
  self = init_object(self);
  if (self == nullptr) return nullptr;
  auto& state = own_state<ConfigurationState>(self);
  // Made with their defaults, as WebKit's are.
  state.content_controller = Owned::adopt(content_controller_init(
      send(content_controller_class(), alloc_selector), init_selector));
  state.preferences =
      Owned::adopt(preferences_init(send(preferences_class(), alloc_selector), init_selector));
  return self;
}

// Answers the default controller made at init unless one was set since.
id configuration_content_controller(id self, SEL) {
  return own_state<ConfigurationState>(self).content_controller.get();
}

// Retains the new controller and releases the one it replaces.
void configuration_set_content_controller(id self, SEL, id controller) {
  record("WKWebViewConfiguration", "setUserContentController:", json::array({describe(controller)}));
  own_state<ConfigurationState>(self).content_controller = Owned::retain(controller);
}

id configuration_preferences(id self, SEL) {
  return own_state<ConfigurationState>(self).preferences.get();
}

// A store carrying DataStoreState with persistent set records "persistent"; any other store, nil
// included, records its description.
void configuration_set_data_store(id self, SEL, id store) {
  const DataStoreState* state = objc::state_of<DataStoreState>(store);
  record("WKWebViewConfiguration", "setWebsiteDataStore:",
         json::array({state && state->persistent ? "persistent" : describe(store)}));
  own_state<ConfigurationState>(self).data_store = Owned::retain(store);
}

// A second handler for the same scheme replaces the first. This configuration becomes the one
// start_scheme_task searches, so a later configuration given any handler takes that role.
void configuration_set_scheme_handler(id self, SEL, id handler, id scheme) {
  const std::string name = objc::ns_string_to_text(scheme).value_or("");
  record("WKWebViewConfiguration", "setURLSchemeHandler:forURLScheme:",
         json::array({describe(handler), name}));
  own_state<ConfigurationState>(self).scheme_handlers[name] = Owned::retain(handler);
  last_scheme_configuration = self;
}

// -- WKURLSchemeTask ---------------------------------------------------------------

struct TaskState {
  // A GET request for the task's URL, made by start_scheme_task.
  Owned request;
};

// Answers the request the task was started with.
id task_request(id self, SEL) { return own_state<TaskState>(self).request.get(); }

// Sends -statusCode, so the response must answer it, as NSHTTPURLResponse does; records the code
// as decimal text and the headers as a JSON object.
void task_did_receive_response(id, SEL, id response) {
  constinit static objc::Selector status_code{"statusCode"};
  constinit static objc::Selector all_header_fields{"allHeaderFields"};
  record("WKURLSchemeTask", "didReceiveResponse:",
         json::array({std::to_string(send<long>(response, status_code)),
                      describe(send(response, all_header_fields))}));
}

// Copies exactly -length bytes, so data holding zero bytes is kept whole; a null -bytes pointer
// records an empty string.
void task_did_receive_data(id, SEL, id data) {
  constinit static objc::Selector length{"length"};
  constinit static objc::Selector bytes{"bytes"};
  const auto n = send<unsigned long>(data, length);
  const auto* p = static_cast<const char*>(send<const void*>(data, bytes));
  record("WKURLSchemeTask", "didReceiveData:", json::array({std::string(p ? p : "", p ? n : 0)}));
}

// Recorded only; the task object has no further state to close.
void task_did_finish(id, SEL) { record("WKURLSchemeTask", "didFinish"); }

// Records only the error's numeric code as text, not its domain or message.
void task_did_fail(id, SEL, id error) {
  constinit static objc::Selector code{"code"};
  record("WKURLSchemeTask", "didFailWithError:", json::array({std::to_string(send<long>(error, code))}));
}

// Tasks are made by start_scheme_task; these methods are what the app's scheme handler calls back.
Class task_class() {
  static const Class cls = objc::define_class(
      "WKURLSchemeTask", objc::ns_object_class(),
      {objc::method<&task_request>("request"),
       objc::method<&task_did_receive_response>("didReceiveResponse:"),
       objc::method<&task_did_receive_data>("didReceiveData:"),
       objc::method<&task_did_finish>("didFinish"), objc::method<&task_did_fail>("didFailWithError:")},
      objc::WITH_STATE);
  return cls;
}

// -- WKWebView -------------------------------------------------------------------

struct WebViewState {
  // Retained at init and given back by -configuration and to createWebView requests.
  Owned configuration;
  id navigation_delegate = nullptr;  // weak, as WebKit's
  id ui_delegate = nullptr;          // weak
  // Set by -loadRequest: and by commit_navigation; -URL answers it.
  Owned url;                         // the address last asked for
};

// The web view the drivers act on: the last one made (weak).
id last_web_view = nullptr;

// Chains to NSView's -initWithFrame:, then keeps the configuration and becomes the view the
// drivers act on. The size is recorded as whole numbers: 800.6 by 600 records "800x600".
id web_view_init(id self, SEL, Rect frame, id configuration) {
  self = objc::send_super<id, Rect>(self, ns_view_class.require(), init_with_frame_selector, frame);
  if (self == nullptr) return nullptr;
  own_state<WebViewState>(self).configuration = Owned::retain(configuration);
  last_web_view = self;
  record("WKWebView", "initWithFrame:configuration:",
         json::array({std::to_string(static_cast<long>(frame.size.width)) + "x" +
                          std::to_string(static_cast<long>(frame.size.height)),
                      describe(configuration)}));
  return self;
}

// Answers the configuration given at init, or nil if none was.
id web_view_configuration(id self, SEL) {
  return own_state<WebViewState>(self).configuration.get();
}

// Keeps the request's URL so -URL answers it before any commit; nothing else happens for the load.
id web_view_load_request(id self, SEL, id request) {
  record("WKWebView", "loadRequest:", json::array({describe(request)}));
  own_state<WebViewState>(self).url = Owned::retain(send(request, url_selector));
  return nullptr;  // no WKNavigation: nothing loads here
}

// Kept without retaining; the navigation drivers read it from the last web view.
void web_view_set_navigation_delegate(id self, SEL, id delegate) {
  record("WKWebView", "setNavigationDelegate:", json::array({describe(delegate)}));
  own_state<WebViewState>(self).navigation_delegate = delegate;
}

// Kept without retaining; run_panel, request_new_window and stand_in_ui_delegate read it.
void web_view_set_ui_delegate(id self, SEL, id delegate) {
  record("WKWebView", "setUIDelegate:", json::array({describe(delegate)}));
  own_state<WebViewState>(self).ui_delegate = delegate;
}

// Recorded only, and answers nil as no navigation object is made.
id web_view_reload(id, SEL) {
  record("WKWebView", "reload");
  return nullptr;
}

// nil until a request is loaded or a navigation committed.
id web_view_url(id self, SEL) { return own_state<WebViewState>(self).url.get(); }
// As WebKit's web view, it takes the keys.
Bool web_view_accepts_first_responder(id, SEL) { return objc::to_bool(true); }

// Recorded only: the script does not run and the completion block is not called.
void web_view_evaluate(id, SEL, id script, BlockRef handler) {
  record("WKWebView", "evaluateJavaScript:completionHandler:",
         json::array({describe(script), block_text(handler)}));
}

// Recorded only; the frame is shown by describe(), so a WKFrameInfo records as its class name.
void web_view_call_async(id, SEL, id body, id arguments, id frame, id world, BlockRef handler) {
  record("WKWebView", "callAsyncJavaScript:arguments:inFrame:inContentWorld:completionHandler:",
         json::array({describe(body), describe(arguments), describe(frame), world_text(world),
                      block_text(handler)}));
}

// Chooses its selectors from big_sur_or_later on its first call, so install_webkit_stand_ins sets
// the flag before calling it; the reply-handler registration exists only for 11.0 and later.
Class content_controller_class() {
  static const Class cls =
      big_sur_or_later
          ? objc::define_class(
                "WKUserContentController", objc::ns_object_class(),
                {objc::method<&content_controller_init>("init"),
                 objc::method<&add_user_script>("addUserScript:"),
                 objc::method<&add_handler>("addScriptMessageHandler:name:"),
                 objc::method<&add_handler_with_reply>(
                     "addScriptMessageHandlerWithReply:contentWorld:name:")},
                objc::WITH_STATE)
          : objc::define_class("WKUserContentController", objc::ns_object_class(),
                               {objc::method<&content_controller_init>("init"),
                                objc::method<&add_user_script>("addUserScript:"),
                                objc::method<&add_handler>("addScriptMessageHandler:name:")},
                               objc::WITH_STATE);
  return cls;
}

// Defines -init and the one setter; the class is made once on first call.
Class preferences_class() {
  static const Class cls = objc::define_class(
      "WKPreferences", objc::ns_object_class(),
      {objc::method<&preferences_init>("init"),
       objc::method<&set_can_open_windows>("setJavaScriptCanOpenWindowsAutomatically:")},
      objc::WITH_STATE);
  return cls;
}

}  // namespace

// The lambda runs on the first call only; later calls do nothing, even with another version. With
// 1100 the classes get the content-world, print and callAsyncJavaScript selectors; 1103 also
// defines WKDownload; 1015 defines none of those.
void install_webkit_stand_ins(int macos_version) {
  static const bool installed = [macos_version] {
    // Drains any autoreleased objects made while defining the classes.
    objc::AutoreleasePool pool;
    const bool big_sur = macos_version >= 1100;
    // Set before any class is defined, because content_controller_class reads it on its first
    // call.
    big_sur_or_later = big_sur;
    // Content worlds exist only from macOS 11.0.
    if (big_sur) (void)world_class();
    (void)data_store_class();
    (void)origin_class();
    (void)frame_class();
    (void)message_class();
    (void)action_class();
    (void)task_class();
    (void)response_class();
    // Downloads came with macOS 11.3: the class is all the backend looks for.
    if (macos_version >= 1103) (void)download_class();
    (void)content_controller_class();
    (void)preferences_class();
    // The in-world initializer exists only from macOS 11.0.
    if (big_sur) {
      objc::define_class(
          "WKUserScript", objc::ns_object_class(),
          {objc::method<&user_script_init>("initWithSource:injectionTime:forMainFrameOnly:"),
           objc::method<&user_script_init_in_world>(
               "initWithSource:injectionTime:forMainFrameOnly:inContentWorld:")},
          objc::WITH_STATE);
    } else {
      objc::define_class(
          "WKUserScript", objc::ns_object_class(),
          {objc::method<&user_script_init>("initWithSource:injectionTime:forMainFrameOnly:")},
          objc::WITH_STATE);
    }
    // Defined here directly, as nothing else in this file needs to reach the class object.
    objc::define_class(
        "WKWebViewConfiguration", objc::ns_object_class(),
        {objc::method<&configuration_init>("init"),
         objc::method<&configuration_content_controller>("userContentController"),
         objc::method<&configuration_set_content_controller>("setUserContentController:"),
         objc::method<&configuration_preferences>("preferences"),
         objc::method<&configuration_set_data_store>("setWebsiteDataStore:"),
         objc::method<&configuration_set_scheme_handler>("setURLSchemeHandler:forURLScheme:")},
        objc::WITH_STATE);
    // The 11.0 web view also answers printing and callAsyncJavaScript; both versions take the same
    // init and delegate setters.
    if (big_sur) {
      objc::define_class(
          "WKWebView", ns_view_class.require(),
          {objc::method<&web_view_init>("initWithFrame:configuration:"),
           objc::method<&web_view_configuration>("configuration"),
           objc::method<&web_view_load_request>("loadRequest:"),
           objc::method<&web_view_set_navigation_delegate>("setNavigationDelegate:"),
           objc::method<&web_view_set_ui_delegate>("setUIDelegate:"),
           objc::method<&web_view_reload>("reload"),
           objc::method<&web_view_url>("URL"),
           objc::method<&web_view_accepts_first_responder>("acceptsFirstResponder"),
           objc::method<&stand_in_print_operation>("printOperationWithPrintInfo:"),
           objc::method<&web_view_evaluate>("evaluateJavaScript:completionHandler:"),
           objc::method<&web_view_call_async>(
               "callAsyncJavaScript:arguments:inFrame:inContentWorld:completionHandler:")},
          objc::WITH_STATE);
    } else {
      objc::define_class(
          "WKWebView", ns_view_class.require(),
          {objc::method<&web_view_init>("initWithFrame:configuration:"),
           objc::method<&web_view_configuration>("configuration"),
           objc::method<&web_view_load_request>("loadRequest:"),
           objc::method<&web_view_set_navigation_delegate>("setNavigationDelegate:"),
           objc::method<&web_view_set_ui_delegate>("setUIDelegate:"),
           objc::method<&web_view_reload>("reload"),
           objc::method<&web_view_url>("URL"),
           objc::method<&web_view_accepts_first_responder>("acceptsFirstResponder"),
           objc::method<&web_view_evaluate>("evaluateJavaScript:completionHandler:")},
          objc::WITH_STATE);
    }
    // The value only marks that the lambda ran.
    return true;
  }();
  (void)installed;
}

// Builds {"class", "selector", "args"} and passes it to the recorder; with no recorder set the
// call is dropped.
void record_stand_in_call(const char* cls, const char* selector, json args) {
  if (recorder()) recorder()(json{{"class", cls}, {"selector", selector}, {"args", std::move(args)}});
}

// Replaces the recorder for all later calls; an empty function turns recording off.
void set_stand_in_recorder(StandInRecorder recorder_function) {
  recorder() = std::move(recorder_function);
}

namespace {

// Builds an NSMutableURLRequest with the given method. The convenience constructors give
// autoreleased objects, so it is retained to outlive the caller's pool; an address NSURL cannot
// parse gives a request with a nil URL.
Owned make_request(const std::string& url, const std::string& method) {
  constinit static objc::Selector url_with_string{"URLWithString:"};
  constinit static objc::Selector request_with_url{"requestWithURL:"};
  constinit static objc::Selector set_http_method{"setHTTPMethod:"};
  id nsurl = send<id, id>(objc_getClass("NSURL"), url_with_string, objc::make_string(url));
  id request = send<id, id>(objc_getClass("NSMutableURLRequest"), request_with_url, nsurl);
  send<void, id>(request, set_http_method, objc::make_string(method));
  return Owned::retain(request);
}

}  // namespace

// Sends the navigation delegate its decidePolicyForNavigationAction: call for the last web view. A
// target of none leaves targetFrame nil, as for a new window; the frame's request is a GET for the
// same address, while the action's uses the given method. True means the call was sent, not that
// the app decided.
bool decide_navigation_action(const NavigationAction& action) {
  objc::AutoreleasePool pool;
  if (last_web_view == nullptr) return false;
  id delegate = own_state<WebViewState>(last_web_view).navigation_delegate;
  constinit static objc::Selector decide{"webView:decidePolicyForNavigationAction:decisionHandler:"};
  if (!objc::responds_to(delegate, decide)) return false;
  Owned frame;
  if (action.target != NavigationAction::Target::none) {
    frame = objc::make_object<FrameState>(
        frame_class(), FrameState{action.target == NavigationAction::Target::main_frame, Owned(),
                                  make_request(action.url, "GET")});
  }
  Owned made = objc::make_object<ActionState>(
      action_class(), ActionState{frame, make_request(action.url, action.method), action.navigation_type});
  // Records the policy the app passes back, as decimal text, whenever the app calls it.
  objc::Block<void(long)> handler([](long policy) {
    record("WKNavigationDelegate", "decisionHandler", json::array({std::to_string(policy)}));
  });
  send<void, id, id, BlockRef>(delegate, decide, last_web_view, made.get(), handler.get());
  return true;
}

// Runs one panel kind on the last web view's UI delegate: "alert", "confirm", "prompt" or
// "media-capture"; any other kind returns false. The initiating frame is a main frame with no
// origin or request.
bool run_panel(const std::string& kind, const std::string& message, const std::string& default_text) {
  objc::AutoreleasePool pool;
  if (last_web_view == nullptr) return false;
  id delegate = own_state<WebViewState>(last_web_view).ui_delegate;
  Owned frame = objc::make_object<FrameState>(frame_class(), FrameState{true, Owned(), Owned()});
  id text = objc::make_string(message);
  if (kind == "alert") {
    constinit static objc::Selector alert{
        "webView:runJavaScriptAlertPanelWithMessage:initiatedByFrame:completionHandler:"};
    if (!objc::responds_to(delegate, alert)) return false;
    // The alert's completion takes no answer, so only the call itself is recorded.
    objc::Block<void()> done([] { record("WKUIDelegate", "alertCompletionHandler"); });
    send<void, id, id, id, BlockRef>(delegate, alert, last_web_view, text, frame.get(), done.get());
    return true;
  }
  if (kind == "confirm") {
    constinit static objc::Selector confirm{
        "webView:runJavaScriptConfirmPanelWithMessage:initiatedByFrame:completionHandler:"};
    if (!objc::responds_to(delegate, confirm)) return false;
    // Records the app's answer as YES/NO.
    objc::Block<void(Bool)> done([](Bool answer) {
      record("WKUIDelegate", "confirmCompletionHandler", json::array({yes_no(answer)}));
    });
    send<void, id, id, id, BlockRef>(delegate, confirm, last_web_view, text, frame.get(), done.get());
    return true;
  }
  if (kind == "prompt") {
    constinit static objc::Selector prompt{
        "webView:runJavaScriptTextInputPanelWithPrompt:defaultText:initiatedByFrame:completionHandler:"};
    if (!objc::responds_to(delegate, prompt)) return false;
    // A nil answer records "nil"; a string with no UTF-8 form records "".
    objc::Block<void(id)> done([](id answer) {
      record("WKUIDelegate", "promptCompletionHandler",
             json::array({answer ? objc::ns_string_to_text(answer).value_or("") : "nil"}));
    });
    send<void, id, id, id, id, BlockRef>(delegate, prompt, last_web_view, text,
                                         objc::make_string(default_text), frame.get(), done.get());
    return true;
  }
  if (kind == "media-capture") {
    constinit static objc::Selector media{
        "webView:requestMediaCapturePermissionForOrigin:initiatedByFrame:type:decisionHandler:"};
    // The origin argument is sent as nil.
    if (!objc::responds_to(delegate, media)) return false;
    objc::Block<void(long)> done([](long decision) {
      record("WKUIDelegate", "mediaCaptureDecisionHandler", json::array({std::to_string(decision)}));
    });
    // WKMediaCaptureTypeCameraAndMicrophone.
    send<void, id, id, id, long, BlockRef>(delegate, media, last_web_view, nullptr, frame.get(), 2,
                                           done.get());
    return true;
  }
  return false;
}

// Asks the UI delegate for a new web view: the action has no target frame and the default
// navigation type, the last view's configuration is passed, and window features are nil. The
// answer is recorded by describe(), so a declined request records "nil".
bool request_new_window(const std::string& url) {
  objc::AutoreleasePool pool;
  if (last_web_view == nullptr) return false;
  id delegate = own_state<WebViewState>(last_web_view).ui_delegate;
  constinit static objc::Selector create{
      "webView:createWebViewWithConfiguration:forNavigationAction:windowFeatures:"};
  if (!objc::responds_to(delegate, create)) return false;
  Owned made = objc::make_object<ActionState>(action_class(), ActionState{Owned(), make_request(url, "GET")});
  id configuration = own_state<WebViewState>(last_web_view).configuration.get();
  id answer = send<id, id, id, id, id>(delegate, create, last_web_view, configuration, made.get(), nullptr);
  record("WKUIDelegate", "createWebView (answer)", json::array({describe(answer)}));
  return true;
}

// Builds an NSHTTPURLResponse with status 200 and HTTP/1.1 for the given address and headers,
// wraps it as a main-frame navigation response, and sends it to the navigation delegate.
bool decide_navigation_response(const NavigationResponse& response) {
  objc::AutoreleasePool pool;
  if (last_web_view == nullptr) return false;
  id delegate = own_state<WebViewState>(last_web_view).navigation_delegate;
  constinit static objc::Selector decide{
      "webView:decidePolicyForNavigationResponse:decisionHandler:"};
  if (!objc::responds_to(delegate, decide)) return false;
  constinit static objc::Selector url_with_string{"URLWithString:"};
  constinit static objc::Selector init_response{"initWithURL:statusCode:HTTPVersion:headerFields:"};
  std::vector<id> names;
  std::vector<id> values;
  // Names and values go into two parallel arrays in the order the headers are held, pairing each
  // name with its value for make_dictionary.
  for (const auto& [name, value] : response.headers) {
    names.push_back(objc::make_string(name));
    values.push_back(objc::make_string(value));
  }
  id url = send<id, id>(objc_getClass("NSURL"), url_with_string, objc::make_string(response.url));
  Owned http = Owned::adopt(send<id, id, long, id, id>(
      send(objc_getClass("NSHTTPURLResponse"), alloc_selector), init_response, url, 200,
      objc::make_string("HTTP/1.1"), objc::make_dictionary(names, values)));
  Owned made = objc::make_object<ResponseState>(response_class(),
                                                ResponseState{http, response.can_show, true});
  objc::Block<void(long)> handler([](long policy) {
    record("WKNavigationDelegate", "responseDecisionHandler", json::array({std::to_string(policy)}));
  });
  send<void, id, id, BlockRef>(delegate, decide, last_web_view, made.get(), handler.get());
  return true;
}

// Replays a download: the navigation delegate must take the download and set its delegate, which
// then must answer the destination call, else false. The response's expected length is the
// announced size or, without one, the content size: 10 bytes of content announce 10.
bool run_download(const Download& download) {
  objc::AutoreleasePool pool;
  if (last_web_view == nullptr || objc_getClass("WKDownload") == Nil) return false;
  id navigation = own_state<WebViewState>(last_web_view).navigation_delegate;
  constinit static objc::Selector became{"webView:navigationResponse:didBecomeDownload:"};
  if (!objc::responds_to(navigation, became)) return false;
  Owned made = objc::make_object<DownloadState>(download_class());
  // The response the download came from, for its address.
  constinit static objc::Selector url_with_string{"URLWithString:"};
  constinit static objc::Selector init_url_response{"initWithURL:MIMEType:expectedContentLength:textEncodingName:"};
  id url = send<id, id>(objc_getClass("NSURL"), url_with_string, objc::make_string(download.url));
  Owned url_response = Owned::adopt(send<id, id, id, long, id>(
      send(objc_getClass("NSURLResponse"), alloc_selector), init_url_response, url,
      objc::make_string("application/octet-stream"),
      download.announced.value_or(static_cast<long>(download.content.size())), nullptr));
  Owned navigation_response =
      objc::make_object<ResponseState>(response_class(), ResponseState{url_response, false, true});
  // The app's answer is its -setDelegate: call on the download during this send;
  // download_set_delegate stores it where the next line reads it.
  send<void, id, id, id>(navigation, became, last_web_view, navigation_response.get(), made.get());
  id delegate = own_state<DownloadState>(made.get()).delegate;
  constinit static objc::Selector decide{
      "download:decideDestinationUsingResponse:suggestedFilename:completionHandler:"};
  if (!objc::responds_to(delegate, decide)) return false;
  // Acts as WebKit: writes the data where it is told, then reports.
  auto destination = std::make_shared<std::string>();
  // Captures a copy of the content, so the block can still write it after this function returns; a
  // nil URL or one whose path has no UTF-8 form leaves the destination empty and writes nothing.
  objc::Block<void(id)> answer([destination, content = download.content](id url) {
    constinit static objc::Selector path{"path"};
    *destination = url ? objc::ns_string_to_text(send(url, path)).value_or("") : "";
    record("WKDownload", "destinationCompletionHandler", json::array({url ? *destination : "nil"}));
    if (destination->empty()) return;
    // The "x" mode makes fopen fail when the file already exists, so a failure to create it is
    // recorded and no data is written.
    if (std::FILE* file = std::fopen(destination->c_str(), "wx")) {  // never an existing file
      std::fwrite(content.data(), 1, content.size(), file);
      std::fclose(file);
    } else {
      record("WKDownload", "(the destination could not be created)");
    }
  });
  send<void, id, id, id, BlockRef>(delegate, decide, made.get(), url_response.get(),
                                   objc::make_string(download.suggested_name), answer.get());
  // The destination is known here only if the app called the block during the send; otherwise, or
  // with no destination, neither finish nor failure is reported.
  if (destination->empty()) return true;
  if (download.unfinished) {
    // Still running: WebKit holds it until it ends.
    static std::vector<Owned> running;
    running.push_back(made);
    return true;
  }
  if (download.fail) {
    constinit static objc::Selector failed{"download:didFailWithError:resumeData:"};
    // Reports a lost connection, code -1005 in NSURLErrorDomain, with no resume data.
    send<void, id, id, id>(delegate, failed, made.get(),
                           objc::make_error("NSURLErrorDomain", -1005, "The network connection was lost."),
                           nullptr);
  } else {
    constinit static objc::Selector finished{"downloadDidFinish:"};
    send<void, id>(delegate, finished, made.get());
  }
  return true;
}

bool start_scheme_task(const std::string& url) {
  objc::AutoreleasePool pool;
  if (last_scheme_configuration == nullptr || last_web_view == nullptr) return false;
  const auto& schemes = own_state<ConfigurationState>(last_scheme_configuration).scheme_handlers;
  const auto colon = url.find(':');
  auto it = schemes.find(url.substr(0, colon));
  if (colon == std::string::npos || it == schemes.end()) return false;
  Owned task = objc::make_object<TaskState>(task_class(), TaskState{make_request(url, "GET")});
  constinit static objc::Selector start{"webView:startURLSchemeTask:"};
  // Sent to the last web view, even when the configuration searched belongs to another view.
  send<void, id, id>(it->second.get(), start, last_web_view, task.get());
  return true;
}

// Reports a crashed content process to the last web view's navigation delegate, if it answers that
// selector.
bool terminate_web_process() {
  objc::AutoreleasePool pool;
  if (last_web_view == nullptr) return false;
  id delegate = own_state<WebViewState>(last_web_view).navigation_delegate;
  constinit static objc::Selector terminated{"webViewWebContentProcessDidTerminate:"};
  if (!objc::responds_to(delegate, terminated)) return false;
  send<void, id>(delegate, terminated, last_web_view);
  return true;
}

// Delivers a message to the handler registered under message.handler, whichever controller
// registered it. The message carries the body as a string and a frame with the given origin,
// address and main-frame flag; its web view is the last one made, possibly nil.
bool deliver_script_message(const ScriptMessage& message) {
  objc::AutoreleasePool pool;
  auto it = handlers().find(message.handler);
  if (it == handlers().end()) return false;
  Owned origin = objc::make_object<OriginState>(
      origin_class(), OriginState{message.protocol, message.host, message.port});
  constinit static objc::Selector url_with_string{"URLWithString:"};
  constinit static objc::Selector request_with_url{"requestWithURL:"};
  id url = send<id, id>(objc_getClass("NSURL"), url_with_string, objc::make_string(message.url));
  // requestWithURL: gives an autoreleased request, so it is retained for the frame's state.
  Owned request = Owned::retain(send<id, id>(ns_url_request_class.require(), request_with_url, url));
  Owned frame = objc::make_object<FrameState>(frame_class(),
                                              FrameState{message.main_frame, origin, request});
  Owned script_message = objc::make_object<MessageState>(
      message_class(), MessageState{Owned::retain(objc::make_string(message.body)), frame,
                                    message.handler, last_web_view});
  // Handlers added through addScriptMessageHandler:name: get the selector without a reply block.
  if (!it->second.with_reply) {
    constinit static objc::Selector did_receive_plain{
        "userContentController:didReceiveScriptMessage:"};
    send<void, id, id>(it->second.handler.get(), did_receive_plain, it->second.controller.get(),
                       script_message.get());
    return true;
  }
  // Records the value and error the app replies with, each as describe() renders it.
  objc::Block<void(id, id)> reply([](id value, id error) {
    record("WKScriptMessageHandlerWithReply", "replyHandler",
           json::array({describe(value), describe(error)}));
  });
  constinit static objc::Selector did_receive{
      "userContentController:didReceiveScriptMessage:replyHandler:"};
  send<void, id, id, BlockRef>(it->second.handler.get(), did_receive, it->second.controller.get(),
                               script_message.get(), reply.get());
  return true;
}

}  // namespace quilby::shell::cocoa

namespace quilby::shell::cocoa {

// Stores the new address before the delegate call, so a delegate reading -URL sees it; the
// navigation argument is nil. When there is no view or delegate to call, the stored address is
// left unchanged.
bool commit_navigation(const std::string& url) {
  objc::AutoreleasePool pool;
  if (last_web_view == nullptr) return false;
  id delegate = own_state<WebViewState>(last_web_view).navigation_delegate;
  constinit static objc::Selector did_commit{"webView:didCommitNavigation:"};
  if (!objc::responds_to(delegate, did_commit)) return false;
  constinit static objc::Selector url_with_string{"URLWithString:"};
  own_state<WebViewState>(last_web_view).url =
      Owned::retain(send<id, id>(objc_getClass("NSURL"), url_with_string, objc::make_string(url)));
  send<void, id, id>(delegate, did_commit, last_web_view, nullptr);
  return true;
}

}  // namespace quilby::shell::cocoa

// -- For the drivers of other stand-in files (file inputs) --
namespace quilby::shell::cocoa {

// The last web view made, or nil; other drivers act on the same view as these.
id stand_in_web_view() { return last_web_view; }

// nil when no web view was made or its UI delegate was not set.
id stand_in_ui_delegate() {
  return last_web_view == nullptr ? nullptr : own_state<WebViewState>(last_web_view).ui_delegate;
}

// A main frame with no origin or request, as run_panel builds.
objc::Owned make_main_frame_info() {
  return objc::make_object<FrameState>(frame_class(), FrameState{true, Owned(), Owned()});
}

}  // namespace quilby::shell::cocoa
