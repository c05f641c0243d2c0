#pragma once
// The build-time record in its raw form, as the generator writes it from the
// data files in config/: every value is still text, exactly as written there,
// with the origins of the build variant substituted. assemble_build_context()
// turns it into the BuildContext, parsing the URLs and the version on the way.
// Nothing here touches the disk.

#include "shell/context.hpp"
#include "shell/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quilby::config {

struct RawWindow {
  std::string_view label;
  std::string_view url;
};

struct RawHeader {
  std::string_view name;
  std::string_view value;
};

struct RawBuildContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view development_address;
  std::string_view frontend_url; // the frontend location is always of the URL kind
  std::span<const RawWindow> windows;
  std::optional<std::string_view> content_security_policy;
  std::optional<std::string_view> development_content_security_policy;
  bool freeze_prototypes = false;
  bool local_file_scheme = false;
  std::span<const RawHeader> extra_response_headers;
  bool page_api_global = true;
  std::span<const std::string_view> icon_files;

  std::string_view authors;
  std::string_view description;
  std::string_view package_name;

  // The default window icon: RGBA, 8 bits per channel, rows from the top.
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  std::span<const std::uint8_t> icon_rgba;
};

// Builds the record from its raw form and the permission table. Fails, with a
// message that names the malformed value, when a URL does not parse, the
// version is not a semantic version, the icon's pixel data does not match its
// size, or the permission table could not be built.
shell::Result<shell::BuildContext> assemble_build_context(const RawBuildContext& raw,
                                                          shell::Result<shell::GrantTable> grants);

} // namespace quilby::config
