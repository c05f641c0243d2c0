#pragma once

namespace quilby::shell::gtk {

// Where OpenGL would be rendered in software (no GPU render node, or an X
// server without direct rendering), switches the toolkit and the engine to
// their cairo paths, which start faster and take far less memory there. A
// choice the user made in the environment is kept. Call before GTK starts.
void choose_render_path();

}  // namespace quilby::shell::gtk
