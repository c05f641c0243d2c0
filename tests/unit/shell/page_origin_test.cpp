// Page classification and label globs.
#include "shell/acl.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilby::shell {
namespace {

// Built afresh for each call: the frontend is an https URL on the default port, and one custom
// scheme is listed. Since the parse result is dereferenced at once, the literal must always parse.
LocalPageRules rules() {
  LocalPageRules r;
  r.frontend = *url::Url::parse("https://staging.portal.example/");
  r.custom_schemes = {"quilby-app"};
  return r;
}

// These are the three outcomes a PageOrigin can have here: local, remote with its URL kept, or
// matching nothing at all.
enum class Class { Local, Remote, Unmatchable };

// is_local is checked first, so a local origin counts as Local whether or not it also carries a
// URL. Only a non-local origin is split by whether url() is set.
Class class_of(const PageOrigin& page) {
  if (page.is_local()) return Class::Local;
  return page.url() ? Class::Remote : Class::Unmatchable;
}

struct PageCase {
  std::string url;
  Class expected;
};

TEST(ClassifyPage, TestsTheThreeLocalRules) {
  const PageCase cases[] = {
      {"quilby://localhost/", Class::Local},
      {"quilby://localhost/deep/index.html?q#f", Class::Local},
      {"quilby://localhost:8080/", Class::Remote},  // the host is localhost, the port is not
      {"quilby://portal/", Class::Remote},
      {"quilby:localhost", Class::Remote},
      {"https://staging.portal.example/", Class::Local},
      {"https://staging.portal.example/cards?x=1#top", Class::Local},
      {"https://staging.portal.example:443/cards", Class::Local},  // the default port
      {"https://STAGING.portal.example/", Class::Local},              // hosts are lower-cased
      {"https://staging.portal.example:8443/", Class::Remote},
      {"http://staging.portal.example/", Class::Remote},
      {"https://x.staging.portal.example/", Class::Remote},
      {"https://staging.portal.example.evil.test/", Class::Remote},
      {"quilby-app://anything/at/all", Class::Local},
      {"quilby-apps://anything/", Class::Remote},
      {"https://portal.example/", Class::Remote},
  };
  // Each URL gets its own fresh rules() and its own trace, so a failing case names its URL.
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto page = url::Url::parse(c.url);
    ASSERT_TRUE(page);
    const PageOrigin origin = classify_page(*page, rules());
    EXPECT_EQ(class_of(origin), c.expected);
    // A remote origin must carry the page's URL unchanged, compared here by href.
    if (c.expected == Class::Remote) {
      EXPECT_EQ(origin.url()->href(), page->href());
    }
  }
}

TEST(ClassifyPage, WithoutAFrontendURLOnlyTheSchemesCount) {
  LocalPageRules r;
  auto staging = url::Url::parse("https://staging.portal.example/");
  EXPECT_FALSE(classify_page(*staging, r).is_local());
  EXPECT_TRUE(classify_page(*url::Url::parse("quilby://localhost/"), r).is_local());
}

struct CallerCase {
  std::string origin;
  std::string url;
  Class expected;
};

// classify_caller takes the origin the engine reports and the document's URL. It gives Unmatchable
// when the origin is "null" or empty, when the URL is about: or data:, when the URL cannot be
// parsed, or when the URL's origin differs from the reported one. A blob: URL whose inner origin
// is the frontend comes out Remote, not Local.
TEST(ClassifyCaller, TrustsTheURLOnlyWhereItNamesTheReportedOrigin) {
  const CallerCase cases[] = {
      {"https://staging.portal.example", "https://staging.portal.example/a?b#c", Class::Local},
      {"https://portal.example", "https://portal.example/a", Class::Remote},
      // A sandboxed document has an opaque origin whatever its URL says.
      {"null", "https://staging.portal.example/", Class::Unmatchable},
      {"null", "https://portal.example/", Class::Unmatchable},
      {"", "https://staging.portal.example/", Class::Unmatchable},
      // Documents that inherit their origin are never taken for the page.
      {"https://staging.portal.example", "about:blank", Class::Unmatchable},
      {"https://staging.portal.example", "about:srcdoc", Class::Unmatchable},
      {"https://portal.example", "data:text/html,hi", Class::Unmatchable},
      // A URL that names another origin than the engine reports.
      {"https://portal.example", "https://staging.portal.example/", Class::Unmatchable},
      {"https://staging.portal.example", "https://portal.example/", Class::Unmatchable},
      {"https://staging.portal.example", "not a url", Class::Unmatchable},
      // Custom schemes: the engine's scheme://host form.
      {"quilby://localhost", "quilby://localhost/index.html", Class::Local},
      {"quilby://other", "quilby://localhost/index.html", Class::Unmatchable},
      {"quilby-app://files", "quilby-app://files/x", Class::Local},
      // A blob: document names its creator's origin; it is not the creator.
      {"https://staging.portal.example", "blob:https://staging.portal.example/1f0c", Class::Remote},
  };
  for (const CallerCase& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.url);
    // The same class_of mapping is used, so a caller result is Remote only if it carries a URL.
    EXPECT_EQ(class_of(classify_caller(c.origin, c.url, rules())), c.expected);
  }
}

// glob_match must match the whole text, and case matters ("Main" fails). Here "*" matches any run,
// including an empty one, and "?" matches exactly one character, so "ma?n" fails on "man". A
// backslash makes the next "*" or "?" literal. In "a*b*c" against "acb", no "b" has a "c" after
// it, so the match fails.
TEST(GlobMatch, MatchesLabels) {
  struct Case {
    std::string_view pattern, text;
    bool expected;
  };
  const Case cases[] = {
      {"main", "main", true},       {"main", "Main", false},     {"main", "main2", false},
      {"main", "", false},          {"", "", true},              {"*", "", true},
      {"*", "anything", true},      {"tool-*", "tool-", true},   {"tool-*", "tool-left", true},
      {"tool-*", "tools", false},   {"*-panel", "a-b-panel", true}, {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc", true},     {"a*b*c", "acb", false},     {"ma?n", "main", true},
      {"ma?n", "man", false},       {"\\*", "*", true},          {"\\*", "x", false},
      {"m\\?in", "m?in", true},     {"m\\?in", "main", false},   {"**", "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.expected) << c.pattern << " ~ " << c.text;
  }
}

// The refusal message puts the operation name between fixed words.
TEST(Refusal, NamesTheOperation) {
  EXPECT_EQ(refusal_text("register_for_remote_notifications"),
            "Command register_for_remote_notifications not allowed by ACL");
}

}  // namespace
}  // namespace quilby::shell
