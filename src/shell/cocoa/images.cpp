// Images made by pages, decoded by NSBitmapImageRep. The portable side has
// told the format from the bytes; here the size is read from the format's
// header and admitted before AppKit decodes (it takes the pixel memory as it
// reads), and the pixels AppKit gives are turned into straight RGBA.
#include "objc/foundation.hpp"
#include "shell/cocoa/operations.hpp"
#include "shell/page_images.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace quilby::shell::cocoa {
namespace {

using objc::Bool;
using objc::send;

// Decodes the images pages make into straight RGBA, and builds NSImages from RGBA pictures for
// tray icons. decode gets the width and height from the format's header through header_size and
// puts them to the admit callback. Only then does NSBitmapImageRep decode the bytes. pixels_of
// refuses a rep whose size differs from the one admitted, and turns 8-bit chunky samples (grey or
// colour, alpha first or last, premultiplied or not) into RGBA. make_ns_image goes the other way,
// premultiplying into the rep's own buffer, and install_image_ops hands decode and the app's
// folders to install_page_images.
constinit objc::ClassRef bitmap_image_rep_class{"NSBitmapImageRep"};
constinit objc::ClassRef file_manager_class{"NSFileManager"};
constinit objc::Selector image_rep_with_data_selector{"imageRepWithData:"};
constinit objc::Selector pixels_wide_selector{"pixelsWide"};
constinit objc::Selector pixels_high_selector{"pixelsHigh"};
constinit objc::Selector bits_per_sample_selector{"bitsPerSample"};
constinit objc::Selector samples_per_pixel_selector{"samplesPerPixel"};
constinit objc::Selector is_planar_selector{"isPlanar"};
constinit objc::Selector bytes_per_row_selector{"bytesPerRow"};
constinit objc::Selector bitmap_data_selector{"bitmapData"};
constinit objc::Selector bitmap_format_selector{"bitmapFormat"};
constinit objc::Selector has_alpha_selector{"hasAlpha"};
constinit objc::Selector default_manager_selector{"defaultManager"};
constinit objc::Selector url_for_directory_selector{
    "URLForDirectory:inDomain:appropriateForURL:create:error:"};
constinit objc::Selector path_selector{"path"};
// NSImages of pictures (tray icons).
constinit objc::ClassRef image_class{"NSImage"};
constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector init_bitmap_selector{
    "initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:hasAlpha:isPlanar:"
    "colorSpaceName:bytesPerRow:bitsPerPixel:"};
constinit objc::Selector init_with_size_selector{"initWithSize:"};
constinit objc::Selector add_representation_selector{"addRepresentation:"};

// NSBitmapFormat.
constexpr unsigned long ALPHA_FIRST = 1;
// When clear on a rep with alpha, the colours are premultiplied and pixels_of divides them back
// out.
constexpr unsigned long ALPHA_NONPREMULTIPLIED = 2;

// Both zero means no size; the ico case relies on this to tell that no entry was seen.
struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads `bytes` bytes from `at`, most significant first; callers check that they lie inside `b`.
// Bytes 01 00 with 2 give 256.
std::uint32_t big_endian(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | b[at + i];
  return value;
}

// The same read with the least significant byte first: bytes 00 01 with 2 give 256.
std::uint32_t little_endian(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | b[at + i];
  return value;
}

// The image's size as its header states it; nullopt when the header is cut
// short or names no size.
std::optional<Dimensions> header_size(std::span<const std::uint8_t> b, ImageFormat format) {
  switch (format) {
    // 8 signature bytes, the chunk's length and type, then width at 16 and height at 20, so 24
    // bytes are needed.
    case ImageFormat::png:  // signature, then the IHDR chunk
      if (b.size() < 24) return std::nullopt;
      return Dimensions{big_endian(b, 16, 4), big_endian(b, 20, 4)};
    case ImageFormat::gif:  // the logical screen
      if (b.size() < 10) return std::nullopt;
      return Dimensions{little_endian(b, 6, 2), little_endian(b, 8, 2)};
    case ImageFormat::bmp: {  // the info header; a negative height is top-down
      if (b.size() < 26) return std::nullopt;
      // The height is read signed because a negative one only gives the row order. INT32_MIN is
      // refused because std::abs of it overflows; -100 gives 100.
      const auto height = static_cast<std::int32_t>(little_endian(b, 22, 4));
      const auto width = static_cast<std::int32_t>(little_endian(b, 18, 4));
      if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
      return Dimensions{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(std::abs(height))};
    }
    case ImageFormat::ico: {  // the largest entry of the directory (0 stands for 256)
      if (b.size() < 6) return std::nullopt;
      // Entries of 16 bytes follow the 6-byte header, and the one with the most pixels wins.
      // Entries 16x16 and 0x0 give 256x256. A count of zero leaves largest empty and so yields
      // nullopt.
      const std::uint32_t count = little_endian(b, 4, 2);
      Dimensions largest;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + static_cast<std::size_t>(i) * 16;
        // A directory cut short yields no size rather than the largest of the entries read so far.
        if (at + 16 > b.size()) return std::nullopt;
        const std::uint32_t w = b[at] ? b[at] : 256, h = b[at + 1] ? b[at + 1] : 256;
        if (std::uint64_t(w) * h > std::uint64_t(largest.width) * largest.height) largest = {w, h};
      }
      if (largest.width == 0) return std::nullopt;
      return largest;
    }
    case ImageFormat::jpeg: {  // the first start-of-frame marker
      // Starts after the first two bytes. Each step must land on an 0xFF: 0xFF fill bytes are
      // stepped over one at a time, and the markers in the next test carry no length and take two
      // bytes.
      std::size_t at = 2;
      while (at + 4 <= b.size()) {
        if (b[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xFF) { ++at; continue; }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) { at += 2; continue; }
        const std::uint32_t length = big_endian(b, at + 2, 2);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
          if (at + 9 > b.size()) return std::nullopt;
          // The frame header holds precision, then height, then width, so height is read before
          // width.
          return Dimensions{big_endian(b, at + 7, 2), big_endian(b, at + 5, 2)};
        }
        // A segment length counts its own two bytes, so one below 2 is refused. Otherwise the scan
        // jumps the marker and the segment; fewer than 4 bytes left ends it with nullopt.
        if (length < 2) return std::nullopt;
        at += 2 + length;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Checks the rep against the admitted size and a layout it can read, then writes width*height RGBA
// pixels in row order.
Result<ImageData> pixels_of(id rep, Dimensions admitted) {
  const auto width = send<long>(rep, pixels_wide_selector);
  const auto height = send<long>(rep, pixels_high_selector);
  const auto bits = send<long>(rep, bits_per_sample_selector);
  const auto samples = send<long>(rep, samples_per_pixel_selector);
  const auto stride = send<long>(rep, bytes_per_row_selector);
  const bool alpha = objc::is_yes(send<Bool>(rep, has_alpha_selector));
  // 32 bits on GNUstep, NSUInteger on macOS: only the low bits are read.
  const auto bitmap_format = send<unsigned long>(rep, bitmap_format_selector) & 0xffffffffu;
  const auto* data = reinterpret_cast<const std::uint8_t*>(send<char*>(rep, bitmap_data_selector));
  // What the header said is what was admitted: a decoder that finds more
  // pixels than that is not believed.
  if (width != long(admitted.width) || height != long(admitted.height)) {
    return make_error("The image's size differs from the size its header states");
  }
  // Accepted: 8-bit chunky samples, 1 to 4 per pixel, alpha only with 2 or 4 samples, and a row
  // stride at least width*samples, so no read passes a row's end.
  if (data == nullptr || bits != 8 || objc::is_yes(send<Bool>(rep, is_planar_selector)) || samples < 1 ||
      samples > 4 || (alpha && samples != 2 && samples != 4) || stride < width * samples) {
    return make_error("The bytes are not an image this system can read");
  }
  const bool alpha_first = alpha && (bitmap_format & ALPHA_FIRST) != 0;
  const bool premultiplied = alpha && (bitmap_format & ALPHA_NONPREMULTIPLIED) == 0;
  // With fewer than three colour samples the first one is copied to R, G and B, giving grey.
  const long colours = alpha ? samples - 1 : samples;
  ImageData image{admitted.width, admitted.height, {}};
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* out = image.rgba.data();
  for (long y = 0; y < height; ++y) {
    const std::uint8_t* row = data + static_cast<std::size_t>(y) * stride;
    for (long x = 0; x < width; ++x, out += 4) {
      const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * samples;
      const std::uint8_t a = alpha ? pixel[alpha_first ? 0 : samples - 1] : 255;
      const std::uint8_t* colour = pixel + (alpha_first ? 1 : 0);
      for (int c = 0; c < 3; ++c) {
        unsigned value = colours >= 3 ? colour[c] : colour[0];
        // Undoes premultiplication with rounding and a cap at 255: value 64 at alpha 128 gives
        // (16320+64)/128 = 128. A fully transparent pixel gets colour 0.
        if (premultiplied && a != 0 && a != 255) value = std::min(255u, (value * 255 + a / 2) / a);
        out[c] = static_cast<std::uint8_t>(premultiplied && a == 0 ? 0 : value);
      }
      out[3] = a;
    }
  }
  return image;
}

Result<ImageData> decode(std::span<const std::uint8_t> bytes, ImageFormat format, const ImageAdmit& admit) {
  const auto size = header_size(bytes, format);
  if (!size) return make_error("The bytes are not an image this system can read: the header states no size");
  // A zero width or height is refused before admit is asked; admit's own error is passed back
  // unchanged.
  if (size->width == 0 || size->height == 0) return make_error("The image has no pixels");
  if (auto ok = admit(size->width, size->height); !ok) return std::unexpected(ok.error());
  objc::AutoreleasePool pool;
  id rep = send<id, id>(bitmap_image_rep_class.require(), image_rep_with_data_selector, objc::make_data(bytes));
  if (!rep) return make_error("The bytes are not an image this system can read");
  return pixels_of(rep, *size);
}

// The app's own folder under a system folder of the user's.
std::string app_folder(unsigned long which, const std::string& identifier) {
  objc::AutoreleasePool pool;
  id manager = send(file_manager_class.require(), default_manager_selector);
  id url = send<id, unsigned long, unsigned long, id, Bool, id*>(
      manager, url_for_directory_selector, which, 1, nullptr, objc::to_bool(false), nullptr);
  std::string base = objc::ns_string_to_text(send(url, path_selector)).value_or("");
  // An empty path gives an empty string, which install_image_ops leaves out.
  if (base.empty()) return {};
  if (!base.ends_with('/')) base += '/';
  return base + identifier;
}

}  // namespace

// -- NSImages of pictures (tray icons) -----------------------------------------
// AppKit's default bitmap format is premultiplied RGBA: the rep is made with
// its own buffer and the picture's pixels are written into it premultiplied.
objc::Owned make_ns_image(const ImageData& picture, objc::Size points) {
  // An empty picture, or one whose rgba is not width*height*4 bytes, gives an empty Owned, as does
  // any failure below.
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
    return {};
  }
  objc::AutoreleasePool pool;
  const long width = picture.width, height = picture.height;
  // Null planes make the rep allocate its own buffer: 8 bits and 4 samples with alpha, chunky,
  // rows of width*4 bytes, 32 bits a pixel.
  objc::Owned rep = objc::Owned::adopt(
      send<id, char**, long, long, long, long, Bool, Bool, id, long, long>(
          send(bitmap_image_rep_class.require(), alloc_selector), init_bitmap_selector, nullptr, width, height,
          8, 4, objc::to_bool(true), objc::to_bool(false), objc::make_string("NSDeviceRGBColorSpace"),
          width * 4, 32));
  auto* data = rep ? reinterpret_cast<std::uint8_t*>(send<char*>(rep.get(), bitmap_data_selector)) : nullptr;
  // The loop writes the buffer by the picture's byte index, so rows must be exactly width*4 bytes
  // with no padding.
  if (data == nullptr || send<long>(rep.get(), bytes_per_row_selector) != width * 4) return {};
  const std::uint8_t* in = picture.rgba.data();
  for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
    const unsigned a = in[i + 3];
    // Premultiplies with rounding: colour 200 at alpha 128 gives (25600+127)/255 = 100.
    for (int c = 0; c < 3; ++c) data[i + c] = static_cast<std::uint8_t>((in[i + c] * a + 127) / 255);
    data[i + 3] = static_cast<std::uint8_t>(a);
  }
  // The image's size is in points, apart from the rep's pixel size, so a larger bitmap can be
  // drawn at a smaller size.
  objc::Owned image = objc::Owned::adopt(
      send<id, objc::Size>(send(image_class.require(), alloc_selector), init_with_size_selector, points));
  if (!image) return {};
  send<void, id>(image.get(), add_representation_selector, rep.get());
  return image;
}

void install_image_ops(CocoaPlatform& platform) {
  const std::string& identifier = platform.core().context().settings.identifier;
  // Application Support (14) and Caches (13); macOS has no runtime folder.
  std::vector<std::string> folders;
  // Application Support is listed before Caches; a folder whose path cannot be found is left out.
  for (unsigned long which : {14ul, 13ul}) {
    if (auto folder = app_folder(which, identifier); !folder.empty()) folders.push_back(folder);
  }
  install_page_images(platform.core().bridge(), ImageLoaders{decode, std::move(folders)});
}

}  // namespace quilby::shell::cocoa
