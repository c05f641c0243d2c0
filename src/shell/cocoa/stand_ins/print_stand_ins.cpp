/*
 * Answers printOperationWithPrintInfo: by recording the print info's class name, or "nil", and
 * returning NSPrintOperation's printOperationWithView:printInfo: with the receiving web view
 * itself as the view printed.
 */
#include "shell/cocoa/stand_ins/print_stand_ins.hpp"

#include "shell/cocoa/stand_ins/webkit_stand_ins.hpp"

#include "objc/runtime.hpp"

namespace quilby::shell::cocoa {

id stand_in_print_operation(id self, SEL, id print_info) {
  constinit static objc::ClassRef operation_class{"NSPrintOperation"};
  constinit static objc::Selector with_view{"printOperationWithView:printInfo:"};
  record_stand_in_call("WKWebView", "printOperationWithPrintInfo:",
                       nlohmann::json::array({print_info ? object_getClassName(print_info) : "nil"}));
  return objc::send<id, id, id>(operation_class.require(), with_view, self, print_info);
}

}  // namespace quilby::shell::cocoa
