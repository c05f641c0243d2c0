#pragma once
// Objective-C classes and objects made at run time for the tests: strings
// whose UTF-8 form misbehaves, errors with odd descriptions, and delegate
// classes of the tests' own. Objects come autoreleased; use them inside an
// AutoreleasePool.

#include "objc/runtime.hpp"

#include <functional>
#include <string_view>

namespace quilby::test {

// Registers a new class under a name not used before in this process
// (base_name plus a number), after `add_methods` has added its methods.
Class make_class(std::string_view base_name, const char* superclass,
                 const std::function<void(Class)>& add_methods = {});

// alloc/init; the caller owns the result.
id new_object(Class cls);

// A real Foundation string with no UTF-8 form: `prefix` followed by the first
// half of a surrogate pair (cut out of a longer string, the one way GNUstep
// makes such a string).
id string_without_utf8_form(std::string_view prefix = "");

// NSString subclasses with a fixed UTF8String:
id string_raising_on_utf8();                   // raises an NSException
id string_with_null_utf8();                    // returns NULL, as Apple's does
id string_with_utf8_bytes(const char* bytes);  // returns these bytes (kept by the caller)

// An NSError whose localizedDescription returns `description` (nil allowed).
id error_with_description(id description);

// Runs the GLib default main context until nothing is pending.
void pump_main_loop();

}  // namespace quilby::test
