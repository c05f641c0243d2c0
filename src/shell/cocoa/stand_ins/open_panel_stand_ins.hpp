#pragma once
// The file-input side of the WebKit stand-ins (webkit_stand_ins.hpp): the
// parameters WebKit hands the UI delegate when a page's file input is
// clicked (WKOpenPanelParameters), and a driver that acts as WebKit does
// then. Never part of a build for Apple's systems.

namespace quilby::shell::cocoa {

// Registers WKOpenPanelParameters once (later calls do nothing). Main thread.
void install_open_panel_stand_ins();

// What the file input allows.
struct OpenPanelRequest {
  bool multiple = false;     // <input type=file multiple>
  bool directories = false;  // <input type=file webkitdirectory>
};

// webView:runOpenPanelWithParameters:initiatedByFrame:completionHandler: on
// the last web view's UI delegate, from its main frame. The completion
// handler records what it is called with as
// {"class": "WKUIDelegate", "selector": "openPanelCompletionHandler",
//  "args": [path, ...]} or "args": ["nil"]; a second call is recorded as
// "openPanelCompletionHandler (called again)". Returns once the delegate has
// returned; false when there is no web view or its delegate lacks the method.
bool run_open_panel_request(const OpenPanelRequest& request);

}  // namespace quilby::shell::cocoa
