#pragma once
// The shared state behind every ShellApp handle. Private to the shell and its
// backends.

#include "shell/platform.hpp"
#include "shell/shell.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace quilby::shell {

class Bridge;

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
  AppCore(BuildContext context, CommandHandler handler, SetupHook setup);
  ~AppCore();

  // For tests that run the application's code against a platform of their own.
  static ShellApp make_app(BuildContext context, CommandHandler handler, SetupHook setup,
                           std::function<std::unique_ptr<Platform>(AppCore&)> make);
  // What Builder::build uses: the platform may fail to start.
  static Result<ShellApp> try_make_app(
      BuildContext context, CommandHandler handler, SetupHook setup,
      std::function<Result<std::unique_ptr<Platform>>(AppCore&)> make);

  ShellApp app() { return ShellApp(shared_from_this()); }
  Platform& platform() { return *m_platform; }
  const BuildContext& context() const { return m_context; }
  Bridge& bridge() { return *m_bridge; }
  const CommandHandler& command_handler() const { return m_handler; }

  // Called by the backend once the application has finished launching: opens
  // the declared windows and runs the set-up hook. A failure is fatal.
  void launched();
  // Called by the backend when a command item is chosen.
  void dispatch_menu_event(const std::string& id);
  void add_menu_handler(MenuHandler handler);

private:
  friend class Builder;
  BuildContext m_context;
  CommandHandler m_handler;
  SetupHook m_setup;
  bool m_launched = false;
  std::unique_ptr<Platform> m_platform;
  std::unique_ptr<Bridge> m_bridge;
  std::vector<MenuHandler> m_menu_handlers;
};

}  // namespace quilby::shell
