/*
 * Implements the image.* bridge operations and their helpers. bytes_arg turns base64 text, data:
 * URLs or number arrays into bytes, refusing oversized input before decoding it, and image_arg
 * finds a stored Image by number for the caller's web view. Encoded bytes are classified by their
 * first bytes and passed to the backend's decoder with a callback that checks the header's size
 * and the page's room before pixels are taken. image.from_path first reads the file through
 * read_below, which descends one folder descriptor at a time. Every new image is added to the
 * bridge's resource table and its id resolved to the page.
 */
#include "shell/page_images.hpp"

#include "shell/builtins.hpp"
#include "shell/core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace quilby::shell {
namespace {

using nlohmann::json;

// Each character's position is its 6-bit value; encode_base64 indexes this string and
// decoding_table inverts it.
constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Evaluated at compile time; every byte outside the alphabet, including '=', maps to -1 so
// decoding rejects it.
constexpr std::array<std::int8_t, 256> decoding_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

// The number of bytes base64 text of this length (padding removed) holds;
// nullopt when no base64 text has that length.
std::optional<std::size_t> decoded_size(std::size_t chars) {
  // Four characters carry three bytes; a final group of 2 characters gives 1 byte and of 3 gives
  // 2, so 10 characters give 2 * 3 + 1 = 7. One leftover character holds only 6 bits, less than a
  // byte.
  if (chars % 4 == 1) return std::nullopt;
  return chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
}

std::string_view strip_padding(std::string_view text) {
  // At most two '=' are removed; any further ones stay and fail in the decoding table.
  if (text.ends_with("==")) return text.substr(0, text.size() - 2);
  if (text.ends_with('=')) return text.substr(0, text.size() - 1);
  return text;
}

// A data: URL's content when it is base64; the text itself when it is not a
// data: URL; nullopt for a data: URL without base64 content.
std::optional<std::string_view> base64_content(std::string_view text) {
  if (!text.starts_with("data:")) return text;
  const auto comma = text.find(',');
  // Only the text before the first comma is checked, and only for ending in ";base64";
  // "data:image/png;base64,<content>" yields what follows the comma.
  if (comma == std::string_view::npos || !text.substr(0, comma).ends_with(";base64")) return std::nullopt;
  return text.substr(comma + 1);
}

// A file descriptor, closed when it goes.
class Descriptor {
public:
  // Takes ownership of `fd`; a negative value from a failed open is held as empty and never
  // closed.
  explicit Descriptor(int fd) : m_fd(fd) {}
  // Copying is deleted so each descriptor is closed once, by its one owner.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }

private:
  int m_fd;
};

Error file_error(const std::string& shown, int error) {
  if (error == ENOENT) return Error{"No file at " + shown};
  // O_NOFOLLOW makes opening a link fail with ELOOP, so this names the link case for the file
  // itself too.
  if (error == ELOOP) return Error{"The path " + shown + " is a link; image.from_path follows none"};
  if (error == ENOTDIR) return Error{"The path " + shown + " goes through something that is not a folder"};
  return Error{"The file " + shown + " cannot be read: " + std::strerror(error)};
}

// Reads the file at `relative` below the folder `root`, opening each folder
// on the way and then the file by descriptor, none of them through a link.
Result<std::vector<std::uint8_t>> read_below(const std::string& root, std::string_view relative,
                                             const std::string& shown) {
  // Held through unique_ptr so each step can replace the current folder with the next, closing the
  // previous one.
  auto dir = std::make_unique<Descriptor>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*dir) return std::unexpected(file_error(shown, errno));
  // Every part before a '/' is opened as a folder and the text after the last '/' is the file:
  // "img/a/b.png" opens "img", then "a", then "b.png".
  for (std::size_t slash; (slash = relative.find('/')) != std::string_view::npos;) {
    const std::string part(relative.substr(0, slash));
    relative.remove_prefix(slash + 1);
    auto next = std::make_unique<Descriptor>(
        ::openat(dir->get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!*next) {
      // A link to a folder is refused as "not a folder"; it is named a link.
      int error = errno;
      // AT_SYMLINK_NOFOLLOW examines the entry itself, not what it points to.
      struct stat link{};
      if (error == ENOTDIR && ::fstatat(dir->get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        error = ELOOP;
      }
      return std::unexpected(file_error(shown, error));
    }
    // The move destroys the parent's Descriptor, closing it; only the innermost folder stays open.
    dir = std::move(next);
  }
  // Not blocking: a pipe or a device put in the file's place answers at once
  // and is then refused as not a file.
  Descriptor file(::openat(dir->get(), std::string(relative).c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::unexpected(file_error(shown, errno));
  struct stat info{};
  // fstat on the open descriptor checks the very file that will be read, whatever its name points
  // to later.
  if (::fstat(file.get(), &info) != 0) return std::unexpected(file_error(shown, errno));
  if (!S_ISREG(info.st_mode)) return make_error("The path " + shown + " is not a file");
  if (static_cast<std::uint64_t>(info.st_size) > MAX_IMAGE_BYTES) {
    return make_error("The file " + shown + " is larger than " + std::to_string(MAX_IMAGE_BYTES) +
                      " bytes, the most an image file may have");
  }
  // One byte more than the size is asked for: a file that grows meanwhile is
  // refused rather than read past what was checked.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  // Retries reads interrupted by a signal and stops at end of file, when read answers 0.
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(file_error(shown, errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // A 100-byte file gets a 101-byte buffer; filling all 101 means it grew after the size check.
  if (filled == bytes.size()) return make_error("The file " + shown + " changed while it was read");
  bytes.resize(filled);
  if (bytes.empty()) return make_error("The file " + shown + " is empty, not an image");
  return bytes;
}

}  // namespace

// Each check compares only when the input is at least as long as the signature, so short input
// never reads past its end; the first match wins.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes) {
  const auto starts = [&](std::initializer_list<std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
  };
  if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return ImageFormat::png;
  if (starts({0xff, 0xd8, 0xff})) return ImageFormat::jpeg;
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return ImageFormat::gif;
  if (starts({'B', 'M'})) return ImageFormat::bmp;
  if (starts({0, 0, 1, 0})) return ImageFormat::ico;
  return std::nullopt;
}

std::string_view image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::png: return "png";
    case ImageFormat::jpeg: return "jpeg";
    case ImageFormat::gif: return "gif";
    case ImageFormat::bmp: return "bmp";
    case ImageFormat::ico: return "ico";
  }
  // Reached only for a value outside the listed enumerators.
  return "png";
}

Result<std::vector<std::uint8_t>> read_image_file(const std::string& path,
                                                  const std::vector<std::string>& folders) {
  // JSON encoding quotes the path and escapes control characters in it for the messages.
  const std::string shown = nlohmann::json(path).dump();
  const std::string normal = paths::normalize(path);
  // A relative path matches no folder and falls through to the error.
  if (paths::is_absolute(path)) {
    for (const std::string& folder : folders) {
      std::string root = paths::normalize(folder);
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      if (!paths::is_absolute(root) || root == "/") continue;
      // Root "/d" admits "/d/x.png", reading "x.png" below it, but not "/dx/y.png", "/d" or "/d/";
      // the first folder that matches is used.
      if (normal.size() > root.size() + 1 && normal.starts_with(root + "/") && normal.back() != '/') {
        return read_below(root, std::string_view(normal).substr(root.size() + 1), shown);
      }
    }
  }
  return make_error("image.from_path reads only files inside the app's own data, cache and runtime "
                    "folders, and " + shown + " is not one");
}

// Takes doubles, so numbers from a page and sizes from a header are checked alike: 2.5 fails as
// not whole, 0 as below 1, and 4097 as above MAX_IMAGE_SIDE.
Result<> check_image_size(double width, double height) {
  for (double side : {width, height}) {
    if (!std::isfinite(side) || std::floor(side) != side) {
      return make_error("the width and height must be whole numbers");
    }
    if (side < 1) return make_error("the width and height must be at least 1");
    if (side > MAX_IMAGE_SIDE) {
      return make_error("images are at most " + std::to_string(MAX_IMAGE_SIDE) + " pixels on each side");
    }
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  static constexpr auto table = decoding_table();
  // '=' is accepted only when the length is a multiple of four, so padding must be complete;
  // unpadded text has none.
  if (text.size() % 4 != 0 && text.find('=') != std::string_view::npos) return std::nullopt;
  text = strip_padding(text);
  // The length check rejects, for example, five characters left after padding, before any output
  // is built.
  auto size = decoded_size(text.size());
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(*size);
  // Each character adds 6 bits; whenever 8 or more are pending, the top 8 of them become a byte.
  // Older bits that shift out of the 32-bit buffer are already spent, and unsigned shifts wrap
  // without harm.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const std::int8_t value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // The bits left over must be zero, or the text is not canonical.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The bytes are promoted to int before shifting, so the 24-bit group fits without loss.
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(n >> shift) & 63];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (left == 2) n |= bytes[i + 1] << 8;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += left == 2 ? ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> bytes_arg(const BuiltinCall& call, std::string_view name,
                                            std::size_t limit, std::string_view over_limit) {
  const std::string& op = call.request.operation;
  const json& args = call.request.args;
  if (!args.is_object()) {
    std::string expected = "expected an object with \"";
    expected.append(name).append(1, '"');
    return make_error(builtin::invalid_args(op, expected));
  }
  const auto problem = [&](std::string_view what) { return builtin::member_problem(op, name, what); };
  auto found = args.find(name);
  if (found == args.end() || found->is_null()) return make_error(problem("is missing"));
  // When `over_limit` is given it is the whole message; otherwise the message names the member and
  // the limit.
  const std::string too_large =
      over_limit.empty() ? problem("holds more than " + std::to_string(limit) + " bytes")
                         : builtin::invalid_args(op, over_limit);
  if (found->is_string()) {
    auto text = base64_content(found->get_ref<const std::string&>());
    if (!text) return make_error(problem("is a data: URL without base64 content"));
    // The size comes from the text's length, so oversized text is refused without decoding; a
    // length no base64 text has yields nullopt here and is then refused by decode_base64.
    auto size = decoded_size(strip_padding(*text).size());
    if (size && *size > limit) return make_error(too_large);
    auto bytes = decode_base64(*text);
    if (!bytes) return make_error(problem("is not base64 text"));
    return *std::move(bytes);
  }
  if (found->is_array()) {
    // An array's length is its byte count, so the limit is checked before any element is read.
    if (found->size() > limit) return make_error(too_large);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(found->size());
    for (const json& value : *found) {
      // Values are read as integers only after is_number_integer, so fractions, strings and
      // booleans fail before conversion.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 255) {
        return make_error(problem("must hold numbers from 0 to 255"));
      }
      bytes.push_back(static_cast<std::uint8_t>(value.get<std::int64_t>()));
    }
    return bytes;
  }
  return make_error(problem("must be base64 text or an array of numbers"));
}

Result<std::shared_ptr<Image>> image_arg(const BuiltinCall& call, std::string_view name) {
  // number_arg's error is returned for a member that is not a number; whole_number then needs a
  // whole value from 1 to MAX_SAFE_INTEGER.
  auto rid = builtin::number_arg(call, name);
  if (!rid) return std::unexpected(rid.error());
  if (auto n = builtin::whole_number(call.request.args[std::string(name)], 1, builtin::MAX_SAFE_INTEGER)) {
    const auto id = static_cast<std::uint64_t>(*n);
    // The lookup is scoped to the caller's web view label, so an image held for another view is
    // not found. Every failure past the number check gives the same "No image" message.
    if (auto image = call.core.bridge().resources().find<Image>(id, call.caller.webview_label)) {
      return image;
    }
  }
  return make_error("No image with the id " + call.request.args[std::string(name)].dump());
}

namespace {

// The decode error, or the resource table's refusal to add the image, rejects the call; otherwise
// the new id is resolved.
void resolve_new_image(BuiltinCall& call, Result<ImageData> data) {
  if (!data) return call.responder.reject(data.error().message);
  auto rid = call.core.bridge().resources().add(std::make_shared<Image>(*std::move(data)), call.caller);
  if (!rid) return call.responder.reject(rid.error().message);
  call.responder.resolve(*rid);
}

// Whether the caller's page may take an image of this size now.
Result<> check_room(const BuiltinCall& call, std::uint32_t width, std::uint32_t height) {
  // Counted in size_t: 4096 x 4096 x 4 = 67,108,864 bytes.
  return call.core.bridge().resources().check_room(call.caller, "image",
                                                   std::size_t{width} * std::size_t{height} * 4);
}

// Decodes bytes of a known raster format, whose size is checked before any
// pixel memory is taken.
Result<ImageData> decode_image(const BuiltinCall& call, const ImageLoaders& loaders,
                               std::span<const std::uint8_t> bytes) {
  auto format = sniff_image_format(bytes);
  if (!format) return make_error("The bytes are not a PNG, JPEG, GIF, BMP or ICO image");
  // The callback holds `call` by reference; the decoder calls it with the header's size, and its
  // message reports that size, e.g. "this one is 5000 x 20".
  return loaders.decode(bytes, *format, [&call](std::uint32_t width, std::uint32_t height) -> Result<> {
    if (auto size = check_image_size(width, height); !size) {
      return make_error("The image is too large: " + size.error().message + " (this one is " +
                        std::to_string(width) + " x " + std::to_string(height) + ")");
    }
    return check_room(call, width, height);
  });
}

// Pixels whose length is not width * height * 4 are refused before they are
// decoded.
void make_from_pixels(BuiltinCall& call) {
  // Width, height, the side limit and the room check come before the pixels, so an oversized
  // request is refused before "rgba" is decoded.
  const std::string& op = call.request.operation;
  auto width = builtin::number_arg(call, "width");
  if (!width) return call.responder.reject(width.error().message);
  auto height = builtin::number_arg(call, "height");
  if (!height) return call.responder.reject(height.error().message);
  if (auto size = check_image_size(*width, *height); !size) {
    return call.responder.reject(builtin::invalid_args(op, size.error().message));
  }
  if (auto room = check_room(call, static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)); !room) {
    return call.responder.reject(room.error().message);
  }
  // A 2 x 3 image needs 24 bytes. As bytes_arg's limit this refuses more with the mismatch
  // message; fewer are caught just below.
  const std::size_t expected = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height) * 4;
  const std::string mismatch = "\"rgba\" must hold width * height * 4 = " + std::to_string(expected) + " bytes";
  auto rgba = bytes_arg(call, "rgba", expected, mismatch);
  if (!rgba) return call.responder.reject(rgba.error().message);
  if (rgba->size() != expected) {
    return call.responder.reject(builtin::invalid_args(
        op, mismatch + ", not " + std::to_string(rgba->size())));
  }
  resolve_new_image(call, ImageData{static_cast<std::uint32_t>(*width),
                                    static_cast<std::uint32_t>(*height), *std::move(rgba)});
}

}  // namespace

// The loaders are moved into one shared_ptr that both decoding operations capture, so they outlive
// this call; image.new, image.rgba and image.size do not use them.
void install_page_images(Bridge& bridge, ImageLoaders loaders) {
  bridge.set_builtin("image.new", make_from_pixels);
  auto shared = std::make_shared<const ImageLoaders>(std::move(loaders));
  bridge.set_builtin("image.from_bytes", [shared](BuiltinCall& call) {
    auto bytes = bytes_arg(call, "bytes", MAX_IMAGE_BYTES);
    if (!bytes) return call.responder.reject(bytes.error().message);
    // Empty input is refused as an argument error before format sniffing.
    if (bytes->empty()) {
      return call.responder.reject(builtin::invalid_args(call.request.operation, "\"bytes\" is empty"));
    }
    resolve_new_image(call, decode_image(call, *shared, *bytes));
  });
  bridge.set_builtin("image.from_path", [shared](BuiltinCall& call) {
    auto path = builtin::string_arg(call, "path");
    if (!path) return call.responder.reject(path.error().message);
    if (path->empty()) {
      return call.responder.reject(builtin::invalid_args(call.request.operation, "\"path\" is empty"));
    }
    auto bytes = read_image_file(*path, shared->folders);
    if (!bytes) return call.responder.reject(bytes.error().message);
    auto image = decode_image(call, *shared, *bytes);
    if (!image) {
      // The decode error is prefixed with the path, JSON-quoted.
      return call.responder.reject("The file " + nlohmann::json(*path).dump() + ": " + image.error().message);
    }
    resolve_new_image(call, std::move(image));
  });
  bridge.set_builtin("image.rgba", [](BuiltinCall& call) {
    auto image = image_arg(call);
    if (!image) return call.responder.reject(image.error().message);
    // The stored pixels go back as base64 text.
    call.responder.resolve(encode_base64((*image)->data().rgba));
  });
  bridge.set_builtin("image.size", [](BuiltinCall& call) {
    auto image = image_arg(call);
    if (!image) return call.responder.reject(image.error().message);
    const ImageData& data = (*image)->data();
    call.responder.resolve(json{{"width", data.width}, {"height", data.height}});
  });
}

}  // namespace quilby::shell
