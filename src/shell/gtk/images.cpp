#include "shell/gtk/images.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quilby::shell::gtk {
namespace {

// Set when the loader meets a size larger than images may be; the loader is
// then given the size zero, at which every loader stops before allocating.
struct SizeCheck {
  std::string refused;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  if (auto ok = check_image_size(width, height); !ok) {
    check->refused = ok.error().message + " (this one is " + std::to_string(width) + " x " +
                     std::to_string(height) + ")";
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

ImageData pixels_of(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* source = gdk_pixbuf_read_pixels(pixbuf);
  ImageData image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* out = image.rgba.data();
  for (int y = 0; y < height; ++y) {
    const guint8* row = source + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x, out += 4) {
      const guint8* pixel = row + static_cast<std::size_t>(x) * channels;
      out[0] = pixel[0];
      out[1] = pixel[1];
      out[2] = pixel[2];
      out[3] = channels == 4 ? pixel[3] : 255;
    }
  }
  return image;
}

Result<ImageData> decode(std::span<const std::uint8_t> bytes) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  SizeCheck check;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
  GErrorOut write_error, close_error;
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), write_error.ptr());
  // Closing is needed in every case: a loader left open complains when freed.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? close_error.ptr() : nullptr);
  if (!check.refused.empty()) return make_error("The image is too large: " + check.refused);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!written || !closed || pixbuf == nullptr ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    const char* why = write_error ? write_error.message() : close_error ? close_error.message() : "";
    return make_error(std::string("The bytes are not an image this system can read") +
                      (*why != '\0' ? std::string(": ") + why : std::string()));
  }
  return pixels_of(pixbuf);
}

Result<ImageData> load(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return make_error("No file at " + path);
    return make_error("The file " + path + " cannot be read: " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return make_error("The path " + path + " is not a file");
  if (static_cast<std::uint64_t>(info.st_size) > MAX_IMAGE_BYTES) {
    return make_error("The file " + path + " is larger than " + std::to_string(MAX_IMAGE_BYTES) +
                      " bytes, the most an image file may have");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return make_error("The file " + path + " cannot be read: " + std::strerror(errno));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (file.gcount() != static_cast<std::streamsize>(bytes.size())) {
    return make_error("The file " + path + " cannot be read");
  }
  if (bytes.empty()) return make_error("The file " + path + " is empty, not an image");
  auto image = decode(bytes);
  if (!image) return make_error("The file " + path + ": " + image.error().message);
  return image;
}

}  // namespace

ImageLoaders gtk_image_loaders() { return ImageLoaders{decode, load}; }

GObjectPtr<GdkTexture> texture_for(const ImageData& image) {
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return GObjectPtr<GdkTexture>(gdk_memory_texture_new(static_cast<int>(image.width),
                                                       static_cast<int>(image.height),
                                                       GDK_MEMORY_R8G8B8A8, bytes.get(),
                                                       static_cast<gsize>(image.width) * 4));
}

}  // namespace quilby::shell::gtk
