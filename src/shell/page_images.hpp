#pragma once
// Images made by pages (image.*): straight (not premultiplied) RGBA pixels
// held in the resource table. Making one from pixels, reading it back, all
// argument checking, telling the format of encoded bytes and reading image
// files are portable; decoding is the backend's (ImageLoaders).
//
// Only plain raster formats are decoded (PNG, JPEG, GIF, BMP, ICO), told by
// their first bytes, never by a name the page gives: a format that is a
// program (SVG, with filters a page can make as slow as it likes) or that
// only an odd loader reads never reaches a decoder. Every image's size is
// read from its header and checked, against the side limit and the page's
// pixel budget (see resources.hpp), before pixel memory is taken.
//
// image.from_path reads only files inside the app's own folders (its data,
// cache and runtime folders), each folder on the way opened without following
// links, and the file itself opened without blocking: a page cannot read the
// user's files through it, nor stall the shell on a pipe or a device.
//
// Bytes and pixels travel in JSON as base64 text (a data: URL is accepted
// too) or as an array of numbers from 0 to 255; pixels come back as base64.

#include "shell/bridge.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilby::shell {

// The largest image, on each side, in pixels. Larger sizes are refused
// before any pixel memory is allocated.
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 4096;
// The largest encoded image accepted, in bytes.
inline constexpr std::size_t MAX_IMAGE_BYTES = 8 * 1024 * 1024;

struct ImageData {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row
};

class Image final : public Resource {
public:
  explicit Image(ImageData data) : m_data(std::move(data)) {}
  std::string_view kind() const override { return "image"; }
  std::size_t image_bytes() const override { return m_data.rgba.size(); }
  const ImageData& data() const { return m_data; }

private:
  ImageData m_data;
};

// Whether an image of this size may be made: both sides from 1 to
// MAX_IMAGE_SIDE. The error says what is wrong.
Result<> check_image_size(double width, double height);

// Base64 (standard alphabet, padding optional). nullopt for text that is not
// base64.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Reads a bytes argument: base64 text, a data: URL with base64 content, or an
// array of numbers from 0 to 255. Refuses more than `limit` bytes before
// decoding them, with `over_limit` as the problem when given.
Result<std::vector<std::uint8_t>> bytes_arg(const BuiltinCall& call, std::string_view name,
                                            std::size_t limit, std::string_view over_limit = {});

// The image a call names with "rid" (or another member), held for the
// caller's web view.
Result<std::shared_ptr<Image>> image_arg(const BuiltinCall& call, std::string_view name = "rid");

// The formats images are decoded from.
enum class ImageFormat { png, jpeg, gif, bmp, ico };
// The format the bytes begin as; nullopt for anything else.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);
// The format's usual name, lower case ("png", "jpeg"...).
std::string_view image_format_name(ImageFormat format);

// Whether an image of the size read from its header may be decoded; the
// error says why not.
using ImageAdmit = std::function<Result<>(std::uint32_t width, std::uint32_t height)>;

// The bytes of the image file at `path`, which must lie inside one of
// `folders` (absolute paths). No link is followed inside a folder, and only a
// regular file of at most MAX_IMAGE_BYTES is read, from the descriptor that
// was checked.
Result<std::vector<std::uint8_t>> read_image_file(const std::string& path,
                                                  const std::vector<std::string>& folders);

// What the backend decodes with.
struct ImageLoaders {
  // Decodes bytes known to begin as `format` with that format's decoder
  // only, asking `admit` before taking pixel memory. Answers the image or a
  // clear error.
  std::function<Result<ImageData>(std::span<const std::uint8_t> bytes, ImageFormat format,
                                  const ImageAdmit& admit)> decode;
  // The app's own folders, the only places image.from_path reads.
  std::vector<std::string> folders;
};

// Installs image.new, image.rgba and image.size, and image.from_bytes and
// image.from_path on the given loaders.
void install_page_images(Bridge& bridge, ImageLoaders loaders);

}  // namespace quilby::shell
