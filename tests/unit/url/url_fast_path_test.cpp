// The parser's fast path against the full parser. Every input the fast path
// takes must give the record the full parser gives, component by component;
// every input it declines must leave the record untouched. The full parser is
// reached by putting a space before the input: it trims the space, and the
// fast path never takes input that does not start with a letter.

#include "url/url.hpp"
#include "url/url_fast_path.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quilby::url::HostKind;
using quilby::url::PlainUrlParser;
using quilby::url::Url;

// Every field of a record that a caller can read.
struct Fields {
  std::string href, scheme, username, password, hostname, pathname, origin;
  HostKind host_kind;
  std::optional<std::uint16_t> port;
  std::optional<std::string> query, fragment;
  bool opaque_path, special;

  explicit Fields(const Url& url)
      : href(url.href()), scheme(url.scheme()), username(url.username()), password(url.password()),
        hostname(url.hostname()), pathname(url.pathname()), origin(url.origin()), host_kind(url.host_kind()),
        port(url.port_number()), query(url.query()), fragment(url.fragment()), opaque_path(url.has_opaque_path()),
        special(url.is_special()) {}
  bool operator==(const Fields&) const = default;
};

void PrintTo(const Fields& f, std::ostream* os) {
  *os << "href=" << f.href << " scheme=" << f.scheme << " user=" << f.username << " pass=" << f.password
      << " host=" << f.hostname << " kind=" << static_cast<int>(f.host_kind)
      << " port=" << (f.port ? std::to_string(*f.port) : "none") << " path=" << f.pathname
      << " query=" << f.query.value_or("(null)") << " fragment=" << f.fragment.value_or("(null)")
      << " origin=" << f.origin << " opaque=" << f.opaque_path << " special=" << f.special;
}

// Runs both parsers on input; returns whether the fast path took it.
bool check(std::string_view input) {
  SCOPED_TRACE(testing::Message() << "input: \"" << input << "\"");
  Url fast;
  const bool taken = PlainUrlParser::parse(input, fast);
  if (!taken) {
    EXPECT_EQ(Fields(fast), Fields(Url()));
    return false;
  }
  // A leading space keeps the input off the fast path. (Built by append: GCC
  // 12 reports a false -Wrestrict at -O3 on " " + std::string.)
  std::string spaced(1, ' ');
  spaced.append(input);
  const auto full = Url::parse(spaced);
  EXPECT_TRUE(full.has_value()) << "the full parser fails: " << quilby::url::name(full.error());
  if (full) {
    EXPECT_EQ(Fields(fast), Fields(*full));
  }
  // The public entry point gives the same record.
  const auto parsed = Url::parse(input);
  EXPECT_TRUE(parsed.has_value());
  if (parsed) {
    EXPECT_EQ(Fields(*parsed), Fields(fast));
  }
  return true;
}

TEST(FastPath, TakesTypicalAddressesAndAgreesWithTheFullParser) {
  const std::string_view inputs[] = {
      "https://portal.quilby.app",
      "https://portal.quilby.app/",
      "HTTPS://Portal.Quilby.APP:443/Cards",
      "https://portal.quilby.app:8443/",
      "https://portal.quilby.app/expenses?status=pending&page=2",
      "https://portal.quilby.app/reimbursements/4821#receipt",
      "https://portal.quilby.app/cards/../cards/virtual/./new",
      "https://portal.quilby.app/search?q=caf\xc3\xa9 receipts",
      "http://127.0.0.1:8080/",
      "http://localhost:3000/dev/index.html",
      "ws://h:80/s",
      "wss://h.example:0443/s?x#y",
      "ftp://files.example:21/pub/",
      "http://example.com./a",
      "https://h?q",
      "https://h#f",
      "https://h:/p",
      "https://a_b-c.example/%7e?%zz#%",
      "https://h/a b/\xc3\xa9?c d'\xc3\xa9\"<>#e f`\xc3\xa9<>\"",
      "https://h/\"<>^`{}|",
      "https://h/a/%2e%2E/c/.%2e/%2E./..",
      "https://h/a/./b/.",
      "https://h//x//..//",
      "https://h/?a?b\\c#d#e?f\\",
      "https://h/\xf0\x9f\x98\x80/\xe2\x82\xac",
  };
  for (const auto input : inputs) EXPECT_TRUE(check(input)) << input;
}

TEST(FastPath, LeavesEverythingElseToTheFullParser) {
  const std::string_view inputs[] = {
      "",
      "https:",
      "https://",
      "https:///h/",
      "https:/h/",
      "https:\\\\h/",
      "https://\\h/",
      "file:///C:/x",
      "httpx://h/",
      "sc://h/",
      "blob:https://h/",
      "https://u@h/",
      "https://u:p@h/",
      "https://[::1]/",
      "https://h%41/",
      "https://xn--nxasmq6b.example/",
      "https://a.XN--a/",
      "https://exa mple/",
      "https://ex\xc3\xa4mple/",
      "https://.h/",
      "https://a..b/",
      "https://1.2.3/",
      "https://01.2.3.4/",
      "https://1.2.3.4./",
      "https://256.1.1.1/",
      "https://0x7f.1/",
      "https://a.1/",
      "https://a.1a/",
      "https://h:65536/",
      "https://h:8x/",
      "https://h/a\\b",
      "https://h/a\tb",
      "https://h/a\nb",
      "https://h/\x01",
      "https://h/\x7f",
      "https://h/\xff",
      "https://h/\xc3",
      "https://h/\xed\xa0\x80",
      "https://h/a ",
      "https://h/?a\x01",
      "https://h/#\xe2\x82",
  };
  for (const auto input : inputs) EXPECT_FALSE(check(input)) << input;
}

// Every byte value in every part of an address.
TEST(FastPath, AgreesOnEveryByteInEveryComponent) {
  int taken = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string c(1, static_cast<char>(b));
    for (const auto& input : {"https://" + c + "h/", "https://h" + c + "/", "https://h.x" + c + "/p",
                              "HTTP://" + c + ".h/", "https://h:8" + c + "/", "https://h/p" + c + "q",
                              "https://h/" + c + "/x", "https://h/" + c, "https://h/a/" + c + "." + "/b",
                              "https://h/?q" + c + "r", "https://h/?" + c, "https://h/#f" + c + "g",
                              "https://h#" + c, "wss://h" + c}) {
      taken += check(input);
    }
  }
  // Most of these are plain enough for the fast path.
  EXPECT_GT(taken, 1000);
}

// Random addresses built from parts that each path treats differently.
TEST(FastPath, AgreesOnGeneratedAddresses) {
  const std::vector<std::string> schemes = {"http", "HTTPS", "Ws", "wss", "ftp", "file", "htp", "sc"};
  const std::vector<std::string> separators = {"://", "://", "://", ":/", ":///", ":\\\\", "//"};
  const std::vector<std::string> hosts = {
      "example.com", "EXAMPLE.Com", "a.b.", "a..b", ".a", "xn--nxasmq6b.com", "a.XN--b", "1.2.3.4",
      "255.255.255.255", "01.2.3.4", "1.2.3", "256.1.1.1", "0x7f.1", "a.1", "a.1a", "a_b-c.d",
      "h%41", "[::1]", "u@h", "u:p@h", "", "ex ample", "ex\xc3\xa4mple", "localhost", "1.2.3.4."};
  const std::vector<std::string> ports = {"", "", "", ":", ":80", ":443", ":21", ":0443", ":65535", ":65536", ":8x"};
  const std::vector<std::string> paths = {
      "", "/", "/a/b", "/a/../b", "/./a", "/a/..", "/a/.", "/%2e/a", "/%2E%2e/x", "/.%2e", "/a\\b", "/a b",
      "/\xc3\xa9", "/\"<>^`{}", "//", "/a/b/../../..", "/.a/..b/...", "/%zz/%41", "/..", "/a/%2e%2",
      "/C:/x", "/\xff", "/\t"};
  const std::vector<std::string> queries = {"", "", "?", "?a=b", "?a b'\"<>", "?\xc3\xa9", "?a?b", "?\\/..", "?\x01"};
  const std::vector<std::string> fragments = {"", "", "#", "#x", "#a b`<>\"'", "#\xc3\xa9#", "#\x01", "#?/.."};
  std::mt19937 random(16);
  auto pick = [&random](const std::vector<std::string>& v) -> const std::string& {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(random)];
  };
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    taken += check(pick(schemes) + pick(separators) + pick(hosts) + pick(ports) + pick(paths) + pick(queries) +
                   pick(fragments));
  }
  EXPECT_GT(taken, 500);
}

}  // namespace
