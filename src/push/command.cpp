#include "objc/runtime.hpp"
#include "push/push.hpp"
#include "push/push_state.hpp"

namespace quilby::push {

namespace {

constinit objc::ClassRef application_class{"NSApplication"};
constinit objc::Selector shared_application_selector{"sharedApplication"};
constinit objc::Selector register_selector{"registerForRemoteNotifications"};

// Main thread only. The system answers the registration later, through the
// delegate methods.
void registration_task() {
  {
    objc::AutoreleasePool pool;
    id application = objc::send(application_class.require(), shared_application_selector);
    objc::send<void>(application, register_selector);
  }
  const shell::ShellApp* app = push_app();
  // The replay sends while holding the lock, so it cannot interleave with a
  // new token being stored.
  with_last_device_token([app](const std::optional<std::string>& token) {
    if (app != nullptr && token) {
      (void)app->emit(shell::PageEvent{std::string(TOKEN_EVENT), *token});
    }
  });
}

}  // namespace

shell::Result<> register_for_remote_notifications(const shell::ShellApp& app) {
  return app.run_on_main_thread(&registration_task);
}

bool handle_page_command(shell::Invoke& invoke) {
  if (invoke.command != REGISTER_COMMAND) return false;
  if (invoke.app == nullptr) {
    // The bridge always names the calling application; without one there is
    // no main loop to hand the task to.
    invoke.responder.reject("register_for_remote_notifications: no application");
    return true;
  }
  if (auto handed = register_for_remote_notifications(*invoke.app); handed) {
    invoke.responder.resolve(nullptr);
  } else {
    invoke.responder.reject(handed.error().message);
  }
  return true;
}

}  // namespace quilby::push
