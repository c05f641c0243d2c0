// A record whose texts hold quotes, backslashes, control characters, a NUL,
// code that would end a string literal, and non-ASCII text: each arrives
// byte for byte, with the origins substituted.

#include "config/build_config.hpp"

#include <gtest/gtest.h>
#include <string>
#include <variant>

namespace {

using namespace std::string_literals;
using namespace quilby;

TEST(Escapes, EveryTextArrivesByteForByte) {
  auto context = config::create_build_context();
  ASSERT_TRUE(context.has_value()) << context.error().message;
  const shell::ShellSettings& s = context->settings;
  EXPECT_EQ(s.product_name, "Quilby \"Portal\" \\ */ ?\?= \xE2\x98\x83");
  EXPECT_EQ(s.identifier, "com.example.\"quoted\"");
  EXPECT_EQ(context->package.name, s.product_name);
  EXPECT_EQ(context->package.authors, "\xC3\x9Cn\xC3\xAF"
                                      "c\xC3\xB8"
                                      "d\xC3\xA9 \xF0\x9F\x91\x8D");
  EXPECT_EQ(context->package.description,
            "line one\nline two\ttab \0 after NUL \"); std::abort(); (\""s);
  ASSERT_EQ(s.extra_response_headers.size(), 1u);
  EXPECT_EQ(s.extra_response_headers[0].first, "X-Test");
  EXPECT_EQ(s.extra_response_headers[0].second, "a\"b\\c");
}

TEST(Escapes, OriginsAreSubstitutedEverywhere) {
  auto context = config::create_build_context();
  ASSERT_TRUE(context.has_value()) << context.error().message;
  const shell::ShellSettings& s = context->settings;
  EXPECT_EQ(s.development_address.href(), "http://127.0.0.1:1/");
  EXPECT_EQ(std::get<url::Url>(s.frontend_location).href(), "http://127.0.0.1:1/app/");
  ASSERT_EQ(s.windows.size(), 1u);
  EXPECT_EQ(s.windows[0].label, "main");
  EXPECT_EQ(s.windows[0].url, "https://p.example/start?from=http://127.0.0.1:1");
  EXPECT_EQ(s.content_security_policy, "default-src 'self' http://127.0.0.1:1");
  EXPECT_FALSE(s.development_content_security_policy.has_value());
}

TEST(Escapes, SettingsOtherThanTheDefaults) {
  auto context = config::create_build_context();
  ASSERT_TRUE(context.has_value()) << context.error().message;
  EXPECT_TRUE(context->settings.freeze_prototypes);
  EXPECT_TRUE(context->settings.local_file_scheme);
  EXPECT_FALSE(context->settings.page_api_global);
  EXPECT_EQ(context->package.version, (shell::SemVer{2, 0, 0, "rc.1", "build.5"}));
  // The window icon comes from the first PNG of the list, wherever it stands.
  EXPECT_EQ(context->settings.icon_files.front(), "icons/icon.ico");
  EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
}

} // namespace
