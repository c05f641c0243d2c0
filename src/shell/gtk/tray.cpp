// Tray icons on Linux: StatusNotifierItem, spoken over D-Bus with GDBus.
//
// Each icon opens a connection of its own to the session bus, so that it has
// a bus name of its own: it serves org.kde.StatusNotifierItem at
// /StatusNotifierItem there and registers that name with the
// org.kde.StatusNotifierWatcher, which tells the panels (the hosts). Closing
// the connection removes the icon from every host and leaves nothing on the
// bus. When a watcher appears later (a panel restarts), the icon registers
// again.
//
// The icon's menu, a page menu (page_menus.hpp), is served at /MenuBar as
// com.canonical.dbusmenu: each entry's id there is its handle, the root is 0.
// The layout is read from the page's menu at each request, and hosts are
// told to read it again whenever a page menu changes (tray_menus_changed).
// Choosing an item sends the same event as in a window's menus.
//
// The picture travels as IconPixmap, and also as a PNG file for hosts that
// show icons by name only: IconThemePath names the folder (the page's, set
// with tray.set_temp_dir_path, or a private one in the user's runtime
// folder), IconName the file without ".png". Each picture gets a new file,
// because hosts keep icons by name; the previous one is removed, and the
// last one when the icon goes. Files are only ever created, never
// overwritten, so a folder the page names cannot cost the user a file.
//
// Clicks reach the page that made the icon as the event TRAY_EVENT:
// {id, rid, button: "left" | "middle" | "right", x, y}. The protocol has no
// double click. A template image (a monochrome icon the system tints, on
// other desktops) has no Linux form: the flag is kept and changes nothing.

#include "shell/builtins.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/images.hpp"
#include "shell/page_images.hpp"
#include "shell/page_menus.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace quilby::shell::gtk {

void install_tray_icons(GtkPlatform& platform);
void tray_menus_changed();
void remove_tray_icons();

namespace {

using nlohmann::json;

constexpr char WATCHER[] = "org.kde.StatusNotifierWatcher";
constexpr char WATCHER_PATH[] = "/StatusNotifierWatcher";
constexpr char ITEM_PATH[] = "/StatusNotifierItem";
constexpr char ITEM_INTERFACE[] = "org.kde.StatusNotifierItem";
constexpr char TRAY_EVENT[] = "tray-icon-event";
constexpr char MENU_PATH[] = "/MenuBar";
constexpr char MENU_INTERFACE[] = "com.canonical.dbusmenu";

constexpr char MENU_XML[] = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  </interface>
</node>)xml";

constexpr char ITEM_XML[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
  return node->interfaces[0];
}

GDBusInterfaceInfo* menu_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(MENU_XML, nullptr);
  return node->interfaces[0];
}

// The icon's picture as a PNG file in a folder, for hosts that want a path.
class IconFile {
public:
  IconFile() = default;
  IconFile(const IconFile&) = delete;
  IconFile& operator=(const IconFile&) = delete;
  ~IconFile() { close(); }

  const std::string& folder() const { return m_folder; }
  // The file's name without ".png"; empty while there is none.
  const std::string& name() const { return m_name; }

  // Uses `folder` from now on (created, private, if missing) and writes the
  // picture there, if there is one. On failure nothing changes.
  Result<> use_folder(const std::string& folder, const ImageData* image) {
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return folder_error(folder, errno);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return folder_error(folder, errno);
    std::string name;
    if (image != nullptr) {
      auto written = write(fd, *image);
      if (!written) {
        ::close(fd);
        return folder_error(folder, written.error());
      }
      name = std::move(*written);
    }
    close();
    m_fd = fd;
    m_folder = folder;
    m_name = std::move(name);
    return {};
  }

  // Writes the new picture (none: no file) and removes the previous file.
  Result<> set(const ImageData* image) {
    if (m_fd < 0) return make_error("There is no folder for the tray icon's files");
    std::string name;
    if (image != nullptr) {
      auto written = write(m_fd, *image);
      if (!written) return folder_error(m_folder, written.error());
      name = std::move(*written);
    }
    remove_file();
    m_name = std::move(name);
    return {};
  }

  void close() {
    remove_file();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_folder.clear();
  }

private:
  static std::unexpected<Error> folder_error(const std::string& folder, int code) {
    return make_error("The folder " + folder + " cannot hold tray icon files: " + std::strerror(code));
  }

  // A file of a new name, created exclusively: returns its name without
  // ".png", or errno.
  static std::expected<std::string, int> write(int folder, const ImageData& image) {
    GBytesPtr png(gdk_texture_save_to_png_bytes(texture_for(image).get()));
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(png.get(), &size));
    static std::uint64_t counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "quilby-tray-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
      const std::string file = name + ".png";
      const int fd = ::openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return std::unexpected(errno);
      gsize done = 0;
      while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<gsize>(n);
      }
      const int code = done == size ? 0 : errno != 0 ? errno : EIO;
      if (::close(fd) != 0 || code != 0) {
        ::unlinkat(folder, file.c_str(), 0);
        return std::unexpected(code != 0 ? code : EIO);
      }
      return name;
    }
    return std::unexpected(EEXIST);
  }

  void remove_file() {
    if (m_fd >= 0 && !m_name.empty()) ::unlinkat(m_fd, (m_name + ".png").c_str(), 0);
    m_name.clear();
  }

  int m_fd = -1;
  std::string m_folder;
  std::string m_name;
};

// Where icon files go until a page names a folder: private, in the user's
// runtime folder.
std::string default_icon_folder() {
  GCharPtr path(g_build_filename(g_get_user_runtime_dir(), "quilby-portal", "tray-icons", nullptr));
  return path.get();
}

class TrayIcon;
// The icons on the bus, told when page menus change. Main thread only.
// Each icon has a bus connection of its own: a page gets only so many.
constexpr std::size_t MAX_TRAY_ICONS = 32;

std::set<TrayIcon*>& live_icons() {
  static std::set<TrayIcon*> icons;
  return icons;
}

// An entry's properties as dbusmenu names them.
GVariant* entry_properties(const MenuNode& node) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (node.type == MenuNodeType::Separator) {
    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&props);
  }
  if (node.type != MenuNodeType::Menu) {
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(node.text.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(node.enabled));
  }
  if (node.is_container()) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  }
  if (node.type == MenuNodeType::Check) {
    g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(node.checked ? 1 : 0));
  }
  return g_variant_builder_end(&props);
}

GVariant* layout_of(const MenuNode& node, std::int32_t id, int depth) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (const auto& entry : node.entries) {
      g_variant_builder_add(&children, "v", layout_of(*entry, static_cast<std::int32_t>(entry->rid), depth - 1));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, entry_properties(node), &children);
}

void activate_native(GtkApplication* app, const std::string& detailed) {
  char* name = nullptr;
  GVariant* target = nullptr;
  if (!g_action_parse_detailed_name(detailed.c_str(), &name, &target, nullptr)) return;
  std::string_view action = name;
  if (action.starts_with("app.")) action.remove_prefix(4);
  g_action_group_activate_action(G_ACTION_GROUP(app), std::string(action).c_str(), target);
  if (target != nullptr) g_variant_unref(target);
  g_free(name);
}

class TrayIcon final : public Resource {
public:
  TrayIcon(AppCore& core, std::string id, std::string owner)
      : m_core(core), id(std::move(id)), owner(std::move(owner)) {}
  ~TrayIcon() override { disconnect(); }
  std::string_view kind() const override { return "tray"; }
  void closed() override { disconnect(); }

  // Connects to the session bus and registers with the watcher.
  Result<> connect() {
    GErrorOut error;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.ptr()));
    if (!address) return make_error(std::string("There is no session bus: ") + error.message());
    m_bus.reset(g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.ptr()));
    if (!m_bus) return make_error(std::string("The session bus cannot be reached: ") + error.message());
    if (!watcher_present()) {
      disconnect();
      return make_error("There is no system tray on this desktop: no " + std::string(WATCHER) +
                        " on the session bus");
    }
    static const GDBusInterfaceVTable vtable{on_method, on_get_property, nullptr, {}};
    m_object = g_dbus_connection_register_object(m_bus.get(), ITEM_PATH, item_interface(), &vtable, this,
                                                 nullptr, error.ptr());
    static const GDBusInterfaceVTable menu_vtable{on_menu_method, on_menu_property, nullptr, {}};
    if (m_object != 0) {
      m_menu_object = g_dbus_connection_register_object(m_bus.get(), MENU_PATH, menu_interface(), &menu_vtable,
                                                        this, nullptr, error.ptr());
    }
    if (m_object == 0 || m_menu_object == 0) {
      disconnect();
      return make_error(std::string("The tray icon cannot be served: ") + error.message());
    }
    live_icons().insert(this);
    // Called at once when the watcher is there, and whenever it comes back.
    m_watch = g_bus_watch_name_on_connection(m_bus.get(), WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             on_watcher_appeared, nullptr, this, nullptr);
    return {};
  }

  void changed(const char* signal, GVariant* arguments = nullptr) {
    if (!m_bus) return;
    g_dbus_connection_emit_signal(m_bus.get(), nullptr, ITEM_PATH, ITEM_INTERFACE, signal, arguments, nullptr);
  }

  std::string unique_name() const { return m_bus ? g_dbus_connection_get_unique_name(m_bus.get()) : ""; }

  // The folder for icon files; empty: the default one.
  Result<> set_icon_folder(const std::string& folder) {
    auto used = m_file.use_folder(folder.empty() ? default_icon_folder() : folder,
                                  icon ? &icon->data() : nullptr);
    if (!used) return used;
    changed("NewIcon");
    return {};
  }

  void set_picture(std::shared_ptr<const Image> picture) {
    icon = std::move(picture);
    // The pixmap is enough for most hosts: without a folder or with a full
    // disk, the icon still changes.
    if (auto file = m_file.set(icon ? &icon->data() : nullptr); !file) {
      g_warning("%s", file.error().message.c_str());
    }
    changed("NewIcon");
  }

  // Hosts read the menu again.
  void menu_changed() {
    if (!m_bus || !menu) return;
    g_dbus_connection_emit_signal(m_bus.get(), nullptr, MENU_PATH, MENU_INTERFACE, "LayoutUpdated",
                                  g_variant_new("(ui)", ++m_revision, 0), nullptr);
  }

  AppCore& m_core;
  std::string id;
  std::string owner;
  std::uint64_t rid = 0;
  std::string title;
  std::string tooltip;
  bool visible = true;
  bool as_template = false;
  bool menu_on_left_click = true;
  std::shared_ptr<const Image> icon;
  std::shared_ptr<MenuNode> menu;

private:
  bool watcher_present() {
    GVariant* reply = g_dbus_connection_call_sync(m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", WATCHER), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
    return present;
  }

  void disconnect() {
    live_icons().erase(this);
    m_file.close();
    if (!m_bus) return;
    if (m_watch != 0) g_bus_unwatch_name(m_watch);
    if (m_object != 0) g_dbus_connection_unregister_object(m_bus.get(), m_object);
    if (m_menu_object != 0) g_dbus_connection_unregister_object(m_bus.get(), m_menu_object);
    m_watch = m_object = m_menu_object = 0;
    // Replies still queued go out first: closing takes precedence over them,
    // and an icon removed from its own menu's handler would leave the host's
    // call without an answer.
    g_dbus_connection_flush_sync(m_bus.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(m_bus.get(), nullptr, nullptr);
    m_bus.reset();
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    g_dbus_connection_call(bus, WATCHER, WATCHER_PATH, WATCHER, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->unique_name().c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
  }

  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (icon) {
      const ImageData& image = icon->data();
      // ARGB32 in network byte order.
      std::vector<std::uint8_t> argb(image.rgba.size());
      for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        argb[i] = image.rgba[i + 3];
        argb[i + 1] = image.rgba[i];
        argb[i + 2] = image.rgba[i + 1];
        argb[i + 3] = image.rgba[i + 2];
      }
      g_variant_builder_add(&list, "(ii@ay)", static_cast<int>(image.width), static_cast<int>(image.height),
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&list);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    const std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(self->id.c_str());
    if (property == "Title") return g_variant_new_string(self->title.c_str());
    if (property == "Status") return g_variant_new_string(self->visible ? "Active" : "Passive");
    if (property == "IconName") return g_variant_new_string(self->m_file.name().c_str());
    if (property == "IconThemePath") {
      const char* folder = self->m_file.folder().c_str();
      return g_variant_new_string(self->m_file.name().empty() ? "" : folder);
    }
    if (property == "IconPixmap") return self->pixmaps();
    if (property == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->tooltip.c_str(), "");
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(self->menu && self->menu_on_left_click);
    if (property == "Menu") return g_variant_new_object_path(self->menu ? MENU_PATH : "/");
    return nullptr;
  }

  // The entry with a dbusmenu id: the menu itself for 0.
  std::shared_ptr<MenuNode> entry(std::int32_t id) const {
    if (!menu || menu->is_closed) return nullptr;
    if (id == 0) return menu;
    auto node = m_core.bridge().resources().find<MenuNode>(static_cast<std::uint64_t>(id), owner);
    return node && !node->is_closed && menu->contains(*node) ? node : nullptr;
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError**, gpointer) {
    const std::string_view property = name;
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  static void on_menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    const std::string_view name = method;
    if (name == "GetLayout") {
      gint32 parent = 0, depth = -1;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
      auto node = self->entry(parent);
      if (!node) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                   "No such menu entry");
        return;
      }
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", self->m_revision, layout_of(*node, parent, depth)));
    } else if (name == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(parameters, "(ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_loop(ids, "i", &id)) {
        if (auto node = self->entry(id)) g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(*node));
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      auto node = self->entry(id);
      GVariant* props = node ? g_variant_ref_sink(entry_properties(*node)) : nullptr;
      GVariant* value = props ? g_variant_lookup_value(props, property, nullptr) : nullptr;
      if (props != nullptr) g_variant_unref(props);
      if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                   "No such menu entry or property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
      g_variant_unref(value);
    } else if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&s@vu)", &id, &event, nullptr, nullptr);
      if (std::string_view(event) == "clicked") self->choose(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (std::string_view(event) == "clicked") self->choose(id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else if (name == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    }
  }

  void choose(std::int32_t id) {
    auto node = entry(id);
    if (!node || id == 0) return;
    if (!node->native_action.empty()) {
      if (node->enabled) {
        activate_native(static_cast<GtkPlatform&>(m_core.platform()).application(), node->native_action);
      }
      return;
    }
    node->menus->choose(node->rid, owner);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    const std::string_view name = method;
    const char* button = name == "Activate" ? "left" : name == "SecondaryActivate" ? "middle"
                       : name == "ContextMenu" ? "right" : nullptr;
    if (button != nullptr) {
      gint32 x = 0, y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      json payload = {{"id", self->id}, {"rid", self->rid}, {"button", button}, {"x", x}, {"y", y}};
      (void)self->m_core.platform().emit_to(self->owner, PageEvent{TRAY_EVENT, std::move(payload)});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  IconFile m_file;
  GObjectPtr<GDBusConnection> m_bus;
  guint m_object = 0;
  guint m_menu_object = 0;
  guint m_watch = 0;
  std::uint32_t m_revision = 1;
};

// The icons by id, for tray.get_by_id and tray.remove_by_id.
struct TrayRegistry {
  std::map<std::string, std::weak_ptr<TrayIcon>, std::less<>> by_id;
  std::uint64_t next = 0;

  std::shared_ptr<TrayIcon> find(const std::string& id, const std::string& owner) {
    auto found = by_id.find(id);
    if (found == by_id.end()) return nullptr;
    auto icon = found->second.lock();
    return icon && icon->owner == owner ? icon : nullptr;
  }
};

const json* member(const BuiltinCall& call, std::string_view name) {
  const json& args = call.request.args;
  if (!args.is_object()) return nullptr;
  auto found = args.find(name);
  return found == args.end() || found->is_null() ? nullptr : &*found;
}

Result<std::shared_ptr<TrayIcon>> icon_arg(const BuiltinCall& call) {
  const json* rid = member(call, "rid");
  if (auto n = rid == nullptr ? std::nullopt : builtin::whole_number(*rid, 1, builtin::MAX_SAFE_INTEGER)) {
    const auto id = static_cast<std::uint64_t>(*n);
    if (auto icon = call.core.bridge().resources().find<TrayIcon>(id, call.caller.webview_label)) return icon;
    return make_error("No tray icon with the id " + std::to_string(id));
  }
  return make_error(builtin::invalid_args(call.request.operation, "\"rid\" must be a tray icon's handle"));
}

Result<bool> flag_arg(const BuiltinCall& call, std::string_view name) {
  const json* value = member(call, name);
  if (value == nullptr || !value->is_boolean()) {
    return make_error(builtin::member_problem(call.request.operation, name, "must be true or false"));
  }
  return value->get<bool>();
}

// An optional text: a string, or null for none.
Result<std::string> text_arg(const BuiltinCall& call, std::string_view name) {
  const json* value = member(call, name);
  if (value == nullptr) return std::string();
  if (!value->is_string()) {
    return make_error(builtin::member_problem(call.request.operation, name, "must be a string or null"));
  }
  return value->get<std::string>();
}
Result<std::shared_ptr<const Image>> image_member(const BuiltinCall& call, std::string_view name) {
  if (member(call, name) == nullptr) return std::shared_ptr<const Image>();
  auto image = image_arg(call, name);
  if (!image) return std::unexpected(image.error());
  return std::shared_ptr<const Image>(*image);
}

Result<std::shared_ptr<MenuNode>> menu_member(const BuiltinCall& call) {
  const json* value = member(call, "menu");
  if (value == nullptr) return std::shared_ptr<MenuNode>();
  std::shared_ptr<MenuNode> menu;
  if (auto n = builtin::whole_number(*value, 1, builtin::MAX_SAFE_INTEGER)) {
    menu = call.core.bridge().resources().find<MenuNode>(static_cast<std::uint64_t>(*n),
                                                         call.caller.webview_label);
  }
  if (!menu || menu->is_closed || menu->type != MenuNodeType::Menu) {
    return make_error("No menu with the id " + value->dump());
  }
  return menu;
}

using Setter = std::function<Result<>(BuiltinCall&, TrayIcon&)>;

void add_setter(Bridge& bridge, std::string_view op, Setter set) {
  bridge.set_builtin(op, [set = std::move(set)](BuiltinCall& call) {
    auto icon = icon_arg(call);
    if (!icon) return call.responder.reject(icon.error().message);
    if (auto done = set(call, **icon); !done) return call.responder.reject(done.error().message);
    call.responder.resolve(nullptr);
  });
}

}  // namespace

void install_tray_icons(GtkPlatform& platform) {
  Bridge& bridge = platform.core().bridge();
  auto registry = std::make_shared<TrayRegistry>();
  bridge.set_builtin("tray.new", [registry](BuiltinCall& call) {
    const json& args = call.request.args;
    if (!args.is_null() && !args.is_object()) {
      return call.responder.reject(builtin::invalid_args(call.request.operation, "expected an object"));
    }
    auto id = text_arg(call, "id");
    auto title = text_arg(call, "title");
    auto tooltip = text_arg(call, "tooltip");
    auto image = image_member(call, "icon");
    auto menu = menu_member(call);
    for (const Error* error : {id ? nullptr : &id.error(), title ? nullptr : &title.error(),
                               tooltip ? nullptr : &tooltip.error(), image ? nullptr : &image.error(),
                               menu ? nullptr : &menu.error()}) {
      if (error != nullptr) return call.responder.reject(error->message);
    }
    std::string name = id->empty() ? "tray-" + std::to_string(++registry->next) : *id;
    if (auto existing = registry->by_id.find(name);
        existing != registry->by_id.end() && !existing->second.expired()) {
      return call.responder.reject("A tray icon with the id " + json(name).dump() + " exists already");
    }
    if (live_icons().size() >= MAX_TRAY_ICONS) {
      return call.responder.reject("There are " + std::to_string(MAX_TRAY_ICONS) +
                                   " tray icons already, the most the shell shows at once");
    }
    auto icon = std::make_shared<TrayIcon>(call.core, name, call.caller.webview_label);
    icon->title = *title;
    icon->tooltip = *tooltip;
    icon->icon = *image;
    icon->menu = *menu;
    for (auto [flag, target] : {std::pair{"visible", &icon->visible}, std::pair{"icon_as_template", &icon->as_template},
                                std::pair{"show_menu_on_left_click", &icon->menu_on_left_click}}) {
      if (member(call, flag) == nullptr) continue;
      auto value = flag_arg(call, flag);
      if (!value) return call.responder.reject(value.error().message);
      *target = *value;
    }
    // A page with no room, or gone already, gets no bus connection at all.
    if (auto room = call.core.bridge().resources().check_room(call.caller, icon->kind(), 0); !room) {
      return call.responder.reject(room.error().message);
    }
    if (auto folder = icon->set_icon_folder(""); !folder) g_warning("%s", folder.error().message.c_str());
    if (auto connected = icon->connect(); !connected) return call.responder.reject(connected.error().message);
    auto rid = call.core.bridge().resources().add(icon, call.caller);
    if (!rid) return call.responder.reject(rid.error().message);
    icon->rid = *rid;
    registry->by_id.insert_or_assign(name, icon);
    call.responder.resolve(json{{"rid", icon->rid}, {"id", name}});
  });
  bridge.set_builtin("tray.get_by_id", [registry](BuiltinCall& call) {
    auto id = builtin::string_arg(call, "id");
    if (!id) return call.responder.reject(id.error().message);
    auto icon = registry->find(*id, call.caller.webview_label);
    call.responder.resolve(icon ? json(icon->rid) : json());
  });
  bridge.set_builtin("tray.remove_by_id", [registry](BuiltinCall& call) {
    auto id = builtin::string_arg(call, "id");
    if (!id) return call.responder.reject(id.error().message);
    auto icon = registry->find(*id, call.caller.webview_label);
    if (icon) call.core.bridge().resources().close(icon->rid);
    call.responder.resolve(icon != nullptr);
  });
  add_setter(bridge, "tray.set_icon", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto image = image_member(call, "icon");
    if (!image) return std::unexpected(image.error());
    icon.set_picture(*image);
    return {};
  });
  add_setter(bridge, "tray.set_icon_as_template", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto flag = flag_arg(call, "as_template");
    if (!flag) return std::unexpected(flag.error());
    icon.as_template = *flag;
    return {};
  });
  add_setter(bridge, "tray.set_icon_with_as_template", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto image = image_member(call, "icon");
    if (!image) return std::unexpected(image.error());
    auto flag = flag_arg(call, "as_template");
    if (!flag) return std::unexpected(flag.error());
    icon.as_template = *flag;
    icon.set_picture(*image);
    return {};
  });
  add_setter(bridge, "tray.set_menu", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto menu = menu_member(call);
    if (!menu) return std::unexpected(menu.error());
    icon.menu = *menu;
    icon.menu_changed();
    return {};
  });
  add_setter(bridge, "tray.set_show_menu_on_left_click", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto flag = flag_arg(call, "show");
    if (!flag) return std::unexpected(flag.error());
    icon.menu_on_left_click = *flag;
    return {};
  });
  add_setter(bridge, "tray.set_temp_dir_path", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto path = text_arg(call, "path");
    if (!path) return std::unexpected(path.error());
    if (!path->empty() && !g_path_is_absolute(path->c_str())) {
      return make_error(builtin::member_problem(call.request.operation, "path", "must be an absolute path"));
    }
    return icon.set_icon_folder(*path);
  });
  add_setter(bridge, "tray.set_title", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto title = text_arg(call, "title");
    if (!title) return std::unexpected(title.error());
    icon.title = *title;
    icon.changed("NewTitle");
    return {};
  });
  add_setter(bridge, "tray.set_tooltip", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto tooltip = text_arg(call, "tooltip");
    if (!tooltip) return std::unexpected(tooltip.error());
    icon.tooltip = *tooltip;
    icon.changed("NewToolTip");
    return {};
  });
  add_setter(bridge, "tray.set_visible", [](BuiltinCall& call, TrayIcon& icon) -> Result<> {
    auto flag = flag_arg(call, "visible");
    if (!flag) return std::unexpected(flag.error());
    icon.visible = *flag;
    icon.changed("NewStatus", g_variant_new("(s)", icon.visible ? "Active" : "Passive"));
    return {};
  });
}

void tray_menus_changed() {
  for (TrayIcon* icon : live_icons()) icon->menu_changed();
}

void remove_tray_icons() {
  const std::set<TrayIcon*> icons = live_icons();
  for (TrayIcon* icon : icons) icon->closed();
}

}  // namespace quilby::shell::gtk
