#include "lib/route_menu_command.hpp"

#include "lib/app.hpp"
#include "lib/menu_bar.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quilby {

namespace {

// True when the code point has no printable form of its own.
bool is_non_printable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return false;
  }
}

void append_code_point_escape(std::string& out, UChar32 c) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  const auto value = static_cast<std::uint32_t>(c);
  int shift = 28;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  out += "\\u{";
  for (; shift >= 0; shift -= 4) out += HEX_DIGITS[(value >> shift) & 0xF];
  out += '}';
}

bool is_decimal_digit_at(std::string_view text, std::size_t index) {
  return index < text.size() && text[index] >= '0' && text[index] <= '9';
}

}  // namespace

std::string quote_script_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  while (index < length) {
    const std::int32_t start = index;
    UChar32 c = 0;
    U8_NEXT(bytes, index, length, c);
    if (c < 0) {
      append_code_point_escape(out, 0xFFFD);
      continue;
    }
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case 0:
        if (is_decimal_digit_at(text, static_cast<std::size_t>(index))) {
          append_code_point_escape(out, c);
        } else {
          out += "\\0";
        }
        continue;
      default: break;
    }
    if (is_non_printable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      append_code_point_escape(out, c);
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> menu_command_script(std::string_view id) {
  if (id == "search") return std::string(SEARCH_SCRIPT);
  if (id == "reload") return std::string(RELOAD_SCRIPT);
  if (id == "back") return std::string(BACK_SCRIPT);
  if (id == "forward") return std::string(FORWARD_SCRIPT);
  if (id.starts_with(GO_PREFIX)) {
    return "window.location.assign(" + quote_script_string(id.substr(GO_PREFIX.size())) + ")";
  }
  return std::nullopt;
}

void route_menu_command(const shell::ShellApp& app, shell::MenuEvent event) {
  // Menu events can come from other programs of the user (the menu's
  // actions are on the session bus): only the bar's own items are routed, so
  // no "go:" of another program's choosing reaches the page.
  if (!has_enabled_command(menu_bar(), event.id)) return;
  const auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  const auto script = menu_command_script(event.id);
  if (!script) return;
  const auto webview = window->webview();
  if (!webview) return;
  // A script that cannot be handed over is dropped: menu commands never
  // report failures.
  (void)webview->eval(*script);
}

}  // namespace quilby
