#pragma once
// The page-to-native command bridge: decides, for every page request, whether
// it may run (GrantTable), and runs it (built-in operation or the
// application's command handler).
//
// Routing: a built-in operation runs only with a grant. Any other name is a
// command of the application: from a local page it goes to the command
// handler without a table lookup; from a remote page it would need a grant,
// and the build-time table never holds one (its generator refuses names that
// are not built-in operations), so remote pages are refused. A refused
// request reaches no handler and is answered with the text
// "Command <name> not allowed by ACL".

#include "shell/acl.hpp"
#include "shell/resources.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quilby::shell {

class AppCore;

// The page API script: installs the global object `quilby` in a page (see
// page_api.js and "The page API" in README.md).
std::string_view page_api_script();
// The relay: the shell's half of the page API, run in an isolated script
// world of the same document (relay.js). A backend adds it to a web view only
// when it adds the page API.
std::string_view relay_script();

// The isolated script world the relay runs in, and the name of the message
// handler only that world reaches.
inline constexpr std::string_view RELAY_WORLD = "quilby-bridge";
inline constexpr std::string_view RELAY_HANDLER = "quilby";

// A script a backend adds to each new web view, to run at document start in
// the top frame only (never in iframes).
struct DocumentScript {
  std::string_view source;
  bool in_relay_world = false;  // RELAY_WORLD; otherwise the page's own world
};
// The scripts of a new web view, in the order they are added: the window's
// initialization scripts, then the relay, then the page API scripts (these
// two only when ShellSettings::page_api_global is set). The sources live as
// long as `spec` and `context`.
std::vector<DocumentScript> document_start_scripts(const WindowSpec& spec, const BuildContext& context);

// One request as the backend received it: the operation name and arguments
// from the page; the window and web-view labels from the backend; the
// calling document's origin and URL from the engine, never from the message.
struct Request {
  std::string operation;
  nlohmann::json args;
  std::string window_label;
  std::string webview_label;
  std::string origin;  // serialised, "null" when opaque
  std::string url;
};

// One request on the wire, exactly as the page API writes it:
// {"id":<integer>,"op":<string>,"args":<any JSON>}, with no white space in
// the envelope ("args" may be left out). The bridge reads the envelope
// without parsing the arguments, and parses them only for a request that the
// permission table admits: a page that is refused costs no parse of what it
// sent.
struct WireRequest {
  nlohmann::json id;  // a number
  std::string op;
  nlohmann::json args;
};

// The envelope of a request; args is the arguments' JSON text, a view into
// the request text.
struct WireHeader {
  nlohmann::json id;  // a number
  std::string op;
  std::string_view args;
};

// The largest request text the bridge reads, in bytes.
inline constexpr std::size_t MAX_REQUEST_BYTES = 8 * 1024 * 1024;

// The deepest nesting of arrays and objects that the bridge reads in a
// request's arguments. Nothing on the request path then recurses deeper than
// this; no real payload comes near it.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// The longest command name the bridge reads, in bytes of UTF-8: the
// envelope stays small whatever the page writes into it.
inline constexpr std::size_t MAX_OPERATION_BYTES = 256;

// The events the shell sends itself: menu choices, tray icon clicks, and the
// push registration's answers and opened notifications. Pages listen to them
// but never send them (event.emit and event.emit_to refuse these names), so
// a listener knows that one of them came from the shell.
// The event of a click on a tray icon, sent to the page that made the icon.
inline constexpr std::string_view TRAY_EVENT = "tray-icon-event";
inline constexpr std::string_view SHELL_EVENTS[] = {
    "menu-item-chosen", "tray-icon-event", "apns-token", "apns-registration-error",
    "apns-notification-opened"};
bool is_shell_event(std::string_view name);

// Reads a request text. The error, when the id could be read, comes with it
// so that the page can be answered.
struct WireError {
  nlohmann::json id;  // null when it could not be read
  std::string message;
};
std::expected<WireHeader, WireError> read_wire_header(std::string_view text);
// Parses the arguments of an operation, refusing texts that are not JSON or
// nest deeper than MAX_JSON_DEPTH.
std::expected<nlohmann::json, std::string> parse_wire_args(std::string_view operation,
                                                           std::string_view text);
// The envelope and the arguments at once.
std::expected<WireRequest, WireError> parse_wire_request(std::string_view text);

// What the relay posts for each request: one text of four lines, the kind
// ("request", or "probe" for the envelope of a large request announced
// first), the document's origin, its URL, and the request text, which may
// hold line breaks of its own. A serialised origin or URL never holds one.
// One text crosses from the page's process faster than an object with the
// same members.
struct RelayMessage {
  bool probe = false;
  std::string_view origin;
  std::string_view url;
  std::string_view body;
};
std::optional<RelayMessage> read_relay_message(std::string_view text);

// Whether a JSON text nests arrays and objects deeper than the limit. Reads
// the text once, without recursion; the text need not be valid JSON.
bool json_nests_deeper_than(std::string_view text, std::size_t limit);

// The reply texts the page API reads: {"id", "ok": true, "value"} or
// {"id", "ok": false, "error"}. A missing id is written as null.
std::string wire_reply(const nlohmann::json& id, bool ok, const nlohmann::json& value);

// The text that hands an event to the page API: {"event", "payload"}, in
// UTF-8 (text that is not UTF-8 is replaced).
std::string wire_event(const PageEvent& event);

// A built-in operation. It completes the responder exactly once, from any
// thread. It may take what it needs out of the request (a payload, say).
struct BuiltinCall {
  AppCore& core;
  Request& request;
  const Caller& caller;
  Responder responder;
};
using BuiltinHandler = std::function<void(BuiltinCall&)>;

class Bridge {
public:
  explicit Bridge(AppCore& core);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Any thread. Completes the responder exactly once.
  void handle(Request request, Responder responder);
  // The same for a request whose arguments are still JSON text (request.args
  // is ignored): they are parsed only once the request is admitted. The text
  // need only live for the call.
  void handle_text(Request request, std::string_view args_text, Responder responder);

  // The class of the page that sent the request.
  PageOrigin classify(const Request& request) const;
  // Whether the request would be let through to its operation (its arguments
  // are not looked at). Any thread.
  bool admits(const Request& request) const;

  // Installs or replaces the implementation of a built-in operation (the
  // backend supplies those that need the toolkit). Names outside the
  // built-in set are ignored. Call before pages send requests.
  void set_builtin(std::string_view operation, BuiltinHandler handler, bool main_thread = true);

  // Adds a custom scheme whose pages count as local.
  void add_custom_scheme(std::string scheme);

  ResourceTable& resources() { return m_resources; }

  // A fresh listener id for event.listen and app.listen.
  std::uint64_t next_listener_id() { return m_next_listener.fetch_add(1) + 1; }

private:
  struct Builtin {
    BuiltinHandler handler;
    bool main_thread = true;
  };
  bool admits(const Request& request, const PageOrigin& page, bool is_builtin) const;
  void dispatch(Request request, const std::string_view* args_text, Responder responder);
  void run_builtin(const Builtin& builtin, Request request, Caller caller, Responder responder);

  AppCore& m_core;
  LocalPageRules m_rules;
  std::map<std::string, Builtin, std::less<>> m_builtins;
  ResourceTable m_resources;
  std::atomic<std::uint64_t> m_next_listener{0};
};

}  // namespace quilby::shell
