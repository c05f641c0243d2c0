// The permission table of a build without the access-set generator: no page
// may use any built-in operation.
#include "config/build_config.hpp"

namespace quilby::config {

shell::Result<shell::GrantTable> create_grant_table() {
  return shell::GrantTable{};
}

} // namespace quilby::config
