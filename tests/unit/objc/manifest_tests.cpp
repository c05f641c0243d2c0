// The selector manifest against the sources that use it, against the
// encodings the layer derives for the classes it defines, and against
// GNUstep's classes. The check itself is tried on small fixtures first: each
// fault it must find is put into a fake source or a fake row.

#include "manifest_check.hpp"

#include "objc/classes.hpp"
#include "objc/encoding.hpp"
#include "objc/main_thread.hpp"
#include "objc/runtime.hpp"
#include "objc/selector_manifest.hpp"
#include "objc/stand_ins.hpp"
#include "shell/menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quilby::objc {
namespace {

using manifest_check::Fault;
using manifest_check::Problem;
using manifest_check::SourceFile;

#define ROW QUILBY_SELECTOR_ROW

// -- Fixtures ----------------------------------------------------------------

constexpr SelectorRow fixture_rows[] = {
    ROW("NSWindow", INSTANCE, "setTitle:", "AppKit/NSWindow.h", "10.0", NONE, "", void, id),
    ROW("NSWindow", INSTANCE, "frame", "AppKit/NSWindow.h", "10.0", NONE, "", Rect),
    ROW("NSObject", CLASS, "alloc", "Foundation/NSObject.h", "10.0", NONE, "", id),
    ROW("<NSApplicationDelegate>", INSTANCE, "applicationShouldTerminate:",
        "AppKit/NSApplication.h", "10.0", NONE, "", unsigned long, id),
    ROW("WKUserContentController", INSTANCE, "addScriptMessageHandlerWithReply:contentWorld:name:",
        "WebKit/WKUserContentController.h", "11.0", RESPONDS_TO, "", void, id, id, id),
    ROW("WKContentWorld", CLASS, "pageWorld", "WebKit/WKContentWorld.h", "11.0", CLASS_LOOKUP, "",
        id),
    ROW("<WKNavigationDelegate>", INSTANCE, "webView:navigationAction:didBecomeDownload:",
        "WebKit/WKNavigationDelegate.h", "11.3", CALLED_BY_SYSTEM, "install_fixture_stand_ins", void,
        id, id, id),
};

// The fixture is filed under src/shell/cocoa, but not as one of the DEFAULT_ALLOWANCES files
// (runtime.cpp, classes.cpp, menu.cpp, page_menus.cpp, tray.cpp). So no allowance excuses a
// non-literal selector, and an expression such as info.action is refused here, as
// table_action_outside_its_file expects.
std::vector<Problem> scan(std::string text) {
  const SourceFile files[] = {{"src/shell/cocoa/fixture.cpp", std::move(text)}};
  std::vector<Problem> problems = manifest_check::check_sources(files, fixture_rows);
  // Rows the fixture does not use are no fault of the fixture.
  // Rows the fixture does not use, and stand-ins it does not define, are no
  // fault of the fixture.
  std::erase_if(problems, [](const Problem& problem) {
    // A fixture uses only some of fixture_rows, so nearly every scan would report these two
    // faults. Dropping them leaves only the faults the text itself causes.
    // AStandInNamedNowhereAndAnUnusedRowAreFound calls check_sources directly to see them.
    return problem.fault == Fault::UNUSED_ROW || problem.fault == Fault::STAND_IN_MISSING;
  });
  return problems;
}

// Keeps only each problem's fault, in the order check_sources or check_rows reported it. The
// EXPECT_EQ tests below compare against an exact ordered list, so that order matters to them.
std::vector<Fault> faults(const std::vector<Problem>& problems) {
  std::vector<Fault> found;
  for (const Problem& problem : problems) found.push_back(problem.fault);
  return found;
}

// A clean source: every construct the scan reads, used correctly.
constexpr const char* clean_source = R"(
constinit objc::Selector set_title_selector{"setTitle:"};
constinit objc::Selector frame_selector{
    "fra" "me"};
constinit objc::Selector reply_selector{"addScriptMessageHandlerWithReply:contentWorld:name:"};
constinit objc::Selector page_world_selector{"pageWorld"};
constinit objc::Selector terminate_selector{"applicationShouldTerminate:"};
constinit objc::ClassRef content_world_class{"WKContentWorld"};
constexpr char TERMINATE[] = "applicationShouldTerminate:";
constexpr std::string_view TITLE = "setTitle:";

// A comment may name anything: Selector bad{"_private:"};
unsigned long should_terminate(id self, SEL, id application) { return 0; }
void became_download(id, SEL, id web_view, id action, id download) {}

void use(id window, id controller) {
  objc::send<void, id>(window, set_title_selector, nullptr);
  objc::Rect frame = objc::send<objc::Rect>(window, frame_selector);
  if (objc::responds_to(controller, reply_selector)) {
    objc::send<void, id, id, id>(controller, reply_selector, nullptr, nullptr, nullptr);
  }
  if (Class world = content_world_class.find()) id page = objc::send(world, page_world_selector);
  Class cls = define_class("QuilbyFixtureDelegate", nullptr,
      {method<&should_terminate>(terminate_selector.name()),
       method<&became_download>("webView:navigationAction:didBecomeDownload:")});
  const objc::MethodEntry entry = objc::method<&should_terminate>(TERMINATE);
  class_addMethod(cls, sel_registerName(entry.selector), entry.implementation, entry.types);
  SEL chosen = sel_registerName(wide ? TITLE : "frame");
}
)";

// clean_source covers each construct the scan reads: the split literal "fra" "me", char[] and
// string_view named literals, a choice, a MethodEntry's .selector, the 11.0 selector guarded by
// responds_to, and the class found with find(). It also has a comment naming "_private:". An empty
// result shows that none of these raises a fault, and that comments are blanked before scanning.
TEST(ManifestCheck, ACleanSourceHasNoProblems) {
  const auto problems = scan(clean_source);
  EXPECT_TRUE(problems.empty()) << manifest_check::describe(problems);
}

// Each case adds one fault to an otherwise clean source.
struct SourceCase {
  // The name becomes the test's name through the lambda passed to INSTANTIATE_TEST_SUITE_P, so it
  // holds only letters, digits and underscores.
  const char* name;
  const char* text;
  // Only this fault is looked for. Other problems the same text raises do not fail the case.
  Fault fault;
  // Needed by the run-time check cases. clean_source already guards reply_selector with
  // responds_to and looks its class up with find(), and since those checks are per file, appending
  // the text to it would hide the UNGUARDED fault.
  bool alone = false;  // the text on its own, without the clean source
};

class ManifestSourceFaults : public ::testing::TestWithParam<SourceCase> {};

// Passes when the expected fault is anywhere in the list. On failure every problem found is
// printed, so a wrong fault or a missed one can be told apart.
TEST_P(ManifestSourceFaults, AreFound) {
  const SourceCase& c = GetParam();
  // A case that is not alone is appended to clean_source. That lets it use clean_source's
  // set_title_selector, frame_selector, terminate_selector and should_terminate without declaring
  // them again.
  const auto problems = scan(c.alone ? std::string(c.text) : std::string(clean_source) + c.text);
  const auto found = faults(problems);
  EXPECT_NE(std::find(found.begin(), found.end(), c.fault), found.end())
      << "expected " << manifest_check::fault_name(c.fault) << ", got:\n"
      << manifest_check::describe(problems);
}

// Examples of what the cases rely on: send without template arguments defaults to an id result,
// but frame's row returns Rect, so ENCODING; applicationShouldTerminate:'s row is INSTANCE, so
// registering it with class_method matches no row; a type string in a BlockDescriptor or in a
// constexpr variable counts as hand-typed just as a literal argument does.
INSTANTIATE_TEST_SUITE_P(
    Fixture, ManifestSourceFaults,
    ::testing::Values(
        SourceCase{"unlisted_constant", R"(constinit objc::Selector s{"setTitleWithRepresentedFilename:"};)",
                   Fault::UNLISTED},
        SourceCase{"unlisted_anonymous", R"(void f(id w) { objc::send(w, objc::Selector{"miniaturize:"}); })",
                   Fault::UNLISTED},
        SourceCase{"unlisted_registered", R"(void f(id w) { objc::send(w, sel_registerName("zoom:")); })",
                   Fault::UNLISTED},
        SourceCase{"unlisted_method_entry",
                   R"(void did_hide(id, SEL, id) {}
                      Class c = define_class("QuilbyX", nullptr, {method<&did_hide>("applicationDidHide:")});)",
                   Fault::UNLISTED},
        SourceCase{"unlisted_named_literal",
                   R"(constexpr char ACTION[] = "quilbyNothing:";
                      void nothing(id, SEL, id) {}
                      Class c = define_class("QuilbyT", nullptr, {method<&nothing>(ACTION)});)",
                   Fault::UNLISTED},
        SourceCase{"unlisted_branch_of_a_choice",
                   R"(SEL s = sel_registerName(wide ? "setTitle:" : "miniaturize:");)",
                   Fault::UNLISTED},
        SourceCase{"text_in_a_branch_of_a_choice",
                   R"(SEL s = sel_registerName(wide ? "setTitle:" : name.c_str());)",
                   Fault::NOT_LITERAL},
        SourceCase{"table_action_outside_its_file",
                   R"(SEL s = sel_registerName(std::string(info.action).c_str());)",
                   Fault::NOT_LITERAL},
        SourceCase{"private_selector", R"(constinit objc::Selector p{"_webView:printFrame:"};)",
                   Fault::PRIVATE},
        SourceCase{"not_a_literal", R"(constinit objc::Selector s{name_from_elsewhere};)",
                   Fault::NOT_LITERAL},
        SourceCase{"registered_from_text", R"(SEL s = sel_registerName(text.c_str());)",
                   Fault::NOT_LITERAL},
        SourceCase{"sent_with_too_few_parameters",
                   R"(void f(id w) { objc::send<void>(w, set_title_selector); })", Fault::ARITY},
        SourceCase{"implemented_with_an_extra_parameter",
                   R"(void title2(id, SEL, id, id) {}
                      Class c = define_class("QuilbyY", nullptr, {method<&title2>(set_title_selector.name())});)",
                   Fault::ARITY},
        SourceCase{"implemented_with_another_result",
                   R"(Bool terminate2(id, SEL, id) { return 0; }
                      Class c = define_class("QuilbyZ", nullptr, {method<&terminate2>(terminate_selector.name())});)",
                   Fault::ENCODING},
        SourceCase{"implemented_with_another_parameter",
                   R"(unsigned long terminate3(id, SEL, long) { return 0; }
                      Class c = define_class("QuilbyW", nullptr, {method<&terminate3>(terminate_selector.name())});)",
                   Fault::ENCODING},
        SourceCase{"implemented_as_a_class_method",
                   R"(Class c = define_class("QuilbyV", nullptr, {class_method<&should_terminate>(terminate_selector.name())});)",
                   Fault::ENCODING},
        SourceCase{"sent_with_another_type",
                   R"(void f(id w) { objc::send<void, long>(w, set_title_selector, 1); })",
                   Fault::ENCODING},
        SourceCase{"sent_with_the_default_result",
                   R"(void f(id w) { id r = objc::send(w, frame_selector); })", Fault::ENCODING},
        SourceCase{"hand_typed_encoding",
                   R"(void f(Class c) { class_addMethod(c, terminate_selector, objc::as_imp(&should_terminate), "Q@:@"); })",
                   Fault::HAND_TYPED},
        SourceCase{"hand_typed_encoding_in_a_variable",
                   R"(void f(Class c) {
                        static constexpr const char* types = "Q@:@";
                        class_addMethod(c, terminate_selector, objc::as_imp(&should_terminate), types);
                      })",
                   Fault::HAND_TYPED},
        SourceCase{"hand_typed_block_signature",
                   R"(const objc::BlockDescriptor descriptor{0, 32, "v@?C@"};)", Fault::HAND_TYPED},
        SourceCase{"added_with_another_signature",
                   R"(void t4(id, SEL, id) {}
                      void f(Class c) { class_addMethod(c, terminate_selector, objc::as_imp(&t4), objc::method_types<void, id>); })",
                   Fault::ENCODING},
        SourceCase{"unknown_type",
                   R"(void f(id w) { objc::send<void, std::string>(w, set_title_selector, s); })",
                   Fault::UNKNOWN_TYPE},
        SourceCase{"no_definition",
                   R"(Class c = define_class("QuilbyU", nullptr, {method<&nowhere>(set_title_selector.name())});)",
                   Fault::NO_DEFINITION},
        // The run-time checks are per file: these stand alone.
        SourceCase{"newer_without_responds_to",
                   R"(constinit objc::Selector reply_selector{"addScriptMessageHandlerWithReply:contentWorld:name:"};
                      void g(id c) { objc::send<void, id, id, id>(c, reply_selector, a, b, d); })",
                   Fault::UNGUARDED, true},
        SourceCase{"newer_guarded_with_another_constant",
                   R"(constinit objc::Selector reply_selector{"addScriptMessageHandlerWithReply:contentWorld:name:"};
                      constinit objc::Selector title_selector{"setTitle:"};
                      void g(id c) {
                        if (!objc::responds_to(c, title_selector)) return;
                        objc::send<void, id, id, id>(c, reply_selector, a, b, d);
                      })",
                   Fault::UNGUARDED, true},
        SourceCase{"newer_class_required",
                   R"(constinit objc::ClassRef world_class{"WKContentWorld"};
                      constinit objc::Selector page_world_selector{"pageWorld"};
                      id g() { return objc::send(world_class.require(), page_world_selector); })",
                   Fault::UNGUARDED, true},
        SourceCase{"newer_class_not_looked_up",
                   R"(constinit objc::Selector page_world_selector{"pageWorld"};
                      id g() { return objc::send(objc_getClass("WKContentWorld"), page_world_selector); })",
                   Fault::UNGUARDED, true},
        SourceCase{"system_callback_sent_beside_a_call_of_the_stand_in",
                   R"(constinit objc::Selector became_selector{"webView:navigationAction:didBecomeDownload:"};
                      void g(id d) {
                        install_fixture_stand_ins();
                        objc::send<void, id, id, id>(d, became_selector, a, b, c);
                      })",
                   Fault::UNGUARDED, true},
        SourceCase{"system_callback_sent",
                   R"(constinit objc::Selector became_selector{"webView:navigationAction:didBecomeDownload:"};
                      void g(id d) { objc::send<void, id, id, id>(d, became_selector, a, b, c); })",
                   Fault::UNGUARDED, true}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });


// Each row has one fault.
struct RowCase {
  // A RowCase holds one row that is malformed in exactly one way, and the fault that one flaw must
  // produce.
  const char* name;
  SelectorRow row;
  Fault fault;
};

class ManifestRowFaults : public ::testing::TestWithParam<RowCase> {};

TEST_P(ManifestRowFaults, AreFound) {
  const RowCase& c = GetParam();
  // check_rows gets a one-element array, so no duplicate can arise, and each case is judged on its
  // single flaw alone.
  const SelectorRow rows[] = {c.row};
  const auto problems = manifest_check::check_rows(rows);
  const auto found = faults(problems);
  EXPECT_NE(std::find(found.begin(), found.end(), c.fault), found.end())
      << "expected " << manifest_check::fault_name(c.fault) << ", got:\n"
      << manifest_check::describe(problems);
}

// These cases expect the following: one parameter count for a selector with colons, or the
// reverse, gives ARITY; 11.0 without a check mark gives UNGUARDED, whereas the 11.0 fixture rows
// carry RESPONDS_TO or CLASS_LOOKUP; an empty version, an empty header, or a header without a
// framework directory such as "NSWindow.h" gives BAD_ROW.
INSTANTIATE_TEST_SUITE_P(
    Fixture, ManifestRowFaults,
    ::testing::Values(
        RowCase{"colons_without_parameters",
                ROW("NSWindow", INSTANCE, "setTitle:", "AppKit/NSWindow.h", "10.0", NONE, "", void),
                Fault::ARITY},
        RowCase{"parameters_without_colons",
                ROW("NSWindow", INSTANCE, "close", "AppKit/NSWindow.h", "10.0", NONE, "", void, id),
                Fault::ARITY},
        RowCase{"private",
                ROW("WKWebView", INSTANCE, "_printOperationWithPrintInfo:", "WebKit/WKWebView.h",
                    "10.0", NONE, "", id, id),
                Fault::PRIVATE},
        RowCase{"newer_unmarked",
                ROW("WKWebView", INSTANCE, "callAsyncJavaScript:arguments:inFrame:inContentWorld:completionHandler:",
                    "WebKit/WKWebView.h", "11.0", NONE, "", void, id, id, id, id, BlockRef),
                Fault::UNGUARDED},
        RowCase{"no_version",
                ROW("NSWindow", INSTANCE, "close", "AppKit/NSWindow.h", "", NONE, "", void),
                Fault::BAD_ROW},
        RowCase{"not_a_framework_header",
                ROW("NSWindow", INSTANCE, "close", "NSWindow.h", "10.0", NONE, "", void),
                Fault::BAD_ROW},
        RowCase{"system_class_without_header",
                ROW("NSWindow", INSTANCE, "close", "", "10.0", NONE, "", void), Fault::BAD_ROW}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

// The stand-in that acts as the system on GNUstep calls what the system
// calls.
TEST(ManifestCheck, TheStandInMaySendWhatOnlyTheSystemSends) {
  // Here the file defines install_fixture_stand_ins, the stand_in named by the CALLED_BY_SYSTEM
  // row, so its send of that selector is accepted. In the
  // system_callback_sent_beside_a_call_of_the_stand_in case the file only calls that function, and
  // the same send is UNGUARDED.
  const auto problems = scan(R"(
constinit objc::Selector became_selector{"webView:navigationAction:didBecomeDownload:"};
void install_fixture_stand_ins() {}
void act_as_webkit(id delegate) {
  objc::send<void, id, id, id>(delegate, became_selector, nullptr, nullptr, nullptr);
}
)");
  EXPECT_TRUE(problems.empty()) << manifest_check::describe(problems);
}

// Constants local to functions may share a name: each use is the nearest
// declaration before it.
TEST(ManifestCheck, LocalConstantsOfOneNameAreToldApart) {
  // Both functions declare a local constant named chosen. One holds "setTitle:", sent as void(id);
  // the other holds "frame", sent with a Rect result and no parameter. Each is right only for its
  // own row.
  constexpr const char* two_functions = R"(
void f(id w) {
  constinit static objc::Selector chosen{"setTitle:"};
  objc::send<void, id>(w, chosen, nullptr);
}
void g(id w) {
  constinit static objc::Selector chosen{"frame"};
  objc::Rect r = objc::send<objc::Rect>(w, chosen);
}
)";
  // No problem means each send was matched to the declaration in its own function.
  const auto clean = scan(two_functions);
  EXPECT_TRUE(clean.empty()) << manifest_check::describe(clean);
  // The second send given the first one's types.
  std::string swapped(two_functions);
  // After the swap, g sends its "frame" constant with setTitle:'s types. Resolving to the nearest
  // earlier declaration gives "frame" and ENCODING. A scan that took f's declaration instead would
  // see setTitle: with matching types, and miss the fault.
  swapped.replace(swapped.find("objc::send<objc::Rect>(w, chosen)"),
                  std::string_view("objc::send<objc::Rect>(w, chosen)").size(),
                  "objc::send<void, id>(w, chosen, nullptr)");
  const auto found = faults(scan(swapped));
  EXPECT_NE(std::find(found.begin(), found.end(), Fault::ENCODING), found.end());
}

TEST(ManifestCheck, ARowListedTwiceIsFound) {
  // Two identical copies of a well-formed row. The exact comparison expects a single BAD_ROW: the
  // duplicate is reported once, and nothing else is wrong.
  const SelectorRow rows[] = {fixture_rows[0], fixture_rows[0]};
  const auto found = faults(manifest_check::check_rows(rows));
  EXPECT_EQ(found, std::vector<Fault>{Fault::BAD_ROW});
}

TEST(ManifestCheck, AStandInNamedNowhereAndAnUnusedRowAreFound) {
  // The row names install_nothing_stand_in while the source names only install_something_stand_in,
  // so STAND_IN_MISSING. No source uses registerForRemoteNotifications, so UNUSED_ROW. The
  // expected order is the unused row first.
  const SelectorRow rows[] = {
      ROW("NSApplication", INSTANCE, "registerForRemoteNotifications", "AppKit/NSApplication.h",
          "10.14", NONE, "install_nothing_stand_in", void)};
  const SourceFile files[] = {{"src/objc/x.cpp", "void install_something_stand_in();"}};
  const auto found = faults(manifest_check::check_sources(files, rows));
  EXPECT_EQ(found, (std::vector<Fault>{Fault::UNUSED_ROW, Fault::STAND_IN_MISSING}));
}

TEST(ManifestCheck, TheFixtureRowsAreWellFormed) {
  // The source cases count on these rows being valid, including the check marks on the 11.0 and
  // 11.3 rows. Otherwise a fault could come from the row rather than from the fixture text.
  const auto problems = manifest_check::check_rows(fixture_rows);
  EXPECT_TRUE(problems.empty()) << manifest_check::describe(problems);
}

// -- The real tree -----------------------------------------------------------

// The tree the program is built from; QUILBY_MANIFEST_SOURCE_DIR names
// another (a branch checked out elsewhere) to scan instead.
const std::filesystem::path source_dir = [] {
  // If the variable is unset or empty, the build's QUILBY_SOURCE_DIR is used. The path is fixed
  // once, during static initialisation, before any test runs.
  const char* other = std::getenv("QUILBY_MANIFEST_SOURCE_DIR");
  return std::filesystem::path(other != nullptr && *other != '\0' ? other : QUILBY_SOURCE_DIR);
}();
// Whether this directory exists decides if EveryRowIsUsedAndEveryStandInExists runs or skips.
const std::filesystem::path cocoa_dir = source_dir / "src/shell/cocoa";

std::vector<SourceFile> program_sources() {
  std::vector<SourceFile> files;
  // A missing directory is skipped without error. TheSourcesUseOnlyListedSelectorsAsListed asserts
  // that hooks.cpp was found, so an empty scan still fails there.
  for (const char* dir : {"src/objc", "src/push", "src/shell/cocoa"}) {
    const auto root = source_dir / dir;
    if (!std::filesystem::is_directory(root)) continue;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
      const auto extension = item.path().extension();
      // Only C++ and Objective-C++ sources and headers are read. Any other file type is ignored
      // even when it is inside these directories.
      if (!item.is_regular_file() ||
          (extension != ".cpp" && extension != ".hpp" && extension != ".h" && extension != ".mm")) {
        continue;
      }
      // Binary mode passes the bytes through unchanged, so line endings and offsets in the text
      // are the file's own.
      std::ifstream in(item.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      // Paths are made relative with forward slashes so they compare equal to Allowances paths
      // such as "src/shell/cocoa/menu.cpp" on every platform.
      files.push_back({std::filesystem::relative(item.path(), source_dir).generic_string(), text.str()});
    }
  }
  // The order of directory iteration is unspecified, so sorting by path makes both the scan order
  // and the order of reported problems the same on every run.
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

TEST(SelectorManifest, RowsAreWellFormed) {
  // The real manifest must pass the same row checks that the ManifestRowFaults cases exercise.
  const auto problems = manifest_check::check_rows(selector_manifest());
  EXPECT_TRUE(problems.empty()) << manifest_check::describe(problems);
}

TEST(SelectorManifest, TheSourcesUseOnlyListedSelectorsAsListed) {
  const auto files = program_sources();
  // The scan sees the layer and the push code at least.
  ASSERT_TRUE(std::any_of(files.begin(), files.end(),
                          [](const SourceFile& f) { return f.path == "src/push/hooks.cpp"; }));
  auto problems = manifest_check::check_sources(files, selector_manifest());
  // Rows of the Cocoa backend are used only once it is there (next test).
  std::erase_if(problems, [](const Problem& problem) {
    // Without src/shell/cocoa, the rows only that backend uses would all show as unused. These two
    // faults are checked in the next test, which skips when that directory is absent.
    return problem.fault == Fault::UNUSED_ROW || problem.fault == Fault::STAND_IN_MISSING;
  });
  EXPECT_TRUE(problems.empty()) << manifest_check::describe(problems);
}

TEST(SelectorManifest, EveryRowIsUsedAndEveryStandInExists) {
  if (!std::filesystem::is_directory(cocoa_dir)) {
    GTEST_SKIP() << "src/shell/cocoa is not in this tree: its rows cannot be matched yet";
  }
  const auto problems = manifest_check::check_sources(program_sources(), selector_manifest());
  // The standard items' actions are used through the shared menu model.
  std::set<std::string> actions;
  // The loop counts on the kinds running from 0 to BringAllToFront without gaps, with
  // BringAllToFront as the last.
  for (int k = 0; k <= static_cast<int>(shell::StandardItemKind::BringAllToFront); ++k) {
    actions.insert(std::string(shell::standard_item(static_cast<shell::StandardItemKind>(k)).action));
  }
  std::vector<Problem> found;
  for (const Problem& problem : problems) {
    if (problem.fault == Fault::UNUSED_ROW) {
      // Row problems carry "row owner selector" in where, so the text after the last space is the
      // selector; for example "row NSWindow setTitle:" gives "setTitle:". A selector contains no
      // space.
      const std::string selector = problem.where.substr(problem.where.rfind(' ') + 1);
      // An unused row is excused when its selector is a standard item's action. Those actions
      // reach the sources only through info.action, which the scan cannot read as a literal;
      // TheStandardItemsActionsAreListed checks them instead.
      if (!actions.contains(selector)) found.push_back(problem);
    } else if (problem.fault == Fault::STAND_IN_MISSING) {
      found.push_back(problem);
    }
  }
  EXPECT_TRUE(found.empty()) << manifest_check::describe(found);
}

// The standard menu items' actions (the shared menu model) are selectors the
// menus send down the responder chain: void (id sender) each.
TEST(SelectorManifest, TheStandardItemsActionsAreListed) {
  int checked = 0;
  // This is the check that the reason given in DEFAULT_ALLOWANCES for menu.cpp refers to.
  for (int k = 0; k <= static_cast<int>(shell::StandardItemKind::BringAllToFront); ++k) {
    const auto kind = static_cast<shell::StandardItemKind>(k);
    const std::string_view action = shell::standard_item(kind).action;
    // Services names a submenu, not an action.
    if (kind == shell::StandardItemKind::Services) continue;
    SCOPED_TRACE(std::string(shell::kind_name(kind)) + " " + std::string(action));
    EXPECT_FALSE(action.starts_with('_'));
    bool listed = false;
    for (const SelectorRow& row : selector_manifest()) {
      // Any single matching row is enough: an INSTANCE row whose types equal the layer's own
      // method_types<void, id> text.
      listed = listed || (row.selector == action && row.kind == MethodKind::INSTANCE &&
                          std::string_view(row.types) == method_types<void, id>);
    }
    EXPECT_TRUE(listed) << "no row void(id) for the action";
    ++checked;
  }
  // checked counts every kind except Services, so adding or removing a standard item kind means
  // changing this number.
  EXPECT_EQ(checked, 16);
}

// -- What the layer derives at run time --------------------------------------

std::string without_offsets(const char* types) {
  // Drops every digit. For example, "v24@0:8@16" becomes "v@:@". Digits inside an array or
  // bitfield type go too, on both sides of a comparison alike. A null pointer gives an empty
  // string.
  std::string text;
  for (const char* c = types; c != nullptr && *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') text.push_back(*c);
  }
  return text;
}

bool is_program_class(Class cls) {
  // Walks up the superclass chain, so a subclass whose own name lacks the "Quilby" prefix still
  // counts when any of its ancestors has it. Nil gives false.
  for (Class c = cls; c != Nil; c = class_getSuperclass(c)) {
    if (std::string_view(class_getName(c)).starts_with("Quilby")) return true;
  }
  return false;
}

// Every method of every class the program defined in this process carries
// the encoding of its row: what define_class derived from the function.
TEST(SelectorManifest, MethodsOfTheProgramsClassesCarryTheirRowsEncodings) {
  AutoreleasePool pool;
  install_notification_center_stand_in();
  if (objc_lookUpClass("NSApplication") == Nil) install_application_stand_in();
  ASSERT_TRUE(post_to_main_thread([] {}));  // defines QuilbyMainThreadTask

  // The first call, with no buffer, returns the count. The second call fills the vector, and the
  // vector is then cut to the count that call returns.
  int count = objc_getClassList(nullptr, 0);
  std::vector<Class> classes(static_cast<std::size_t>(count));
  count = objc_getClassList(classes.data(), count);
  classes.resize(static_cast<std::size_t>(count));
  int checked = 0;
  for (Class cls : classes) {
    if (!is_program_class(cls)) continue;
    for (const bool class_side : {false, true}) {
      // Class methods live on the metaclass. class_copyMethodList on it lists them, and on the
      // class itself it lists instance methods.
      Class holder = class_side ? metaclass_of(cls) : cls;
      unsigned int method_count = 0;
      Method* methods = class_copyMethodList(holder, &method_count);
      for (unsigned int i = 0; i < method_count; ++i) {
        // GCC's runtime lists a root class's instance methods on its
        // metaclass too (class objects answer them): not class methods the
        // program defined.
        if (class_side && class_getSuperclass(cls) == Nil) {
          // A metaclass method whose implementation is identical to the class's instance method of
          // the same name is one of those root-class copies, and it is skipped.
          Method instance = class_getInstanceMethod(cls, method_getName(methods[i]));
          if (instance != nullptr &&
              method_getImplementation(instance) == method_getImplementation(methods[i])) {
            continue;
          }
        }
        const std::string selector = sel_getName(method_getName(methods[i]));
        // The runtime's encoding includes frame offsets, while row.types is compared as it is.
        // Stripping the offsets from the runtime's side alone makes the comparison hold only when
        // rows are written without offsets.
        const std::string types = without_offsets(method_getTypeEncoding(methods[i]));
        SCOPED_TRACE(std::string(class_side ? "+[" : "-[") + class_getName(cls) + " " + selector +
                     "] " + types);
        const auto kind = class_side ? MethodKind::CLASS : MethodKind::INSTANCE;
        bool listed = false;
        bool equal = false;
        for (const SelectorRow& row : selector_manifest()) {
          if (row.selector != selector || row.kind != kind) continue;
          listed = true;
          // Any row of the same selector and kind that matches is enough. A selector listed under
          // several owners passes when one of those rows has these types.
          equal = equal || types == row.types;
        }
        EXPECT_TRUE(listed);
        EXPECT_TRUE(equal);
        ++checked;
      }
      // class_copyMethodList returns an array allocated with malloc, which the caller must free.
      // Freeing a null list, returned when there are no methods, is harmless.
      std::free(methods);
    }
  }
  // The stand-ins' root, string, error and centre classes and the task class.
  EXPECT_GE(checked, 10);
}

// -- GNUstep ------------------------------------------------------------------

// An encoding without frame offsets and type qualifiers (const, oneway, in,
// out...): the qualifiers change nothing in how a method is called, and GCC
// writes them where clang does not ("^rv" for const void*, "Vv" for oneway).
std::string comparable(const char* types) {
  // Drops the qualifier letters r, n, N, o, O, R and V wherever they appear, after the digits are
  // gone. For example, "^rv" becomes "^v" and "Vv" becomes "v". Both sides of a comparison pass
  // through this function, so they are stripped alike.
  std::string text;
  for (const char c : without_offsets(types)) {
    if (std::string_view("rnNoORV").find(c) == std::string_view::npos) text.push_back(c);
  }
  return text;
}

// Where GNUstep declares a row's method with other types than Apple's
// headers, and why the row's types are still right to send to it.
struct GnustepDifference {
  // An entry excuses a mismatch only when both the selector and GNUstep's exact comparable() text
  // match. Any further change on GNUstep's side makes the check fail again.
  std::string_view selector;
  std::string_view gnustep;  // comparable(), as GNUstep has it
  std::string_view reason;
};
constexpr GnustepDifference gnustep_differences[] = {
    {"initWithBytes:length:encoding:", "@@:^vQI",
     "NSStringEncoding is a 32-bit enum on GNUstep, NSUInteger on macOS; the argument is "
     "passed in a register either way"},
    {"bitmapFormat", "I@:",
     "NSBitmapFormat is a 32-bit enum on GNUstep, NSUInteger on macOS; the result comes back in "
     "a register and only its low bits (the alpha flags) are read"},
};

// The selectors ("-name:", "+name") a protocol of GNUstep's headers declares,
// formal or informal (GNUstep writes some as `@protocol P ... #else @end
// @interface NSObject (P) #endif ... @end`); nullopt when the header or the
// protocol is missing.
std::optional<std::set<std::string>> gnustep_protocol_selectors(std::string_view header,
                                                               const std::string& protocol) {
#if defined(QUILBY_GNUSTEP_INCLUDE_DIR)
  // A missing header gives nullopt, and the caller reports it as a protocol GNUstep does not
  // declare.
  std::ifstream in(std::filesystem::path(QUILBY_GNUSTEP_INCLUDE_DIR) / header);
  if (!in) return std::nullopt;
  std::ostringstream read;
  read << in.rdbuf();
  // Comments are blanked first, so a commented-out declaration or @end cannot be taken for code.
  std::string text = manifest_check::without_comments(read.str());
  // Removing the seam between the formal protocol's @end and the NSObject category of the same
  // name makes the informal declarations continue the @protocol block. Both then end at the
  // category's @end.
  text = std::regex_replace(text, std::regex("@end\\s*@interface\\s+NSObject\\s*\\(\\s*" + protocol +
                                             "\\s*\\)"), "");
  // Removes preprocessor lines, such as the #if/#else/#endif around that seam. The newline is kept
  // so that the declaration pattern's leading \n still anchors the next line.
  text = std::regex_replace(text, std::regex("\\n\\s*#[^\\n]*"), "\n");
  std::smatch match;
  // The \b stops a protocol name from matching a longer one that starts with it. Between the name
  // and @end, only @optional and @required are let through as @ words.
  if (!std::regex_search(text, match, std::regex("@protocol\\s+" + protocol + "\\b([^@]|@optional|@required)*@end"))) {
    return std::nullopt;
  }
  std::set<std::string> selectors;
  const std::string body = match[0].str();
  // Matches a line starting with - or +, an optional parenthesised return type, and the rest up to
  // the semicolon. Group 1 is the sign and group 3 is the selector with its parameters.
  static const std::regex declaration(R"(\n\s*([-+])\s*(\([^;]*?\))?([^;{]*);)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), declaration);
       it != std::sregex_iterator(); ++it) {
    // Drop the parameter types (parenthesised, nested for blocks), then the
    // attribute macros that follow the last parameter.
    std::string rest;
    // Everything inside parentheses is dropped, nested ones included, while the parameter names
    // stay. For example, "application:(NSApplication *)sender openFile:(NSString *)filename"
    // becomes "application:sender openFile:filename".
    int depth = 0;
    for (const char c : (*it)[3].str()) {
      if (c == '(') ++depth;
      if (depth == 0) rest.push_back(c);
      if (c == ')') --depth;
    }
    // Cuts from the first NS_, GS_, API_ or OBJC_ all-capital macro word to the end, so trailing
    // availability attributes never become part of the selector.
    rest = std::regex_replace(rest, std::regex(R"(\b(NS|GS|API|OBJC)_[A-Z_]+\b.*$)"), "");
    std::string selector;
    // Each keyword, colon and parameter name contributes "keyword:". For example,
    // "application:sender openFile:filename" gives "application:openFile:". The keyword is
    // optional, so an unnamed part gives just ":".
    static const std::regex part(R"(([A-Za-z_]\w*)?\s*:\s*[A-Za-z_]\w*)");
    for (auto p = std::sregex_iterator(rest.begin(), rest.end(), part); p != std::sregex_iterator();
         ++p) {
      selector += (*p)[1].str() + ":";
    }
    // No colon at all means a selector without parameters, which is the first identifier left, for
    // example "isActive".
    if (selector.empty()) {
      std::smatch word;
      if (std::regex_search(rest, word, std::regex(R"([A-Za-z_]\w*)"))) selector = word[0].str();
    }
    // The sign is kept in front, so "-application:openFile:" and "+application:openFile:" are told
    // apart, matching the "wanted" text built in check_against_gnustep.
    selectors.insert((*it)[1].str() + selector);
  }
  return selectors;
#else
  (void)header;
  (void)protocol;
  // Without GNUstep's include directory this always returns nullopt. The reader test then skips,
  // and any protocol row checked against GNUstep fails with "declares no protocol".
  return std::nullopt;
#endif
}

// What GNUstep lacks and the program neither stands in for nor checks at run
// time, with the reason that is acceptable.
struct GnustepGap {
  // A listed selector is treated like a row with a run-time check: it may be missing on GNUstep
  // without failing.
  std::string_view selector;
  std::string_view reason;
};
constexpr GnustepGap gnustep_gaps[] = {
    {"toggleFullScreen:",
     "a menu item's action, sent by AppKit down the responder chain: on GNUstep no "
     "responder answers it and the item stays disabled"},
};

// Each Foundation row (and, where GNUstep's AppKit is linked, each AppKit
// row) is answered by GNUstep's class with the row's encoding, or names the
// stand-in that provides it there, or has a run-time check (the program does
// without it where it is missing), or is a listed gap.
void check_against_gnustep(std::string_view framework) {
  AutoreleasePool pool;
  int checked = 0;
  for (const SelectorRow& row : selector_manifest()) {
    if (!row.header.starts_with(framework) || !row.stand_in.empty()) continue;
    const bool may_lack =
        row.check != RuntimeCheck::NONE ||
        std::any_of(std::begin(gnustep_gaps), std::end(gnustep_gaps),
                    [&](const GnustepGap& gap) { return gap.selector == row.selector; });
    SCOPED_TRACE(std::string(row.kind == MethodKind::CLASS ? "+[" : "-[") + std::string(row.owner) +
                 " " + std::string(row.selector) + "]");
    // row.selector is a string_view, so it is copied into a string to pass sel_registerName a
    // NUL-terminated name.
    const SEL selector = sel_registerName(std::string(row.selector).c_str());
    const char* types = nullptr;
    if (row.owner.starts_with('<')) {
      // GCC's runtime registers a protocol only where compiled code refers
      // to it, and GNUstep's libraries do not for the delegate protocols:
      // their header is what GNUstep has, and it carries no encoding.
      const std::string name(row.owner.substr(1, row.owner.size() - 2));
      const auto declared = gnustep_protocol_selectors(row.header, name);
      if (!declared) {
        ADD_FAILURE() << "GNUstep's " << row.header << " declares no protocol " << name;
        continue;
      }
      const std::string wanted =
          std::string(row.kind == MethodKind::CLASS ? "+" : "-") + std::string(row.selector);
      // A protocol row passes when the header declares it, or when it may be lacking. Either way
      // it counts as checked, and no encoding is compared for it.
      EXPECT_TRUE(may_lack || declared->contains(wanted))
          << "not in GNUstep's protocol: name the stand-in";
      ++checked;
      continue;
    } else {
      Class cls = objc_getClass(std::string(row.owner).c_str());
      // For a class row the metaclass is searched, because on a metaclass class_getInstanceMethod
      // finds the class method.
      Class holder = cls == Nil ? Nil : row.kind == MethodKind::CLASS ? metaclass_of(cls) : cls;
      Method method = holder != Nil && class_respondsToSelector(holder, selector)
                          ? class_getInstanceMethod(holder, selector)
                          : nullptr;
      if (method == nullptr) {
        // A missing class or method fails only a row that may not be lacking. The row is counted
        // either way, and no encoding is compared.
        if (!may_lack) {
          ADD_FAILURE() << (cls == Nil ? "GNUstep has no such class"
                                       : "GNUstep's class does not answer it")
                        << ": name the stand-in, or check at run time";
        }
        ++checked;
        continue;
      }
      types = method_getTypeEncoding(method);
    }
    const std::string theirs = comparable(types);
    // GNUstep's encoding and the row's are both passed through comparable(). A mismatch is excused
    // only when it is exactly one of the gnustep_differences entries for that selector.
    const auto known = std::find_if(std::begin(gnustep_differences), std::end(gnustep_differences),
                                    [&](const GnustepDifference& d) {
                                      return d.selector == row.selector && d.gnustep == theirs;
                                    });
    if (known == std::end(gnustep_differences)) {
      EXPECT_EQ(theirs, comparable(row.types));
    }
    ++checked;
  }
  // At least one row must have matched the prefix, so a misspelled framework name or an empty
  // manifest cannot pass silently.
  EXPECT_GT(checked, 0);
}

TEST(SelectorManifestOnGnustep, TheProtocolReaderFindsDelegateMethodsGnustepDeclares) {
  // Also returns nullopt when the include directory is not configured, so this skip covers both a
  // build without GNUstep headers and a missing header file.
  const auto declared = gnustep_protocol_selectors("AppKit/NSApplication.h", "NSApplicationDelegate");
  if (!declared) GTEST_SKIP() << "GNUstep's AppKit headers are not installed";
  for (const char* selector : {"-applicationDidFinishLaunching:", "-applicationShouldTerminate:",
                               "-application:openFile:", "-applicationShouldHandleReopen:hasVisibleWindows:"}) {
    EXPECT_TRUE(declared->contains(selector)) << selector;
  }
  // A selector this header does not declare must stay out of the set, showing that the reader does
  // not take in declarations from outside the protocol body.
  EXPECT_FALSE(declared->contains("-application:didReceiveRemoteNotification:"));
}

TEST(SelectorManifestOnGnustep, FoundationRowsAnswerWithTheirEncodings) {
  // Foundation rows are checked in every configuration, against the GNUstep classes this test
  // binary links.
  check_against_gnustep("Foundation/");
}

TEST(SelectorManifestOnGnustep, AppKitRowsAnswerWithTheirEncodingsOrNameAStandIn) {
#if QUILBY_MANIFEST_WITH_APPKIT
  // Runs only where GNUstep's AppKit is linked, since otherwise its classes are absent and every
  // AppKit row would fail as missing.
  check_against_gnustep("AppKit/");
#else
  GTEST_SKIP() << "GNUstep's AppKit is linked in the cocoa configuration only";
#endif
}

}  // namespace
}  // namespace quilby::objc
