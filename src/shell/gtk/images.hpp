#pragma once
// Images on GTK: decoding with GdkPixbuf's loaders, each format with its own
// loader only (PNG, JPEG, GIF, BMP, ICO: never SVG or the other loaders
// installed), and textures for showing them.

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/page_images.hpp"

#include <gtk/gtk.h>

#include <string>

namespace quilby::shell::gtk {

// The loaders, and the app's own folders (data, cache, runtime) named after
// its identifier, where image.from_path reads.
ImageLoaders gtk_image_loaders(const std::string& identifier);

// A texture with the image's pixels, for icons.
GObjectPtr<GdkTexture> texture_for(const ImageData& image);

}  // namespace quilby::shell::gtk
