// The shell's private scheme in WebKit: quilby://localhost/ serves the
// built-in pages (shell/content_pages.hpp) with their headers; every other
// address, and any other host, answers not found.
#include "shell/acl.hpp"
#include "shell/content_pages.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "url/url.hpp"

#include <string>

namespace quilby::shell::gtk {
namespace {

// The address a web view was opened at, which the stopped page's button loads.
constexpr char kHomeKey[] = "quilby-home-url";

// Every refused request, whether for a bad address or an unknown page, ends here with a
// G_IO_ERROR_NOT_FOUND error.
void not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_content(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto address = url::Url::parse(uri ? uri : "");
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const auto* home =
      view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kHomeKey)) : nullptr;
  // A request is served only for host localhost with no explicit port, from a view that
  // content_scheme_set_home has given a home address. A view with no home gets not found for every
  // address.
  if (!address || address->hostname() != "localhost" || !address->port().empty() || !home) {
    return not_found(request);
  }
  // The page is chosen by path, and the home address is passed along for pages that link back to
  // it. An unknown path is not found.
  auto page = content_page(address->pathname(), home);
  if (!page) return not_found(request);

  const gint64 length = static_cast<gint64>(page->body.size());
  // g_bytes_new copies the body, so the response does not depend on page after this function
  // returns.
  GBytes* bytes = g_bytes_new(page->body.data(), page->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void content_scheme_register(WebKitWebContext* context) {
  const std::string scheme(CONTENT_SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_content, nullptr, nullptr);
}

void content_scheme_set_home(WebKitWebView* view, const std::string& url) {
  // The view keeps its own copy of the address, freed with g_free when the view goes away or the
  // home is set again.
  g_object_set_data_full(G_OBJECT(view), kHomeKey, g_strdup(url.c_str()), g_free);
}

}  // namespace quilby::shell::gtk
