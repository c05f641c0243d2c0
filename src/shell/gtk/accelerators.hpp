#pragma once
// Key combinations (menu.hpp's KeyCombo) as GTK accelerators, for the
// application's menu bar (gtk/menu.cpp) and for page menus
// (gtk/page_menus.cpp) alike.

#include "shell/error.hpp"
#include "shell/menu.hpp"

#include <string>

namespace quilby::shell::gtk {

// The accelerator GTK reads for a combination: Command and Control are both
// <Control> on Linux, Option is <Alt>, Shift <Shift>; the key by its GDK name
// ("k", "comma", "bracketleft"). Command together with Control has no form
// on Linux, where Command is Control: the error says so, as it does for a key
// GDK has no name for.
Result<std::string> gtk_accelerator(const KeyCombo& combo);

}  // namespace quilby::shell::gtk
