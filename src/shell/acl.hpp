#pragma once
// Page classification and the permission table that the command bridge
// consults for every page request.
//
// A page is local when its URL uses the shell's private content scheme with
// the host "localhost", has the scheme, host and port of the frontend
// location, or uses a custom scheme that the shell registers; every other
// page is remote. The table maps operation names to grants; a grant admits a
// request when its origin condition matches the page and its window-label or
// web-view-label patterns match the caller.

#include "shell/error.hpp"
#include "url/url.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilby::url {
class UrlPattern;
}

namespace quilby::shell {

// The private scheme through which the shell serves its own pages.
inline constexpr std::string_view CONTENT_SCHEME = "quilby";

// The class of the page that sent a request.
class PageOrigin {
public:
  static PageOrigin local() { return PageOrigin(true, std::nullopt); }
  // A remote page carries its full URL; remote URL patterns are matched
  // against it.
  static PageOrigin remote(url::Url page) { return PageOrigin(false, std::move(page)); }
  // A remote page that no pattern can match: a document with an opaque
  // origin (a sandboxed document, a data: URL) or whose URL does not name its
  // origin (about:blank, about:srcdoc).
  static PageOrigin unmatchable() { return PageOrigin(false, std::nullopt); }

  bool is_local() const { return m_local; }
  // The page's URL for a remote page that patterns may match; null otherwise.
  const url::Url* url() const { return m_url ? &*m_url : nullptr; }

private:
  PageOrigin(bool local, std::optional<url::Url> page) : m_local(local), m_url(std::move(page)) {}
  bool m_local = false;
  std::optional<url::Url> m_url;
};

// What makes a page local.
struct LocalPageRules {
  std::string content_scheme{CONTENT_SCHEME};  // local with the host "localhost"
  std::optional<url::Url> frontend;            // same scheme, host and port: local
  std::vector<std::string> custom_schemes;     // schemes the shell registers: local
};

// Tests the three local rules in order; a page that meets none is remote.
PageOrigin classify_page(const url::Url& page, const LocalPageRules& rules);

// Classifies a calling document from what the engine reports about it: its
// serialised origin ("null" when opaque) and its URL. An opaque origin, a URL
// that does not parse, or a URL whose own origin is not the reported one
// (about:blank and about:srcdoc documents, which inherit an origin) gives a
// page that is neither local nor matched by any pattern.
PageOrigin classify_caller(std::string_view origin, std::string_view page_url,
                           const LocalPageRules& rules);

// Glob match of a label: '*' matches any run of characters, '?' one
// character, '\' makes the next character literal.
bool glob_match(std::string_view pattern, std::string_view text);

// A compiled remote URL pattern.
class RemotePattern {
public:
  // Compiles the pattern as an origin pattern: no path, an empty path or "/"
  // matches any path; no or an empty query or fragment matches any.
  static Result<RemotePattern> compile(std::string_view text);
  const std::string& text() const { return m_text; }
  bool matches(const url::Url& page) const;

private:
  std::string m_text;
  std::shared_ptr<const url::UrlPattern> m_pattern;
};

// One entry of the table.
struct Grant {
  std::optional<RemotePattern> remote;  // absent: the grant is for local pages
  std::vector<std::string> window_labels;
  std::vector<std::string> webview_labels;
  std::optional<std::string> scope;

  bool is_local() const { return !remote.has_value(); }
  bool matches_origin(const PageOrigin& page) const;
  // The web-view patterns match the web-view label or the window patterns
  // match the window label.
  bool matches_labels(std::string_view window_label, std::string_view webview_label) const;
};

// One grant as the build writes it, before its pattern is compiled.
struct GrantSpec {
  std::string_view operation;
  std::string_view remote_pattern;  // empty: a local grant
  std::span<const std::string_view> window_labels;
  std::span<const std::string_view> webview_labels;
};

// Arguments that an operation may or may not be called with. This
// application has none.
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The permission table. Nothing changes a table once it is built but
// assigning another one to it; the lock keeps a check from reading a table
// half assigned. Checks take it shared, so they never wait for each other.
class GrantTable {
public:
  using Map = std::map<std::string, std::vector<Grant>, std::less<>>;

  GrantTable() = default;
  GrantTable(const GrantTable& other);
  GrantTable(GrantTable&& other) noexcept;
  GrantTable& operator=(const GrantTable& other);
  GrantTable& operator=(GrantTable&& other) noexcept;

  // Builds the table from the build's grants, in order; the operation of
  // each spec gets the grants in the order they come. Fails when a remote
  // pattern does not compile.
  static Result<GrantTable> compile(std::span<const GrantSpec> allowed,
                                    std::span<const GrantSpec> denied = {});

  // The access check: the grants that admit the request, or an empty list
  // when there is no grant (a matching denial, no entry, or no grant whose
  // origin and labels match).
  std::vector<Grant> check(std::string_view operation, std::string_view window_label,
                           std::string_view webview_label, const PageOrigin& page) const;
  bool admits(std::string_view operation, std::string_view window_label,
              std::string_view webview_label, const PageOrigin& page) const {
    return !check(operation, window_label, webview_label, page).empty();
  }

  const Map& allowed() const { return m_allowed; }
  const Map& denied() const { return m_denied; }
  const std::map<std::string, Scope, std::less<>>& operation_scopes() const {
    return m_operation_scopes;
  }
  const Scope& global_scope() const { return m_global_scope; }

private:
  Map m_allowed;
  Map m_denied;
  std::map<std::string, Scope, std::less<>> m_operation_scopes;
  Scope m_global_scope;
  mutable std::shared_mutex m_lock;
};

// The text a page receives when its request is refused.
std::string refusal_text(std::string_view operation);

}  // namespace quilby::shell
