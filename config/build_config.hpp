#pragma once
// What the build generates from the files in config/ (one library per build
// variant; see quilby_add_config in config/CMakeLists.txt).

#include "shell/acl.hpp"
#include "shell/context.hpp"
#include "shell/error.hpp"

#include <string_view>

namespace quilby::config {

// The portal address, fixed when the program is built.
extern const std::string_view PORTAL_URL_TEXT;

// The two portal origins of this build variant ("https://" and the host by
// default), as the build was configured with them.
extern const std::string_view PRODUCTION_ORIGIN;
extern const std::string_view STAGING_ORIGIN;

// Assembles the build-time record. Fails only when a constant is malformed.
shell::Result<shell::BuildContext> create_build_context();

// The permission table compiled from the two access sets.
shell::Result<shell::GrantTable> create_grant_table();

}  // namespace quilby::config
