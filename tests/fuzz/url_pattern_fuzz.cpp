// URL pattern compilation and matching.
//
// Input: "<pattern>\0<url>\0<base>", fields optional; a pattern starting with
// "~" compiles ignoring case (the "~" is dropped).
//
// Checks: compiling never crashes and refuses with a message; test() and
// exec() agree; a compiled pattern's normalised component strings go through
// the component compiler too; the origin-pattern compiler (used for the
// access sets) runs on the same text.
#include "fuzz_check.hpp"
#include "url/url_pattern.hpp"

#include <optional>
#include <string>

namespace {

using quilby::fuzz::check;
using quilby::url::UrlPattern;
using quilby::url::UrlPatternInit;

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
  // The normalised strings are compiled again, as components. They are not a
  // fixed point of compiling by the standard's own steps, so only the outcome
  // is checked, not that the strings come back: the hostname pattern \[
  // becomes "[", too short to be an IPv6 pattern; a port that is the
  // protocol's default is dropped from a component list; fixed text that
  // canonicalises to nothing (a newline) no longer keeps two wildcards apart.
  auto again = UrlPattern::compile(init, ignore_case);
  if (!again) {
    check(!again.error().message.empty(), "a refusal without a message", text);
    return 0;
  }
  check_matching(*again, url, base);
  return 0;
}
