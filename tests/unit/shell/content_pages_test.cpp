// The built-in pages of the private scheme: only the stopped page exists, it
// carries no script, and the address it links to is escaped.

#include "shell/content_pages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilby::shell {
namespace {

// Returns the value of the first header whose key equals name exactly, or an empty string when
// none does, so a missing header fails the later equality checks instead of throwing.
std::string header(const ContentResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

TEST(ContentPages, OnlyTheStoppedPageExists) {
  EXPECT_EQ(stopped_page_url(), "quilby://localhost/page-stopped");
  EXPECT_TRUE(content_page("/page-stopped", "https://portal.example/"));
  // Lookup is an exact match on the path: a trailing slash, a change of case, percent-encoding,
  // dot segments and a doubled slash are each refused.
  for (const char* path : {"", "/", "/page-stopped/", "/PAGE-STOPPED", "/page-stopped%20",
                           "/index.html", "/page-stopped/../x", "//page-stopped"}) {
    EXPECT_FALSE(content_page(path, "https://portal.example/")) << path;
  }
}

TEST(ContentPages, TheStoppedPageIsStaticAndServedUnderAStrictPolicy) {
  // The ampersand in the query shows the address being escaped: "a=1&b=2" must appear as
  // "a=1&amp;b=2" inside the href.
  const auto page = content_page("/page-stopped", "https://portal.example/app?a=1&b=2#top");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  const std::string policy = header(*page, "Content-Security-Policy");
  for (const char* directive : {"default-src 'none'", "base-uri 'none'", "form-action 'none'",
                                "frame-ancestors 'none'", "sandbox"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
  }
  // With no script-src, scripts fall under default-src 'none'.
  EXPECT_EQ(policy.find("script-src"), std::string::npos) << policy;
  EXPECT_EQ(header(*page, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->body.find("<script"), std::string::npos);
  // This is a plain text search, so any word starting with "on" after a space in the page's
  // wording would also fail it.
  EXPECT_EQ(page->body.find(" on"), std::string::npos) << "no event handler attributes";
  EXPECT_NE(page->body.find("The page stopped working"), std::string::npos);
  EXPECT_NE(page->body.find("href=\"https://portal.example/app?a=1&amp;b=2#top\""),
            std::string::npos)
      << page->body;
}

TEST(ContentPages, TheAddressCannotBreakOutOfItsAttribute) {
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a&quot;b"},
      {"a'b", "a&#39;b"},
      {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
      {"&amp;", "&amp;amp;"},
      {"é\u2028", "é\u2028"},
  };
  // Both quote kinds are escaped, an existing entity is escaped again rather than kept, and
  // non-ASCII text, U+2028 included, passes through unchanged.
  for (const Case& c : cases) EXPECT_EQ(escape_html(c.text), c.escaped) << c.text;

  const auto page = content_page("/page-stopped", "https://x/\"><script>alert(1)</script>");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("<script"), std::string::npos);
  // The quote becomes &quot;, so the href attribute is never closed early.
  EXPECT_NE(page->body.find("href=\"https://x/&quot;&gt;&lt;script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace quilby::shell
