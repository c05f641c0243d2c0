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

// Some fields are read from config/app.json and kept, but nothing in the
// shell acts on them yet; each says so beside it.
struct ShellSettings {
  std::string product_name;
  std::string version;  // not read: app.version answers PackageIdentity::version
  std::string identifier;
  url::Url development_address;  // not acted on
  FrontendLocation frontend_location;
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;              // not applied to any page
  std::optional<std::string> development_content_security_policy;  // not applied to any page
  bool freeze_prototypes = false;  // not acted on
  bool local_file_scheme = false;  // not acted on
  std::vector<std::pair<std::string, std::string>> extra_response_headers;  // not added to any response
  bool page_api_global = true;
  std::vector<std::string> icon_files;  // read by the generator only, for default_window_icon
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;       // not read
  std::string description;   // not read
  std::string package_name;  // not read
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
  std::vector<EmbeddedPage> embedded_pages;  // never filled (the generator embeds no page) nor served
  std::vector<std::string_view> page_api_scripts;
  GrantTable grants;
};

}  // namespace quilby::shell
