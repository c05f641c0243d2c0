// Tray icons made by pages, on a platform without a toolkit: argument
// checking (one table), ids and their registry (forgotten when the icon
// closes, or when its document goes), the bound on live icons, setters
// reaching the backend, clicks and menu entries, and the picture made small.
#include "config/build_config.hpp"
#include "bridge_fixture.hpp"
#include "shell/backend.hpp"
#include "shell/core.hpp"
#include "shell/page_menus.hpp"
#include "shell/tray_icons.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilby::shell {
namespace {

using nlohmann::json;
using testing::BridgeFixture;
using testing::request;

// Records what the tests look at; shows nothing.
struct Shown {
  int shown = 0;
  int hidden = 0;
  std::vector<TrayChange> changes;
  std::vector<std::string> folders;
  std::shared_ptr<const ImageData> picture;
};

class RecordingIcon final : public TrayIcon {
public:
  RecordingIcon(AppCore& core, std::string id, std::string owner, Shown& shown, bool fail_show)
      : TrayIcon(core, std::move(id), std::move(owner)), m_shown(shown), m_fail_show(fail_show) {}
  Result<> show() override {
    if (m_fail_show) return make_error("There is no system tray");
    ++m_shown.shown;
    return {};
  }
  Result<> set_picture(std::shared_ptr<const ImageData> picture) override {
    m_shown.picture = std::move(picture);
    return {};
  }
  Result<> set_icon_folder(const std::string& path) override {
    m_shown.folders.push_back(path);
    return {};
  }
  void changed(TrayChange change) override { m_shown.changes.push_back(change); }
  void hide() override {
    if (!m_hidden) ++m_shown.hidden;
    m_hidden = true;
  }

private:
  Shown& m_shown;
  bool m_fail_show;
  bool m_hidden = false;
};

struct RecordingTray final : TrayBackend {
  Shown shown;
  bool fail_show = false;
  std::shared_ptr<TrayIcon> make_icon(AppCore& core, std::string id, std::string owner) override {
    return std::make_shared<RecordingIcon>(core, std::move(id), std::move(owner), shown, fail_show);
  }
};

struct NoMenus final : MenuBackend {
  Result<> popup(const Caller&, MenuNode&, std::optional<std::pair<double, double>>) override { return {}; }
  Result<> set_as_app_menu(const Caller&, MenuNode&) override { return {}; }
  Result<> set_as_window_menu(const Caller&, MenuNode&, const std::string&) override { return {}; }
  Result<> set_as_windows_menu(const Caller&, MenuNode&) override { return {}; }
  Result<> set_as_help_menu(const Caller&, MenuNode&) override { return {}; }
  std::vector<DefaultEntry> default_menu() override { return {}; }
};

BuildContext production_context() {
  auto context = config::create_build_context();
  if (!context) ADD_FAILURE() << context.error().message;
  return context ? *std::move(context) : BuildContext{};
}

class TrayIcons : public ::testing::Test {
protected:
  TrayIcons() {
    install_page_images(fixture.bridge(), ImageLoaders{});
    install_page_menus(*fixture.core, std::make_shared<NoMenus>());
    install_tray_icons(*fixture.core, tray);
  }
  ~TrayIcons() override { close_tray_icons(); }

  json call(std::string op, json args, std::string webview = "main") {
    Request r = request(std::move(op), std::string(config::STAGING_ORIGIN) + "/", "main", std::move(args));
    r.webview_label = std::move(webview);
    auto outcome = fixture.send(std::move(r));
    EXPECT_TRUE(outcome->settled);
    return outcome->ok ? json{{"ok", outcome->value}} : json{{"err", outcome->value}};
  }
  json make(json args, std::string webview = "main") {
    json made = call("tray.new", std::move(args), std::move(webview));
    EXPECT_TRUE(made.contains("ok")) << made;
    return made.value("ok", json::object());
  }
  std::shared_ptr<TrayIcon> icon(std::uint64_t rid, std::string owner = "main") {
    return fixture.bridge().resources().find<TrayIcon>(rid, owner);
  }

  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
  BridgeFixture fixture{production_context(), {}};
};

// Every bad argument gets a clear error, and no icon is shown or kept.
TEST_F(TrayIcons, BadArgumentsAreRefusedAndShowNothing) {
  const std::string long_text(MAX_TRAY_TEXT + 1, 'a');
  struct Case {
    std::string op;
    json args;
    std::string error;
  };
  const std::vector<Case> cases{
      {"tray.new", 5, "Invalid arguments for tray.new: expected an object"},
      {"tray.new", {{"id", 5}}, "\"id\" must be a string or null"},
      {"tray.new", {{"title", long_text}}, "\"title\" is longer than 4096 bytes"},
      {"tray.new", {{"tooltip", long_text}}, "\"tooltip\" is longer than 4096 bytes"},
      {"tray.new", {{"menu", 999}}, "No menu with the id 999"},
      {"tray.new", {{"visible", "yes"}}, "\"visible\" must be true or false"},
      {"tray.new", {{"icon", 999}}, "999"},
      {"tray.set_title", {{"rid", 77}, {"title", "t"}}, "No tray icon with the id 77"},
      {"tray.set_title", {{"rid", "x"}}, "\"rid\" must be a tray icon's handle"},
      {"tray.get_by_id", {{"id", long_text}}, "\"id\" is longer than 4096 bytes"},
      {"tray.get_by_id", json::object(), "id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args.dump().substr(0, 80));
    const json answer = call(c.op, c.args);
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_NE(answer["err"].get<std::string>().find(c.error), std::string::npos) << answer;
  }
  EXPECT_EQ(tray->shown.shown, 0);
  EXPECT_EQ(live_tray_icon_count(), 0u);
  // The setters check on a live icon too, and change nothing when they refuse.
  const json made = make({{"title", "T"}});
  EXPECT_EQ(call("tray.set_temp_dir_path", {{"rid", made["rid"]}, {"path", "relative/folder"}}),
            json({{"err", "Invalid arguments for tray.set_temp_dir_path: \"path\" must be an absolute path"}}));
  EXPECT_TRUE(call("tray.set_title", {{"rid", made["rid"]}, {"title", long_text}}).contains("err"));
  EXPECT_EQ(icon(made["rid"])->title, "T");
}

// Ids: made up when the page gives none, unique among live icons, found
// only by the page that made the icon, and free again once it closes.
TEST_F(TrayIcons, IdsAreUniqueAmongLiveIconsAndForgottenWhenTheyClose) {
  EXPECT_EQ(make(json::object())["id"], "tray-1");
  const json named = make({{"id", "tray-2"}});
  EXPECT_EQ(make(nullptr)["id"], "tray-3");  // tray-2 is taken by a page's own choice
  EXPECT_EQ(call("tray.new", {{"id", "tray-2"}}),
            json({{"err", "A tray icon with the id \"tray-2\" exists already"}}));
  EXPECT_EQ(call("tray.get_by_id", {{"id", "tray-2"}}), json({{"ok", named["rid"]}}));
  EXPECT_EQ(call("tray.get_by_id", {{"id", "tray-2"}}, "other"), json({{"ok", nullptr}}));
  EXPECT_EQ(call("tray.remove_by_id", {{"id", "tray-2"}}, "other"), json({{"ok", false}}));

  EXPECT_EQ(call("tray.remove_by_id", {{"id", "tray-2"}}), json({{"ok", true}}));
  EXPECT_EQ(tray->shown.hidden, 1);
  EXPECT_EQ(call("tray.get_by_id", {{"id", "tray-2"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(make({{"id", "tray-2"}})["id"], "tray-2");
  EXPECT_EQ(live_tray_icon_count(), 3u);

  // resource.close forgets the id as well.
  const json other = make({{"id", "closing"}});
  EXPECT_TRUE(call("resource.close", {{"rid", other["rid"]}}).contains("ok"));
  EXPECT_EQ(call("tray.get_by_id", {{"id", "closing"}}), json({{"ok", nullptr}}));
}

// An icon that cannot be shown is neither kept nor counted.
TEST_F(TrayIcons, AnIconTheBackendCannotShowIsNotKept) {
  tray->fail_show = true;
  EXPECT_EQ(call("tray.new", {{"id", "a"}}), json({{"err", "There is no system tray"}}));
  tray->fail_show = false;
  EXPECT_EQ(live_tray_icon_count(), 0u);
  EXPECT_EQ(make({{"id", "a"}})["id"], "a");
}

// When another document is committed in the web view, its icons go with the
// old one (hidden, their ids forgotten); another page's stay.
TEST_F(TrayIcons, ACommittedDocumentTakesTheIconsOfTheOneBeforeWithIt) {
  make({{"id", "mine"}});
  const json theirs = make({{"id", "theirs"}}, "other");
  document_committed(fixture.bridge(), "main", std::string(config::STAGING_ORIGIN));
  EXPECT_EQ(tray->shown.hidden, 1);
  EXPECT_EQ(live_tray_icon_count(), 1u);
  EXPECT_EQ(call("tray.get_by_id", {{"id", "theirs"}}, "other"), json({{"ok", theirs["rid"]}}));
  EXPECT_EQ(make({{"id", "mine"}})["id"], "mine");
}

// At most MAX_TRAY_ICONS live at once, whichever pages made them.
TEST_F(TrayIcons, AtMostSoManyIconsLiveAtOnce) {
  std::vector<json> made;
  for (std::size_t i = 0; i < MAX_TRAY_ICONS; ++i) made.push_back(make(json::object(), i % 2 ? "main" : "other"));
  EXPECT_EQ(call("tray.new", json::object()),
            json({{"err", "There are 32 tray icons already, the most the shell shows at once"}}));
  EXPECT_EQ(tray->shown.shown, static_cast<int>(MAX_TRAY_ICONS));
  EXPECT_TRUE(call("tray.remove_by_id", {{"id", made[1]["id"]}}).contains("ok"));
  EXPECT_TRUE(call("tray.new", json::object()).contains("ok"));
}

// What the setters set is kept on the icon, and the backend hears of it.
TEST_F(TrayIcons, SettersKeepTheValueAndTellTheBackend) {
  const json made = make({{"title", "T"}, {"visible", false}, {"show_menu_on_left_click", false}});
  auto shown = icon(made["rid"]);
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->visible);
  EXPECT_FALSE(shown->menu_on_left_click);
  EXPECT_EQ(tray->shown.folders, std::vector<std::string>{""});  // the default folder, before showing

  const std::uint64_t rid = made["rid"];
  EXPECT_TRUE(call("tray.set_title", {{"rid", rid}, {"title", "New"}}).contains("ok"));
  EXPECT_TRUE(call("tray.set_tooltip", {{"rid", rid}, {"tooltip", "Tip"}}).contains("ok"));
  EXPECT_TRUE(call("tray.set_visible", {{"rid", rid}, {"visible", true}}).contains("ok"));
  EXPECT_TRUE(call("tray.set_icon_as_template", {{"rid", rid}, {"as_template", true}}).contains("ok"));
  EXPECT_TRUE(call("tray.set_temp_dir_path", {{"rid", rid}, {"path", "/run/user/1/x"}}).contains("ok"));
  EXPECT_EQ(shown->title, "New");
  EXPECT_EQ(shown->tooltip, "Tip");
  EXPECT_TRUE(shown->visible);
  EXPECT_TRUE(shown->as_template);
  EXPECT_EQ(tray->shown.folders.back(), "/run/user/1/x");
  EXPECT_EQ(tray->shown.changes, (std::vector<TrayChange>{TrayChange::title, TrayChange::tooltip,
                                                          TrayChange::visible, TrayChange::as_template}));

  // Page menus changing reach only icons with a menu.
  tray->shown.changes.clear();
  tray_menus_changed();
  EXPECT_TRUE(tray->shown.changes.empty());
  const std::uint64_t menu = call("menu.new", {{"id", "m"}})["ok"];
  EXPECT_TRUE(call("tray.set_menu", {{"rid", rid}, {"menu", menu}}).contains("ok"));
  tray_menus_changed();
  EXPECT_EQ(tray->shown.changes, (std::vector<TrayChange>{TrayChange::menu, TrayChange::menu}));
}

// A click goes to the page that made the icon; a menu entry is found only
// inside the icon's own menu.
TEST_F(TrayIcons, ClicksReachTheOwnerAndMenuEntriesAreTheMenusOwn) {
  const std::uint64_t menu = call("menu.new", {{"id", "m"}})["ok"];
  const std::uint64_t item = call("menu.new", {{"kind", "item"}, {"id", "i"}, {"text", "I"}})["ok"];
  const std::uint64_t loose = call("menu.new", {{"kind", "item"}, {"id", "l"}, {"text", "L"}})["ok"];
  ASSERT_TRUE(call("menu.append", {{"rid", menu}, {"item", item}}).contains("ok"));
  const json made = make({{"id", "clicky"}, {"menu", menu}});
  auto shown = icon(made["rid"]);
  ASSERT_TRUE(shown);

  shown->clicked("left", 3, 4);
  ASSERT_EQ(fixture.platform->sent.size(), 1u);
  EXPECT_EQ(fixture.platform->sent[0].target, "main");
  EXPECT_EQ(fixture.platform->sent[0].event.name, TRAY_EVENT);
  EXPECT_EQ(fixture.platform->sent[0].event.payload,
            json({{"id", "clicky"}, {"rid", made["rid"]}, {"button", "left"}, {"x", 3}, {"y", 4}}));

  ASSERT_TRUE(shown->menu_entry(0));
  EXPECT_EQ(shown->menu_entry(0)->rid, menu);
  ASSERT_TRUE(shown->menu_entry(item));
  EXPECT_EQ(shown->menu_entry(item)->id, "i");
  EXPECT_FALSE(shown->menu_entry(loose));
  EXPECT_TRUE(call("resource.close", {{"rid", item}}).contains("ok"));
  EXPECT_FALSE(shown->menu_entry(item));
}

// The picture reaches the backend made small: its longer side at most
// MAX_TRAY_PICTURE_SIDE, the aspect kept, each side at least 1 pixel.
TEST(TrayPicture, LargePicturesAreMadeSmallKeepingTheirAspect) {
  struct Case {
    std::uint32_t width, height, small_width, small_height;
  };
  for (const Case& c : std::vector<Case>{{100, 100, 100, 100},
                                         {256, 10, 256, 10},
                                         {4096, 4096, 256, 256},
                                         {300, 200, 256, 171},
                                         {200, 300, 171, 256},
                                         {4096, 10, 256, 1},
                                         {1, 4096, 1, 256}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const ImageData picture{c.width, c.height, std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 4, 9)};
    const ImageData small = tray_picture(picture);
    EXPECT_EQ(small.width, c.small_width);
    EXPECT_EQ(small.height, c.small_height);
    ASSERT_EQ(small.rgba.size(), std::size_t{small.width} * small.height * 4);
    EXPECT_EQ(small.rgba.front(), 9);
    EXPECT_EQ(small.rgba.back(), 9);
  }
}

// Each pixel of the small picture weights the colours it covers by their
// alpha: a transparent pixel's colour counts for nothing.
TEST(TrayPicture, TransparentPixelsLendNoColour) {
  ImageData picture{512, 1, {}};
  for (std::uint32_t x = 0; x < 512; ++x) {
    const bool red = x % 2 == 0;
    picture.rgba.insert(picture.rgba.end(), {std::uint8_t(red ? 255 : 0), std::uint8_t(red ? 0 : 255), 0,
                                             std::uint8_t(red ? 255 : 0)});
  }
  const ImageData small = tray_picture(picture);
  ASSERT_EQ(small.width, 256u);
  ASSERT_EQ(small.height, 1u);
  for (std::uint32_t x = 0; x < small.width; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(small.rgba[x * 4 + 0], 255);  // only the opaque red counts
    EXPECT_EQ(small.rgba[x * 4 + 1], 0);
    EXPECT_EQ(small.rgba[x * 4 + 3], 128);  // half covered
  }
}

// A picture given to tray.new reaches the backend already small.
TEST_F(TrayIcons, ThePictureReachesTheBackendSmall) {
  const std::uint64_t image = call("image.new", {{"width", 1}, {"height", 1}, {"rgba", "AQIDBA=="}})["ok"];
  make({{"icon", image}});
  ASSERT_TRUE(tray->shown.picture);
  EXPECT_EQ(tray->shown.picture->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace quilby::shell
