/*
 * Turns the build-time portal address text into a PortalUrl, and ends the process when the text
 * does not parse as a URL.
 */
#include "lib/portal_url.hpp"

#include "config/build_config.hpp"
#include "lib/fatal.hpp"

#include <string>

namespace quilby {

url::ParseResult<PortalUrl> parse_portal_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return PortalUrl{std::move(*parsed)};
}

PortalUrl resolve_portal_url() {
  const std::string text(config::PORTAL_URL_TEXT);
  auto portal = parse_portal_url(text);
  // fatal never returns, so the dereference below runs only after a successful parse.
  if (!portal) {
    fatal("QUILBY_PORTAL_URL must be a valid URL: " + std::string(url::name(portal.error())));
  }
  return std::move(*portal);
}

}  // namespace quilby
