/*
 * Maps a request path to a file of the demo site folder, and picks a Content-Type for a file.
 * resolve_site_path percent-decodes the path and refuses backslashes and segments that start with
 * a dot. It then joins the segments onto the root, canonicalizes the result and checks that it
 * stays under the root. Only then does it choose between serving the file, serving index.html for
 * a portal section, not found, and forbidden. is_section_path and mime_type_for are plain lookups
 * in fixed tables.
 */
#include "site_files.hpp"

#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quilby::demo {
namespace fs = std::filesystem;
namespace {

// Accepts a hex digit of either case and gives 0 to 15; any other character gives nullopt, which
// makes the whole escape malformed.
std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Percent-decodes; nullopt for a malformed escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two more characters: for "%4" at the end, i + 2 equals the size, so it is
      // refused.
      if (i + 2 >= text.size()) return std::nullopt;
      auto high = hex_value(text[i + 1]);
      auto low = hex_value(text[i + 2]);
      if (!high || !low) return std::nullopt;
      // The high digit times 16 plus the low digit, so "%2F" gives 2 * 16 + 15 = 47, the "/"
      // character.
      c = static_cast<char>(*high * 16 + *low);
      i += 2;
    }
    // The check runs after decoding, so a raw NUL and an escaped one are both refused.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// A component-wise prefix test. "/srv/site2" is not inside "/srv/site", because the components
// differ even though the strings share a prefix. A path shorter than the root fails, and the root
// itself passes.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

} // namespace

bool is_section_path(std::string_view path) {
  static constexpr std::array<std::string_view, 8> sections = {
      "/",        "/cards",    "/expenses", "/transactions",
      "/funding", "/receipts", "/support",  "/settings/profile"};
  // Drops one trailing slash, so "/cards/" matches "/cards"; a lone "/" is kept because the size
  // must exceed 1.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  for (std::string_view section : sections) {
    if (path == section) return true;
  }
  return false;
}

Resolved resolve_site_path(const fs::path& root, std::string_view request_path) {
  // An empty or relative request path is refused before any decoding.
  if (request_path.empty() || request_path.front() != '/') return {Lookup::Forbidden, {}};
  auto decoded = percent_decode(request_path);
  // The backslash test runs on the decoded text, so an encoded backslash is caught as well as a
  // raw one.
  if (!decoded || decoded->find('\\') != std::string::npos) return {Lookup::Forbidden, {}};

  // Split after decoding, so that an encoded "/" or "." counts like a plain one.
  std::vector<std::string_view> segments;
  std::string_view rest = *decoded;
  // Each pass drops the leading "/" and takes the text up to the next one. Empty segments are
  // skipped, so "/a//b/" yields "a" and "b".
  while (!rest.empty()) {
    rest.remove_prefix(1); // the "/"
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (!segment.empty()) {
      // Refuses ".", ".." and any dot-led name such as ".env".
      if (segment.front() == '.') return {Lookup::Forbidden, {}};
      segments.push_back(segment);
    }
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }

  fs::path candidate = root;
  for (std::string_view segment : segments)
    candidate /= segment;
  // The bare "/" maps to the root's index.html.
  if (segments.empty()) candidate /= "index.html";

  std::error_code error;
  // The check below runs on this result, with links and ".." in the existing part of the path
  // resolved. A resolution error counts as forbidden.
  fs::path real = fs::weakly_canonical(candidate, error);
  if (error || !inside(root, real)) return {Lookup::Forbidden, {}};
  // A failure inside is_regular_file only reads as false, so the path goes on to the section and
  // not-found checks.
  if (fs::is_regular_file(real, error)) return {Lookup::File, real};
  // The decoded path is matched, so "/cards" with no such file gets the site's index.html.
  if (is_section_path(*decoded)) return {Lookup::Fallback, root / "index.html"};
  return {Lookup::NotFound, {}};
}

std::string_view mime_type_for(const fs::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Lower-cased by ASCII only, so "LOGO.PNG" matches ".png"; a name without an extension gives an
  // empty string, which no entry matches.
  std::string extension = file.extension().string();
  for (char& c : extension)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (auto [suffix, type] : types) {
    if (extension == suffix) return type;
  }
  // Any extension missing from the table is served as raw bytes.
  return "application/octet-stream";
}

} // namespace quilby::demo
