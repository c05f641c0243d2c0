#pragma once
// Foundation objects from C++: reading strings out (strings.cpp), and making
// the few kinds of object the push code and its tests exchange with the
// system (builders.cpp, kept apart because only it needs a Foundation
// symbol).
//
// The make_* functions return autoreleased objects (nil on failure): call them
// inside an AutoreleasePool and retain what must outlive it.

#include "objc/runtime.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quilby::objc {

// The text of an NSString:
// - a nil object gives no text;
// - a string with no UTF-8 form gives no text (UTF8String returns NULL on
//   Apple's Foundation and raises on GNUstep; both end here);
// - otherwise the bytes of the UTF-8 form up to its first NUL, with every
//   invalid byte sequence replaced by U+FFFD.
std::optional<std::string> ns_string_to_text(id string);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD
// (the replacement the WHATWG Encoding Standard's UTF-8 decoder makes).
std::string utf8_with_replacement(std::string_view bytes);

// An NSString holding the UTF-8 text, NUL characters included; nil when the
// bytes are not UTF-8.
id make_string(std::string_view utf8);
id make_data(std::span<const std::uint8_t> bytes);
id make_integer_number(long long value);
id make_real_number(double value);
id make_bool_number(bool value);
id make_null();
// nil entries are not allowed.
id make_array(std::span<const id> items);
// keys and values pair up by index and must have the same length; nil
// entries are not allowed.
id make_dictionary(std::span<const id> keys, std::span<const id> values);
// An NSError; with a description, its userInfo holds it under
// NSLocalizedDescriptionKey.
id make_error(std::string_view domain, long code,
              std::optional<std::string_view> description = std::nullopt);

// Whether the object is an instance of the class or of a subclass of it.
bool is_kind_of(id object, Class cls);

// Reference counting, for objects kept beyond the current pool.
id retain(id object);
void release(id object);

}  // namespace quilby::objc
