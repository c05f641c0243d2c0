// One build variant of the record, compiled with what it must hold:
//   EXPECT_PRODUCTION, EXPECT_STAGING  the variant's origins;
//   EXPECT_PORTAL_URL                  the portal address, when it is fixed;
//   EXPECT_ERROR                       creation must fail with this message.

#include "config/build_config.hpp"

#include <gtest/gtest.h>
#include <string>
#include <variant>

namespace {

using namespace quilby;

TEST(Variant, Origins) {
  EXPECT_EQ(config::PRODUCTION_ORIGIN, EXPECT_PRODUCTION);
  EXPECT_EQ(config::STAGING_ORIGIN, EXPECT_STAGING);
#ifdef EXPECT_PORTAL_URL
  EXPECT_EQ(config::PORTAL_URL_TEXT, EXPECT_PORTAL_URL);
#endif
}

#ifdef EXPECT_ERROR
TEST(Variant, CreationFails) {
  auto context = config::create_build_context();
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().message, EXPECT_ERROR);
}
#else
// The staging origin stands in the frontend location and the development
// address, each followed by "/".
TEST(Variant, StagingOriginIsTheFrontend) {
  auto context = config::create_build_context();
  ASSERT_TRUE(context.has_value()) << context.error().message;
  ASSERT_TRUE(std::holds_alternative<url::Url>(context->settings.frontend_location));
  EXPECT_EQ(std::get<url::Url>(context->settings.frontend_location).href(),
            std::string(EXPECT_STAGING) + "/");
  EXPECT_EQ(context->settings.development_address.href(), std::string(EXPECT_STAGING) + "/");
  EXPECT_EQ(context->settings.product_name, "Quilby Portal");
  EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
}
#endif

} // namespace
