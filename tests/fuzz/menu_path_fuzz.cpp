// The quoting of menu paths into the script a "go:" menu command runs.
//
// Input: the path, any bytes.
//
// Checks, on the text alone: it is one double-quoted string literal; every
// backslash starts one of the escapes the quoting writes (\\ \" \t \r \n \0
// and \u{hex} of a code point); \0 is never followed by a digit; no control
// character, line terminator or unescaped quote appears raw; decoding the
// literal gives back the path (bytes that are not UTF-8 come back as
// U+FFFD); and the command's script assigns exactly that literal.
#include "fuzz_check.hpp"
#include "lib/route_menu_command.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <string>

namespace {

using quilby::fuzz::check;
using quilby::fuzz::fail;

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The path as the quoting reads it: each malformed sequence becomes U+FFFD.
std::string as_scalar_values(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  while (index < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, index, length, c);
    append_utf8(out, c < 0 ? 0xFFFD : static_cast<std::uint32_t>(c));
  }
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Decodes the literal's body, checking it as it goes.
std::string decode_literal(std::string_view literal) {
  check(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"',
        "not one double-quoted literal", literal);
  const std::string_view body = literal.substr(1, literal.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const auto byte = static_cast<unsigned char>(body[i]);
    check(byte >= 0x20 && byte != 0x7F, "a raw control character", literal);
    check(byte != '"', "an unescaped quote", literal);
    // U+2028 and U+2029 end a line in script text.
    check(!body.substr(i).starts_with("\xE2\x80\xA8") && !body.substr(i).starts_with("\xE2\x80\xA9"),
          "a raw line terminator", literal);
    if (byte != '\\') {
      out += body[i++];
      continue;
    }
    check(i + 1 < body.size(), "a backslash at the end", literal);
    const char kind = body[i + 1];
    i += 2;
    switch (kind) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0':
        check(i >= body.size() || body[i] < '0' || body[i] > '9', "\\0 before a digit", literal);
        out += '\0';
        break;
      case 'u': {
        check(i < body.size() && body[i] == '{', "\\u without a brace", literal);
        const auto close = body.find('}', i);
        check(close != std::string_view::npos, "\\u{ without its end", literal);
        const std::string_view hex = body.substr(i + 1, close - i - 1);
        check(!hex.empty() && hex.size() <= 6, "\\u{} of a wrong length", literal);
        std::uint32_t value = 0;
        for (const char h : hex) {
          check(is_hex(h), "\\u{} with a character that is not hex", literal);
          value = value * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
        }
        check(hex.size() == 1 || hex.front() != '0', "\\u{} with a leading zero", literal);
        check(value <= 0x10FFFF, "\\u{} beyond the last code point", literal);
        check(value < 0xD800 || value > 0xDFFF, "\\u{} of a surrogate", literal);
        append_utf8(out, value);
        i = close + 1;
        break;
      }
      default: fail("an escape the quoting does not write", literal);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string literal = quilby::quote_script_string(path);
  check(decode_literal(literal) == as_scalar_values(path), "the literal does not decode to the path",
        literal);
  const auto script = quilby::menu_command_script(std::string("go:").append(path));
  check(script == "window.location.assign(" + literal + ")", "the go: script", literal);
  return 0;
}
