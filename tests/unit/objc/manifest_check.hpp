#pragma once
// The checks of the selector manifest (src/objc/selector_manifest.hpp),
// against rows and against source text. Pure functions of text, so that the
// tests can feed them small fixtures as well as the real tree.
//
// What the source scan understands:
// - `Selector name{"..."}` (and `Selector name("...")`, and an unnamed
//   `Selector{"..."}`): a selector the file uses; anything but string
//   literals between the braces is refused;
// - `method<&fn>(...)` and `class_method<&fn>(...)` with a literal or
//   `name.name()` of a Selector constant: a method the program implements,
//   whose encoding comes from fn's C++ signature (fn is looked up in the
//   file, then in every scanned file);
// - `class_addMethod(cls, name, as_imp(&fn), types)`: the same, and `types`
//   must not be a hand-typed string;
// - `send<R, Args...>(receiver, name, ...)` and `send_super<...>(receiver,
//   superclass, name, ...)`: a message sent with those types;
// - `sel_registerName(...)` / `sel_getUid(...)`: a selector the file uses,
//   given as a literal, a named literal, the .selector of a MethodEntry (its
//   method<...>(...) is scanned itself) or a choice `c ? a : b` of those;
//   anything else only where Allowances let it;
// - a named literal (`constexpr char NAME[] = "..."`, `constexpr const char*
//   NAME = "..."`, `constexpr std::string_view NAME = "..."`) stands for its
//   text wherever a selector is named.

#include "objc/selector_manifest.hpp"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilby::objc::manifest_check {

enum class Fault {
  UNLISTED,          // a selector used in the sources without a row
  ARITY,             // colons and parameter count differ
  ENCODING,          // an implemented method's or a send's types match no row
  UNGUARDED,         // newer than the minimum system without its run-time check
  PRIVATE,           // a leading underscore
  NOT_LITERAL,       // a selector made from something other than a literal
  HAND_TYPED,        // a method encoding written as a string
  UNKNOWN_TYPE,      // a C++ type the check cannot encode
  NO_DEFINITION,     // a method entry whose function was not found
  BAD_ROW,           // a malformed row (header, version, duplicate, marking)
  STAND_IN_MISSING,  // a row's stand-in is named nowhere in the sources
  UNUSED_ROW,        // a row no scanned source uses
};

const char* fault_name(Fault fault);

struct Problem {
  Fault fault;
  std::string where;  // "path:line" or "row owner selector"
  std::string detail;
};

struct SourceFile {
  std::string path;  // relative to the source directory, e.g. "src/push/hooks.cpp"
  std::string text;
};

// Where a selector may be made from something other than a literal:
// - in the files that implement Selector and define_class;
// - where an expression names a selector from a table that a test checks
//   against the manifest on its own (each with the reason).
struct DerivedSelector {
  std::string path;
  std::string expression;  // a part of the argument, e.g. "info.action"
  std::string reason;
};
struct Allowances {
  std::set<std::string> implementation_files;
  std::vector<DerivedSelector> derived;
};

inline const Allowances DEFAULT_ALLOWANCES = {
    {"src/objc/runtime.cpp", "src/objc/classes.cpp"},
    {{"src/shell/cocoa/menu.cpp", "info.action",
      "the standard items' actions (shell::standard_item); "
      "SelectorManifest.TheStandardItemsActionsAreListed checks each against the manifest"},
     {"src/shell/cocoa/page_menus.cpp", "info.action",
      "the default page menu runs the standard items' actions (shell::standard_item), as the bar"},
     {"src/shell/cocoa/tray.cpp", "info.action",
      "a tray icon's default menu runs the standard items' actions (shell::standard_item), as the bar"}}};

// Checks each row on its own: arity, underscore, header, version, run-time
// check marking, duplicates.
std::vector<Problem> check_rows(std::span<const SelectorRow> rows);

// Checks the sources against the rows.
std::vector<Problem> check_sources(std::span<const SourceFile> files,
                                   std::span<const SelectorRow> rows,
                                   const Allowances& allowances = DEFAULT_ALLOWANCES);

// The type encoding of a C++ type as written in source ("unsigned long",
// "objc::Bool", "const id*"), derived with the layer's type_encoding; nullopt
// for a type the check does not know.
std::optional<std::string> encoding_of(std::string_view type_text);

// The text with comments blanked (newlines kept), literals untouched.
std::string without_comments(std::string_view text);

// Whether version a is newer than version b ("11.3" > "10.15").
bool newer_than(std::string_view a, std::string_view b);

// Readable list of problems, one a line.
std::string describe(std::span<const Problem> problems);

}  // namespace quilby::objc::manifest_check
