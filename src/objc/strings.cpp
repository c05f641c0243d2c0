#include "objc/foundation.hpp"

#include <cstddef>

namespace quilby::objc {

namespace {

constinit Selector utf8_string_selector{"UTF8String"};
constinit Selector is_kind_of_class_selector{"isKindOfClass:"};
constinit Selector retain_selector{"retain"};
constinit Selector release_selector{"release"};

const char* utf8_string_of(id string) {
  // GNUstep raises an Objective-C exception where Apple's Foundation returns
  // NULL. Such an exception unwinds as a foreign exception, which catch (...)
  // takes and ends.
  try {
    return send<const char*>(string, utf8_string_selector);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::optional<std::string> ns_string_to_text(id string) {
  if (string == nullptr) return std::nullopt;
  const char* bytes = utf8_string_of(string);
  if (bytes == nullptr) return std::nullopt;
  return utf8_with_replacement(std::string_view(bytes));
}

std::string utf8_with_replacement(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    int needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;  // no overlong forms
      if (lead == 0xED) upper = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;  // no overlong forms
      if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
      text.append(replacement);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    int seen = 0;
    while (seen < needed && end < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[end]);
      if (next < lower || next > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++end;
      ++seen;
    }
    if (seen == needed) {
      text.append(bytes.substr(i, end - i));
    } else {
      // The bytes read so far are one maximal invalid subsequence; the byte
      // that broke it starts the next sequence.
      text.append(replacement);
    }
    i = end;
  }
  return text;
}

bool is_kind_of(id object, Class cls) {
  return is_yes(send<Bool, Class>(object, is_kind_of_class_selector, cls));
}

id retain(id object) { return send(object, retain_selector); }

void release(id object) { send<void>(object, release_selector); }

}  // namespace quilby::objc
