#pragma once
// The stand-in for WKWebView's printOperationWithPrintInfo: (macOS 11.0), for
// GNUstep: the web view is an NSView, so the operation is GNUstep's own
// NSPrintOperation of that view, which runs GNUstep's print panel for real.
// Each call is recorded as {"class": "WKWebView", "selector":
// "printOperationWithPrintInfo:", "args": [the print info's class]}.
// Never part of a build for Apple's systems.

#include "objc/runtime.hpp"

namespace quilby::shell::cocoa {

id stand_in_print_operation(id self, SEL, id print_info);

}  // namespace quilby::shell::cocoa
