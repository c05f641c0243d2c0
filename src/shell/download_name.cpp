#include "shell/download_name.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

// Copies `from` into a new file `name` in `dir_fd`, for file systems without
// hard links. Fails with EEXIST, before writing anything, if the name is taken.
int copy_exclusive(const std::string& from, int dir_fd, const std::string& name) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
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
  unlink(from.c_str());
  return 0;
}

// Puts `from` at `name` unless that name exists: 0, EEXIST, or another error.
int move_exclusive(const std::string& from, int dir_fd, const std::string& name) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // A hard link fails on an existing name; the file stays where it was until
  // the new name exists.
  if (linkat(AT_FDCWD, from.c_str(), dir_fd, name.c_str(), 0) == 0) {
    unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  if (errno != EPERM && errno != ENOTSUP && errno != EXDEV && errno != EMLINK) return errno;
  return copy_exclusive(from, dir_fd, name);
}

}  // namespace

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

Result<std::string> place_download(const std::string& from, int dir_fd, std::string_view name) {
  for (unsigned n = 0; n <= kMaxNumber; ++n) {
    std::string candidate = numbered_download_name(name, n);
    const int error = move_exclusive(from, dir_fd, candidate);
    if (error == 0) return candidate;
    if (error != EEXIST) return make_error("cannot save \"" + candidate + "\": " + errno_text(error));
  }
  return make_error("every name from \"" + std::string(name) + "\" to \"" +
                    numbered_download_name(name, kMaxNumber) + "\" is taken");
}

}  // namespace quilby::shell
