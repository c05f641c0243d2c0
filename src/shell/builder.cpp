#include "shell/core.hpp"
#include "shell/platform.hpp"

#include <cstdio>
#include <cstdlib>

// Kept apart from the handles, so that programs that run the application on a
// platform of their own (the tests) do not pull in the backend.
namespace quilby::shell {

Builder& Builder::invoke_handler(CommandHandler handler) {
  m_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  m_setup = std::move(hook);
  return *this;
}

Result<ShellApp> Builder::build(BuildContext context) {
  using Make = std::function<Result<std::unique_ptr<Platform>>(AppCore&)>;
  return AppCore::try_make_app(std::move(context), std::move(m_handler), std::move(m_setup),
                              Make([](AppCore& core) { return make_platform(core); }));
}

void run(ShellApp app) {
  const int status = app.m_core->platform().run();
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace quilby::shell
