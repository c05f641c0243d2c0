#pragma once
// Foundation on demand.
//
// On Linux, Foundation (GNUstep Base) is not linked into the program: loading
// it costs tens of milliseconds and several MiB, which a start-up should not
// pay before its window and web view exist. It is loaded the first time any
// code looks up a class the runtime does not know yet (objc_getClass, and
// with it every ClassRef), so code that names Foundation classes by text
// works unchanged. The AutoreleasePools that the loading thread has open get
// Foundation's pools then. On macOS Foundation is always linked and all of
// this is a no-op.

namespace quilby::objc {

// The library loaded as Foundation (its soname). A program may define its
// own, before the objc archive, to stand for a system without Foundation.
extern const char FOUNDATION_LIBRARY[];

// Loads Foundation unless it is loaded already. True when Foundation is
// loaded. It is tried once: if the library cannot be loaded, later calls
// return false. A call made while the library itself is being loaded returns
// false.
bool load_foundation();

// Whether Foundation has been loaded, without loading it.
bool foundation_loaded();

// The address of a symbol Foundation exports (a constant such as
// NSLocalizedDescriptionKey), loading Foundation first; nullptr when there is
// no Foundation or no such symbol.
void* foundation_symbol(const char* name);

}  // namespace quilby::objc
