#pragma once
// URL patterns: a pattern is compiled from a constructor string
// ("https://example.com/:section/*") or from one pattern string per URL
// component, and is then matched against URLs component by component.
//
// Pattern strings hold fixed text, named groups (":id"), wildcards ("*"),
// groups in braces ("{/:id}") with the modifiers "?", "*" and "+", and
// regular-expression groups ("(\\d+)"). Matching uses the pattern's own
// regular-expression engine, which follows the ECMAScript syntax and semantics
// that URL patterns prescribe (Unicode-sets mode, optionally case-insensitive).
// A few regular-expression features are not implemented; a pattern that uses one
// fails to compile with PatternError::Kind::Unsupported, so no pattern ever
// matches differently from the standard.

#include "url/url.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilby::url {

struct PatternError {
  enum class Kind {
    // The pattern is malformed; the standard refuses it too.
    Invalid,
    // The pattern is well formed but uses a regular-expression feature that this
    // implementation leaves out: lookbehind, backreferences, Unicode property
    // escapes, string literals and non-ASCII members in classes, modifier groups,
    // repeated group names.
    Unsupported,
  };
  Kind kind = Kind::Invalid;
  // What is wrong, without the pattern text ("lookbehind assertions are not supported").
  std::string message;
  // The component whose pattern failed ("pathname"), or empty when the failure
  // belongs to the pattern as a whole.
  std::string component;

  // The message for people: "pathname: " followed by the message.
  std::string describe() const;
};

template <class T> using PatternResult = std::expected<T, PatternError>;

// One pattern, or one URL to match, given component by component. A missing
// component is nullopt, which is not the same as an empty one. base_url fills in
// the components that the others do not already fix.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;
};

struct UrlPatternComponentResult {
  // The canonical component that was matched ("https", "/a/b", "q=1").
  std::string input;
  // The groups in pattern order: the group's name (":id" gives "id", unnamed
  // groups are numbered from "0") and the text it matched, or nullopt when the
  // group took no part in the match.
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  UrlPatternComponentResult protocol;
  UrlPatternComponentResult username;
  UrlPatternComponentResult password;
  UrlPatternComponentResult hostname;
  UrlPatternComponentResult port;
  UrlPatternComponentResult pathname;
  UrlPatternComponentResult search;
  UrlPatternComponentResult hash;
};

class UrlPattern {
public:
  // Compiles a constructor string. Without base_url the string must start with
  // a scheme; with it the string may be relative ("/items/:id", "?q=*").
  // ignore_case makes the pathname, search and hash match case-insensitively.
  static PatternResult<UrlPattern> compile(std::string_view pattern,
                                           std::optional<std::string_view> base_url = {},
                                           bool ignore_case = false);
  // Compiles per-component pattern strings; components left out match anything
  // unless init.base_url or an earlier component fixes them.
  static PatternResult<UrlPattern> compile(const UrlPatternInit& init, bool ignore_case = false);
  // As above, for callers that pass a base URL beside the components: that is
  // refused, since the base URL belongs in init.base_url.
  static PatternResult<UrlPattern>
  compile(const UrlPatternInit& init, std::optional<std::string_view> base_url, bool ignore_case);

  // Whether the URL matches: the text is parsed (against base_url when given),
  // and a text that does not parse matches nothing. The matcher remembers
  // where a part failed, so a row of wildcards, a repeated group of repeats
  // (":a*b" in a search) or a repeat inside an optional part ("{/(...)}?")
  // takes time polynomial in the input's length.
  // Matching work is still bounded in steps and stack: a regular expression
  // that would backtrack or recurse beyond the bound (a counted repeat of
  // alternatives, a repeated group over hundreds of path segments) counts as
  // not matching. All matching is thread-safe.
  bool test(std::string_view url, std::optional<std::string_view> base_url = {}) const;
  bool test(const Url& url) const;
  // Whether the components match after canonicalisation; components left out
  // count as empty. A base URL beside the components is an error.
  PatternResult<bool> test(const UrlPatternInit& input,
                           std::optional<std::string_view> base_url = {}) const;

  // As test(), with the matched components and their groups.
  std::optional<UrlPatternResult> exec(std::string_view url,
                                       std::optional<std::string_view> base_url = {}) const;
  std::optional<UrlPatternResult> exec(const Url& url) const;
  PatternResult<std::optional<UrlPatternResult>>
  exec(const UrlPatternInit& input, std::optional<std::string_view> base_url = {}) const;

  // The normalised pattern string of each component.
  const std::string& protocol() const;
  const std::string& username() const;
  const std::string& password() const;
  const std::string& hostname() const;
  const std::string& port() const;
  const std::string& pathname() const;
  const std::string& search() const;
  const std::string& hash() const;
  // Whether any component uses a regular-expression group.
  bool has_regexp_groups() const;

  struct Data;

private:
  explicit UrlPattern(std::shared_ptr<const Data> data) : m_data(std::move(data)) {}
  std::optional<UrlPatternResult> match(const UrlPatternInit& components) const;
  friend PatternResult<UrlPattern> compile_origin_pattern(std::string_view text);

  std::shared_ptr<const Data> m_data;
};

// Compiles the remote-page pattern of an access set: an origin such as
// "https://portal.quilby.app". It is parsed as a constructor string, so the
// scheme and host must match as written and a port left out means the scheme's
// default port only. A path left out, empty or exactly "/" matches any path;
// a query or fragment left out or empty matches any query or fragment. The text
// must give a scheme and a non-empty host, and the scheme, host and port must be
// plain text: "https://*.quilby.app" or "https://portal.quilby.app:*" is refused.
PatternResult<UrlPattern> compile_origin_pattern(std::string_view text);

} // namespace quilby::url
