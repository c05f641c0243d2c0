/*
 * Implements the wire format between the page API and the shell, and the Bridge that routes each
 * page request. read_relay_message splits a relay message, and read_wire_header reads the envelope
 * of its request text without parsing the arguments. Bridge::dispatch classifies the caller,
 * checks the grant table, and only then parses the arguments with parse_wire_args. An admitted
 * request goes either to a built-in handler, run inline or posted to the main loop, or to the
 * application's command handler; each path ends by completing the responder. Replies and events
 * leave as texts built by wire_reply and wire_event.
 */
#include "shell/bridge.hpp"
#include "shell/backend.hpp"

#include "shell/builtins.hpp"
#include "shell/builtins_catalog.hpp"
#include "shell/core.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <variant>

namespace quilby::shell {
namespace {

using nlohmann::json;

std::string dump(const json& value) {
  // ASCII only, and text that is not UTF-8 is replaced rather than refused:
  // the reply must reach the page whatever a handler put in it.
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

// The page API writes every request as {"id":<integer>,...}. When a request
// cannot be read as a whole, its id is taken from that prefix so that the
// page still gets its answer.
constexpr std::uint64_t MAX_SAFE_INTEGER = 9007199254740991;

// Returns the id as a number, or null. Up to 20 characters are read, enough for any 64-bit value.
// The digits must be followed by ',' or '}' inside the text, so {"id":12 with nothing after it
// gives null. A value above MAX_SAFE_INTEGER also gives null.
json recover_id(std::string_view text) {
  constexpr std::string_view prefix = R"({"id":)";
  if (!text.starts_with(prefix)) return nullptr;
  text.remove_prefix(prefix.size());
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + std::min<std::size_t>(text.size(), 20), id);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() ||
      (*end != ',' && *end != '}')) {
    return nullptr;
  }
  if (id > MAX_SAFE_INTEGER) return nullptr;
  return id;
}

}  // namespace

// Counts nesting by the brackets outside strings. Each '[' or '{' raises the depth, and each
// closing bracket lowers it but never below zero. For "[[1]]" with limit 1, the second '[' makes
// the depth 2 and the answer true; brackets inside a string such as "[[" do not count.
bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    i = text.find_first_of("\"[]{}", i);
    if (i == std::string_view::npos) break;
    switch (text[i]) {
      case '"':
        // Skip the string: to its closing quote, past escaped characters.
        ++i;
        while (true) {
          i = text.find_first_of("\"\\", i);
          // An unterminated string ends the scan with false; a JSON parser rejects such text
          // anyway.
          if (i == std::string_view::npos) return false;
          if (text[i] == '"') break;
          // This can step past the end of the text, where the next search returns npos.
          i += 2;  // the backslash and the character it escapes
        }
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      default:
        if (depth > 0) --depth;
        break;
    }
    ++i;
  }
  return false;
}

bool is_shell_event(std::string_view name) {
  return std::ranges::find(SHELL_EVENTS, name) != std::end(SHELL_EVENTS);
}

std::optional<RelayMessage> read_relay_message(std::string_view text) {
  std::string_view lines[3];
  for (std::string_view& line : lines) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  if (lines[0] != "request" && lines[0] != "probe") return std::nullopt;
  return RelayMessage{lines[0] == "probe", lines[1], lines[2], text};
}

std::expected<WireHeader, WireError> read_wire_header(std::string_view text) {
  // The size check comes first, so an oversized text is refused before anything else is read;
  // recover_id still lets the page match the refusal to its request.
  if (text.size() > MAX_REQUEST_BYTES) {
    return std::unexpected(WireError{
        recover_id(text), "The request is too large: " + std::to_string(text.size()) +
                              " bytes, at most " + std::to_string(MAX_REQUEST_BYTES)});
  }
  // {"id":<integer>
  constexpr std::string_view id_prefix = R"({"id":)";
  if (!text.starts_with(id_prefix)) {
    return std::unexpected(WireError{nullptr, "The request has no numeric id"});
  }
  std::string_view rest = text.substr(id_prefix.size());
  std::uint64_t id = 0;
  // At most 17 characters are parsed. MAX_SAFE_INTEGER has 16 digits, so a 17th digit fails the
  // length test below.
  const char* digits_end = rest.data() + std::min<std::size_t>(rest.size(), 17);
  auto [id_end, id_error] = std::from_chars(rest.data(), digits_end, id);
  const std::size_t id_length = static_cast<std::size_t>(id_end - rest.data());
  // Refused here: no digits, more than 16 digits, a leading zero such as 07, a value past
  // MAX_SAFE_INTEGER, or a following character other than ',' or '}'. No id is known yet, so these
  // errors carry a null id.
  if (id_error != std::errc() || id_length == 0 || id_length > 16 ||
      (id_length > 1 && rest.front() == '0') || id > MAX_SAFE_INTEGER ||
      (id_length < rest.size() && rest[id_length] != ',' && rest[id_length] != '}')) {
    return std::unexpected(WireError{nullptr, "The request has no numeric id"});
  }
  rest.remove_prefix(id_length);
  WireHeader header;
  header.id = id;

  // ,"op":<string>
  constexpr std::string_view op_prefix = R"(,"op":")";
  const auto no_op = [&] {
    return std::unexpected(WireError{
        header.id, "The request names no command: \"op\" must be a non-empty string"});
  };
  const auto too_long = [&] {
    return std::unexpected(WireError{header.id, "The command name is longer than " +
                                                    std::to_string(MAX_OPERATION_BYTES) + " bytes"});
  };
  if (!rest.starts_with(op_prefix)) return no_op();
  // The name is read no further than its longest written form: six
  // characters (\uXXXX) for each byte.
  const std::size_t scan_end = std::min(rest.size(), op_prefix.size() + 6 * MAX_OPERATION_BYTES + 1);
  std::size_t close = op_prefix.size();
  for (; close < scan_end; ++close) {
    const auto c = static_cast<unsigned char>(rest[close]);
    if (c == '"') break;
    // A JSON string may not hold raw control characters.
    if (c < 0x20) return no_op();
    // Skips the escaped character, so an escaped quote does not end the name.
    if (c == '\\') ++close;
  }
  // Reaching the end of rest means the quote never closed. This is tested before the length limit,
  // so a short unterminated name reads as no command rather than too long.
  if (close >= rest.size()) return no_op();
  if (close >= scan_end) return too_long();
  // The literal runs from the opening quote through the closing one. Parsing it decodes the
  // escapes, and the byte limit is checked again on the decoded name.
  const std::string_view literal = rest.substr(op_prefix.size() - 1, close - op_prefix.size() + 2);
  json op = json::parse(literal, nullptr, /*allow_exceptions=*/false);
  if (!op.is_string() || op.get_ref<const std::string&>().empty()) return no_op();
  if (op.get_ref<const std::string&>().size() > MAX_OPERATION_BYTES) return too_long();
  header.op = std::move(op.get_ref<std::string&>());
  rest.remove_prefix(close + 1);

  // ,"args":<value>} or }
  constexpr std::string_view args_prefix = R"(,"args":)";
  // What remains after the name must be exactly "}" (no arguments, read as null), or ,"args":
  // followed by text and a final '}'. The argument text itself is not checked here.
  if (rest == "}") {
    header.args = "null";
  } else if (rest.starts_with(args_prefix) && rest.ends_with('}')) {
    header.args = rest.substr(args_prefix.size(), rest.size() - args_prefix.size() - 1);
  } else {
    return std::unexpected(WireError{header.id, "The request is malformed"});
  }
  return header;
}

std::expected<json, std::string> parse_wire_args(std::string_view operation,
                                                 std::string_view text) {
  // The depth check runs first, so text that nests too deeply is refused before the parser reads
  // it.
  if (json_nests_deeper_than(text, MAX_JSON_DEPTH)) {
    return std::unexpected("The arguments of " + std::string(operation) +
                           " nest arrays and objects deeper than " +
                           std::to_string(MAX_JSON_DEPTH) + " levels");
  }
  json args = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) {
    return std::unexpected("The arguments of " + std::string(operation) + " are not valid JSON");
  }
  return args;
}

std::expected<WireRequest, WireError> parse_wire_request(std::string_view text) {
  auto header = read_wire_header(text);
  if (!header) return std::unexpected(std::move(header.error()));
  auto args = parse_wire_args(header->op, header->args);
  // An argument error keeps the id read from the envelope, so the page still gets its answer.
  if (!args) return std::unexpected(WireError{std::move(header->id), std::move(args.error())});
  return WireRequest{std::move(header->id), std::move(header->op), std::move(*args)};
}

std::string wire_reply(const json& id, bool ok, const json& value) {
  json reply = {{"id", id}, {"ok", ok}};
  if (ok) {
    reply["value"] = value;
  } else {
    // A string error goes out unchanged; any other value is serialised and sent as a string, so
    // error is always a string.
    reply["error"] = value.is_string() ? value : json(dump(value));
  }
  return dump(reply);
}

std::string wire_event(const PageEvent& event) {
  // The payload is written in place: no copy of it is made.
  std::string text = R"({"event":)";
  // Unlike dump(), these calls keep non-ASCII characters as UTF-8, with invalid sequences
  // replaced.
  text += json(event.name).dump(-1, ' ', false, json::error_handler_t::replace);
  text += R"(,"payload":)";
  text += event.payload.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '}';
  return text;
}

Bridge::Bridge(AppCore& core) : m_core(core) {
  // The frontend rule is set only when frontend_location holds a URL; any other form leaves it
  // unset.
  if (const auto* frontend = std::get_if<url::Url>(&core.context().settings.frontend_location)) {
    m_rules.frontend = *frontend;
  }
  install_portable_builtins(*this);
}

Bridge::~Bridge() = default;

void Bridge::set_builtin(std::string_view operation, BuiltinHandler handler, bool main_thread) {
  // Unknown names are dropped silently, and a known name's handler is replaced.
  if (!is_builtin_operation(operation)) return;
  m_builtins.insert_or_assign(std::string(operation), Builtin{std::move(handler), main_thread});
}

void Bridge::add_custom_scheme(std::string scheme) {
  m_rules.custom_schemes.push_back(std::move(scheme));
}

PageOrigin Bridge::classify(const Request& request) const {
  return classify_caller(request.origin, request.url, m_rules);
}

void Bridge::handle(Request request, Responder responder) {
  dispatch(std::move(request), nullptr, std::move(responder));
}

void Bridge::handle_text(Request request, std::string_view args_text, Responder responder) {
  dispatch(std::move(request), &args_text, std::move(responder));
}

// A built-in runs only with a grant. Any other name is a command of the
// application: local pages reach it without a lookup; remote pages would need
// a grant, which the build-time table never holds.
bool Bridge::admits(const Request& request) const {
  const PageOrigin page = classify(request);
  return admits(request, page, m_builtins.contains(request.operation));
}

bool Bridge::admits(const Request& request, const PageOrigin& page, bool is_builtin) const {
  // Local pages reach application commands with no table lookup. Every built-in, and every command
  // from a page that is not local, goes through the grant table. A remote page sending an
  // application command finds no entry there and is refused.
  if (!is_builtin && page.is_local()) return true;
  return m_core.context().grants.admits(request.operation, request.window_label,
                                        request.webview_label, page);
}

void Bridge::dispatch(Request request, const std::string_view* args_text, Responder responder) {
  // The order is classify, admit, then parse, so a refused request never has its arguments parsed.
  // Each path below completes the responder once.
  const PageOrigin page = classify(request);
  auto builtin = m_builtins.find(request.operation);
  const bool is_builtin = builtin != m_builtins.end();
  if (!admits(request, page, is_builtin)) {
    responder.reject(refusal_text(request.operation));
    return;
  }
  if (args_text) {
    auto args = parse_wire_args(request.operation, *args_text);
    if (!args) {
      responder.reject(std::move(args.error()));
      return;
    }
    request.args = std::move(*args);
  }
  // Caller records the labels, the URL, whether the page is local, and what the resource table
  // gives for this web view and origin.
  Caller caller{request.window_label, request.webview_label, request.url, page.is_local(),
                m_resources.document(request.webview_label, request.origin)};
  if (is_builtin) {
    run_builtin(builtin->second, std::move(request), std::move(caller), std::move(responder));
    return;
  }

  const CommandHandler& handler = m_core.command_handler();
  ShellApp app = m_core.app();
  Invoke invoke{&app, request.operation, std::move(request.args), std::move(caller), responder};
  bool handled = false;
  try {
    // An empty handler, or one that returns false, means the command is unknown. An exception from
    // the handler becomes a rejection that names the command.
    handled = handler && handler(invoke);
  } catch (const std::exception& error) {
    responder.reject("The command " + request.operation + " failed: " + error.what());
    return;
  }
  if (!handled) responder.reject("Unknown command " + request.operation);
}

void Bridge::run_builtin(const Builtin& builtin, Request request, Caller caller,
                         Responder responder) {
  // The lambda owns the request, the caller and a responder, so it can be posted and run after
  // dispatch has returned. The handler is copied out of the Builtin for the same reason.
  auto run = [this, handler = builtin.handler, request = std::move(request),
              caller = std::move(caller), responder]() mutable {
    BuiltinCall call{m_core, request, caller, responder};
    try {
      handler(call);
    } catch (const std::exception& error) {
      responder.reject("The operation " + request.operation + " failed: " + error.what());
    }
  };
  // Runs inline when the operation does not need the main thread or this already is the main
  // thread; otherwise it is posted. A failed post rejects with the platform's message, so the
  // responder still completes.
  if (!builtin.main_thread || m_core.platform().is_main_thread()) {
    run();
    return;
  }
  if (auto posted = m_core.platform().post(std::move(run)); !posted) {
    responder.reject(posted.error().message);
  }
}

std::vector<DocumentScript> document_start_scripts(const WindowSpec& spec, const BuildContext& context) {
  std::vector<DocumentScript> scripts;
  // Initialization scripts always come first. The relay and page API scripts follow only when
  // page_api_global is set.
  for (const std::string& source : spec.initialization_scripts) scripts.push_back({source, false});
  if (!context.settings.page_api_global) return scripts;
  scripts.push_back({relay_script(), true});
  for (std::string_view source : context.page_api_scripts) scripts.push_back({source, false});
  return scripts;
}

void document_committed(Bridge& bridge, std::string_view webview_label, std::string origin) {
  // Forwards to the resource table, which starts a new document for the web view.
  bridge.resources().new_document(webview_label, std::move(origin));
}

}  // namespace quilby::shell
