/*
 * Turns a key combination into a GTK accelerator text, checked by GTK's own parser.
 */
#include "shell/gtk/accelerators.hpp"

#include <gtk/gtk.h>

namespace quilby::shell::gtk {

Result<std::string> gtk_accelerator(const KeyCombo& combo) {
  if (combo.command && combo.control) {
    return make_error("CmdOrCtrl together with Ctrl has no form on Linux, where CmdOrCtrl is Ctrl");
  }
  // Lower-casing first means 'K' and 'k' both yield the key name "k", so letter case never changes
  // the name.
  const guint keyval = gdk_unicode_to_keyval(g_unichar_tolower(static_cast<gunichar>(combo.key)));
  const char* name = gdk_keyval_name(keyval);
  if (name == nullptr) return make_error(std::string("the key ") + combo.key + " has no name on this system");
  std::string accel;
  if (combo.command || combo.control) accel += "<Control>";
  if (combo.shift) accel += "<Shift>";
  if (combo.option) accel += "<Alt>";
  accel += name;
  guint key = 0;
  GdkModifierType mods{};
  // The parsed key and modifiers are discarded; parsing only proves GTK accepts the built text.
  if (!gtk_accelerator_parse(accel.c_str(), &key, &mods)) return make_error("GTK cannot read the shortcut " + accel);
  return accel;
}

}  // namespace quilby::shell::gtk
