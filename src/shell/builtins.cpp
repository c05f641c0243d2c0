/*
 * Implements the built-in operations that need no toolkit, together with the argument readers and
 * POSIX path functions that the backend's built-ins reuse. Each handler takes a BuiltinCall and
 * reads its JSON arguments through the builtin readers, which turn a missing or mistyped member
 * into an error text naming the operation. It then answers through call.responder with resolve or
 * reject. install_portable_builtins registers the placeholders for the backend groups first and
 * then the portable groups.
 */
#include "shell/builtins.hpp"

#include "shell/builtins_catalog.hpp"
#include "shell/core.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace quilby::shell {
namespace builtin {

using nlohmann::json;

// Written by append: GCC 12 at -O3 reports a false -Wrestrict on the same
// text made with operator+ on std::string.
std::string invalid_args(std::string_view operation, std::string_view problem) {
  std::string text = "Invalid arguments for ";
  text.append(operation).append(": ").append(problem);
  return text;
}

// Builds, for example, `Invalid arguments for path.join: "paths" must be an array of strings`.
std::string member_problem(std::string_view operation, std::string_view name,
                           std::string_view problem) {
  std::string quoted(1, '"');
  quoted.append(name).append("\" ").append(problem);
  return invalid_args(operation, quoted);
}

namespace {

// Null arguments count as an empty object, so an optional member gives nullptr rather than an
// error. Any other non-object is an error even for an optional member. A member whose value is
// JSON null is treated as missing.
Result<const json*> member(const BuiltinCall& call, std::string_view name, bool required) {
  const json& args = call.request.args;
  if (args.is_null()) {
    if (!required) return nullptr;
    std::string expected = "expected an object with \"";
    expected.append(name).append(1, '"');
    return make_error(invalid_args(call.request.operation, expected));
  }
  if (!args.is_object()) {
    return make_error(invalid_args(call.request.operation, "expected an object"));
  }
  auto found = args.find(name);
  if (found == args.end() || found->is_null()) {
    if (!required) return nullptr;
    return make_error(member_problem(call.request.operation, name, "is missing"));
  }
  return &*found;
}

}  // namespace

Result<std::string> string_arg(const BuiltinCall& call, std::string_view name) {
  auto value = member(call, name, true);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return make_error(member_problem(call.request.operation, name, "must be a string"));
  }
  return (*value)->get<std::string>();
}

Result<std::optional<std::string>> optional_string_arg(const BuiltinCall& call,
                                                       std::string_view name) {
  // A missing member gives an empty optional, while a present member of the wrong type is still an
  // error.
  auto value = member(call, name, false);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>();
  if (!(*value)->is_string()) {
    return make_error(member_problem(call.request.operation, name, "must be a string"));
  }
  return std::optional<std::string>((*value)->get<std::string>());
}

Result<double> number_arg(const BuiltinCall& call, std::string_view name) {
  auto value = member(call, name, true);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number()) {
    return make_error(member_problem(call.request.operation, name, "must be a number"));
  }
  return (*value)->get<double>();
}

// Each JSON number kind gets its own branch, so no value is cast before it is known to fit. For
// example, the unsigned 2^63 with hi = MAX_SAFE_INTEGER fails the first test and is never
// converted to a signed value.
std::optional<std::int64_t> whole_number(const json& value, std::int64_t lo, std::int64_t hi) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // A negative hi means that no unsigned value can fit, and the test keeps hi from being cast to
    // uint64_t.
    if (hi < 0 || n > static_cast<std::uint64_t>(hi)) return std::nullopt;
    const auto s = static_cast<std::int64_t>(n);
    return s < lo ? std::nullopt : std::optional(s);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n < lo || n > hi ? std::nullopt : std::optional(n);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Compared as doubles first: only a value inside the range is converted.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) return std::nullopt;
    const auto n = static_cast<std::int64_t>(d);
    // After conversion the bounds are checked again as exact integers, because casting lo or hi to
    // double can round them.
    return n < lo || n > hi ? std::nullopt : std::optional(n);
  }
  return std::nullopt;
}

Result<std::uint64_t> handle_value(const BuiltinCall& call, std::string_view name, const json& value) {
  // Handles start at 1, so 0 and negatives are refused, while 2.0 is accepted as 2.
  if (auto n = whole_number(value, 1, MAX_SAFE_INTEGER)) return static_cast<std::uint64_t>(*n);
  return make_error(member_problem(call.request.operation, name, "must be a handle (a number)"));
}

Result<std::uint64_t> handle_arg(const BuiltinCall& call, std::string_view name) {
  auto value = member(call, name, true);
  if (!value) return std::unexpected(value.error());
  return handle_value(call, name, **value);
}

Result<std::int64_t> whole_number_arg(const BuiltinCall& call, std::string_view name,
                                      std::int64_t lo, std::int64_t hi) {
  auto value = member(call, name, true);
  if (!value) return std::unexpected(value.error());
  if (auto n = whole_number(**value, lo, hi)) return *n;
  // With lo 0 and hi 10 the error text reads `"<name>" must be a whole number from 0 to 10`.
  return make_error(member_problem(call.request.operation, name,
                                   "must be a whole number from " + std::to_string(lo) + " to " +
                                       std::to_string(hi)));
}

Result<int> coordinate_arg(const BuiltinCall& call, std::string_view name) {
  auto value = number_arg(call, name);
  if (!value) return std::unexpected(value.error());
  if (!std::isfinite(*value)) {
    return make_error(member_problem(call.request.operation, name, "must be a finite number"));
  }
  const double limit = MAX_COORDINATE;
  // The value is clamped before it is truncated, so the cast always fits an int. For example, 3.7
  // gives 3, -3.7 gives -3 and 5e6 gives 1048576.
  return static_cast<int>(std::trunc(std::clamp(*value, -limit, limit)));
}

Result<std::vector<std::string>> string_list_arg(const BuiltinCall& call, std::string_view name) {
  auto value = member(call, name, true);
  if (!value) return std::unexpected(value.error());
  const std::string problem =
      member_problem(call.request.operation, name, "must be an array of strings");
  if (!(*value)->is_array()) return make_error(problem);
  std::vector<std::string> list;
  list.reserve((*value)->size());
  for (const json& item : **value) {
    if (!item.is_string()) return make_error(problem);
    list.push_back(item.get<std::string>());
  }
  return list;
}
// Only ASCII letters and digits pass, and any byte outside the listed set fails.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace builtin

namespace paths {
namespace {

// Splits on '/' and drops empty segments, so "/a//b/" gives ["a", "b"]. The `<=` bound lets the
// last segment be read, and start then passes the end, which stops the loop.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Segments are resolved lexically. For example, "a/../../b" gives "../b", while "/../a" gives "/a"
// because ".." cannot climb above the root.
std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : segments(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." removes the previous name unless that name is itself a kept "..". A relative path
      // keeps the extra ".." and an absolute path drops it.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // When every segment cancels out, the result is "/" for an absolute path, "./" for a relative
  // path with a trailing slash, and "." otherwise.
  if (out.empty()) return absolute ? "/" : (trailing ? "./" : ".");
  if (trailing && out != "/") out += '/';
  return out;
}

// Empty parts are skipped. For example, ["a", "", "../b"] joins to "a/../b" and normalizes to "b",
// and an all-empty list gives ".".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "." : normalize(joined);
}

// Walks right to left and prepends each part until the result is absolute. For example, ["/x",
// "a", "/y", "b"] gives "/y/b". A relative result is prefixed with cwd, and the trailing slash is
// removed from anything except "/".
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string resolved;
  for (auto it = parts.rbegin(); it != parts.rend() && !is_absolute(resolved); ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
  }
  if (!is_absolute(resolved)) resolved = std::string(cwd) + (resolved.empty() ? "" : "/" + resolved);
  std::string out = normalize(resolved);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Examples: "/a/b/" gives "/a", "a" gives ".", "//a" gives "/", and "/" stays "/" because the
// trailing-slash loop keeps at least one character.
std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing slashes
  std::size_t slash = path.substr(0, end).rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Trailing slashes are stripped first, so "/a/b/" gives "b" and "/" gives an empty string. The
// extension is removed only when something remains: basename("x.txt", ".txt") gives "x", but
// basename(".txt", ".txt") stays ".txt".
std::string basename(std::string_view path, std::string_view ext) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::string_view trimmed = path.substr(0, end);
  std::size_t slash = trimmed.rfind('/');
  std::string_view base = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) {
    base.remove_suffix(ext.size());
  }
  return std::string(base);
}

// The extension is taken from the last dot of the base name. "a.tar.gz" gives ".gz", "a." gives
// ".", and ".bashrc" gives an empty string because its only dot leads.
std::string extname(std::string_view path) {
  std::string base = basename(path);
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  // A name made of dots only ("..") has no extension.
  if (base.find_first_not_of('.') == std::string::npos) return "";
  return base.substr(dot);
}

}  // namespace paths

namespace {

using nlohmann::json;
using namespace builtin;

void not_available(BuiltinCall& call) {
  call.responder.reject("The operation " + call.request.operation +
                        " is not available on this platform");
}

Result<std::string> event_name_arg(const BuiltinCall& call) {
  auto name = string_arg(call, "event");
  if (!name) return name;
  if (!is_valid_event_name(*name)) {
    return make_error(invalid_args(call.request.operation,
                                   "event names are non-empty and contain only letters, digits, "
                                   "'-', '/', ':' and '_'"));
  }
  return name;
}

// The negated comparison also rejects NaN. The upper bound is the value of MAX_SAFE_INTEGER, so
// the cast below always fits.
Result<std::uint64_t> listener_id_arg(const BuiltinCall& call) {
  auto id = number_arg(call, "id");
  if (!id) return std::unexpected(id.error());
  if (!(*id >= 1) || *id > 9007199254740991.0 || std::floor(*id) != *id) {
    return make_error(invalid_args(call.request.operation, "\"id\" must be a listener id"));
  }
  return static_cast<std::uint64_t>(*id);
}

// Takes the payload out of the arguments: it is moved, never copied.
json take_payload(BuiltinCall& call) {
  // Moving the payload leaves args["payload"] in a moved-from state, so this runs after every
  // other argument has been read. If args is not an object, or has no payload member, the result
  // is JSON null.
  json& args = call.request.args;
  if (!args.is_object()) return nullptr;
  auto found = args.find("payload");
  return found == args.end() ? json() : std::move(*found);
}

// Once the event name checks out, answers with the next id from the bridge's listener counter.
void listen(BuiltinCall& call) {
  auto name = event_name_arg(call);
  if (!name) return call.responder.reject(name.error().message);
  call.responder.resolve(call.core.bridge().next_listener_id());
}

// Validates both the event name and the id, then resolves with null.
void unlisten(BuiltinCall& call) {
  auto name = event_name_arg(call);
  if (!name) return call.responder.reject(name.error().message);
  auto id = listener_id_arg(call);
  if (!id) return call.responder.reject(id.error().message);
  call.responder.resolve(nullptr);
}

// The name of an event a page sends: one of the shell's own events is
// refused, so that no page can pass for a menu choice, a tray click or the
// push service.
Result<std::string> emitted_event_name_arg(const BuiltinCall& call) {
  auto name = event_name_arg(call);
  // An invalid name passes through with its error unchanged, and so does a valid name that is not
  // one of the shell's own events.
  if (!name || !is_shell_event(*name)) return name;
  std::string text = "The event \"";
  text.append(*name).append("\" is sent by the shell only: pages cannot emit it");
  return make_error(std::move(text));
}

void emit(BuiltinCall& call) {
  auto name = emitted_event_name_arg(call);
  if (!name) return call.responder.reject(name.error().message);
  // emit passes no target, while emit_to passes a label. The responder is copied into the
  // callback, so the page's call is resolved only when the platform acknowledges the event.
  call.core.platform().emit_acknowledged(std::nullopt, PageEvent{*std::move(name), take_payload(call)},
                                         [responder = call.responder] { responder.resolve(nullptr); });
}

void emit_to(BuiltinCall& call) {
  auto target = string_arg(call, "target");
  if (!target) return call.responder.reject(target.error().message);
  auto name = emitted_event_name_arg(call);
  if (!name) return call.responder.reject(name.error().message);
  call.core.platform().emit_acknowledged(*target, PageEvent{*std::move(name), take_payload(call)},
                                         [responder = call.responder] { responder.resolve(nullptr); });
}

// Shared by the path operations that take a single "path" string and answer with a string.
void path_unary(BuiltinCall& call, std::string (*op)(std::string_view)) {
  auto path = string_arg(call, "path");
  if (!path) return call.responder.reject(path.error().message);
  call.responder.resolve(op(*path));
}

// Starts with a 4096-byte buffer and doubles it each time getcwd reports ERANGE. Any other failure
// falls back to "/". The final resize cuts the buffer at its first NUL.
std::string working_directory() {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

void install_application(Bridge& bridge) {
  // Every operation in this group passes false as the last argument. install_backend_placeholders
  // passes true for the window and web-view operations.
  bridge.set_builtin("app.version", [](BuiltinCall& call) {
    call.responder.resolve(call.core.context().package.version.to_string());
  }, false);
  bridge.set_builtin("app.name", [](BuiltinCall& call) {
    call.responder.resolve(call.core.context().package.name);
  }, false);
  bridge.set_builtin("app.shell_version", [](BuiltinCall& call) {
    call.responder.resolve(std::string(SHELL_VERSION));
  }, false);
  bridge.set_builtin("app.identifier", [](BuiltinCall& call) {
    call.responder.resolve(call.core.context().settings.identifier);
  }, false);
  // The package format the program was installed from. Builds made here are
  // not packaged, so there is none.
  bridge.set_builtin("app.bundle_type", [](BuiltinCall& call) {
    call.responder.resolve(nullptr);
  }, false);
  bridge.set_builtin("app.listen", listen, false);
  bridge.set_builtin("app.unlisten", unlisten, false);
  bridge.set_builtin("app.supports_multiple_windows", [](BuiltinCall& call) {
    call.responder.resolve(true);
  }, false);
}

void install_events(Bridge& bridge) {
  bridge.set_builtin("event.listen", listen, false);
  bridge.set_builtin("event.unlisten", unlisten, false);
  bridge.set_builtin("event.emit", emit, true);
  bridge.set_builtin("event.emit_to", emit_to, true);
}

void install_paths(Bridge& bridge) {
  bridge.set_builtin("path.resolve_directory", not_available, false);
  bridge.set_builtin("path.resolve", [](BuiltinCall& call) {
    auto parts = string_list_arg(call, "paths");
    if (!parts) return call.responder.reject(parts.error().message);
    call.responder.resolve(paths::resolve(*parts, working_directory()));
  }, false);
  bridge.set_builtin("path.normalize", [](BuiltinCall& call) {
    path_unary(call, paths::normalize);
  }, false);
  bridge.set_builtin("path.join", [](BuiltinCall& call) {
    auto parts = string_list_arg(call, "paths");
    if (!parts) return call.responder.reject(parts.error().message);
    call.responder.resolve(paths::join(*parts));
  }, false);
  bridge.set_builtin("path.dirname", [](BuiltinCall& call) {
    path_unary(call, paths::dirname);
  }, false);
  bridge.set_builtin("path.extname", [](BuiltinCall& call) {
    path_unary(call, paths::extname);
  }, false);
  bridge.set_builtin("path.basename", [](BuiltinCall& call) {
    auto path = string_arg(call, "path");
    if (!path) return call.responder.reject(path.error().message);
    auto ext = optional_string_arg(call, "ext");
    if (!ext) return call.responder.reject(ext.error().message);
    call.responder.resolve(paths::basename(*path, ext->value_or("")));
  }, false);
  bridge.set_builtin("path.is_absolute", [](BuiltinCall& call) {
    auto path = string_arg(call, "path");
    if (!path) return call.responder.reject(path.error().message);
    call.responder.resolve(paths::is_absolute(*path));
  }, false);
}

void install_resources(Bridge& bridge) {
  bridge.set_builtin("resource.close", [](BuiltinCall& call) {
    auto id = number_arg(call, "rid");
    if (!id) return call.responder.reject(id.error().message);
    // number_arg has already confirmed that "rid" is present and numeric. whole_number then
    // refuses fractions and values outside 1 to MAX_SAFE_INTEGER, which lets the cast below fit.
    // close also receives the caller's web-view label.
    auto handle = whole_number(call.request.args["rid"], 1, MAX_SAFE_INTEGER);
    if (!handle ||
        !call.core.bridge().resources().close(static_cast<std::uint64_t>(*handle), call.caller.webview_label)) {
      // A bad rid and an unknown rid get the same answer, which quotes the rid as the page sent
      // it.
      return call.responder.reject("No resource with the id " + call.request.args["rid"].dump());
    }
    call.responder.resolve(nullptr);
  }, true);  // closing a menu takes it off the screen: toolkit work
}

// The groups a backend installs (backend.hpp): until it does, each of their
// operations answers that it is not available. The window and web-view
// operations answer on the main thread, where the backend's run.
void install_backend_placeholders(Bridge& bridge) {
  // Covers every image, menu, tray, window and web-view name in the catalog. Only the window and
  // web-view names pass true.
  for (std::string_view op : BUILTIN_OPERATIONS) {
    const bool window = op.starts_with("window.") || op.starts_with("webview.");
    if (window || op.starts_with("image.") || op.starts_with("menu.") || op.starts_with("tray.")) {
      bridge.set_builtin(op, not_available, window);
    }
  }
}

// Listing windows and web views needs only the platform interface.
void install_windows(Bridge& bridge) {
  bridge.set_builtin("window.list", [](BuiltinCall& call) {
    call.responder.resolve(call.core.platform().window_labels());
  }, true);
  bridge.set_builtin("webview.list", [](BuiltinCall& call) {
    json labels = json::array();
    // Keeps only the window labels that have a web view, so webview.list is a subset of
    // window.list.
    for (const std::string& label : call.core.platform().window_labels()) {
      if (call.core.platform().has_webview(label)) labels.push_back(label);
    }
    call.responder.resolve(std::move(labels));
  }, true);
}

}  // namespace

void install_portable_builtins(Bridge& bridge) {
  // The placeholders run first, so that install_windows, called later, sets window.list and
  // webview.list over their placeholders.
  install_backend_placeholders(bridge);
  install_application(bridge);
  install_events(bridge);
  install_paths(bridge);
  install_resources(bridge);
  install_windows(bridge);
}

}  // namespace quilby::shell
