/*
 * Turns the generator's raw text record into a BuildContext: it copies the settings, parses the
 * development address, the frontend location and the version, takes over the permission table,
 * checks the icon's pixel data against its size, and fixes the embedded pages and page scripts.
 * The checks run in that order and the first failure returns its error, so a record with several
 * faults reports only the first.
 */
#include "config/record.hpp"

#include "shell/bridge.hpp"

#include <sstream>
#include <utility>

namespace quilby::config {
namespace {

// Streams every part through one ostringstream, so sizes and widths become decimal text in the
// error messages.
template <class... Parts> std::string cat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

shell::Result<url::Url> parse_url(std::string_view what, std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) {
    // The message quotes the value, as in: the frontend location "x" is not a valid URL, followed
    // by the parser's error name.
    return shell::make_error(cat("the ", what, " \"", text,
                                 "\" is not a valid URL: ", url::name(parsed.error())));
  }
  return *std::move(parsed);
}

} // namespace

shell::Result<shell::BuildContext> assemble_build_context(const RawBuildContext& raw,
                                                          shell::Result<shell::GrantTable> grants) {
  shell::BuildContext context;

  shell::ShellSettings& settings = context.settings;
  settings.product_name = raw.product_name;
  settings.version = raw.version;
  settings.identifier = raw.identifier;
  auto development_address = parse_url("development address", raw.development_address);
  if (!development_address) return std::unexpected(development_address.error());
  settings.development_address = *std::move(development_address);
  auto frontend = parse_url("frontend location", raw.frontend_url);
  if (!frontend) return std::unexpected(frontend.error());
  settings.frontend_location = *std::move(frontend);
  // Window addresses are copied as text and are not parsed here.
  for (const RawWindow& window : raw.windows) {
    settings.windows.push_back({std::string(window.label), std::string(window.url)});
  }
  if (raw.content_security_policy) settings.content_security_policy = *raw.content_security_policy;
  if (raw.development_content_security_policy) {
    settings.development_content_security_policy = *raw.development_content_security_policy;
  }
  settings.freeze_prototypes = raw.freeze_prototypes;
  settings.local_file_scheme = raw.local_file_scheme;
  for (const RawHeader& header : raw.extra_response_headers) {
    settings.extra_response_headers.emplace_back(header.name, header.value);
  }
  settings.page_api_global = raw.page_api_global;
  settings.icon_files.assign(raw.icon_files.begin(), raw.icon_files.end());

  // settings.version keeps the raw text; the parsed version goes only into the package identity.
  auto version = shell::SemVer::parse(raw.version);
  if (!version) {
    return shell::make_error(
        cat("the version \"", raw.version, "\" is not a semantic version"));
  }
  context.package = shell::PackageIdentity{
      .name = std::string(raw.product_name),
      .version = *std::move(version),
      .authors = std::string(raw.authors),
      .description = std::string(raw.description),
      .package_name = std::string(raw.package_name),
  };

  if (!grants) {
    return shell::make_error(cat("the permission table: ", grants.error().message));
  }
  context.grants = *std::move(grants);

  // Widened to 64 bits before multiplying, so large sizes cannot wrap: a 32 x 32 icon needs 4096
  // bytes. A zero width or height is refused even though its expected size of 0 would match an
  // empty span.
  std::uint64_t expected = std::uint64_t{raw.icon_width} * raw.icon_height * 4;
  if (raw.icon_width == 0 || raw.icon_height == 0 || raw.icon_rgba.size() != expected) {
    return shell::make_error(cat("the default window icon holds ", raw.icon_rgba.size(),
                                 " bytes, which is not ", raw.icon_width, " x ", raw.icon_height,
                                 " RGBA pixels"));
  }
  context.default_window_icon = shell::Icon{
      .width = raw.icon_width,
      .height = raw.icon_height,
      .rgba = raw.icon_rgba,
  };

  // The application embeds no pages: the shell's private content scheme
  // serves no files.
  context.embedded_pages.clear();

  // The shell's page-side API library: the global object `quilby`.
  context.page_api_scripts = {shell::page_api_script()};

  return context;
}

} // namespace quilby::config
