// Images and menus made by pages, on a platform without a toolkit: argument
// checking (one table), the bounds on what a page's menus hold, the menu
// tree's moves, changes reaching the backend once per turn, choosing an
// item, and the release of a page's objects.
#include "config/build_config.hpp"
#include "bridge_fixture.hpp"
#include "shell/builtins.hpp"
#include "shell/core.hpp"
#include "shell/page_images.hpp"
#include "shell/page_menus.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace quilby::shell {
namespace {

using nlohmann::json;
using testing::BridgeFixture;
using testing::request;

// Records what the tests look at; shows nothing.
struct RecordingBackend final : MenuBackend {
  std::vector<std::string> closed;
  Result<> check_shortcut(const KeyCombo& combo) override {
    if (combo.command && combo.control) return make_error("no Linux form");
    return {};
  }
  void node_closed(MenuNode& node) override { closed.push_back(node.id); }
  // What the toolkit would be asked to do, by node id.
  std::map<std::string, int> refills;
  std::vector<std::string> rows, states;
  int batches = 0;
  void entries_changed(MenuNode& menu) override { ++refills[menu.id]; }
  void entry_changed(MenuNode& entry) override { rows.push_back(entry.id); }
  void state_changed(MenuNode& node) override { states.push_back(node.id); }
  void changes_done() override { ++batches; }
  void forget() {
    refills.clear();
    rows.clear();
    states.clear();
    closed.clear();
    batches = 0;
  }
  std::optional<std::pair<double, double>> popped_at;
  Result<> popup(const Caller&, MenuNode&, std::optional<std::pair<double, double>> at) override {
    popped_at = at;
    return {};
  }
  Result<> set_as_app_menu(const Caller&, MenuNode&) override { return {}; }
  Result<> set_as_window_menu(const Caller&, MenuNode&, const std::string&) override { return {}; }
  Result<> set_as_windows_menu(const Caller&, MenuNode&) override { return {}; }
  Result<> set_as_help_menu(const Caller&, MenuNode&) override { return {}; }
  std::vector<DefaultEntry> default_menu() override {
    return {DefaultEntry{.type = MenuNodeType::Submenu, .text = "Go",
                         .entries = {DefaultEntry{.id = "go:/cards", .text = "Cards",
                                                  .accelerator = "CmdOrCtrl+2", .native_action = "app.go"}}}};
  }
};

// The tests' stand-in for an encoded image: a BMP signature, the width and
// the height in two bytes each, then either the pixels or one byte that every
// pixel byte takes. The size is admitted before any pixel memory is taken.
// Counts the images it took pixel memory for.
std::size_t fake_decoded = 0;
Result<ImageData> fake_decode(std::span<const std::uint8_t> bytes, ImageFormat format, const ImageAdmit& admit) {
  if (format != ImageFormat::bmp || bytes.size() < 7) return make_error("The bytes are not an image");
  const std::uint32_t width = bytes[2] << 8 | bytes[3];
  const std::uint32_t height = bytes[4] << 8 | bytes[5];
  if (auto admitted = admit(width, height); !admitted) return std::unexpected(admitted.error());
  ++fake_decoded;
  const auto pixels = bytes.subspan(6);
  const std::size_t size = std::size_t{width} * height * 4;
  if (pixels.size() == size) return ImageData{width, height, {pixels.begin(), pixels.end()}};
  if (pixels.size() == 1) return ImageData{width, height, std::vector<std::uint8_t>(size, pixels[0])};
  return make_error("The bytes are not an image");
}

// Base64 of a stand-in image of that size, every pixel byte `fill`.
std::string fake_image(std::uint32_t width, std::uint32_t height, std::uint8_t fill = 7) {
  const std::vector<std::uint8_t> bytes{'B', 'M', static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
                                        static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height), fill};
  return encode_base64(bytes);
}

BuildContext production_context() {
  auto context = config::create_build_context();
  if (!context) ADD_FAILURE() << context.error().message;
  return context ? *std::move(context) : BuildContext{};
}

class PageObjects : public ::testing::Test {
protected:
  PageObjects() {
    install_page_images(fixture.bridge(), ImageLoaders{fake_decode, {}});
    install_page_menus(*fixture.core, backend);
  }

  // A call from the page in the web view `webview` of the main window.
  json call(std::string op, json args, std::string webview = "main") {
    Request r = request(std::move(op), std::string(config::STAGING_ORIGIN) + "/", "main", std::move(args));
    r.webview_label = std::move(webview);
    auto outcome = fixture.send(std::move(r));
    EXPECT_TRUE(outcome->settled);
    return outcome->ok ? json{{"ok", outcome->value}} : json{{"err", outcome->value}};
  }
  std::uint64_t make(json args) {
    json made = call("menu.new", std::move(args));
    EXPECT_TRUE(made.contains("ok")) << made;
    return made.value("ok", json(0)).get<std::uint64_t>();
  }
  std::vector<std::string> ids(std::uint64_t menu) {
    std::vector<std::string> list;
    const json items = call("menu.items", {{"rid", menu}});
    EXPECT_TRUE(items.contains("ok")) << items;
    for (const json& entry : items.value("ok", json::array())) list.push_back(entry["id"]);
    return list;
  }

  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  BridgeFixture fixture{production_context(), {}};
};

// Every bad argument gets a clear error and leaves the menus as they were.
TEST_F(PageObjects, BadArgumentsAreRefusedAndChangeNothing) {
  const std::uint64_t item = make({{"kind", "item"}, {"id", "copy"}, {"text", "Copy amount"}});
  const std::uint64_t check = make({{"kind", "check"}, {"id", "flag"}, {"text", "Flag"}});
  const std::uint64_t separator = make({{"kind", "separator"}, {"id", "sep"}});
  const std::uint64_t inner = make({{"kind", "submenu"}, {"id", "inner"}, {"text", "Inner"}});
  const std::uint64_t sub = make({{"kind", "submenu"}, {"id", "sub"}, {"text", "More"}, {"items", {inner}}});
  const std::uint64_t menu = make({{"id", "menu"}, {"items", {item, check, separator, sub}}});
  const std::uint64_t closed = make({{"kind", "item"}, {"id", "gone"}, {"text", "Gone"}});
  ASSERT_EQ(call("resource.close", {{"rid", closed}}), json({{"ok", nullptr}}));
  const std::uint64_t image = call("image.new", {{"width", 1}, {"height", 1}, {"rgba", "AQIDBA=="}})["ok"];

  const std::map<std::string, std::uint64_t> handles = {
      {"@item", item}, {"@check", check}, {"@separator", separator}, {"@inner", inner},
      {"@sub", sub},   {"@menu", menu},   {"@closed", closed},       {"@image", image}};
  // Handles in the table are written "@name".
  std::function<json(json)> fill = [&](json args) {
    if (args.is_string() && handles.contains(args.get<std::string>())) return json(handles.at(args.get<std::string>()));
    if (args.is_structured()) {
      for (auto& value : args) value = fill(value);
    }
    return args;
  };
  struct Case {
    std::string op;
    json args;
    std::string error;  // a regular expression the error must match
  };
  const std::vector<Case> cases = {
      // Images
      {"image.new", {{"width", 0}, {"height", 1}, {"rgba", ""}}, "width and height must be at least 1"},
      {"image.new", {{"width", 4097}, {"height", 1}, {"rgba", ""}}, "at most 4096 pixels on each side"},
      {"image.new", {{"width", 1e12}, {"height", 1e12}, {"rgba", ""}}, "at most 4096 pixels"},
      {"image.new", {{"width", 1.5}, {"height", 1}, {"rgba", ""}}, "whole numbers"},
      {"image.new", {{"width", 2}, {"height", 2}, {"rgba", "AAAA"}}, "must hold width \\* height \\* 4 = 16 bytes, not 3"},
      {"image.new", {{"width", 1}, {"height", 1}, {"rgba", json::array({1, 2, 3, 4, 5})}}, "= 4 bytes$"},
      {"image.new", {{"width", 1}, {"height", 1}, {"rgba", "AQID*A=="}}, "\"rgba\" is not base64 text"},
      {"image.new", {{"width", 1}, {"height", 1}, {"rgba", json::array({1, 2, 3, 256})}}, "numbers from 0 to 255"},
      {"image.new", {{"width", 1}, {"height", 1}}, "\"rgba\" is missing"},
      {"image.from_bytes", {{"bytes", ""}}, "\"bytes\" is empty"},
      {"image.from_bytes", {{"bytes", "data:image/png,abc"}}, "data: URL without base64"},
      {"image.from_bytes", {{"bytes", "AQID"}}, "^The bytes are not a PNG, JPEG, GIF, BMP or ICO image$"},
      {"image.from_bytes", {{"bytes", "Qk0AAQ=="}}, "^The bytes are not an image$"},
      {"image.from_bytes", {{"bytes", 5}}, "base64 text or an array of numbers"},
      {"image.from_path", {{"path", ""}}, "\"path\" is empty"},
      {"image.from_path", {{"path", "/nowhere/x.png"}}, "only files inside the app's own .* \"/nowhere/x.png\" is not one$"},
      {"image.rgba", {{"rid", "@menu"}}, "^No image with the id \\d+$"},
      {"image.size", {{"rid", 9999}}, "^No image with the id 9999$"},
      // Creating
      {"menu.new", {{"kind", "button"}}, "\"kind\" must be \"menu\", \"submenu\""},
      {"menu.new", {{"kind", "separator"}, {"text", "x"}}, "a separator takes no \"text\""},
      {"menu.new", {{"kind", "item"}, {"checked", true}}, "an? item takes no \"checked\""},
      {"menu.new", {{"kind", "item"}, {"enabled", "yes"}}, "\"enabled\" must be true or false"},
      {"menu.new", {{"kind", "item"}, {"accelerator", "CmdOrCtrl+C"}}, "text editing key"},
      {"menu.new", {{"kind", "item"}, {"accelerator", "Ctrl+V"}}, "text editing key"},
      {"menu.new", {{"kind", "item"}, {"accelerator", "Shift+CmdOrCtrl+Z"}}, "text editing key"},
      {"menu.new", {{"kind", "item"}, {"accelerator", "CmdOrCtrl+a"}}, "text editing key"},
      {"menu.new", {{"kind", "item"}, {"accelerator", "Ctrl+CmdOrCtrl+K"}}, "no Linux form"},
      {"menu.new", {{"kind", "item"}, {"accelerator", "K"}}, "is not a shortcut"},
      {"menu.new", {{"kind", "item"}, {"icon", "@item"}}, "^No image with the id \\d+$"},
      {"menu.new", {{"items", {"@menu"}}}, "is a menu and cannot be an entry"},
      {"menu.new", {{"items", {"@item", "@item"}}}, "is named twice"},
      // Changing the tree
      {"menu.append", {{"rid", "@menu"}, {"item", "@menu"}}, "is a menu and cannot be an entry"},
      {"menu.append", {{"rid", "@sub"}, {"item", "@sub"}}, "cannot go into itself"},
      {"menu.append", {{"rid", "@inner"}, {"item", "@sub"}}, "cannot go into a menu inside it"},
      {"menu.append", {{"rid", "@menu"}, {"item", 9999}}, "^No menu or menu item with the id 9999$"},
      {"menu.append", {{"rid", "@closed"}, {"item", "@item"}}, "^No menu or menu item with the id \\d+$"},
      {"menu.append", {{"rid", "@menu"}, {"item", "@closed"}}, "^No menu or menu item with the id \\d+$"},
      {"menu.append", {{"rid", "@item"}, {"item", "@check"}}, "is not a menu or submenu"},
      {"menu.append", {{"rid", "@image"}, {"item", "@check"}}, "^No menu or menu item with the id \\d+$"},
      {"menu.append", {{"rid", "@inner"}, {"item", json::array({"@check", "@sub"})}}, "cannot go into a menu inside it"},
      {"menu.insert", {{"rid", "@menu"}, {"item", "@inner"}, {"position", 5}}, "position 5 is out of range: the menu has 4 entries"},
      {"menu.insert", {{"rid", "@menu"}, {"item", "@inner"}, {"position", -1}}, "whole number from 0"},
      {"menu.remove_at", {{"rid", "@menu"}, {"position", 4}}, "position 4 is out of range"},
      {"menu.remove", {{"rid", "@menu"}, {"item", "@inner"}}, "The submenu \\d+ is not in the menu \\d+"},
      // Reading and setting
      {"menu.text", {{"rid", "@separator"}}, "The separator \\d+ has no text"},
      {"menu.set_text", {{"rid", "@item"}, {"text", 3}}, "\"text\" must be a string"},
      {"menu.set_checked", {{"rid", "@item"}, {"checked", true}}, "is not a check item"},
      {"menu.set_checked", {{"rid", "@check"}}, "\"checked\" must be true or false"},
      {"menu.set_accelerator", {{"rid", "@sub"}, {"accelerator", "Alt+K"}}, "is not an item"},
      {"menu.set_accelerator", {{"rid", "@item"}, {"accelerator", "CmdOrCtrl+X"}}, "text editing key"},
      {"menu.set_icon", {{"rid", "@item"}, {"icon", 9999}}, "^No image with the id 9999$"},
      {"menu.popup", {{"rid", "@menu"}, {"x", 3}}, "\"x\" and \"y\" must both be numbers"},
      {"menu.popup", {{"rid", "@menu"}, {"x", 3}, {"y", "4"}}, "\"x\" and \"y\" must both be numbers"},
      // Numbers that are no handles: never converted, never a neighbour's id
      {"menu.text", {{"rid", 1e300}}, "\"rid\" must be a handle \\(a number\\)"},
      {"menu.text", {{"rid", -1e300}}, "\"rid\" must be a handle"},
      {"menu.text", {{"rid", 1.5}}, "\"rid\" must be a handle"},
      {"menu.text", {{"rid", 9007199254740992.0}}, "\"rid\" must be a handle"},
      {"menu.text", {{"rid", 18446744073709551615ull}}, "\"rid\" must be a handle"},
      {"menu.insert", {{"rid", "@menu"}, {"item", "@inner"}, {"position", 1e300}}, "whole number from 0"},
      {"menu.insert", {{"rid", "@menu"}, {"item", "@inner"}, {"position", 0.5}}, "whole number from 0"},
      {"image.size", {{"rid", 1e300}}, "^No image with the id 1e\\+300$"},
      {"image.size", {{"rid", 1.5}}, "^No image with the id 1.5$"},
      {"resource.close", {{"rid", 1e300}}, "^No resource with the id 1e\\+300$"},
      {"resource.close", {{"rid", -1}}, "^No resource with the id -1$"},
      {"menu.set_as_app_menu", {{"rid", "@sub"}}, "The submenu \\d+ is not a menu"},
      {"menu.set_as_help_menu", {{"rid", "@menu"}}, "The menu \\d+ is not a submenu"},
      {"menu.get", {{"rid", "@menu"}}, "\"id\" is missing"},
      {"menu.items", json::array({1}), "expected an object"},
      // Lengths: nothing a page sends grows what the toolkit or the bus is handed
      {"menu.new", {{"kind", "item"}, {"text", std::string(MAX_MENU_TEXT + 1, 'x')}},
       "^Invalid arguments for menu.new: \"text\" is 4097 bytes long: menu texts, ids and shortcuts are at most 4096 bytes$"},
      {"menu.new", {{"kind", "item"}, {"id", std::string(7 << 20, 'x')}}, "\"id\" is 7340032 bytes long: .* at most 4096 bytes$"},
      {"menu.new", {{"kind", "item"}, {"accelerator", std::string(5000, '+')}}, "\"accelerator\" is 5000 bytes long"},
      {"menu.set_text", {{"rid", "@item"}, {"text", std::string(MAX_MENU_TEXT + 1, 'x')}}, "\"text\" is 4097 bytes long"},
      {"menu.set_accelerator", {{"rid", "@item"}, {"accelerator", std::string(MAX_MENU_TEXT + 1, 'K')}}, "\"accelerator\" is 4097 bytes long"},
  };
  for (const Case& c : cases) {
    const json result = call(c.op, fill(c.args));
    // (Some arguments are megabytes long: the first 200 characters name the case.)
    const std::string args = c.args.dump().substr(0, 200);
    ASSERT_TRUE(result.contains("err")) << c.op << " " << args << " answered " << result.dump().substr(0, 200);
    EXPECT_TRUE(std::regex_search(result["err"].get<std::string>(), std::regex(c.error)))
        << c.op << " " << args << ": " << result["err"];
  }
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"copy", "flag", "sep", "sub"}));
  EXPECT_EQ(ids(sub), std::vector<std::string>{"inner"});
  EXPECT_EQ(call("menu.text", {{"rid", item}}), json({{"ok", "Copy amount"}}));
  EXPECT_TRUE(call("menu.new", {{"kind", "item"}, {"text", std::string(MAX_MENU_TEXT, 'x')}}).contains("ok"));
  EXPECT_EQ(call("menu.is_checked", {{"rid", check}}), json({{"ok", false}}));
}

// Coordinates far off any screen are clamped, so they always fit the
// toolkit's int.
TEST_F(PageObjects, PopupCoordinatesAreClamped) {
  const std::uint64_t menu = make({{"id", "menu"}});
  ASSERT_EQ(call("menu.popup", {{"rid", menu}, {"x", 1e300}, {"y", -1e300}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(backend->popped_at);
  EXPECT_EQ(backend->popped_at->first, builtin::MAX_COORDINATE);
  EXPECT_EQ(backend->popped_at->second, -builtin::MAX_COORDINATE);
  ASSERT_EQ(call("menu.popup", {{"rid", menu}, {"x", 10.75}, {"y", -3.5}}), json({{"ok", nullptr}}));
  EXPECT_EQ(*backend->popped_at, (std::pair<double, double>{10, -3}));
}

TEST(WholeNumbers, OnlyWholeNumbersInsideTheRangeAreRead) {
  struct Case {
    json value;
    std::optional<std::int64_t> read;
  };
  const std::vector<Case> cases = {
      {1, 1},
      {1.0, 1},
      {-0.0, std::nullopt},  // below the range [1, MAX]
      {1.5, std::nullopt},
      {0, std::nullopt},
      {builtin::MAX_SAFE_INTEGER, builtin::MAX_SAFE_INTEGER},
      {9007199254740991.0, builtin::MAX_SAFE_INTEGER},
      {9007199254740992.0, std::nullopt},
      {std::uint64_t{18446744073709551615ull}, std::nullopt},
      {std::int64_t{-9223372036854775807LL - 1}, std::nullopt},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {"1", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(builtin::whole_number(c.value, 1, builtin::MAX_SAFE_INTEGER), c.read) << c.value;
  }
  EXPECT_EQ(builtin::whole_number(-0.0, 0, 5), 0);
  EXPECT_EQ(builtin::whole_number(-3, -5, 5), -3);
  EXPECT_EQ(builtin::whole_number(6.0, -5, 5), std::nullopt);
}

TEST_F(PageObjects, ImagesComeBackWithTheirPixels) {
  const json made = call("image.new", {{"width", 2}, {"height", 1}, {"rgba", json::array({0, 1, 2, 3, 250, 251, 252, 255})}});
  ASSERT_TRUE(made.contains("ok")) << made;
  EXPECT_EQ(call("image.rgba", {{"rid", made["ok"]}}), json({{"ok", "AAECA/r7/P8="}}));
  EXPECT_EQ(call("image.size", {{"rid", made["ok"]}}), json({{"ok", {{"width", 2}, {"height", 1}}}}));
  const json decoded = call("image.from_bytes", {{"bytes", "data:image/x-test;base64,Qk0AAQABCQgHBg=="}});
  ASSERT_TRUE(decoded.contains("ok")) << decoded;
  EXPECT_EQ(call("image.rgba", {{"rid", decoded["ok"]}}), json({{"ok", "CQgHBg=="}}));
  // Another web view cannot use the handle.
  EXPECT_EQ(call("image.size", {{"rid", made["ok"]}}, "other"),
            json({{"err", "No image with the id " + made["ok"].dump()}}));
}

// A page cannot build a tree deep enough to make any walk of it deep: menus
// nest at most MAX_MENU_LEVELS levels, whichever end the tree grows from.
TEST_F(PageObjects, MenusNestAtMostTheLimit) {
  const auto submenu = [&] { return make({{"kind", "submenu"}, {"text", "s"}}); };
  const auto refused = [](const json& result) {
    return result.value("err", "").find("menus nest at most 16 levels deep") != std::string::npos;
  };
  // Downwards from a menu: 16 levels, not 17.
  const std::uint64_t top = make({});
  std::uint64_t deepest = top;
  for (std::size_t level = 2; level <= MAX_MENU_LEVELS; ++level) {
    const std::uint64_t sub = submenu();
    ASSERT_EQ(call("menu.append", {{"rid", deepest}, {"item", sub}}), json({{"ok", nullptr}})) << level;
    deepest = sub;
  }
  EXPECT_TRUE(refused(call("menu.append", {{"rid", deepest}, {"item", submenu()}})));
  EXPECT_EQ(ids(deepest), std::vector<std::string>{});

  // Upwards: a chain of 15 submenus fits into a new menu, not under a submenu.
  std::uint64_t chain = submenu();
  for (std::size_t level = 2; level < MAX_MENU_LEVELS; ++level) {
    const std::uint64_t next = submenu();
    ASSERT_EQ(call("menu.append", {{"rid", next}, {"item", chain}}), json({{"ok", nullptr}})) << level;
    chain = next;
  }
  const std::uint64_t holder = make({});
  const std::uint64_t inner = submenu();
  ASSERT_EQ(call("menu.append", {{"rid", holder}, {"item", inner}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(refused(call("menu.append", {{"rid", inner}, {"item", chain}})));
  EXPECT_TRUE(call("menu.new", {{"items", json::array({chain})}}).contains("ok"));
}

TEST_F(PageObjects, EntriesMoveBetweenMenusAndInsertWhereAsked) {
  std::vector<std::uint64_t> items;
  for (const char* id : {"a", "b", "c", "d"}) items.push_back(make({{"kind", "item"}, {"id", id}, {"text", id}}));
  const std::uint64_t first = make({{"items", {items[0], items[1], items[2]}}});
  const std::uint64_t second = make({});
  ASSERT_EQ(call("menu.append", {{"rid", second}, {"item", items[1]}}), json({{"ok", nullptr}}));
  EXPECT_EQ(ids(first), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(second), std::vector<std::string>{"b"});
  ASSERT_EQ(call("menu.insert", {{"rid", first}, {"item", json::array({items[3], items[0]})}, {"position", 2}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(ids(first), (std::vector<std::string>{"c", "d", "a"}));
  ASSERT_EQ(call("menu.prepend", {{"rid", first}, {"item", items[1]}}), json({{"ok", nullptr}}));
  EXPECT_EQ(ids(first), (std::vector<std::string>{"b", "c", "d", "a"}));
  EXPECT_EQ(call("menu.remove_at", {{"rid", first}, {"position", 1}}), json({{"ok", items[2]}}));
  EXPECT_EQ(call("menu.get", {{"rid", first}, {"id", "d"}})["ok"]["rid"], items[3]);
  EXPECT_EQ(call("menu.get", {{"rid", first}, {"id", "c"}}), json({{"ok", nullptr}}));
  // Closing an entry takes it out of its menu.
  ASSERT_EQ(call("resource.close", {{"rid", items[3]}}), json({{"ok", nullptr}}));
  EXPECT_EQ(ids(first), (std::vector<std::string>{"b", "a"}));
}

TEST_F(PageObjects, ChoosingAnItemSendsItsEventToItsOwnPage) {
  const std::uint64_t check = make({{"kind", "check"}, {"id", "flag"}, {"text", "Flag"}});
  const std::uint64_t off = make({{"kind", "item"}, {"id", "off"}, {"text", "Off"}, {"enabled", false}});
  auto node = fixture.bridge().resources().find<MenuNode>(check, "main");
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->menus->choose(check, "main"));
  EXPECT_FALSE(node->menus->choose(off, "main"));     // disabled
  EXPECT_FALSE(node->menus->choose(check, "other"));  // not that page's
  ASSERT_EQ(fixture.platform->sent.size(), 1u);
  EXPECT_EQ(fixture.platform->sent[0].target, "main");
  EXPECT_EQ(fixture.platform->sent[0].event.name, MENU_EVENT);
  EXPECT_EQ(fixture.platform->sent[0].event.payload, json({{"id", "flag"}, {"rid", check}, {"checked", true}}));
  EXPECT_EQ(call("menu.is_checked", {{"rid", check}}), json({{"ok", true}}));
}

// A menu or submenu holds at most MAX_MENU_ENTRIES entries, however they
// arrive; moving an entry within a full menu still works.
TEST_F(PageObjects, AMenuHoldsAtMostItsEntries) {
  std::vector<std::uint64_t> items;
  for (std::size_t i = 0; i <= MAX_MENU_ENTRIES; ++i) items.push_back(make({{"kind", "item"}, {"text", "x"}}));
  const json all = items;
  const json one_short = std::vector<std::uint64_t>(items.begin(), items.end() - 1);
  EXPECT_EQ(call("menu.new", {{"items", all}}),
            json({{"err", "A new menu cannot take 257 more entries: a menu or submenu holds at most 256 (it has 0)"}}));
  const std::uint64_t sub = make({{"kind", "submenu"}, {"text", "Many"}, {"items", one_short}});
  const std::uint64_t other = make({{"items", {items.back()}}});
  const std::string full = "The submenu " + std::to_string(sub) +
                           " cannot take 1 more entries: a menu or submenu holds at most 256 (it has 256)";
  EXPECT_EQ(call("menu.append", {{"rid", sub}, {"item", items.back()}}), json({{"err", full}}));
  EXPECT_EQ(call("menu.insert", {{"rid", sub}, {"item", items.back()}, {"position", 0}}), json({{"err", full}}));
  EXPECT_EQ(ids(other).size(), 1u);
  // Already inside: a move, not one more.
  EXPECT_EQ(call("menu.prepend", {{"rid", sub}, {"item", items[MAX_MENU_ENTRIES - 1]}}), json({{"ok", nullptr}}));
  EXPECT_EQ(call("menu.remove_at", {{"rid", sub}, {"position", 0}}), json({{"ok", items[MAX_MENU_ENTRIES - 1]}}));
  EXPECT_EQ(call("menu.append", {{"rid", sub}, {"item", items.back()}}), json({{"ok", nullptr}}));
  EXPECT_EQ(ids(sub).size(), MAX_MENU_ENTRIES);
}

// A page holds at most MAX_PAGE_MENU_NODES menu handles and
// MAX_PAGE_MENU_BYTES of their texts, ids and shortcuts; closing handles
// gives room again, and other pages have budgets of their own.
TEST_F(PageObjects, APageHoldsABoundedNumberOfMenusAndBytesOfText) {
  const std::string big(MAX_MENU_TEXT, 'x');
  const std::string most = "^The page's menus would hold more than 1 MiB of texts, ids and shortcuts \\(they hold \\d+ bytes\\): "
                           "close menus it no longer needs \\(resource.close\\), or use shorter texts$";
  std::vector<std::uint64_t> held;
  json refused;
  for (int i = 0; i < 1000 && !refused.contains("err"); ++i) {
    refused = call("menu.new", {{"kind", "item"}, {"id", big}, {"text", big}});
    if (refused.contains("ok")) held.push_back(refused["ok"]);
  }
  EXPECT_EQ(held.size(), MAX_PAGE_MENU_BYTES / (2 * MAX_MENU_TEXT)) << refused;  // 128 of 8 KiB
  EXPECT_TRUE(std::regex_search(refused.value("err", ""), std::regex(most))) << refused;
  EXPECT_TRUE(std::regex_search(call("menu.new", {{"kind", "item"}, {"text", "Small"}}).value("err", ""), std::regex(most)));
  EXPECT_TRUE(call("menu.new", {{"kind", "item"}, {"text", big}}, "other").contains("ok"));
  // 8 KiB free again: a small item and one that leaves too little for the
  // small one's text to grow.
  ASSERT_EQ(call("resource.close", {{"rid", held.back()}}), json({{"ok", nullptr}}));
  held.pop_back();
  const std::uint64_t small = make({{"kind", "item"}, {"text", "Small"}});
  const std::uint64_t filler = make({{"kind", "item"}, {"id", big}, {"text", std::string(4000, 'y')}});
  EXPECT_TRUE(std::regex_search(call("menu.set_text", {{"rid", small}, {"text", big}}).value("err", ""), std::regex(most)));
  EXPECT_EQ(call("menu.text", {{"rid", small}}), json({{"ok", "Small"}}));
  ASSERT_EQ(call("resource.close", {{"rid", filler}}), json({{"ok", nullptr}}));
  EXPECT_EQ(call("menu.set_text", {{"rid", small}, {"text", big}}), json({{"ok", nullptr}}));
  EXPECT_EQ(fixture.bridge().resources().close_owned_by("main"), held.size() + 1);

  // Handles: the same, counted one by one.
  for (std::size_t i = 0; i < MAX_PAGE_MENU_NODES; ++i) {
    ASSERT_TRUE(call("menu.new", {{"kind", "separator"}}).contains("ok")) << i;
  }
  const std::string too_many = "The page holds 2048 menu handles and may hold at most 2048: close menus it no "
                               "longer needs (resource.close) before making more";
  EXPECT_EQ(call("menu.new", {{"kind", "separator"}}), json({{"err", too_many}}));
  EXPECT_EQ(call("menu.create_default", nullptr), json({{"err", too_many}}));
  EXPECT_TRUE(call("menu.new", {{"kind", "separator"}}, "other").contains("ok"));
  EXPECT_EQ(fixture.bridge().resources().close_owned_by("main"), MAX_PAGE_MENU_NODES);
  EXPECT_TRUE(call("menu.create_default", nullptr).contains("ok"));
}

// The backend hears of changes once per menu per turn of the main loop:
// building a large menu, renaming its entries and closing it all cost one
// update each, not one per call.
TEST_F(PageObjects, ChangesReachTheBackendOncePerMenuPerTurn) {
  const std::uint64_t sub = make({{"kind", "submenu"}, {"id", "sub"}, {"text", "Many"}});
  make({{"id", "bar"}, {"items", {sub}}});
  std::vector<std::uint64_t> items;
  for (int i = 0; i < 200; ++i) {
    // Written by append: GCC 12 at -O3 reports a false -Wrestrict on
    // operator+ with a literal before a std::string.
    std::string id(1, 'i');
    id.append(std::to_string(i));
    items.push_back(make({{"kind", "check"}, {"id", id}, {"text", "x"}}));
    ASSERT_EQ(call("menu.append", {{"rid", sub}, {"item", items.back()}}), json({{"ok", nullptr}}));
    ASSERT_EQ(call("menu.set_text", {{"rid", items.back()}, {"text", "y"}}), json({{"ok", nullptr}}));
    ASSERT_EQ(call("menu.set_checked", {{"rid", items.back()}, {"checked", true}}), json({{"ok", nullptr}}));
  }
  EXPECT_EQ(backend->refills, (std::map<std::string, int>{}));  // nothing until the turn ends
  EXPECT_EQ(fixture.platform->queued_count(), 1u);
  fixture.platform->run_queued();
  EXPECT_EQ(backend->refills, (std::map<std::string, int>{{"bar", 1}, {"sub", 1}}));
  EXPECT_TRUE(backend->rows.empty());  // the whole menu was built again
  EXPECT_EQ(backend->states.size(), items.size());
  EXPECT_EQ(backend->batches, 1);

  // Renaming a few: those rows only.
  backend->forget();
  for (int i : {3, 7, 3}) {
    ASSERT_EQ(call("menu.set_text", {{"rid", items[i]}, {"text", "z"}}), json({{"ok", nullptr}}));
  }
  fixture.platform->run_queued();
  EXPECT_EQ(backend->rows, (std::vector<std::string>{"i3", "i7"}));
  EXPECT_TRUE(backend->refills.empty());
  EXPECT_EQ(backend->batches, 1);

  // The page goes away: every node is closed, no menu is built again.
  backend->forget();
  EXPECT_EQ(fixture.bridge().resources().close_owned_by("main"), items.size() + 2);
  EXPECT_EQ(backend->closed.size(), items.size() + 2);
  fixture.platform->run_queued();
  EXPECT_TRUE(backend->refills.empty());
  EXPECT_EQ(backend->batches, 1);
}

TEST_F(PageObjects, APageThatGoesAwayTakesItsObjectsWithIt) {
  const std::uint64_t mine = make({{"id", "mine"}});
  const json theirs = call("menu.create_default", nullptr, "other");
  ASSERT_TRUE(theirs.contains("ok")) << theirs;
  const std::uint64_t go = call("menu.items", {{"rid", theirs["ok"]}}, "other")["ok"][0]["rid"];
  EXPECT_EQ(call("menu.get", {{"rid", go}, {"id", "go:/cards"}}, "other")["ok"]["accelerator"], "CmdOrCtrl+2");
  EXPECT_EQ(fixture.bridge().resources().close_owned_by("main"), 1u);
  EXPECT_EQ(backend->closed, std::vector<std::string>{"mine"});
  EXPECT_EQ(call("menu.items", {{"rid", mine}}), json({{"err", "No menu or menu item with the id " + std::to_string(mine)}}));
  EXPECT_TRUE(call("menu.items", {{"rid", theirs["ok"]}}, "other").contains("ok"));
}

TEST_F(PageObjects, APageClosesOnlyItsOwnHandles) {
  const std::uint64_t mine = make({{"id", "mine"}});
  const std::uint64_t image = call("image.new", {{"width", 1}, {"height", 1}, {"rgba", "AQIDBA=="}})["ok"];
  for (std::uint64_t rid : {mine, image}) {
    EXPECT_EQ(call("resource.close", {{"rid", rid}}, "other"),
              json({{"err", "No resource with the id " + std::to_string(rid)}}));
  }
  EXPECT_TRUE(backend->closed.empty());
  EXPECT_EQ(call("image.size", {{"rid", image}}), json({{"ok", {{"width", 1}, {"height", 1}}}}));
  for (std::uint64_t rid : {mine, image}) EXPECT_EQ(call("resource.close", {{"rid", rid}}), json({{"ok", nullptr}}));
  EXPECT_EQ(backend->closed, std::vector<std::string>{"mine"});
}

// Each web view's page holds so many bytes of image pixels: a larger image
// is refused from its header's size, before it is decoded, until handles
// are closed.
TEST_F(PageObjects, ImagesOfAPageShareAPixelBudget) {
  const std::string largest = fake_image(MAX_IMAGE_SIDE, MAX_IMAGE_SIDE);  // 64 MiB of pixels
  std::vector<std::uint64_t> held;
  for (int i = 0; i < 2; ++i) {
    const json made = call("image.from_bytes", {{"bytes", largest}});
    ASSERT_TRUE(made.contains("ok")) << made;
    held.push_back(made["ok"]);
  }
  const std::size_t decoded = fake_decoded;
  const std::string full = "^The page's images may hold at most 134217728 bytes of pixels: this one needs ";
  struct Case {
    std::string op;
    json args;
    std::string error;
  };
  const Case refused[] = {
      {"image.from_bytes", {{"bytes", largest}}, full + "67108864 and 0 are left; close images with resource.close$"},
      {"image.from_bytes", {{"bytes", fake_image(1, 1)}}, full + "4 and 0 are left"},
      {"image.new", {{"width", 1}, {"height", 1}, {"rgba", "AQIDBA=="}}, full + "4 and 0 are left"},
  };
  for (const Case& c : refused) {
    const json answer = call(c.op, c.args);
    ASSERT_TRUE(answer.contains("err")) << c.op << ": " << answer;
    EXPECT_TRUE(std::regex_search(answer["err"].get<std::string>(), std::regex(c.error))) << answer;
  }
  EXPECT_EQ(fake_decoded, decoded) << "a refused image was decoded";
  // Another web view has a budget of its own; a menu takes no pixels.
  EXPECT_TRUE(call("image.from_bytes", {{"bytes", fake_image(64, 64)}}, "other").contains("ok"));
  EXPECT_TRUE(call("menu.new", json::object()).contains("ok"));
  // A closed handle gives its pixels back.
  EXPECT_EQ(call("resource.close", {{"rid", held[0]}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(call("image.from_bytes", {{"bytes", largest}}).contains("ok"));
  EXPECT_TRUE(call("image.new", {{"width", 1}, {"height", 1}, {"rgba", "AQIDBA=="}}).contains("err"));
  // So does a page that goes away.
  fixture.bridge().resources().close_owned_by("main");
  EXPECT_TRUE(call("image.from_bytes", {{"bytes", largest}}).contains("ok"));
}

// Each web view's page holds so many handles of every kind at once.
TEST_F(PageObjects, APageHoldsAtMostSoManyHandles) {
  for (std::size_t i = 0; i < MAX_PAGE_HANDLES; ++i) {
    const json made = call("image.new", {{"width", 1}, {"height", 1}, {"rgba", "AQIDBA=="}});
    ASSERT_TRUE(made.contains("ok")) << i << ": " << made;
  }
  const std::string full = "The page holds 10000 handles already, the most a page may hold: close some with resource.close";
  const std::size_t size = fixture.bridge().resources().size();
  for (const auto& [op, args] : std::vector<std::pair<std::string, json>>{
           {"image.new", {{"width", 1}, {"height", 1}, {"rgba", "AQIDBA=="}}},
           {"image.from_bytes", {{"bytes", fake_image(1, 1)}}},
           {"menu.new", json::object()},
           {"menu.create_default", nullptr}}) {
    EXPECT_EQ(call(op, args), json({{"err", full}})) << op;
  }
  EXPECT_EQ(fixture.bridge().resources().size(), size);
  EXPECT_TRUE(call("menu.new", json::object(), "other").contains("ok"));
  EXPECT_EQ(call("resource.close", {{"rid", 1}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(call("menu.new", json::object()).contains("ok"));
  EXPECT_EQ(call("menu.create_default", nullptr), json({{"err", full}}));
}

// A handle belongs to the document that asked for it. A request that
// reaches the shell after another document was committed in its web view
// (one from another origin, the document's before) makes nothing: what it
// made is closed at once. So is an object that is ready only once its
// document has gone; and the committed document's objects go with it.
TEST_F(PageObjects, ADocumentThatHasGoneGetsNoHandles) {
  ResourceTable& resources = fixture.bridge().resources();
  const std::string staging(config::STAGING_ORIGIN);
  const std::uint64_t kept = make({{"id", "kept"}});
  Caller caller{"main", "main", staging + "/", false, resources.document("main", staging)};
  EXPECT_EQ(resources.new_document("main", "https://elsewhere.example"), 1u) << "the menu kept goes";
  EXPECT_EQ(call("menu.items", {{"rid", kept}}), json({{"err", "No menu or menu item with the id " + std::to_string(kept)}}));

  // Late requests of the staging page, gone from the web view.
  const std::string gone = "^The page that asked for this (image|menu) has gone: another document was loaded in its place$";
  for (const auto& [op, args] : std::vector<std::pair<std::string, json>>{
           {"image.new", {{"width", 1}, {"height", 1}, {"rgba", "AQIDBA=="}}},
           {"image.from_bytes", {{"bytes", fake_image(1, 1)}}},
           {"menu.new", {{"id", "late"}}},
           {"menu.create_default", nullptr}}) {
    const json answer = call(op, args);
    ASSERT_TRUE(answer.contains("err")) << op << ": " << answer;
    EXPECT_TRUE(std::regex_search(answer["err"].get<std::string>(), std::regex(gone))) << answer;
  }
  EXPECT_EQ(resources.size(), 0u);
  EXPECT_EQ(backend->closed, (std::vector<std::string>{"kept", "", ""})) << "each refused menu is closed";
  // Another web view is a document of its own.
  EXPECT_TRUE(call("menu.new", json::object(), "other").contains("ok"));

  // Made for the staging document, ready after it went.
  struct Tracked final : Resource {
    bool* flag;
    explicit Tracked(bool* closed) : flag(closed) {}
    std::string_view kind() const override { return "test object"; }
    void closed() override { *flag = true; }
  };
  bool closed = false;
  auto late = resources.add(std::make_shared<Tracked>(&closed), caller);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "The page that asked for this test object has gone: another document was loaded in its place");
  EXPECT_TRUE(closed);

  // A staging document committed anew makes what it asks for, but not what
  // the staging document before it asked for. An opaque origin cannot be
  // told apart: it is taken as the current document's.
  resources.new_document("main", staging);
  EXPECT_TRUE(call("menu.new", json::object()).contains("ok"));
  closed = false;
  EXPECT_FALSE(resources.add(std::make_shared<Tracked>(&closed), caller));
  EXPECT_TRUE(closed);
  caller.document = resources.document("main", "null");
  EXPECT_TRUE(resources.add(std::make_shared<Tracked>(&closed), caller));
}

}  // namespace
}  // namespace quilby::shell
