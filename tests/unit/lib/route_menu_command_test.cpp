// Menu command routing: the route table, the quoting of paths (checked by
// running each script in a JavaScript engine), and the hand-over to the main
// window's web view.

#include "support/fake_platform.hpp"
#include "lib/route_menu_command.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilby {
namespace {

using namespace std::string_literals;

// -- A JavaScript engine with just enough of a page for the menu scripts ----

struct JscUnref {
  // Deleter for JscPtr: drops one GObject reference, so contexts and values are released when
  // their pointer leaves scope.
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using JscPtr = std::unique_ptr<T, JscUnref>;

// What the page saw of a script: the argument of every location.assign call,
// and the calls of the other page functions the scripts use.
struct PageRecord {
  std::vector<std::string> assigned;
  std::vector<std::string> calls;
};

// Reads the value as bytes with an explicit size, so an embedded NUL is kept rather than ending
// the string.
std::string string_of(JSCValue* value) {
  // As bytes: a JavaScript string may hold NUL characters.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

// Bound below with a pointer to a PageRecord as user data; appends the string form of each
// argument passed to location.assign.
void on_assign(JSCValue* value, gpointer record) {
  static_cast<PageRecord*>(record)->assigned.push_back(string_of(value));
}

struct Evaluation {
  PageRecord page;
  // Holds the engine's message when the script threw, and stays empty when it ran through.
  std::optional<std::string> exception;
};

// Runs the script as a classic script, or as strict code when `strict`, in a
// fresh context whose window.location.assign records its argument.
Evaluation evaluate(const std::string& script, bool strict = false) {
  // `result` must exist before the function is made, because the assign callback's user data
  // points at result.page.
  Evaluation result;
  JscPtr<JSCContext> context(jsc_context_new());
  JscPtr<JSCValue> window(jsc_value_new_object(context.get(), nullptr, nullptr));
  JscPtr<JSCValue> location(jsc_value_new_object(context.get(), nullptr, nullptr));
  // A native function of one value argument with no return value; it gets no destroy notify, so
  // the record must outlive the context, which it does here.
  JscPtr<JSCValue> assign(jsc_value_new_function(context.get(), "assign", G_CALLBACK(on_assign),
                                                 &result.page, nullptr, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
  jsc_value_object_set_property(location.get(), "assign", assign.get());
  jsc_value_object_set_property(window.get(), "location", location.get());
  // Only `window` is defined as a global, so a script that reaches for any other global name
  // throws and the test sees an exception.
  jsc_context_set_value(context.get(), "window", window.get());

  // The directive on its own first line makes the whole script strict code, where legacy octal
  // escapes are a syntax error.
  const std::string source = (strict ? "'use strict';\n"s : ""s) + script;
  // The explicit length lets a source holding a NUL byte be read in full.
  JscPtr<JSCValue> value(jsc_context_evaluate(context.get(), source.data(), static_cast<gssize>(source.size())));
  if (JSCException* exception = jsc_context_get_exception(context.get())) {
    result.exception = jsc_exception_get_message(exception);
  }
  return result;
}

// -- Quoting ---------------------------------------------------------------

struct QuoteCase {
  std::string name;
  std::string path;
  // The exact literal expected, including its surrounding double quotes.
  std::string literal;
};

// Built once and shared by the literal test and the run test, so both check the same paths.
const std::vector<QuoteCase>& quote_cases() {
  static const std::vector<QuoteCase> cases = {
      {"plain path", "/cards", R"("/cards")"},
      {"empty", "", R"("")"},
      {"double quote", R"(/a"b)", R"("/a\"b")"},
      {"backslash", R"(/a\b)", R"("/a\\b")"},
      {"backslash before quote", R"(/\")", R"("/\\\"")"},
      {"single quote", "/it's", R"("/it's")"},
      {"tab, carriage return, line feed", "/\t\r\n", R"("/\t\r\n")"},
      {"NUL at the end", "/a\0"s, R"("/a\0")"},
      {"NUL before a letter", "/\0a"s, R"("/\0a")"},
      {"NUL before a digit", "/\0"s "1", R"("/\u{0}1")"},
      {"NUL before 8", "/\0"s "8", R"("/\u{0}8")"},
      {"NUL before NUL before a digit", "/\0\0"s "7", R"("/\0\u{0}7")"},
      {"C0 controls", "\x01\x08\x0b\x0c\x1b\x1f", R"("\u{1}\u{8}\u{b}\u{c}\u{1b}\u{1f}")"},
      {"delete and C1 controls", "\x7f\u0085\u009f", R"("\u{7f}\u{85}\u{9f}")"},
      {"combining acute accent", "/cafe\u0301", R"("/cafe\u{301}")"},
      {"combining mark first", "\u0301/", R"("\u{301}/")"},
      {"variation selector", "/\u2764\uFE0F", "\"/\u2764\\u{fe0f}\""},
      {"spacing mark that extends", "/\u0B95\u0BBE", "\"/\u0B95\\u{bbe}\""},
      {"non-ASCII letters", "/caf\u00E9/\u03A9\u03C3/\u65E5\u672C", "\"/caf\u00E9/\u03A9\u03C3/\u65E5\u672C\""},
      {"emoji outside the BMP", "/\U0001F600", "\"/\U0001F600\""},
      {"replacement character as text", "/\uFFFD", "\"/\uFFFD\""},
      {"space", "/a b", R"("/a b")"},
      {"other spaces", "/\u00A0\u2009\u3000", R"("/\u{a0}\u{2009}\u{3000}")"},
      {"line and paragraph separators", "\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"format characters", "\u200B\u200C\u200D\u202E\uFEFF", R"("\u{200b}\u{200c}\u{200d}\u{202e}\u{feff}")"},
      {"private use", "\uE000\U000F0000", R"("\u{e000}\u{f0000}")"},
      {"unassigned and noncharacters", "\u0378\uFFFF\U0010FFFF", R"("\u{378}\u{ffff}\u{10ffff}")"},
      {"a portal query", "/cards?status=active&sort=-date#top", R"("/cards?status=active&sort=-date#top")"},
      {"script-like text", "/</script><b>", R"("/</script><b>")"},
  };
  return cases;
}

TEST(QuoteScriptString, WritesEachCase) {
  for (const QuoteCase& c : quote_cases()) {
    // Compares the literal text only; the next test runs it.
    EXPECT_EQ(quote_script_string(c.path), c.literal) << c.name;
  }
}

// The script of "go:" + path, run as a classic script and as strict code,
// assigns exactly the path and throws nothing.
TEST(QuoteScriptString, ScriptAssignsExactlyThePath) {
  for (const QuoteCase& c : quote_cases()) {
    // Every path goes through the "go:" route, so the literal is checked inside the exact script
    // the web view would get.
    const auto script = menu_command_script("go:" + c.path);
    ASSERT_TRUE(script.has_value()) << c.name;
    // Each script runs twice, since some escapes parse in classic scripts but fail as strict code.
    for (const bool strict : {false, true}) {
      const Evaluation run = evaluate(*script, strict);
      EXPECT_FALSE(run.exception.has_value())
          << c.name << (strict ? " (strict)" : "") << ": " << run.exception.value_or("");
      // Exactly one assign call with the original path proves the literal decodes back to the same
      // text.
      EXPECT_EQ(run.page.assigned, std::vector<std::string>{c.path}) << c.name << (strict ? " (strict)" : "");
    }
  }
}

// Bytes that are not UTF-8 cannot reach a page as they are: each malformed
// sequence becomes U+FFFD, as a UTF-8 decoder reads it.
TEST(QuoteScriptString, MalformedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string literal;
    std::string assigned;
  };
  // Each case pairs raw bytes with the expected literal and with what the page receives; "/\xC3("
  // gives one replacement and keeps the "(", while the three-byte case gives three.
  const std::vector<Case> cases = {
      {"/\xFF", R"("/\u{fffd}")", "/\uFFFD"},
      {"/\xC3", R"("/\u{fffd}")", "/\uFFFD"},
      {"/\xC3(", R"("/\u{fffd}(")", "/\uFFFD("},
      {"/\xED\xA0\x80", R"("/\u{fffd}\u{fffd}\u{fffd}")", "/\uFFFD\uFFFD\uFFFD"},
      {"\xE2\x80", R"("\u{fffd}")", "\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_script_string(c.bytes), c.literal);
    // The script is dereferenced unchecked because any "go:" identifier yields one.
    const Evaluation run = evaluate(*menu_command_script("go:" + c.bytes), true);
    EXPECT_FALSE(run.exception.has_value()) << run.exception.value_or("");
    EXPECT_EQ(run.page.assigned, std::vector<std::string>{c.assigned});
  }
}

// -- The route table -------------------------------------------------------

TEST(MenuCommandScript, RouteTable) {
  // A "go:" with nothing after it assigns "", and "go:go:" removes only the first prefix; the
  // other fixed names must match exactly.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"search",
       "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',metaKey:true,bubbles:true,cancelable:true}));"},
      {"reload", "window.location.reload()"},
      {"back", "window.history.back()"},
      {"forward", "window.history.forward()"},
      {"go:/cards", R"(window.location.assign("/cards"))"},
      {"go:/settings/profile", R"(window.location.assign("/settings/profile"))"},
      {"go:/", R"(window.location.assign("/"))"},
      {"go:", R"(window.location.assign(""))"},
      {"go:go:", R"(window.location.assign("go:"))"},
      {"go:/a\"b", R"(window.location.assign("/a\"b"))"},
      // Letter case matters, and nothing else is routed.
      {"Search", std::nullopt},
      {"RELOAD", std::nullopt},
      {"Back", std::nullopt},
      {"forwarD", std::nullopt},
      {"Go:/cards", std::nullopt},
      {"GO:/cards", std::nullopt},
      {"gO:/", std::nullopt},
      {"go/cards", std::nullopt},
      {"go", std::nullopt},
      {"g", std::nullopt},
      {"", std::nullopt},
      {" search", std::nullopt},
      {"search ", std::nullopt},
      {"reload\0"s, std::nullopt},
      {"/cards", std::nullopt},
  };
  for (const auto& [id, script] : cases) {
    EXPECT_EQ(menu_command_script(id), script) << '"' << id << '"';
  }
  // The byte length of the search script, so a change to that constant shows up here too.
  EXPECT_EQ(SEARCH_SCRIPT.size(), 105u);
}

// The fixed scripts run as they stand against a page that records what they
// call.
TEST(MenuCommandScript, FixedScriptsCallThePage) {
  const std::string page = R"(
    var calls = [];
    var window = {
      location: { reload: function () { calls.push('reload:' + arguments.length); } },
      history: {
        back: function () { calls.push('back:' + arguments.length); },
        forward: function () { calls.push('forward:' + arguments.length); }
      }
    };
    function KeyboardEvent(type, init) { this.type = type; this.init = init; }
    var document = { dispatchEvent: function (event) {
      calls.push(event.type + ':' + JSON.stringify(event.init));
      return true;
    } };
  )";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"search", R"(keydown:{"key":"k","metaKey":true,"bubbles":true,"cancelable":true})"},
      {"reload", "reload:0"},
      {"back", "back:0"},
      {"forward", "forward:0"},
  };
  for (const auto& [id, call] : cases) {
    // A fresh context per case, so `calls` holds only that identifier's calls.
    JscPtr<JSCContext> context(jsc_context_new());
    JscPtr<JSCValue> setup(jsc_context_evaluate(context.get(), page.data(), static_cast<gssize>(page.size())));
    // The page itself must load without error before the script is tried.
    ASSERT_EQ(jsc_context_get_exception(context.get()), nullptr);
    const std::string script = *menu_command_script(id);
    JscPtr<JSCValue> ran(jsc_context_evaluate(context.get(), script.data(), static_cast<gssize>(script.size())));
    ASSERT_EQ(jsc_context_get_exception(context.get()), nullptr) << id;
    // A length of -1 tells the engine that the source ends at its NUL.
    JscPtr<JSCValue> calls(jsc_context_evaluate(context.get(), "calls.join('|')", -1));
    // One call with no arguments, or the exact event init for search, is what the page must
    // record.
    EXPECT_EQ(string_of(calls.get()), call) << id;
  }
}

// -- Handing the script to the main window ----------------------------------

TEST(RouteMenuCommand, HandsTheScriptToTheMainWebView) {
  // Two windows with web views; only the one labelled "main" may receive scripts.
  auto fake = testing::make_fake_app();
  fake.platform->windows = {"main", "other"};
  fake.platform->webviews = {"main", "other"};
  route_menu_command(fake.app, shell::MenuEvent{"go:/cards"});
  route_menu_command(fake.app, shell::MenuEvent{"search"});
  route_menu_command(fake.app, shell::MenuEvent{"back"});
  // Each handed-over script is recorded with its target label, in event order.
  const std::vector<testing::FakePlatform::Eval> expected = {
      {"main", R"(window.location.assign("/cards"))"},
      {"main", std::string(SEARCH_SCRIPT)},
      {"main", "window.history.back()"},
  };
  EXPECT_EQ(fake.platform->evals, expected);
}

// The handler looks the window up for every event: a window closed since
// the last event is not used, and a new one is.
TEST(RouteMenuCommand, LooksTheWindowUpForEveryEvent) {
  auto fake = testing::make_fake_app();
  fake.platform->windows = {"main"};
  fake.platform->webviews = {"main"};
  route_menu_command(fake.app, shell::MenuEvent{"reload"});
  // Clearing both lists acts as closing the main window; the second reload must be dropped.
  fake.platform->windows.clear();
  fake.platform->webviews.clear();
  route_menu_command(fake.app, shell::MenuEvent{"reload"});
  fake.platform->windows = {"main"};
  fake.platform->webviews = {"main"};
  route_menu_command(fake.app, shell::MenuEvent{"forward"});
  const std::vector<testing::FakePlatform::Eval> expected = {
      {"main", "window.location.reload()"},
      {"main", "window.history.forward()"},
  };
  EXPECT_EQ(fake.platform->evals, expected);
  // Three lookups, one per event including the dropped one, show the window is not remembered
  // between events.
  EXPECT_EQ(fake.platform->lookups, 3);
}

// In every case no script is handed over, nothing is sent or installed, and nothing is printed.
TEST(RouteMenuCommand, DropsEventsSilently) {
  struct Case {
    std::string name;
    // std::less<> makes the set's lookup transparent, so it can search with a string_view without
    // building a string.
    std::set<std::string, std::less<>> windows;
    std::set<std::string, std::less<>> webviews;
    std::string id;
    bool eval_fails = false;
  };
  const std::vector<Case> cases = {
      {"no window at all", {}, {}, "go:/cards"},
      {"no window labelled main", {"Main", "other"}, {"Main", "other"}, "reload"},
      {"a web view labelled main without its window", {"other"}, {"main", "other"}, "reload"},
      {"a main window without a web view", {"main"}, {}, "search"},
      {"an identifier that differs in case", {"main"}, {"main"}, "Reload"},
      {"a prefix that differs in case", {"main"}, {"main"}, "Go:/cards"},
      {"an unknown identifier", {"main"}, {"main"}, "settings"},
      // Other programs of the user can send any identifier over the session
      // bus: only the bar's own items reach the page.
      {"a go: to a script address", {"main"}, {"main"}, "go:javascript:document.body.innerHTML='x'"},
      {"a go: to another site", {"main"}, {"main"}, "go:http://127.0.0.1:1/"},
      {"a go: to a path the bar has no item for", {"main"}, {"main"}, "go:/admin"},
      {"a bar path with more after it", {"main"}, {"main"}, "go:/cards?x=1"},
      {"a hand-over that fails", {"main"}, {"main"}, "go:/cards", true},
  };
  for (const Case& c : cases) {
    auto fake = testing::make_fake_app();
    fake.platform->windows = c.windows;
    fake.platform->webviews = c.webviews;
    if (c.eval_fails) fake.platform->fail_eval = "the web view is gone";
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Standard output and error are captured around the one call, so any message it writes fails
    // the case.
    route_menu_command(fake.app, shell::MenuEvent{c.id});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_TRUE(fake.platform->evals.empty()) << c.name;
    EXPECT_TRUE(fake.platform->sent.empty()) << c.name;
    EXPECT_TRUE(fake.platform->menus.empty()) << c.name;
  }
}

// Registered as the application-wide handler, it receives what the menu
// layer dispatches, after the handlers registered before it.
TEST(RouteMenuCommand, RunsAsAnApplicationWideHandler) {
  auto fake = testing::make_fake_app();
  fake.platform->windows = {"main"};
  fake.platform->webviews = {"main"};
  std::vector<std::string> seen;
  // Records each identifier and how many scripts were handed over so far, which shows the order in
  // which the two handlers ran.
  fake.app.on_menu_event([&](const shell::ShellApp&, shell::MenuEvent event) {
    seen.push_back(event.id + " before " + std::to_string(fake.platform->evals.size()));
  });
  // The router is registered as it stands, because its signature matches the handler type.
  fake.app.on_menu_event(route_menu_command);
  // Dispatched through the fake core as the menu layer would; "go:/ before 0" shows the earlier
  // handler ran first, and "before 1" shows the first event was finished before the second.
  fake.core->dispatch_menu_event("go:/");
  fake.core->dispatch_menu_event("go:/support");
  EXPECT_EQ(seen, (std::vector<std::string>{"go:/ before 0", "go:/support before 1"}));
  const std::vector<testing::FakePlatform::Eval> expected = {
      {"main", R"(window.location.assign("/"))"},
      {"main", R"(window.location.assign("/support"))"},
  };
  EXPECT_EQ(fake.platform->evals, expected);
}

}  // namespace
}  // namespace quilby
