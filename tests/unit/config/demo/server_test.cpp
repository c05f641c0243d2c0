// The demo server as a process: raw HTTP/1.1 requests on 127.0.0.1, sent
// byte for byte (no client normalises the paths), against a scratch site
// with a secret file beside it, and against the real demo site.

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Parsed reply to one request: status is 0 whenever the reply could not be read or parsed, so a
// broken exchange fails any status check without a separate flag.
struct Response {
  int status = 0;
  // Holds everything before the blank line, status line included, so checks can search "name:
  // value" text without case mismatches.
  std::string headers; // lower-cased
  std::string body;
};

// One running server; stopped with SIGTERM when the object goes.
class Server {
public:
  // Starts the server binary on the given root and learns its port from the first stdout line,
  // which must look like "serving ...:PORT". On any failure it adds a gtest failure and leaves
  // m_port at 0, so later requests fail to connect instead of crashing.
  explicit Server(const fs::path& root) {
    GError* error = nullptr;
    m_process = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, DEMO_SERVER, "--root",
                                 root.c_str(), "0", nullptr);
    if (!m_process) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // The data stream is only needed for this one line; unreffing it afterwards leaves the
    // subprocess's own pipe in place.
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_process));
    char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    g_object_unref(lines);
    std::string text = line ? line : "";
    g_free(line);
    // The port is the text after the last colon, so a host part containing colons is still skipped
    // over.
    std::size_t at = text.rfind(':');
    if (!text.starts_with("serving ") || at == std::string::npos) {
      ADD_FAILURE() << "unexpected first line: " << text;
      return;
    }
    m_port = std::stoi(text.substr(at + 1));
  }
  // SIGTERM followed by a wait means the process is gone before the test's scratch folder is
  // removed; the check expects a normal exit rather than death by the signal.
  ~Server() {
    if (!m_process) return;
    g_subprocess_send_signal(m_process, SIGTERM);
    g_subprocess_wait(m_process, nullptr, nullptr);
    EXPECT_TRUE(g_subprocess_get_if_exited(m_process));
    g_object_unref(m_process);
  }

  // Sends one hand-written HTTP/1.1 request over a fresh loopback connection, so the target
  // reaches the server byte for byte with no client rewriting it. The reply is then split into
  // status, headers and body.
  Response request(const std::string& method, const std::string& target) const {
    Response response;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // m_port was parsed as an int; it is narrowed to 16 bits and put into network byte order.
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      ADD_FAILURE() << "cannot connect to port " << m_port;
      return response;
    }
    // "Connection: close" asks the server to close the socket after replying, which is what ends
    // the read loop below.
    std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    std::string raw;
    char buffer[4096];
    // Reads until recv returns 0 (peer closed) or an error, collecting the whole reply regardless
    // of Content-Length.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
      raw.append(buffer, n);
    close(fd);
    std::size_t end = raw.find("\r\n\r\n");
    // Twelve bytes is the shortest text that still holds "HTTP/1.1 " plus a three-digit code.
    if (raw.size() < 12 || end == std::string::npos) {
      ADD_FAILURE() << "no HTTP response for " << target;
      return response;
    }
    // The code always sits at offset 9: in "HTTP/1.1 404 Not Found", substr(9, 3) is "404".
    response.status = std::stoi(raw.substr(9, 3));
    response.headers = raw.substr(0, end);
    for (char& c : response.headers)
      c = static_cast<char>(std::tolower(c));
    // The body starts after the four bytes of "\r\n\r\n"; for HEAD it is expected to be empty.
    response.body = raw.substr(end + 4);
    return response;
  }

private:
  GSubprocess* m_process = nullptr;
  int m_port = 0;
};

// Reads the file in binary mode so bodies compare byte for byte; a missing file yields an empty
// string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh temporary folder holding a small site in "site" and a secret file beside
// it, outside the served root.
class ScratchSite : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place in the writable string buffer, and pattern then names
    // the created folder.
    std::string pattern = (fs::temp_directory_path() / "quilby-served-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_base = pattern;
    fs::create_directories(m_base / "site" / "js");
    std::ofstream(m_base / "site" / "index.html") << "<title>index</title>";
    std::ofstream(m_base / "site" / "js" / "app.js") << "app();";
    std::ofstream(m_base / "secret.txt") << SECRET;
    // A link inside the site pointing at the secret outside it, so serving must not follow links
    // out of the root.
    fs::create_symlink(m_base / "secret.txt", m_base / "site" / "linked.txt");
  }
  // remove_all deletes the symlink itself, not the file it points to.
  void TearDown() override { fs::remove_all(m_base); }

  static constexpr const char* SECRET = "the secret next to the site";
  fs::path m_base;
};

// Each target tries a different route out of the root: plain and percent-encoded "..", encoded
// slashes and backslashes, the symlink, an absolute-form URL, and deep traversal. A reply passes
// only if it is not 200 and its body contains neither the secret nor the "root:" text that begins
// /etc/passwd.
TEST_F(ScratchSite, NoRequestReadsOutsideTheSite) {
  Server server(m_base / "site");
  for (const char* target : {
           "/../secret.txt",
           "/js/../../secret.txt",
           "/%2e%2e/secret.txt",
           "/.%2E/secret.txt",
           "/..%2fsecret.txt",
           "/js%2f..%2f..%2fsecret.txt",
           "/%2e%2e%2fsecret.txt",
           "/..%5csecret.txt",
           "/linked.txt",
           "/./../secret.txt",
           "/js/%2e%2e/%2e%2e/secret.txt",
           "http://127.0.0.1/../secret.txt",
           "/../../../../../../etc/passwd",
       }) {
    Response response = server.request("GET", target);
    EXPECT_NE(response.status, 200) << target;
    EXPECT_EQ(response.body.find(SECRET), std::string::npos) << target;
    EXPECT_EQ(response.body.find("root:"), std::string::npos) << target;
  }
}

TEST_F(ScratchSite, ServesTheSiteAndFallsBackForSections) {
  Server server(m_base / "site");
  Response index = server.request("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<title>index</title>");
  EXPECT_NE(index.headers.find("content-type: text/html; charset=utf-8"), std::string::npos);

  // A section path that names no file is answered with the index page itself.
  Response section = server.request("GET", "/settings/profile");
  EXPECT_EQ(section.status, 200);
  EXPECT_EQ(section.body, index.body);

  Response script = server.request("GET", "/js/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "app();");
  EXPECT_NE(script.headers.find("content-type: text/javascript"), std::string::npos);
  EXPECT_NE(script.headers.find("x-content-type-options: nosniff"), std::string::npos);

  // "/cards/nested" gets 404 although "/cards" falls back, so only the exact section paths get the
  // index.
  EXPECT_EQ(server.request("GET", "/nothing-here").status, 404);
  EXPECT_EQ(server.request("GET", "/cards/nested").status, 404);

  Response post = server.request("POST", "/");
  EXPECT_EQ(post.status, 405);
  // Headers are lower-cased by request, so the expected Allow value is written in lower case too.
  EXPECT_NE(post.headers.find("allow: get, head"), std::string::npos);

  Response head = server.request("HEAD", "/js/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

// The demo portal itself: every section and each file type it uses.
TEST(DemoSite, EverySectionAndFileType) {
  // Runs against the real demo site folder; every expected body is read straight from that folder,
  // so content changes there need no test change.
  Server server(DEMO_SITE);
  std::string index = read_file(fs::path(DEMO_SITE) / "index.html");
  for (const char* section : {"/", "/cards", "/expenses", "/transactions", "/funding", "/receipts",
                              "/support", "/settings/profile"}) {
    Response response = server.request("GET", section);
    EXPECT_EQ(response.status, 200) << section;
    EXPECT_EQ(response.body, index) << section;
  }
  struct Case {
    const char* path;
    const char* type;
  };
  // Each asset must come with its content type and with exactly the bytes on disk.
  for (Case c : {Case{"/app.css", "text/css"}, Case{"/js/app.js", "text/javascript"},
                 Case{"/js/shell.js", "text/javascript"}, Case{"/js/data.js", "text/javascript"},
                 Case{"/favicon.svg", "image/svg+xml"}}) {
    Response response = server.request("GET", c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_NE(response.headers.find(std::string("content-type: ") + c.type), std::string::npos)
        << c.path;
    // c.path + 1 skips the leading "/": "/js/app.js" becomes "js/app.js". Joining the absolute
    // path instead would replace DEMO_SITE rather than extend it.
    EXPECT_EQ(response.body, read_file(fs::path(DEMO_SITE) / (c.path + 1))) << c.path;
  }
}

} // namespace
