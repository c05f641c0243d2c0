#include "shell/bridge.hpp"

#include "shell/builtins.hpp"
#include "shell/builtins_catalog.hpp"
#include "shell/core.hpp"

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
  return id;
}

}  // namespace

std::expected<WireRequest, WireError> parse_wire_request(std::string_view text) {
  if (text.size() > MAX_REQUEST_BYTES) {
    return std::unexpected(WireError{
        recover_id(text), "The request is too large: " + std::to_string(text.size()) +
                              " bytes, at most " + std::to_string(MAX_REQUEST_BYTES)});
  }
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) {
    return std::unexpected(WireError{recover_id(text), "The request is not valid JSON"});
  }
  if (!message.is_object()) {
    return std::unexpected(WireError{nullptr, "The request is not a JSON object"});
  }
  json id = message.contains("id") ? message["id"] : json();
  if (!id.is_number()) {
    return std::unexpected(WireError{nullptr, "The request has no numeric id"});
  }
  auto op = message.find("op");
  if (op == message.end() || !op->is_string() || op->get_ref<const std::string&>().empty()) {
    return std::unexpected(
        WireError{id, "The request names no command: \"op\" must be a non-empty string"});
  }
  WireRequest request;
  request.id = std::move(id);
  request.op = op->get<std::string>();
  if (auto args = message.find("args"); args != message.end()) request.args = std::move(*args);
  return request;
}

std::string wire_reply(const json& id, bool ok, const json& value) {
  json reply = {{"id", id}, {"ok", ok}};
  if (ok) {
    reply["value"] = value;
  } else {
    reply["error"] = value.is_string() ? value : json(dump(value));
  }
  return dump(reply);
}

std::string wire_event(const PageEvent& event) {
  return dump(json{{"event", event.name}, {"payload", event.payload}});
}

Bridge::Bridge(AppCore& core) : m_core(core) {
  if (const auto* frontend = std::get_if<url::Url>(&core.context().settings.frontend_location)) {
    m_rules.frontend = *frontend;
  }
  install_portable_builtins(*this);
}

Bridge::~Bridge() = default;

void Bridge::set_builtin(std::string_view operation, BuiltinHandler handler, bool main_thread) {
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
  const PageOrigin page = classify(request);
  Caller caller{request.window_label, request.webview_label, request.url, page.is_local()};
  const GrantTable& table = m_core.context().grants;

  if (auto builtin = m_builtins.find(request.operation); builtin != m_builtins.end()) {
    if (!table.admits(request.operation, request.window_label, request.webview_label, page)) {
      responder.reject(refusal_text(request.operation));
      return;
    }
    run_builtin(builtin->second, std::move(request), std::move(caller), std::move(responder));
    return;
  }

  // A command of the application. Local pages reach it without a lookup;
  // remote pages need a grant, which the table may or may not hold.
  if (!page.is_local() &&
      !table.admits(request.operation, request.window_label, request.webview_label, page)) {
    responder.reject(refusal_text(request.operation));
    return;
  }
  const CommandHandler& handler = m_core.command_handler();
  ShellApp app = m_core.app();
  Invoke invoke{&app, request.operation, std::move(request.args), std::move(caller), responder};
  bool handled = false;
  try {
    handled = handler && handler(invoke);
  } catch (const std::exception& error) {
    responder.reject("The command " + request.operation + " failed: " + error.what());
    return;
  }
  if (!handled) responder.reject("Unknown command " + request.operation);
}

void Bridge::run_builtin(const Builtin& builtin, Request request, Caller caller,
                         Responder responder) {
  auto run = [this, handler = builtin.handler, request = std::move(request),
              caller = std::move(caller), responder]() mutable {
    BuiltinCall call{m_core, request, caller, responder};
    try {
      handler(call);
    } catch (const std::exception& error) {
      responder.reject("The operation " + request.operation + " failed: " + error.what());
    }
  };
  if (!builtin.main_thread || m_core.platform().is_main_thread()) {
    run();
    return;
  }
  if (auto posted = m_core.platform().post(std::move(run)); !posted) {
    responder.reject(posted.error().message);
  }
}

}  // namespace quilby::shell
