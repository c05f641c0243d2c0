#pragma once
// The URL parser's fast path, private to src/url: plain absolute URLs of the
// special network schemes, the form nearly every address the program sees has.

#include "url/url.hpp"

#include <string_view>

namespace quilby::url {

class PlainUrlParser {
public:
  // Parses input into url, a new record, and returns true when the input is an
  // absolute http, https, ws, wss or ftp URL written "scheme://host[:port]..."
  // with nothing to trim or strip (printable ASCII throughout, but for spaces
  // and valid UTF-8 inside the path, query and fragment, which are encoded),
  // a host of ASCII letters, digits, '-', '_' and '.' without IDNA labels (or
  // a dotted-quad IPv4 address in its serialised form), no credentials and no
  // backslash before the query. Anything else returns false with url
  // untouched, and the caller runs the full parser; so does input that would
  // fail to parse. A base URL never changes the result of such input, so none
  // is taken.
  static bool parse(std::string_view input, Url& url);
};

}  // namespace quilby::url
