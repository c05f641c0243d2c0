// Unit tests of the URL parser: the portal addresses the program starts with,
// the setters URL patterns build on, host forms, path normalisation,
// percent-encode sets, IDNA modes, origins and serialisation round trips. The
// WPT data runs in url_conformance_test; these tests pin behaviour by name.

#include "url/url.hpp"
#include "wpt_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quilby::url::EncodeSet;
using quilby::url::HostKind;
using quilby::url::ParseError;
using quilby::url::ParserState;
using quilby::url::Url;

// Parses input with no base and hands back the record. A failure is reported without stopping the
// test and yields a default-constructed Url, so the caller's later checks run against that blank
// record and fail with their own messages.
Url parsed(std::string_view input) {
  auto url = Url::parse(input);
  EXPECT_TRUE(url.has_value()) << input;
  return url ? *url : Url();
}

// ---------------------------------------------------------------------------
// Portal addresses

struct PortalCase {
  std::string_view input;
  std::string_view href;  // empty when the input must fail
  // Set only for inputs that must fail. The loop picks its branch by this field alone, never by
  // whether href is empty.
  std::optional<ParseError> error;
};

// Each case either fails with the named error, or gives href whose text serialize() with no
// argument repeats. For example, ":443" is dropped as https's default port, surrounding spaces,
// tabs and the newline are trimmed, and "/expenses/../cards/./" collapses to "/cards/".
TEST(PortalAddress, ParsesAndSerialisesTheBuildTimeText) {
  const PortalCase cases[] = {
      {"https://portal.quilby.app", "https://portal.quilby.app/", {}},
      {"https://staging.portal.quilby.app", "https://staging.portal.quilby.app/", {}},
      {"https://portal.quilby.app/cards?tab=2&q=a%20b#top", "https://portal.quilby.app/cards?tab=2&q=a%20b#top", {}},
      {"HTTPS://Portal.Quilby.APP:443/x", "https://portal.quilby.app/x", {}},
      {"https://portal.quilby.app:8443", "https://portal.quilby.app:8443/", {}},
      {"http://portal.quilby.app:80/", "http://portal.quilby.app/", {}},
      {"http://127.0.0.1:8080/demo/index.html", "http://127.0.0.1:8080/demo/index.html", {}},
      {" \t https://portal.quilby.app/\n ", "https://portal.quilby.app/", {}},
      {"https://portal.quilby.app/expenses/../cards/./", "https://portal.quilby.app/cards/", {}},
      {"portal.quilby.app", "", ParseError::RelativeUrlWithoutBase},
      {"/cards", "", ParseError::RelativeUrlWithoutBase},
      {"", "", ParseError::RelativeUrlWithoutBase},
      {"https://", "", ParseError::HostMissing},
      {"https://portal.quilby.app:99999/", "", ParseError::PortOutOfRange},
      {"https://portal.quilby.app:44x/", "", ParseError::PortInvalid},
      {"https://por tal.quilby.app/", "", ParseError::DomainInvalidCodePoint},
      {"https://[::1/", "", ParseError::Ipv6Unclosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    if (c.error) {
      // Google Test streams the message only when the assertion fails, so url->href() runs only
      // when the parse unexpectedly produced a value.
      ASSERT_FALSE(url.has_value()) << url->href();
      EXPECT_EQ(url.error(), *c.error);
    } else {
      // Likewise, url.error() is read only when the parse failed.
      ASSERT_TRUE(url.has_value()) << quilby::url::name(url.error());
      EXPECT_EQ(url->href(), c.href);
      EXPECT_EQ(url->serialize(), c.href);
    }
  }
}

// The accessors differ in their punctuation. protocol() keeps the colon that scheme() drops, and
// search() and hash() keep their leading "?" and "#". With no port, port() is "" and port_number()
// is empty. serialize(true) leaves out the fragment.
TEST(PortalAddress, KeepsEveryComponentOfAPageAddress) {
  const Url url = parsed("https://portal.quilby.app/cards/list?tab=2#top");
  EXPECT_EQ(url.protocol(), "https:");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.host(), "portal.quilby.app");
  EXPECT_EQ(url.hostname(), "portal.quilby.app");
  EXPECT_EQ(url.host_kind(), HostKind::Domain);
  EXPECT_EQ(url.port(), "");
  EXPECT_FALSE(url.port_number().has_value());
  EXPECT_EQ(url.pathname(), "/cards/list");
  EXPECT_EQ(url.search(), "?tab=2");
  EXPECT_EQ(url.hash(), "#top");
  EXPECT_EQ(url.origin(), "https://portal.quilby.app");
  EXPECT_EQ(url.serialize(true), "https://portal.quilby.app/cards/list?tab=2");
  EXPECT_TRUE(url.is_special());
  EXPECT_FALSE(url.has_opaque_path());
}

TEST(PortalAddress, ErrorNamesReadAsTheStartUpMessageNeedsThem) {
  EXPECT_EQ(quilby::url::name(ParseError::RelativeUrlWithoutBase), "relative URL without a base");
  EXPECT_EQ(quilby::url::name(ParseError::PortInvalid), "invalid port number");
  EXPECT_EQ(quilby::url::name(ParseError::DomainInvalidCodePoint), "invalid domain character");
  // The parse is known to fail here because the text has no scheme, so reading error() is valid.
  const auto error = Url::parse("portal.quilby.app").error();
  EXPECT_EQ("QUILBY_PORTAL_URL must be a valid URL: " + std::string(quilby::url::name(error)),
            "QUILBY_PORTAL_URL must be a valid URL: relative URL without a base");

  // Every kind has a name of its own.
  std::set<std::string_view> names;
  // The loop walks every integer from zero up to Other. It covers every error kind only while the
  // enumerators run without gaps and Other stays last.
  for (int i = 0; i <= static_cast<int>(ParseError::Other); ++i) {
    const auto text = quilby::url::name(static_cast<ParseError>(i));
    EXPECT_FALSE(text.empty());
    // insert reports false for a name already seen, so two kinds sharing a name fail with that
    // name.
    EXPECT_TRUE(names.insert(text).second) << text;
  }
}

// ---------------------------------------------------------------------------
// Relative resolution and paths

struct ResolveCase {
  std::string_view input;
  std::string_view base;  // empty: no base
  std::string_view href;  // empty when the input must fail
  // Defaults to no error, so a three-field case is a success case.
  std::optional<ParseError> error = {};
};

// Traced cases: "../x" against /a/b/c drops c, then b, giving /a/x. "https:x" shares the base's
// special scheme and so resolves as a relative path. "http:x" changes scheme, so x becomes the
// host. A relative input against the opaque base sc:opaque can only take a fragment, so "x" fails.
TEST(Resolution, ResolvesAgainstTheBase) {
  const ResolveCase cases[] = {
      {"../x", "https://h/a/b/c", "https://h/a/x"},
      {"?q=1", "https://h/p?old#f", "https://h/p?q=1"},
      {"#frag", "https://h/p?q", "https://h/p?q#frag"},
      {"", "https://h/p?q#f", "https://h/p?q"},
      {"//other:81/p", "https://h/", "https://other:81/p"},
      {"https:x", "https://h/a/", "https://h/a/x"},
      {"http:x", "https://h/a/", "http://x/"},
      {"\\x\\y", "https://h/a/", "https://h/x/y"},
      {"#f", "sc:opaque?q", "sc:opaque?q#f"},
      {"x", "sc:opaque", "", ParseError::MissingSchemeNonRelativeUrl},
      {"C|", "file:///D:/a", "file:///C:"},
      {"/x", "file:///C:/a", "file:///C:/x"},
      {"x", "file://server/a/b", "file://server/a/x"},
      {"mailto:someone", "https://h/", "mailto:someone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " against " + std::string(c.base));
    // The base is passed as text, so it is parsed first and its own failure ends the parse.
    auto url = Url::parse(c.input, c.base);
    if (c.error) {
      ASSERT_FALSE(url.has_value()) << url->href();
      EXPECT_EQ(url.error(), *c.error);
    } else {
      ASSERT_TRUE(url.has_value()) << quilby::url::name(url.error());
      EXPECT_EQ(url->href(), c.href);
    }
  }
}

TEST(Resolution, AFailingBaseTextFailsTheParse) {
  // "port" is not a number, so the base fails with PortInvalid before "x" is looked at.
  auto url = Url::parse("x", std::string_view("https://h:port/"));
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error(), ParseError::PortInvalid);
  // can_parse gives only a yes or no. Without a base, a relative input is a no.
  EXPECT_FALSE(Url::can_parse("x"));
  const Url base = parsed("https://h/");
  // This overload takes the base as an already parsed record, passed by pointer.
  EXPECT_TRUE(Url::can_parse("x", &base));
}

TEST(Paths, NormaliseDotSegmentsAndDriveLetters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h/a/b/../c", "https://h/a/c"},
      {"https://h/a/%2e%2E/c", "https://h/c"},
      {"https://h/a/.%2e", "https://h/"},
      {"https://h/a/./b/.", "https://h/a/b/"},
      {"https://h/a/%2E/b", "https://h/a/b"},
      {"https://h/../../x", "https://h/x"},
      {"https://h//x", "https://h//x"},
      {"https://h/a\\b", "https://h/a/b"},
      {"sc://h/a\\b", "sc://h/a\\b"},
      {"https://h/a b/é?c d'é#e f`é", "https://h/a%20b/%C3%A9?c%20d%27%C3%A9#e%20f%60%C3%A9"},
      {"sc://h/p?c d'", "sc://h/p?c%20d'"},
      {"file:///C|/x/../../..", "file:///C:/"},
      {"file:c:\\x", "file:///c:/x"},
      {"file://localhost/x", "file:///x"},
      {"file://C:/x", "file:///C:/x"},
      {"file:///x/C:", "file:///x/C:"},
      {"sc:/.//p", "sc:/.//p"},
      {"sc:/a/..//p", "sc:/.//p"},
      {"sc:a b ?q", "sc:a b%20?q"},
      {"sc:a\x01 #f", "sc:a%01%20#f"},
  };
  // Each case must parse, and the whole href is compared, so the scheme, host and query
  // serialisation are checked along with the path.
  for (const auto& [input, href] : cases) {
    SCOPED_TRACE(input);
    auto url = Url::parse(input);
    ASSERT_TRUE(url.has_value()) << quilby::url::name(url.error());
    EXPECT_EQ(url->href(), href);
  }
  // pathname() leaves out the "/." prefix that href() shows.
  EXPECT_EQ(parsed("sc:/.//p").pathname(), "//p");
  EXPECT_TRUE(parsed("sc:a b ?q").has_opaque_path());
}

// The first check gives string_view an explicit length because the text starts with a NUL byte;
// built from the pointer alone, the view would be empty.
TEST(Paths, InputCleanUpAndInvalidUtf8) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines go anywhere.
  EXPECT_EQ(parsed(std::string_view("\x00\x1f https://h/ \x01", 16)).href(), "https://h/");
  // The tab inside the scheme and the newline inside the path are removed, and the trailing
  // carriage return is trimmed, giving /ab.
  EXPECT_EQ(parsed("ht\ttps://h/a\nb\r").href(), "https://h/ab");
  // Bytes that are not UTF-8 are read as U+FFFD, one for each broken sequence.
  EXPECT_EQ(parsed("https://h/\xff").pathname(), "/%EF%BF%BD");
  // Each of the three bytes here counts as a broken sequence of its own. Each one becomes U+FFFD,
  // which is then percent-encoded as %EF%BF%BD.
  EXPECT_EQ(parsed("https://h/\xed\xa0\x80x").pathname(), "/%EF%BF%BD%EF%BF%BD%EF%BF%BDx");
  // A truncated two-byte run counts as one broken sequence, so it gives a single replacement.
  EXPECT_EQ(parsed("https://h/\xe2\x82").pathname(), "/%EF%BF%BD");
  // percent_encode applies the same replacement to the lone trailing byte.
  EXPECT_EQ(quilby::url::percent_encode("a\xc3", EncodeSet::Path), "a%EF%BF%BD");
  // In a special host the replacement character reaches domain-to-ASCII, which rejects it.
  auto bad_host = Url::parse("https://\xff/");
  ASSERT_FALSE(bad_host.has_value());
  EXPECT_EQ(bad_host.error(), ParseError::DomainToAscii);
}

// ---------------------------------------------------------------------------
// Hosts

struct HostCase {
  std::string_view input;
  std::string_view hostname;  // empty when the input must fail
  std::optional<ParseError> error = {};
};

// Runs each case through Url::parse with no base. On success it compares only hostname(), so
// ports, paths and host kinds are checked separately.
void expect_hosts(const std::vector<HostCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    if (c.error) {
      ASSERT_FALSE(url.has_value()) << url->href();
      EXPECT_EQ(url.error(), *c.error);
    } else {
      ASSERT_TRUE(url.has_value()) << quilby::url::name(url.error());
      EXPECT_EQ(url->hostname(), c.hostname);
    }
  }
}

TEST(Hosts, Ipv4InEveryNumberForm) {
  expect_hosts({
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://0x/", "0.0.0.0"},
      {"http://192.168.257/", "192.168.1.1"},
      {"http://1.2.3.4./", "1.2.3.4"},
      {"http://4294967295/", "255.255.255.255"},
      {"http://%30x7f.0.0.1/", "127.0.0.1"},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", "127.0.0.1"},  // fullwidth digits
      {"http://1.foo/", "1.foo"},
      {"http://0x1g/", "0x1g"},
      {"sc://1.2.3.256/", "1.2.3.256"},
      {"http://4294967296/", "", ParseError::Ipv4OutOfRange},
      {"http://1.2.3.256/", "", ParseError::Ipv4OutOfRange},
      {"http://256.1.1.1/", "", ParseError::Ipv4OutOfRange},
      {"http://99999999999999999999/", "", ParseError::Ipv4OutOfRange},
      {"http://1.2.3.4.5/", "", ParseError::Ipv4TooManyParts},
      {"http://1.2.3.09/", "", ParseError::Ipv4NonNumericPart},
      {"http://foo.1/", "", ParseError::Ipv4NonNumericPart},
      {"http://foo.0x/", "", ParseError::Ipv4NonNumericPart},
  });
  // The number-form host is stored as an address, not as a domain.
  EXPECT_EQ(parsed("http://0x7f.1/").host_kind(), HostKind::Ipv4);
}

TEST(Hosts, Ipv6CompressesTheFirstLongestZeroRun) {
  expect_hosts({
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]"},
      {"http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://[ABCD::]/", "[abcd::]"},
      {"http://[::]/", "[::]"},
      {"http://[0001:0db8::0001]/", "[1:db8::1]"},
      {"sc://[1::2]/", "[1::2]"},
      {"http://[:1]/", "", ParseError::Ipv6InvalidCompression},
      {"http://[1:2:3:4:5:6:7:8:9]/", "", ParseError::Ipv6TooManyPieces},
      {"http://[1::1::1]/", "", ParseError::Ipv6MultipleCompression},
      {"http://[1:2:3!:4]/", "", ParseError::Ipv6InvalidCodePoint},
      {"http://[1:2:3:]/", "", ParseError::Ipv6InvalidCodePoint},
      {"http://[1:2:3]/", "", ParseError::Ipv6TooFewPieces},
      {"http://[1:1:1:1:1:1:1:127.0.0.1]/", "", ParseError::Ipv4InIpv6TooManyPieces},
      {"http://[ffff::127.00.0.1]/", "", ParseError::Ipv4InIpv6InvalidCodePoint},
      {"http://[ffff::.0.0.1]/", "", ParseError::Ipv4InIpv6InvalidCodePoint},
      {"http://[ffff::127.0.0.4000]/", "", ParseError::Ipv4InIpv6OutOfRangePart},
      {"http://[ffff::127.0.0]/", "", ParseError::Ipv4InIpv6TooFewParts},
  });
  const Url url = parsed("http://[::1]:8080/");
  // host() appends the port, while hostname() stops at the bracket.
  EXPECT_EQ(url.host(), "[::1]:8080");
  EXPECT_EQ(url.host_kind(), HostKind::Ipv6);
}

// Special hosts are percent-decoded, then lowercased and Punycoded, so "%2e" becomes a dot, but
// "%23" and "%25" decode to forbidden '#' and '%'. Non-special hosts are opaque: they keep their
// case and a raw '%', and percent-encode non-ASCII bytes, yet they still refuse '[' and space.
TEST(Hosts, DomainsOpaqueHostsAndForbiddenCharacters) {
  expect_hosts({
      {"https://Fa\xc3\x9f.Example/", "xn--fa-hia.example"},
      {"https://\xe2\x98\x95.example/", "xn--53h.example"},
      {"https://EXAMPLE%2ecom/", "example.com"},
      {"https://xn--a.example/", "xn--a.example"},
      {"sc://EXAMPLE.com/", "EXAMPLE.com"},
      {"sc://fa\xc3\x9f.example/", "fa%C3%9F.example"},
      {"sc://ex%ample/", "ex%ample"},
      {"sc:///p", ""},
      {"https://exa%23mple.org/", "", ParseError::DomainInvalidCodePoint},
      {"https://ex%25ample/", "", ParseError::DomainInvalidCodePoint},
      {"https://a\x7f" "b/", "", ParseError::DomainInvalidCodePoint},
      {"https://ex^ample/", "", ParseError::DomainInvalidCodePoint},
      {"https://%ef%bf%bd/", "", ParseError::DomainToAscii},
      {"https://xn--te\xc5\xa1la/", "", ParseError::DomainToAscii},
      {"sc://exa[mple/", "", ParseError::HostInvalidCodePoint},
      {"sc://exa mple/", "", ParseError::HostInvalidCodePoint},
  });
  // Three kinds of host without a name: an authority with nothing in it is Empty, a named
  // non-special host is Opaque, and no authority at all is None.
  EXPECT_EQ(parsed("sc:///p").host_kind(), HostKind::Empty);
  EXPECT_EQ(parsed("sc://EXAMPLE.com/").host_kind(), HostKind::Opaque);
  EXPECT_EQ(parsed("sc:opaque").host_kind(), HostKind::None);
}

// parse_host's second argument selects opaque-host parsing. The opaque form skips IPv4 parsing,
// percent-decoding and lowercasing, so "0" stays "0", but bracketed text is still IPv6 in both
// modes. The domain form sends "09" and "example.255" to the IPv4 parser because their last part
// looks numeric, and both fail there. An escaped closing bracket is not decoded before the bracket
// check, so "[0:0::1%5D" fails in either mode.
TEST(Hosts, HostParserAsTheStandardTablesIt) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> as_domain;  // nullopt: failure
    std::optional<std::string_view> as_opaque;
  };
  const Case cases[] = {
      {"EXAMPLE.COM", "example.com", "EXAMPLE.COM"},
      {"example%2Ecom", "example.com", "example%2Ecom"},
      {"fa\xc3\x9f.example", "xn--fa-hia.example", "fa%C3%9F.example"},
      {"0", "0.0.0.0", "0"},
      {"%30", "0.0.0.0", "%30"},
      {"0x", "0.0.0.0", "0x"},
      {"0xffffffff", "255.255.255.255", "0xffffffff"},
      {"[0:0::1]", "[::1]", "[::1]"},
      {"[0:0::1%5D", std::nullopt, std::nullopt},
      {"[0:0::%31]", std::nullopt, std::nullopt},
      {"09", std::nullopt, "09"},
      {"example.255", std::nullopt, "example.255"},
      {"example^example", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (const bool opaque : {false, true}) {
      const auto wanted = opaque ? c.as_opaque : c.as_domain;
      const auto host = quilby::url::parse_host(c.input, opaque);
      if (wanted) {
        ASSERT_TRUE(host.has_value()) << "opaque=" << opaque << ": " << quilby::url::name(host.error());
        EXPECT_EQ(*host, *wanted) << "opaque=" << opaque;
      } else {
        // *host is streamed only when the expectation fails, that is, when host unexpectedly holds
        // a value.
        EXPECT_FALSE(host.has_value()) << "opaque=" << opaque << ": " << *host;
      }
    }
  }
}

// The relaxed mode keeps ASCII labels that the strict mode rejects: invalid Punycode, underscores,
// a leading hyphen and over-long labels. Both modes reject a space, empty input, a non-UTF-8 byte
// and a right-to-left label holding a Latin letter.
TEST(Hosts, DomainToAsciiRelaxedAndStrict) {
  using quilby::url::domain_to_ascii;
  // 64 characters is one more than the 63-octet DNS label limit, so only the strict length check
  // refuses it.
  const std::string long_label(64, 'a');
  struct Case {
    std::string input;
    std::optional<std::string> relaxed;
    std::optional<std::string> strict;
  };
  const Case cases[] = {
      {"EXAMPLE.com", "example.com", "example.com"},
      {"Fa\xc3\x9f.de", "xn--fa-hia.de", "xn--fa-hia.de"},
      {"\xef\xbc\xa5\xef\xbc\xb8.com", "ex.com", "ex.com"},  // fullwidth "EX"
      {"\xe2\x98\x95.example", "xn--53h.example", "xn--53h.example"},
      {"xn--a", "xn--a", std::nullopt},            // invalid Punycode, kept when ASCII
      {"a_b.com", "a_b.com", std::nullopt},        // not an STD3 name
      {"-ab.com", "-ab.com", std::nullopt},        // hyphen rules only when strict
      {long_label + ".com", long_label + ".com", std::nullopt},  // DNS length
      {"exa mple", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"a\xff", std::nullopt, std::nullopt},
      {"\xd9\x8a" "a", std::nullopt, std::nullopt},  // right-to-left label with a Latin letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (const bool strict : {false, true}) {
      const auto wanted = strict ? c.strict : c.relaxed;
      const auto got = domain_to_ascii(c.input, strict);
      if (wanted) {
        ASSERT_TRUE(got.has_value()) << "strict=" << strict << ": " << quilby::url::name(got.error());
        EXPECT_EQ(*got, *wanted) << "strict=" << strict;
      } else {
        EXPECT_FALSE(got.has_value()) << "strict=" << strict << ": " << *got;
      }
    }
  }
  // A space is reported with its own error kind, not as a general DomainToAscii failure.
  EXPECT_EQ(domain_to_ascii("exa mple").error(), ParseError::DomainInvalidCodePoint);
}

// ---------------------------------------------------------------------------
// Percent-encoding

TEST(PercentEncoding, EachSetEncodesWhatItShould) {
  const std::string input = "x y\"#<>?`{}/:;=@[\\]^|$%&+,!'()~*-._\x7f\xc3\xa9";
  const std::pair<EncodeSet, std::string_view> cases[] = {
      {EncodeSet::C0Control, "x y\"#<>?`{}/:;=@[\\]^|$%&+,!'()~*-._%7F%C3%A9"},
      {EncodeSet::Fragment, "x%20y%22#%3C%3E?%60{}/:;=@[\\]^|$%&+,!'()~*-._%7F%C3%A9"},
      {EncodeSet::Query, "x%20y%22%23%3C%3E?`{}/:;=@[\\]^|$%&+,!'()~*-._%7F%C3%A9"},
      {EncodeSet::SpecialQuery, "x%20y%22%23%3C%3E?`{}/:;=@[\\]^|$%&+,!%27()~*-._%7F%C3%A9"},
      {EncodeSet::Path, "x%20y%22%23%3C%3E%3F%60%7B%7D/:;=@[\\]%5E|$%&+,!'()~*-._%7F%C3%A9"},
      {EncodeSet::Userinfo,
       "x%20y%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C$%&+,!'()~*-._%7F%C3%A9"},
      {EncodeSet::Component,
       "x%20y%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C!'()~*-._%7F%C3%A9"},
      {EncodeSet::FormUrlencoded,
       "x%20y%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C%21%27%28%29%7E*-._%7F%C3%A9"},
  };
  for (const auto& [set, wanted] : cases) {
    // The enum is traced as an integer so the trace has a printable value.
    SCOPED_TRACE(static_cast<int>(set));
    EXPECT_EQ(quilby::url::percent_encode(input, set), wanted);
  }
  // The third argument turns spaces into '+', so a literal '+' must itself be encoded: "1+1 = 2"
  // gives "1%2B1+%3D+2".
  EXPECT_EQ(quilby::url::percent_encode("1+1 = 2", EncodeSet::FormUrlencoded, true), "1%2B1+%3D+2");
  // An explicit length is given because the first byte is NUL.
  EXPECT_EQ(quilby::url::percent_encode(std::string_view("\x00\x1f", 2), EncodeSet::C0Control), "%00%1F");
}

TEST(PercentEncoding, DecodeKeepsWhatIsNotAnEscape) {
  // Escapes that are malformed stay as text. "%25" decodes to a '%' once, and that '%' is not read
  // again as the start of a new escape.
  EXPECT_EQ(quilby::url::percent_decode("%25%s%1G"), "%%s%1G");
  EXPECT_EQ(quilby::url::percent_decode("\xe2\x80\xbd%25%2E"), "\xe2\x80\xbd%.");
  EXPECT_EQ(quilby::url::percent_decode("%4"), "%4");
  EXPECT_EQ(quilby::url::percent_decode("%c3%A9"), "\xc3\xa9");
}

// ---------------------------------------------------------------------------
// Origins

TEST(Origins, TupleOriginsAndOpaqueOnes) {
  // A tuple origin drops a default port and any credentials. A blob URL takes the origin of its
  // inner URL only when that URL is http or https, so blob:ftp gives "null". file, non-special and
  // about URLs give "null".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://portal.quilby.app:443/x", "https://portal.quilby.app"},
      {"http://h:8080/x", "http://h:8080"},
      {"ws://[::1]:81/", "ws://[::1]:81"},
      {"ftp://u:p@h/", "ftp://h"},
      {"blob:https://h:8443/uuid", "https://h:8443"},
      {"blob:ftp://h/", "null"},
      {"blob:bad", "null"},
      {"file:///x", "null"},
      {"sc://h/", "null"},
      {"about:blank", "null"},
  };
  for (const auto& [input, origin] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parsed(input).origin(), origin);
  }
}

// ---------------------------------------------------------------------------
// Setters

// Applies one setter to a parsed URL and checks the result.
struct SetterCase {
  std::string_view href;
  std::string_view value;
  std::string_view result;  // href afterwards
  // The value the setter must return. Several setters return true yet leave the record as it was.
  bool accepted = true;     // the setter's return value
};

// Setter is a pointer to a Url member function taking the value. Each case starts from a fresh
// parse, so the cases do not affect one another.
template <class Setter>
void expect_setter(std::string_view name, Setter setter, const std::vector<SetterCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name) + "(" + std::string(c.value) + ") on " + std::string(c.href));
    Url url = parsed(c.href);
    // The parenthesised .* call is needed because a member pointer call binds more loosely than
    // the call brackets.
    EXPECT_EQ((url.*setter)(c.value), c.accepted);
    EXPECT_EQ(url.href(), c.result);
    // href() stays the serialisation of the record, and it parses back to itself.
    EXPECT_EQ(parsed(url.href()).href(), url.href());
  }
}

// Only the text before ':' is used, and it is lowercased. A switch between special and non-special
// schemes, or to file while credentials or a port are present, leaves the record alone yet still
// returns true. Only text that is not a valid scheme returns false. A port equal to the new
// scheme's default is dropped, as with :80 and http.
TEST(Setters, ProtocolKeepsSpecialAndNonSpecialApart) {
  expect_setter("set_protocol", &Url::set_protocol, {
      {"https://portal.quilby.app/", "http", "http://portal.quilby.app/"},
      {"https://portal.quilby.app/", "HTTP:junk", "http://portal.quilby.app/"},
      {"https://portal.quilby.app:8443/", "wss", "wss://portal.quilby.app:8443/"},
      {"https://portal.quilby.app:80/", "http", "http://portal.quilby.app/"},
      {"https://portal.quilby.app/", "foo", "https://portal.quilby.app/"},
      {"foo://host/", "https", "foo://host/"},
      {"foo://host/", "bar", "bar://host/"},
      {"https://user@host/", "file", "https://user@host/"},
      {"https://host:8080/", "file", "https://host:8080/"},
      {"file:///tmp", "https", "file:///tmp"},
      {"file://server/tmp", "https", "https://server/tmp"},
      {"https://host/", "1x", "https://host/", false},
      {"https://host/", "ht tp", "https://host/", false},
      {"https://host/", "", "https://host/", false},
  });
}

// set_hostname stops at '/', and refuses a value holding ':' and an empty value for special
// schemes. A non-special host may be emptied unless credentials remain. For file, "localhost"
// becomes the empty host. A URL with an opaque path ignores the call but reports true. set_host
// takes the digits after ':' and drops any trailing junk and the default port.
TEST(Setters, HostnameAndHost) {
  expect_setter("set_hostname", &Url::set_hostname, {
      {"https://portal.quilby.app/x", "Staging.Portal.Quilby.App", "https://staging.portal.quilby.app/x"},
      {"https://portal.quilby.app:8443/x", "[::1]", "https://[::1]:8443/x"},
      {"https://h/x", "other/ignored", "https://other/x"},
      {"https://h/x", "example.com:8080", "https://h/x", false},
      {"https://h/x", "", "https://h/x", false},
      {"https://h/x", "exa mple", "https://h/x", false},
      {"sc://h/p", "", "sc:///p"},
      {"sc://u@h/p", "", "sc://u@h/p", false},
      {"sc://h/p", "Other", "sc://Other/p"},
      {"file:///tmp", "localhost", "file:///tmp"},
      {"file:///tmp", "Server", "file://server/tmp"},
      {"mailto:x", "h", "mailto:x"},
  });
  expect_setter("set_host", &Url::set_host, {
      {"https://portal.quilby.app/", "staging.portal.quilby.app:8443", "https://staging.portal.quilby.app:8443/"},
      {"https://h:8443/", "other:443", "https://other/"},
      {"https://h:8443/", "other", "https://other:8443/"},
      {"https://h/", "other:8080junk", "https://other:8080/"},
      // The host is taken before the port is refused.
      {"https://h/", "other:99999", "https://other/", false},
      {"https://h/", "other:", "https://other/", false},
      {"https://h/", ":8080", "https://h/", false},
  });
}

// set_port takes only the leading digits, so "8080abc" gives 8080 and "00080" gives 80, the
// scheme's default, which is then dropped. An empty value removes the port. file and opaque-path
// URLs ignore the call but report true. The credential setters encode with the userinfo set, and
// an empty password also removes its ':'.
TEST(Setters, PortUsernameAndPassword) {
  expect_setter("set_port", &Url::set_port, {
      {"https://h/", "8443", "https://h:8443/"},
      {"https://h:8443/", "443", "https://h/"},
      {"https://h:8443/", "", "https://h/"},
      {"https://h/", "8080abc", "https://h:8080/"},
      {"https://h/", "00080", "https://h:80/"},
      {"https://h:1/", "abc", "https://h:1/", false},
      {"https://h:1/", "65536", "https://h:1/", false},
      {"file:///x", "80", "file:///x"},
      {"sc:opaque", "80", "sc:opaque"},
  });
  expect_setter("set_username", &Url::set_username, {
      {"https://h/", "us er:@", "https://us%20er%3A%40@h/"},
      {"https://u:p@h/", "", "https://:p@h/"},
      {"file:///x", "u", "file:///x"},
      {"sc:opaque", "u", "sc:opaque"},
  });
  expect_setter("set_password", &Url::set_password, {
      {"https://u@h/", "p/w", "https://u:p%2Fw@h/"},
      {"https://u:p@h/", "", "https://u@h/"},
      {"file:///x", "p", "file:///x"},
  });
}

TEST(Setters, PathnameWithTheStateOverride) {
  expect_setter("set_pathname", &Url::set_pathname, {
      {"https://h/a/b?q#f", "/x/../y/./z", "https://h/y/z?q#f"},
      {"https://h/a", "no-slash", "https://h/no-slash"},
      {"https://h/a", "", "https://h/"},
      {"https://h/a", "a b?c#d", "https://h/a%20b%3Fc%23d"},
      {"https://h/a", "\\x\\y", "https://h/x/y"},
      {"sc://h/a", "x", "sc://h/x"},
      {"sc://h/a", "", "sc://h"},
      {"sc:/a", "x", "sc:/x"},
      {"sc:/a", "", "sc:/"},
      {"sc:/a", "//x", "sc:/.//x"},
      {"file:///C:/a", "/D|/x", "file:///D:/x"},
      {"mailto:a", "/b", "mailto:a"},
  });
}

// set_search and set_hash strip one leading marker. The special query encodes the apostrophe; the
// sc query does not. Removing the query from "sc:a b ?q" encodes the path's trailing space, so the
// href still parses back to itself.
TEST(Setters, SearchAndHash) {
  expect_setter("set_search", &Url::set_search, {
      {"https://h/p", "?a b", "https://h/p?a%20b"},
      {"https://h/p", "a'b#c", "https://h/p?a%27b%23c"},
      {"sc://h/p", "a'b", "sc://h/p?a'b"},
      {"https://h/p?q#f", "", "https://h/p#f"},
      {"https://h/p", "?", "https://h/p?"},
      {"sc:a b ?q", "", "sc:a b%20"},
  });
  expect_setter("set_hash", &Url::set_hash, {
      {"https://h/p", "#x y", "https://h/p#x%20y"},
      {"https://h/p", "a#b`", "https://h/p#a#b%60"},
      {"https://h/p#f", "", "https://h/p"},
      {"https://h/p", "#", "https://h/p#"},
  });
  // search() prints "" both for an empty query and for no query at all; only query() tells the two
  // apart, as traced below.
  Url url = parsed("https://h/p");
  url.set_search("");
  EXPECT_FALSE(url.query().has_value());
  url.set_search("?");
  ASSERT_TRUE(url.query().has_value());
  EXPECT_EQ(*url.query(), "");
  EXPECT_EQ(url.search(), "");
}

// set_href parses the whole text as a new URL. On failure it returns false and the old record
// stays in place.
TEST(Setters, HrefReplacesTheWholeRecordOrNothing) {
  Url url = parsed("https://h/p");
  EXPECT_TRUE(url.set_href("sc:opaque#f"));
  EXPECT_EQ(url.href(), "sc:opaque#f");
  EXPECT_TRUE(url.has_opaque_path());
  EXPECT_FALSE(url.set_href("relative"));
  EXPECT_EQ(url.href(), "sc:opaque#f");
}

TEST(Setters, OverridesOnANewRecordCanonicaliseOneComponent) {
  // URL patterns canonicalise each component this way.
  {
    Url blank;
    // A default Url has an empty scheme and nothing else, so its href is just the colon.
    EXPECT_EQ(blank.href(), ":");
    ASSERT_TRUE(blank.parse_with_override("Example.COM", ParserState::Hostname).has_value());
    EXPECT_EQ(blank.hostname(), "Example.COM");  // opaque: the record's scheme is not special
  }
  {
    Url blank;
    // The blank record is non-special, so the space is judged by the opaque-host rules and gives
    // HostInvalidCodePoint.
    const auto result = blank.parse_with_override("exa mple", ParserState::Hostname);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ParseError::HostInvalidCodePoint);
  }
  {
    Url blank;
    ASSERT_TRUE(blank.parse_with_override("80", ParserState::Port).has_value());
    // With an empty scheme there is no default port to drop, so 80 stays. On the http record the
    // same 80 is the default and is removed.
    EXPECT_EQ(blank.port(), "80");  // no scheme, so no default port
    Url http = parsed("http://dummy/");
    ASSERT_TRUE(http.parse_with_override("80", ParserState::Port).has_value());
    EXPECT_EQ(http.port(), "");
    EXPECT_FALSE(http.parse_with_override("x", ParserState::Port).has_value());
  }
  {
    Url blank;
    // The path state gives the leading slash, resolves "./" and "b/..", and encodes the space.
    ASSERT_TRUE(blank.parse_with_override("a/./b/../c d", ParserState::PathStart).has_value());
    EXPECT_EQ(blank.pathname(), "/a/c%20d");
  }
  {
    Url blank;
    // In the query state '#' cannot end the component, so it is encoded as %23.
    ASSERT_TRUE(blank.parse_with_override("a b#c", ParserState::Query).has_value());
    ASSERT_TRUE(blank.query().has_value());
    EXPECT_EQ(*blank.query(), "a%20b%23c");
    Url empty_query;
    // An empty input in the query state still leaves a query present, equal to "".
    ASSERT_TRUE(empty_query.parse_with_override("", ParserState::Query).has_value());
    EXPECT_EQ(empty_query.query(), std::optional<std::string>(""));
  }
  {
    Url blank;
    ASSERT_TRUE(blank.parse_with_override("x y`", ParserState::Fragment).has_value());
    EXPECT_EQ(blank.hash(), "#x%20y%60");
  }
  {
    Url blank;
    // The literal is split because "\x01b" would be read as a single hex escape. In the opaque
    // path the control byte is encoded with the C0 control set.
    ASSERT_TRUE(blank.parse_with_override("a\x01" "b", ParserState::OpaquePath).has_value());
    EXPECT_TRUE(blank.has_opaque_path());
    EXPECT_EQ(blank.pathname(), "a%01b");
  }
}

// ---------------------------------------------------------------------------
// Serialisation round trips over the WPT inputs

TEST(Serialisation, ParsingTheHrefGivesTheSameUrl) {
  // QUILBY_WPT_DIR is supplied at build time. Entries that are not objects, or that carry
  // "failure": true, are skipped, since they have no URL to reparse.
  const auto data = quilby::url::wpt::load(std::string(QUILBY_WPT_DIR) + "/urltestdata.json");
  int checked = 0;
  for (const auto& test : data) {
    if (!test.is_object() || test.value("failure", false)) continue;
    const auto input = test.at("input").get<std::string>();
    // A null base means the input is parsed with no base.
    const auto base = test.at("base").is_string() ? std::optional(test.at("base").get<std::string>()) : std::nullopt;
    auto url = base ? Url::parse(input, std::string_view(*base)) : Url::parse(input);
    if (!url) continue;  // the conformance runner reports these
    SCOPED_TRACE(url->href());
    // Reparsing a serialised href must give the same record, so serialisation and parsing must
    // agree on every input that parses.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << quilby::url::name(again.error());
    EXPECT_EQ(again->href(), url->href());
    EXPECT_EQ(again->pathname(), url->pathname());
    EXPECT_EQ(again->host(), url->host());
    EXPECT_EQ(again->query(), url->query());
    ++checked;
  }
  // The floor makes a missing, empty or truncated data file fail the test instead of passing with
  // nothing checked.
  EXPECT_GT(checked, 400);
}

}  // namespace
