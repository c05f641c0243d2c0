#include "url/url_fast_path.hpp"
#include "url/utf8.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace quilby::url {

namespace {

// Byte classes. The fast path takes printable ASCII anywhere, and spaces and
// valid UTF-8 only in the path, query and fragment, where they are encoded.
enum : std::uint16_t {
  PRINTABLE = 1 << 0,        // 0x21 to 0x7E
  HOST = 1 << 1,             // taken into a domain as it is, lower-cased: letters, digits, '-', '_'
  UPPER = 1 << 2,            // 'A' to 'Z'
  PATH_ENCODE = 1 << 3,      // in the path percent-encode set
  QUERY_ENCODE = 1 << 4,     // in the special-query percent-encode set
  FRAGMENT_ENCODE = 1 << 5,  // in the fragment percent-encode set
  NON_ASCII = 1 << 6,        // 0x80 and up: part of a UTF-8 sequence, to be checked
  // A byte that a scan of the path, the query or the fragment must look at:
  // it may leave the fast path, ends the component, is encoded, or (in the
  // path) may begin a "." or ".." segment.
  PATH_STOP = 1 << 7,
  QUERY_STOP = 1 << 8,
  FRAGMENT_STOP = 1 << 9,
};

constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> classes{};
  auto add = [&classes](std::string_view chars, std::uint16_t bits) {
    for (char c : chars) classes[static_cast<unsigned char>(c)] |= bits;
  };
  for (int c = 0x21; c < 0x7F; ++c) classes[c] = PRINTABLE;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= HOST;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= HOST | UPPER;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= HOST;
  add("-_", HOST);
  for (int c = 0x80; c < 0x100; ++c) classes[c] = NON_ASCII | PATH_ENCODE | QUERY_ENCODE | FRAGMENT_ENCODE;
  add(" \"#<>?^`{}", PATH_ENCODE);
  add(" \"#<>'", QUERY_ENCODE);
  add(" \"<>`", FRAGMENT_ENCODE);
  for (auto& c : classes) {
    if (!(c & (PRINTABLE | NON_ASCII))) c |= PATH_STOP | QUERY_STOP | FRAGMENT_STOP;
    if (c & PATH_ENCODE) c |= PATH_STOP;
    if (c & QUERY_ENCODE) c |= QUERY_STOP;
    if (c & FRAGMENT_ENCODE) c |= FRAGMENT_STOP;
  }
  add("\\.%", PATH_STOP);
  return classes;
}

constexpr std::array<std::uint16_t, 256> CLASSES = make_classes();

constexpr std::uint16_t class_of(char c) { return CLASSES[static_cast<unsigned char>(c)]; }
constexpr bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr char UPPER_HEX[] = "0123456789ABCDEF";

// Copies [from, to) of the input to out, percent-encoding the bytes of the
// given class; returns the end of what was written.
char* copy_encoded(char* out, const char* from, const char* to, std::uint16_t encode) {
  for (; from != to; ++from) {
    const char c = *from;
    if (class_of(c) & encode) {
      const auto b = static_cast<unsigned char>(c);
      *out++ = '%';
      *out++ = UPPER_HEX[b >> 4];
      *out++ = UPPER_HEX[b & 0xF];
    } else {
      *out++ = c;
    }
  }
  return out;
}

// Sets a string to [data, data + size), which lies outside it; cheaper than
// assign() for the short strings most components are.
void set(std::string& s, const char* data, std::size_t size) {
  // (The size resize_and_overwrite passes on may be larger than asked for.)
  s.resize_and_overwrite(size, [data, size](char* out, std::size_t) {
    std::memcpy(out, data, size);
    return size;
  });
}

// 1 for a single-dot path segment ("." or "%2e" in any case), 2 for a
// double-dot one, 0 otherwise.
int dot_segment(const char* s, std::size_t length) {
  int dots = 0;
  for (std::size_t i = 0; i < length; ++dots) {
    if (dots == 2) return 0;
    if (s[i] == '.') {
      ++i;
    } else if (length - i >= 3 && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
      i += 3;
    } else {
      return 0;
    }
  }
  return dots;
}

// A dotted-quad IPv4 address as the serialiser writes it: four decimal
// numbers up to 255, without leading zeros.
bool is_serialised_ipv4(const char* s, std::size_t length) {
  std::size_t i = 0;
  for (int parts = 1;; ++parts) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < length && i - start < 3 && is_digit(s[i])) value = value * 10 + static_cast<unsigned>(s[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    if (i == length) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

}  // namespace

bool PlainUrlParser::parse(std::string_view input, Url& url) {
  const char* const in = input.data();
  const std::size_t n = input.size();

  // The scheme, then "//".
  auto is = [in](std::size_t i, char lower) { return (in[i] | 0x20) == lower; };
  if (n < 8) return false;  // "ws://h/" is the shortest one worth the trouble
  std::string_view scheme;
  Url::SchemeType type;
  int default_port;
  if (is(0, 'h') && is(1, 't') && is(2, 't') && is(3, 'p')) {
    if (in[4] == ':') {
      scheme = "http", type = Url::SchemeType::Http, default_port = 80;
    } else if (is(4, 's') && in[5] == ':') {
      scheme = "https", type = Url::SchemeType::Https, default_port = 443;
    } else {
      return false;
    }
  } else if (is(0, 'w') && is(1, 's')) {
    if (in[2] == ':') {
      scheme = "ws", type = Url::SchemeType::Ws, default_port = 80;
    } else if (is(2, 's') && in[3] == ':') {
      scheme = "wss", type = Url::SchemeType::Wss, default_port = 443;
    } else {
      return false;
    }
  } else if (is(0, 'f') && is(1, 't') && is(2, 'p') && in[3] == ':') {
    scheme = "ftp", type = Url::SchemeType::Ftp, default_port = 21;
  } else {
    return false;
  }
  const std::size_t colon = scheme.size();
  if (in[colon + 1] != '/' || in[colon + 2] != '/') return false;

  // The host: labels of host bytes, none empty but a last one after a
  // trailing dot, none an IDNA "xn--" label (those go through the domain
  // parser). A last label that starts with a digit makes the host an IPv4
  // address; only the serialised form is taken here.
  const std::size_t host_start = colon + 3;
  std::size_t i = host_start;
  std::size_t previous_label = host_start;
  std::uint16_t host_classes = 0;
  for (std::size_t label = host_start;;) {
    for (; i < n; ++i) {
      const std::uint16_t cls = class_of(in[i]);
      if (!(cls & HOST)) break;
      host_classes |= cls;
    }
    if (i == label) return false;  // an empty label
    if (i - label >= 4 && (in[label] | 0x20) == 'x' && (in[label + 1] | 0x20) == 'n' && in[label + 2] == '-' &&
        in[label + 3] == '-')
      return false;
    if (i == n || in[i] != '.') {
      previous_label = label;
      break;
    }
    previous_label = label;
    label = ++i;
    if (i == n || !(class_of(in[i]) & HOST)) break;  // a trailing dot
  }
  const std::size_t host_end = i;
  const bool ipv4 = is_digit(in[previous_label]);
  if (ipv4 && !is_serialised_ipv4(in + host_start, host_end - host_start)) return false;

  // The port: digits up to 65535, or none after the ':'.
  int port = -1;
  if (i < n && in[i] == ':') {
    std::uint32_t value = 0;
    const std::size_t digits = ++i;
    for (; i < n && is_digit(in[i]); ++i) {
      value = value * 10 + static_cast<std::uint32_t>(in[i] - '0');
      if (value > 65535) return false;
    }
    if (i > digits && static_cast<int>(value) != default_port) port = static_cast<int>(value);
  }
  if (i < n && in[i] != '/' && in[i] != '?' && in[i] != '#') return false;  // credentials, '\', '[', ...

  // A first pass over the path, query and fragment checks every byte and
  // counts the bytes that grow when encoded (by two each).
  if (static_cast<unsigned char>(in[n - 1]) <= 0x20) return false;  // trimmed by the parser
  std::size_t encoded = 0;
  // Steps over a byte that a component's scan stopped at and that it does
  // not end at; false when it leaves the fast path.
  auto check = [&](std::uint16_t cls, std::uint16_t encode) {
    if (cls & NON_ASCII) {
      const std::size_t length = detail::utf8_sequence_length(std::string_view(in, n), i);
      if (length == 0) return false;
      encoded += length;
      i += length - 1;
      return true;
    }
    if (!(cls & (PRINTABLE | encode))) return false;  // controls other than a space
    if (cls & encode) ++encoded;
    return true;
  };
  // Moves past whole runs of eight bytes none of which is in the stop class;
  // the scans below look at single bytes only near the ones they stop at.
  auto skip = [in, n](std::size_t at, std::uint16_t stop) {
    for (; at + 8 <= n; at += 8) {
      const char* const b = in + at;
      const auto any = class_of(b[0]) | class_of(b[1]) | class_of(b[2]) | class_of(b[3]) | class_of(b[4]) |
                       class_of(b[5]) | class_of(b[6]) | class_of(b[7]);
      if (any & stop) break;
    }
    return at;
  };
  const std::size_t path_start = i;
  bool path_dots = false;  // some segment starts with '.' or '%'
  if (i < n && in[i] == '/') {
    for (i = skip(i + 1, PATH_STOP); i < n; ++i) {
      const char c = in[i];
      const std::uint16_t cls = class_of(c);
      if (!(cls & PATH_STOP)) continue;
      if (c == '?' || c == '#') break;
      if (c == '\\') return false;
      if (c == '.' || c == '%') {
        path_dots |= in[i - 1] == '/';
      } else if (!check(cls, PATH_ENCODE)) {
        return false;
      }
      i = skip(i + 1, PATH_STOP) - 1;
    }
  }
  const std::size_t path_end = i;
  const std::size_t path_encoded = encoded;
  const bool has_query = i < n && in[i] == '?';
  if (has_query) {
    for (i = skip(i + 1, QUERY_STOP); i < n; ++i) {
      const std::uint16_t cls = class_of(in[i]);
      if (!(cls & QUERY_STOP)) continue;
      if (in[i] == '#') break;
      if (!check(cls, QUERY_ENCODE)) return false;
      i = skip(i + 1, QUERY_STOP) - 1;
    }
  }
  const std::size_t query_end = i;
  const std::size_t query_encoded = encoded - path_encoded;
  const bool has_fragment = i < n;  // in[i] == '#'
  if (has_fragment) {
    for (i = skip(i + 1, FRAGMENT_STOP); i < n; ++i) {
      const std::uint16_t cls = class_of(in[i]);
      if (!(cls & FRAGMENT_STOP)) continue;
      if (!check(cls, FRAGMENT_ENCODE)) return false;
      i = skip(i + 1, FRAGMENT_STOP) - 1;
    }
  }
  const bool fragment_encoded = encoded != path_encoded + query_encoded;

  // The second pass writes the serialisation once; the components are cut
  // from it. Nothing grows but encoded bytes and an empty path (to "/"), and
  // port numbers and dot segments only shrink.
  std::string href;
  std::size_t path_at = 0, path_length = 0, query_at = 0, fragment_at = 0;
  auto copy = [](char* out, const char* from, const char* to) {
    const auto length = static_cast<std::size_t>(to - from);
    std::memcpy(out, from, length);
    return out + length;
  };
  href.resize_and_overwrite(n + 2 * encoded + 1, [&](char* out, std::size_t) {
    char* w = copy(out, scheme.data(), scheme.data() + colon);
    *w++ = ':';
    *w++ = '/';
    *w++ = '/';
    if (host_classes & UPPER) {
      for (std::size_t k = host_start; k < host_end; ++k) *w++ = to_lower(in[k]);
    } else {
      w = copy(w, in + host_start, in + host_end);
    }
    if (port >= 0) {
      *w++ = ':';
      w = std::to_chars(w, w + 5, port).ptr;
    }
    char* const path = w;
    if (path_start == path_end) {
      *w++ = '/';
    } else if (!path_dots) {
      w = path_encoded == 0 ? copy(w, in + path_start, in + path_end)
                            : copy_encoded(w, in + path_start, in + path_end, PATH_ENCODE);
    } else {
      // Segment by segment: "." is dropped and ".." drops the segment before
      // it too, leaving a final '/' when it is the last segment.
      for (std::size_t k = path_start; k < path_end;) {  // in[k] == '/'
        char* const segment = w;
        *w++ = '/';
        const std::size_t begin = ++k;
        while (k < path_end && in[k] != '/') ++k;
        w = copy_encoded(w, in + begin, in + k, PATH_ENCODE);
        const int dots = dot_segment(segment + 1, static_cast<std::size_t>(w - segment - 1));
        if (dots == 0) continue;
        w = segment;
        if (dots == 2) {
          while (w > path && *--w != '/') {
          }
        }
        if (k == path_end) *w++ = '/';
      }
    }
    path_at = static_cast<std::size_t>(path - out);
    path_length = static_cast<std::size_t>(w - path);
    if (has_query) {
      *w++ = '?';
      query_at = static_cast<std::size_t>(w - out);
      w = query_encoded == 0 ? copy(w, in + path_end + 1, in + query_end)
                             : copy_encoded(w, in + path_end + 1, in + query_end, QUERY_ENCODE);
    }
    if (has_fragment) {
      *w++ = '#';
      fragment_at = static_cast<std::size_t>(w - out);
      w = !fragment_encoded ? copy(w, in + query_end + 1, in + n)
                            : copy_encoded(w, in + query_end + 1, in + n, FRAGMENT_ENCODE);
    }
    return static_cast<std::size_t>(w - out);
  });

  const char* const text = href.data();
  set(url.m_scheme, scheme.data(), colon);
  url.m_scheme_type = type;
  url.m_host_kind = ipv4 ? HostKind::Ipv4 : HostKind::Domain;
  set(url.m_host, text + host_start, host_end - host_start);
  if (port >= 0) url.m_port = static_cast<std::uint16_t>(port);
  set(url.m_path, text + path_at, path_length);
  if (has_query) set(url.m_query.emplace(), text + query_at, (has_fragment ? fragment_at - 1 : href.size()) - query_at);
  if (has_fragment) set(url.m_fragment.emplace(), text + fragment_at, href.size() - fragment_at);
  url.m_href = std::move(href);
  return true;
}

}  // namespace quilby::url
