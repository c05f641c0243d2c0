#pragma once

#include "url/url.hpp"

#include <string_view>

namespace quilby {

// The absolute address of the portal, fixed when the program is built.
struct PortalUrl {
  url::Url url;
  const std::string& serialized() const { return url.href(); }
};

// Parses a portal address with no base URL; nothing else is checked.
url::ParseResult<PortalUrl> parse_portal_url(std::string_view text);

// Parses PORTAL_URL_TEXT. Does not return when it does not parse: the process
// ends with "QUILBY_PORTAL_URL must be a valid URL: " and the parser's error.
PortalUrl resolve_portal_url();

}  // namespace quilby
