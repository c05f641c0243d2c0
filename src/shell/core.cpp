/*
 * Keeps the application's shared state: the factories create the core under a shared pointer, give
 * it to the caller's function to make the platform, then build the Bridge on it and hand out a
 * ShellApp handle. Once launched, the core opens each declared window and then runs the optional
 * set-up hook, exiting the process on the first failure. Menu handlers are kept in a list and
 * called in order for each chosen item.
 */
#include "shell/core.hpp"

#include "shell/bridge.hpp"
#include "shell/fatal.hpp"

namespace quilby::shell {

AppCore::AppCore(BuildContext context, CommandHandler handler, SetupHook setup)
    : m_context(std::move(context)), m_handler(std::move(handler)), m_setup(std::move(setup)) {}

AppCore::~AppCore() = default;

ShellApp AppCore::make_app(BuildContext context, CommandHandler handler, SetupHook setup,
                           std::function<std::unique_ptr<Platform>(AppCore&)> make) {
  // A shared owner must exist before app() calls shared_from_this.
  auto core = std::make_shared<AppCore>(std::move(context), std::move(handler), std::move(setup));
  core->m_platform = make(*core);
  core->m_bridge = std::make_unique<Bridge>(*core);
  return core->app();
}

Result<ShellApp> AppCore::try_make_app(
    BuildContext context, CommandHandler handler, SetupHook setup,
    std::function<Result<std::unique_ptr<Platform>>(AppCore&)> make) {
  auto core = std::make_shared<AppCore>(std::move(context), std::move(handler), std::move(setup));
  auto platform = make(*core);
  if (!platform) return std::unexpected(platform.error());
  core->m_platform = std::move(*platform);
  core->m_bridge = std::make_unique<Bridge>(*core);
  return core->app();
}

void AppCore::launched() {
  // A repeated call returns here, so windows are never opened twice.
  if (m_launched) return;
  m_launched = true;
  ShellApp app = this->app();
  for (const WindowConfig& config : m_context.settings.windows) {
    if (auto built = WindowBuilder(app, config.label, config.url).build(); !built) {
      exit_with_error("Failed to setup app: error encountered during window creation: " +
                      built.error().message);
    }
  }
  if (!m_setup) return;
  if (auto status = m_setup(app); !status) {
    exit_with_error("Failed to setup app: error encountered during setup hook: " +
                    status.error().message);
  }
}

void AppCore::dispatch_menu_event(const std::string& id) {
  ShellApp app = this->app();
  // A handler may add another; iterate by index over the handlers present now.
  const std::size_t count = m_menu_handlers.size();
  // Handlers added during the loop sit past count and wait for the next event.
  for (std::size_t i = 0; i < count; ++i) m_menu_handlers[i](app, MenuEvent{id});
}

void AppCore::add_menu_handler(MenuHandler handler) {
  m_menu_handlers.push_back(std::move(handler));
}

}  // namespace quilby::shell
