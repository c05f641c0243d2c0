// URL pattern compilation and matching.
//
// Input: "<pattern>\0<url>\0<base>", fields optional; a pattern starting with
// "~" compiles ignoring case (the "~" is dropped).
//
// Checks: compiling never crashes and refuses with a message; a compiled
// pattern's normalised component strings compile again, per component, to
// the same strings; test() and exec() agree; the origin-pattern compiler
// (used for the access sets) runs on the same text.
#include "fuzz_check.hpp"
#include "url/url_pattern.hpp"

#include <optional>
#include <string>

namespace {

using quilby::fuzz::check;
using quilby::url::UrlPattern;
using quilby::url::UrlPatternInit;

bool is_default_port(std::string_view protocol, std::string_view port) {
  return ((protocol == "http" || protocol == "ws") && port == "80") ||
         ((protocol == "https" || protocol == "wss") && port == "443") ||
         (protocol == "ftp" && port == "21");
}

void check_matching(const UrlPattern& pattern, std::string_view url,
                    std::optional<std::string_view> base) {
  const bool matched = pattern.test(url, base);
  const auto result = pattern.exec(url, base);
  check(matched == result.has_value(), "test() and exec() disagree", url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = quilby::fuzz::fields(data, size, 3);
  std::string_view text = parts[0];
  const std::string_view url = parts[1];
  const std::optional<std::string_view> base =
      parts[2].empty() ? std::nullopt : std::optional(parts[2]);
  const bool ignore_case = text.starts_with('~');
  if (ignore_case) text.remove_prefix(1);

  (void)quilby::url::compile_origin_pattern(text);

  auto pattern = UrlPattern::compile(text, base, ignore_case);
  if (!pattern) {
    check(!pattern.error().message.empty(), "a refusal without a message", text);
    return 0;
  }
  check_matching(*pattern, url, base);

  // A component list drops one trailing ":" from the protocol and one leading
  // "?" or "#" from the search and hash, so each is given with its own.
  UrlPatternInit init;
  init.protocol = pattern->protocol() + ":";
  init.username = pattern->username();
  init.password = pattern->password();
  init.hostname = pattern->hostname();
  init.port = pattern->port();
  init.pathname = pattern->pathname();
  init.search = "?" + pattern->search();
  init.hash = "#" + pattern->hash();
  auto again = UrlPattern::compile(init, ignore_case);
  // The hostname pattern \[ is normalised to "[", which as a pattern of its own is
  // too short to count as an IPv6 pattern and is refused as a hostname: the
  // standard's steps do the same.
  if (!again && pattern->hostname() == "[") return 0;
  if (!again) quilby::fuzz::fail("the normalised components do not compile", text);
  // A port pattern that is the protocol's default port as fixed text ("80"
  // after "http", once the constructor string's port has been cut at a
  // character that ends a port) is kept by the constructor string but
  // dropped from a component list, as the standard's steps do.
  const bool default_port_dropped =
      again->port().empty() && is_default_port(pattern->protocol(), pattern->port());
  check(again->protocol() == pattern->protocol() && again->username() == pattern->username() &&
            again->password() == pattern->password() && again->hostname() == pattern->hostname() &&
            (again->port() == pattern->port() || default_port_dropped) &&
            again->pathname() == pattern->pathname() &&
            again->search() == pattern->search() && again->hash() == pattern->hash(),
        "compiling the normalised components changes them", text);
  check(again->has_regexp_groups() == pattern->has_regexp_groups(), "regexp groups", text);
  return 0;
}
