// The start-up sequence and the main window, run against a recording platform.

#include "config/build_config.hpp"
#include "lib/app.hpp"
#include "lib/page_style.hpp"
#include "lib/portal_url.hpp"
#include "objc/stand_ins.hpp"
#include "shell/fatal.hpp"
#include "support/fake_platform.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quilby {
namespace {

using testing::make_fake_app;

// Each case pairs raw text with the serialization parse_portal_url must give: a missing path
// becomes "/", a query and fragment are kept, the scheme and host are lowercased and the default
// port 443 is dropped while the path keeps its case, an IP host keeps a non-default port, and
// surrounding spaces and tabs are stripped.
TEST(PortalUrl, ParsesAsTheUrlStandardSays) {
  struct Case {
    const char* text;
    const char* serialized;
  };
  const Case cases[] = {
      {"https://portal.quilby.app", "https://portal.quilby.app/"},
      {"https://portal.quilby.app/cards?tab=all#top", "https://portal.quilby.app/cards?tab=all#top"},
      {"HTTPS://Portal.Quilby.APP:443/Cards", "https://portal.quilby.app/Cards"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"  https://staging.portal.quilby.app\t", "https://staging.portal.quilby.app/"},
  };
  for (const auto& c : cases) {
    auto portal = parse_portal_url(c.text);
    // ASSERT ends the test at the first input that fails to parse, and streaming c.text names that
    // input in the report.
    ASSERT_TRUE(portal) << c.text;
    EXPECT_EQ(portal->serialized(), c.serialized);
  }
}

// With no scheme the text can only be a relative reference, and with no base to resolve it against
// the parse fails with this named error.
TEST(PortalUrl, ABareHostNameIsARelativeUrlWithoutABase) {
  auto portal = parse_portal_url("portal.quilby.app");
  ASSERT_FALSE(portal);
  EXPECT_EQ(url::name(portal.error()), "relative URL without a base");
}

// Checks the build-time constant and what resolve_portal_url makes of it, so a changed
// configuration fails here first.
TEST(PortalUrl, ResolvesTheAddressFixedAtBuildTime) {
  // This test program is built with the end-to-end configuration.
  EXPECT_EQ(config::PORTAL_URL_TEXT, "http://127.0.0.1:47801/");
  EXPECT_EQ(resolve_portal_url().serialized(), "http://127.0.0.1:47801/");
}

// Pins the length, the newline at each end and the overscroll and scrollbar rules, so any edit to
// the script must be matched here.
TEST(PageStyleScript, IsTheFixedText) {
  EXPECT_EQ(page_style_script.size(), 584u);
  EXPECT_EQ(page_style_script.front(), '\n');
  EXPECT_EQ(page_style_script.back(), '\n');
  EXPECT_NE(page_style_script.find(
                "'html,body{overscroll-behavior:none!important;}' +\n"
                "    '*{scrollbar-width:none!important;-ms-overflow-style:none!important;}' +\n"
                "    '::-webkit-scrollbar{width:0!important;height:0!important;display:none!important;}'"),
            std::string_view::npos);
}

class StandIns : public ::testing::Environment {
public:
  void SetUp() override { objc::install_linux_stand_ins(); }
};
// The environment's SetUp runs once before any test; gtest owns the object, and the pointer is
// kept only so registration happens during static initialisation.
const auto* const stand_ins = ::testing::AddGlobalTestEnvironment(new StandIns);

TEST(SetUp, OpensTheWindowInstallsTheMenuBarThePushHooksAndTheMenuHandler) {
  auto fake = make_fake_app();
  // Registrations are compared with their count before the call, so ones made earlier in the
  // process do not matter; set_up_shell must add exactly one.
  const unsigned registrations_before = objc::stand_in_requests().registrations;
  ASSERT_TRUE(set_up_shell(fake.app));
  EXPECT_EQ(fake.platform->menus.size(), 1u);
  EXPECT_EQ(objc::stand_in_requests().registrations, registrations_before + 1);
  // A "go:" menu event must become one location change on the main window, which shows the menu
  // handler was installed.
  fake.core->dispatch_menu_event("go:/cards");
  EXPECT_EQ(fake.platform->scripts_for("main"),
            std::vector<std::string>{"window.location.assign(\"/cards\")"});

  ASSERT_EQ(fake.platform->created.size(), 1u);
  const shell::WindowSpec& spec = fake.platform->created[0];
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.url, "http://127.0.0.1:47801/");
  EXPECT_EQ(spec.title, "Quilby Portal");
  ASSERT_TRUE(spec.inner_size);
  EXPECT_EQ(spec.inner_size->width, 1280);
  EXPECT_EQ(spec.inner_size->height, 832);
  ASSERT_TRUE(spec.min_inner_size);
  EXPECT_EQ(spec.min_inner_size->width, 960);
  EXPECT_EQ(spec.min_inner_size->height, 600);
  // The page-style script must be the window's only initialization script.
  ASSERT_EQ(spec.initialization_scripts.size(), 1u);
  EXPECT_EQ(spec.initialization_scripts[0], page_style_script);
}

// The label "main" is unique: a second open_main_window fails with this message instead of
// replacing the first window.
TEST(SetUp, AWindowThatExistsAlreadyIsAnError) {
  auto fake = make_fake_app();
  ASSERT_TRUE(open_main_window(fake.app, *parse_portal_url("https://a.example")));
  auto again = open_main_window(fake.app, *parse_portal_url("https://a.example"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a window with the label `main` already exists");
}

// The third argument of make_fake_app is the setup hook; with window creation set to fail,
// launched() must exit with EXIT_FAILURE, and the anchored pattern requires the report to be all
// of stderr.
TEST(SetUpDeathTest, AFailureOfTheSetUpStepEndsTheProcessWithItsReport) {
  auto fake = make_fake_app({}, {}, set_up_shell);
  fake.platform->fail_create = "the system refused the window";
  EXPECT_EXIT(fake.core->launched(), ::testing::ExitedWithCode(EXIT_FAILURE),
              "^Failed to setup app: error encountered during setup hook: "
              "the system refused the window\n$");
}

// Here the window comes from the settings rather than the hook, and its failure is reported as a
// window-creation error.
TEST(SetUpDeathTest, AFailedWindowOfTheRecordEndsTheProcessWithItsReport) {
  shell::BuildContext context;
  context.settings.windows.push_back(shell::WindowConfig{"main", "https://a.example/"});
  auto fake = make_fake_app(std::move(context));
  fake.platform->fail_create = "no display";
  EXPECT_EXIT(fake.core->launched(), ::testing::ExitedWithCode(EXIT_FAILURE),
              "^Failed to setup app: error encountered during window creation: no display\n$");
}

// Every fatal failure ends the process through one helper: what the program
// wrote to its output before is not lost, the report is the last line on the
// error stream, and no exit handler runs (static objects that the main loop
// may still use are not torn down under it).
TEST(FatalDeathTest, FlushesBothStreamsAndRunsNoExitHandler) {
  const std::string out_file = ::testing::TempDir() + "fatal_stdout.txt";
  // The child sends stdout to a file (exit code 3 if it cannot, so that is told apart), buffers it
  // fully so the text is written only if exit_with_error flushes, and registers an exit handler
  // whose output would break the anchored stderr pattern.
  EXPECT_EXIT(
      {
        if (std::freopen(out_file.c_str(), "w", stdout) == nullptr) std::_Exit(3);
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        std::fputs("written before the failure", stdout);
        std::atexit([] { std::fputs("an exit handler ran\n", stderr); });
        shell::exit_with_error("the window could not be built");
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "^the window could not be built\n$");
  // Read back after the child has exited: the text can only be here if the buffer was flushed
  // before the process ended.
  std::FILE* written = std::fopen(out_file.c_str(), "r");
  ASSERT_NE(written, nullptr);
  char text[64] = {};
  const std::size_t length = std::fread(text, 1, sizeof text - 1, written);
  std::fclose(written);
  EXPECT_EQ(std::string(text, length), "written before the failure");
}

// launched() is called twice, as on a second activation, and the hook must run only on the first.
TEST(SetUp, RunsOnceThoughTheApplicationIsActivatedAgain) {
  int calls = 0;
  auto fake = make_fake_app({}, {}, [&](shell::ShellApp&) -> shell::Result<> {
    ++calls;
    return {};
  });
  fake.core->launched();
  fake.core->launched();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quilby
