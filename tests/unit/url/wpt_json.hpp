#pragma once
// Reading the web-platform-tests URL data files. The files are JavaScript
// string data: they may hold lone UTF-16 surrogates ("\ud800"), which a
// JavaScript URL API receives as U+FFFD. The JSON reader rejects them, so they
// are rewritten to "\ufffd" before parsing, the same conversion.

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quilby::url::wpt {

inline bool is_hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return false;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Rewrites every "\uXXXX" escape of a lone surrogate as "\ufffd"; surrogate
// pairs and every other escape are kept.
inline std::string replace_lone_surrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  auto escape_value = [&](std::size_t at) -> long {
    if (at + 1 < json.size() && json[at] == '\\' && json[at + 1] == 'u' && is_hex4(json, at + 2))
      return std::stol(std::string(json.substr(at + 2, 4)), nullptr, 16);
    return -1;
  };
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] != '\\') {
      out.push_back(json[i++]);
      continue;
    }
    const long value = escape_value(i);
    if (value < 0) {
      // Any other escape: copy the backslash and the escaped character.
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    if (value >= 0xD800 && value <= 0xDBFF) {
      const long next = escape_value(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(json.substr(i, 12));
        i += 12;
        continue;
      }
      out += "\\ufffd";
    } else if (value >= 0xDC00 && value <= 0xDFFF) {
      out += "\\ufffd";
    } else {
      out.append(json.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

// Reads and parses a data file; throws std::runtime_error when it cannot.
inline nlohmann::json load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::ostringstream text;
  text << file.rdbuf();
  try {
    return nlohmann::json::parse(replace_lone_surrogates(text.str()));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

}  // namespace quilby::url::wpt
