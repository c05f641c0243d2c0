/*
 * Builds Foundation values from C++ data by sending factory messages through the runtime. Each
 * class and selector is a constinit reference, and each call asks find() for the class. make_error
 * builds on the others: it turns the domain into a string. When a description is given and both
 * the exported key and the string exist, it also makes a one-entry dictionary as the user info.
 */
#include "objc/foundation.hpp"

#include "objc/loader.hpp"

namespace quilby::objc {

namespace {

// Foundation's NSStringEncoding value for UTF-8.
constexpr unsigned long NS_UTF8_STRING_ENCODING = 4;

constinit ClassRef string_class{"NSString"};
constinit ClassRef data_class{"NSData"};
constinit ClassRef number_class{"NSNumber"};
constinit ClassRef null_class{"NSNull"};
constinit ClassRef array_class{"NSArray"};
constinit ClassRef dictionary_class{"NSDictionary"};
constinit ClassRef error_class{"NSError"};

constinit Selector alloc_selector{"alloc"};
constinit Selector autorelease_selector{"autorelease"};
constinit Selector init_with_bytes_selector{"initWithBytes:length:encoding:"};
constinit Selector data_with_bytes_selector{"dataWithBytes:length:"};
constinit Selector number_with_long_long_selector{"numberWithLongLong:"};
constinit Selector number_with_double_selector{"numberWithDouble:"};
constinit Selector number_with_bool_selector{"numberWithBool:"};
constinit Selector null_selector{"null"};
constinit Selector array_with_objects_selector{"arrayWithObjects:count:"};
constinit Selector dictionary_with_objects_selector{"dictionaryWithObjects:forKeys:count:"};
constinit Selector error_with_domain_selector{"errorWithDomain:code:userInfo:"};

}  // namespace

id make_string(std::string_view utf8) {
  // alloc and init give an owned string; autoreleasing it below leaves the caller without
  // ownership, as with the factory-made values in this file.
  id string = send(string_class.find(), alloc_selector);
  // The byte count is passed explicitly, so the view needs no terminator.
  string = send<id, const void*, unsigned long, unsigned long>(
      string, init_with_bytes_selector, utf8.data(), utf8.size(), NS_UTF8_STRING_ENCODING);
  return send(string, autorelease_selector);
}

id make_data(std::span<const std::uint8_t> bytes) {
  return send<id, const void*, unsigned long>(data_class.find(), data_with_bytes_selector,
                                              bytes.data(), bytes.size());
}

id make_integer_number(long long value) {
  return send<id, long long>(number_class.find(), number_with_long_long_selector, value);
}

id make_real_number(double value) {
  return send<id, double>(number_class.find(), number_with_double_selector, value);
}

id make_bool_number(bool value) {
  // to_bool converts the C++ bool to the runtime's Bool, which numberWithBool: takes.
  return send<id, Bool>(number_class.find(), number_with_bool_selector, to_bool(value));
}

id make_null() { return send(null_class.find(), null_selector); }

id make_array(std::span<const id> items) {
  return send<id, const id*, unsigned long>(array_class.find(), array_with_objects_selector,
                                            items.data(), items.size());
}

id make_dictionary(std::span<const id> keys, std::span<const id> values) {
  // Spans of different sizes give nil rather than reading past the shorter one.
  if (keys.size() != values.size()) return nullptr;
  // The Foundation method takes values before keys, so the span arguments go in the reverse of
  // this function's order.
  return send<id, const id*, const id*, unsigned long>(dictionary_class.find(),
                                                       dictionary_with_objects_selector,
                                                       values.data(), keys.data(), keys.size());
}

id make_error(std::string_view domain, long code, std::optional<std::string_view> description) {
  id user_info = nullptr;
  // The exported key's address is looked up once and kept in a function-local static; the key
  // itself is read from it on each call.
  if (description) {
    // An NSString* const that Foundation exports.
    static const id* const key_symbol =
        static_cast<const id*>(foundation_symbol("NSLocalizedDescriptionKey"));
    const id key = key_symbol ? *key_symbol : nullptr;
    const id value = make_string(*description);
    // Without the key or the string, the description is dropped and the error has no user info.
    if (key != nullptr && value != nullptr) user_info = make_dictionary({&key, 1}, {&value, 1});
  }
  // A null user info gives an error with no extra entries; the domain becomes a string here as
  // well.
  return send<id, id, long, id>(error_class.find(), error_with_domain_selector, make_string(domain),
                                code, user_info);
}

}  // namespace quilby::objc
