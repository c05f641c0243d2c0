#pragma once
// Where a download lands: the file name the shell gives it, and how the
// finished file is put into the downloads folder without touching a file that
// is already there. Portable (POSIX), no toolkit types; the backends call it.
//
// Contract: a download never replaces, truncates or removes an existing file.
// The data is written elsewhere first (the backend's business) and moved in
// only when complete, under the suggested name or, when that is taken, the
// first free "name (n).ext".

#include "shell/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quilby::shell {

// The name given to a download whose suggested name has nothing usable left.
inline constexpr std::string_view DEFAULT_DOWNLOAD_NAME = "download";
// At most this many bytes of UTF-8, so that a number and the temporary
// names still fit the usual 255-byte limit of a file name.
inline constexpr std::size_t MAX_DOWNLOAD_NAME_BYTES = 200;

// The folder downloads go to: the user's configured downloads folder, or
// "<home>/Downloads" where none is configured. A folder configured as the home
// folder itself counts as none (that is how the desktop's folder settings turn
// a folder off): downloads never land loose in the home folder.
std::string downloads_folder(std::optional<std::string_view> configured, std::string_view home);

// A file name that is safe to create in the downloads folder, made from a name
// the page or the server suggested: path separators become "_", control
// characters (NUL and newline included) and bidirectional overrides are
// replaced, invalid UTF-8 is replaced, leading dots and surrounding spaces go
// (no hidden files, no "." or ".."), a long name is shortened keeping its
// extension, and an empty result becomes DEFAULT_DOWNLOAD_NAME.
std::string safe_download_name(std::string_view suggested);

// The n-th candidate for a name: the name itself for 0, "stem (n).ext" after
// (the extension of "a.tar.gz" is ".tar.gz").
std::string numbered_download_name(std::string_view name, unsigned n);

// Moves the complete file at `from` into the directory open as `dir_fd`, under
// the first candidate of `name` that is free, and returns the name used. An
// existing file is never replaced: a name taken meanwhile (even between two
// tries) moves on to the next candidate. `from` must be on the same file
// system as the directory.
Result<std::string> place_download(const std::string& from, int dir_fd, std::string_view name);

}  // namespace quilby::shell
