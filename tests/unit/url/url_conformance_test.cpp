// Runs the web-platform-tests URL data against the parser and prints, for each
// data file, how many cases passed and failed.
//
// Usage: url_conformance_test [--urltestdata PATH] [--toascii PATH]
//                             [--idna PATH] [--percent-encoding PATH]
//                             [--expected-failures PATH] [PATH...]
//
// A bare PATH is classified by its file name (urltestdata, toascii,
// IdnaTestV2, percent-encoding). The environment variables
// QUILBY_WPT_URLTESTDATA, QUILBY_WPT_TOASCII, QUILBY_WPT_IDNATESTV2,
// QUILBY_WPT_PERCENT_ENCODING and QUILBY_WPT_EXPECTED_FAILURES name files the
// same way. When any data file is named, only the named files run; otherwise
// the four files of tests/data/wpt run.
//
// Cases listed in the expected-failures file (with the reason they cannot pass)
// are reported but do not fail the run; a listed case that passes does, so the
// list stays true. The exit status is 0 when nothing unexpected happened.

#include "url/url.hpp"
#include "wpt_json.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#ifndef QUILBY_WPT_DIR
#error "QUILBY_WPT_DIR must name the folder of the WPT data files"
#endif

namespace {

using nlohmann::json;
using quilby::url::Url;

// One value per WPT data file; each selects a runner in main and forms the first part of a
// CaseKey.
enum class Kind { UrlTestData, ToAscii, IdnaTestV2, PercentEncoding };

// These names are the first word of an expected-failures line and appear in every report line; the
// final return is reached only for a value outside the enum.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::UrlTestData: return "urltestdata";
    case Kind::ToAscii: return "toascii";
    case Kind::IdnaTestV2: return "IdnaTestV2";
    case Kind::PercentEncoding: return "percent-encoding";
  }
  return "";
}

// Exact, case-sensitive match against kind_name, so "idnatestv2" is not recognised.
std::optional<Kind> kind_from_name(std::string_view text) {
  for (Kind kind : {Kind::UrlTestData, Kind::ToAscii, Kind::IdnaTestV2, Kind::PercentEncoding}) {
    if (text == kind_name(kind)) return kind;
  }
  return std::nullopt;
}

// A case is known by its file kind, its input and (for urltestdata) its base.
using CaseKey = std::tuple<Kind, std::string, std::optional<std::string>>;

// Compact JSON string form (indent -1, no ASCII escaping); with the replace handler, invalid UTF-8
// becomes U+FFFD instead of throwing, e.g. a"b gives "a\"b".
std::string quote(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string describe(const CaseKey& key) {
  std::string out = std::string(kind_name(std::get<0>(key))) + " " + quote(std::get<1>(key));
  if (std::get<2>(key)) out += " " + quote(*std::get<2>(key));
  return out;
}

// The expected-failures list: one case a line, as
//   <kind> "<input>" ["<base>"] -- <reason>
// with the input and base written as JSON strings. '#' starts a comment line.
class ExpectedFailures {
public:
  // Fails on an unopenable file or on the first line it cannot read, naming that line from 1;
  // blank lines and lines whose first non-space, non-tab character is '#' are skipped, and a
  // repeated key keeps the later reason.
  bool load(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
      std::cerr << "cannot open expected-failures list " << path << "\n";
      return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
      ++number;
      if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
        continue;
      auto entry = parse_line(line);
      if (!entry) {
        std::cerr << path << ":" << number << ": cannot read this line\n";
        return false;
      }
      m_reasons[entry->first] = entry->second;
    }
    return true;
  }

  // Returns a pointer into the map, or null when the case is not listed; it stays valid while the
  // list is not reloaded.
  const std::string* reason(const CaseKey& key) const {
    const auto it = m_reasons.find(key);
    return it == m_reasons.end() ? nullptr : &it->second;
  }

private:
  // Reads one JSON string literal at line[at], moving at past it.
  static std::optional<std::string> read_string(const std::string& line, std::size_t& at) {
    while (at < line.size() && line[at] == ' ') ++at;
    // After skipping spaces the next character must open a string literal.
    if (at >= line.size() || line[at] != '"') return std::nullopt;
    // A backslash steps over the following character, so an escaped quote does not end the
    // literal.
    std::size_t end = at + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    // No closing quote, or a backslash as the last character, leaves end at or past the line's
    // end.
    if (end >= line.size()) return std::nullopt;
    try {
      // The literal, quotes included, goes through wpt::replace_lone_surrogates before
      // json::parse; at moves past it only on success, and a parse error becomes nullopt.
      auto value = json::parse(quilby::url::wpt::replace_lone_surrogates(line.substr(at, end - at + 1)));
      at = end + 1;
      return value.get<std::string>();
    } catch (const json::exception&) {
      return std::nullopt;
    }
  }

  // The line must start with the kind word, so one with leading spaces fails. For `toascii "a..b"
  // -- why` the key is {ToAscii, "a..b", no base} and the reason "why".
  static std::optional<std::pair<CaseKey, std::string>> parse_line(const std::string& line) {
    const auto space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const auto kind = kind_from_name(std::string_view(line).substr(0, space));
    if (!kind) return std::nullopt;
    std::size_t at = space;
    auto input = read_string(line, at);
    if (!input) return std::nullopt;
    std::optional<std::string> base;
    while (at < line.size() && line[at] == ' ') ++at;
    // A base is read only when the next non-space character opens a second string.
    if (at < line.size() && line[at] == '"') {
      base = read_string(line, at);
      if (!base) return std::nullopt;
    }
    while (at < line.size() && line[at] == ' ') ++at;
    // At the end of the line the compared substring is empty, so a missing "--" fails.
    if (line.compare(at, 2, "--") != 0) return std::nullopt;
    const auto reason_start = line.find_first_not_of(' ', at + 2);
    // A "--" followed only by spaces has no reason and is rejected.
    if (reason_start == std::string::npos) return std::nullopt;
    return std::pair{CaseKey{*kind, std::move(*input), std::move(base)}, line.substr(reason_start)};
  }

  // Ordered by the whole tuple, so a case with no base is a different key from one whose base is
  // the empty string.
  std::map<CaseKey, std::string> m_reasons;
};

// The tally of one data file.
struct Tally {
  // Each recorded case adds to passed or failed; skipped cases are counted apart and are in
  // neither.
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  // expected is a part of failed and unexpected_pass a part of passed; main derives the unlisted
  // failures as failed minus expected.
  int expected = 0;          // failures on the list
  int unexpected_pass = 0;   // listed cases that pass
  // Printed in order under the file's heading.
  std::vector<std::string> notes;
};

// Keeps only the first problem; an empty problem means the case passed.
class Checker {
public:
  // Later mismatches are ignored once a problem is set, so the report shows the first differing
  // component.
  void expect(std::string_view what, const std::string& actual, const std::string& wanted) {
    if (actual != wanted && m_problem.empty())
      m_problem = std::string(what) + ": expected " + quote(wanted) + ", got " + quote(actual);
  }
  void expect_true(std::string_view what, bool ok) {
    if (!ok && m_problem.empty()) m_problem = std::string(what);
  }
  const std::string& problem() const { return m_problem; }

private:
  std::string m_problem;
};

// Names the code points of text that this ICU's UTS #46 data disallows (each
// tried on its own after an "a"), and U+1E9E, which older data maps to "ss".
// Printed beside a failure: a case that fails only for these is a difference
// between Unicode versions, not a parser fault.
std::string icu_data_hint(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first call only; if that fails, idna is null and every call returns an empty
  // hint.
  static UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (idna == nullptr) return {};
  std::string hint;
  const auto length = static_cast<std::int32_t>(text.size());
  // U8_NEXT gives a negative value for a malformed sequence, which the ASCII test below also
  // skips.
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0x80) continue;
    std::string probe = "a";
    char bytes[4];
    std::int32_t n = 0;
    UBool error = false;
    // Re-encodes the code point so it can follow the "a"; one that cannot be encoded is skipped.
    U8_APPEND(bytes, n, 4, c, error);
    if (error) continue;
    probe.append(bytes, static_cast<std::size_t>(n));
    char out[64];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    // Only info.errors is read; the converted name in out is not used.
    uidna_nameToASCII_UTF8(idna, probe.data(), static_cast<std::int32_t>(probe.size()), out, sizeof out, &info,
                           &status);
    const bool disallowed = (info.errors & UIDNA_ERROR_DISALLOWED) != 0;
    if (!disallowed && c != 0x1E9E) continue;
    char name[128] = "";
    status = U_ZERO_ERROR;
    // An empty name means this ICU's data has no name for the code point, which the hint says as
    // "(unassigned here)".
    u_charName(c, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    hint += hint.empty() ? "" : ", ";
    hint += std::string(code) + (name[0] != '\0' ? " " + std::string(name) : std::string(" (unassigned here)")) +
            (disallowed ? " disallowed" : " mapped to \"ss\"");
  }
  if (hint.empty()) return {};
  // The version macros are string literals joined at compile time; an empty hint adds nothing to
  // the FAIL note.
  return " [ICU " U_ICU_VERSION " UTS #46 data (Unicode " U_UNICODE_VERSION "): " + hint + "]";
}

// A pass on the list counts as an unexpected pass, a listed failure as expected with its reason,
// and an unlisted failure gets a FAIL note plus the ICU hint for its input.
void record(Tally& tally, const ExpectedFailures& list, const CaseKey& key, const std::string& problem) {
  const std::string* reason = list.reason(key);
  if (problem.empty()) {
    ++tally.passed;
    if (reason != nullptr) {
      ++tally.unexpected_pass;
      tally.notes.push_back("UNEXPECTED PASS " + describe(key) +
                            " is on the expected-failures list but passes: take it off the list");
    }
    return;
  }
  ++tally.failed;
  if (reason != nullptr) {
    ++tally.expected;
    tally.notes.push_back("expected failure " + describe(key) + " (" + problem + "): " + *reason);
  } else {
    tally.notes.push_back("FAIL " + describe(key) + " -- " + problem + icu_data_hint(std::get<1>(key)));
  }
}

// The application/x-www-form-urlencoded parse of a query and its serialisation,
// as URLSearchParams's string form shows it.
std::string search_params_string(const std::optional<std::string>& query) {
  using quilby::url::EncodeSet;
  using quilby::url::percent_decode;
  using quilby::url::percent_encode;
  // A null query gives the empty string, which matches optional_string of a null searchParams.
  if (!query) return {};
  std::string out;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    // With no '&' left, substr(0, npos) takes the whole remainder as the last piece.
    std::string bytes(rest.substr(0, amp));
    // Empty pieces are dropped: "a&&b" yields two pairs.
    if (!bytes.empty()) {
      const auto eq = bytes.find('=');
      std::string name = bytes.substr(0, eq);
      // A piece without '=' gets an empty value but is still written as "name=".
      std::string value = eq == std::string::npos ? std::string() : bytes.substr(eq + 1);
      // '+' becomes a space before percent-decoding, so a "%2B" decodes to a '+' that stays a '+'.
      for (auto* part : {&name, &value}) {
        for (char& c : *part) {
          if (c == '+') c = ' ';
        }
      }
      if (!out.empty()) out.push_back('&');
      out += percent_encode(percent_decode(name), EncodeSet::FormUrlencoded, true);
      out.push_back('=');
      out += percent_encode(percent_decode(value), EncodeSet::FormUrlencoded, true);
    }
    if (amp == std::string_view::npos) break;
    // Skips the '&' itself.
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// A non-string value such as null compares as the empty string.
std::string optional_string(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// urltestdata: the URL constructor with the base (when not null), every
// component, the origin when given, URLSearchParams when given, and canParse.
void run_urltestdata(const json& data, const ExpectedFailures& list, Tally& tally) {
  for (const auto& test : data) {
    // Entries that are not objects are skipped without being counted.
    if (!test.is_object()) continue;
    const std::string input = test.at("input").get<std::string>();
    std::optional<std::string> base;
    // A missing or null base gives nullopt, which keeps such cases apart in the key from a base of
    // "".
    if (test.contains("base") && test.at("base").is_string()) base = test.at("base").get<std::string>();
    const CaseKey key{Kind::UrlTestData, input, base};

    Checker check;
    std::optional<Url> parsed_base;
    bool base_failed = false;
    // When the base itself fails to parse, the input is not parsed: url becomes an error and
    // can_parse false, so only a case expecting failure can pass.
    if (base) {
      auto b = Url::parse(*base);
      if (b) {
        parsed_base = std::move(*b);
      } else {
        base_failed = true;
      }
    }
    auto url = base_failed ? quilby::url::ParseResult<Url>(std::unexpected(quilby::url::ParseError::Other))
                           : Url::parse(input, parsed_base ? &*parsed_base : nullptr);
    const bool can_parse = !base_failed && Url::can_parse(input, parsed_base ? &*parsed_base : nullptr);
    const bool failure = test.value("failure", false);
    // A failure case passes only if both the constructor and can_parse reject the input.
    if (failure) {
      check.expect_true(url ? "parsed as " + quote(url->href()) + ", expected failure" : "", !url);
      check.expect_true("can_parse said true for a failure case", !can_parse);
    } else if (!url) {
      check.expect_true(std::string("failed with \"") + std::string(quilby::url::name(url.error())) + "\"",
                        false);
    } else {
      // Components are checked in this order, and the Checker keeps only the first mismatch, so an
      // href difference hides later ones.
      check.expect("href", url->href(), test.at("href").get<std::string>());
      check.expect("protocol", url->protocol(), test.at("protocol").get<std::string>());
      check.expect("username", url->username(), test.at("username").get<std::string>());
      check.expect("password", url->password(), test.at("password").get<std::string>());
      check.expect("host", url->host(), test.at("host").get<std::string>());
      check.expect("hostname", url->hostname(), test.at("hostname").get<std::string>());
      check.expect("port", url->port(), test.at("port").get<std::string>());
      check.expect("pathname", url->pathname(), test.at("pathname").get<std::string>());
      check.expect("search", url->search(), test.at("search").get<std::string>());
      check.expect("hash", url->hash(), test.at("hash").get<std::string>());
      // origin and searchParams are checked only in cases that give them.
      if (test.contains("origin")) check.expect("origin", url->origin(), test.at("origin").get<std::string>());
      if (test.contains("searchParams"))
        check.expect("searchParams", search_params_string(url->query()), optional_string(test.at("searchParams")));
      check.expect_true("can_parse said false", can_parse);
    }
    record(tally, list, key, check.problem());
  }
}

// The WPT host checks shared by toascii and IdnaTestV2: the URL constructor on
// "https://" + input + "/x".
void check_via_url(Checker& check, const std::string& input, const json& output) {
  // The input is wrapped as the host of an https URL, so host parsing runs inside the full URL
  // parser.
  auto url = Url::parse("https://" + input + "/x");
  // A null output means the URL must fail to parse.
  if (output.is_null()) {
    check.expect_true(url ? "URL parsed with host " + quote(url->host()) + ", expected failure" : "", !url);
    return;
  }
  const std::string wanted = output.get<std::string>();
  if (!url) {
    check.expect_true("URL failed with \"" + std::string(quilby::url::name(url.error())) + "\"", false);
    return;
  }
  check.expect("URL host", url->host(), wanted);
  check.expect("URL hostname", url->hostname(), wanted);
  check.expect("URL pathname", url->pathname(), "/x");
  // The expected host must also come back unchanged in hostname and href, with the path intact.
  check.expect("URL href", url->href(), "https://" + wanted + "/x");
}

// toascii: the URL constructor, the host and hostname setters on
// "https://x/x", and the host parser itself.
void run_toascii(const json& data, const ExpectedFailures& list, Tally& tally) {
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    const std::string input = test.at("input").get<std::string>();
    const json& output = test.at("output");
    Checker check;
    check_via_url(check, input, output);
    // Each setter works on a freshly parsed URL; an input the setter rejects must leave the host
    // "x", which is what a null output expects.
    for (const bool use_host : {true, false}) {
      auto url = Url::parse("https://x/x");
      if (use_host) {
        url->set_host(input);
      } else {
        url->set_hostname(input);
      }
      const std::string got = use_host ? url->host() : url->hostname();
      check.expect(use_host ? "host setter" : "hostname setter", got, output.is_null() ? "x" : output.get<std::string>());
    }
    // On a failure where a host was expected, "failure: " plus the error name is compared, so the
    // report shows why it failed.
    auto host = quilby::url::parse_host(input);
    if (output.is_null()) {
      check.expect_true(host ? "host parser gave " + quote(*host) + ", expected failure" : "", !host);
    } else {
      check.expect("host parser", host ? *host : "failure: " + std::string(quilby::url::name(host.error())),
                   output.get<std::string>());
    }
    record(tally, list, CaseKey{Kind::ToAscii, input, std::nullopt}, check.problem());
  }
}

// IdnaTestV2: the URL constructor as WPT runs it, and domain to ASCII with
// beStrict false. The empty input cannot be written as a URL host; WPT skips it.
void run_idna(const json& data, const ExpectedFailures& list, Tally& tally) {
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    const std::string input = test.at("input").get<std::string>();
    const json& output = test.at("output");
    // Counted as skipped, so it is neither passed nor failed.
    if (input.empty()) {
      ++tally.skipped;
      tally.notes.push_back("skipped IdnaTestV2 \"\": an empty input cannot be written as a URL host");
      continue;
    }
    Checker check;
    check_via_url(check, input, output);
    // beStrict false, as the comment above the function states.
    auto ascii = quilby::url::domain_to_ascii(input, false);
    if (output.is_null()) {
      check.expect_true(ascii ? "domain_to_ascii gave " + quote(*ascii) + ", expected failure" : "", !ascii);
    } else {
      check.expect("domain_to_ascii",
                   ascii ? *ascii : "failure: " + std::string(quilby::url::name(ascii.error())),
                   output.get<std::string>());
    }
    record(tally, list, CaseKey{Kind::IdnaTestV2, input, std::nullopt}, check.problem());
  }
}

// percent-encoding: the UTF-8 expectation, through a URL's query and fragment
// (as the WPT page's link does) and through percent_encode with the query sets.
// Expectations for legacy encodings do not apply: queries are always UTF-8.
void run_percent_encoding(const json& data, const ExpectedFailures& list, Tally& tally) {
  using quilby::url::EncodeSet;
  using quilby::url::percent_encode;
  int legacy = 0;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    const std::string input = test.at("input").get<std::string>();
    const json& outputs = test.at("output");
    // Counts the non-UTF-8 expectations of every entry: one with three encodings adds 2.
    legacy += static_cast<int>(outputs.size()) - (outputs.contains("utf-8") ? 1 : 0);
    // Entries without a UTF-8 expectation are skipped after their legacy expectations are counted.
    if (!outputs.contains("utf-8")) {
      ++tally.skipped;
      tally.notes.push_back("skipped percent-encoding " + quote(input) + ": no UTF-8 expectation");
      continue;
    }
    const std::string wanted = outputs.at("utf-8").get<std::string>();
    Checker check;
    // The input is both the query and the fragment, and the one UTF-8 expectation must hold for
    // each.
    auto url = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    if (!url) {
      check.expect_true("URL failed", false);
    } else {
      check.expect("search", url->search(), "?" + wanted);
      check.expect("hash", url->hash(), "#" + wanted);
    }
    // Both query encode sets must give the same UTF-8 result.
    check.expect("special-query set", percent_encode(input, EncodeSet::SpecialQuery), wanted);
    check.expect("query set", percent_encode(input, EncodeSet::Query), wanted);
    record(tally, list, CaseKey{Kind::PercentEncoding, input, std::nullopt}, check.problem());
  }
  if (legacy > 0)
    tally.notes.push_back("percent-encoding: " + std::to_string(legacy) +
                          " expectations for legacy encodings not checked (queries are encoded as UTF-8 only)");
}

// Only the part after the last '/' is searched, by substring and in this order:
// "/d/my-toascii.json" is ToAscii.
std::optional<Kind> kind_from_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.find("urltestdata") != std::string_view::npos) return Kind::UrlTestData;
  if (file.find("toascii") != std::string_view::npos) return Kind::ToAscii;
  if (file.find("IdnaTestV2") != std::string_view::npos) return Kind::IdnaTestV2;
  if (file.find("percent-encoding") != std::string_view::npos) return Kind::PercentEncoding;
  return std::nullopt;
}

}  // namespace

// Files named by environment variables come first and command-line files are appended after them;
// for the expected-failures path the option beats the variable, which beats the default.
int main(int argc, char** argv) {
  const std::string dir = QUILBY_WPT_DIR;
  std::vector<std::pair<Kind, std::string>> files;
  std::string expected_path = dir + "/expected-failures.txt";

  const std::pair<const char*, Kind> env_files[] = {
      {"QUILBY_WPT_URLTESTDATA", Kind::UrlTestData},
      {"QUILBY_WPT_TOASCII", Kind::ToAscii},
      {"QUILBY_WPT_IDNATESTV2", Kind::IdnaTestV2},
      {"QUILBY_WPT_PERCENT_ENCODING", Kind::PercentEncoding},
  };
  for (const auto& [variable, kind] : env_files) {
    // A set but empty variable is ignored.
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0')
      files.emplace_back(kind, value);
  }
  if (const char* value = std::getenv("QUILBY_WPT_EXPECTED_FAILURES"); value != nullptr && *value != '\0')
    expected_path = value;

  const std::pair<std::string_view, Kind> options[] = {
      {"--urltestdata", Kind::UrlTestData},
      {"--toascii", Kind::ToAscii},
      {"--idna", Kind::IdnaTestV2},
      {"--percent-encoding", Kind::PercentEncoding},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool matched = false;
    for (const auto& [option, kind] : options) {
      // An option needs a following argument: a trailing "--idna" is not matched and, starting
      // with "--", ends in the usage error.
      if (arg == option && i + 1 < argc) {
        files.emplace_back(kind, argv[++i]);
        matched = true;
      }
    }
    if (matched) continue;
    if (arg == "--expected-failures" && i + 1 < argc) {
      expected_path = argv[++i];
    } else if (const auto kind = kind_from_path(arg); kind && !arg.starts_with("--")) {
      files.emplace_back(*kind, std::string(arg));
    } else {
      std::cerr << "url_conformance_test: cannot tell what " << arg << " is\n"
                << "usage: url_conformance_test [--urltestdata|--toascii|--idna|--percent-encoding PATH]... "
                   "[--expected-failures PATH] [PATH...]\n";
      return 2;
    }
  }
  // Only when no file was named at all do the four default files run.
  if (files.empty()) {
    files = {{Kind::UrlTestData, dir + "/urltestdata.json"},
             {Kind::ToAscii, dir + "/toascii.json"},
             {Kind::IdnaTestV2, dir + "/IdnaTestV2.json"},
             {Kind::PercentEncoding, dir + "/percent-encoding.json"}};
  }

  ExpectedFailures list;
  // The list is read before any data, so an unreadable list (the default one included) ends the
  // run with 2 before any case runs.
  if (!list.load(expected_path)) return 2;

  bool clean = true;
  int total_passed = 0;
  int total_failed = 0;
  int total_skipped = 0;
  for (const auto& [kind, path] : files) {
    json data;
    // A data file that cannot be loaded ends the run with 2 at once; files already run have
    // printed their results, but no summary is printed.
    try {
      data = quilby::url::wpt::load(path);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 2;
    }
    Tally tally;
    switch (kind) {
      case Kind::UrlTestData: run_urltestdata(data, list, tally); break;
      case Kind::ToAscii: run_toascii(data, list, tally); break;
      case Kind::IdnaTestV2: run_idna(data, list, tally); break;
      case Kind::PercentEncoding: run_percent_encoding(data, list, tally); break;
    }
    std::cout << "== " << kind_name(kind) << ": " << path << "\n";
    for (const auto& note : tally.notes) std::cout << "  " << note << "\n";
    std::cout << kind_name(kind) << ": " << tally.passed << " passed, " << tally.failed << " failed";
    if (tally.skipped > 0) std::cout << ", " << tally.skipped << " skipped";
    std::cout << "\n";
    // Failures not on the list are the failed cases minus the expected ones.
    const int unexpected = tally.failed - tally.expected;
    if (tally.expected > 0 || tally.unexpected_pass > 0) {
      std::cout << kind_name(kind) << ": " << tally.expected << " of the failures are on the expected-failures list, "
                << unexpected << " are not; " << tally.unexpected_pass << " listed cases pass\n";
    }
    // Skipped cases never make the run unclean; an unlisted failure or a listed case that passes
    // does.
    if (unexpected > 0 || tally.unexpected_pass > 0) clean = false;
    total_passed += tally.passed;
    total_failed += tally.failed;
    total_skipped += tally.skipped;
  }
  std::cout << "url conformance: " << total_passed << " passed, " << total_failed << " failed, " << total_skipped
            << " skipped; " << (clean ? "no unexpected results" : "UNEXPECTED RESULTS") << "\n";
  // 0 for a clean run, 1 for unexpected results; 2 is returned earlier for bad arguments or
  // unreadable files.
  return clean ? 0 : 1;
}
