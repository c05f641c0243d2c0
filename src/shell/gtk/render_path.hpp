#pragma once

namespace quilby::shell::gtk {

// Where OpenGL would be rendered in software (no GPU render node, or an X
// server without direct rendering), switches the toolkit and the engine to
// their cairo paths, which start faster and take far less memory there, and
// keeps the toolkit from opening OpenGL at all. A choice the user made in the
// environment is kept. Call before GTK starts.
void choose_render_path();

// The lean settings themselves: the cairo renderers, and no OpenGL in the
// toolkit (added to the toolkit's flags, keeping those already set).
void use_cairo_paths();

}  // namespace quilby::shell::gtk
