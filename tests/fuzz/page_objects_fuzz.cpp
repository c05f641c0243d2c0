// A local page's requests for images, menus, tray icons and resource.close,
// through the bridge, on a platform without a toolkit.
//
// Input: lines, each one request "<op>\t<args JSON>" (no tab: null arguments),
// or "commit" (the web view commits a new document). "*<n> " before a request
// sends it n times (at most 12000). In the arguments, "@<k>" stands for the
// k-th handle this input was given (counted from 0, modulo their number) and
// "@-<k>" for the k-th counted from the last, "@*" for the i-th in the i-th
// sending of a repeated request; with no handle yet, 0. Every
// input starts on a new document of the one web view "main".
//
// Checks: nothing crashes; every request is answered exactly once, with a
// reply text that is JSON carrying its id; the page never holds more than
// 10000 handles nor more than 2048 menu handles or 1 MiB of menu texts; no
// menu the backend is shown holds more than 256 entries (nor does menu.items
// list more); a tray icon's id, title and tooltip are at most 4096 bytes and
// its picture at most 256 pixels on each side; a decoder is only ever asked
// for the format the bytes begin as; and after a commit every handle of the
// document before is gone, and a request naming one is refused.
#include "config/build_config.hpp"
#include "fuzz_check.hpp"
#include "shell/backend.hpp"
#include "shell/core.hpp"
#include "shell/page_images.hpp"
#include "shell/page_menus.hpp"
#include "shell/resources.hpp"
#include "shell/tray_icons.hpp"
#include "support/fake_platform.hpp"
#include "url/url.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
using quilby::fuzz::check;
using namespace quilby;

constexpr std::string_view WEBVIEW = "main";
constexpr std::size_t MAX_REPEAT = 12000;

void check_menu(const shell::MenuNode& menu) {
  check(menu.entries.size() <= shell::MAX_MENU_ENTRIES, "a menu holds more than 256 entries",
        std::to_string(menu.entries.size()));
}

// Shows nothing; checks every menu it is told about.
struct Menus final : shell::MenuBackend {
  void entries_changed(shell::MenuNode& menu) override { check_menu(menu); }
  shell::Result<> popup(const shell::Caller&, shell::MenuNode& menu, std::optional<std::pair<double, double>>) override {
    check_menu(menu);
    return {};
  }
  shell::Result<> set_as_app_menu(const shell::Caller&, shell::MenuNode& menu) override {
    check_menu(menu);
    return {};
  }
  shell::Result<> set_as_window_menu(const shell::Caller&, shell::MenuNode& menu, const std::string&) override {
    check_menu(menu);
    return {};
  }
  shell::Result<> set_as_windows_menu(const shell::Caller&, shell::MenuNode& menu) override {
    check_menu(menu);
    return {};
  }
  shell::Result<> set_as_help_menu(const shell::Caller&, shell::MenuNode& menu) override {
    check_menu(menu);
    return {};
  }
  std::vector<shell::DefaultEntry> default_menu() override {
    using shell::DefaultEntry, shell::MenuNodeType;
    return {DefaultEntry{.type = MenuNodeType::Submenu, .text = "Go",
                         .entries = {DefaultEntry{.id = "go:/cards", .text = "Cards", .accelerator = "CmdOrCtrl+2",
                                                  .native_action = "app.go"},
                                     DefaultEntry{.type = MenuNodeType::Separator}}}};
  }
};

class Icon final : public shell::TrayIcon {
public:
  using TrayIcon::TrayIcon;
  shell::Result<> show() override { return {}; }
  shell::Result<> set_picture(std::shared_ptr<const shell::ImageData> picture) override {
    if (picture) {
      check(picture->width >= 1 && picture->height >= 1 && picture->width <= shell::MAX_TRAY_PICTURE_SIDE &&
                picture->height <= shell::MAX_TRAY_PICTURE_SIDE,
            "a tray picture larger than 256 pixels",
            std::to_string(picture->width) + "x" + std::to_string(picture->height));
      check(picture->rgba.size() == std::size_t{picture->width} * picture->height * 4,
            "a tray picture whose pixels do not match its size");
    }
    return {};
  }
  void hide() override {}
};

struct Tray final : shell::TrayBackend {
  std::vector<std::weak_ptr<Icon>> icons;
  std::shared_ptr<shell::TrayIcon> make_icon(shell::AppCore& core, std::string id, std::string owner) override {
    auto icon = std::make_shared<Icon>(core, std::move(id), std::move(owner));
    icons.push_back(icon);
    return icon;
  }
  void check_live() {
    std::erase_if(icons, [](const std::weak_ptr<Icon>& held) { return held.expired(); });
    for (const auto& held : icons) {
      const auto icon = held.lock();
      check(icon->id.size() <= shell::MAX_TRAY_TEXT, "a tray icon id longer than 4096 bytes");
      check(icon->title.size() <= shell::MAX_TRAY_TEXT, "a tray icon title longer than 4096 bytes");
      check(icon->tooltip.size() <= shell::MAX_TRAY_TEXT, "a tray icon tooltip longer than 4096 bytes");
    }
  }
};

// No decoding: the size each format reports, checked against the page's
// budget as a decoder does, and pixels of one value. The PNG is larger than a
// tray picture may be.
shell::Result<shell::ImageData> decode(std::span<const std::uint8_t> bytes, shell::ImageFormat format,
                                       const shell::ImageAdmit& admit) {
  check(shell::sniff_image_format(bytes) == format, "a decoder asked for a format the bytes are not");
  std::uint32_t width = 1, height = 1;
  switch (format) {
    case shell::ImageFormat::png: width = 300, height = 40; break;
    case shell::ImageFormat::jpeg: width = 2, height = 3; break;
    case shell::ImageFormat::gif: width = 16, height = 16; break;
    case shell::ImageFormat::bmp: width = 1, height = 257; break;
    case shell::ImageFormat::ico: width = 32, height = 32; break;
  }
  if (auto admitted = admit(width, height); !admitted) return std::unexpected(admitted.error());
  return shell::ImageData{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x80)};
}

struct World {
  testing::FakeApp app;
  std::shared_ptr<Tray> tray = std::make_shared<Tray>();
  std::string origin;
  std::string page_url;
  shell::PageMenus* menus = nullptr;  // found on the first menu node

  World() : app(testing::make_fake_app(context())) {
    app.platform->windows = {std::string(WEBVIEW)};
    app.platform->webviews = {std::string(WEBVIEW)};
    shell::Bridge& bridge = app.core->bridge();
    shell::install_page_images(bridge, shell::ImageLoaders{decode, {}});
    shell::install_page_menus(*app.core, std::make_shared<Menus>());
    shell::install_tray_icons(*app.core, tray);
    origin = url::Url::parse(config::STAGING_ORIGIN)->origin();
    page_url = origin + "/";
  }
  static shell::BuildContext context() {
    auto made = config::create_build_context();
    if (!made) fuzz::fail("the build context cannot be made", made.error().message);
    return *std::move(made);
  }
  shell::Bridge& bridge() { return app.core->bridge(); }
};

World& world() {
  static World w;
  return w;
}

struct Input {
  std::vector<std::uint64_t> handles;       // given to this document, in order
  std::vector<std::uint64_t> all_handles;   // given in this input
  std::int64_t next_id = 1;
};

// The arguments with each @<k> replaced by a handle.
std::string substitute(std::string_view text, const std::vector<std::uint64_t>& handles, std::size_t turn) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '@') {
      out += text[i++];
      continue;
    }
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '*') {
      out += std::to_string(handles.empty() ? 0 : handles[turn % handles.size()]);
      i = j + 1;
      continue;
    }
    const bool back = j < text.size() && text[j] == '-';
    if (back) ++j;
    std::size_t k = 0;
    const auto [end, error] = std::from_chars(text.data() + j, text.data() + text.size(), k);
    if (error != std::errc{}) {
      out += text[i++];
      continue;
    }
    std::uint64_t handle = 0;
    if (!handles.empty()) {
      const std::size_t at = k % handles.size();
      handle = handles[back ? handles.size() - 1 - at : at];
    }
    out += std::to_string(handle);
    i = static_cast<std::size_t>(end - text.data());
  }
  return out;
}

// Every handle in a reply: a whole number, or a "rid" member at any depth,
// that names one of the page's objects.
void collect(const json& value, Input& input) {
  World& w = world();
  auto take = [&](const json& n) {
    if (!n.is_number_unsigned()) return;
    const auto rid = n.get<std::uint64_t>();
    auto found = w.bridge().resources().find_resource(rid, WEBVIEW);
    if (!found) return;
    input.handles.push_back(rid);
    input.all_handles.push_back(rid);
    if (!w.menus) {
      if (auto node = std::dynamic_pointer_cast<shell::MenuNode>(found)) w.menus = node->menus;
    }
  };
  take(value);
  if (value.is_object()) {
    if (const auto rid = value.find("rid"); rid != value.end()) take(*rid);
  }
  if (value.is_structured()) {
    for (const auto& inner : value) {
      if (inner.is_structured()) collect(inner, input);
    }
  }
}

struct Answer {
  int count = 0;
  bool ok = false;
  json value;
};

// Sends one request and checks its answer.
Answer send(Input& input, std::string_view op, std::string_view args) {
  World& w = world();
  shell::Request request;
  request.operation = std::string(op);
  request.window_label = std::string(WEBVIEW);
  request.webview_label = std::string(WEBVIEW);
  request.url = w.page_url;
  request.origin = w.origin;
  auto answer = std::make_shared<Answer>();
  w.bridge().handle_text(std::move(request), args, shell::Responder([answer](bool ok, json value) {
                           ++answer->count;
                           answer->ok = ok;
                           answer->value = std::move(value);
                         }));
  w.app.platform->run_queued();
  check(answer->count == 1, "a request answered other than once", std::string(op) + " " + std::string(args));

  const json id = input.next_id++;
  const std::string reply = shell::wire_reply(id, answer->ok, answer->value);
  const auto read = json::parse(reply, nullptr, false);
  check(!read.is_discarded() && read.is_object() && read.value("id", json()) == id &&
            read.value("ok", json()) == answer->ok,
        "a reply that is not JSON with its id and outcome", reply);

  if (answer->ok) {
    collect(answer->value, input);
    if (op == "menu.items") {
      check(answer->value.is_array() && answer->value.size() <= shell::MAX_MENU_ENTRIES,
            "menu.items lists more than 256 entries");
    }
  }
  check(w.bridge().resources().size() <= shell::MAX_PAGE_HANDLES, "the page holds more than 10000 handles",
        std::to_string(w.bridge().resources().size()));
  if (w.menus) {
    const auto use = w.menus->use(WEBVIEW);
    check(use.nodes <= shell::MAX_PAGE_MENU_NODES, "the page holds more than 2048 menu handles",
          std::to_string(use.nodes));
    check(use.bytes <= shell::MAX_PAGE_MENU_BYTES, "the page's menus hold more than 1 MiB of text",
          std::to_string(use.bytes));
  }
  w.tray->check_live();
  return *answer;
}

void commit(Input& input) {
  World& w = world();
  shell::document_committed(w.bridge(), WEBVIEW, w.origin);
  w.app.platform->run_queued();
  for (const std::uint64_t rid : input.handles) {
    check(!w.bridge().resources().find_resource(rid, WEBVIEW), "a handle outlived its document",
          std::to_string(rid));
  }
  if (!input.handles.empty()) {
    const std::string old = std::to_string(input.handles.back());
    for (const std::string_view op : {"resource.close", "menu.items", "image.size", "tray.set_title"}) {
      const Answer answer = send(input, op, R"({"rid":)" + old + R"(,"title":"t"})");
      check(!answer.ok, "a handle of the document before was accepted", std::string(op) + " " + old);
    }
  }
  input.handles.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input;
  World& w = world();
  // A fresh document for each input, as if the page was loaded anew.
  shell::document_committed(w.bridge(), WEBVIEW, w.origin);
  w.app.platform->run_queued();
  std::size_t budget = 30000;  // requests of one input

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && budget > 0) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line == "commit") {
      commit(input);
      continue;
    }
    std::size_t times = 1;
    if (line.starts_with('*')) {
      const auto space = line.find(' ');
      if (space == std::string_view::npos) continue;
      const auto [end, error] = std::from_chars(line.data() + 1, line.data() + space, times);
      if (error != std::errc{} || end != line.data() + space) continue;
      times = std::min(times, MAX_REPEAT);
      line.remove_prefix(space + 1);
    }
    const auto tab = line.find('\t');
    const std::string_view op = line.substr(0, tab);
    const std::string_view args = tab == std::string_view::npos ? std::string_view("null") : line.substr(tab + 1);
    for (std::size_t i = 0; i < times && budget > 0; ++i, --budget) {
      send(input, op, substitute(args, input.handles, i));
    }
  }
  commit(input);
  return 0;
}
