/*
 * Turns image bytes into tightly packed 8-bit RGBA pixels through the GdkPixbuf loader of the
 * stated format, and turns such pixels back into GDK textures. decode asks the caller's admit
 * check for the width and height as soon as the loader reads them, so a refused size stops the
 * loader before it allocates pixels, and that refusal is the error reported. gtk_image_loaders
 * pairs decode with folders named after the app identifier, and install_image_ops hands both to
 * the page image operations.
 */
#include "shell/gtk/images.hpp"
#include "shell/gtk/operations.hpp"

#include <optional>
#include <string>

namespace quilby::shell::gtk {
namespace {

// What the loader is told once it has read the image's size from its header.
// A size that is refused gives the loader the size zero, at which every
// loader stops before allocating.
struct SizeCheck {
  // The caller's check of a width and height; it is borrowed and must outlive the loader's write
  // and close.
  const ImageAdmit* admit;
  // Set by on_size_prepared; decode reads it after closing the loader.
  std::optional<Error> refused;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  // A zero or negative dimension counts as refused without asking admit.
  Result<> ok = make_error("The image has no pixels");
  if (width > 0 && height > 0) {
    ok = (*check->admit)(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  }
  if (!ok) {
    check->refused = ok.error();
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

// Expects the 8-bit RGB pixbufs that decode lets through, and copies row by row because rows may
// be padded: with width 3, 3 channels and rowstride 12, row y starts at byte y*12 and pixel x at
// x*3, giving 12 output bytes per row; three-channel pixels get alpha 255.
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

Result<ImageData> decode(std::span<const std::uint8_t> bytes, ImageFormat format, const ImageAdmit& admit) {
  // The format's own loader only: the bytes were told to be that format, and
  // no other loader installed on the system gets to read them.
  GErrorOut type_error;
  GObjectPtr<GdkPixbufLoader> loader(
      gdk_pixbuf_loader_new_with_type(std::string(image_format_name(format)).c_str(), type_error.ptr()));
  if (!loader) return make_error("This system cannot read " + std::string(image_format_name(format)) + " images");
  SizeCheck check{&admit, std::nullopt};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
  GErrorOut write_error, close_error;
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), write_error.ptr());
  // Closing is needed in every case: a loader left open complains when freed.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? close_error.ptr() : nullptr);
  // A size refusal is checked first so that admit's error wins over the loader's own failure.
  if (check.refused) return std::unexpected(*std::move(check.refused));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!written || !closed || pixbuf == nullptr ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    // Prefers the write's message, then the close's; with neither, the ": " suffix is dropped.
    const char* why = write_error ? write_error.message() : close_error ? close_error.message() : "";
    return make_error(std::string("The bytes are not an image this system can read") +
                      (*why != '\0' ? std::string(": ") + why : std::string()));
  }
  return pixels_of(pixbuf);
}

std::string app_folder(const char* base, const std::string& identifier) {
  GCharPtr path(g_build_filename(base, identifier.c_str(), nullptr));
  return path.get();
}

}  // namespace

// Folders in the order data, cache, runtime, each the base directory joined with the identifier.
ImageLoaders gtk_image_loaders(const std::string& identifier) {
  return ImageLoaders{decode,
                      {app_folder(g_get_user_data_dir(), identifier), app_folder(g_get_user_cache_dir(), identifier),
                       app_folder(g_get_user_runtime_dir(), identifier)}};
}

GObjectPtr<GdkTexture> texture_for(const ImageData& image) {
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  // The row stride width*4 matches the packed rows pixels_of produces.
  return GObjectPtr<GdkTexture>(gdk_memory_texture_new(static_cast<int>(image.width),
                                                       static_cast<int>(image.height),
                                                       GDK_MEMORY_R8G8B8A8, bytes.get(),
                                                       static_cast<gsize>(image.width) * 4));
}

void install_image_ops(GtkPlatform& platform) {
  install_page_images(platform.core().bridge(), gtk_image_loaders(platform.core().context().settings.identifier));
}

}  // namespace quilby::shell::gtk
