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
// show icons by name only: IconThemePath names the folder, IconName the file
// without ".png". Both are made from a copy of the picture at most 256
// pixels on its longer side, made once when the picture is set: a page's
// 4096-pixel picture would not fit in one bus message, and would cost a
// moment of the UI thread at each reading. The folder is a private one in
// the user's runtime folder, or one the page names with
// tray.set_temp_dir_path, which must lie inside the app's own runtime or
// cache folder; it is opened by descriptor without following links, and
// only it (and the app's folder) is made when missing. Each picture gets a
// new file, because hosts keep icons by name; the previous one is removed,
// and the last one when the icon goes. Files are only ever created, never
// overwritten. A picture whose file cannot be written fails the call and
// changes nothing.
//
// The arguments, ids, registry and limits are portable (tray_icons.hpp); this
// file is the StatusNotifierItem half of each icon. Activate, SecondaryActivate
// and ContextMenu are the left, middle and right clicks; the protocol has no
// double click. A template image (a monochrome icon the system tints, on
// other desktops) has no Linux form: the flag is kept and changes nothing.

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/images.hpp"
#include "shell/gtk/operations.hpp"
#include "shell/tray_icons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilby::shell::gtk {

namespace {

constexpr char WATCHER[] = "org.kde.StatusNotifierWatcher";
constexpr char WATCHER_PATH[] = "/StatusNotifierWatcher";
constexpr char ITEM_PATH[] = "/StatusNotifierItem";
constexpr char ITEM_INTERFACE[] = "org.kde.StatusNotifierItem";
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

// The picture as a panel reads it: ARGB32 in network byte order.
GBytesPtr argb_of(const ImageData& image) {
  std::vector<std::uint8_t> argb(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  return GBytesPtr(g_bytes_new(argb.data(), argb.size()));
}

// A folder descriptor, closed when it goes.
class FolderFd {
public:
  FolderFd() = default;
  explicit FolderFd(int fd) : m_fd(fd) {}
  FolderFd(FolderFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  FolderFd& operator=(FolderFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  ~FolderFd() { reset(); }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

private:
  int m_fd = -1;
};

// The parts of an absolute path, without empty ones and "."; nullopt when
// one is "..", or for a path with a NUL byte.
std::optional<std::vector<std::string>> path_parts(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

// The folders of the app's own that may hold icon files: one in the user's
// runtime folder and the app's cache folder. Each is made (private) when
// missing, inside a folder that must exist.
struct IconFolderBase {
  std::string parent;  // the user's runtime or cache folder
  std::string name;    // the app's folder in it
  std::string path() const { return parent + "/" + name; }
};

std::vector<IconFolderBase> icon_folder_bases(const std::string& identifier) {
  return {{g_get_user_runtime_dir(), "quilby-portal"}, {g_get_user_cache_dir(), identifier}};
}

// Opens a folder for icon files by descriptor, never through a symbolic
// link: `path` must lie strictly inside one of the bases, every folder
// between that base and `path` must exist, and only `path` itself (and the
// base) is made when missing. nullopt for any other path or any failure,
// for the caller to answer with one text that tells nothing about either.
std::optional<std::pair<FolderFd, std::string>> open_icon_folder(std::string_view path,
                                                                 const std::vector<IconFolderBase>& bases) {
  auto parts = path_parts(path);
  if (!parts) return std::nullopt;
  for (const auto& base : bases) {
    auto base_parts = path_parts(base.path());
    if (!base_parts || base_parts->empty() || parts->size() <= base_parts->size() ||
        !std::equal(base_parts->begin(), base_parts->end(), parts->begin())) {
      continue;
    }
    // The user's own runtime or cache folder is taken as the environment
    // names it; from the app's folder on, nothing is followed.
    FolderFd folder(::open(base.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    std::vector<std::string_view> steps{base_parts->back()};
    steps.insert(steps.end(), parts->begin() + static_cast<std::ptrdiff_t>(base_parts->size()), parts->end());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string step(steps[i]);
      const bool made_if_missing = i == 0 || i + 1 == steps.size();
      if (made_if_missing && ::mkdirat(folder.get(), step.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::nullopt;
      }
      FolderFd next(::openat(folder.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return std::nullopt;
      folder = std::move(next);
    }
    return std::pair{std::move(folder), joined(*parts)};
  }
  return std::nullopt;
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

  // Uses the open `folder` from now on and writes the picture there, if
  // there is one. On failure nothing changes; the answer is errno.
  std::expected<void, int> use_folder(FolderFd folder, std::string path, const ImageData* image) {
    std::string name;
    if (image != nullptr) {
      auto written = write(folder.get(), *image);
      if (!written) return std::unexpected(written.error());
      name = std::move(*written);
    }
    close();
    m_folder_fd = std::move(folder);
    m_folder = std::move(path);
    m_name = std::move(name);
    return {};
  }

  // Writes the new picture (none: no file) and removes the previous file.
  // On failure nothing changes; the answer is errno.
  std::expected<void, int> set(const ImageData* image) {
    if (!m_folder_fd) return std::unexpected(EBADF);
    std::string name;
    if (image != nullptr) {
      auto written = write(m_folder_fd.get(), *image);
      if (!written) return std::unexpected(written.error());
      name = std::move(*written);
    }
    remove_file();
    m_name = std::move(name);
    return {};
  }

  void close() {
    remove_file();
    m_folder_fd.reset();
    m_folder.clear();
  }

private:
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
      int code = 0;
      while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          code = n < 0 ? errno : EIO;
          break;
        }
        done += static_cast<gsize>(n);
      }
      if (::close(fd) != 0 && code == 0) code = errno;
      if (code != 0) {
        ::unlinkat(folder, file.c_str(), 0);
        return std::unexpected(code);
      }
      return name;
    }
    return std::unexpected(EEXIST);
  }

  void remove_file() {
    if (m_folder_fd && !m_name.empty()) ::unlinkat(m_folder_fd.get(), (m_name + ".png").c_str(), 0);
    m_name.clear();
  }

  FolderFd m_folder_fd;
  std::string m_folder;
  std::string m_name;
};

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

class GtkTrayIcon final : public TrayIcon {
public:
  using TrayIcon::TrayIcon;
  ~GtkTrayIcon() override { disconnect(); }

  // Connects to the session bus and registers with the watcher.
  Result<> show() override {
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
    // Called at once when the watcher is there, and whenever it comes back.
    m_watch = g_bus_watch_name_on_connection(m_bus.get(), WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             on_watcher_appeared, nullptr, this, nullptr);
    return {};
  }

  void changed(const char* signal, GVariant* arguments = nullptr) {
    if (!m_bus) return;
    g_dbus_connection_emit_signal(m_bus.get(), nullptr, ITEM_PATH, ITEM_INTERFACE, signal, arguments, nullptr);
  }

  void changed(TrayChange change) override {
    switch (change) {
      case TrayChange::title: return changed("NewTitle");
      case TrayChange::tooltip: return changed("NewToolTip");
      case TrayChange::visible: return changed("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
      case TrayChange::menu: return menu_changed();
      case TrayChange::as_template:
      case TrayChange::menu_on_left_click: return;  // read by the host when it asks
    }
  }

  void hide() override { disconnect(); }

  std::string unique_name() const { return m_bus ? g_dbus_connection_get_unique_name(m_bus.get()) : ""; }

  // Uses the folder a page named for icon files; empty: the default one.
  Result<> set_icon_folder(const std::string& path) override {
    const auto bases = icon_folder_bases(core.context().settings.identifier);
    const std::string wanted = path.empty() ? bases.front().path() + "/tray-icons" : path;
    auto folder = open_icon_folder(wanted, bases);
    if (!folder) {
      if (path.empty()) return make_error("The folder " + wanted + " for tray icon files cannot be made or opened");
      return make_error("The folder cannot hold tray icon files: it must be a folder inside " + bases[0].path() +
                        " or " + bases[1].path() + " whose parent folder exists");
    }
    if (auto used = m_file.use_folder(std::move(folder->first), std::move(folder->second),
                                      m_picture.get());
        !used) {
      return file_error(used.error());
    }
    changed("NewIcon");
    return {};
  }

  // Shows a new picture (none: no picture). When its file cannot be
  // written, the call fails and the icon stays as it was.
  Result<> set_picture(std::shared_ptr<const ImageData> picture) override {
    if (auto file = m_file.set(picture.get()); !file) return file_error(file.error());
    m_argb = picture ? argb_of(*picture) : GBytesPtr();
    m_picture = std::move(picture);
    changed("NewIcon");
    return {};
  }

  // Hosts read the menu again.
  void menu_changed() {
    if (!m_bus || !menu) return;
    g_dbus_connection_emit_signal(m_bus.get(), nullptr, MENU_PATH, MENU_INTERFACE, "LayoutUpdated",
                                  g_variant_new("(ui)", ++m_revision, 0), nullptr);
  }

private:
  static std::unexpected<Error> file_error(int code) {
    return make_error(std::string("The tray icon's picture cannot be written to its folder: ") + std::strerror(code));
  }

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
    auto* self = static_cast<GtkTrayIcon*>(data);
    g_dbus_connection_call(bus, WATCHER, WATCHER_PATH, WATCHER, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->unique_name().c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
  }

  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (m_picture) {
      g_variant_builder_add(&list, "(ii@ay)", static_cast<int>(m_picture->width),
                            static_cast<int>(m_picture->height),
                            g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, m_argb.get(), TRUE));
    }
    return g_variant_builder_end(&list);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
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

  // The entry with a dbusmenu id (its handle): the menu itself for 0.
  std::shared_ptr<MenuNode> entry(std::int32_t id) const {
    return id < 0 ? nullptr : menu_entry(static_cast<std::uint64_t>(id));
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
    auto* self = static_cast<GtkTrayIcon*>(data);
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
        activate_detailed_action(static_cast<GtkPlatform&>(core.platform()).application(), node->native_action);
      }
      return;
    }
    node->menus->choose(node->rid, owner);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    const std::string_view name = method;
    const char* button = name == "Activate" ? "left" : name == "SecondaryActivate" ? "middle"
                       : name == "ContextMenu" ? "right" : nullptr;
    if (button != nullptr) {
      gint32 x = 0, y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      self->clicked(button, x, y);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::shared_ptr<const ImageData> m_picture;  // made small for the tray
  GBytesPtr m_argb;                            // it, as a panel reads it
  IconFile m_file;
  GObjectPtr<GDBusConnection> m_bus;
  guint m_object = 0;
  guint m_menu_object = 0;
  guint m_watch = 0;
  std::uint32_t m_revision = 1;
};

// Serves each icon as a StatusNotifierItem.
class GtkTrayBackend final : public TrayBackend {
public:
  std::shared_ptr<TrayIcon> make_icon(AppCore& core, std::string id, std::string owner) override {
    return std::make_shared<GtkTrayIcon>(core, std::move(id), std::move(owner));
  }
};

}  // namespace

void install_tray_ops(GtkPlatform& platform) {
  install_tray_icons(platform.core(), std::make_shared<GtkTrayBackend>());
}

}  // namespace quilby::shell::gtk
