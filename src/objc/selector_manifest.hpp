#pragma once
// The selector manifest: every selector the program sends or implements, one
// row each, written from the system's headers. tests/unit/objc/manifest_tests
// scans src/objc, src/push and src/shell/cocoa and fails when a selector is
// used that has no row here, or is used against its row.
//
// A row gives:
// - owner     the class or protocol that declares the selector; a protocol is
//             written in angle brackets ("<NSApplicationDelegate>"), and a
//             class of the program's own by its name (header "");
// - kind      INSTANCE (-) or CLASS (+) method;
// - selector  its exact spelling; the number of colons is the number of
//             parameters of the signature;
// - signature the C++ signature R(Args...) as the program sends or
//             implements it (Bool for BOOL, long / unsigned long for
//             NSInteger / NSUInteger, BlockRef for a block, Rect / Size /
//             Point / Range for the geometry structures). The row's type
//             encoding is derived from it with method_types<R, Args...>, the
//             same derivation every method the program defines gets;
// - header    the framework header that declares it ("AppKit/NSMenu.h",
//             "Foundation/NSString.h", "UserNotifications/...",
//             "WebKit/WKWebView.h");
// - since     the first macOS version that has it ("10.0" for what every
//             system has);
// - check     how the program makes sure it exists before sending it (below);
// - stand_in  for a selector GNUstep lacks, the stand-in that provides it on
//             Linux: a function or class name that the scanned sources
//             define (e.g. "install_application_stand_in").
//
// Selectors newer than the minimum system (MINIMUM_SYSTEM, 10.15) are checked
// at run time, never by a build setting. A row newer than 10.15 names how:
// - RESPONDS_TO     every file that sends it declares its Selector constant
//                   and passes that same constant to responds_to(...);
// - CLASS_LOOKUP    the owner class itself is newer: every file that sends it
//                   names the owner with a ClassRef and looks it up with
//                   .find() (never .require(), which ends the program on an
//                   older system);
// - CALLED_BY_SYSTEM the program only implements it (a delegate method): a
//                   system that lacks it never calls it, and no source may
//                   send it but the stand-in that acts as the system on
//                   GNUstep (the file that defines the row's stand_in).
// A row of 10.15 or older has NONE, or one of the checks above when the
// program checks anyway (GNUstep lacks it, say); the scan then holds its
// sends to that check as well. A leading underscore (a private selector) is
// refused everywhere.
//
// On GNUstep, each AppKit and Foundation row is answered by GNUstep's class
// (or declared in GNUstep's header of its protocol), or names its stand-in,
// or has a run-time check: the program does without it there.

#include "objc/encoding.hpp"
#include "objc/runtime.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace quilby::objc {

inline constexpr std::string_view MINIMUM_SYSTEM = "10.15";

enum class MethodKind { INSTANCE, CLASS };
enum class RuntimeCheck { NONE, RESPONDS_TO, CLASS_LOOKUP, CALLED_BY_SYSTEM };

struct SelectorRow {
  std::string_view owner;
  MethodKind kind;
  std::string_view selector;
  std::string_view signature;  // as written, e.g. "void(id, id)"
  const char* types;           // method_types<R, Args...>
  std::size_t parameters;      // sizeof...(Args)
  std::string_view header;
  std::string_view since;
  RuntimeCheck check;
  std::string_view stand_in;
};

namespace manifest_detail {
template <class R, class... Args> constexpr std::size_t parameter_count() {
  return sizeof...(Args);
}
}  // namespace manifest_detail

// SELECTOR_ROW(owner, kind, selector, header, since, check, stand_in, R, Args...)
#define QUILBY_SELECTOR_ROW(owner, kind, selector, header, since, check, stand_in, R, ...)  \
  ::quilby::objc::SelectorRow {                                                           \
    owner, ::quilby::objc::MethodKind::kind, selector, #R "(" #__VA_ARGS__ ")",           \
        ::quilby::objc::method_types<R __VA_OPT__(, ) __VA_ARGS__>,                       \
        ::quilby::objc::manifest_detail::parameter_count<R __VA_OPT__(, ) __VA_ARGS__>(), \
        header, since, ::quilby::objc::RuntimeCheck::check, stand_in                      \
  }

// The manifest (selector_manifest.cpp).
std::span<const SelectorRow> selector_manifest();

}  // namespace quilby::objc
