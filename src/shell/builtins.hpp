#pragma once
// The shell's built-in operations that need no toolkit: application
// information, events, paths and resource handles. The groups that need one
// (images, menus, tray icons, windows, web views, the well-known directories)
// fail with a clear error until the backend installs them (see
// Bridge::set_builtin).

#include "shell/bridge.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quilby::shell {

// The version of the web-view shell itself, as app.shell_version answers.
inline constexpr std::string_view SHELL_VERSION = "0.1.0";

// Installs every built-in operation with its portable implementation.
void install_portable_builtins(Bridge& bridge);

// Helpers shared with the backend's built-ins.
namespace builtin {

// Reads a member of the arguments object, with a clear error naming the
// operation when it is missing or of the wrong kind.
Result<std::string> string_arg(const BuiltinCall& call, std::string_view name);
Result<std::optional<std::string>> optional_string_arg(const BuiltinCall& call,
                                                       std::string_view name);
Result<double> number_arg(const BuiltinCall& call, std::string_view name);
Result<std::vector<std::string>> string_list_arg(const BuiltinCall& call, std::string_view name);

// Numbers from pages arrive as JSON numbers of any kind (1, 1.0, 1.5, 1e300,
// -0). The one check for a whole number within [lo, hi]: nothing is
// converted before the value is known to fit, so no page can make a cast
// overflow. 1.5 is not a whole number.
std::optional<std::int64_t> whole_number(const nlohmann::json& value, std::int64_t lo,
                                         std::int64_t hi);
// The largest whole number every JavaScript number up to it can hold exactly.
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
// A handle the page was given (1 to MAX_SAFE_INTEGER), with
// `"<name>" must be a handle (a number)` otherwise.
Result<std::uint64_t> handle_arg(const BuiltinCall& call, std::string_view name);
Result<std::uint64_t> handle_value(const BuiltinCall& call, std::string_view name,
                                   const nlohmann::json& value);
// A whole number within [lo, hi], with `"<name>" must be a whole number from
// <lo> to <hi>` otherwise.
Result<std::int64_t> whole_number_arg(const BuiltinCall& call, std::string_view name,
                                      std::int64_t lo, std::int64_t hi);
// A screen coordinate: any finite number, rounded toward zero and clamped to
// +-MAX_COORDINATE, so it always fits an int.
inline constexpr int MAX_COORDINATE = 1 << 20;
Result<int> coordinate_arg(const BuiltinCall& call, std::string_view name);

// The error text of a call made with arguments the operation cannot use.
std::string invalid_args(std::string_view operation, std::string_view problem);
// The same for one member of the arguments object:
// Invalid arguments for <operation>: "<name>" <problem>.
std::string member_problem(std::string_view operation, std::string_view name,
                           std::string_view problem);

// Event names: non-empty, letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

}  // namespace builtin

// POSIX path arithmetic, as path.* answers it. Purely lexical except
// resolve, which starts from the working directory.
namespace paths {
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string dirname(std::string_view path);
std::string basename(std::string_view path, std::string_view ext = {});
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);
}  // namespace paths

}  // namespace quilby::shell
