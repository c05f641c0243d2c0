// The built-in operations that need GTK: windows, web views and the
// well-known directories.
#include "shell/gtk/gtk_platform.hpp"
