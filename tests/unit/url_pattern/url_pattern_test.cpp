// URL patterns: the remote-origin rule of the access sets, the pattern syntax,
// matching and its groups, base URLs, and the errors for malformed and
// unsupported patterns. The conformance data runs separately
// (url_pattern_conformance_test).

#include "url/url_pattern.hpp"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quilby::url::compile_origin_pattern;
using quilby::url::PatternError;
using quilby::url::Url;
using quilby::url::UrlPattern;
using quilby::url::UrlPatternComponentResult;
using quilby::url::UrlPatternInit;

using Groups = std::map<std::string, std::optional<std::string>>;

Groups groups_of(const UrlPatternComponentResult& component) {
  return Groups(component.groups.begin(), component.groups.end());
}

// --- The origin rule -------------------------------------------------------

struct OriginCase {
  std::string_view pattern;
  std::string_view url;
  bool matches;
};

class OriginPatternTest : public testing::TestWithParam<OriginCase> {};

TEST_P(OriginPatternTest, MatchesOnlyItsOrigin) {
  const OriginCase& c = GetParam();
  const auto pattern = compile_origin_pattern(c.pattern);
  ASSERT_TRUE(pattern) << pattern.error().describe();
  EXPECT_EQ(pattern->test(c.url), c.matches) << c.pattern << " against " << c.url;
  // The parsed-URL entry point, which the access check uses, agrees.
  const auto url = Url::parse(c.url);
  ASSERT_TRUE(url);
  EXPECT_EQ(pattern->test(*url), c.matches) << c.pattern << " against parsed " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginPatternTest,
    testing::Values(
        // Any path, query and fragment of the origin.
        OriginCase{"https://portal.quilby.app", "https://portal.quilby.app/", true},
        OriginCase{"https://portal.quilby.app", "https://portal.quilby.app", true},
        OriginCase{"https://portal.quilby.app", "https://portal.quilby.app/deep/path?q=1#frag",
                   true},
        OriginCase{"https://portal.quilby.app", "https://portal.quilby.app/cards/?a=%20b", true},
        // The default port written out is still the default port.
        OriginCase{"https://portal.quilby.app", "https://portal.quilby.app:443/x", true},
        // Host names are compared in their canonical form.
        OriginCase{"https://portal.quilby.app", "https://PORTAL.Quilby.APP/x", true},
        // Another scheme, host or port is another origin.
        OriginCase{"https://portal.quilby.app", "http://portal.quilby.app/", false},
        OriginCase{"https://portal.quilby.app", "wss://portal.quilby.app/", false},
        OriginCase{"https://portal.quilby.app", "https://evil.example/", false},
        OriginCase{"https://portal.quilby.app", "https://portal.quilby.app.evil.example/", false},
        OriginCase{"https://portal.quilby.app", "https://evil.portal.quilby.app/", false},
        OriginCase{"https://portal.quilby.app", "https://portal.quilby.app./", false},
        OriginCase{"https://portal.quilby.app", "https://portal.quilby.app:8443/", false},
        OriginCase{"https://portal.quilby.app", "https://evil.example/https://portal.quilby.app/",
                   false},
        OriginCase{"https://portal.quilby.app", "https://portal.quilby.app@evil.example/", false},
        OriginCase{"https://portal.quilby.app", "data:text/html,https://portal.quilby.app/", false},
        // A test-build origin with an explicit port matches that port only.
        OriginCase{"http://127.0.0.1:47801", "http://127.0.0.1:47801/", true},
        OriginCase{"http://127.0.0.1:47801", "http://127.0.0.1:47801/page.html?x#y", true},
        OriginCase{"http://127.0.0.1:47801", "http://127.0.0.1:47802/", false},
        OriginCase{"http://127.0.0.1:47801", "http://127.0.0.1/", false},
        OriginCase{"http://127.0.0.1:47801", "https://127.0.0.1:47801/", false},
        OriginCase{"http://127.0.0.1:47801", "http://localhost:47801/", false},
        // A path given as "/" and an empty query or fragment match anything.
        OriginCase{"https://portal.quilby.app/", "https://portal.quilby.app/deep", true},
        OriginCase{"https://portal.quilby.app/?#", "https://portal.quilby.app/a?b#c", true},
        // Any other path is kept as written.
        OriginCase{"https://portal.quilby.app/app", "https://portal.quilby.app/app", true},
        OriginCase{"https://portal.quilby.app/app", "https://portal.quilby.app/other", false}));

TEST(OriginPattern, NormalisedComponents) {
  const auto pattern = compile_origin_pattern("https://portal.quilby.app");
  ASSERT_TRUE(pattern) << pattern.error().describe();
  EXPECT_EQ(pattern->protocol(), "https");
  EXPECT_EQ(pattern->hostname(), "portal.quilby.app");
  EXPECT_EQ(pattern->port(), "");
  EXPECT_EQ(pattern->pathname(), "*");
  EXPECT_EQ(pattern->search(), "*");
  EXPECT_EQ(pattern->hash(), "*");
  EXPECT_FALSE(pattern->has_regexp_groups());
}

TEST(OriginPattern, MalformedTextFailsWithAMessage) {
  for (const std::string_view text :
       {"portal.quilby.app", "/cards", "https://", "", "ht tp://portal.quilby.app",
        "https://exa mple.com", "https://portal.quilby.app:99999", "https://portal.quilby.app:port",
        "https://portal.quilby.app/(", "https://{portal.quilby.app",
        // The scheme, host and port are literal: no groups, wildcards or modifiers.
        "https://portal.quilby.app:port", "https://*.quilby.app", "https://:sub.quilby.app",
        "http{s}?://portal.quilby.app", "https://portal.quilby.app:*",
        "https://portal.quilby.(app|dev)"}) {
    const auto pattern = compile_origin_pattern(text);
    ASSERT_FALSE(pattern) << "\"" << text << "\" compiled";
    EXPECT_EQ(pattern.error().kind, PatternError::Kind::Invalid) << text;
    EXPECT_FALSE(pattern.error().message.empty()) << text;
  }
}

// --- Pattern syntax and groups ---------------------------------------------

struct MatchCase {
  std::string_view pathname_pattern;
  std::string_view pathname;
  std::optional<Groups> groups;    // nullopt: no match
  std::string_view canonical = {}; // the matched path when it is not `pathname` as given
};

class PathnameMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(PathnameMatchTest, MatchesWithGroups) {
  const MatchCase& c = GetParam();
  const std::string_view canonical = c.canonical.empty() ? c.pathname : c.canonical;
  UrlPatternInit init;
  init.pathname = std::string(c.pathname_pattern);
  const auto pattern = UrlPattern::compile(init);
  ASSERT_TRUE(pattern) << pattern.error().describe();
  const std::string url = "https://example.com" + std::string(c.pathname);
  const auto result = pattern->exec(url);
  ASSERT_EQ(result.has_value(), c.groups.has_value()) << c.pathname_pattern << " on " << c.pathname;
  EXPECT_EQ(pattern->test(url), c.groups.has_value());
  if (result) {
    EXPECT_EQ(result->pathname.input, canonical);
    EXPECT_EQ(groups_of(result->pathname), *c.groups) << c.pathname_pattern << " on " << c.pathname;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, PathnameMatchTest,
    testing::Values(
        MatchCase{"/books", "/books", Groups{}}, MatchCase{"/books", "/books/", std::nullopt},
        MatchCase{"/books", "/Books", std::nullopt},
        // A named group takes one segment.
        MatchCase{"/books/:id", "/books/42", Groups{{"id", "42"}}},
        MatchCase{"/books/:id", "/books/42/pages", std::nullopt},
        MatchCase{"/books/:id", "/books/", std::nullopt},
        MatchCase{"/:a/:b", "/x/y", Groups{{"a", "x"}, {"b", "y"}}},
        // Text after a group ends it.
        MatchCase{"/:name.html", "/index.html", Groups{{"name", "index"}}},
        // The modifiers take the "/" before the group with them.
        MatchCase{"/books/:id?", "/books", Groups{{"id", std::nullopt}}},
        MatchCase{"/books/:id?", "/books/7", Groups{{"id", "7"}}},
        MatchCase{"/books/:id?", "/books/", std::nullopt},
        MatchCase{"/files/:path+", "/files/a/b/c", Groups{{"path", "a/b/c"}}},
        MatchCase{"/files/:path+", "/files", std::nullopt},
        MatchCase{"/files/:path*", "/files", Groups{{"path", std::nullopt}}},
        MatchCase{"/files/:path*", "/files/a/b", Groups{{"path", "a/b"}}},
        // Wildcards match across segments; unnamed groups are numbered.
        MatchCase{"/static/*", "/static/css/site.css", Groups{{"0", "css/site.css"}}},
        MatchCase{"/static/*", "/static/", Groups{{"0", ""}}},
        // A leading wildcard is greedy: it leaves the later groups as little as it can.
        MatchCase{"/*/:id/*", "/a/b/c/d", Groups{{"0", "a/b"}, {"id", "c"}, {"1", "d"}}},
        // Braces group fixed text and make it optional as a whole.
        MatchCase{"{/lang/:lang}?/home", "/home", Groups{{"lang", std::nullopt}}},
        MatchCase{"{/lang/:lang}?/home", "/lang/fr/home", Groups{{"lang", "fr"}}},
        MatchCase{"/product{s}?", "/product", Groups{}},
        MatchCase{"/product{s}?", "/products", Groups{}},
        // Escaped syntax characters are literal text.
        MatchCase{"/\\:id", "/:id", Groups{}}, MatchCase{"/\\:id", "/42", std::nullopt},
        // Regular-expression groups.
        MatchCase{"/items/:id(\\d+)", "/items/123", Groups{{"id", "123"}}},
        MatchCase{"/items/:id(\\d+)", "/items/12a", std::nullopt},
        MatchCase{"/(foo|bar)/:x", "/bar/1", Groups{{"0", "bar"}, {"x", "1"}}},
        MatchCase{"/:v([a-z]+)-:n([0-9]+)", "/abc-12", Groups{{"v", "abc"}, {"n", "12"}}},
        // Matching is on the canonical path: dot segments are resolved and
        // characters percent-encoded on both sides.
        MatchCase{"/a/b", "/a/x/../b", Groups{}, "/a/b"},
        MatchCase{"/caf%C3%A9", "/café", Groups{}, "/caf%C3%A9"},
        MatchCase{"/café", "/caf%C3%A9", Groups{}}));

TEST(UrlPattern, ConstructorStringSplitsComponents) {
  const auto pattern = UrlPattern::compile("https://:sub.example.com:8080/items/:id\\?q=*#top");
  ASSERT_TRUE(pattern) << pattern.error().describe();
  EXPECT_EQ(pattern->protocol(), "https");
  EXPECT_EQ(pattern->username(), "*");
  EXPECT_EQ(pattern->hostname(), ":sub.example.com");
  EXPECT_EQ(pattern->port(), "8080");
  EXPECT_EQ(pattern->pathname(), "/items/:id");
  EXPECT_EQ(pattern->search(), "q=*");
  EXPECT_EQ(pattern->hash(), "top");

  const auto result = pattern->exec("https://api.example.com:8080/items/9?q=all#top");
  ASSERT_TRUE(result);
  EXPECT_EQ(groups_of(result->hostname), (Groups{{"sub", "api"}}));
  EXPECT_EQ(groups_of(result->pathname), (Groups{{"id", "9"}}));
  EXPECT_EQ(groups_of(result->search), (Groups{{"0", "all"}}));
  EXPECT_FALSE(pattern->test("https://api.example.com/items/9?q=all#top"));
  EXPECT_FALSE(pattern->test("https://a.b.example.com:8080/items/9?q=all#top"));
}

TEST(UrlPattern, QuestionMarkAfterAGroupIsAModifier) {
  const auto pattern = UrlPattern::compile("https://example.com/:name?foo");
  ASSERT_TRUE(pattern) << pattern.error().describe();
  EXPECT_EQ(pattern->pathname(), "/:name?foo");
  EXPECT_EQ(pattern->search(), "*");
  // The "/" is the optional group's prefix, so a path without the group has none.
  EXPECT_FALSE(pattern->test("https://example.com/foo"));
  EXPECT_TRUE(pattern->test("https://example.com/barfoo?x"));
  EXPECT_FALSE(pattern->test("https://example.com/bar?foo"));
}

TEST(UrlPattern, HostnamesAreCanonicalised) {
  const auto idna = UrlPattern::compile("https://café.example/");
  ASSERT_TRUE(idna) << idna.error().describe();
  EXPECT_EQ(idna->hostname(), "xn--caf-dma.example");
  EXPECT_TRUE(idna->test("https://xn--caf-dma.example/"));
  EXPECT_TRUE(idna->test("https://CAFÉ.example/"));

  UrlPatternInit ipv6;
  ipv6.hostname = "[\\:\\:1]";
  const auto loopback = UrlPattern::compile(ipv6);
  ASSERT_TRUE(loopback) << loopback.error().describe();
  EXPECT_TRUE(loopback->test("http://[::1]:8080/"));
  EXPECT_TRUE(loopback->test("http://[0:0::1]/"));
  EXPECT_FALSE(loopback->test("http://[::2]/"));
}

// Fixed text in a pattern is canonicalised as the URL parser canonicalises the
// same component, so that patterns and URLs meet in one form.
struct CanonicalCase {
  UrlPatternInit init;
  std::string_view component;
  std::string_view expected;
};

class CanonicalisationTest : public testing::TestWithParam<CanonicalCase> {};

std::string_view component_pattern(const UrlPattern& pattern, std::string_view component) {
  if (component == "protocol") return pattern.protocol();
  if (component == "username") return pattern.username();
  if (component == "hostname") return pattern.hostname();
  if (component == "port") return pattern.port();
  if (component == "pathname") return pattern.pathname();
  if (component == "search") return pattern.search();
  return pattern.hash();
}

TEST_P(CanonicalisationTest, PatternStringIsCanonical) {
  const CanonicalCase& c = GetParam();
  const auto pattern = UrlPattern::compile(c.init);
  ASSERT_TRUE(pattern) << pattern.error().describe();
  EXPECT_EQ(component_pattern(*pattern, c.component), c.expected) << c.component;
}

INSTANTIATE_TEST_SUITE_P(
    Components, CanonicalisationTest,
    testing::Values(CanonicalCase{{.protocol = "HTTPS"}, "protocol", "https"},
                    CanonicalCase{{.username = "a b@"}, "username", "a%20b%40"},
                    CanonicalCase{{.hostname = "EXAMPLE.com"}, "hostname", "example.com"},
                    CanonicalCase{{.hostname = "0x7f.1"}, "hostname", "127.0.0.1"},
                    CanonicalCase{{.hostname = "[\\:\\:AB]"}, "hostname", "[\\:\\:ab]"},
                    CanonicalCase{{.port = "8080"}, "port", "8080"},
                    CanonicalCase{{.port = "08"}, "port", "8"},
                    // A port is only the default one together with its scheme.
                    CanonicalCase{{.port = "443"}, "port", "443"},
                    CanonicalCase{{.protocol = "https", .port = "443"}, "port", ""},
                    CanonicalCase{{.protocol = "foo", .port = "80"}, "port", "80"},
                    // Paths of special URLs: dot segments, a backslash as a separator, encoding.
                    CanonicalCase{{.pathname = "/a/./b/../c"}, "pathname", "/a/c"},
                    CanonicalCase{{.pathname = "/a\\\\b"}, "pathname", "/a/b"},
                    CanonicalCase{{.pathname = "/a b"}, "pathname", "/a%20b"},
                    // Other schemes' paths are kept as opaque text.
                    CanonicalCase{
                        {.protocol = "foo", .pathname = "/a/../b"}, "pathname", "/a/../b"},
                    CanonicalCase{{.protocol = "data", .pathname = "a b"}, "pathname", "a b"},
                    CanonicalCase{{.search = "a'b c"}, "search", "a%27b%20c"},
                    CanonicalCase{{.hash = "a'b c"}, "hash", "a'b%20c"}));

TEST(UrlPattern, IgnoreCaseAppliesToPathSearchAndHash) {
  const auto pattern =
      UrlPattern::compile("https://example.com/Docs/:page\\?Q=1#Top", std::nullopt, true);
  ASSERT_TRUE(pattern) << pattern.error().describe();
  const auto result = pattern->exec("https://example.com/dOCS/Intro?q=1#tOP");
  ASSERT_TRUE(result);
  EXPECT_EQ(groups_of(result->pathname), (Groups{{"page", "Intro"}}));
  const auto exact = UrlPattern::compile("https://example.com/Docs");
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->test("https://example.com/docs"));
}

TEST(UrlPattern, RelativePatternTakesTheBaseUrl) {
  const auto pattern =
      UrlPattern::compile("../admin/*", "https://discussion.example/forum/?page=2");
  ASSERT_TRUE(pattern) << pattern.error().describe();
  EXPECT_EQ(pattern->protocol(), "https");
  EXPECT_EQ(pattern->hostname(), "discussion.example");
  EXPECT_EQ(pattern->pathname(), "/admin/*");
  EXPECT_EQ(pattern->search(), "*");
  EXPECT_TRUE(pattern->test("https://discussion.example/admin/"));
  EXPECT_TRUE(pattern->test("https://edd:librarian@discussion.example/admin/update?id=1"));
  EXPECT_FALSE(pattern->test("https://discussion.example/forum/admin/"));
  EXPECT_FALSE(pattern->test("http://discussion.example:8080/admin/update?id=1"));
  // Without a base URL a relative pattern has no scheme.
  EXPECT_FALSE(UrlPattern::compile("../admin/*"));
}

TEST(UrlPattern, ComponentDictionaries) {
  UrlPatternInit init;
  init.pathname = "/api/*";
  const auto any_origin = UrlPattern::compile(init);
  ASSERT_TRUE(any_origin) << any_origin.error().describe();
  EXPECT_TRUE(any_origin->test("https://a.example/api/x"));
  EXPECT_TRUE(any_origin->test("ftp://b.example:21/api/"));
  EXPECT_FALSE(any_origin->test("https://a.example/apix"));

  init.base_url = "https://a.example/ignored?q#h";
  const auto with_base = UrlPattern::compile(init);
  ASSERT_TRUE(with_base) << with_base.error().describe();
  EXPECT_EQ(with_base->hostname(), "a.example");
  EXPECT_EQ(with_base->search(), "*");
  EXPECT_FALSE(with_base->test("https://b.example/api/x"));

  // Components given as a dictionary are canonicalised before matching.
  UrlPatternInit input;
  input.protocol = "HTTPS:";
  input.hostname = "A.EXAMPLE";
  input.pathname = "/api/./v1";
  const auto matched = with_base->exec(input);
  ASSERT_TRUE(matched);
  ASSERT_TRUE(*matched);
  EXPECT_EQ((*matched)->pathname.input, "/api/v1");

  // A base URL beside a dictionary is refused, for patterns and for inputs.
  EXPECT_FALSE(UrlPattern::compile(init, "https://a.example", false));
  EXPECT_FALSE(with_base->exec(input, "https://a.example"));
  EXPECT_FALSE(with_base->test(input, "https://a.example"));
}

TEST(UrlPattern, UnparsableInputsMatchNothing) {
  const auto everything = UrlPattern::compile(UrlPatternInit{});
  ASSERT_TRUE(everything);
  EXPECT_TRUE(everything->test("https://example.com/"));
  EXPECT_FALSE(everything->test("not a url"));
  EXPECT_FALSE(everything->test("/relative", "also not a url"));
  EXPECT_TRUE(everything->test("/relative", "https://example.com/"));
  UrlPatternInit bad_host;
  bad_host.hostname = "bad host";
  const auto result = everything->test(bad_host);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

// --- Errors ------------------------------------------------------------------

struct ErrorCase {
  std::string_view pathname_pattern;
  PatternError::Kind kind;
};

class PathnameErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(PathnameErrorTest, RefusedWithTheRightKind) {
  const ErrorCase& c = GetParam();
  UrlPatternInit init;
  init.pathname = std::string(c.pathname_pattern);
  const auto pattern = UrlPattern::compile(init);
  ASSERT_FALSE(pattern) << c.pathname_pattern << " compiled";
  EXPECT_EQ(pattern.error().kind, c.kind)
      << c.pathname_pattern << ": " << pattern.error().describe();
  EXPECT_EQ(pattern.error().component, "pathname");
  EXPECT_FALSE(pattern.error().message.empty());
}

INSTANTIATE_TEST_SUITE_P(Malformed, PathnameErrorTest,
                         testing::Values(ErrorCase{"/:", PatternError::Kind::Invalid},
                                         ErrorCase{"/{foo", PatternError::Kind::Invalid},
                                         ErrorCase{"/foo}", PatternError::Kind::Invalid},
                                         ErrorCase{"/(foo", PatternError::Kind::Invalid},
                                         ErrorCase{"/()", PatternError::Kind::Invalid},
                                         ErrorCase{"/(café)", PatternError::Kind::Invalid},
                                         ErrorCase{"/([é])", PatternError::Kind::Invalid},
                                         ErrorCase{"/(a(b))", PatternError::Kind::Invalid},
                                         ErrorCase{"/:id/:id", PatternError::Kind::Invalid},
                                         ErrorCase{"/foo??", PatternError::Kind::Invalid},
                                         ErrorCase{"/(\\m)", PatternError::Kind::Invalid},
                                         ErrorCase{"/([a-)", PatternError::Kind::Invalid},
                                         ErrorCase{"/(a{2,1})", PatternError::Kind::Invalid},
                                         ErrorCase{"/([(])", PatternError::Kind::Invalid},
                                         ErrorCase{"/(x(?R))", PatternError::Kind::Invalid}));

INSTANTIATE_TEST_SUITE_P(Unsupported, PathnameErrorTest,
                         testing::Values(ErrorCase{"/(a(?<=a)b)", PatternError::Kind::Unsupported},
                                         ErrorCase{"/(a(?<!a)b)", PatternError::Kind::Unsupported},
                                         ErrorCase{"/(\\p{L}+)", PatternError::Kind::Unsupported},
                                         ErrorCase{"/([\\q{ab}])", PatternError::Kind::Unsupported},
                                         ErrorCase{"/([\\u00e9])", PatternError::Kind::Unsupported},
                                         ErrorCase{"/:a(x)/(\\1)", PatternError::Kind::Unsupported},
                                         ErrorCase{"/((?i:a))", PatternError::Kind::Unsupported}));

TEST(UrlPattern, ErrorsNameTheComponent) {
  const auto pattern = UrlPattern::compile("https://example.com/(\\p{L})");
  ASSERT_FALSE(pattern);
  EXPECT_EQ(pattern.error().kind, PatternError::Kind::Unsupported);
  EXPECT_EQ(pattern.error().describe(),
            "pathname: Unicode property escapes in regular expressions are not supported");
}

// --- Bounds ------------------------------------------------------------------

TEST(UrlPattern, RunawayBacktrackingEndsWithoutAMatch) {
  // Exponential in the number of "a" when tried path by path. The unbounded
  // repeat is cut short by the memo of failures; the counted one, whose every
  // count is a different state, by the matcher's bound.
  for (const std::string_view pathname : {"/((?:a|a)*)b", "/((?:a|a){0,100})b"}) {
    UrlPatternInit init;
    init.pathname = std::string(pathname);
    const auto pattern = UrlPattern::compile(init);
    ASSERT_TRUE(pattern) << pattern.error().describe();
    EXPECT_TRUE(pattern->test("https://example.com/aaab")) << pathname;
    EXPECT_FALSE(pattern->test("https://example.com/" + std::string(64, 'a'))) << pathname;
  }
}

TEST(UrlPattern, ARowOfWildcardsFindsALateSplit) {
  // Greedy wildcards try every split of a long tail of "a" before the only one
  // that works, right at the start: a power of the tail's length in steps
  // unless failed splits are remembered.
  const auto pattern = UrlPattern::compile("https://example.com/*a*a*a*b*");
  ASSERT_TRUE(pattern) << pattern.error().describe();
  const std::string tail(400, 'a');
  const auto result = pattern->exec("https://example.com/aaab" + tail);
  ASSERT_TRUE(result);
  const auto groups = groups_of(result->pathname);
  EXPECT_EQ(groups.at("0"), "");
  EXPECT_EQ(groups.at("3"), "");
  EXPECT_EQ(groups.at("4"), tail);
  EXPECT_FALSE(pattern->test("https://example.com/aaac" + tail));
}

TEST(UrlPattern, ARepeatedGroupOfRepeatsFindsALateSplit) {
  // ":a*" in a search is a repeated group of lazy repeats: before the only
  // "b", at the start, it tries every way of cutting the tail into pieces.
  UrlPatternInit init;
  init.search = ":a*b:c*c";
  const auto pattern = UrlPattern::compile(init);
  ASSERT_TRUE(pattern) << pattern.error().describe();
  // Each piece costs the matcher stack; 50 stays well inside its stack
  // bound in every build, and 2^50 ways is far past its step bound.
  const std::string tail(50, 'a');
  const auto result = pattern->exec("https://example.com/?b" + tail + "c");
  ASSERT_TRUE(result);
  EXPECT_EQ(groups_of(result->search), (Groups{{"a", ""}, {"c", tail}}));
  EXPECT_FALSE(pattern->test("https://example.com/?b" + tail + "d"));
}

TEST(UrlPattern, AnOptionalRepeatedSegmentFindsALateSplit) {
  // Inside an optional part, a repeat of "/" and a wildcard can cut a path of
  // many segments at any subset of its slashes, 2^40 ways here; the only cut
  // that works leaves the part's wildcard empty, and greedy matching tries it
  // last.
  UrlPatternInit init;
  init.pathname = "/((?:/.*)*)?b(.*)";
  const auto pattern = UrlPattern::compile(init);
  ASSERT_TRUE(pattern) << pattern.error().describe();
  std::string tail;
  for (int i = 0; i < 40; ++i)
    tail += "/a";
  const auto result = pattern->exec("https://example.com//b" + tail);
  ASSERT_TRUE(result);
  EXPECT_EQ(groups_of(result->pathname), (Groups{{"0", "/"}, {"1", tail}}));
  EXPECT_FALSE(pattern->test("https://example.com//c" + tail));
}

TEST(UrlPattern, TheMemoDoesNotLiftTheBound) {
  // Remembered failures make a row of wildcards polynomial, but the square of
  // a long address times thirty wildcards is still far too much work: reading
  // the memo counts against the bound like any step, so this ends, unmatched
  // (without that, in minutes).
  const auto pattern = UrlPattern::compile("https://example.com/" + std::string(30, '*') + "z");
  ASSERT_TRUE(pattern) << pattern.error().describe();
  EXPECT_FALSE(pattern->test("https://example.com/" + std::string(40000, 'a')));
}

TEST(UrlPattern, LongUrlsMatchWithoutDeepRecursion) {
  // Longer than the matcher's fixed budget of steps: linear work on any
  // address still completes.
  const std::string path = "/" + std::string(3000000, 'x');
  const auto wildcard = UrlPattern::compile("https://example.com/*");
  ASSERT_TRUE(wildcard);
  EXPECT_TRUE(wildcard->test("https://example.com" + path));
  const auto named = UrlPattern::compile("https://example.com/:segment");
  ASSERT_TRUE(named);
  const auto result = named->exec("https://example.com" + path);
  ASSERT_TRUE(result);
  EXPECT_EQ(groups_of(result->pathname).at("segment")->size(), 3000000U);
}

} // namespace
// threads on some systems.
template <class F> void run_on_small_stack(F work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
  pthread_t thread;
  auto body = [](void* argument) -> void* {
    (*static_cast<F*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &work), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
}

TEST(UrlPattern, DeepMatchesStayWithinASmallStack) {
  UrlPatternInit init;
  init.pathname = "/:segment+";
  const auto pattern = UrlPattern::compile(init);
  ASSERT_TRUE(pattern) << pattern.error().describe();
  std::string few;
  std::string many;
  for (int i = 0; i < 20; ++i)
    few += "/s";
  for (int i = 0; i < 20000; ++i)
    many += "/s";
  bool few_matched = false;
  bool many_matched = true;
  // Each repeated segment costs stack; past the matcher's bound the match is
  // refused instead of overflowing the thread's stack.
  run_on_small_stack([&] {
    few_matched = pattern->test("https://example.com" + few);
    many_matched = pattern->test("https://example.com" + many);
  });
  EXPECT_TRUE(few_matched);
  EXPECT_FALSE(many_matched);
}
