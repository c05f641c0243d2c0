/*
 * Stands in for WebKit's file-input path on GNUstep with two pieces: a WKOpenPanelParameters class
 * that carries two flags, and a driver that calls the UI delegate's open-panel method as WebKit
 * would. run_open_panel_request builds a parameters object from the request and a main-frame info.
 * It then hands the delegate a block that records each answer it gets. A heap flag shared by the
 * block's copies lets a repeat answer be told apart from the first. install_open_panel_stand_ins
 * only makes sure the class is registered before anything needs it.
 */
#include "shell/cocoa/stand_ins/open_panel_stand_ins.hpp"

#include "objc/blocks.hpp"
#include "objc/classes.hpp"
#include "objc/foundation.hpp"
#include "objc/runtime.hpp"
#include "shell/cocoa/stand_ins/webkit_stand_ins.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace quilby::shell::cocoa {

namespace {

using nlohmann::json;
using objc::BlockRef;
using objc::Bool;
using objc::Owned;
using objc::send;

// Per-object state behind WKOpenPanelParameters, attached by make_object and read back with
// state_of; both flags start false.
struct ParametersState {
  bool multiple = false;
  bool directories = false;
};

// Answers NO when state_of finds no ParametersState on the object, and records the call either
// way.
Bool parameters_multiple(id self, SEL) {
  const ParametersState* state = objc::state_of<ParametersState>(self);
  record_stand_in_call("WKOpenPanelParameters", "allowsMultipleSelection");
  return objc::to_bool(state != nullptr && state->multiple);
}

Bool parameters_directories(id self, SEL) {
  const ParametersState* state = objc::state_of<ParametersState>(self);
  record_stand_in_call("WKOpenPanelParameters", "allowsDirectories");
  return objc::to_bool(state != nullptr && state->directories);
}

// Registered once through the function-local static; WITH_STATE lets each instance carry a
// ParametersState.
Class parameters_class() {
  static const Class cls = objc::define_class(
      "WKOpenPanelParameters", objc::ns_object_class(),
      {objc::method<&parameters_multiple>("allowsMultipleSelection"),
       objc::method<&parameters_directories>("allowsDirectories")},
      objc::WITH_STATE);
  return cls;
}

}  // namespace

void install_open_panel_stand_ins() { (void)parameters_class(); }

bool run_open_panel_request(const OpenPanelRequest& request) {
  objc::AutoreleasePool pool;
  id web_view = stand_in_web_view();
  id delegate = stand_in_ui_delegate();
  constinit static objc::Selector run_open_panel{
      "webView:runOpenPanelWithParameters:initiatedByFrame:completionHandler:"};
  // With no web view, or a delegate lacking the method, nothing is sent and the caller gets false.
  if (web_view == nullptr || !objc::responds_to(delegate, run_open_panel)) return false;
  const Owned parameters = objc::make_object<ParametersState>(
      parameters_class(), ParametersState{request.multiple, request.directories});
  const Owned frame = make_main_frame_info();
  // WebKit refuses a second answer: the stand-in records it.
  auto answered = std::make_shared<bool>(false);
  // The block holds the shared flag by value, so the flag lives as long as any copy of the handler
  // the delegate keeps after this function returns.
  objc::Block<void(id)> done([answered](id urls) {
    constinit static objc::Selector count{"count"};
    constinit static objc::Selector object_at_index{"objectAtIndex:"};
    constinit static objc::Selector path{"path"};
    json args = json::array();
    // A nil list is recorded as the single entry "nil" and gives zero turns of the loop; a path
    // that cannot be read as text becomes "?".
    if (urls == nullptr) args.push_back("nil");
    const auto n = urls == nullptr ? 0ul : send<unsigned long>(urls, count);
    for (unsigned long i = 0; i < n; ++i) {
      args.push_back(objc::ns_string_to_text(send(send<id, unsigned long>(urls, object_at_index, i), path))
                         .value_or("?"));
    }
    // The flag is read before it is set, so the first call gets the plain name and every later
    // call gets the "called again" name.
    record_stand_in_call("WKUIDelegate",
                         *answered ? "openPanelCompletionHandler (called again)" : "openPanelCompletionHandler",
                         std::move(args));
    *answered = true;
  });
  // Returns as soon as the delegate's method returns; whether the handler has run by then depends
  // on the delegate.
  send<void, id, id, id, BlockRef>(delegate, run_open_panel, web_view, parameters.get(), frame.get(),
                                   done.get());
  return true;
}

}  // namespace quilby::shell::cocoa
