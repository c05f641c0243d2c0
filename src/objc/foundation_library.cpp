/*
 * Defines the soname that load_foundation() passes to dlopen on GNUstep, taken from
 * QUILBY_FOUNDATION_SONAME.
 */
#include "objc/loader.hpp"

namespace quilby::objc {

const char FOUNDATION_LIBRARY[] = QUILBY_FOUNDATION_SONAME;

}  // namespace quilby::objc
