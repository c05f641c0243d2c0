/*
 * Builds the application's shell state at launch. set_up_shell resolves the portal address, opens
 * the main window there, installs the menu bar and the push hooks, and registers the menu handler.
 * It stops at the first failing step and returns that step's error.
 */
#include "lib/app.hpp"

#include "lib/menu_bar.hpp"
#include "lib/page_style.hpp"
#include "lib/route_menu_command.hpp"
#include "push/push.hpp"

#include <string>

namespace quilby {

shell::Result<> open_main_window(const shell::ShellApp& app, PortalUrl portal_url) {
  auto window = shell::WindowBuilder(app, std::string(MAIN_WINDOW_LABEL), portal_url.serialized())
                    .title(std::string(MAIN_WINDOW_TITLE))
                    .initialization_script(std::string(page_style_script))
                    .inner_size(1280, 832)
                    .min_inner_size(960, 600)
                    .build();
  // Only the failure is passed on; the built window itself is not kept here.
  if (!window) return std::unexpected(window.error());
  return {};
}

shell::Result<> set_up_shell(shell::ShellApp& app) {
  PortalUrl portal_url = resolve_portal_url();
  // The window is opened before the menu bar, and a failure of either skips every later step.
  if (auto opened = open_main_window(app, std::move(portal_url)); !opened) return opened;
  if (auto installed = build_menu_bar(app); !installed) return installed;
  push::install_push_hooks(app);
  app.on_menu_event(route_menu_command);
  return {};
}

}  // namespace quilby
