// The command bridge in a WebKit web view.
#include "shell/gtk/gtk_platform.hpp"
