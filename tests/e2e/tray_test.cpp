// Tray icons in the real program, seen from a StatusNotifierItem host: a
// small watcher of the test's own on the test's session bus takes the
// registration, reads the icon's properties as a panel does, and clicks it.

#include "fake_watcher.hpp"
#include "harness.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <tuple>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

namespace quilby::e2e {
namespace {

using nlohmann::json;

// What every test page shares: call(op, args) answers {ok} or {err}; next()
// waits for the next click on a tray icon; fill(value) puts the page's own
// handles where a table from the test names them ("$rid", "$red", ...).
constexpr char kCommon[] = R"js(<!doctype html><meta charset=utf-8><script src=/harness.js></script><script>
const call = (op, args) => quilby.invoke(op, args).then(v => ({ok: v === undefined ? null : v}), e => ({err: String(e)}));
const clicks = [], waiting = [];
const listening = quilby.listen('tray-icon-event', e => { if (waiting.length) waiting.shift()(e.payload); else clicks.push(e.payload); });
const next = () => clicks.length ? Promise.resolve(clicks.shift()) : new Promise(r => waiting.push(r));
const values = {};
const fill = v => typeof v === 'string' && v.startsWith('$') ? values[v.slice(1)]
    : Array.isArray(v) ? v.map(fill)
    : v && typeof v === 'object' ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fill(x)])) : v;
const table = async name => (await fetch('/' + name)).json();
// A picture drawn in red on a transparent canvas, as PNG bytes.
const drawn = async (width, height, draw) => {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  g.fillStyle = 'rgb(255, 0, 0)';
  draw(g);
  return quilby.invoke('image.from_bytes', {bytes: canvas.toDataURL('image/png')});
};
</script>)js";

constexpr char kPage[] = R"js(<script>
(async () => {
  await listening;
  const icon = await quilby.invoke('image.new', {width: 2, height: 1, rgba: [10, 20, 30, 255, 40, 50, 60, 128]});
  const open = await quilby.invoke('menu.new', {kind: 'item', id: 'open', text: 'Open Quilby'});
  const alerts = await quilby.invoke('menu.new', {kind: 'check', id: 'alerts', text: 'Alerts', checked: true});
  const line = await quilby.invoke('menu.new', {kind: 'separator'});
  const more = await quilby.invoke('menu.new', {kind: 'submenu', text: 'More', items: [
      await quilby.invoke('menu.new', {kind: 'item', id: 'help', text: 'Help', enabled: false})]});
  const menu = await quilby.invoke('menu.new', {items: [open, alerts, line, more]});
  let choose;
  const firstChoice = new Promise(r => choose = r);
  await quilby.listen('menu-item-chosen', e => choose(e.payload));
  const made = await call('tray.new', {id: 'quilby', title: 'Quilby Portal', tooltip: 'Balance 184,523.90', icon, menu});
  if (made.ok) {
    Object.assign(values, {rid: made.ok.rid, open});
    const refused = [];
    for (const [op, args] of await table('refusals')) {
      const result = await call(op, fill(args));
      refused.push(result.err ?? 'accepted');
    }
    report('refused', refused);
    report('folder', await call('tray.set_temp_dir_path', {rid: made.ok.rid, path: new URLSearchParams(location.search).get('folder')}));
  }
  report('made', made);
  if (!made.ok) return;
  report('open', open);
  report('left', await next());
  report('middle', await next());
  report('right', await next());
  await quilby.invoke('menu.set_checked', {rid: alerts, checked: false});
  report('unchecked', true);
  report('found', await call('tray.get_by_id', {id: 'quilby'}));
  // The host's menu choice comes after the clicks; removing the icon before
  // it would leave the host's call without a reply.
  report('chosen', await firstChoice);
  report('removed', await call('tray.remove_by_id', {id: 'quilby'}));
  // Icons are not made without end: each holds a bus connection.
  const many = [];
  let refused = null;
  for (let i = 0; i < 40 && refused === null; ++i) {
    const extra = await call('tray.new', {id: 'extra-' + i});
    if (extra.ok) many.push(extra.ok.rid); else refused = extra.err;
  }
  report('many', {made: many.length, refused});
  for (const rid of many) await call('resource.close', {rid});
  // A closed icon's id is free again, and so is the largest id there is.
  report('after-many', await call('tray.new', {id: 'extra-0', icon}));
  report('longest-id', await call('tray.new', {id: 'i'.repeat(4096)}));
})().catch(e => report('failed', String(e)));
</script>)js";

// Each setter, then a click from the host: the host reads what changed
// between two steps.
constexpr char kSetters[] = R"js(<script>
(async () => {
  await listening;
  values.red = await quilby.invoke('image.new', {width: 2, height: 2, rgba: Array(4).fill([255, 0, 0, 255]).flat()});
  // Left half red, right half transparent.
  values.halves = await drawn(4096, 4096, g => g.fillRect(0, 0, 2048, 4096));
  // Red and transparent columns, one pixel wide each.
  values.stripes = await drawn(4096, 1024, g => { for (let x = 0; x < 4096; x += 2) g.fillRect(x, 0, 1, 1024); });
  values.menu = await quilby.invoke('menu.new', {items: [await quilby.invoke('menu.new', {kind: 'item', id: 'pay', text: 'Pay now'})]});
  const made = await call('tray.new', {id: 'setters', title: 'Before'});
  report('made', made);
  values.rid = made.ok.rid;
  for (const [op, args] of await table('steps')) {
    await next();
    report('step', await call(op, fill(args)));
  }
})().catch(e => report('failed', String(e)));
</script>)js";

// A panel's Quit in the tray menu: the app quits while it answers the
// panel's calls.
constexpr char kQuit[] = R"js(<script>
(async () => {
  await listening;
  const icon = await drawn(4096, 4096, g => g.fillRect(0, 0, 4096, 4096));
  const menu = await quilby.invoke('menu.create_default');
  const quit = await quilby.invoke('menu.get', {rid: menu, id: 'quit'});
  report('made', await call('tray.new', {id: 'quitting', icon, menu}));
  report('quit', quit);
})().catch(e => report('failed', String(e)));
</script>)js";

// Large pictures, set again and again once the host clicks.
constexpr char kLarge[] = R"js(<script>
(async () => {
  await listening;
  const pictures = [await drawn(4096, 4096, g => g.fillRect(0, 0, 4096, 2048)),
                    await drawn(4096, 4096, g => g.fillRect(0, 0, 2048, 4096))];
  const made = await call('tray.new', {id: 'large', icon: pictures[0]});
  report('made', made);
  await next();
  const results = [];
  for (let i = 1; i <= 16; ++i) results.push(await call('tray.set_icon', {rid: made.ok.rid, icon: pictures[i % 2]}));
  report('done', results);
})().catch(e => report('failed', String(e)));
</script>)js";

class TrayTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder = app.runtime_dir() + "/quilby-portal/icons";
    open("/tray?folder=" + folder, kPage);
  }
  // The portal's first page sends the window to this page of the staging
  // portal, where the page API is open.
  void open(const std::string& target, std::string_view page) {
    portal.page("/", "<!doctype html><script>location.href = 'http://127.0.0.1:47802" + target + "';</script>");
    staging.page(target.substr(0, target.find('?')), std::string(kCommon) + std::string(page));
  }
  void serve_table(const std::string& name, const json& rows) {
    staging.route("/" + name, [text = rows.dump()](const HttpRequest&) {
      return HttpResponse{200, "application/json", text, {}};
    });
  }
  json expect_report(std::string_view kind) {
    auto value = staging.wait_report(kind, 30s);
    if (!value) {
      ADD_FAILURE() << "no report " << kind << "\n" << json(staging.reports("failed")).dump() << app.stderr_text();
      return nullptr;
    }
    return *value;
  }
  // The one answer to a folder tray.set_temp_dir_path cannot use.
  std::string folder_refused() const {
    return "The folder cannot hold tray icon files: it must be a folder inside " + app.runtime_dir() +
           "/quilby-portal or " + app.root() + "/cache/app.quilby.portal whose parent folder exists";
  }

  TestServer portal{47801};
  TestServer staging{47802};
  App app;
  std::string folder;
};

GVariant* call(GDBusConnection* bus, const std::string& service, const char* interface, const char* method,
               GVariant* args, const char* reply) {
  return g_dbus_connection_call_sync(bus, service.c_str(), "/StatusNotifierItem", interface, method, args,
                                     reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                     nullptr, nullptr);
}

// The picture in a PNG file, as RGBA bytes.
std::vector<std::uint8_t> png_pixels(const std::string& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (pixbuf == nullptr) return {};
  std::vector<std::uint8_t> out;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      const guint8* pixel = pixels + y * stride + x * channels;
      out.insert(out.end(), pixel, pixel + channels);
    }
  }
  g_object_unref(pixbuf);
  return out;
}

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// An item's properties as a panel reads them, all at once.
class ItemProperties {
public:
  ItemProperties(GDBusConnection* bus, const std::string& service) {
    GError* error = nullptr;
    GVariant* all = g_dbus_connection_call_sync(bus, service.c_str(), "/StatusNotifierItem",
                                                "org.freedesktop.DBus.Properties", "GetAll",
                                                g_variant_new("(s)", "org.kde.StatusNotifierItem"),
                                                G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                &error);
    if (all == nullptr) {
      m_error = error != nullptr ? error->message : "no reply";
      g_clear_error(&error);
      return;
    }
    m_props = g_variant_get_child_value(all, 0);
    g_variant_unref(all);
  }
  ~ItemProperties() {
    if (m_props != nullptr) g_variant_unref(m_props);
  }
  ItemProperties(const ItemProperties&) = delete;
  ItemProperties& operator=(const ItemProperties&) = delete;

  // Empty when the panel could read them.
  const std::string& error() const { return m_error; }
  // A text or object path; "(missing)" when there is none.
  std::string text(const char* name) const {
    GVariant* value = lookup(name);
    if (value == nullptr) return "(missing)";
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "(not a text)";
    g_variant_unref(value);
    return text;
  }
  std::optional<bool> flag(const char* name) const {
    GVariant* value = lookup(name);
    if (value == nullptr) return std::nullopt;
    const bool flag = g_variant_get_boolean(value);
    g_variant_unref(value);
    return flag;
  }
  // The tooltip's text.
  std::string tooltip() const {
    GVariant* value = lookup("ToolTip");
    if (value == nullptr) return "(missing)";
    const gchar* text = nullptr;
    g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &text, nullptr);
    std::string result = text;
    g_variant_unref(value);
    return result;
  }
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
  };
  std::vector<Pixmap> pixmaps() const {
    std::vector<Pixmap> out;
    GVariant* list = lookup("IconPixmap");
    if (list == nullptr) return out;
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      Pixmap pixmap;
      GVariant* bytes = nullptr;
      g_variant_get_child(list, i, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
      gsize size = 0;
      const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
      pixmap.argb.assign(data, data + size);
      g_variant_unref(bytes);
      out.push_back(std::move(pixmap));
    }
    g_variant_unref(list);
    return out;
  }

private:
  GVariant* lookup(const char* name) const {
    return m_props == nullptr ? nullptr : g_variant_lookup_value(m_props, name, nullptr);
  }
  GVariant* m_props = nullptr;
  std::string m_error;
};

// The names of the signals an item sends, as a panel receives them; they
// are delivered in this thread's main context.
class SignalLog {
public:
  SignalLog(GDBusConnection* bus, const std::string& service) : m_bus(bus) {
    m_subscription = g_dbus_connection_signal_subscribe(
        bus, service.c_str(), nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*, gpointer data) {
          static_cast<SignalLog*>(data)->m_names.emplace_back(name);
        },
        this, nullptr);
  }
  ~SignalLog() { g_dbus_connection_signal_unsubscribe(m_bus, m_subscription); }
  SignalLog(const SignalLog&) = delete;
  SignalLog& operator=(const SignalLog&) = delete;

  // Waits until `name` has come, then answers every signal since the last
  // take(); empty when it did not come.
  std::vector<std::string> take(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    const bool came = wait_until([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return std::ranges::find(m_names, name) != m_names.end();
    }, timeout);
    std::vector<std::string> names = std::move(m_names);
    m_names.clear();
    return came ? names : std::vector<std::string>{};
  }

private:
  GDBusConnection* m_bus;
  guint m_subscription = 0;
  std::vector<std::string> m_names;
};

std::vector<std::uint8_t> repeated(std::initializer_list<std::uint8_t> pixel, std::size_t count) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), pixel);
  return out;
}

TEST_F(TrayTest, AnIconRegistersServesItsPropertiesAndMenuAndReportsClicks) {
  // Folders around the app's own that a page must not reach: a link out of
  // the app's runtime folder, a file there, and a user's home.
  const std::string base = app.runtime_dir() + "/quilby-portal", cache = app.root() + "/cache/app.quilby.portal";
  const std::string outside = app.root() + "/outside", home = app.root() + "/home";
  for (const auto& made : {base, outside, home + "/.ssh"}) std::filesystem::create_directories(made);
  std::filesystem::create_directory_symlink(outside, base + "/out");
  { std::ofstream(base + "/file") << "x"; }
  const std::string long_text(4097, 't');
  const std::vector<std::pair<json, std::string>> refusals = {
      {{"tray.new", 5}, "Invalid arguments for tray.new: expected an object"},
      {{"tray.new", {{"id", 5}}}, "Invalid arguments for tray.new: \"id\" must be a string or null"},
      {{"tray.new", {{"visible", "yes"}}}, "Invalid arguments for tray.new: \"visible\" must be true or false"},
      {{"tray.new", {{"menu", "$open"}}}, "No menu with the id $open"},
      {{"tray.new", {{"id", "quilby"}}}, "A tray icon with the id \"quilby\" exists already"},
      {{"tray.set_title", {{"rid", "a"}, {"title", "x"}}},
       "Invalid arguments for tray.set_title: \"rid\" must be a tray icon's handle"},
      {{"tray.set_title", {{"rid", 99999}, {"title", "x"}}}, "No tray icon with the id 99999"},
      // Numbers that are no handles are never converted (1e300 overflowed
      // the conversion; 1.5 was read as handle 1).
      {{"tray.set_title", {{"rid", 1e300}, {"title", "x"}}},
       "Invalid arguments for tray.set_title: \"rid\" must be a tray icon's handle"},
      {{"tray.set_title", {{"rid", -1e300}, {"title", "x"}}},
       "Invalid arguments for tray.set_title: \"rid\" must be a tray icon's handle"},
      {{"tray.set_menu", {{"rid", "$rid"}, {"menu", 1e300}}}, "No menu with the id 1e+300"},
      {{"tray.set_menu", {{"rid", "$rid"}, {"menu", 1.5}}}, "No menu with the id 1.5"},
      {{"tray.set_visible", {{"rid", "$rid"}}}, "Invalid arguments for tray.set_visible: \"visible\" must be true or false"},
      {{"tray.set_icon", {{"rid", "$rid"}, {"icon", 99999}}}, "No image with the id 99999"},
      // Texts of a few KiB at most: a 1 MiB id held by the shell, or a
      // title too large for one bus message, is refused.
      {{"tray.new", {{"id", long_text}}}, "Invalid arguments for tray.new: \"id\" is longer than 4096 bytes"},
      {{"tray.new", {{"title", long_text}}}, "Invalid arguments for tray.new: \"title\" is longer than 4096 bytes"},
      {{"tray.new", {{"tooltip", long_text}}}, "Invalid arguments for tray.new: \"tooltip\" is longer than 4096 bytes"},
      {{"tray.set_title", {{"rid", "$rid"}, {"title", long_text}}},
       "Invalid arguments for tray.set_title: \"title\" is longer than 4096 bytes"},
      {{"tray.set_tooltip", {{"rid", "$rid"}, {"tooltip", long_text}}},
       "Invalid arguments for tray.set_tooltip: \"tooltip\" is longer than 4096 bytes"},
      {{"tray.get_by_id", {{"id", long_text}}}, "Invalid arguments for tray.get_by_id: \"id\" is longer than 4096 bytes"},
      {{"tray.remove_by_id", {{"id", long_text}}},
       "Invalid arguments for tray.remove_by_id: \"id\" is longer than 4096 bytes"},
      // Folders for icon files: only inside the app's own, never through a
      // link, with no folders made on the way; one answer for every other
      // path, whatever is there.
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", "icons"}}},
       "Invalid arguments for tray.set_temp_dir_path: \"path\" must be an absolute path"},
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", home + "/.ssh/authorized_keys"}}}, folder_refused()},
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", home + "/.config/autostart"}}}, folder_refused()},
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", "/"}}}, folder_refused()},
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", base}}}, folder_refused()},
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", cache + "/"}}}, folder_refused()},
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", base + "/../../home/.ssh"}}}, folder_refused()},
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", base + "/out"}}}, folder_refused()},
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", base + "/out/icons"}}}, folder_refused()},
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", base + "/file"}}}, folder_refused()},
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", base + "/missing/icons"}}}, folder_refused()},
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", base + "/nul" + '\0' + "x"}}}, folder_refused()},
  };
  json rows = json::array(), expected = json::array();
  for (const auto& [row, error] : refusals) {
    rows.push_back(row);
    expected.push_back(error);
  }
  serve_table("refusals", rows);

  auto watcher = std::make_unique<FakeWatcher>();
  ASSERT_TRUE(watcher->owned());
  app.start();
  EXPECT_EQ(expect_report("made")["ok"]["id"], "quilby");
  // Bad arguments are refused, and the icon is as it was (checked below).
  const json open = expect_report("open");
  json refused = expect_report("refused");
  ASSERT_EQ(refused.size(), expected.size()) << refused.dump();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const std::string want = std::regex_replace(expected[i].get<std::string>(), std::regex("\\$open"), open.dump());
    EXPECT_EQ(refused[i], want) << rows[i].dump().substr(0, 200);
  }
  // Nothing was made or changed outside the app's folders.
  EXPECT_EQ(files_in(outside), std::vector<std::string>{});
  EXPECT_EQ(files_in(home + "/.ssh"), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(home + "/.config"));
  EXPECT_FALSE(std::filesystem::exists(base + "/missing"));
  EXPECT_FALSE(std::filesystem::exists(base + "/nul"));
  EXPECT_TRUE(std::filesystem::is_regular_file(base + "/file"));
  EXPECT_EQ(expect_report("folder"), json({{"ok", nullptr}}));
  auto service = watcher->wait_item();
  ASSERT_TRUE(service) << app.stderr_text();

  // The panel restarts: the icon registers with the watcher that comes up.
  watcher.reset();
  watcher = std::make_unique<FakeWatcher>();
  ASSERT_TRUE(watcher->owned());
  EXPECT_EQ(watcher->wait_item(), service);

  GVariant* all = call(watcher->bus(), *service, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
  ASSERT_NE(all, nullptr);
  GVariant* props = g_variant_get_child_value(all, 0);
  GVariantDict dict;
  g_variant_dict_init(&dict, props);
  const gchar* text = nullptr;
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "Id", "&s", &text));
  EXPECT_STREQ(text, "quilby");
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "Title", "&s", &text));
  EXPECT_STREQ(text, "Quilby Portal");
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "Status", "&s", &text));
  EXPECT_STREQ(text, "Active");
  GVariant* tooltip = g_variant_dict_lookup_value(&dict, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_NE(tooltip, nullptr);
  GVariant* tip = g_variant_get_child_value(tooltip, 2);
  EXPECT_STREQ(g_variant_get_string(tip, nullptr), "Balance 184,523.90");
  GVariant* pixmaps = g_variant_dict_lookup_value(&dict, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  gsize size = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  // ARGB32 in network byte order.
  EXPECT_EQ(std::vector<std::uint8_t>(argb, argb + size),
            (std::vector<std::uint8_t>{255, 10, 20, 30, 128, 40, 50, 60}));
  // The same picture as a file, in the folder the page named, for hosts
  // that take icons by name.
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "IconThemePath", "&s", &text));
  EXPECT_EQ(text, folder);
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "IconName", "&s", &text));
  const std::string icon_name = text;
  EXPECT_EQ(files_in(folder), std::vector<std::string>{icon_name + ".png"});
  EXPECT_EQ(png_pixels(folder + "/" + icon_name + ".png"),
            (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 128}));
  for (GVariant* v : {bytes, pixmaps, tip, tooltip, props, all}) g_variant_unref(v);
  g_variant_dict_clear(&dict);

  // The menu as a host reads it.
  auto read_layout = [&] {
    GVariant* layout = g_dbus_connection_call_sync(
        watcher->bus(), service->c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (layout == nullptr) return std::string();
    gchar* printed = g_variant_print(layout, FALSE);
    std::string result = printed;
    g_free(printed);
    g_variant_unref(layout);
    return result;
  };
  const std::string layout = read_layout();
  for (const char* expected : {"'label': <'Open Quilby'>", "'toggle-type': <'checkmark'>", "'toggle-state': <1>",
                               "'type': <'separator'>", "'children-display': <'submenu'>",
                               "'label': <'Help'>, 'enabled': <false>"}) {
    EXPECT_NE(layout.find(expected), std::string::npos) << expected << " in " << layout;
  }
  int layout_updates = 0;
  const guint subscription = g_dbus_connection_signal_subscribe(
      watcher->bus(), service->c_str(), "com.canonical.dbusmenu", "LayoutUpdated", "/MenuBar", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        ++*static_cast<int*>(data);
      },
      &layout_updates, nullptr);

  // The host reports a left, a middle and a right click.
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
    GVariant* reply = call(watcher->bus(), *service, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 5, 6), nullptr);
    ASSERT_NE(reply, nullptr) << method;
    g_variant_unref(reply);
  }
  const json left = expect_report("left");
  EXPECT_EQ(left["button"], "left");
  EXPECT_EQ(left["id"], "quilby");
  EXPECT_EQ(left["x"], 5);
  EXPECT_EQ(expect_report("middle")["button"], "middle");
  EXPECT_EQ(expect_report("right")["button"], "right");

  // The page unchecks an item: hosts are told to read the menu again, and
  // read it changed. The signal is delivered in this thread's main context.
  expect_report("unchecked");
  EXPECT_TRUE(wait_until([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return layout_updates > 0;
  }, 10s));
  g_dbus_connection_signal_unsubscribe(watcher->bus(), subscription);
  const std::string changed = read_layout();
  EXPECT_NE(changed.find("'toggle-state': <0>"), std::string::npos) << changed;

  // A choice in the menu.
  GError* error = nullptr;
  GVariant* clicked = g_dbus_connection_call_sync(
      watcher->bus(), service->c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", open.get<int>(), "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(clicked, nullptr) << (error ? error->message : "") << "\n" << app.stderr_text();
  g_variant_unref(clicked);

  EXPECT_TRUE(expect_report("found")["ok"].is_number());
  EXPECT_EQ(expect_report("chosen")["id"], "open");
  EXPECT_EQ(expect_report("removed"), json({{"ok", true}}));
  EXPECT_EQ(expect_report("many"),
            json({{"made", 32}, {"refused", "There are 32 tray icons already, the most the shell shows at once"}}));
  EXPECT_EQ(expect_report("after-many")["ok"]["id"], "extra-0");
  EXPECT_EQ(expect_report("longest-id")["ok"]["id"], std::string(4096, 'i'));
  // Removed: its name is gone from the bus, so every host drops it, and its
  // file is gone from the folder.
  EXPECT_TRUE(wait_until([&] { return !has_owner(watcher->bus(), *service); }, 10s));
  EXPECT_EQ(files_in(folder), std::vector<std::string>{});
  // The last icon's file, in the default folder, goes when the app quits.
  const std::string default_folder = app.runtime_dir() + "/quilby-portal/tray-icons";
  EXPECT_EQ(files_in(default_folder).size(), 1u);
  EXPECT_EQ(app.stop(5s), 0);
  EXPECT_EQ(files_in(default_folder), std::vector<std::string>{});
}

TEST_F(TrayTest, WithoutAWatcherThereIsNoTray) {
  app.start();
  EXPECT_EQ(expect_report("made"),
            json({{"err", "There is no system tray on this desktop: no org.kde.StatusNotifierWatcher on the session bus"}}));
}

// Each setter as a panel sees it: the signal that tells it to read again,
// and the properties it then reads.
TEST_F(TrayTest, SettersChangeWhatAPanelReads) {
  const std::string cache_folder = app.root() + "/cache/app.quilby.portal/tray";
  const std::string default_folder = app.runtime_dir() + "/quilby-portal/tray-icons";
  using Properties = const ItemProperties&;
  struct Step {
    json call;                 // [operation, arguments]
    json answer;               // {ok} or {err}
    const char* signal;        // the signal that tells panels, if any
    std::function<void(Properties)> check;
    std::function<void()> before = {};
  };
  const std::string longest(4096, 't');
  const auto red = repeated({255, 255, 0, 0}, 4);
  std::string icon_name;
  const std::vector<Step> steps = {
      {{"tray.set_title", {{"rid", "$rid"}, {"title", "Due today"}}}, {{"ok", nullptr}}, "NewTitle",
       [](Properties p) { EXPECT_EQ(p.text("Title"), "Due today"); }},
      {{"tray.set_title", {{"rid", "$rid"}, {"title", longest}}}, {{"ok", nullptr}}, "NewTitle",
       [&](Properties p) { EXPECT_EQ(p.text("Title"), longest); }},
      {{"tray.set_tooltip", {{"rid", "$rid"}, {"tooltip", "Balance 0.00"}}}, {{"ok", nullptr}}, "NewToolTip",
       [](Properties p) { EXPECT_EQ(p.tooltip(), "Balance 0.00"); }},
      {{"tray.set_visible", {{"rid", "$rid"}, {"visible", false}}}, {{"ok", nullptr}}, "NewStatus",
       [](Properties p) { EXPECT_EQ(p.text("Status"), "Passive"); }},
      {{"tray.set_visible", {{"rid", "$rid"}, {"visible", true}}}, {{"ok", nullptr}}, "NewStatus",
       [](Properties p) { EXPECT_EQ(p.text("Status"), "Active"); }},
      {{"tray.set_menu", {{"rid", "$rid"}, {"menu", "$menu"}}}, {{"ok", nullptr}}, "LayoutUpdated",
       [](Properties p) {
         EXPECT_EQ(p.text("Menu"), "/MenuBar");
         EXPECT_EQ(p.flag("ItemIsMenu"), true);
       }},
      {{"tray.set_show_menu_on_left_click", {{"rid", "$rid"}, {"show", false}}}, {{"ok", nullptr}}, nullptr,
       [](Properties p) { EXPECT_EQ(p.flag("ItemIsMenu"), false); }},
      // A small picture goes as it is, as pixels and as a file.
      {{"tray.set_icon", {{"rid", "$rid"}, {"icon", "$red"}}}, {{"ok", nullptr}}, "NewIcon",
       [&](Properties p) {
         const auto pixmaps = p.pixmaps();
         ASSERT_EQ(pixmaps.size(), 1u);
         EXPECT_EQ(std::tuple(pixmaps[0].width, pixmaps[0].height, pixmaps[0].argb), std::tuple(2, 2, red));
         EXPECT_EQ(p.text("IconThemePath"), default_folder);
         icon_name = p.text("IconName");
         EXPECT_EQ(files_in(default_folder), std::vector<std::string>{icon_name + ".png"});
       }},
      {{"tray.set_icon_as_template", {{"rid", "$rid"}, {"as_template", true}}}, {{"ok", nullptr}}, nullptr,
       [&](Properties p) {
         EXPECT_EQ(p.pixmaps().size(), 1u);
         EXPECT_EQ(p.text("IconName"), icon_name);
       }},
      // Large pictures go on the bus at most 256 pixels on the longer side,
      // in proportion, each pixel the average of the pixels it stands for.
      {{"tray.set_icon", {{"rid", "$rid"}, {"icon", "$halves"}}}, {{"ok", nullptr}}, "NewIcon",
       [&](Properties p) {
         const auto pixmaps = p.pixmaps();
         ASSERT_EQ(pixmaps.size(), 1u);
         std::vector<std::uint8_t> row = repeated({255, 255, 0, 0}, 128);
         const auto clear = repeated({0, 0, 0, 0}, 128);
         row.insert(row.end(), clear.begin(), clear.end());
         std::vector<std::uint8_t> expected;
         for (int y = 0; y < 256; ++y) expected.insert(expected.end(), row.begin(), row.end());
         EXPECT_EQ(std::tuple(pixmaps[0].width, pixmaps[0].height), std::tuple(256, 256));
         EXPECT_TRUE(pixmaps[0].argb == expected);
         // The file holds the same small picture.
         const std::string name = p.text("IconName");
         EXPECT_EQ(files_in(default_folder), std::vector<std::string>{name + ".png"});
         GdkPixbuf* file = gdk_pixbuf_new_from_file((default_folder + "/" + name + ".png").c_str(), nullptr);
         ASSERT_NE(file, nullptr);
         EXPECT_EQ(std::tuple(gdk_pixbuf_get_width(file), gdk_pixbuf_get_height(file)), std::tuple(256, 256));
         g_object_unref(file);
       }},
      // Red and transparent columns average to red at half alpha: a
      // transparent pixel's colour does not darken the red.
      {{"tray.set_icon_with_as_template", {{"rid", "$rid"}, {"icon", "$stripes"}, {"as_template", false}}},
       {{"ok", nullptr}}, "NewIcon",
       [](Properties p) {
         const auto pixmaps = p.pixmaps();
         ASSERT_EQ(pixmaps.size(), 1u);
         EXPECT_EQ(std::tuple(pixmaps[0].width, pixmaps[0].height), std::tuple(256, 64));
         EXPECT_TRUE(pixmaps[0].argb == repeated({128, 255, 0, 0}, 256 * 64))
             << "first pixel " << json(std::vector<int>(pixmaps[0].argb.begin(), pixmaps[0].argb.begin() + 4));
       }},
      // A folder inside the app's cache folder: made, and the picture moves
      // there.
      {{"tray.set_temp_dir_path", {{"rid", "$rid"}, {"path", cache_folder}}}, {{"ok", nullptr}}, "NewIcon",
       [&](Properties p) {
         EXPECT_EQ(p.text("IconThemePath"), cache_folder);
         EXPECT_EQ(files_in(cache_folder), std::vector<std::string>{p.text("IconName") + ".png"});
         EXPECT_EQ(files_in(default_folder), std::vector<std::string>{});
       }},
      {{"tray.set_icon", {{"rid", "$rid"}, {"icon", nullptr}}}, {{"ok", nullptr}}, "NewIcon",
       [&](Properties p) {
         EXPECT_EQ(p.pixmaps().size(), 0u);
         EXPECT_EQ(p.text("IconName"), "");
         EXPECT_EQ(files_in(cache_folder), std::vector<std::string>{});
       }},
      // The folder is gone: the picture cannot be written, the call says so
      // and the icon stays as it was.
      {{"tray.set_icon", {{"rid", "$rid"}, {"icon", "$red"}}},
       {{"err", "The tray icon's picture cannot be written to its folder: No such file or directory"}}, nullptr,
       [&](Properties p) {
         EXPECT_EQ(p.pixmaps().size(), 0u);
         EXPECT_EQ(p.text("IconName"), "");
       },
       [&] { std::filesystem::remove(cache_folder); }},
  };
  json table = json::array();
  for (const Step& step : steps) table.push_back(step.call);
  serve_table("steps", table);
  open("/setters", kSetters);

  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  app.start();
  ASSERT_TRUE(expect_report("made")["ok"].is_object());
  auto service = watcher.wait_item();
  ASSERT_TRUE(service) << app.stderr_text();
  {
    ItemProperties before(watcher.bus(), *service);
    ASSERT_EQ(before.error(), "");
    EXPECT_EQ(before.text("Title"), "Before");
    EXPECT_EQ(before.text("Menu"), "/");
    EXPECT_EQ(before.pixmaps().size(), 0u);
  }
  SignalLog signals(watcher.bus(), *service);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.call.dump().substr(0, 120));
    if (step.before) step.before();
    GVariant* click = call(watcher.bus(), *service, "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 1, 1), nullptr);
    ASSERT_NE(click, nullptr);
    g_variant_unref(click);
    EXPECT_EQ(expect_report("step"), step.answer);
    if (step.signal != nullptr) {
      EXPECT_EQ(signals.take(step.signal), std::vector<std::string>{step.signal});
    }
    ItemProperties properties(watcher.bus(), *service);
    ASSERT_EQ(properties.error(), "");
    step.check(properties);
  }
  // The failure was answered to the page, and the program wrote nothing of
  // its own about it.
  EXPECT_EQ(app.stderr_text().find("tray icon"), std::string::npos) << app.stderr_text();
}

// The flush before an icon's connection closes: a panel chooses Quit in the
// tray menu while it still waits for large replies (the icon's properties).
// The app quits at once, and closes the icon's connection; every reply
// queued until then still reaches the panel, the Quit call's own included.
TEST_F(TrayTest, QuitFromTheTrayMenuAnswersThePanelFirst) {
  open("/quit", kQuit);
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  app.start();
  ASSERT_TRUE(expect_report("made")["ok"].is_object());
  const json quit = expect_report("quit");
  ASSERT_TRUE(quit["rid"].is_number()) << quit.dump();
  auto service = watcher.wait_item();
  ASSERT_TRUE(service) << app.stderr_text();

  struct Pending {
    GMainLoop* loop;
    int left;
    std::vector<std::string> errors;
  };
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Pending pending{g_main_loop_new(context, FALSE), 0, {}};
  auto done = [](GObject* bus, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
    } else {
      pending->errors.emplace_back(error->message);
      g_error_free(error);
    }
    if (--pending->left == 0) g_main_loop_quit(pending->loop);
  };
  for (int i = 0; i < 24; ++i, ++pending.left) {
    g_dbus_connection_call(watcher.bus(), service->c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                           "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, done, &pending);
  }
  ++pending.left;
  g_dbus_connection_call(watcher.bus(), service->c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", quit["rid"].get<int>(), "clicked", g_variant_new_int32(0), 0u),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, done, &pending);
  g_main_loop_run(pending.loop);
  g_main_loop_unref(pending.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  EXPECT_EQ(pending.errors, std::vector<std::string>{});
  EXPECT_EQ(app.wait_exit(20s), 0);
  EXPECT_FALSE(has_owner(watcher.bus(), *service));
}

// Setting a large picture again and again keeps the UI's main loop
// answering: the picture is made small once, cheaply. The panel's reading
// of a property is served by the main loop, so its delay is the loop's.
TEST_F(TrayTest, LargePicturesKeepTheMainLoopAnswering) {
  open("/large", kLarge);
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  app.start();
  ASSERT_TRUE(expect_report("made")["ok"].is_object());
  auto service = watcher.wait_item();
  ASSERT_TRUE(service) << app.stderr_text();

  std::atomic<bool> stop = false;
  std::atomic<long> slowest_ms = 0, readings = 0;
  std::thread panel([&] {
    while (!stop) {
      const auto start = Clock::now();
      GVariant* title = g_dbus_connection_call_sync(
          watcher.bus(), service->c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), nullptr, G_DBUS_CALL_FLAGS_NONE, 20000,
          nullptr, nullptr);
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (title != nullptr) g_variant_unref(title);
      slowest_ms = std::max(slowest_ms.load(), ms);
      ++readings;
      std::this_thread::sleep_for(5ms);
    }
  });
  GVariant* click = call(watcher.bus(), *service, "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 1, 1), nullptr);
  if (click != nullptr) g_variant_unref(click);
  readings = 0;
  const json done = expect_report("done");
  stop = true;
  panel.join();
  EXPECT_EQ(done, json(std::vector<json>(16, json{{"ok", nullptr}})));
  // The panel read while the page set its pictures.
  EXPECT_GE(readings.load(), 2);
  EXPECT_LT(slowest_ms.load(), 300) << "the main loop was blocked";
}

}  // namespace
}  // namespace quilby::e2e
