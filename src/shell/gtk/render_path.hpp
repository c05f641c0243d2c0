#pragma once

#include <string>
#include <vector>

namespace quilby::shell::gtk {

// Where OpenGL would be rendered in software (no GPU render node, an X
// server without direct rendering, or a Wayland compositor that takes no
// GPU buffers from its clients), switches the toolkit and the engine to
// their cairo paths, which start faster and take far less memory there, and
// keeps the toolkit from opening OpenGL at all. A choice the user made in the
// environment is kept. Call before GTK starts.
void choose_render_path();

// The lean settings themselves: the cairo renderers, and no OpenGL in the
// toolkit (added to the toolkit's flags, keeping those already set).
void use_cairo_paths();

// Whether a Wayland compositor offering these interfaces takes buffers that
// clients render on the GPU (linux-dmabuf, or the older wl_drm). Without
// either, a client's OpenGL falls back to software rendering and shared
// memory, as on a compositor that renders in software (weston's headless
// and pixman backends, many remote sessions).
bool wayland_compositor_takes_gpu_buffers(const std::vector<std::string>& globals);

}  // namespace quilby::shell::gtk
