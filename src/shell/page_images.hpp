#pragma once
// Images made by pages (image.*): straight (not premultiplied) RGBA pixels
// held in the resource table. Making one from pixels, reading it back and
// all argument checking are portable; decoding encoded bytes and files is
// the backend's (ImageLoaders).
//
// Bytes and pixels travel in JSON as base64 text (a data: URL is accepted
// too) or as an array of numbers from 0 to 255; pixels come back as base64.

#include "shell/bridge.hpp"

#include <cstdint>
#include <functional>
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

// What the backend decodes with. Each answers the image or a clear error.
struct ImageLoaders {
  std::function<Result<ImageData>(std::span<const std::uint8_t> bytes)> decode;
  std::function<Result<ImageData>(const std::string& path)> load;
};

// Installs image.new, image.rgba and image.size, and image.from_bytes and
// image.from_path on the given loaders.
void install_page_images(Bridge& bridge, ImageLoaders loaders);

}  // namespace quilby::shell
