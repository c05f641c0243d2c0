// The stand-ins' main loop in a build for the GTK backend: GLib's default
// main context, which the toolkit's main loop serves.
#include "objc/stand_ins.hpp"

#include <glib.h>

#include <utility>

namespace quilby::objc {

void stand_in_default_post(std::function<void()> task) {
  // A task that never runs is still freed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quilby::objc
