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
#include <deque>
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

// The calls that put a file in place, which tests replace to see the other
// ways taken on file systems that lack one (each returns 0 or -1 with errno,
// like the system call of its name).
struct PlacementCalls {
  // renameat2 with RENAME_NOREPLACE (EINVAL or ENOSYS where unsupported).
  int (*rename_noreplace)(int from_dir, const char* from, int to_dir, const char* to);
  int (*link)(int from_dir, const char* from, int to_dir, const char* to);
};
// The system's own.
PlacementCalls system_placement_calls();

// Moves the complete file `from_name` of the directory open as `from_dir_fd`
// into the directory open as `dir_fd`, under the first candidate of `name`
// that is free, and returns the name used. An existing file is never
// replaced: a name taken meanwhile (even between two tries) moves on to the
// next candidate. Neither name is followed where it is a symbolic link. The
// two directories should be on the same file system; where a file system
// cannot rename without replacing, the file is hard-linked, and where it has
// no hard links either, copied into a file created for it.
Result<std::string> place_download(int from_dir_fd, const std::string& from_name, int dir_fd,
                                   std::string_view name,
                                   const PlacementCalls& calls = system_placement_calls());

// The private folder a download is written into: a hidden folder of the
// downloads folder (so that the finished file is moved, not copied), made
// for it alone, open as `fd` and locked (flock) for as long as it is open so
// that the clean-up of another run leaves it alone. Everything done to it and
// in it goes through `fd`, never its path: a folder or link swapped in under
// its name later is not touched.
struct DownloadTempFolder {
  int fd = -1;
  std::string name;  // in the downloads folder: ".quilby-download-XXXXXX"
};

// Whether `name` has the form of a temporary folder's name.
bool is_download_temp_name(std::string_view name);

// Makes a new temporary folder (mode 0700) in the directory open as `dir_fd`.
Result<DownloadTempFolder> make_download_temp_folder(int dir_fd);

// Removes the files in the temporary folder, then the folder itself from the
// directory open as `dir_fd` if that name still refers to it, and closes the
// descriptor. Sub-folders (the shell makes none) and whatever they hold are
// left, and with them the folder.
void remove_download_temp_folder(int dir_fd, DownloadTempFolder& folder);

// Removes the temporary folders a run that ended without cleaning up left in the
// directory open as `dir_fd`: only real folders (not links) with a temporary
// folder's name, owned by this user, mode 0700, and not locked by a running download.
// Returns how many were removed.
std::size_t sweep_download_temp_folders(int dir_fd);
// The same in the folder at `path`, on a thread of its own (reading a large
// downloads folder takes a while); the backends call it at launch.
void sweep_download_temp_folders_in_background(std::string path);

// The texts of the notice a window shows once a download has ended: saved as
// `name` in `folder`; failed before it was complete (`error` says why);
// complete but not moved into the folder.
std::string download_saved_notice(std::string_view name, std::string_view folder);
std::string download_failed_notice(std::string_view name, std::string_view error);
std::string download_not_placed_notice(std::string_view name, std::string_view error);
// Why a finished download of `size` bytes is not complete when the server
// announced `announced` bytes (the `error` of download_failed_notice).
std::string short_transfer_error(std::uint64_t size, std::uint64_t announced);

// Which downloads one web view's pages may start. A page starts one download
// on its own after each click, key press or touch of the user in it; a
// download of an address the user navigated to (a link followed) counts as
// asked for even when the page started another one meanwhile. At most
// MAX_ACTIVE_PAGE_DOWNLOADS of a page run at once. The backend reports the
// user's input and navigations, and shows the notice of a refusal.
inline constexpr int MAX_ACTIVE_PAGE_DOWNLOADS = 4;
// Addresses of links the user followed, remembered until their download
// starts; the oldest goes first.
inline constexpr std::size_t MAX_ASKED_DOWNLOAD_ADDRESSES = 8;

enum class DownloadRefusal { unasked, busy };

class PageDownloads {
public:
  // The user clicked, typed or touched in the page.
  void user_input() { m_unasked_allowed = true; }
  // The user started a navigation to `url` (a link followed, an address
  // entered).
  void user_navigated(std::string url);
  // Whether a download of `url` (empty when unknown) may start. When it may,
  // it counts as running until finished().
  std::optional<DownloadRefusal> admit(std::string_view url);
  void finished();
  // The notice for a refused download; it counts the downloads refused since
  // the last one let through.
  std::string refusal_notice(DownloadRefusal refusal);
  int active() const { return m_active; }

private:
  bool m_unasked_allowed = true;
  std::deque<std::string> m_asked;
  int m_active = 0;
  int m_blocked = 0;
};

}  // namespace quilby::shell
