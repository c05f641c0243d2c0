// The push tests run the shell on a platform of their own
// (AppCore::make_app); no toolkit backend is linked.
#include "shell/platform.hpp"

namespace quilby::shell {

Result<std::unique_ptr<Platform>> make_platform(AppCore&) {
  return make_error("the push tests have no toolkit backend");
}

}  // namespace quilby::shell
