#pragma once
// Turns the menu bar's command items into scripts run in the portal page of
// the window labelled "main".

#include "shell/shell.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quilby {

inline constexpr std::string_view SEARCH_SCRIPT =
    "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',metaKey:true,bubbles:true,"
    "cancelable:true}));";
inline constexpr std::string_view RELOAD_SCRIPT = "window.location.reload()";
inline constexpr std::string_view BACK_SCRIPT = "window.history.back()";
inline constexpr std::string_view FORWARD_SCRIPT = "window.history.forward()";
inline constexpr std::string_view GO_PREFIX = "go:";

// Writes the UTF-8 text as a double-quoted JavaScript string literal whose
// value is exactly the text:
// - a backslash becomes \\ and a double quote \";
// - tab, carriage return and line feed become \t, \r and \n;
// - NUL becomes \0, or \u{0} when a decimal digit follows it (so that the
//   digit can never be read as part of an octal escape);
// - any other control character, any character without a printable form and
//   any grapheme-extending (combining) character becomes \u{hex}, the code
//   point in lower-case hexadecimal without leading zeros. Without a printable
//   form are the general categories control, format, surrogate, private use,
//   unassigned, line separator, paragraph separator, and every space separator
//   except U+0020 SPACE, so that invisible spaces show in the script text;
// - every other character, the single quote and printable non-ASCII letters
//   included, is copied unchanged.
// A malformed UTF-8 sequence stands for U+FFFD and is written \u{fffd}.
std::string quote_script_string(std::string_view text);

// The script for a menu command identifier, compared byte for byte:
// "search", "reload", "back" and "forward" have fixed scripts; "go:" followed
// by a path (possibly empty) assigns that path to window.location. Any other
// identifier has no script.
std::optional<std::string> menu_command_script(std::string_view id);

// The application-wide menu-event handler: hands the event's script to the
// web view of the window labelled "main". An event whose identifier is no
// enabled command item of menu_bar(), with no such window, or with a script
// that cannot be handed over is dropped silently.
void route_menu_command(const shell::ShellApp& app, shell::MenuEvent event);

}  // namespace quilby
