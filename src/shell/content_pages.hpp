#pragma once
// The pages the shell serves itself on its private scheme
// (quilby://localhost/...). There is one: the page shown when a window's page
// stopped working (crash_policy.hpp), with a button that loads the window's
// own address again. Every other address of the scheme is not found.
//
// Pages of the private scheme count as local pages, so these pages carry no
// script, and are served with a policy that allows none and gives the
// document an opaque origin (a sandbox), which the permission table refuses
// everything.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilby::shell {

inline constexpr std::string_view STOPPED_PAGE_PATH = "/page-stopped";

// "quilby://localhost/page-stopped".
std::string stopped_page_url();

struct ContentResponse {
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The response for a path of the private scheme (host localhost), or nullopt
// when there is no page there. `home_url` is the address the stopped page's
// button loads: the window's own page.
std::optional<ContentResponse> content_page(std::string_view path, std::string_view home_url);

// Text made safe for HTML content and quoted attribute values.
std::string escape_html(std::string_view text);

}  // namespace quilby::shell
