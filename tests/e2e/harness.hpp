#pragma once
// End-to-end harness: a loopback HTTP server that pages report to, and the
// real program run as a child process on the test's own X display.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quilby::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  Headers headers;
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  Headers headers;
  // When set, the server sends the headers (with the full Content-Length)
  // and this many bytes of the body, waits break_delay, and breaks the
  // connection off: a download that fails midway. With break_when, it breaks
  // as soon as that is ready, break_delay being the longest it waits.
  std::optional<std::size_t> break_after;
  std::chrono::milliseconds break_delay{1000};
  std::shared_future<void> break_when;
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// A libsoup server on 127.0.0.1:port, running in a thread of its own. Every
// page can load /harness.js, which defines report(kind, value): it posts the
// value back to the server, where wait_report() picks it up.
class TestServer {
public:
  explicit TestServer(std::uint16_t port);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string origin() const;  // "http://127.0.0.1:port"
  std::string url(std::string_view path) const;

  void page(std::string path, std::string html, Headers headers = {});
  void route(std::string path, Handler handler);

  // The next report of this kind not yet taken, or nullopt at the timeout.
  std::optional<nlohmann::json> wait_report(std::string_view kind,
                                            std::chrono::milliseconds timeout = 15s);
  std::vector<nlohmann::json> reports(std::string_view kind);
  void clear_reports();
  // How many requests the path has had.
  int hits(std::string_view path);

  struct Impl;

private:
  std::unique_ptr<Impl> m_impl;
};

// The program under test, with a private XDG runtime, data, cache and config
// home that outlive restart(), so that persistence can be checked.
class App {
public:
  explicit App(std::string binary = default_binary(), std::vector<std::string> args = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  static std::string default_binary();

  void start();
  // SIGTERM, then waits; returns the exit status, nullopt if it did not end.
  std::optional<int> stop(std::chrono::milliseconds timeout = 10s);
  void restart();
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  bool running();
  pid_t pid() const { return m_pid; }
  std::string stderr_text();

  // The top-level X window titled "Quilby Portal" of this process.
  std::optional<std::string> wait_window(std::chrono::milliseconds timeout = 15s);
  std::string window_title();
  // Focuses the window and types the keys the way a user would (XTEST).
  void key(std::string_view keys);
  void type(std::string_view text);
  void resize(int width, int height);
  // Process ids of the program's helper processes (web, network, sandbox).
  std::vector<pid_t> descendants() const;
  // Activates one of the application's actions (a menu item) the way the
  // desktop does, over its D-Bus session: works on every display server.
  bool activate_action(const std::string& name, std::optional<std::string> target = std::nullopt);
  // The titles of the menus of the application's menu bar, read from the
  // menu model it publishes on its D-Bus session (org.gtk.Menus); nullopt
  // when the call fails.
  std::optional<std::vector<std::string>> menubar_titles();

  const std::string& data_home() const { return m_data_home; }
  // The private folder that holds the XDG homes; a test may keep files of its
  // own there (a home folder, for instance). Removed with the App.
  const std::string& root() const { return m_root; }
  std::string config_home() const { return m_root + "/config"; }
  // Sets a variable of the program's environment from the next start on.
  void set_env(std::string name, std::string value);
  std::string runtime_dir() const { return m_root + "/runtime"; }

private:
  std::string m_binary;
  std::vector<std::string> m_args;
  std::vector<std::pair<std::string, std::string>> m_env;
  std::string m_root;
  std::string m_data_home;
  pid_t m_pid = -1;
  int m_stderr_fd = -1;
  std::string m_stderr;
  std::optional<int> m_status;
  std::string m_window;
};

// How many visible X windows have a title with "Quilby Portal" in it; nullopt
// when xdotool cannot tell (not installed, no X display).
std::optional<int> count_x_windows();

// Runs a command; returns its standard output (trimmed) and exit status.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv);

// Polls the predicate until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 10s);

bool process_alive(pid_t pid);

// Whether the tests run on a Wayland display (run-on-wayland.sh) rather than
// on X11 (run-on-display.sh). X11 tools (xdotool, XTEST key presses) do not
// work there.
bool on_wayland();

}  // namespace quilby::e2e
