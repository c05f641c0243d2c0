#pragma once
// Stand-ins for the WebKit classes the Cocoa backend sends to, for GNUstep,
// which has no WebKit. Never part of a build for Apple's systems.
//
// Each class implements only the selectors the backend sends, spelt and typed
// as WebKit declares them, and reports every call it takes to the recorder:
// the class, the selector and the arguments as text. WKWebView is an NSView,
// so it sits in the window as the real one does.
//
// A system of `macos_version` below 11.0 (given as 1015 for 10.15) has no
// WKContentWorld class, and the stand-ins then lack every selector WebKit
// added in 11.0, so that the backend's choice at run time can be tested.
// Below 11.3 (1103) there is no WKDownload class.

#include "objc/classes.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilby::shell::cocoa {

// One recorded call: {"class": ..., "selector": ..., "args": [texts]}.
using StandInRecorder = std::function<void(const nlohmann::json& call)>;

// Registers the classes once (later calls do nothing). Call on the main
// thread, after Foundation and AppKit are there, before the first window.
void install_webkit_stand_ins(int macos_version = 1100);

// From now on every call is handed to `recorder` (on the main thread).
void set_stand_in_recorder(StandInRecorder recorder);

// Hands one call to the recorder, if any (for every stand-in here).
void record_stand_in_call(const char* cls, const char* selector,
                          nlohmann::json args = nlohmann::json::array());

// A script message as WebKit hands one to a handler: its body, and the frame
// it came from (WKFrameInfo: main frame or not, its security origin and its
// request's address).
struct ScriptMessage {
  std::string handler = "quilby";
  std::string body;
  bool main_frame = true;
  std::string protocol;  // empty: an opaque origin
  std::string host;
  long port = 0;         // 0: the scheme's default
  std::string url;
};

// Acts as WebKit: hands the message to the handler registered under its name
// (the last one added with addScriptMessageHandlerWithReply:contentWorld:name:
// or addScriptMessageHandler:name:). A handler added with replies gets
// userContentController:didReceiveScriptMessage:replyHandler: with a reply block that records what it is called with as
// {"class": "WKScriptMessageHandlerWithReply", "selector": "replyHandler",
//  "args": [reply, errorMessage]} ("nil" for nil). False when no handler has
// the name; one added without gets userContentController:didReceiveScriptMessage:.
// Main thread.
bool deliver_script_message(const ScriptMessage& message);

// A navigation as WebKit asks the navigation delegate about it
// (webView:decidePolicyForNavigationAction:decisionHandler:), with a
// decision handler that records the policy it is given as
// {"class": "WKNavigationDelegate", "selector": "decisionHandler", "args": [policy]}
// (0 cancel, 1 allow).
struct NavigationAction {
  enum class Target { main_frame, sub_frame, none };  // none: a new window
  std::string url;
  Target target = Target::main_frame;
  std::string method = "GET";
  long navigation_type = -1;  // WKNavigationType: 0 a link followed, 1 a form sent, -1 other
};

// Each acts on the last web view made, as WebKit would, and answers false
// when its delegate lacks the method. Main thread.
bool decide_navigation_action(const NavigationAction& action);
// webView:createWebViewWithConfiguration:forNavigationAction:windowFeatures:
// on the UI delegate; its answer is recorded as
// {"class": "WKUIDelegate", "selector": "createWebView (answer)", "args": [answer]}.
bool request_new_window(const std::string& url);
// A response as WebKit asks the navigation delegate about it
// (webView:decidePolicyForNavigationResponse:decisionHandler:): an
// NSHTTPURLResponse (status 200) with these headers; the policy given is
// recorded as {"class": "WKNavigationDelegate", "selector":
// "responseDecisionHandler", "args": [policy]} (0 cancel, 1 allow, 2 download).
struct NavigationResponse {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool can_show = true;
};
bool decide_navigation_response(const NavigationResponse& response);
// A download as WebKit runs one (11.3): a new WKDownload handed to the
// navigation delegate (webView:navigationResponse:didBecomeDownload:), then
// to the delegate the backend gave it: the destination is asked for
// (download:decideDestinationUsingResponse:suggestedFilename:completionHandler:,
// the answer recorded as {"class": "WKDownload", "selector":
// "destinationCompletionHandler", "args": [path or "nil"]}), the content is
// written there (never over an existing file), and downloadDidFinish: or,
// with `fail`, download:didFailWithError:resumeData: follows; with
// `unfinished`, neither: the download is still running (the stand-in keeps
// it) when the call returns. False on a system without downloads or without
// the delegate methods.
struct Download {
  std::string suggested_name;
  std::string content;
  bool fail = false;
  std::string url;  // of the response it came from
  // The length the response announces; the content's own when unset.
  std::optional<long> announced;
  bool unfinished = false;
};
bool run_download(const Download& download);
// webView:startURLSchemeTask: on the handler the last configuration was given
// for the URL's scheme, with a task that records what it is told
// (didReceiveResponse: [status, headers], didReceiveData: [text], didFinish,
// didFailWithError: [code]).
bool start_scheme_task(const std::string& url);
// webView:runJavaScriptAlertPanelWithMessage:... ("alert") or
// webView:runJavaScriptConfirmPanelWithMessage:... ("confirm") on the UI
// delegate, from the main frame; the completion handler records
// {"class": "WKUIDelegate", "selector": "alertCompletionHandler"} or
// "confirmCompletionHandler" with [YES|NO];
// webView:runJavaScriptTextInputPanelWithPrompt:defaultText:... ("prompt"),
// recorded as "promptCompletionHandler" with [text or "nil"];
// webView:requestMediaCapturePermissionForOrigin:... ("media-capture", camera
// and microphone), recorded as "mediaCaptureDecisionHandler" with [decision]
// (0 prompt, 1 grant, 2 deny). Returns once the delegate has.
bool run_panel(const std::string& kind, const std::string& message,
               const std::string& default_text = "");
// A main-frame navigation committed at `url` (the web view's URL from now
// on): webView:didCommitNavigation: on the navigation delegate.
bool commit_navigation(const std::string& url);
// webViewWebContentProcessDidTerminate: on the navigation delegate.
bool terminate_web_process();

// -- For the drivers of other stand-in files (file inputs) --
// The web view the drivers act on (the last one made; nil before the first)
// and its UI delegate; a new WKFrameInfo for its main frame.
id stand_in_web_view();
id stand_in_ui_delegate();
objc::Owned make_main_frame_info();

}  // namespace quilby::shell::cocoa
