// URL parsing, serialisation and the setters.
//
// Input: "<input>\0<base>\0<setter><value>", fields optional. <setter> is one
// byte that picks a setter (its value modulo 10).
//
// Checks: parsing succeeds exactly when can_parse() says so; the href of a
// parsed URL is its serialisation, and parsing that text again gives the same
// URL, component by component; the same after a setter has run.
#include "fuzz_check.hpp"
#include "url/url.hpp"

#include <optional>
#include <string>

namespace {

using quilby::fuzz::check;
using quilby::url::Url;

// Checks that href equals serialize(), and that parsing href again gives the same URL component by
// component. `where` labels only the first check; the later ones report their own messages.
void check_round_trip(const Url& url, const char* where) {
  const std::string href = url.href();
  check(url.serialize() == href, where, href);
  auto again = Url::parse(href);
  if (!again) quilby::fuzz::fail("the serialisation does not parse", href);
  check(again->href() == href, "parsing the serialisation changes it", href);
  check(again->scheme() == url.scheme() && again->protocol() == url.protocol(), "scheme", href);
  check(again->username() == url.username() && again->password() == url.password(),
        "credentials", href);
  check(again->host_kind() == url.host_kind() && again->host() == url.host() &&
            again->hostname() == url.hostname(),
        "host", href);
  check(again->port_number() == url.port_number() && again->port() == url.port(), "port", href);
  check(again->has_opaque_path() == url.has_opaque_path() && again->pathname() == url.pathname(),
        "path", href);
  check(again->query() == url.query() && again->search() == url.search(), "query", href);
  check(again->fragment() == url.fragment() && again->hash() == url.hash(), "fragment", href);
  check(again->origin() == url.origin(), "origin", href);
  // Whatever serialize(true) returns must be a prefix of href.
  const std::string without_fragment = url.serialize(true);
  check(href.starts_with(without_fragment), "serialisation without the fragment", href);
}

// The selector byte modulo 10 picks one of ten setters. For example, 0x2C (44) gives 4, set_host,
// and 'A' (65) gives 5, set_hostname. Each returns whether the setter accepted the value.
bool apply_setter(Url& url, unsigned which, std::string_view value) {
  switch (which % 10) {
    case 0: return url.set_href(value);
    case 1: return url.set_protocol(value);
    case 2: return url.set_username(value);
    case 3: return url.set_password(value);
    case 4: return url.set_host(value);
    case 5: return url.set_hostname(value);
    case 6: return url.set_port(value);
    case 7: return url.set_pathname(value);
    case 8: return url.set_search(value);
    default: return url.set_hash(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Splits at no more than two NULs, and absent fields come back empty. For example, "a\0" gives
  // input "a" with an empty base and an empty setter.
  const auto parts = quilby::fuzz::fields(data, size, 3);
  const std::string_view input = parts[0], base_text = parts[1], setter = parts[2];

  std::optional<Url> base;
  // An empty or unparsable base leaves base_ptr null, so the input is then parsed without a base.
  if (!base_text.empty()) {
    auto parsed = Url::parse(base_text);
    if (parsed) {
      check_round_trip(*parsed, "the base's href is not its serialisation");
      base = std::move(*parsed);
    }
  }
  const Url* base_ptr = base ? &*base : nullptr;
  // parse and can_parse get the same input and base, so their answers must agree.
  auto url = Url::parse(input, base_ptr);
  check(url.has_value() == Url::can_parse(input, base_ptr), "can_parse disagrees with parse",
        input);
  if (!url) return 0;
  check_round_trip(*url, "the href is not the serialisation");

  if (!setter.empty()) {
    // The setter runs on a copy, and `before` keeps the href to compare against.
    Url changed = *url;
    const std::string before = changed.href();
    const bool ok = apply_setter(changed, static_cast<unsigned char>(setter[0]), setter.substr(1));
    // The href check applies only when the selector byte's remainder is 0. Refusals by the other
    // setters are not required to leave the URL unchanged.
    if (!ok && setter[0] % 10 == 0) {
      check(changed.href() == before, "a refused href setter changed the URL", before);
    }
    // The round trip is checked whether or not the setter accepted the value.
    check_round_trip(changed, "the href after a setter is not the serialisation");
  }
  return 0;
}
