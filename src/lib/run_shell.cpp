/*
 * Registers the page-command handler and the set-up step on a shell builder, then creates the
 * build context, builds the app and runs it. A failure before running ends the process through
 * fatal.
 */
#include "config/build_config.hpp"
#include "lib/app.hpp"
#include "lib/fatal.hpp"
#include "push/push.hpp"

namespace quilby {

void run_shell() {
  shell::Builder builder;
  // The handlers are registered before build, so the built application carries them.
  builder.invoke_handler(push::handle_page_command);
  builder.setup(set_up_shell);
  auto context = config::create_build_context();
  if (!context) fatal("invalid build-time configuration: " + context.error().message);
  auto app = builder.build(std::move(*context));
  if (!app) fatal("error while running the Quilby Portal desktop app: " + app.error().message);
  shell::run(std::move(*app));
}

}  // namespace quilby
