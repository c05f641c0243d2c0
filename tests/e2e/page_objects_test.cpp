// Images and menus made by a local page, in the real program: a context menu
// chosen with the pointer, a page's menu bar and its shortcut, and images
// that come back with the pixels they were made from.
//
// The window opens at the production root (http://127.0.0.1:47801), which
// sends it on to the staging origin (:47802), whose pages are local.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quilby::e2e {
namespace {

using nlohmann::json;

constexpr std::uint16_t kProductionPort = 47801;
constexpr std::uint16_t kStagingPort = 47802;

constexpr char kHelpers[] = R"js(
function call(op, args) {
  return quilby.invoke(op, args).then(v => ({ok: v === undefined ? null : v}), e => ({err: String(e)}));
}
async function listenQueue(event) {
  const queue = [], waiting = [];
  await quilby.listen(event, e => { if (waiting.length) waiting.shift()(e); else queue.push(e); });
  return {next: () => queue.length ? Promise.resolve(queue.shift()) : new Promise(r => waiting.push(r))};
}
function fail(where, error) { report('failed', where + ': ' + String(error)); }
)js";

std::string page(std::string_view script, std::string_view body = "") {
  return "<!doctype html><html><head><meta charset=utf-8><script src=/harness.js></script><script>" +
         std::string(kHelpers) + "</script></head><body style='margin:0'>" + std::string(body) + "<script>" +
         std::string(script) + "</script></body></html>";
}

class PageObjectsTest : public ::testing::Test {
protected:
  void SetUp() override { portal.page("/", page("location.href = 'http://127.0.0.1:47802/start';")); }
  // Menus and popovers come and go without complaints from the toolkit.
  void TearDown() override {
    const std::string errors = app.stderr_text();
    EXPECT_EQ(errors.find("-CRITICAL"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("-WARNING"), std::string::npos) << errors;
  }

  json expect_report(std::string_view kind, std::chrono::milliseconds timeout = 20s) {
    auto value = staging.wait_report(kind, timeout);
    if (!value) {
      std::string failures;
      for (const json& f : staging.reports("failed")) failures += f.dump() + "\n";
      ADD_FAILURE() << "no report \"" << kind << "\"\n" << failures << app.stderr_text();
      return nullptr;
    }
    return *value;
  }

  // Moves the pointer to a point on the screen and clicks there, as a user.
  void click_at(double x, double y, int button) {
    auto window = app.wait_window();
    ASSERT_TRUE(window);
    run_command({"xdotool", "windowactivate", "--sync", *window});
    run_command({"xdotool", "mousemove", "--sync", std::to_string(static_cast<int>(x)),
                 std::to_string(static_cast<int>(y))});
    run_command({"xdotool", "click", std::to_string(button)});
  }

  TestServer portal{kProductionPort};
  TestServer staging{kStagingPort};
  App app;
};

// A right-click on a transaction row pops the page's menu up under the
// pointer; clicking its second item sends the page that item's id.
TEST_F(PageObjectsTest, AContextMenuItemClickedWithThePointerReachesThePage) {
  staging.page("/start", page(R"js(
    (async () => {
      const chosen = await listenQueue('menu-item-chosen');
      const copy = await quilby.invoke('menu.new', {kind: 'item', id: 'copy-amount', text: 'Copy amount'});
      const open = await quilby.invoke('menu.new', {kind: 'item', id: 'open-receipt', text: 'Open receipt'});
      const menu = await quilby.invoke('menu.new', {items: [copy, open]});
      document.getElementById('row').addEventListener('contextmenu', e => {
        e.preventDefault();
        call('menu.popup', {rid: menu}).then(r => report('popped', {r, x: e.clientX, y: e.clientY}));
      });
      report('ready', {at: await quilby.invoke('window.inner_position'), open});
      report('chosen', (await chosen.next()).payload);
      // Open again, and leave the page while the menu is on screen.
      await quilby.invoke('menu.popup', {rid: menu, x: 20, y: 20});
      setTimeout(() => { location.href = '/next'; }, 200);
    })().catch(e => fail('context', e));
  )js", "<div id=row style='position:absolute;left:100px;top:100px;width:600px;height:60px'>Coffee 4.20</div>"));
  staging.page("/next", page("report('shown', location.pathname);"));
  app.start();

  const json ready = expect_report("ready");
  ASSERT_TRUE(ready.is_object()) << ready;
  const double left = ready["at"]["x"], top = ready["at"]["y"];
  click_at(left + 300, top + 130, 3);
  const json popped = expect_report("popped");
  ASSERT_EQ(popped["r"], json({{"ok", nullptr}})) << popped;
  EXPECT_EQ(popped["x"], 300);
  // The menu opens below and to the right of the pointer; its second item
  // is about one item height further down.
  click_at(left + 300 + 50, top + 130 + 50, 1);
  const json chosen = expect_report("chosen");
  EXPECT_EQ(chosen, json({{"id", "open-receipt"}, {"rid", ready["open"]}})) << chosen;
  // The menu of a page that has gone goes with it.
  EXPECT_EQ(expect_report("shown"), "/next");
  EXPECT_TRUE(app.running());
}

// A page's own bar replaces the built-in one while the page is there: its
// shortcut sends the page its event. Once the page has gone, the built-in
// bar and its shortcuts are back for the next page.
TEST_F(PageObjectsTest, APagesMenuBarShortcutFiresAndTheBuiltInBarReturnsAfterIt) {
  staging.page("/start", page(R"js(
    (async () => {
      const chosen = await listenQueue('menu-item-chosen');
      const exportItem = await quilby.invoke('menu.new',
          {kind: 'item', id: 'export', text: 'Export', accelerator: 'CmdOrCtrl+Shift+E'});
      const reports = await quilby.invoke('menu.new', {kind: 'submenu', text: 'Reports', items: [exportItem]});
      const bar = await quilby.invoke('menu.new', {items: [reports]});
      await quilby.invoke('menu.set_as_app_menu', {rid: bar});
      const builtIn = await quilby.invoke('menu.create_default');
      report('ready', {
        defaults: (await quilby.invoke('menu.items', {rid: builtIn})).map(e => e.text),
        cards: await quilby.invoke('menu.get', {rid: builtIn, id: 'go:/cards'}),
      });
      report('chosen', (await chosen.next()).payload);
      location.href = '/next';
    })().catch(e => fail('bar', e));
  )js"));
  for (const char* path : {"/next", "/cards"}) {
    staging.page(path, page("report('shown', location.pathname);"));
  }
  app.start();

  const json ready = expect_report("ready");
  ASSERT_TRUE(ready.is_object()) << ready;
  EXPECT_EQ(ready["defaults"], json({"Quilby Portal", "File", "Edit", "View", "Go", "Window"}));
  EXPECT_EQ(ready["cards"]["text"], "Cards");
  EXPECT_EQ(ready["cards"]["accelerator"], "CmdOrCtrl+2");

  app.key("ctrl+shift+e");
  EXPECT_EQ(expect_report("chosen")["id"], "export");
  EXPECT_EQ(expect_report("shown"), "/next");
  // The built-in Go shortcuts work again on the next page.
  app.key("ctrl+2");
  EXPECT_EQ(expect_report("shown"), "/cards");
}

// Images made from PNG, ICO and JPEG bytes and from files; PNG and ICO give
// back exactly the pixels they were made from. Bad input gets clear errors.
TEST_F(PageObjectsTest, ImagesFromBytesAndFilesComeBackWithTheirPixels) {
  // image.from_path reads only in the app's own folders.
  const std::string icons = app.data_home() + "/app.quilby.portal/icons";
  std::filesystem::create_directories(icons);
  for (const char* name : {"32x32.png", "icon.ico"}) {
    std::filesystem::copy_file(std::string(QUILBY_SOURCE_DIR) + "/icons/" + name, icons + "/" + name);
  }
  staging.page("/start", page("const ICONS = " + json(icons).dump() + ";" + R"js(
    function bytesOf(dataUrl) { return Array.from(atob(dataUrl.split(',')[1]), c => c.charCodeAt(0)); }
    async function pixels(rid) { return Array.from(atob(await quilby.invoke('image.rgba', {rid})), c => c.charCodeAt(0)); }
    // A 32-bit icon file holding the pixels (rows bottom-up, BGRA, then the mask).
    function icoOf(w, h, rgba) {
      const xor = w * h * 4, and = Math.ceil(w / 32) * 4 * h, size = 40 + xor + and;
      const buf = new Uint8Array(22 + size), dv = new DataView(buf.buffer);
      dv.setUint16(2, 1, true); dv.setUint16(4, 1, true);
      buf[6] = w; buf[7] = h; dv.setUint16(10, 1, true); dv.setUint16(12, 32, true);
      dv.setUint32(14, size, true); dv.setUint32(18, 22, true);
      dv.setUint32(22, 40, true); dv.setInt32(26, w, true); dv.setInt32(30, h * 2, true);
      dv.setUint16(34, 1, true); dv.setUint16(36, 32, true); dv.setUint32(42, xor + and, true);
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
        const s = ((h - 1 - y) * w + x) * 4, d = 62 + (y * w + x) * 4;
        buf[d] = rgba[s + 2]; buf[d + 1] = rgba[s + 1]; buf[d + 2] = rgba[s]; buf[d + 3] = rgba[s + 3];
      }
      return Array.from(buf);
    }
    // A PNG whose header claims 20000 x 20000 pixels, with a little data.
    function hugePng() {
      const crcTable = Array.from({length: 256}, (_, n) => {
        for (let k = 0; k < 8; k++) n = n & 1 ? 0xedb88320 ^ (n >>> 1) : n >>> 1;
        return n >>> 0;
      });
      const crc = bytes => bytes.reduce((c, b) => crcTable[(c ^ b) & 255] ^ (c >>> 8), 0xffffffff) ^ 0xffffffff;
      const be = n => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
      const chunk = (type, data) => {
        const body = [...Array.from(type, c => c.charCodeAt(0)), ...data];
        return [...be(data.length), ...body, ...be(crc(body) >>> 0)];
      };
      return [137, 80, 78, 71, 13, 10, 26, 10, ...chunk('IHDR', [...be(20000), ...be(20000), 8, 6, 0, 0, 0]),
              ...chunk('IDAT', [120, 156, 99, 0, 0, 0, 1, 0, 1]), ...chunk('IEND', [])];
    }
    (async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 3; canvas.height = 2;
      const ctx = canvas.getContext('2d');
      [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0], [0, 255, 255], [12, 34, 56]].forEach((c, i) => {
        ctx.fillStyle = `rgb(${c})`;
        ctx.fillRect(i % 3, Math.floor(i / 3), 1, 1);
      });
      const expected = Array.from(ctx.getImageData(0, 0, 3, 2).data);
      const png = canvas.toDataURL('image/png');
      const fromPng = await quilby.invoke('image.from_bytes', {bytes: png});
      const fromArray = await quilby.invoke('image.from_bytes', {bytes: bytesOf(png)});
      const fromIco = await quilby.invoke('image.from_bytes', {bytes: icoOf(3, 2, expected)});
      const fromJpeg = await quilby.invoke('image.from_bytes', {bytes: canvas.toDataURL('image/jpeg')});
      const fromPixels = await quilby.invoke('image.new', {width: 3, height: 2, rgba: expected});
      const pngFile = await quilby.invoke('image.from_path', {path: ICONS + '/32x32.png'});
      const icoFile = await quilby.invoke('image.from_path', {path: ICONS + '/icon.ico'});
      report('images', {
        expected,
        png: await pixels(fromPng), array: await pixels(fromArray), ico: await pixels(fromIco),
        pixels: await pixels(fromPixels),
        sizes: await Promise.all([fromPng, fromJpeg, pngFile, icoFile].map(rid => quilby.invoke('image.size', {rid}))),
        notImage: await call('image.from_bytes', {bytes: btoa('Coffee 4.20, not a picture')}),
        huge: await call('image.from_bytes', {bytes: hugePng()}),
        missing: await call('image.from_path', {path: ICONS + '/receipt.png'}),
        directory: await call('image.from_path', {path: ICONS}),
        closed: await call('resource.close', {rid: fromPng}),
        afterClose: await call('image.size', {rid: fromPng}),
      });
    })().catch(e => fail('images', e));
  )js"));
  app.start();

  json images = expect_report("images");
  ASSERT_TRUE(images.is_object()) << images;
  EXPECT_EQ(images["expected"].size(), 24u);
  EXPECT_EQ(images["png"], images["expected"]);
  EXPECT_EQ(images["array"], images["expected"]);
  EXPECT_EQ(images["ico"], images["expected"]);
  EXPECT_EQ(images["pixels"], images["expected"]);
  const json w3h2 = {{"width", 3}, {"height", 2}};
  EXPECT_EQ(images["sizes"], json({w3h2, w3h2, {{"width", 32}, {"height", 32}}, {{"width", 128}, {"height", 128}}}));
  EXPECT_EQ(images["notImage"], json({{"err", "The bytes are not a PNG, JPEG, GIF, BMP or ICO image"}}));
  EXPECT_EQ(images["huge"],
            json({{"err", "The image is too large: images are at most 4096 pixels on each side (this one is "
                          "20000 x 20000)"}}));
  EXPECT_EQ(images["missing"], json({{"err", "No file at " + json(icons + "/receipt.png").dump()}}));
  EXPECT_EQ(images["directory"], json({{"err", "The path " + json(icons).dump() + " is not a file"}}));
  EXPECT_EQ(images["closed"], json({{"ok", nullptr}}));
  EXPECT_TRUE(images["afterClose"]["err"].get<std::string>().starts_with("No image with the id")) << images["afterClose"];
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quilby::e2e
