// The record that the default build creates, checked value by value, and the
// failures that a malformed constant causes.

#include "config/build_config.hpp"
#include "config/record.hpp"
#include "shell/bridge.hpp"

#include <cstdint>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace quilby;

// Builds the default context once and shares it across all tests in this binary. If creation
// fails, only the first caller records the failure, and every test then checks an empty context,
// so values fail instead of the process crashing.
const shell::BuildContext& record() {
  static const shell::BuildContext context = [] {
    auto created = config::create_build_context();
    if (!created) ADD_FAILURE() << created.error().message;
    return created ? *std::move(created) : shell::BuildContext{};
  }();
  return context;
}

TEST(Record, ShellSettings) {
  const shell::ShellSettings& s = record().settings;
  EXPECT_EQ(s.product_name, "Quilby Portal");
  EXPECT_EQ(s.version, "1.0.1");
  EXPECT_EQ(s.identifier, "app.quilby.portal");
  EXPECT_EQ(s.development_address.href(), "https://staging.portal.quilby.app/");
  // Guarding the alternative first keeps std::get below from throwing bad_variant_access.
  ASSERT_TRUE(std::holds_alternative<url::Url>(s.frontend_location));
  const url::Url& frontend = std::get<url::Url>(s.frontend_location);
  EXPECT_EQ(frontend.href(), "https://staging.portal.quilby.app/");
  EXPECT_EQ(frontend.scheme(), "https");
  EXPECT_EQ(frontend.hostname(), "staging.portal.quilby.app");
  EXPECT_EQ(frontend.pathname(), "/");
  EXPECT_TRUE(s.windows.empty());
  EXPECT_FALSE(s.content_security_policy.has_value());
  EXPECT_FALSE(s.development_content_security_policy.has_value());
  EXPECT_FALSE(s.freeze_prototypes);
  EXPECT_FALSE(s.local_file_scheme);
  EXPECT_TRUE(s.extra_response_headers.empty());
  EXPECT_TRUE(s.page_api_global);
  EXPECT_EQ(s.icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.icns",
                                                    "icons/icon.ico"}));
}

TEST(Record, PackageIdentity) {
  const shell::PackageIdentity& p = record().package;
  EXPECT_EQ(p.name, "Quilby Portal");
  EXPECT_EQ(p.version, (shell::SemVer{1, 0, 1, "", ""}));
  EXPECT_EQ(p.version.to_string(), "1.0.1");
  EXPECT_EQ(p.authors, "Quilby");
  EXPECT_EQ(p.package_name, "quilby-portal");
  // U+2014 EM DASH in UTF-8, not a hyphen or an en dash.
  EXPECT_EQ(p.description,
            "Quilby Portal \xE2\x80\x94 native macOS shell around the deployed SSR portal");
  // The em dash takes three bytes, so 14 bytes before it plus 3 plus 50 bytes after it gives 67,
  // which would differ for a one-byte hyphen.
  EXPECT_EQ(p.description.size(), 67u);
}

TEST(Record, NoEmbeddedPages) {
  EXPECT_TRUE(record().embedded_pages.empty());
}

// Exactly one page API script: the shell's own library, which installs the
// global object in every page.
TEST(Record, OnePageApiScript) {
  ASSERT_EQ(record().page_api_scripts.size(), 1u);
  EXPECT_EQ(record().page_api_scripts[0], shell::page_api_script());
  EXPECT_FALSE(record().page_api_scripts[0].empty());
}

TEST(Record, OriginsOfTheVariant) {
  EXPECT_EQ(config::PRODUCTION_ORIGIN, "https://portal.quilby.app");
  EXPECT_EQ(config::STAGING_ORIGIN, "https://staging.portal.quilby.app");
}

// The stored icon must be the pixels of icons/32x32.png, decoded here with
// another decoder than the build's.
TEST(Record, DefaultWindowIconIsTheDecodedPng) {
  const shell::Icon& icon = record().default_window_icon;
  // 32 x 32 pixels at 4 bytes each gives 4096 bytes; the ASSERTs stop the test before the loop
  // below can index past a short buffer.
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);

  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(QUILBY_SOURCE_DIR "/icons/32x32.png", &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
  ASSERT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // The pixbuf row stride may be larger than 128 bytes because of padding, so source bytes are
  // indexed by stride while the icon is packed at exactly 128 bytes per row.
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  std::size_t mismatches = 0;
  for (int y = 0; y < 32; ++y) {
    // x runs over bytes, not pixels: 32 pixels x 4 channels = 128 bytes per row.
    for (int x = 0; x < 128; ++x) {
      if (icon.rgba[y * 128 + x] != pixels[y * stride + x]) ++mismatches;
    }
  }
  g_object_unref(pixbuf);
  EXPECT_EQ(mismatches, 0u);

  // The picture is a tile on a transparent ground: clear corners, an opaque
  // middle.
  EXPECT_EQ(icon.rgba[3], 0);
  // (16 * 32 + 16) * 4 + 3 = 2115 is the alpha byte of the pixel at column 16, row 16; index 3 is
  // the alpha of the top-left pixel.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

// A raw record as the generator writes it for the default build.
struct RawFixture {
  // 4096 bytes is exactly 32 x 32 RGBA, matching icon_width and icon_height below.
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(4096, 0x7f);
  config::RawBuildContext raw{
      .product_name = "Quilby Portal",
      .version = "1.0.1",
      .identifier = "app.quilby.portal",
      .development_address = "https://staging.portal.quilby.app/",
      .frontend_url = "https://staging.portal.quilby.app/",
      .authors = "Quilby",
      .description = "d",
      .package_name = "quilby-portal",
      .icon_width = 32,
      .icon_height = 32,
  };
  // icon_rgba is a view onto pixels, so it can only be set once pixels exists; the fixture must
  // outlive any context built from it.
  RawFixture() { raw.icon_rgba = pixels; }
};

TEST(Assemble, WellFormedRawRecord) {
  RawFixture f;
  auto context = config::assemble_build_context(f.raw, shell::GrantTable{});
  ASSERT_TRUE(context.has_value()) << context.error().message;
  // Equal data pointers show the assembled icon refers to the fixture's bytes rather than a copy.
  EXPECT_EQ(context->default_window_icon.rgba.data(), f.pixels.data());
  EXPECT_EQ(context->package.name, "Quilby Portal");
}

// One malformed case: a gtest name, a function that spoils a valid fixture, and the exact error
// message expected.
struct Malformed {
  const char* name;
  void (*spoil)(RawFixture&);
  const char* message;
};

class AssembleFails : public testing::TestWithParam<Malformed> {};

// Each case starts from the well-formed record and changes one value, so the message checked can
// only come from that value.
TEST_P(AssembleFails, WithAMessageNamingTheValue) {
  RawFixture f;
  GetParam().spoil(f);
  auto context = config::assemble_build_context(f.raw, shell::GrantTable{});
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().message, GetParam().message);
}

// The last lambda supplies each case's name as its gtest parameter name, so failures read as
// Table/AssembleFails.WithAMessageNamingTheValue/ShortIcon and the like.
INSTANTIATE_TEST_SUITE_P(
    Table, AssembleFails,
    testing::Values(
        Malformed{"TwoPartVersion", [](RawFixture& f) { f.raw.version = "1.0"; },
                  "the version \"1.0\" is not a semantic "
                  "version"},
        Malformed{"LeadingZero", [](RawFixture& f) { f.raw.version = "01.0.1"; },
                  "the version \"01.0.1\" is not a semantic "
                  "version"},
        Malformed{"BareHostFrontend",
                  [](RawFixture& f) { f.raw.frontend_url = "staging.portal.quilby.app"; },
                  "the frontend location "
                  "\"staging.portal.quilby.app\" is not a valid URL: relative URL without a "
                  "base"},
        Malformed{"BadPortDevelopmentAddress",
                  [](RawFixture& f) { f.raw.development_address = "http://127.0.0.1:99999/"; },
                  "the development address "
                  "\"http://127.0.0.1:99999/\" is not a valid URL: port out of range"},
        Malformed{"ShortIcon",
                  [](RawFixture& f) { f.raw.icon_rgba = std::span(f.pixels).first(4095); },
                  "the default window icon holds 4095 "
                  "bytes, which is not 32 x 32 RGBA pixels"}),
    [](const testing::TestParamInfo<Malformed>& info) { return info.param.name; });

// The grant table is passed in as a result; its error is passed through, prefixed with "the
// permission table: ".
TEST(Assemble, FailsWhenThePermissionTableFails) {
  RawFixture f;
  auto context = config::assemble_build_context(
      f.raw, shell::make_error("the pattern \"https://[\" does not compile"));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().message,
            "the permission table: the pattern "
            "\"https://[\" does not compile");
}

} // namespace
