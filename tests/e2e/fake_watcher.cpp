/*
 * Serves a StatusNotifierWatcher on the session bus from a dedicated thread that has its own GLib
 * main context and its own connection, so a test can see which tray services register. The
 * constructor starts run(), which connects, exports the object, claims the name and runs the loop,
 * and blocks until on_acquired sets m_owned. on_method appends each registered service under
 * m_mutex and signals m_changed, which the constructor and wait_item wait on. The destructor quits
 * the loop, after which run() releases the name and frees everything.
 */
#include "fake_watcher.hpp"

namespace quilby::e2e {
namespace {

constexpr char kWatcherXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)xml";

}  // namespace

FakeWatcher::FakeWatcher() {
  m_thread = std::thread([this] { run(); });
  std::unique_lock lock(m_mutex);
  // Returns after 10 s even if the name was never acquired; callers check owned().
  m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_owned; });
}

FakeWatcher::~FakeWatcher() {
  if (m_loop != nullptr) g_main_loop_quit(m_loop);
  m_thread.join();
}

bool FakeWatcher::owned() {
  std::lock_guard lock(m_mutex);
  return m_owned;
}

std::optional<std::string> FakeWatcher::wait_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // front() is the earliest registration, and the list is left intact for items().
  if (!m_changed.wait_for(lock, timeout, [&] { return !m_items.empty(); })) return std::nullopt;
  return m_items.front();
}

std::vector<std::string> FakeWatcher::items() {
  std::lock_guard lock(m_mutex);
  return m_items;
}

std::size_t FakeWatcher::alive() {
  std::size_t count = 0;
  // items() copies the list under the lock, so these blocking bus calls run without holding
  // m_mutex; a service that registered twice counts twice.
  for (const std::string& name : items()) count += has_owner(m_bus, name) ? 1 : 0;
  return count;
}

void FakeWatcher::run() {
  GMainContext* context = g_main_context_new();
  // Making this context the thread default ties the connection's and the name's callbacks to this
  // thread's loop.
  g_main_context_push_thread_default(context);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A private connection, rather than the shared one, so closing it here cannot affect other users
  // of the bus.
  m_bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // Static because the registration keeps this pointer after run() returns from this line.
  static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
  g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                    nullptr, nullptr);
  const guint owner = g_bus_own_name_on_connection(m_bus, "org.kde.StatusNotifierWatcher",
                                                   G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired, nullptr,
                                                   this, nullptr);
  m_loop = g_main_loop_new(context, FALSE);
  // Blocks until the destructor quits the loop; the teardown below then runs on this same thread.
  g_main_loop_run(m_loop);
  g_bus_unown_name(owner);
  g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
  g_object_unref(m_bus);
  g_dbus_node_info_unref(node);
  g_main_loop_unref(m_loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void FakeWatcher::on_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<FakeWatcher*>(data);
  std::lock_guard lock(self->m_mutex);
  self->m_owned = true;
  self->m_changed.notify_all();
}

void FakeWatcher::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeWatcher*>(data);
  const gchar* service = nullptr;
  // "&s" borrows the string from parameters; emplace_back copies it before the variant goes away.
  g_variant_get(parameters, "(&s)", &service);
  {
    std::lock_guard lock(self->m_mutex);
    self->m_items.emplace_back(service);
    self->m_changed.notify_all();
  }
  // The method declares no out arguments, so the reply is empty.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GError**, gpointer) {
  // Always claims a host is registered.
  return g_variant_new_boolean(TRUE);
}

bool has_owner(GDBusConnection* bus, const std::string& name) {
  // A failed or timed-out call returns null, which leaves owned FALSE.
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

}  // namespace quilby::e2e
