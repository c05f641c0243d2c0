#pragma once
// A StatusNotifierWatcher of the test's own on the session bus, as a panel
// serves it: it takes the registrations of tray icons and records their
// services, and reads the bus as a panel would.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quilby::e2e {

// org.kde.StatusNotifierWatcher, served from a thread of its own on a bus
// connection of its own.
class FakeWatcher {
public:
  // Waits (up to 10 s) until the name is owned; owned() says whether it was.
  FakeWatcher();
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  bool owned();
  // The first service that registered, waiting for one up to `timeout`.
  std::optional<std::string> wait_item(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Every service that registered, in order.
  std::vector<std::string> items();
  // How many of them are still on the bus: the icons a panel would show.
  std::size_t alive();
  GDBusConnection* bus() const { return m_bus; }

private:
  void run();
  static void on_acquired(GDBusConnection*, const gchar*, gpointer data);
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GError**, gpointer);

  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_owned = false;
  std::vector<std::string> m_items;
  GDBusConnection* m_bus = nullptr;
  GMainLoop* m_loop = nullptr;
};

// Whether `name` has an owner on the bus.
bool has_owner(GDBusConnection* bus, const std::string& name);

}  // namespace quilby::e2e
