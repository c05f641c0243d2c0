#pragma once
// Images on GTK: decoding with GdkPixbuf's loaders (PNG, JPEG, ICO, GIF, BMP,
// SVG and whatever else is installed), and textures for showing them.

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/page_images.hpp"

#include <gtk/gtk.h>

namespace quilby::shell::gtk {

ImageLoaders gtk_image_loaders();

// A texture with the image's pixels, for icons.
GObjectPtr<GdkTexture> texture_for(const ImageData& image);

}  // namespace quilby::shell::gtk
