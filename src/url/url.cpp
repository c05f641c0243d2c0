/*
 * Parses URL strings into Url records and serialises them back, following the WHATWG URL
 * Standard's state machine. Url::parse first offers the input to PlainUrlParser; if that declines,
 * CleanInput trims and cleans the input and BasicUrlParser::run walks it, writing scheme,
 * credentials, host, port, path, query and fragment straight into the record. The path is kept as
 * one serialised string of '/'-prefixed segments. Hosts go through parse_host_internal, which
 * picks IPv6, opaque, IPv4 or a domain passed through ICU's UTS #46 ToASCII. The setters rerun the
 * same parser from a ParserState override on the existing record, then rebuild_href recomputes the
 * cached href that serialize returns.
 */
#include "url/url.hpp"
#include "url/url_fast_path.hpp"
#include "url/utf8.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>

namespace quilby::url {

namespace {

// ---------------------------------------------------------------------------
// Character classes and percent-encode sets

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// These take int so the -1 that the parsers' at() helpers return past the end falls outside every
// class.
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Only ASCII upper-case letters change, by adding 0x20: 'Q' (0x51) becomes 'q' (0x71); UTF-8 bytes
// and all other bytes are kept.
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Expects an ASCII hex digit, which every caller checks first with is_ascii_hex; 'b' gives 11 and
// 'F' gives 15.
constexpr int hex_value(int c) {
  return is_ascii_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

// Upper-case digits, so a byte is written as "%C3" rather than "%c3"; the trailing NUL is never
// indexed.
constexpr char UPPER_HEX[] = "0123456789ABCDEF";

// One bit per ASCII byte; bytes from 0x80 up are in every set.
struct ByteSet {
  // Zero-initialised, so a byte is in the set only when make_set adds it.
  std::array<bool, 128> bits{};
  constexpr bool contains(unsigned char c) const { return c >= 128 || bits[c]; }
};

// Each set is built on the one before it in the order C0Control, Query, Path, Userinfo, Component,
// FormUrlencoded, returning early at the one asked for; Fragment branches off C0Control and
// SpecialQuery off Query. A byte added in an early add() therefore belongs to every later set too.
constexpr ByteSet make_set(EncodeSet set) {
  ByteSet s;
  for (int c = 0; c < 0x20; ++c) s.bits[c] = true;
  s.bits[0x7F] = true;
  auto add = [&s](std::string_view chars) {
    for (char c : chars) s.bits[static_cast<unsigned char>(c)] = true;
  };
  if (set == EncodeSet::C0Control) return s;
  if (set == EncodeSet::Fragment) {
    add(" \"<>`");
    return s;
  }
  add(" \"#<>");
  if (set == EncodeSet::Query) return s;
  if (set == EncodeSet::SpecialQuery) {
    add("'");
    return s;
  }
  add("?^`{}");
  if (set == EncodeSet::Path) return s;
  add("/:;=@[\\]|");
  if (set == EncodeSet::Userinfo) return s;
  add("$%&+,");
  if (set == EncodeSet::Component) return s;
  add("!'()~");
  return s;  // FormUrlencoded
}

// Built at compile time, so a lookup costs one array read and no setup runs at start-up.
constexpr ByteSet C0_SET = make_set(EncodeSet::C0Control);
constexpr ByteSet FRAGMENT_SET = make_set(EncodeSet::Fragment);
constexpr ByteSet QUERY_SET = make_set(EncodeSet::Query);
constexpr ByteSet SPECIAL_QUERY_SET = make_set(EncodeSet::SpecialQuery);
constexpr ByteSet PATH_SET = make_set(EncodeSet::Path);
constexpr ByteSet USERINFO_SET = make_set(EncodeSet::Userinfo);
constexpr ByteSet COMPONENT_SET = make_set(EncodeSet::Component);
constexpr ByteSet FORM_SET = make_set(EncodeSet::FormUrlencoded);

constexpr const ByteSet& set_for(EncodeSet set) {
  switch (set) {
    case EncodeSet::C0Control: return C0_SET;
    case EncodeSet::Fragment: return FRAGMENT_SET;
    case EncodeSet::Query: return QUERY_SET;
    case EncodeSet::SpecialQuery: return SPECIAL_QUERY_SET;
    case EncodeSet::Path: return PATH_SET;
    case EncodeSet::Userinfo: return USERINFO_SET;
    case EncodeSet::Component: return COMPONENT_SET;
    case EncodeSet::FormUrlencoded: return FORM_SET;
  }
  // Reached only for a value outside the listed enumerators; C0_SET is the smallest set.
  return C0_SET;
}

// With PATH_SET a space (0x20) becomes "%20" and the UTF-8 byte 0xC3 becomes "%C3", while 'a' is
// copied as is.
inline void append_encoded(std::string& out, unsigned char c, const ByteSet& set) {
  if (set.contains(c)) {
    const char escaped[3] = {'%', UPPER_HEX[c >> 4], UPPER_HEX[c & 0xF]};
    out.append(escaped, 3);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Appends input[from, to) to out, percent-encoding the bytes in the set and
// copying the runs between them whole.
inline void append_encoded_run(std::string& out, std::string_view input, std::size_t from, std::size_t to,
                               const ByteSet& set) {
  // run marks the first byte not yet copied to out.
  std::size_t run = from;
  for (std::size_t i = from; i < to; ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (!set.contains(c)) continue;
    // Flush the plain bytes before the one being encoded, so their order is kept.
    out.append(input.data() + run, i - run);
    append_encoded(out, c, set);
    run = i + 1;
  }
  // The tail after the last encoded byte; when nothing needed encoding this copies the whole range
  // in one append.
  out.append(input.data() + run, to - run);
}

// A forbidden host code point (only ASCII ones exist).
constexpr bool is_forbidden_host(unsigned char c) {
  // The bytes that may not appear in any host; '%' and the other C0 controls are added only for
  // domains, in is_forbidden_domain.
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain also rejects every C0 control, DEL and '%'; a domain reaching here from the host parser
// has already had its escapes decoded.
constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Bytes that the parser's scheme, authority and host states look at; the
// scans that skip the other bytes use this table.
enum : std::uint8_t {
  SCHEME_BYTE = 1,     // ASCII alphanumeric, '+', '-', '.'
  AUTHORITY_STOP = 2,  // '@', '/', '?', '#'
  HOST_STOP = 4,       // ':', '/', '?', '#', '[', ']'
  BACKSLASH = 8,       // stops both in special URLs
};

// Flags combine per byte: '/', '?' and '#' carry both AUTHORITY_STOP and HOST_STOP, and bytes from
// 0x80 up carry none, so the skip loops step over UTF-8 without looking at it.
constexpr std::array<std::uint8_t, 256> make_scan_table() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') table[c] |= SCHEME_BYTE;
  }
  for (char c : std::string_view("@/?#")) table[static_cast<unsigned char>(c)] |= AUTHORITY_STOP;
  for (char c : std::string_view(":/?#[]")) table[static_cast<unsigned char>(c)] |= HOST_STOP;
  table['\\'] |= BACKSLASH;
  return table;
}

// A 256-entry table, so any unsigned char indexes it without a range check.
constexpr std::array<std::uint8_t, 256> SCAN_TABLE = make_scan_table();

// The empty string counts as ASCII.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using detail::utf8_sequence_length;

// Walks sequence by sequence; a length of zero from utf8_sequence_length counts as invalid, and
// each nonzero length moves i forward, so the loop ends.
bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Decodes as the UTF-8 decoder of the Encoding Standard does: each invalid
// sequence becomes U+FFFD, and a byte that breaks a sequence is read again.
std::string replace_invalid_utf8(std::string_view s) {
  // The reserve leaves a little room, since each U+FFFD takes three bytes where the invalid input
  // may have taken one.
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // The lead byte gives the expected sequence length and the allowed range of the second byte
    // only; later bytes must be continuation bytes 0x80 to 0xBF.
    const detail::Utf8Lead lead = detail::utf8_lead(b0);
    const std::size_t len = lead.length;
    const unsigned char lo = lead.low, hi = lead.high;
    std::size_t j = i + 1;
    // A length of zero means b0 cannot start a sequence, so it alone becomes U+FFFD and j stays at
    // i + 1.
    bool complete = len != 0;
    for (std::size_t k = 1; complete && k < len; ++k) {
      const unsigned char low = k == 1 ? lo : 0x80;
      const unsigned char high = k == 1 ? hi : 0xBF;
      // Running out of input counts as a break, so a truncated sequence at the end yields one
      // U+FFFD.
      if (j >= s.size() || static_cast<unsigned char>(s[j]) < low || static_cast<unsigned char>(s[j]) > high) {
        complete = false;
      } else {
        ++j;
      }
    }
    if (complete) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // j stops at the byte that broke the sequence: for the three-byte lead 0xE2 followed by '(',
    // out gets U+FFFD and then '('.
    i = j;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Schemes

struct SpecialScheme {
  // The scheme without its ':'.
  std::string_view name;
  int default_port;  // -1: none
};

// The order must match special_index and the index switch in Url::set_scheme, which both name
// entries by position.
constexpr SpecialScheme SPECIAL_SCHEMES[] = {
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1},
};

// The index of a special scheme in SPECIAL_SCHEMES, or -1.
int special_index(std::string_view scheme) {
  // Dispatches on length first, so at most two string compares run; "http" gives 0 and "file"
  // gives 5.
  switch (scheme.size()) {
    case 2: return scheme == "ws" ? 2 : -1;
    case 3: return scheme == "wss" ? 3 : scheme == "ftp" ? 4 : -1;
    case 4: return scheme == "http" ? 0 : scheme == "file" ? 5 : -1;
    case 5: return scheme == "https" ? 1 : -1;
    default: return -1;
  }
}

// Gives -1 for file and every non-special scheme; a parsed port is never negative, so such a port
// is never dropped as a default.
int default_port_of(std::string_view scheme) {
  const int i = special_index(scheme);
  return i < 0 ? -1 : SPECIAL_SCHEMES[i].default_port;
}

// ---------------------------------------------------------------------------
// IPv4 and IPv6

// The IPv4 number parser. Values beyond 2^32 are clamped to 2^32, which is
// out of range wherever a number is used.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is not a number; parse_ipv4 turns that into a failure.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x1A" is hex 26, "017" is octal 15, "17" is decimal 17; a lone
  // "0" stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" or "0X" is zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    const int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      digit = hex_value(c);
    } else if (radix == 10) {
      if (!is_ascii_digit(c)) return std::nullopt;
      digit = c - '0';
    } else {
      // In octal the digits 8 and 9 make the part non-numeric, so "08" fails.
      if (c < '0' || c > '7') return std::nullopt;
      digit = c - '0';
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The clamp keeps a long run of digits from overflowing 64 bits; 2^32 still fails every range
    // check in parse_ipv4.
    if (value > (1ULL << 32)) value = 1ULL << 32;
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  // A single trailing dot is ignored, so "1.2.3.4." is judged by its part "4".
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  const auto dot = input.rfind('.');
  // With no dot the whole input is the last part.
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // Plain decimal digits decide at once; otherwise the part counts only if it parses in some
  // radix, so "example.0x1f" ends in a number while "example.com" does not.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

ParseResult<std::uint32_t> parse_ipv4(std::string_view input) {
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  std::string_view rest = input;
  // A single trailing dot is allowed (an empty last part is dropped).
  if (rest.size() > 1 && rest.back() == '.') rest.remove_suffix(1);
  while (true) {
    const auto dot = rest.find('.');
    // Checked before a fifth part is stored, so parts never overflows.
    if (count == 4) return std::unexpected(ParseError::Ipv4TooManyParts);
    // With dot at npos, substr takes the rest.
    parts[count++] = rest.substr(0, dot);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = parse_ipv4_number(parts[i]);
    if (!n) return std::unexpected(ParseError::Ipv4NonNumericPart);
    numbers[i] = *n;
  }
  // Every part except the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::unexpected(ParseError::Ipv4OutOfRange);
  }
  // The last part may fill what the others left: with one part it must be below 2^32, with two
  // below 2^24, with four below 256. A clamped 2^32 from "4294967296" fails here.
  const std::uint64_t limit = 1ULL << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::unexpected(ParseError::Ipv4OutOfRange);
  std::uint64_t ipv4 = numbers[count - 1];
  // Part i goes in byte 3 - i, counting from the low end.
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

void serialize_ipv4(std::string& out, std::uint32_t address) {
  // Four bytes hold the longest octet, "255"; the error code is ignored because a value below 256
  // always fits.
  char buf[4];
  // From the high byte down, so 0xC0A80001 prints as 192.168.0.1.
  for (int i = 3; i >= 0; --i) {
    const auto [end, ec] = std::to_chars(buf, buf + 4, (address >> (8 * i)) & 0xFF);
    (void)ec;
    out.append(buf, end);
    if (i != 0) out.push_back('.');
  }
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Pieces are read left to right into address, compress records where "::" stood, and the pieces
// after it are moved to the end once the input is used up. at() returns -1 past the end, which is
// no hex digit, ':' or '.', so every scan stops there.
ParseResult<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  // A leading ':' must start "::"; ":1" fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(ParseError::Ipv6InvalidCompression);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // A ninth piece would write past the array.
    if (piece == 8) return std::unexpected(ParseError::Ipv6TooManyPieces);
    if (at(p) == ':') {
      if (compress) return std::unexpected(ParseError::Ipv6MultipleCompression);
      ++p;
      // The zeros the gap stands for come from address's zero initialisation; only the pieces
      // after compress are moved later.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth leaves p on a hex digit, which the checks below
    // reject.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' means the digits just read start an embedded IPv4 address, so p steps back over them
    // to reread them as decimal.
    if (at(p) == '.') {
      if (length == 0) return std::unexpected(ParseError::Ipv4InIpv6InvalidCodePoint);
      p -= length;
      // The IPv4 part fills two pieces, so it may start no later than piece 6.
      if (piece > 6) return std::unexpected(ParseError::Ipv4InIpv6TooManyPieces);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::unexpected(ParseError::Ipv4InIpv6InvalidCodePoint);
          }
        }
        if (!is_ascii_digit(at(p))) return std::unexpected(ParseError::Ipv4InIpv6InvalidCodePoint);
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          // A part may not have a leading zero: "01" fails while "0" and "10" pass.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::unexpected(ParseError::Ipv4InIpv6InvalidCodePoint);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::unexpected(ParseError::Ipv4InIpv6OutOfRangePart);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(ParseError::Ipv4InIpv6TooFewParts);
      // The IPv4 part must end the address.
      break;
    }
    // A ':' must be followed by more input, so "1:" fails; a trailing "::" passes through the ':'
    // branch at the top of the loop.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::unexpected(ParseError::Ipv6InvalidCodePoint);
    } else if (at(p) != -1) {
      return std::unexpected(ParseError::Ipv6InvalidCodePoint);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The pieces read after compress are swapped to the end of the array: for "1::2" the 2 moves to
  // piece 7 and the pieces between are zero.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(ParseError::Ipv6TooFewPieces);
  }
  return address;
}

// Writes the address in brackets with lower-case hex and no leading zeros.
void serialize_ipv6(std::string& out, const Ipv6& address) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 means only runs of two or more zeros are compressed, and the strict > keeps the
  // first of equal runs: 2001:db8:0:0:1:0:0:1 becomes [2001:db8::1:0:0:1].
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > longest) {
      longest = j - i;
      compress = i;
    }
    i = j;
  }
  out.push_back('[');
  // ignore0 skips the zero pieces that belong to the compressed run.
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before already wrote its ':', so one more makes "::"; at the start both are
      // written here.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[4];
    // Four bytes hold the widest piece, ffff.
    const auto [end, ec] = std::to_chars(buf, buf + 4, address[i], 16);
    (void)ec;
    out.append(buf, end);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ---------------------------------------------------------------------------
// IDNA

struct IdnaCloser {
  // Lets unique_ptr release the processor with uidna_close.
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One UTS #46 processor per mode, made on first use and kept for the life of
// the process; ICU's processors are immutable and safe to share across threads.
const UIDNA* uts46(bool be_strict) {
  // open yields a null pointer when ICU cannot open the processor; uts46_to_ascii treats that as
  // failure.
  auto open = [](std::uint32_t options) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(options, &status);
    if (U_FAILURE(status)) idna = nullptr;
    return std::unique_ptr<UIDNA, IdnaCloser>(idna);
  };
  // Bidi and CONTEXTJ checks and nontransitional processing are on in both modes; only
  // UIDNA_USE_STD3_RULES differs between them.
  constexpr std::uint32_t base = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                 UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
  static const auto relaxed = open(base);
  static const auto strict = open(base | UIDNA_USE_STD3_RULES);
  return be_strict ? strict.get() : relaxed.get();
}

// The errors that UTS #46 records only when CheckHyphens or VerifyDnsLength is
// set; ICU always checks them, so relaxed processing ignores them.
constexpr std::uint32_t RELAXED_IGNORED_ERRORS =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Unicode ToASCII with the URL parser's parameters (all strict ones set to
// be_strict). The input must be valid UTF-8.
std::optional<std::string> uts46_to_ascii(std::string_view domain, bool be_strict) {
  // The size guard keeps the int32 lengths passed to ICU, and the doubled buffer below, in range.
  const UIDNA* idna = uts46(be_strict);
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  // The first buffer is twice the input or 64 bytes; the loop allows one retry.
  std::string out(std::max<std::size_t>(domain.size() * 2, 64), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
        static_cast<std::int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the needed length; the buffer is regrown to it plus one and the call
    // repeated. A second overflow ends the loop and fails.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    std::uint32_t errors = info.errors;
    // Relaxed mode clears the hyphen and length error bits before any remaining error fails the
    // call.
    if (!be_strict) errors &= ~RELAXED_IGNORED_ERRORS;
    if (errors != 0) return std::nullopt;
    // Trim to the length ICU wrote.
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

struct Host {
  // The host's type; text holds its serialised form, which set_host moves into the record.
  HostKind kind;
  std::string text;  // serialised
};

// Rejects forbidden host bytes, then percent-encodes C0 controls, DEL and bytes from 0x80 up; an
// empty input gives an Empty host, not a failure.
ParseResult<Host> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host(static_cast<unsigned char>(c)))
      return std::unexpected(ParseError::HostInvalidCodePoint);
  }
  Host host{input.empty() ? HostKind::Empty : HostKind::Opaque, {}};
  host.text.reserve(input.size());
  for (char c : input) append_encoded(host.text, static_cast<unsigned char>(c), C0_SET);
  return host;
}

// The host parser. The input holds valid UTF-8.
ParseResult<Host> parse_host_internal(std::string_view input, bool is_opaque) {
  // A bracketed host must be IPv6; "[" alone or a missing ']' fails before parse_ipv6 sees the
  // inside.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError::Ipv6Unclosed);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    Host host{HostKind::Ipv6, {}};
    // 41 bytes is the longest form: eight four-digit pieces, seven colons and two brackets.
    host.text.reserve(41);
    serialize_ipv6(host.text, *address);
    return host;
  }
  // Non-special schemes stop here, after the IPv6 check, so they never reach IDNA or IPv4 parsing.
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return std::unexpected(ParseError::HostMissing);

  ParseResult<std::string> ascii_domain;
  // Percent-decoding runs only when a '%' is present; the decoded bytes must still be valid UTF-8,
  // so "%FF" fails.
  if (input.find('%') == std::string_view::npos) {
    ascii_domain = domain_to_ascii(input, false);
  } else {
    const std::string decoded = percent_decode(input);
    if (!is_valid_utf8(decoded)) return std::unexpected(ParseError::DomainToAscii);
    ascii_domain = domain_to_ascii(decoded, false);
  }
  if (!ascii_domain) return std::unexpected(ascii_domain.error());
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::unexpected(address.error());
    Host host{HostKind::Ipv4, {}};
    host.text.reserve(15);
    serialize_ipv4(host.text, *address);
    return host;
  }
  return Host{HostKind::Domain, std::move(*ascii_domain)};
}

// A Windows drive letter: an ASCII alpha followed by ':' or '|'.
bool is_windows_drive_letter(std::string_view s) {
  // Exactly two bytes: "C:" and "c|" match, "C:/" does not.
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  // Only the ':' form, which Path state writes after turning '|' into ':'.
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// True when a drive letter is the whole input or is followed by '/', '\', '?' or '#': "c:/x"
// matches, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ASCII-only case folding, enough for the "%2e" comparisons.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// Whether a path segment may be a single- or double-dot one at all: most are
// ruled out by their first byte or their length.
bool may_be_dot_segment(std::string_view s) {
  // The longest dot segment, "%2e%2e", has six bytes.
  return !s.empty() && s.size() <= 6 && (s[0] == '.' || s[0] == '%');
}

bool is_single_dot(std::string_view s) {
  return may_be_dot_segment(s) && (s == "." || equals_ignore_case(s, "%2e"));
}

bool is_double_dot(std::string_view s) {
  return may_be_dot_segment(s) && (s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
                                   equals_ignore_case(s, "%2e%2e"));
}

// The first segment of a serialised path list ("" when the list is empty).
std::string_view first_segment(std::string_view path) {
  // Paths are stored as '/'-prefixed segments, so the first one starts at index 1 and ends at the
  // next '/': "/C:/foo" gives "C:", "/" gives "".
  if (path.empty()) return {};
  const auto end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// The input as the parser reads it: without leading and trailing C0 controls
// and spaces (when trim is set), without ASCII tabs and newlines, and with
// invalid UTF-8 replaced. Copies only when something has to change.
class CleanInput {
public:
  // m_view points either into the caller's input or into m_storage, so the input must outlive the
  // object when no copy was made.
  CleanInput(std::string_view input, bool trim) {
    if (trim) {
      while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
      while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    }
    bool has_tab_or_newline = false;
    bool ascii = true;
    auto look_at = [&](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      // Bytes up to 0x20 and from 0x80 up get the full check; C0 controls other than tab and
      // newlines stay in the input for the parser to encode.
      if (c > 0x20 && c < 0x80) return;  // the common case: printable ASCII
      has_tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
      ascii &= c < 0x80;
    };
    // Eight bytes at a time: a word of printable ASCII needs no closer look.
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    std::size_t i = 0;
    for (; i + 8 <= input.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, input.data() + i, 8);
      // Subtracting 0x21 from each byte sets a byte's high bit when it was below 0x21, a borrow
      // only adding set bits; ORing in the word flags bytes from 0x80 up. So zero means all eight
      // bytes lie in 0x21 to 0x7F, and a false alarm only costs the byte loop below.
      if ((((word - ONES * 0x21) | word) & (ONES * 0x80)) == 0) continue;
      for (std::size_t k = i; k < i + 8; ++k) look_at(input[k]);
    }
    // The last zero to seven bytes, one at a time.
    for (; i < input.size(); ++i) look_at(input[i]);
    // Pure ASCII is valid UTF-8, so the decode pass is skipped.
    const bool valid = ascii || is_valid_utf8(input);
    if (!has_tab_or_newline && valid) {
      m_view = input;
      return;
    }
    std::string stripped;
    stripped.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') stripped.push_back(c);
    }
    // Tabs and newlines are removed before the UTF-8 repair, and each invalid sequence becomes
    // U+FFFD.
    m_storage = valid ? std::move(stripped) : replace_invalid_utf8(stripped);
    m_view = m_storage;
  }
  std::string_view view() const { return m_view; }

private:
  std::string m_storage;
  std::string_view m_view;
};

}  // namespace

// ---------------------------------------------------------------------------
// The basic URL parser

class BasicUrlParser {
public:
  // The parser writes straight into url; base may be null, and override, when set, starts run in
  // that state and limits it to the part a setter changes.
  BasicUrlParser(Url& url, std::string_view input, const Url* base, std::optional<ParserState> override)
      : m_url(url), m_input(input), m_base(base), m_override(override) {}

  ParseResult<void> run();

private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Hostname, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  // Maps the public states a setter may start from to the internal ones.
  static State state_of(ParserState s) {
    switch (s) {
      case ParserState::SchemeStart: return State::SchemeStart;
      case ParserState::Host: return State::Host;
      case ParserState::Hostname: return State::Hostname;
      case ParserState::Port: return State::Port;
      case ParserState::PathStart: return State::PathStart;
      case ParserState::Path: return State::Path;
      case ParserState::OpaquePath: return State::OpaquePath;
      case ParserState::Query: return State::Query;
      case ParserState::Fragment: return State::Fragment;
    }
    return State::SchemeStart;
  }

  // Returns -1 outside the input; run treats index n as end of input.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < m_input.size()
               ? static_cast<unsigned char>(m_input[static_cast<std::size_t>(i)])
               : -1;
  }
  // The raw input in [from, to): the parser's buffer in the states that only
  // collect input code points, kept as a view instead of a copy.
  std::string_view slice(std::ptrdiff_t from, std::ptrdiff_t to) const {
    // from must not be after to.
    return m_input.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  }

  void set_host(Host&& host) {
    m_url.m_host_kind = host.kind;
    m_url.m_host = std::move(host.text);
  }

  // Removes the last path segment, except a lone normalised drive letter of a
  // file URL.
  void shorten_path() {
    // Cuts from the last '/' on: "/a/b" becomes "/a". A file URL whose path is just "/C:" keeps
    // it, so ".." cannot climb above the drive letter; an empty path is left alone.
    std::string& path = m_url.m_path;
    if (m_url.m_scheme_type == Url::SchemeType::File && !path.empty() &&
        path.find('/', 1) == std::string::npos && is_normalized_windows_drive_letter(first_segment(path)))
      return;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) path.resize(slash);
  }

  void open_segment() {
    // The segment's text starts after the new '/', which m_segment_start records.
    m_url.m_path.push_back('/');
    m_segment_start = m_url.m_path.size();
  }

  Url& m_url;
  std::string_view m_input;
  const Url* m_base;
  std::optional<ParserState> m_override;
  // npos while no segment is open; Path state opens one on its first byte and closes it at '/',
  // '?', '#' or the end.
  std::size_t m_segment_start = std::string::npos;  // open path segment in m_url.m_path
};

// Most states consume one byte per iteration, but several skip ahead in one step with the scan
// table or append whole runs. A state that wants the current byte seen by the next state steps p
// back by one. Errors return at once, leaving whatever fields were already written.
ParseResult<void> BasicUrlParser::run() {
  using std::unexpected;
  Url& url = m_url;
  const bool override = m_override.has_value();
  State state = override ? state_of(*m_override) : State::SchemeStart;
  // The record these overrides write to has a query, fragment or opaque path.
  if (m_override == ParserState::Query && !url.m_query) url.m_query.emplace();
  if (m_override == ParserState::Fragment && !url.m_fragment) url.m_fragment.emplace();
  if (m_override == ParserState::OpaquePath) url.m_opaque_path = true;
  std::string scheme_buffer;  // lower-cased scheme, filled when the ':' is seen
  // scheme_start and buffer_start index m_input; the slices from them to p serve as the standard's
  // buffer without copying.
  std::ptrdiff_t scheme_start = 0;
  std::ptrdiff_t buffer_start = 0;  // start of the raw-input buffer
  // These flags carry Authority and Host state across iterations.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // The port accumulates digit by digit; port_digits tells an empty port from 0.
  std::uint32_t port_value = 0;
  bool port_digits = false;
  bool port_overflow = false;
  const auto n = static_cast<std::ptrdiff_t>(m_input.size());

  // p is signed because NoScheme restarts by setting it to -1 and several states step back by one
  // before the loop's ++p.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          scheme_start = p;
          state = State::Scheme;
        } else if (!override) {
          state = State::NoScheme;
          // NoScheme rereads this byte from the same position.
          --p;
        } else {
          return unexpected(ParseError::Other);
        }
        break;

      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          // Collected when the ':' comes; the rest of the run needs no look.
          while (p + 1 < n && (SCAN_TABLE[static_cast<unsigned char>(m_input[static_cast<std::size_t>(p + 1)])] &
                               SCHEME_BYTE))
            ++p;
        } else if (c == ':') {
          const std::string_view raw_scheme = slice(scheme_start, p);
          // (The size resize_and_overwrite passes on may be larger than asked for.)
          scheme_buffer.resize_and_overwrite(raw_scheme.size(), [raw_scheme](char* out, std::size_t) {
            // Setting 0x20 lower-cases letters and keeps digits, '+', '-' and '.'.
            for (std::size_t i = 0; i < raw_scheme.size(); ++i) out[i] = static_cast<char>(raw_scheme[i] | 0x20);
            return raw_scheme.size();
          });
          // A setter may not switch between special and non-special, make a URL with credentials
          // or a port a file URL, or change the scheme of a file URL with an empty host; each such
          // case returns success and leaves the scheme unchanged.
          if (override) {
            const bool url_special = url.is_special();
            const bool buffer_special = special_index(scheme_buffer) >= 0;
            if (url_special != buffer_special) return {};
            if ((url.includes_credentials() || url.m_port) && scheme_buffer == "file") return {};
            if (url.m_scheme_type == Url::SchemeType::File && url.m_host_kind == HostKind::Empty)
              return {};
          }
          url.set_scheme(scheme_buffer);
          if (override) {
            // A new scheme can make the stored port its default: setting "https" on a URL with
            // port 443 drops the port.
            if (url.m_port && default_port_of(url.m_scheme) == *url.m_port) url.m_port.reset();
            return {};
          }
          if (url.m_scheme_type == Url::SchemeType::File) {
            state = State::File;
          } else if (url.is_special() && m_base != nullptr && m_base->m_scheme == url.m_scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Anything else after a non-special scheme is an opaque path, as in "mailto:a@b".
            url.m_path.clear();
            url.m_opaque_path = true;
            state = State::OpaquePath;
          }
        } else if (!override) {
          state = State::NoScheme;
          // No ':' ended the scheme, so the whole input is reread from the start as relative; the
          // loop's ++p brings p to 0.
          p = -1;
        } else {
          return unexpected(ParseError::Other);
        }
        break;

      case State::NoScheme:
        if (m_base == nullptr) return unexpected(ParseError::RelativeUrlWithoutBase);
        // A base with an opaque path only accepts a fragment-only reference such as "#top";
        // everything but the fragment is copied from it.
        if (m_base->m_opaque_path && c != '#') return unexpected(ParseError::MissingSchemeNonRelativeUrl);
        if (m_base->m_opaque_path) {
          url.copy_scheme(*m_base);
          url.m_path = m_base->m_path;
          url.m_opaque_path = true;
          url.m_query = m_base->m_query;
          url.m_fragment.emplace();
          state = State::Fragment;
        } else if (m_base->m_scheme_type != Url::SchemeType::File) {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // Two slashes start an authority; the ++p consumes the first, the loop the second.
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
          buffer_start = p + 1;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.copy_scheme(*m_base);
        // A '/', or '\' for special schemes, keeps only the base scheme; otherwise the base's
        // authority, path and query are copied and this byte decides what replaces them.
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.m_username = m_base->m_username;
          url.m_password = m_base->m_password;
          url.m_host_kind = m_base->m_host_kind;
          url.m_host = m_base->m_host;
          url.m_port = m_base->m_port;
          url.m_path = m_base->m_path;
          url.m_query = m_base->m_query;
          if (c == '?') {
            url.m_query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.m_fragment.emplace();
            state = State::Fragment;
          } else if (c != -1) {
            // A path continues relative to the base: the query goes and the base's last segment is
            // removed, so "c" against "/a/b" yields "/a/c".
            url.m_query.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        // Two slashes, in either direction for special schemes, start a new authority.
        if (url.is_special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
          buffer_start = p + 1;
        } else {
          // A path starting with one slash keeps the base's authority but replaces its whole path.
          url.m_username = m_base->m_username;
          url.m_password = m_base->m_password;
          url.m_host_kind = m_base->m_host_kind;
          url.m_host = m_base->m_host;
          url.m_port = m_base->m_port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        // Expects "//" after a special scheme but goes on without it, so "http:example.com" still
        // finds the host.
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        state = State::SpecialAuthorityIgnoreSlashes;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Any run of '/' and '\' is skipped before the authority starts.
        if (c != '/' && c != '\\') {
          state = State::Authority;
          buffer_start = p;
          --p;
        }
        break;

      case State::Authority:
        // Everything from buffer_start to this '@' is userinfo, and the first ':' splits username
        // from password. A later '@' makes the earlier one part of the userinfo, so "a@b@host"
        // gives username "a%40b".
        if (c == '@') {
          auto append_userinfo = [&](std::string_view chars) {
            for (char ch : chars) {
              if (ch == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url.m_password : url.m_username,
                             static_cast<unsigned char>(ch), USERINFO_SET);
            }
          };
          if (at_sign_seen) append_userinfo("%40");
          at_sign_seen = true;
          append_userinfo(slice(buffer_start, p));
          buffer_start = p + 1;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (at_sign_seen && buffer_start == p) return unexpected(ParseError::HostMissing);
          // Host state rescans from just after the last '@', or from the start, as the loop's ++p
          // brings p to buffer_start.
          p = buffer_start - 1;
          state = State::Host;
        } else {
          // Up to the next byte that this state acts on.
          const std::uint8_t stop = AUTHORITY_STOP | (url.is_special() ? BACKSLASH : 0);
          while (p + 1 < n && !(SCAN_TABLE[static_cast<unsigned char>(m_input[static_cast<std::size_t>(p + 1)])] & stop))
            ++p;
        }
        break;

      case State::Host:
      case State::Hostname:
        // A setter on a file URL parses the host with FileHost's rules, starting from the current
        // byte.
        if (override && url.m_scheme_type == Url::SchemeType::File) {
          --p;
          state = State::FileHost;
          buffer_start = p + 1;
        } else if (c == ':' && !inside_brackets) {
          if (buffer_start == p) return unexpected(ParseError::HostMissing);
          // The hostname setter may not set a port.
          if (m_override == ParserState::Hostname) return unexpected(ParseError::Other);
          auto host = parse_host_internal(slice(buffer_start, p), !url.is_special());
          if (!host) return unexpected(host.error());
          set_host(std::move(*host));
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          const std::string_view buffer = slice(buffer_start, p);
          --p;
          if (url.is_special() && buffer.empty()) return unexpected(ParseError::HostMissing);
          if (override && buffer.empty() && (url.includes_credentials() || url.m_port))
            return unexpected(ParseError::Other);
          auto host = parse_host_internal(buffer, !url.is_special());
          if (!host) return unexpected(host.error());
          set_host(std::move(*host));
          state = State::PathStart;
          // Setters stop once the host is stored.
          if (override) return {};
        } else {
          // Bracket tracking lets "[::1]:8080" reach the ':' after the ']' as the port separator.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          // Up to the next byte that this state acts on.
          const std::uint8_t stop = HOST_STOP | (url.is_special() ? BACKSLASH : 0);
          while (p + 1 < n && !(SCAN_TABLE[static_cast<unsigned char>(m_input[static_cast<std::size_t>(p + 1)])] & stop))
            ++p;
        }
        break;

      case State::Port:
        // port_value is clamped at 65536 so a long digit run cannot overflow; the flag fails the
        // port at its end, as with "99999".
        if (is_ascii_digit(c)) {
          port_digits = true;
          port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
          if (port_value > 65535) {
            port_overflow = true;
            port_value = 65536;
          }
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\') ||
                   override) {
          if (port_digits) {
            if (port_overflow) return unexpected(ParseError::PortOutOfRange);
            if (static_cast<int>(port_value) == default_port_of(url.m_scheme)) {
              url.m_port.reset();
            } else {
              url.m_port = static_cast<std::uint16_t>(port_value);
            }
            port_digits = false;
            port_value = 0;
            if (override) return {};
          }
          // A setter whose value starts with no digit fails.
          if (override) return unexpected(ParseError::Other);
          state = State::PathStart;
          --p;
        } else {
          return unexpected(ParseError::PortInvalid);
        }
        break;

      // The host starts Empty; the base or FileHost may replace it.
      case State::File:
        url.set_scheme("file");
        url.m_host_kind = HostKind::Empty;
        url.m_host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (m_base != nullptr && m_base->m_scheme_type == Url::SchemeType::File) {
          // Without a slash, a file base supplies host, path and query, as Relative does for other
          // schemes.
          url.m_host_kind = m_base->m_host_kind;
          url.m_host = m_base->m_host;
          url.m_path = m_base->m_path;
          url.m_query = m_base->m_query;
          if (c == '?') {
            url.m_query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.m_fragment.emplace();
            state = State::Fragment;
          } else if (c != -1) {
            url.m_query.reset();
            // Input starting with a drive letter replaces the base path instead of resolving
            // against it.
            if (!starts_with_windows_drive_letter(m_input.substr(static_cast<std::size_t>(p)))) {
              shorten_path();
            } else {
              url.m_path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
          buffer_start = p + 1;
        } else {
          if (m_base != nullptr && m_base->m_scheme_type == Url::SchemeType::File) {
            url.m_host_kind = m_base->m_host_kind;
            url.m_host = m_base->m_host;
            const std::string_view base_first = first_segment(m_base->m_path);
            if (!starts_with_windows_drive_letter(m_input.substr(static_cast<std::size_t>(p))) &&
                !m_base->m_path.empty() && is_normalized_windows_drive_letter(base_first)) {
              url.m_path.push_back('/');
              url.m_path.append(base_first);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          const std::string_view buffer = slice(buffer_start, p);
          --p;
          if (!override && is_windows_drive_letter(buffer)) {
            // The drive letter becomes the first path segment.
            open_segment();
            url.m_path.append(buffer);
            state = State::Path;
          } else if (buffer.empty()) {
            url.m_host_kind = HostKind::Empty;
            url.m_host.clear();
            if (override) return {};
            state = State::PathStart;
          } else {
            auto host = parse_host_internal(buffer, !url.is_special());
            if (!host) return unexpected(host.error());
            // "localhost" in a file URL is stored as an empty host.
            if (host->kind == HostKind::Domain && host->text == "localhost") {
              host->kind = HostKind::Empty;
              host->text.clear();
            }
            set_host(std::move(*host));
            if (override) return {};
            state = State::PathStart;
          }
        }
        break;

      case State::PathStart:
        // In special URLs one leading '/' or '\' is consumed here, since Path opens its own
        // segments.
        if (url.is_special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!override && c == '?') {
          url.m_query.emplace();
          state = State::Query;
        } else if (!override && c == '#') {
          url.m_fragment.emplace();
          state = State::Fragment;
        } else if (c != -1) {
          state = State::Path;
          // A non-special path drops one leading '/' the same way; any other byte is reread by
          // Path.
          if (c != '/') --p;
        } else if (override && url.m_host_kind == HostKind::None) {
          url.m_path.push_back('/');
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url.is_special() && c == '\\');
        // In a setter '?' and '#' are path bytes and get encoded; otherwise they end the path
        // along with the segment.
        if (c == -1 || slash || (!override && (c == '?' || c == '#'))) {
          // An empty segment, as between "//" or after a trailing '/', is opened here so it is
          // still stored.
          if (m_segment_start == std::string::npos) open_segment();
          std::string& path = url.m_path;
          const std::string_view segment = std::string_view(path).substr(m_segment_start);
          // A ".." segment removes itself and the one before: "/a/b/.." ends as "/a/", the '/'
          // added because no slash followed. With a slash after it, the next segment supplies the
          // '/'.
          if (is_double_dot(segment)) {
            path.resize(m_segment_start - 1);
            shorten_path();
            if (!slash) path.push_back('/');
          } else if (is_single_dot(segment)) {
            path.resize(m_segment_start - 1);
            if (!slash) path.push_back('/');
          } else if (url.m_scheme_type == Url::SchemeType::File && m_segment_start == 1 &&
                     is_windows_drive_letter(segment)) {
            // Turns "C|" into "C:" when it is a file URL's first segment; m_segment_start + 1
            // indexes the byte after the letter.
            path[m_segment_start + 1] = ':';
          }
          m_segment_start = std::string::npos;
          if (c == '?') {
            url.m_query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.m_fragment.emplace();
            state = State::Fragment;
          }
        } else {
          if (m_segment_start == std::string::npos) open_segment();
          // The rest of the segment, up to the next character that ends it.
          auto end = static_cast<std::size_t>(p) + 1;
          const bool special = url.is_special();
          while (end < m_input.size()) {
            const char ch = m_input[end];
            if (ch == '/' || (special && ch == '\\') || (!override && (ch == '?' || ch == '#'))) break;
            ++end;
          }
          // The run is encoded with PATH_SET in one pass, and p jumps to its last byte so the loop
          // lands on the terminator.
          append_encoded_run(url.m_path, m_input, static_cast<std::size_t>(p), end, PATH_SET);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.m_query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.m_fragment.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          const int next = at(p + 1);
          if (next == '?' || next == '#') {
            url.m_path += "%20";
          } else {
            url.m_path.push_back(' ');
          }
        } else if (c != -1) {
          auto end = static_cast<std::size_t>(p) + 1;
          while (end < m_input.size() && m_input[end] != '?' && m_input[end] != '#' && m_input[end] != ' ') ++end;
          append_encoded_run(url.m_path, m_input, static_cast<std::size_t>(p), end, C0_SET);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::Query:
        // Outside setters '#' ends the query; at the end of input nothing more is done.
        if ((!override && c == '#') || c == -1) {
          if (c == '#') {
            url.m_fragment.emplace();
            state = State::Fragment;
          }
        } else {
          if (!url.m_query) url.m_query.emplace();
          // A setter takes the rest of the input, encoding any '#'; otherwise the run ends at the
          // next '#'.
          const std::size_t end =
              override ? m_input.size() : std::min(m_input.find('#', static_cast<std::size_t>(p)), m_input.size());
          // Special schemes also encode the apostrophe.
          append_encoded_run(*url.m_query, m_input, static_cast<std::size_t>(p), end,
                             url.is_special() ? SPECIAL_QUERY_SET : QUERY_SET);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::Fragment:
        if (c != -1) {
          if (!url.m_fragment) url.m_fragment.emplace();
          // The fragment takes everything left in one run; p = n - 1 lets the loop reach the end
          // next.
          append_encoded_run(*url.m_fragment, m_input, static_cast<std::size_t>(p), m_input.size(), FRAGMENT_SET);
          p = n - 1;
        }
        break;
    }
    // Stops after the end-of-input byte has been handled, unless that state stepped p back to pass
    // it on.
    if (p >= n) break;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Url

void Url::set_scheme(std::string_view scheme) {
  // Cheaper than assign() for the short strings schemes are; the text is
  // never this record's own scheme. (The size resize_and_overwrite passes on
  // may be larger than asked for.)
  m_scheme.resize_and_overwrite(scheme.size(), [scheme](char* out, std::size_t) {
    std::memcpy(out, scheme.data(), scheme.size());
    return scheme.size();
  });
  // Turns special_index's position in SPECIAL_SCHEMES into the record's scheme type, so the two
  // orders must agree.
  switch (special_index(scheme)) {
    case 0: m_scheme_type = SchemeType::Http; break;
    case 1: m_scheme_type = SchemeType::Https; break;
    case 2: m_scheme_type = SchemeType::Ws; break;
    case 3: m_scheme_type = SchemeType::Wss; break;
    case 4: m_scheme_type = SchemeType::Ftp; break;
    case 5: m_scheme_type = SchemeType::File; break;
    default: m_scheme_type = SchemeType::NotSpecial; break;
  }
}

// No host, an empty host or a file scheme rule out credentials and a port; the username, password
// and port setters then change nothing.
bool Url::cannot_have_credentials_or_port() const {
  return m_host_kind == HostKind::None || m_host_kind == HostKind::Empty ||
         m_scheme_type == SchemeType::File;
}

ParseResult<Url> Url::parse(std::string_view input, const Url* base) {
  // The record is built in place in the result, which every path returns.
  ParseResult<Url> result;
  Url& url = *result;
  // A true result from PlainUrlParser returns the record it filled, and the full parser is
  // skipped.
  if (PlainUrlParser::parse(input, url)) return result;
  // Leading and trailing C0 controls and spaces are trimmed here, not for setters.
  const CleanInput clean(input, true);
  BasicUrlParser parser(url, clean.view(), base, std::nullopt);
  if (auto parsed = parser.run(); !parsed) {
    result = std::unexpected(parsed.error());
  } else {
    // href is built only after a successful run; on failure the result holds the error.
    url.rebuild_href();
  }
  return result;
}

ParseResult<Url> Url::parse(std::string_view input, std::string_view base) {
  // The base string is parsed on its own first and its error returned if it fails; the parsed base
  // lives only during this call.
  auto parsed_base = parse(base);
  if (!parsed_base) return std::unexpected(parsed_base.error());
  return parse(input, &*parsed_base);
}

// Runs a full parse and discards the record.
bool Url::can_parse(std::string_view input, const Url* base) { return parse(input, base).has_value(); }

ParseResult<void> Url::parse_with_override(std::string_view input, ParserState state_override) {
  // Setter values are not trimmed, but tabs, newlines and invalid UTF-8 are still cleaned; there
  // is never a base.
  const CleanInput clean(input, false);
  BasicUrlParser parser(*this, clean.view(), nullptr, state_override);
  auto result = parser.run();
  // href is rebuilt even when run fails, so it matches whatever fields run changed before
  // stopping.
  rebuild_href();
  return result;
}

void Url::serialize_into(std::string& out, bool exclude_fragment) const {
  // The length first, then every part written once.
  const bool authority = m_host_kind != HostKind::None;
  const bool credentials = authority && includes_credentials();
  char port[6];
  std::size_t port_length = 0;
  // Six bytes hold the longest port, 65535.
  if (authority && m_port) port_length = static_cast<std::size_t>(std::to_chars(port, port + 6, *m_port).ptr - port);
  // Without a host, a path starting with an empty segment would read as an authority, so "/." goes
  // before it: path "//x" serialises as "scheme:/.//x".
  const bool path_marker = !authority && !m_opaque_path && m_path.size() >= 2 && m_path[0] == '/' && m_path[1] == '/';
  const bool fragment = !exclude_fragment && m_fragment;
  std::size_t length = m_scheme.size() + 1 + m_path.size();
  if (authority) length += 2 + m_host.size() + (port_length != 0 ? 1 + port_length : 0);
  // Credentials add "user@", or "user:pass@" when the password is non-empty.
  if (credentials) length += m_username.size() + (m_password.empty() ? 0 : 1 + m_password.size()) + 1;
  if (path_marker) length += 2;
  if (m_query) length += 1 + m_query->size();
  if (fragment) length += 1 + m_fragment->size();
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + length, [&](char* text, std::size_t) {
    char* w = text + start;
    auto put = [&w](std::string_view part) {
      std::memcpy(w, part.data(), part.size());
      w += part.size();
    };
    put(m_scheme);
    *w++ = ':';
    if (authority) {
      put("//");
      if (credentials) {
        put(m_username);
        if (!m_password.empty()) {
          *w++ = ':';
          put(m_password);
        }
        *w++ = '@';
      }
      put(m_host);
      if (port_length != 0) {
        *w++ = ':';
        put(std::string_view(port, port_length));
      }
    } else if (path_marker) {
      put("/.");
    }
    put(m_path);
    if (m_query) {
      *w++ = '?';
      put(*m_query);
    }
    if (fragment) {
      *w++ = '#';
      put(*m_fragment);
    }
    // The string ends exactly at start + length.
    return start + length;
  });
}

std::string Url::serialize(bool exclude_fragment) const {
  // The full form comes from the cached m_href; only the fragment-less form is built on demand.
  if (!exclude_fragment) return m_href;
  std::string out;
  serialize_into(out, true);
  return out;
}

void Url::rebuild_href() {
  m_href.clear();
  serialize_into(m_href, false);
}

std::string Url::origin() const {
  switch (m_scheme_type) {
    case SchemeType::Http:
    case SchemeType::Https:
    case SchemeType::Ws:
    case SchemeType::Wss:
    case SchemeType::Ftp: {
      // Appended piece by piece: one allocation, and none of the temporary
      // strings on which GCC 12 reports a false -Wrestrict at -O3.
      std::string out;
      // The 6 covers ':' and up to five port digits.
      out.reserve(m_scheme.size() + 3 + m_host.size() + 6);
      out.append(m_scheme).append("://").append(m_host);
      if (m_port) out.append(1, ':').append(std::to_string(*m_port));
      return out;
    }
    case SchemeType::File:
    case SchemeType::NotSpecial:
      break;
  }
  // A blob URL takes the origin of the URL in its path when that is http or https; otherwise, as
  // for file and other schemes, the origin is "null".
  if (m_scheme == "blob") {
    const auto inner = parse(m_path);
    if (inner && (inner->m_scheme_type == SchemeType::Http || inner->m_scheme_type == SchemeType::Https))
      return inner->origin();
  }
  return "null";
}

std::string Url::protocol() const { return m_scheme + ":"; }
std::string Url::username() const { return m_username; }
std::string Url::password() const { return m_password; }

std::string Url::host() const {
  // No host gives ""; a stored port is appended after ':'.
  if (m_host_kind == HostKind::None) return {};
  if (!m_port) return m_host;
  return m_host + ":" + std::to_string(*m_port);
}

std::string Url::hostname() const { return m_host; }
std::string Url::port() const { return m_port ? std::to_string(*m_port) : std::string(); }
std::string Url::pathname() const { return m_path; }

std::string Url::search() const {
  // An empty query and no query both give "", so a bare "?" is not shown.
  if (!m_query || m_query->empty()) return {};
  return "?" + *m_query;
}

std::string Url::hash() const {
  // The same holds for the fragment.
  if (!m_fragment || m_fragment->empty()) return {};
  return "#" + *m_fragment;
}

bool Url::set_href(std::string_view value) {
  // A failed parse leaves this record unchanged; a success replaces every field.
  auto parsed = parse(value);
  if (!parsed) return false;
  *this = std::move(*parsed);
  return true;
}

bool Url::set_protocol(std::string_view value) {
  // The ':' makes the scheme state act on the value: "https" becomes "https:". Anything after a
  // ':' in the value is ignored, as the scheme state returns at the first ':'.
  std::string input;
  input.reserve(value.size() + 1);
  input.append(value);
  input.push_back(':');
  return parse_with_override(input, ParserState::SchemeStart).has_value();
}

bool Url::set_username(std::string_view value) {
  // Returns true even when nothing changes; the value is encoded with the userinfo set, so "a@b"
  // is stored as "a%40b".
  if (cannot_have_credentials_or_port()) return true;
  m_username = percent_encode(value, EncodeSet::Userinfo);
  rebuild_href();
  return true;
}

bool Url::set_password(std::string_view value) {
  if (cannot_have_credentials_or_port()) return true;
  m_password = percent_encode(value, EncodeSet::Userinfo);
  rebuild_href();
  return true;
}

bool Url::set_host(std::string_view value) {
  // A URL with an opaque path has no host to change; the call still reports success.
  if (m_opaque_path) return true;
  return parse_with_override(value, ParserState::Host).has_value();
}

bool Url::set_hostname(std::string_view value) {
  if (m_opaque_path) return true;
  return parse_with_override(value, ParserState::Hostname).has_value();
}

bool Url::set_port(std::string_view value) {
  if (cannot_have_credentials_or_port()) return true;
  // An empty value removes the port without running the parser.
  if (value.empty()) {
    m_port.reset();
    rebuild_href();
    return true;
  }
  return parse_with_override(value, ParserState::Port).has_value();
}

bool Url::set_pathname(std::string_view value) {
  if (m_opaque_path) return true;
  // The old path is cleared first because Path state appends to m_path.
  m_path.clear();
  return parse_with_override(value, ParserState::PathStart).has_value();
}

bool Url::set_search(std::string_view value) {
  // An empty value removes the query; otherwise a leading '?' is stripped and the query is reset
  // to empty before the parser appends the rest.
  if (value.empty()) {
    m_query.reset();
    rebuild_href();
    return true;
  }
  if (value.front() == '?') value.remove_prefix(1);
  m_query.emplace();
  return parse_with_override(value, ParserState::Query).has_value();
}

bool Url::set_hash(std::string_view value) {
  // As set_search, for the fragment and '#'.
  if (value.empty()) {
    m_fragment.reset();
    rebuild_href();
    return true;
  }
  if (value.front() == '#') value.remove_prefix(1);
  m_fragment.emplace();
  return parse_with_override(value, ParserState::Fragment).has_value();
}

// ---------------------------------------------------------------------------
// Free functions

std::string_view name(ParseError error) {
  // Gives a short English message per error; any other value falls back to "invalid URL".
  switch (error) {
    case ParseError::InvalidUrlUnit: return "invalid URL unit";
    case ParseError::MissingSchemeNonRelativeUrl: return "missing scheme for a non-relative URL";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::HostMissing: return "missing host";
    case ParseError::HostInvalidCodePoint: return "invalid host character";
    case ParseError::DomainToAscii: return "invalid international domain name";
    case ParseError::DomainInvalidCodePoint: return "invalid domain character";
    case ParseError::Ipv4TooManyParts: return "IPv4 address with too many parts";
    case ParseError::Ipv4NonNumericPart: return "IPv4 address with a non-numeric part";
    case ParseError::Ipv4OutOfRange: return "IPv4 address part out of range";
    case ParseError::Ipv6Unclosed: return "unclosed IPv6 address";
    case ParseError::Ipv6InvalidCompression: return "invalid IPv6 address compression";
    case ParseError::Ipv6TooManyPieces: return "IPv6 address with too many pieces";
    case ParseError::Ipv6MultipleCompression: return "IPv6 address compressed more than once";
    case ParseError::Ipv6InvalidCodePoint: return "invalid IPv6 address character";
    case ParseError::Ipv6TooFewPieces: return "IPv6 address with too few pieces";
    case ParseError::Ipv4InIpv6TooManyPieces: return "IPv4-in-IPv6 address with too many pieces";
    case ParseError::Ipv4InIpv6InvalidCodePoint: return "invalid IPv4-in-IPv6 address character";
    case ParseError::Ipv4InIpv6OutOfRangePart: return "IPv4-in-IPv6 address part out of range";
    case ParseError::Ipv4InIpv6TooFewParts: return "IPv4-in-IPv6 address with too few parts";
    case ParseError::PortOutOfRange: return "port out of range";
    case ParseError::PortInvalid: return "invalid port number";
    case ParseError::Other: return "invalid URL";
  }
  return "invalid URL";
}

ParseResult<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string result;
  // Invalid UTF-8 fails at once. Strict mode always goes through ICU; relaxed mode lower-cases
  // ASCII domains itself and sends the rest to ICU, checking forbidden bytes either way. An empty
  // result fails in every mode.
  const bool ascii = is_ascii(domain);
  if (!ascii && !is_valid_utf8(domain)) return std::unexpected(ParseError::DomainToAscii);
  if (be_strict) {
    auto strict = uts46_to_ascii(domain, true);
    if (!strict || strict->empty()) return std::unexpected(ParseError::DomainToAscii);
    return std::move(*strict);
  }
  if (ascii) {
    // ASCII domains are lower-cased whatever UTS #46 would say of them.
    if (domain.empty()) return std::unexpected(ParseError::DomainToAscii);
    result.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
      if (is_forbidden_domain(static_cast<unsigned char>(domain[i])))
        return std::unexpected(ParseError::DomainInvalidCodePoint);
      result[i] = to_lower(domain[i]);
    }
    return result;
  }
  auto relaxed = uts46_to_ascii(domain, false);
  if (!relaxed || relaxed->empty()) return std::unexpected(ParseError::DomainToAscii);
  result = std::move(*relaxed);
  for (char c : result) {
    if (is_forbidden_domain(static_cast<unsigned char>(c)))
      return std::unexpected(ParseError::DomainInvalidCodePoint);
  }
  return result;
}

ParseResult<std::string> parse_host(std::string_view input, bool is_opaque) {
  // The public host parser repairs invalid UTF-8 itself, turning each invalid sequence into U+FFFD
  // before parsing.
  const std::string clean = is_valid_utf8(input) ? std::string(input) : replace_invalid_utf8(input);
  auto host = parse_host_internal(clean, is_opaque);
  if (!host) return std::unexpected(host.error());
  return std::move(host->text);
}

std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus) {
  const ByteSet& bytes = set_for(set);
  std::string replaced;
  // Invalid UTF-8 is replaced first, so each invalid sequence comes out as an encoded U+FFFD,
  // "%EF%BF%BD".
  if (!is_ascii(input) && !is_valid_utf8(input)) {
    replaced = replace_invalid_utf8(input);
    input = replaced;
  }
  std::string out;
  // Reserves half again the input size; the string grows if more bytes need encoding.
  out.reserve(input.size() + input.size() / 2);
  for (char c : input) {
    // With space_as_plus a space becomes '+' whatever the set says.
    if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      append_encoded(out, static_cast<unsigned char>(c), bytes);
    }
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    // Only a '%' followed by two hex digits is decoded; anything else is copied, so "%41%2" gives
    // "A%2". The decoded bytes are not checked for UTF-8.
    if (c == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace quilby::url
