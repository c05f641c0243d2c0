#pragma once
// WHATWG URL Standard: parsing, serialisation and the URL API's component
// getters and setters. Strings are UTF-8 in and out; bytes that are not valid
// UTF-8 are read as U+FFFD, as a scalar-value string would hold them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilby::url {

// Why a parse failed. name() gives a short lower-case description after the
// standard's validation errors ("relative URL without a base", "invalid port
// number", ...).
enum class ParseError {
  InvalidUrlUnit,
  MissingSchemeNonRelativeUrl,  // no scheme, and the base has an opaque path
  RelativeUrlWithoutBase,       // no scheme and no base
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
  Other,  // a value refused by a state-override parse (a setter)
};

std::string_view name(ParseError error);

template <class T> using ParseResult = std::expected<T, ParseError>;

enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

// The states of the basic URL parser that may be given as a state override.
enum class ParserState { SchemeStart, Host, Hostname, Port, PathStart, Path, OpaquePath, Query,
                         Fragment };

class Url {
public:
  // A new URL record: empty scheme, null host, empty path list, no query or
  // fragment. Algorithms that canonicalise one component at a time start from it.
  Url() {}  // user-provided, so that value-initialisation does not zero the record first

  // The basic URL parser, with an optional base URL.
  static ParseResult<Url> parse(std::string_view input, const Url* base = nullptr);
  // The API URL parser: the base text is parsed first, and its failure is the result.
  static ParseResult<Url> parse(std::string_view input, std::string_view base);
  static bool can_parse(std::string_view input, const Url* base = nullptr);

  // The URL serializer (href), with or without the fragment.
  std::string serialize(bool exclude_fragment = false) const;
  const std::string& href() const { return m_href; }
  // The serialised origin: "null" for opaque origins (every scheme but the
  // special network ones and blob URLs wrapping one; file URLs are opaque too).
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
  // The query and fragment as stored: nullopt when null (absent), which the
  // search() and hash() getters do not tell apart from empty.
  const std::optional<std::string>& query() const { return m_query; }
  const std::optional<std::string>& fragment() const { return m_fragment; }
  bool is_special() const { return m_scheme_type != SchemeType::NotSpecial; }

  // The URL API setters. Each runs the URL API's own checks and then the basic
  // URL parser with the matching state override, so a value may be partly taken
  // (a host setter value with a bad port still sets the host) or silently
  // ignored (a special scheme cannot become a non-special one). They return
  // false only when the parser reports failure, or for set_href when the value
  // does not parse (the URL then stays as it was); href() is kept up to date.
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

  // The basic URL parser run on this record with a state override and none of
  // the URL API's checks, as component canonicalisation does it (often on a new
  // Url()). For the Query, Fragment and OpaquePath states a record without a
  // query, fragment or opaque path is first given an empty one. Tabs and
  // newlines are removed from the input; nothing is trimmed.
  ParseResult<void> parse_with_override(std::string_view input, ParserState state_override);

  friend bool operator==(const Url& a, const Url& b) { return a.m_href == b.m_href; }

private:
  enum class SchemeType : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

  void rebuild_href();
  void serialize_into(std::string& out, bool exclude_fragment) const;
  void set_scheme(std::string_view scheme);
  void copy_scheme(const Url& other) {
    m_scheme = other.m_scheme;
    m_scheme_type = other.m_scheme_type;
  }
  bool includes_credentials() const { return !m_username.empty() || !m_password.empty(); }
  bool cannot_have_credentials_or_port() const;
  friend class BasicUrlParser;
  friend class PlainUrlParser;

  std::string m_scheme;
  SchemeType m_scheme_type = SchemeType::NotSpecial;
  std::string m_username;
  std::string m_password;
  HostKind m_host_kind = HostKind::None;
  std::string m_host;  // serialised host; IPv6 with brackets
  std::optional<std::uint16_t> m_port;
  bool m_opaque_path = false;
  // The serialised path: "/seg/seg" for a path list (empty for an empty list),
  // or the opaque path itself.
  std::string m_path;
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
  std::string m_href = ":";
};

// The domain parser (domain to ASCII): ASCII input is lower-cased as it is,
// other input goes through UTS #46 ToASCII; with be_strict the strict UTS #46
// checks apply to every input.
ParseResult<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);
// The host parser: returns the serialised host.
ParseResult<std::string> parse_host(std::string_view input, bool is_opaque = false);

// Percent-encode sets.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component,
                       FormUrlencoded };
// UTF-8 percent-encodes input with the set; space_as_plus writes U+0020 as "+".
std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus = false);
// Percent-decodes into bytes, which need not be UTF-8.
std::string percent_decode(std::string_view input);

}  // namespace quilby::url
