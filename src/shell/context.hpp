#pragma once
// The record fixed at build time that the shell is built from. The
// application's build generates the code that fills it (see config/).

#include "shell/acl.hpp"
#include "url/url.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quilby::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;

  // Parses "1.0.1", "2.0.0-rc.1+build.5", ...; nullopt when it is not a
  // semantic version.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Where the pages that count as the application's own come from.
struct FrontendFolder {
  std::string path;
};
struct FrontendFiles {
  std::vector<std::string> paths;
};
using FrontendLocation = std::variant<url::Url, FrontendFolder, FrontendFiles>;

struct WindowConfig {
  std::string label;
  std::string url;
};

struct ShellSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  url::Url development_address;
  FrontendLocation frontend_location;
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;
  std::optional<std::string> development_content_security_policy;
  bool freeze_prototypes = false;
  bool local_file_scheme = false;
  std::vector<std::pair<std::string, std::string>> extra_response_headers;
  bool page_api_global = true;
  std::vector<std::string> icon_files;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Decoded RGBA pixels, 8 bits per channel, rows from the top.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct EmbeddedPage {
  std::string path;
  std::string mime_type;
  std::span<const std::uint8_t> bytes;
};

struct BuildContext {
  ShellSettings settings;
  PackageIdentity package;
  Icon default_window_icon;
  std::vector<EmbeddedPage> embedded_pages;
  std::vector<std::string_view> page_api_scripts;
  GrantTable grants;
};

}  // namespace quilby::shell
