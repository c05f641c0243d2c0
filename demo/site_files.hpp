#pragma once
// How the demo portal's server maps a request path to a file of its site
// folder. Kept apart from the server so that it can be tested on its own.

#include <filesystem>
#include <string_view>

namespace quilby::demo {

enum class Lookup {
  File,     // serve `file`
  Fallback, // a section of the portal: serve the site's index.html
  NotFound,
  Forbidden, // a path that tries to leave the site folder, or is malformed
};

struct Resolved {
  Lookup lookup = Lookup::NotFound;
  std::filesystem::path file;
};

// Resolves the request path (still percent-encoded, as it came in the
// request) against the site folder. The folder must be given in canonical
// form. A path is refused when it does not start with "/", holds a malformed
// or NUL escape or a backslash, or has a segment that starts with "." (so
// "." and ".." in any spelling); and a file is served only when its real
// location, symbolic links resolved, lies inside the folder.
Resolved resolve_site_path(const std::filesystem::path& canonical_root,
                           std::string_view request_path);

// The sections of the portal, which the single-page site draws itself.
bool is_section_path(std::string_view decoded_path);

// The Content-Type for a file, by its extension.
std::string_view mime_type_for(const std::filesystem::path& file);

} // namespace quilby::demo
