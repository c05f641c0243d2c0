// quilby-demo-server: serves the demo portal (demo/site) on 127.0.0.1.
//
//   quilby-demo-server [--root <site folder>] <port>
//
// Port 0 lets the system choose a free port (the tests use it).
// GET and HEAD only. The portal's section paths (/cards, /settings/profile,
// ...) get the site's index.html, which draws the section itself. Paths that
// try to leave the site folder are refused with 403. Once it listens, the
// server prints one line "serving <folder> at http://127.0.0.1:<port>/" on
// its standard output. SIGINT and SIGTERM stop it.

#include "site_files.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <glib-unix.h>
#include <iostream>
#include <iterator>
#include <libsoup/soup.h>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
using namespace quilby::demo;

namespace {

struct Site {
  fs::path root;
};

void respond_text(SoupServerMessage* message, guint status, const char* text) {
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text,
                                   std::char_traits<char>::length(text));
}

void handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
  const Site& site = *static_cast<const Site*>(data);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");

  const char* method = soup_server_message_get_method(message);
  bool head = g_strcmp0(method, "HEAD") == 0;
  if (!head && g_strcmp0(method, "GET") != 0) {
    soup_message_headers_replace(headers, "Allow", "GET, HEAD");
    respond_text(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed\n");
    return;
  }

  // The path as it came, still percent-encoded.
  const char* path = g_uri_get_path(soup_server_message_get_uri(message));
  Resolved resolved = resolve_site_path(site.root, path ? path : "");
  switch (resolved.lookup) {
  case Lookup::Forbidden:
    respond_text(message, SOUP_STATUS_FORBIDDEN, "Forbidden\n");
    return;
  case Lookup::NotFound:
    respond_text(message, SOUP_STATUS_NOT_FOUND, "Not found\n");
    return;
  case Lookup::File:
  case Lookup::Fallback:
    break;
  }

  std::ifstream in(resolved.file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    respond_text(message, SOUP_STATUS_INTERNAL_SERVER_ERROR, "Cannot read the file\n");
    return;
  }
  // For HEAD the server sends the headers of this response without its body.
  std::string type(mime_type_for(resolved.file));
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(message, type.c_str(), SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

int usage() {
  std::cerr << "usage: quilby-demo-server [--root <site folder>] <port>\n";
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  fs::path root = QUILBY_DEMO_SITE_DIR;
  std::string_view port_text;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (port_text.empty() && !arg.starts_with("-")) {
      port_text = arg;
    } else {
      return usage();
    }
  }
  unsigned port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return usage();
  }

  std::error_code fs_error;
  Site site{fs::canonical(root, fs_error)};
  if (fs_error || !fs::is_directory(site.root)) {
    std::cerr << "quilby-demo-server: " << root.string() << " is not a folder\n";
    return 1;
  }

  SoupServer* server = soup_server_new("server-header", "quilby-demo-server", nullptr);
  soup_server_add_handler(server, nullptr, handle, &site, nullptr);
  GError* listen_error = nullptr;
  // Loopback only: SOUP_SERVER_LISTEN_IPV4_ONLY with a local listen binds
  // 127.0.0.1.
  if (!soup_server_listen_local(server, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &listen_error)) {
    std::cerr << "quilby-demo-server: cannot listen on 127.0.0.1:" << port << ": "
              << listen_error->message << "\n";
    g_error_free(listen_error);
    g_object_unref(server);
    return 1;
  }
  GSList* uris = soup_server_get_uris(server);
  if (uris) port = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  std::cout << "serving " << site.root.string() << " at http://127.0.0.1:" << port << "/"
            << std::endl;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  soup_server_disconnect(server);
  g_object_unref(server);
  return 0;
}
