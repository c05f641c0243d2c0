// What a page holds through handles, in the real program: images only from
// plain raster bytes and the app's own files, a bounded amount of them, and
// no handle for a document that has gone.
//
// The window opens at the production root (http://127.0.0.1:47801), which
// sends it on to the staging origin (:47802), whose pages are local.

#include "fake_watcher.hpp"
#include "harness.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quilby::e2e {
namespace {

using nlohmann::json;

constexpr std::uint16_t kProductionPort = 47801;
constexpr std::uint16_t kStagingPort = 47802;

constexpr char kHelpers[] = R"js(
function call(op, args) {
  return quilby.invoke(op, args).then(v => ({ok: v === undefined ? null : v}), e => ({err: String(e)}));
}
function fail(where, error) { report('failed', where + ': ' + String(error)); }
)js";

std::string page(std::string_view script) {
  return "<!doctype html><html><head><meta charset=utf-8><script src=/harness.js></script><script>" +
         std::string(kHelpers) + "</script></head><body><script>" + std::string(script) +
         "</script></body></html>";
}

class HandlesTest : public ::testing::Test {
protected:
  void SetUp() override { portal.page("/", page("location.href = 'http://127.0.0.1:47802/start';")); }

  json expect_report(TestServer& server, std::string_view kind, std::chrono::milliseconds timeout = 30s) {
    auto value = server.wait_report(kind, timeout);
    if (!value) {
      std::string failures;
      for (const json& f : server.reports("failed")) failures += f.dump() + "\n";
      ADD_FAILURE() << "no report \"" << kind << "\"\n" << failures << app.stderr_text();
      return nullptr;
    }
    return *value;
  }

  TestServer portal{kProductionPort};
  TestServer staging{kStagingPort};
  App app;
};

// A program is never decoded: an SVG whose filter would keep the UI thread
// busy for many seconds at the largest size is refused from its first bytes,
// whatever the page calls it. Real raster images share the page's pixel
// budget, checked from their headers, and a closed handle gives room back.
TEST_F(HandlesTest, ImagesAreRasterOnlyAndBoundedPerPage) {
  staging.page("/start", page(R"js(
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="4096" height="4096">' +
        '<filter id="f"><feTurbulence baseFrequency="0.01" numOctaves="30"/></filter>' +
        '<rect width="100%" height="100%" filter="url(#f)"/></svg>';
    (async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 4096; canvas.height = 4096;
      const largest = canvas.toDataURL('image/png');
      const svgs = [
        await call('image.from_bytes', {bytes: btoa(svg)}),
        await call('image.from_bytes', {bytes: 'data:image/png;base64,' + btoa(svg)}),
        await call('image.from_bytes', {bytes: btoa('<?xml version="1.0"?>' + svg)}),
      ];
      const first = await call('image.from_bytes', {bytes: largest});
      const second = await call('image.from_bytes', {bytes: largest});
      const third = await call('image.from_bytes', {bytes: largest});
      const closed = await call('resource.close', {rid: first.ok});
      const again = await call('image.from_bytes', {bytes: largest});
      report('images', {svgs, first, second, third, closed, again,
                        size: again.ok && await quilby.invoke('image.size', {rid: again.ok})});
    })().catch(e => fail('images', e));
  )js"));
  app.start();
  const json images = expect_report(staging, "images");
  ASSERT_TRUE(images.is_object()) << images;
  const json not_raster = {{"err", "The bytes are not a PNG, JPEG, GIF, BMP or ICO image"}};
  EXPECT_EQ(images["svgs"], json({not_raster, not_raster, not_raster}));
  EXPECT_TRUE(images["first"].contains("ok")) << images["first"];
  EXPECT_TRUE(images["second"].contains("ok")) << images["second"];
  EXPECT_EQ(images["third"],
            json({{"err", "The page's images may hold at most 134217728 bytes of pixels: this one needs 67108864 "
                          "and 0 are left; close images with resource.close"}}));
  EXPECT_EQ(images["closed"], json({{"ok", nullptr}}));
  EXPECT_EQ(images["size"], json({{"width", 4096}, {"height", 4096}}));
  EXPECT_TRUE(app.running());
}

// image.from_path reads the app's own folders and nothing else: not the
// user's pictures, not through a link, not a pipe (which would block).
TEST_F(HandlesTest, ImageFilesComeOnlyFromTheAppsOwnFolders) {
  namespace fs = std::filesystem;
  const std::string mine = app.data_home() + "/app.quilby.portal";
  const std::string pictures = app.root() + "/Pictures";
  fs::create_directories(mine);
  fs::create_directories(pictures);
  fs::copy_file(std::string(QUILBY_SOURCE_DIR) + "/icons/32x32.png", mine + "/logo.png");
  fs::copy_file(std::string(QUILBY_SOURCE_DIR) + "/icons/32x32.png", pictures + "/screenshot.png");
  fs::create_symlink(pictures + "/screenshot.png", mine + "/link.png");
  ASSERT_EQ(mkfifo((mine + "/pipe.png").c_str(), 0600), 0);
  staging.page("/start", page("const MINE = " + json(mine).dump() + ", PICTURES = " + json(pictures).dump() +
                              ";" + R"js(
    (async () => {
      const read = async path => {
        const made = await call('image.from_path', {path});
        return made.ok ? await quilby.invoke('image.size', {rid: made.ok}) : made;
      };
      report('files', {
        mine: await read(MINE + '/logo.png'),
        pictures: await read(PICTURES + '/screenshot.png'),
        climbing: await read(MINE + '/../../Pictures/screenshot.png'),
        link: await read(MINE + '/link.png'),
        pipe: await read(MINE + '/pipe.png'),
      });
    })().catch(e => fail('files', e));
  )js"));
  app.start();
  const json files = expect_report(staging, "files");
  ASSERT_TRUE(files.is_object()) << files;
  EXPECT_EQ(files["mine"], json({{"width", 32}, {"height", 32}}));
  const std::string outside = "image.from_path reads only files inside the app's own data, cache and runtime "
                              "folders, and ";
  EXPECT_EQ(files["pictures"], json({{"err", outside + json(pictures + "/screenshot.png").dump() + " is not one"}}));
  EXPECT_EQ(files["climbing"],
            json({{"err", outside + json(mine + "/../../Pictures/screenshot.png").dump() + " is not one"}}));
  EXPECT_EQ(files["link"], json({{"err", "The path " + json(mine + "/link.png").dump() +
                                             " is a link; image.from_path follows none"}}));
  EXPECT_EQ(files["pipe"], json({{"err", "The path " + json(mine + "/pipe.png").dump() + " is not a file"}}));
  EXPECT_TRUE(app.running());
}

// A local page keeps the most requests in flight that it may (16 tray.new,
// each answer sending the next) and leaves for another site at once: its
// last requests reach the shell after the other site's document was
// committed, from the process of a document that is gone. No icon outlives
// the page that asked for it, so none can send that site its clicks.
TEST_F(HandlesTest, HandlesInFlightDieWithTheirDocument) {
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  staging.page("/start", page(R"js(
    let made = 0;
    const more = () => call('tray.new', {id: 'late-' + made++}).then(more);
    for (let i = 0; i < 16; i++) more();
    location.href = 'http://localhost:47801/away';
  )js"));
  portal.page("/away", page("report('away', location.href);"));
  app.start();
  ASSERT_EQ(expect_report(portal, "away"), "http://localhost:47801/away");
  // The icons the old page asked for may register until its last request is
  // handled; each must then be gone from the bus.
  EXPECT_TRUE(wait_until([&] { return !watcher.items().empty(); }, 10s)) << "no tray.new was handled";
  EXPECT_TRUE(wait_until([&] { return watcher.alive() == 0; }, 10s))
      << watcher.alive() << " of " << watcher.items().size() << " icons survived";
  // And none comes back meanwhile.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(watcher.alive(), 0u) << "of " << watcher.items().size();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quilby::e2e
