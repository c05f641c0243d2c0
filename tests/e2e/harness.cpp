/*
 * Supports end-to-end tests. A libsoup HTTP server runs on its own thread and GMainContext. It
 * serves registered routes and /harness.js, and collects /report posts into per-kind queues that
 * test threads wait on through one mutex and condition variable. App launches the program under
 * test with posix_spawn, giving it a private XDG tree and a rewritten environment, and captures
 * its stderr through a non-blocking pipe. Free helpers shell out to gdbus and xdotool or read
 * /proc. The server constructor blocks until its thread has either started listening or failed.
 * Window and input methods need a started App and cache the window id until the next start.
 */
#include "harness.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quilby::e2e {
namespace {

// Script that each page can load: report() posts {kind, value} as JSON to /report and turns an
// undefined value into null. keepalive lets the post finish even if the page unloads right after
// calling it.
constexpr char kHarnessJs[] = R"js(
window.report = function (kind, value) {
  return fetch('/report', {method: 'POST', keepalive: true,
                           headers: {'Content-Type': 'application/json'},
                           body: JSON.stringify({kind: kind, value: value === undefined ? null : value})});
};
)js";

// Bytes are cast to unsigned char before std::tolower, so bytes above 127 never reach it as
// negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Matches names case-insensitively, and the first header in arrival order wins. An absent header
// yields an empty string, which cannot be told apart from a header sent empty.
std::string HttpRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return {};
}

// State shared by the server thread and test threads. mutex guards routes, pending, all_reports,
// hits, start_error and started. changed is signalled for each stored report and once when startup
// ends.
struct TestServer::Impl {
  std::uint16_t port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Handler, std::less<>> routes;
  // pending holds reports that wait_report has not yet taken, front first. all_reports keeps every
  // report until clear_reports.
  std::map<std::string, std::deque<nlohmann::json>, std::less<>> pending;
  std::map<std::string, std::vector<nlohmann::json>, std::less<>> all_reports;
  std::map<std::string, int, std::less<>> hits;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  std::thread thread;
  std::string start_error;
  bool started = false;

  // Runs on the server thread for each request. It copies the request into an HttpRequest and asks
  // respond() for the answer, then either hands the connection to break_off or fills in libsoup's
  // response.
  static void on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                         gpointer data) {
    auto* self = static_cast<Impl*>(data);
    HttpRequest request;
    request.method = soup_server_message_get_method(message);
    request.path = path;
    GUri* uri = soup_server_message_get_uri(message);
    if (const char* query = g_uri_get_query(uri)) request.query = query;
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    if (body && body->length > 0) {
      // Flattening gives one contiguous GBytes for the whole body; an empty body skips this and
      // leaves request.body empty.
      GBytes* bytes = soup_message_body_flatten(body);
      gsize size = 0;
      const auto* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      request.body.assign(data_ptr, size);
      g_bytes_unref(bytes);
    }
    SoupMessageHeaders* in = soup_server_message_get_request_headers(message);
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, in);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      request.headers.emplace_back(name, value);
    }

    HttpResponse response = self->respond(request);
    if (response.break_after) {
      break_off(message, response);
      return;
    }
    SoupMessageHeaders* out = soup_server_message_get_response_headers(message);
    // Set before the handler's headers: replace overwrites, so a handler can still send its own
    // Cache-Control.
    soup_message_headers_replace(out, "Cache-Control", "no-store");
    for (const auto& [key, header_value] : response.headers) {
      soup_message_headers_replace(out, key.c_str(), header_value.c_str());
    }
    soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
    // The body is copied because response is a local that dies when this function returns.
    soup_server_message_set_response(message, response.content_type.c_str(), SOUP_MEMORY_COPY,
                                     response.body.data(), response.body.size());
  }

  // Takes the connection from the server and writes the response by hand:
  // the headers promise the whole body, part of it follows, and a moment
  // later the connection closes.
  static void break_off(SoupServerMessage* message, const HttpResponse& response) {
    // The status line always says "Partial", whatever the code. Content-Length promises the full
    // body. Example: break_after 10 with a 100-byte body announces 100 bytes, writes 10, then
    // closes. A break_after larger than the body is clamped to the body's size.
    std::string raw = "HTTP/1.1 " + std::to_string(response.status) + " Partial\r\n" +
                      "Content-Type: " + response.content_type + "\r\n" +
                      "Content-Length: " + std::to_string(response.body.size()) + "\r\n" +
                      "Cache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [key, value] : response.headers) raw += key + ": " + value + "\r\n";
    raw += "\r\n";
    raw += response.body.substr(0, std::min(*response.break_after, response.body.size()));
    // Stealing detaches the connection from libsoup, so the server writes nothing of its own. The
    // stream now belongs to this code and is released by the thread below.
    GIOStream* stream = soup_server_message_steal_connection(message);
    // A detached thread keeps the wait from blocking the server's main loop. Everything it uses is
    // captured by value because message and response do not outlive this call.
    std::thread([stream, raw = std::move(raw), delay = response.break_delay,
                 when = response.break_when] {
      GOutputStream* out = g_io_stream_get_output_stream(stream);
      g_output_stream_write_all(out, raw.data(), raw.size(), nullptr, nullptr, nullptr);
      g_output_stream_flush(out, nullptr, nullptr);
      // wait_for returns as soon as the future is ready, or after delay at the latest. Without a
      // future, the thread sleeps the whole delay.
      if (when.valid()) {
        when.wait_for(delay);
      } else {
        std::this_thread::sleep_for(delay);
      }
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }).detach();
  }

  HttpResponse respond(const HttpRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      ++hits[request.path];
      if (request.path == "/report" && request.method == "POST") {
        // With exceptions off, bad JSON parses to a discarded value that fails is_object. Such
        // posts are dropped but still get 204. A missing "value" becomes null through operator[].
        auto value = nlohmann::json::parse(request.body, nullptr, false);
        if (value.is_object() && value.contains("kind") && value["kind"].is_string()) {
          const std::string kind = value["kind"];
          pending[kind].push_back(value["value"]);
          all_reports[kind].push_back(value["value"]);
          // notify_all wakes every waiter, and each one rechecks the queue for its own kind.
          changed.notify_all();
        }
        return HttpResponse{204, "text/plain", "", {}};
      }
      if (request.path == "/harness.js") {
        return HttpResponse{200, "text/javascript", kHarnessJs,
                            {{"Cross-Origin-Resource-Policy", "cross-origin"}}};
      }
      if (auto it = routes.find(request.path); it != routes.end()) handler = it->second;
    }
    if (handler) return handler(request);
    return HttpResponse{404, "text/plain", "not found", {}};
  }

  // Pushing the context as thread default makes the server attach its sources to this context
  // rather than the global one. listen is retried every 200ms while the address is in use, for up
  // to 120s. Any other error, or reaching the deadline, ends the retries.
  void run() {
    g_main_context_push_thread_default(context);
    server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, on_request, this, nullptr);
    GInetAddress* address = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* socket_address = g_inet_socket_address_new(address, port);
    GError* error = nullptr;
    // Another run on this machine may still hold the port: wait for it.
    bool ok = false;
    // Example: if the port is held for 3s, about 15 attempts fail before one succeeds.
    const auto deadline = Clock::now() + 120s;
    while (true) {
      ok = soup_server_listen(server, socket_address, static_cast<SoupServerListenOptions>(0),
                              &error);
      if (ok || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE) ||
          Clock::now() >= deadline) {
        break;
      }
      g_clear_error(&error);
      std::this_thread::sleep_for(200ms);
    }
    g_object_unref(socket_address);
    g_object_unref(address);
    {
      std::lock_guard lock(mutex);
      if (!ok) {
        start_error = error ? error->message : "listen failed";
        g_clear_error(&error);
      }
      // started is set on failure too, so the constructor wakes in both cases.
      started = true;
      changed.notify_all();
    }
    // Returns after the destructor's quit. Teardown then happens on this thread while the context
    // is still pushed.
    if (ok) g_main_loop_run(loop);
    soup_server_disconnect(server);
    g_object_unref(server);
    g_main_context_pop_thread_default(context);
  }
};

// The context and loop are created before the thread because run() uses both. On a listen failure,
// run() returns without looping; the thread is joined before the exception carrying the port and
// libsoup's message is thrown.
TestServer::TestServer(std::uint16_t port) : m_impl(std::make_unique<Impl>()) {
  m_impl->port = port;
  m_impl->context = g_main_context_new();
  m_impl->loop = g_main_loop_new(m_impl->context, FALSE);
  m_impl->thread = std::thread([impl = m_impl.get()] { impl->run(); });
  std::unique_lock lock(m_impl->mutex);
  // The predicate form covers spurious wakeups and a notify that lands before the wait begins.
  m_impl->changed.wait(lock, [&] { return m_impl->started; });
  if (!m_impl->start_error.empty()) {
    const std::string error = m_impl->start_error;
    lock.unlock();
    m_impl->thread.join();
    throw std::runtime_error("test server on port " + std::to_string(port) + ": " + error);
  }
}

TestServer::~TestServer() {
  if (m_impl->thread.joinable()) {
    // The quit is scheduled to run inside the server's own context, where the loop runs. The loop
    // and context are only unreferenced after the join.
    g_main_context_invoke(
        m_impl->context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        m_impl->loop);
    m_impl->thread.join();
  }
  g_main_loop_unref(m_impl->loop);
  g_main_context_unref(m_impl->context);
}

// The fixed IPv4 loopback matches the address run() listens on.
std::string TestServer::origin() const { return "http://127.0.0.1:" + std::to_string(m_impl->port); }

std::string TestServer::url(std::string_view path) const { return origin() + std::string(path); }

void TestServer::page(std::string path, std::string html, Headers headers) {
  // html and headers are stored in the lambda. Every request to the path gets the same 200 page,
  // whatever its method or query.
  route(std::move(path), [html = std::move(html), headers = std::move(headers)](const HttpRequest&) {
    return HttpResponse{200, "text/html; charset=utf-8", html, headers};
  });
}

void TestServer::route(std::string path, Handler handler) {
  std::lock_guard lock(m_impl->mutex);
  // A second call for the same path replaces the handler. Lookup in respond() is by exact path,
  // without the query and without prefix matching.
  m_impl->routes[std::move(path)] = std::move(handler);
}

std::optional<nlohmann::json> TestServer::wait_report(std::string_view kind,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->mutex);
  const std::string key(kind);
  // Reports that arrived before the call are returned at once. Example: after two "x" reports, two
  // calls return them in arrival order. A third call waits out the timeout and returns nullopt.
  const bool found = m_impl->changed.wait_for(lock, timeout, [&] {
    auto it = m_impl->pending.find(key);
    return it != m_impl->pending.end() && !it->second.empty();
  });
  if (!found) return std::nullopt;
  // The entry exists here, because the predicate just found it non-empty.
  auto& queue = m_impl->pending[key];
  nlohmann::json value = std::move(queue.front());
  queue.pop_front();
  return value;
}

std::vector<nlohmann::json> TestServer::reports(std::string_view kind) {
  std::lock_guard lock(m_impl->mutex);
  auto it = m_impl->all_reports.find(kind);
  // Returns a copy of every report of the kind since the last clear_reports, including those
  // wait_report already took; nothing is consumed.
  return it == m_impl->all_reports.end() ? std::vector<nlohmann::json>{} : it->second;
}

void TestServer::clear_reports() {
  std::lock_guard lock(m_impl->mutex);
  // Hit counts are kept; only reports are cleared.
  m_impl->pending.clear();
  m_impl->all_reports.clear();
}

int TestServer::hits(std::string_view path) {
  std::lock_guard lock(m_impl->mutex);
  auto it = m_impl->hits.find(path);
  // Counts every request to the path, whatever its method or status; a path never requested gives
  // 0.
  return it == m_impl->hits.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  // The predicate is tried before the deadline check, so it runs at least once even with a zero
  // timeout. After each 20ms sleep it is tried once more before giving up.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (predicate()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// posix_spawnp searches PATH for argv[0]. Only stdout is captured; stderr is inherited. A pipe or
// spawn failure returns status -1 and empty output. The const_cast fits posix_spawn's char* const*
// parameter; the strings are not changed.
CommandResult run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the child's stdout, so the child keeps only that copy of the
  // write end.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or read below would never see end of file after the child
  // exits.
  close(out[1]);
  CommandResult result;
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  // Output is read to the end before waitpid, so a child that writes more than the pipe holds does
  // not block forever.
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit code, or -1 when the child was ended by a signal.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Trims only trailing newlines and spaces, e.g. "4194305\n" becomes "4194305".
  while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == ' ')) {
    result.output.pop_back();
  }
  return result;
}

// The command name in /proc/pid/stat may itself contain spaces or parentheses, so the state letter
// is found two characters after the last ')'. Example: "12 (a (b)) S 1" gives 'S'. A zombie or a
// missing file counts as not alive.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
  return line[close_paren + 2] != 'Z';
}

namespace {

std::string make_dir(const std::string& path) {
  // Errors are ignored, including a directory that already exists.
  mkdir(path.c_str(), 0700);
  return path;
}

// Takes a snapshot of pid and parent for every numeric /proc entry. Processes that vanish before
// their stat file is read are skipped. The fields after the last ')' are the state, then the
// parent pid.
std::vector<std::pair<pid_t, pid_t>> process_table() {
  std::vector<std::pair<pid_t, pid_t>> table;  // pid, parent
  DIR* dir = opendir("/proc");
  if (!dir) return table;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips non-numeric entries such as "self", and names with trailing non-digits.
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close_paren + 2, "%c %d", &state, &parent) != 2) continue;
    table.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
  }
  closedir(dir);
  return table;
}

}  // namespace

App::App(std::string binary, std::vector<std::string> args)
    : m_binary(std::move(binary)), m_args(std::move(args)) {
  // mkdtemp rewrites the template in place and creates the folder with mode 0700, so it needs a
  // writable array.
  char pattern[] = "/tmp/quilby-e2e-XXXXXX";
  const char* root = mkdtemp(pattern);
  if (!root) throw std::runtime_error("mkdtemp failed");
  m_root = root;
  make_dir(m_root + "/runtime");
  m_data_home = make_dir(m_root + "/data");
  make_dir(m_root + "/cache");
  make_dir(m_root + "/config");
  // Classic scrollbars, which take layout space, as on desktops that turn
  // overlay scrolling off: a page that shows one has a narrower client area.
  make_dir(m_root + "/config/gtk-4.0");
  std::ofstream(m_root + "/config/gtk-4.0/settings.ini")
      << "[Settings]\ngtk-overlay-scrolling=false\n";
  // On Wayland GTK takes the desktop's settings from GSettings, over the file
  // above: the same there, in a settings file of the test's own.
  make_dir(m_root + "/config/glib-2.0");
  make_dir(m_root + "/config/glib-2.0/settings");
  std::ofstream(m_root + "/config/glib-2.0/settings/keyfile")
      << "[org/gnome/desktop/interface]\noverlay-scrolling=false\n";
}

App::~App() {
  // Gives the program 5s to end on SIGTERM, then kills and reaps it so no zombie is left. The
  // whole private tree is then removed.
  if (m_pid > 0 && !m_status) {
    if (!stop(5s)) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  if (m_stderr_fd >= 0) close(m_stderr_fd);
  run_command({"rm", "-rf", m_root});
}

std::string App::default_binary() {
  // The environment variable overrides the path fixed at build time.
  if (const char* path = std::getenv("QUILBY_E2E_APP")) return path;
  return QUILBY_E2E_APP_PATH;
}

void App::start() {
  std::vector<std::string> env_storage;
  // The inherited environment is copied without its four XDG variables, which are replaced below
  // by folders under m_root.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("XDG_DATA_HOME=") ||
        entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("XDG_CONFIG_HOME=")) {
      continue;
    }
    env_storage.emplace_back(entry);
  }
  env_storage.push_back("XDG_RUNTIME_DIR=" + m_root + "/runtime");
  // The engine's sandbox finds the Wayland display only inside the runtime
  // folder, by a name relative to it: give the display's socket (named by
  // its full path, see run-on-wayland.sh) a name there.
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland == '/') {
    const std::string name = m_root + "/runtime/wayland-0";
    // A link left by an earlier start is removed first, because link fails when the name already
    // exists.
    unlink(name.c_str());
    if (link(wayland, name.c_str()) != 0) {
      throw std::runtime_error(std::string("cannot link the Wayland socket: ") +
                               std::strerror(errno));
    }
    std::erase_if(env_storage,
                  [](const std::string& e) { return e.starts_with("WAYLAND_DISPLAY="); });
    env_storage.push_back("WAYLAND_DISPLAY=wayland-0");
    // The keyfile backend makes GSettings read config/glib-2.0/settings/keyfile under
    // XDG_CONFIG_HOME, which the constructor wrote.
    env_storage.push_back("GSETTINGS_BACKEND=keyfile");
  }
  env_storage.push_back("XDG_DATA_HOME=" + m_data_home);
  env_storage.push_back("XDG_CACHE_HOME=" + m_root + "/cache");
  env_storage.push_back("XDG_CONFIG_HOME=" + m_root + "/config");
  env_storage.push_back("NO_AT_BRIDGE=1");
  for (const auto& [name, value] : m_env) {
    // Each set_env entry, in order, erases earlier entries of the same name, whether inherited,
    // set by the harness or set before. The last value wins.
    std::erase_if(env_storage, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    env_storage.push_back(name + "=" + value);
  }
  env_storage.push_back("GTK_A11Y=none");
  std::vector<char*> env;
  // env points into env_storage, which must not change until posix_spawn has run.
  for (auto& entry : env_storage) env.push_back(entry.data());
  env.push_back(nullptr);

  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // posix_spawn does not search PATH, so m_binary must be a path.
  std::vector<char*> argv{m_binary.data()};
  for (auto& arg : m_args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned =
      posix_spawn(&m_pid, m_binary.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (spawned != 0) {
    close(err[0]);
    throw std::runtime_error("cannot start " + m_binary + ": " + std::strerror(spawned));
  }
  // A restart reads the new run's output only.
  if (m_stderr_fd >= 0) close(m_stderr_fd);
  m_stderr_fd = err[0];
  // Non-blocking, so stderr_text returns what is buffered without waiting for the program to exit.
  fcntl(m_stderr_fd, F_SETFL, O_NONBLOCK);
  // Clearing the per-run state makes wait_window search again for the new process's window.
  m_status.reset();
  m_window.clear();
  m_stderr.clear();
}

void App::set_env(std::string name, std::string value) {
  m_env.emplace_back(std::move(name), std::move(value));
}

std::string App::stderr_text() {
  if (m_stderr_fd >= 0) {
    // Reads until read returns 0 at end of file or -1 when nothing more is buffered. The text
    // accumulates from the last start on.
    char buffer[4096];
    ssize_t n;
    while ((n = read(m_stderr_fd, buffer, sizeof buffer)) > 0) m_stderr.append(buffer, n);
  }
  return m_stderr;
}

bool App::running() {
  if (m_pid <= 0 || m_status) return false;
  int status = 0;
  // The status is cached after the first reap, and the check above stops waitpid from being called
  // again for a pid already reaped.
  const pid_t done = waitpid(m_pid, &status, WNOHANG);
  if (done == m_pid) {
    // Shell convention for signals: ended by SIGTERM (15) gives 143.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> App::wait_exit(std::chrono::milliseconds timeout) {
  // Polls every 20ms, then collects the rest of stderr. The result is nullopt while the program
  // still runs.
  wait_until([&] { return !running(); }, timeout);
  stderr_text();
  return m_status;
}

std::optional<int> App::stop(std::chrono::milliseconds timeout) {
  // Sends SIGTERM only while running; an already-ended program returns its cached status at once.
  if (m_pid > 0 && running()) kill(m_pid, SIGTERM);
  return wait_exit(timeout);
}

void App::restart() {
  // m_root is unchanged, so the new run sees the same data, cache and config folders.
  stop();
  start();
}

// Walks one /proc snapshot depth-first from m_pid and collects every process whose parent chain
// leads to it, excluding m_pid itself. Processes started after the snapshot are missed.
std::vector<pid_t> App::descendants() const {
  std::vector<pid_t> found;
  const auto table = process_table();
  std::vector<pid_t> frontier{m_pid};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, ppid] : table) {
      if (ppid == parent) {
        found.push_back(pid);
        frontier.push_back(pid);
      }
    }
  }
  return found;
}

bool App::activate_action(const std::string& name, std::optional<std::string> target) {
  // Builds the GVariant text for Activate's parameter array. JSON dumping yields a double-quoted,
  // escaped string that GVariant text accepts. Example: "dark" gives [<"dark">]; no target gives
  // [].
  const std::string parameter = target ? "[<" + nlohmann::json(*target).dump() + ">]" : "[]";
  return run_command({"gdbus", "call", "--session", "--dest", "app.quilby.portal",
                      "--object-path", "/app/quilby/portal", "--method",
                      "org.gtk.Actions.Activate", name, parameter, "{}"})
             .status == 0;
}

std::optional<std::vector<std::string>> App::menubar_titles() {
  // The bar's first group holds its top-level items: the menus, each a
  // submenu link with its label.
  const auto reply = run_command({"gdbus", "call", "--session", "--dest", "app.quilby.portal",
                                  "--object-path", "/app/quilby/portal/menus/menubar", "--method",
                                  "org.gtk.Menus.Start", "[0]"});
  if (reply.status != 0) return std::nullopt;
  std::vector<std::string> titles;
  // Static, so the pattern is compiled once. Escapes inside a label are matched but kept as
  // written, not unescaped.
  static const std::regex label(R"('label': <'((?:[^'\\]|\\.)*)'>)");
  for (auto it = std::sregex_iterator(reply.output.begin(), reply.output.end(), label);
       it != std::sregex_iterator(); ++it) {
    titles.push_back((*it)[1]);
  }
  // End releases the subscription that Start opened for group 0.
  run_command({"gdbus", "call", "--session", "--dest", "app.quilby.portal", "--object-path",
               "/app/quilby/portal/menus/menubar", "--method", "org.gtk.Menus.End", "[0]"});
  return titles;
}

std::optional<int> count_x_windows() {
  // xdotool search ends with 1 both when nothing matches and when it cannot
  // run at all: first make sure that it reaches the display.
  if (run_command({"xdotool", "getdisplaygeometry"}).status != 0) return std::nullopt;
  const auto found = run_command({"xdotool", "search", "--onlyvisible", "--name", "Quilby Portal"});
  // A nonzero status with empty output means nothing matched. A nonzero status with output is
  // treated as a failure.
  if (found.status != 0 && !found.output.empty()) return std::nullopt;
  if (found.output.empty()) return 0;
  // run_command trimmed the last newline, so two window ids "1\n2" count as one newline plus one.
  return static_cast<int>(std::count(found.output.begin(), found.output.end(), '\n')) + 1;
}

bool on_wayland() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* backend = std::getenv("GDK_BACKEND");
  // Needs both a non-empty WAYLAND_DISPLAY and GDK_BACKEND exactly "wayland".
  return display && *display && backend && std::string_view(backend) == "wayland";
}

std::optional<std::string> App::wait_window(std::chrono::milliseconds timeout) {
  // The cached id is returned without searching again until the next start.
  if (!m_window.empty()) return m_window;
  const std::string pid = std::to_string(m_pid);
  wait_until(
      [&] {
        auto found = run_command({"xdotool", "search", "--onlyvisible", "--pid", pid});
        if (found.status != 0 || found.output.empty()) {
          // Fallback when the pid search finds nothing: an exact title match, anchored because
          // xdotool treats --name as a regular expression.
          found = run_command({"xdotool", "search", "--onlyvisible", "--name", "^Quilby Portal$"});
        }
        if (found.status == 0 && !found.output.empty()) {
          // Only the first id found is kept.
          m_window = found.output.substr(0, found.output.find('\n'));
          return true;
        }
        return false;
      },
      timeout);
  if (m_window.empty()) return std::nullopt;
  return m_window;
}

std::string App::window_title() {
  auto window = wait_window();
  // An empty title when no window appears within the default timeout.
  if (!window) return {};
  return run_command({"xdotool", "getwindowname", *window}).output;
}

void App::key(std::string_view keys) {
  auto window = wait_window();
  if (!window) return;
  // --sync waits until the window is active. --clearmodifiers keeps held modifiers from changing
  // the keys sent.
  run_command({"xdotool", "windowactivate", "--sync", *window});
  run_command({"xdotool", "key", "--clearmodifiers", std::string(keys)});
}

void App::type(std::string_view text) {
  auto window = wait_window();
  if (!window) return;
  run_command({"xdotool", "windowactivate", "--sync", *window});
  // Waits 20ms between keystrokes.
  run_command({"xdotool", "type", "--delay", "20", std::string(text)});
}

void App::resize(int width, int height) {
  auto window = wait_window();
  if (!window) return;
  // --sync waits until the window has taken the new size.
  run_command({"xdotool", "windowsize", "--sync", *window, std::to_string(width),
               std::to_string(height)});
}

}  // namespace quilby::e2e
