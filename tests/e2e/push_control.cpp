#include "push_control.hpp"

#include "objc/stand_ins.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quilby::e2e {
namespace {

using nlohmann::json;

// Deleters that let unique_ptr release GLib objects, errors and buffers when it goes out of scope.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer data) const { g_free(data); }
};

// Exits the whole process, since a test cannot go on without the control socket.
[[noreturn]] void fail_to_start(const std::string& message) {
  std::fprintf(stderr, "push control: %s\n", message.c_str());
  std::exit(EXIT_FAILURE);
}

// Upper- or lower-case hexadecimal digits, two per byte.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view hex) {
  // An odd length is refused before the loop, so hex[i + 1] is always in range.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

json error_answer(std::string text) {
  return {{"ok", false}, {"error", std::move(text)}};
}

json counts_answer() {
  const objc::StandInRequests requests = objc::stand_in_requests();
  return {{"ok", true},
          {"registrations", requests.registrations},
          {"authorizations", requests.authorizations},
          {"last_authorization_options", requests.last_authorization_options}};
}

// Acts on one request line. Returns the error answer of a malformed request,
// nothing when the request was handed to the stand-ins.
std::optional<json> perform(std::string_view line) {
  // With exceptions off, text that is not JSON yields a discarded value instead of throwing.
  const json request = json::parse(line, nullptr, false);
  if (request.is_discarded()) return error_answer("the request is not JSON");
  // Exactly one member, so its key alone names the request.
  if (!request.is_object() || request.size() != 1) {
    return error_answer("a request is an object with exactly one member");
  }
  const std::string& name = request.begin().key();
  const json& value = request.begin().value();
  auto token_of = [&](const json& text) -> std::optional<std::vector<std::uint8_t>> {
    if (!text.is_string()) return std::nullopt;
    return parse_hex(text.get_ref<const std::string&>());
  };

  if (name == "token") {
    auto token = token_of(value);
    if (!token) return error_answer("\"token\" takes a string of hexadecimal digit pairs");
    objc::report_device_token(std::move(*token));
  } else if (name == "fail") {
    if (value.is_null()) {
      objc::report_registration_failure(std::nullopt);
    } else if (value.is_string()) {
      objc::report_registration_failure(value.get<std::string>());
    } else {
      return error_answer("\"fail\" takes a string or null");
    }
  } else if (name == "notify") {
    if (!value.is_object() && !value.is_null()) {
      return error_answer("\"notify\" takes an object or null");
    }
    // A null value is passed on as it is.
    objc::deliver_remote_notification(value);
  } else if (name == "answer_with") {
    if (value.is_null()) {
      objc::answer_registrations_with(std::nullopt);
    } else if (auto token = token_of(value)) {
      objc::answer_registrations_with(std::move(*token));
    } else {
      return error_answer("\"answer_with\" takes a string of hexadecimal digit pairs or null");
    }
  } else if (name != "requests") {
    return error_answer("unknown request \"" + name + "\"");
  }
  return std::nullopt;
}

// One client: reads a line, acts on it, answers, then reads the next line.
// Lives until the client closes the connection or an I/O error occurs. Main
// loop only.
class Connection {
public:
  // The connection owns itself: it is freed only in on_line or on_written, at end of stream or on
  // an I/O error.
  static void serve(GSocketConnection* connection) { (new Connection(connection))->read_next(); }

private:
  // Takes its own reference, so the connection outlives the incoming handler.
  explicit Connection(GSocketConnection* connection)
      : m_connection(G_SOCKET_CONNECTION(g_object_ref(connection))),
        m_input(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))) {
    g_data_input_stream_set_newline_type(m_input.get(), G_DATA_STREAM_NEWLINE_TYPE_LF);
  }

  void read_next() {
    g_data_input_stream_read_line_async(m_input.get(), G_PRIORITY_DEFAULT, nullptr, &on_line, this);
  }

  static void on_line(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Connection*>(data);
    GError* raw_error = nullptr;
    gsize length = 0;
    std::unique_ptr<char, GFree> line(
        g_data_input_stream_read_line_finish(self->m_input.get(), result, &length, &raw_error));
    ErrorPtr error(raw_error);
    if (!line) { // end of stream or an error
      delete self;
      return;
    }
    // The string_view uses the returned length, so it covers exactly the line as read.
    if (auto malformed = perform({line.get(), length})) {
      // m_answer is a member so its buffer stays alive until the asynchronous write has finished.
      self->m_answer = malformed->dump() + "\n";
      self->write_answer();
      return;
    }
    // The stand-ins call the delegate from a default-priority idle source; a
    // source of lower priority runs only once no such source is ready, so the
    // counts are read, and the answer sent, after the delegate has returned.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* connection = static_cast<Connection*>(data);
          connection->m_answer = counts_answer().dump() + "\n";
          connection->write_answer();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
  }

  void write_answer() {
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(m_connection.get()));
    g_output_stream_write_all_async(output, m_answer.data(), m_answer.size(), G_PRIORITY_DEFAULT,
                                    nullptr, &on_written, this);
  }

  static void on_written(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Connection*>(data);
    GError* raw_error = nullptr;
    const gboolean written =
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    // A failed write ends the connection; otherwise the next read starts, so each connection has
    // at most one read or one write in flight.
    if (!written) {
      delete self;
      return;
    }
    self->read_next();
  }

  GObjectPtr<GSocketConnection> m_connection;
  GObjectPtr<GDataInputStream> m_input;
  std::string m_answer;
};

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  Connection::serve(connection);
  // TRUE marks the connection as handled by this handler.
  return TRUE;
}

} // namespace

void start_push_control() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || *runtime_dir == '\0') fail_to_start("XDG_RUNTIME_DIR is not set");
  const std::string path = std::string(runtime_dir) + "/" + std::string(PUSH_CONTROL_SOCKET);
  // An earlier run of the program in the same runtime directory left its
  // socket behind.
  struct stat status {};
  // Only a socket is removed; any other kind of file at the path is left, and listening then
  // fails.
  if (lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) unlink(path.c_str());

  GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(path.c_str()));
  // The service lives as long as the process.
  GSocketService* service = g_socket_service_new();
  GError* raw_error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address.get(),
                                     G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                     nullptr, &raw_error)) {
    ErrorPtr error(raw_error);
    // error is non-null here because adding the address failed.
    fail_to_start("cannot listen on " + path + ": " + error->message);
  }
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), nullptr);
  // From here on, connections are accepted and served on the main loop.
  g_socket_service_start(service);
}

} // namespace quilby::e2e
