#pragma once
// WHATWG URL Standard: parsing, serialisation and the URL API's component
// getters and setters. Strings are UTF-8 in and out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilby::url {

// Why a parse failed. name() gives the standard's validation-error name
// ("relative URL without a base", "invalid port number", ...).
enum class ParseError {
  InvalidUrlUnit,
  MissingSchemeNonRelativeUrl,
  RelativeUrlWithoutBase,  // no scheme and no base
  HostMissing,
  HostInvalidCodePoint,    // opaque host
  DomainToAscii,           // IDNA failure
  DomainInvalidCodePoint,
  Ipv4TooManyParts,
  Ipv4NonNumericPart,
  Ipv4OutOfRange,
  Ipv6Unclosed,
  Ipv6InvalidCompression,
  Ipv6TooManyPieces,
  Ipv6MultipleCompression,
  Ipv6InvalidCodePoint,
  Ipv6TooFewPieces,
  Ipv4InIpv6TooManyPieces,
  Ipv4InIpv6InvalidCodePoint,
  Ipv4InIpv6OutOfRangePart,
  Ipv4InIpv6TooFewParts,
  PortOutOfRange,
  PortInvalid,
  Other,
};

std::string_view name(ParseError error);

template <class T> using ParseResult = std::expected<T, ParseError>;

enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

class Url {
public:
  // The basic URL parser, with an optional base URL.
  static ParseResult<Url> parse(std::string_view input, const Url* base = nullptr);
  static ParseResult<Url> parse(std::string_view input, std::string_view base);
  static bool can_parse(std::string_view input, const Url* base = nullptr);

  // The URL serializer (href), with or without the fragment.
  std::string serialize(bool exclude_fragment = false) const;
  const std::string& href() const { return m_href; }
  // The serialised origin: "null" for opaque origins.
  std::string origin() const;

  // Components as the URL API presents them.
  std::string protocol() const;  // "https:"
  std::string username() const;
  std::string password() const;
  std::string host() const;      // host and ":port" when a port is set
  std::string hostname() const;
  std::string port() const;      // "" when none
  std::string pathname() const;
  std::string search() const;    // "" or "?..."
  std::string hash() const;      // "" or "#..."

  // Raw record fields.
  const std::string& scheme() const { return m_scheme; }
  HostKind host_kind() const { return m_host_kind; }
  std::optional<std::uint16_t> port_number() const { return m_port; }
  bool has_opaque_path() const { return m_opaque_path; }
  bool is_special() const;

  // The URL API setters (state-override parsing). Each returns false when the
  // value was rejected and the URL left unchanged, as the standard says.
  bool set_href(std::string_view value);
  bool set_protocol(std::string_view value);
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  bool set_host(std::string_view value);
  bool set_hostname(std::string_view value);
  bool set_port(std::string_view value);
  bool set_pathname(std::string_view value);
  bool set_search(std::string_view value);
  bool set_hash(std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.m_href == b.m_href; }

private:
  void rebuild_href();
  friend class Parser;

  std::string m_scheme;
  std::string m_username;
  std::string m_password;
  HostKind m_host_kind = HostKind::None;
  std::string m_host;  // serialised host; IPv6 with brackets
  std::optional<std::uint16_t> m_port;
  bool m_opaque_path = false;
  std::vector<std::string> m_path;  // one element when the path is opaque
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
  std::string m_href;
};

// Host parsing and domain-to-ASCII as the standard defines them (exposed for
// the conformance tests and URL patterns).
ParseResult<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);
// The host parser: returns the serialised host.
ParseResult<std::string> parse_host(std::string_view input, bool is_opaque = false);

// Percent-encode sets.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component,
                       FormUrlencoded };
std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus = false);
std::string percent_decode(std::string_view input);

}  // namespace quilby::url
