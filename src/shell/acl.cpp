/*
 * Sorts calling pages into local, remote and unmatchable, and builds and queries the table of
 * grants per operation that decides which pages may run an operation. classify_caller first checks
 * that the URL reported by the engine names the reported origin, then passes the parsed URL to
 * classify_page; Grant::matches_origin later tests the resulting PageOrigin. GrantTable::compile
 * turns build-time specs into a grant list for each operation, compiling each distinct remote
 * pattern text once. GrantTable::check applies denials before allowances under a shared lock, and
 * glob_match serves each grant's window and web-view label patterns.
 */
#include "shell/acl.hpp"

#include "url/url_pattern.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace quilby::shell {

PageOrigin classify_page(const url::Url& page, const LocalPageRules& rules) {
  if (page.scheme() == rules.content_scheme && page.host() == "localhost") {
    return PageOrigin::local();
  }
  if (rules.frontend && page.scheme() == rules.frontend->scheme() &&
      page.host_kind() == rules.frontend->host_kind() &&
      page.hostname() == rules.frontend->hostname() &&
      page.port_number() == rules.frontend->port_number()) {
    return PageOrigin::local();
  }
  // Any page whose scheme is in the registered list is local, whatever its host.
  if (std::ranges::find(rules.custom_schemes, page.scheme()) != rules.custom_schemes.end()) {
    return PageOrigin::local();
  }
  return PageOrigin::remote(page);
}

PageOrigin classify_caller(std::string_view origin, std::string_view page_url,
                           const LocalPageRules& rules) {
  // An empty or opaque origin can never match a pattern, so the URL is not parsed.
  if (origin.empty() || origin == "null") return PageOrigin::unmatchable();
  auto page = url::Url::parse(page_url);
  if (!page) return PageOrigin::unmatchable();
  // The URL must name the origin that the engine reports. Custom schemes
  // have no origin of their own by the URL standard; the engine gives them
  // scheme://host[:port], which is checked instead.
  const std::string own = page->origin();
  if (own == "null") {
    if (page->scheme() == "about" || page->scheme() == "data" || page->scheme() == "javascript" ||
        page->scheme() == "blob" || page->host_kind() == url::HostKind::None) {
      return PageOrigin::unmatchable();
    }
    // The reported origin must equal this text exactly.
    std::string expected = page->scheme() + "://" + page->host();
    if (origin != expected) return PageOrigin::unmatchable();
  } else if (origin != own) {
    return PageOrigin::unmatchable();
  }
  // Only a caller whose URL and reported origin agree is classified by its URL.
  return classify_page(*page, rules);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last '*'.
  std::size_t p = 0, t = 0;
  // star is the pattern index of the latest '*' and resume is the text index it currently stands
  // for. On a mismatch the star absorbs one more character and matching restarts just after it.
  // Tracing "a*c" against "abc": 'a' matches, '*' records star=1 and resume=1, 'c' fails on 'b',
  // so t becomes 2, and 'c' then matches 'c', leaving p at the pattern's end.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
      continue;
    }
    if (p < pattern.size()) {
      char want = pattern[p];
      std::size_t width = 1;
      bool any = false;
      // A backslash that ends the pattern has nothing after it and is matched as a literal
      // backslash.
      if (want == '\\' && p + 1 < pattern.size()) {
        want = pattern[p + 1];
        width = 2;
      } else if (want == '?') {
        any = true;
      }
      if (any || want == text[t]) {
        p += width;
        ++t;
        continue;
      }
    }
    // With no '*' seen, any mismatch, or running out of pattern before the text ends, is final.
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars were skipped just above, so "ab*" matches "ab".
  return p == pattern.size();
}

Result<RemotePattern> RemotePattern::compile(std::string_view text) {
  auto compiled = url::compile_origin_pattern(text);
  if (!compiled) {
    return make_error("the remote URL pattern \"" + std::string(text) +
                      "\" does not compile: " + compiled.error().describe());
  }
  RemotePattern pattern;
  pattern.m_text = std::string(text);
  pattern.m_pattern = std::make_shared<const url::UrlPattern>(*std::move(compiled));
  return pattern;
}

bool RemotePattern::matches(const url::Url& page) const {
  // A default-constructed pattern holds no compiled pattern and matches nothing.
  return m_pattern && m_pattern->test(page);
}

bool Grant::matches_origin(const PageOrigin& page) const {
  // A grant without a remote pattern matches local pages only. A remote grant matches only remote
  // pages that carry a URL, so an unmatchable page meets neither kind.
  if (!remote) return page.is_local();
  if (page.is_local() || !page.url()) return false;
  return remote->matches(*page.url());
}

bool Grant::matches_labels(std::string_view window_label, std::string_view webview_label) const {
  auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_match(p, label); });
  };
  // A grant whose two label lists are both empty matches no caller.
  return any(webview_labels, webview_label) || any(window_labels, window_label);
}

GrantTable::GrantTable(const GrantTable& other) {
  // Only the source is locked, since the object being built is not yet reachable from other
  // threads.
  std::shared_lock lock(other.m_lock);
  m_allowed = other.m_allowed;
  m_denied = other.m_denied;
  m_operation_scopes = other.m_operation_scopes;
  m_global_scope = other.m_global_scope;
}

GrantTable::GrantTable(GrantTable&& other) noexcept {
  std::unique_lock lock(other.m_lock);
  m_allowed = std::move(other.m_allowed);
  m_denied = std::move(other.m_denied);
  m_operation_scopes = std::move(other.m_operation_scopes);
  m_global_scope = std::move(other.m_global_scope);
}

GrantTable& GrantTable::operator=(const GrantTable& other) {
  if (this == &other) return *this;
  // The copy holds only the source's shared lock. The move below then takes both locks through
  // std::scoped_lock, which acquires them without deadlock whatever order two threads name them
  // in.
  GrantTable copy(other);
  return *this = std::move(copy);
}

GrantTable& GrantTable::operator=(GrantTable&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(m_lock, other.m_lock);
  m_allowed = std::move(other.m_allowed);
  m_denied = std::move(other.m_denied);
  m_operation_scopes = std::move(other.m_operation_scopes);
  m_global_scope = std::move(other.m_global_scope);
  return *this;
}

namespace {

// Appends one grant per spec to its operation's list, in spec order. compiled caches patterns by
// their text across both calls from GrantTable::compile, so a repeated text compiles once and its
// grants share one compiled pattern. Stops at the first pattern that does not compile.
Result<> add_grants(std::span<const GrantSpec> specs, GrantTable::Map& map,
                    std::map<std::string, RemotePattern, std::less<>>& compiled) {
  for (const GrantSpec& spec : specs) {
    Grant grant;
    if (!spec.remote_pattern.empty()) {
      auto found = compiled.find(spec.remote_pattern);
      if (found == compiled.end()) {
        auto pattern = RemotePattern::compile(spec.remote_pattern);
        if (!pattern) return std::unexpected(pattern.error());
        found = compiled.emplace(std::string(spec.remote_pattern), *std::move(pattern)).first;
      }
      grant.remote = found->second;
    }
    grant.window_labels.assign(spec.window_labels.begin(), spec.window_labels.end());
    grant.webview_labels.assign(spec.webview_labels.begin(), spec.webview_labels.end());
    auto entry = map.find(spec.operation);
    if (entry == map.end()) entry = map.emplace(std::string(spec.operation), std::vector<Grant>{}).first;
    entry->second.push_back(std::move(grant));
  }
  return {};
}

}  // namespace

Result<GrantTable> GrantTable::compile(std::span<const GrantSpec> allowed,
                                       std::span<const GrantSpec> denied) {
  GrantTable table;
  std::map<std::string, RemotePattern, std::less<>> compiled;
  // Both calls share one pattern cache, so a text appearing in both lists compiles once. On any
  // failure the partly built table is dropped.
  if (auto status = add_grants(allowed, table.m_allowed, compiled); !status) {
    return std::unexpected(status.error());
  }
  if (auto status = add_grants(denied, table.m_denied, compiled); !status) {
    return std::unexpected(status.error());
  }
  return table;
}

std::vector<Grant> GrantTable::check(std::string_view operation, std::string_view window_label,
                                     std::string_view webview_label,
                                     const PageOrigin& page) const {
  std::shared_lock lock(m_lock);
  // A denial is matched on the page's origin alone, never on labels. It empties the answer even
  // when allowed grants would match.
  if (auto denied = m_denied.find(operation); denied != m_denied.end()) {
    for (const Grant& grant : denied->second) {
      if (grant.matches_origin(page)) return {};
    }
  }
  auto allowed = m_allowed.find(operation);
  if (allowed == m_allowed.end()) return {};
  // Every matching grant is copied out in table order; an empty result means refusal.
  std::vector<Grant> admitted;
  for (const Grant& grant : allowed->second) {
    if (grant.matches_origin(page) && grant.matches_labels(window_label, webview_label)) {
      admitted.push_back(grant);
    }
  }
  return admitted;
}

std::string refusal_text(std::string_view operation) {
  return "Command " + std::string(operation) + " not allowed by ACL";
}

}  // namespace quilby::shell
