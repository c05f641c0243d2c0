#include "shell/download_name.hpp"

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilby::shell {
namespace {

// Candidates tried before giving up: "name (1).ext" up to this number.
constexpr unsigned kMaxNumber = 9999;
// An extension is kept apart (for numbering and shortening) only when it
// looks like one: short, without spaces.
constexpr std::size_t kMaxExtensionBytes = 16;

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is not
// a valid one (overlong forms and surrogates included).
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (first < 0x80) {
    code_point = first;
    return 1;
  } else if ((first & 0xE0) == 0xC0) {
    length = 2, value = first & 0x1F, minimum = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, value = first & 0x0F, minimum = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, value = first & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

// Characters that have no place in a file name shown to a user: C0 and C1
// controls, DEL, and the invisible marks that reverse the text's direction
// (which can make "exe.csv" read as "vsc.exe").
bool is_unwanted(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Where the extension starts ("a.csv" -> 1, "a.tar.gz" -> 1), or npos.
std::size_t extension_start(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  const std::string_view extension = name.substr(dot);
  if (extension.size() < 2 || extension.size() > kMaxExtensionBytes ||
      extension.find(' ') != std::string_view::npos) {
    return std::string_view::npos;
  }
  if (dot > 4) {
    std::string tar(name.substr(dot - 4, 4));
    for (char& c : tar) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tar == ".tar") return dot - 4;
  }
  return dot;
}

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary (the text is valid UTF-8).
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::string errno_text(int error) { return std::strerror(error); }

// Copies `from_name` into a new file `name` in `dir_fd`, for file systems
// without hard links. Fails with EEXIST, before writing anything, if the name
// is taken.
int copy_exclusive(int from_dir_fd, const std::string& from_name, int dir_fd,
                   const std::string& name) {
  const int in = openat(from_dir_fd, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int error = errno;
    close(in);
    return error;
  }
  char buffer[65536];
  int error = 0;
  while (true) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += written;
    }
    if (error) break;
  }
  if (!error && fsync(out) != 0) error = errno;
  close(in);
  if (close(out) != 0 && !error) error = errno;
  if (error) {
    // The new file is ours alone and incomplete.
    unlinkat(dir_fd, name.c_str(), 0);
    return error == EEXIST ? EIO : error;
  }
  unlinkat(from_dir_fd, from_name.c_str(), 0);
  return 0;
}

// Puts `from_name` at `name` unless that name exists: 0, EEXIST, or another
// error.
int move_exclusive(int from_dir_fd, const std::string& from_name, int dir_fd,
                   const std::string& name, const PlacementCalls& calls) {
  if (calls.rename_noreplace(from_dir_fd, from_name.c_str(), dir_fd, name.c_str()) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // A hard link fails on an existing name; the file stays where it was until
  // the new name exists.
  if (calls.link(from_dir_fd, from_name.c_str(), dir_fd, name.c_str()) == 0) {
    unlinkat(from_dir_fd, from_name.c_str(), 0);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  if (errno != EPERM && errno != ENOTSUP && errno != EXDEV && errno != EMLINK) return errno;
  return copy_exclusive(from_dir_fd, from_name, dir_fd, name);
}

int system_rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef RENAME_NOREPLACE
  return renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
#else
  (void)from_dir, (void)from, (void)to_dir, (void)to;
  errno = ENOSYS;
  return -1;
#endif
}

int system_link(int from_dir, const char* from, int to_dir, const char* to) {
  return linkat(from_dir, from, to_dir, to, 0);
}

constexpr std::string_view kTempPrefix = ".quilby-download-";
constexpr std::size_t kTempRandomChars = 6;
constexpr char kTempAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes every entry of the folder open as `fd`, where none is a folder
// (the shell makes none there); false when something stays.
bool empty_folder(int fd) {
  const int listing = dup(fd);
  if (listing < 0) return false;
  DIR* dir = fdopendir(listing);
  if (!dir) {
    close(listing);
    return false;
  }
  rewinddir(dir);  // the copy shares its position with `fd`
  std::vector<std::string> names;
  bool plain = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode)) {
      plain = false;
      break;
    }
    names.emplace_back(name);
  }
  closedir(dir);
  if (!plain) return false;
  bool emptied = true;
  for (const std::string& name : names) {
    if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) emptied = false;
  }
  return emptied;
}

// Removes the folder `name` of `dir_fd` if it is the one open as `fd`; the
// error that kept it, or 0.
int remove_if_same(int dir_fd, const std::string& name, int fd) {
  struct stat opened {}, named {};
  if (fstat(fd, &opened) != 0) return errno;
  if (fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(named.st_mode) || !same_file(opened, named)) return EXDEV;
  return unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

PlacementCalls system_placement_calls() { return {system_rename_noreplace, system_link}; }

bool is_download_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  const std::string_view random = name.substr(kTempPrefix.size());
  return random.size() == kTempRandomChars &&
         random.find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

Result<DownloadTempFolder> make_download_temp_folder(int dir_fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kTempRandomChars];
    if (getentropy(random, sizeof random) != 0) return make_error(errno_text(errno));
    DownloadTempFolder folder;
    folder.name = std::string(kTempPrefix);
    for (unsigned char r : random) folder.name += kTempAlphabet[r % (sizeof kTempAlphabet - 1)];
    if (mkdirat(dir_fd, folder.name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return make_error(errno_text(errno));
    }
    folder.fd = openat(dir_fd, folder.name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.fd < 0) return make_error(errno_text(errno));  // replaced at once: not ours to remove
    struct stat info {};
    if (fstat(folder.fd, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 07777) != 0700) {
      close(folder.fd);
      return make_error("the folder made for the download was replaced");
    }
    flock(folder.fd, LOCK_EX | LOCK_NB);
    return folder;
  }
  return make_error("no free name for a private folder");
}

void remove_download_temp_folder(int dir_fd, DownloadTempFolder& folder) {
  if (folder.fd < 0) return;
  // The engine may still be writing when the program quits mid-download: a
  // file it makes after the folder was emptied keeps the folder, so empty it
  // again. Once the folder is gone nothing can be made in it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!empty_folder(folder.fd) || remove_if_same(dir_fd, folder.name, folder.fd) != ENOTEMPTY) break;
  }
  close(folder.fd);
  folder.fd = -1;
}

std::size_t sweep_download_temp_folders(int dir_fd) {
  const int listing = dup(dir_fd);
  if (listing < 0) return 0;
  DIR* dir = fdopendir(listing);
  if (!dir) {
    close(listing);
    return 0;
  }
  rewinddir(dir);  // the copy shares its position with `dir_fd`
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (is_download_temp_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(dir);

  std::size_t removed = 0;
  for (const std::string& name : names) {
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // A folder of this user, as the shell makes it, that no download holds.
    const bool ours = fstat(fd, &info) == 0 && info.st_uid == geteuid() &&
                      (info.st_mode & 07777) == 0700 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ours && empty_folder(fd)) {
      remove_if_same(dir_fd, name, fd);
      struct stat after {};
      if (fstatat(dir_fd, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) ++removed;
    }
    close(fd);
  }
  return removed;
}

std::string downloads_folder(std::optional<std::string_view> configured, std::string_view home) {
  const auto without_slashes = [](std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
  };
  home = without_slashes(home);
  if (configured && configured->starts_with('/')) {
    const std::string_view folder = without_slashes(*configured);
    if (folder != home && folder != "/") return std::string(folder);
  }
  return std::string(home == "/" ? "" : home) + "/Downloads";
}

std::string safe_download_name(std::string_view suggested) {
  std::string clean;
  clean.reserve(suggested.size());
  while (!suggested.empty()) {
    char32_t c = 0;
    const std::size_t length = utf8_sequence(suggested, c);
    if (length == 0) {
      clean += '_';
      suggested.remove_prefix(1);
      continue;
    }
    if (c == '\t' || c == 0x3000 || c == 0xA0) {
      clean += ' ';
    } else if (c == '/' || c == '\\' || is_unwanted(c)) {
      clean += '_';
    } else {
      clean.append(suggested.substr(0, length));
    }
    suggested.remove_prefix(length);
  }

  std::string_view name = clean;
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.remove_prefix(1);
  name = trim_spaces(name);
  if (name.empty()) return std::string(DEFAULT_DOWNLOAD_NAME);
  if (name.size() <= MAX_DOWNLOAD_NAME_BYTES) return std::string(name);

  const std::size_t ext_at = extension_start(name);
  const std::string_view extension =
      ext_at == std::string_view::npos ? std::string_view{} : name.substr(ext_at);
  const std::string_view stem =
      trim_spaces(utf8_prefix(name.substr(0, name.size() - extension.size()),
                              MAX_DOWNLOAD_NAME_BYTES - extension.size()));
  return std::string(stem) + std::string(extension);
}

std::string numbered_download_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const std::size_t ext_at = extension_start(name);
  const std::string_view stem = ext_at == std::string_view::npos ? name : name.substr(0, ext_at);
  const std::string_view extension =
      ext_at == std::string_view::npos ? std::string_view{} : name.substr(ext_at);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

Result<std::string> place_download(int from_dir_fd, const std::string& from_name, int dir_fd,
                                   std::string_view name, const PlacementCalls& calls) {
  for (unsigned n = 0; n <= kMaxNumber; ++n) {
    std::string candidate = numbered_download_name(name, n);
    const int error = move_exclusive(from_dir_fd, from_name, dir_fd, candidate, calls);
    if (error == 0) return candidate;
    if (error != EEXIST) return make_error("cannot save \"" + candidate + "\": " + errno_text(error));
  }
  return make_error("every name from \"" + std::string(name) + "\" to \"" +
                    numbered_download_name(name, kMaxNumber) + "\" is taken");
}

void PageDownloads::user_navigated(std::string url) {
  m_asked.push_back(std::move(url));
  if (m_asked.size() > MAX_ASKED_DOWNLOAD_ADDRESSES) m_asked.pop_front();
}

std::optional<DownloadRefusal> PageDownloads::admit(std::string_view url) {
  if (m_active >= MAX_ACTIVE_PAGE_DOWNLOADS) return DownloadRefusal::busy;
  const auto asked = url.empty() ? m_asked.end() : std::find(m_asked.begin(), m_asked.end(), url);
  if (asked != m_asked.end()) {
    m_asked.erase(asked);
  } else if (!m_unasked_allowed) {
    return DownloadRefusal::unasked;
  }
  m_unasked_allowed = false;
  m_blocked = 0;
  ++m_active;
  return std::nullopt;
}

void PageDownloads::finished() {
  if (m_active > 0) --m_active;
}

std::string download_saved_notice(std::string_view name, std::string_view folder) {
  return "Saved \u201c" + std::string(name) + "\u201d in " + std::string(folder);
}

std::string download_failed_notice(std::string_view name, std::string_view error) {
  return "Could not download \u201c" + std::string(name) + "\u201d: " + std::string(error) +
         ". Nothing was saved.";
}

std::string short_transfer_error(std::uint64_t size, std::uint64_t announced) {
  return "the transfer ended after " + std::to_string(size) + " of " + std::to_string(announced) +
         " bytes";
}

std::string download_not_placed_notice(std::string_view name, std::string_view error) {
  return "Could not save \u201c" + std::string(name) + "\u201d: " + std::string(error);
}

std::string PageDownloads::refusal_notice(DownloadRefusal refusal) {
  const int blocked = ++m_blocked;
  const std::string what =
      blocked == 1 ? std::string("Blocked a download") : "Blocked " + std::to_string(blocked) + " downloads";
  return what +
         (refusal == DownloadRefusal::unasked
              ? std::string(" the page started on its own.")
              : " while " + std::to_string(MAX_ACTIVE_PAGE_DOWNLOADS) + " of the page's downloads were in progress.") +
         " Nothing was saved.";
}

void sweep_download_temp_folders_in_background(std::string path) {
  std::thread([path = std::move(path)] {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    sweep_download_temp_folders(fd);
    close(fd);
  }).detach();
}

}  // namespace quilby::shell
