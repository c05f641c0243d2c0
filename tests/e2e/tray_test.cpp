// Tray icons in the real program, seen from a StatusNotifierItem host: a
// small watcher of the test's own on the test's session bus takes the
// registration, reads the icon's properties as a panel does, and clicks it.

#include "harness.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quilby::e2e {
namespace {

using nlohmann::json;

constexpr char kWatcherXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)xml";

// org.kde.StatusNotifierWatcher on the session bus, served from a thread of
// its own; it records the services that register.
class FakeWatcher {
public:
  FakeWatcher() {
    m_thread = std::thread([this] { run(); });
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, 10s, [&] { return m_owned; });
  }
  ~FakeWatcher() {
    if (m_loop != nullptr) g_main_loop_quit(m_loop);
    m_thread.join();
  }

  std::optional<std::string> wait_item(std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return !m_items.empty(); })) return std::nullopt;
    return m_items.front();
  }
  GDBusConnection* bus() const { return m_bus; }
  bool owned() {
    std::lock_guard lock(m_mutex);
    return m_owned;
  }

private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    m_bus = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    const guint owner = g_bus_own_name_on_connection(m_bus, "org.kde.StatusNotifierWatcher",
                                                     G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired, nullptr,
                                                     this, nullptr);
    m_loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(m_loop);
    g_bus_unown_name(owner);
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(m_loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    std::lock_guard lock(self->m_mutex);
    self->m_owned = true;
    self->m_changed.notify_all();
  }
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    {
      std::lock_guard lock(self->m_mutex);
      self->m_items.emplace_back(service);
      self->m_changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GError**, gpointer) {
    return g_variant_new_boolean(TRUE);
  }

  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_owned = false;
  std::vector<std::string> m_items;
  GDBusConnection* m_bus = nullptr;
  GMainLoop* m_loop = nullptr;
};

constexpr char kPage[] = R"js(<!doctype html><meta charset=utf-8><script src=/harness.js></script><script>
(async () => {
  const call = (op, args) => quilby.invoke(op, args).then(v => ({ok: v === undefined ? null : v}), e => ({err: String(e)}));
  const queue = [], waiting = [];
  await quilby.listen('tray-icon-event', e => { if (waiting.length) waiting.shift()(e.payload); else queue.push(e.payload); });
  const next = () => queue.length ? Promise.resolve(queue.shift()) : new Promise(r => waiting.push(r));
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
    const rid = made.ok.rid, refused = [];
    for (const [op, args] of [['tray.new', 5], ['tray.new', {id: 5}], ['tray.new', {visible: 'yes'}],
                              ['tray.new', {menu: open}], ['tray.new', {id: 'quilby'}],
                              ['tray.set_title', {rid: 'a', title: 'x'}], ['tray.set_title', {rid: 99999, title: 'x'}],
                              ['tray.set_visible', {rid}], ['tray.set_icon', {rid, icon: 99999}],
                              ['tray.set_temp_dir_path', {rid, path: 'icons'}]]) {
      const result = await call(op, args);
      refused.push(result.err ?? 'accepted');
    }
    report('refused', refused);
    report('folder', await call('tray.set_temp_dir_path', {rid, path: new URLSearchParams(location.search).get('folder')}));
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
  report('after-many', await call('tray.new', {id: 'again', icon}));
})().catch(e => report('failed', String(e)));
</script>)js";

class TrayTest : public ::testing::Test {
protected:
  static std::string make_folder() {
    char name[] = "/tmp/quilby-tray-test-XXXXXX";
    return std::string(mkdtemp(name)) + "/icons";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(folder).parent_path(), ignored);
  }
  void SetUp() override {
    portal.page("/", "<!doctype html><script>location.href = 'http://127.0.0.1:47802/tray?folder=" + folder +
                         "';</script>");
    staging.page("/tray", kPage);
  }
  json expect_report(std::string_view kind) {
    auto value = staging.wait_report(kind, 20s);
    if (!value) {
      ADD_FAILURE() << "no report " << kind << "\n" << json(staging.reports("failed")).dump() << app.stderr_text();
      return nullptr;
    }
    return *value;
  }

  std::string folder = make_folder();
  TestServer portal{47801};
  TestServer staging{47802};
  App app;
};

GVariant* call(GDBusConnection* bus, const std::string& service, const char* interface, const char* method,
               GVariant* args, const char* reply) {
  return g_dbus_connection_call_sync(bus, service.c_str(), "/StatusNotifierItem", interface, method, args,
                                     reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                     nullptr, nullptr);
}

bool has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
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

TEST_F(TrayTest, AnIconRegistersServesItsPropertiesAndMenuAndReportsClicks) {
  auto watcher = std::make_unique<FakeWatcher>();
  ASSERT_TRUE(watcher->owned());
  app.start();
  EXPECT_EQ(expect_report("made")["ok"]["id"], "quilby");
  // Bad arguments are refused, and the icon is as it was (checked below).
  const json open = expect_report("open");
  EXPECT_EQ(expect_report("refused"),
            json({"Invalid arguments for tray.new: expected an object",
                  "Invalid arguments for tray.new: \"id\" must be a string or null",
                  "Invalid arguments for tray.new: \"visible\" must be true or false",
                  "No menu with the id " + open.dump(),
                  "A tray icon with the id \"quilby\" exists already",
                  "Invalid arguments for tray.set_title: \"rid\" must be a tray icon's handle",
                  "No tray icon with the id 99999",
                  "Invalid arguments for tray.set_visible: \"visible\" must be true or false",
                  "No image with the id 99999",
                  "Invalid arguments for tray.set_temp_dir_path: \"path\" must be an absolute path"}));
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
  EXPECT_EQ(expect_report("after-many")["ok"]["id"], "again");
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

}  // namespace
}  // namespace quilby::e2e
