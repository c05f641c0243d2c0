// quilby-gen-build-context: writes the C++ source of one build variant's
// build-time record from the application's data file (config/app.json).
//
//   quilby-gen-build-context --data <app.json> --base <dir>
//       --production-origin <origin> --staging-origin <origin>
//       --out <file.cpp> [--depfile <file.d>]
//
// Every text of the "shell" and "package" sections may hold the placeholders
// "{production-origin}" and "{staging-origin}", which are replaced by the
// given origins. Icon paths are relative to --base (the project's root). The
// first PNG file of the icon list is decoded here (with libpng) and stored as
// RGBA pixels, so the program reads nothing from disk at run time. Every text
// is written as escaped bytes, so no value can change the generated code.
//
// The tool checks the data file's structure: unknown or missing keys, wrong
// types, unknown placeholders and an unreadable or wrongly sized icon stop the
// build with a message. Whether the URLs and the version are well formed is
// checked when the program creates its record at start-up.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <png.h>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint32_t ICON_SIZE = 32;

template <class... Parts> std::string cat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

std::string hex_byte(unsigned char byte) {
  constexpr char digits[] = "0123456789abcdef";
  return {digits[byte >> 4], digits[byte & 0xf]};
}

// A failure that stops generation; the text names what is wrong.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  fs::path data;
  fs::path base;
  std::string production_origin;
  std::string staging_origin;
  fs::path out;
  std::optional<fs::path> depfile;
};

Options parse_options(int argc, char** argv) {
  Options options;
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) {
      throw Failure("usage: quilby-gen-build-context --data <json> --base <dir> "
                    "--production-origin <origin> --staging-origin <origin> --out <cpp> "
                    "[--depfile <file>]");
    }
    values[name.substr(2)] = argv[++i];
  }
  auto take = [&](const char* name) -> std::string {
    auto found = values.find(name);
    if (found == values.end()) throw Failure(cat("missing option --", name));
    std::string value = found->second;
    values.erase(found);
    return value;
  };
  options.data = take("data");
  options.base = take("base");
  options.production_origin = take("production-origin");
  options.staging_origin = take("staging-origin");
  options.out = take("out");
  if (values.contains("depfile")) options.depfile = take("depfile");
  if (!values.empty()) throw Failure(cat("unknown option --", values.begin()->first));
  return options;
}

// Every "{name}" in a text of the data file must be one of the two origin
// placeholders, so that a misspelt placeholder cannot reach the program.
void check_placeholders(const std::string& text, std::string_view where) {
  static const std::regex token(R"(\{[a-z][a-z0-9-]*\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token);
       it != std::sregex_iterator(); ++it) {
    std::string found = it->str();
    if (found != "{production-origin}" && found != "{staging-origin}") {
      throw Failure(cat(where, ": unknown placeholder ", found));
    }
  }
}

// Replaces the origin placeholders with the variant's origins, in one pass,
// so that an origin is never searched for placeholders itself.
std::string substitute(std::string_view text, const Options& options) {
  const std::pair<std::string_view, std::string_view> tokens[] = {
      {"{production-origin}", options.production_origin},
      {"{staging-origin}", options.staging_origin},
  };
  std::string out;
  while (!text.empty()) {
    bool replaced = false;
    for (auto [token, value] : tokens) {
      if (text.starts_with(token)) {
        out += value;
        text.remove_prefix(token.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

// Reads one section of the data file, refusing keys it does not know.
class Section {
public:
  Section(const json& object, std::string path) : m_object(object), m_path(std::move(path)) {
    if (!m_object.is_object()) throw Failure(cat(m_path, ": expected an object"));
  }

  const json* find(const std::string& key) {
    m_seen.insert(key);
    auto it = m_object.find(key);
    return it == m_object.end() ? nullptr : &*it;
  }
  const json& require(const std::string& key) {
    const json* value = find(key);
    if (!value) throw Failure(cat(m_path, ": missing key \"", key, "\""));
    return *value;
  }
  std::string where(const std::string& key) const { return m_path + "." + key; }

  // Call after all keys were read.
  void finish() const {
    for (const auto& [key, value] : m_object.items()) {
      if (!m_seen.contains(key)) throw Failure(cat(m_path, ": unknown key \"", key, "\""));
    }
  }

private:
  const json& m_object;
  std::string m_path;
  std::set<std::string> m_seen;
};

std::string text_of(const json& value, const std::string& where, const Options& options) {
  if (!value.is_string()) throw Failure(cat(where, ": expected a string"));
  std::string text = value.get<std::string>();
  check_placeholders(text, where);
  return substitute(text, options);
}

std::optional<std::string> optional_text(Section& section, const std::string& key,
                                         const Options& options) {
  const json* value = section.find(key);
  if (!value || value->is_null()) return std::nullopt;
  return text_of(*value, section.where(key), options);
}

bool flag(Section& section, const std::string& key, bool fallback) {
  const json* value = section.find(key);
  if (!value) return fallback;
  if (!value->is_boolean()) throw Failure(cat(section.where(key), ": expected true or false"));
  return value->get<bool>();
}

const json& array_of(Section& section, const std::string& key, bool required) {
  static const json empty = json::array();
  const json* value = required ? &section.require(key) : section.find(key);
  if (!value) return empty;
  if (!value->is_array()) throw Failure(cat(section.where(key), ": expected an array"));
  return *value;
}

struct Record {
  std::string product_name, version, identifier, development_address, frontend_url;
  std::vector<std::pair<std::string, std::string>> windows;
  std::optional<std::string> csp, development_csp;
  bool freeze_prototypes = false;
  bool local_file_scheme = false;
  std::vector<std::pair<std::string, std::string>> headers;
  bool page_api_global = true;
  std::vector<std::string> icon_files;
  std::string authors, description, package_name;
  fs::path icon_path;
  std::vector<std::uint8_t> icon_rgba;
};

Record read_record(const json& document, const Options& options) {
  Record record;
  Section top(document, "(top)");

  Section shell(top.require("shell"), "shell");
  record.product_name =
      text_of(shell.require("product_name"), shell.where("product_name"), options);
  record.version = text_of(shell.require("version"), shell.where("version"), options);
  record.identifier = text_of(shell.require("identifier"), shell.where("identifier"), options);
  record.development_address =
      text_of(shell.require("development_address"), shell.where("development_address"), options);

  Section frontend(shell.require("frontend_location"), shell.where("frontend_location"));
  if (frontend.find("folder") || frontend.find("files")) {
    throw Failure(cat(shell.where("frontend_location"),
                      ": only a URL frontend location is supported (the application "
                      "embeds no pages)"));
  }
  record.frontend_url = text_of(frontend.require("url"), frontend.where("url"), options);
  frontend.finish();

  std::size_t index = 0;
  for (const json& window : array_of(shell, "windows", false)) {
    Section entry(window, cat("shell.windows[", index++, "]"));
    std::string label = text_of(entry.require("label"), entry.where("label"), options);
    std::string url = text_of(entry.require("url"), entry.where("url"), options);
    entry.finish();
    record.windows.emplace_back(std::move(label), std::move(url));
  }
  record.csp = optional_text(shell, "content_security_policy", options);
  record.development_csp = optional_text(shell, "development_content_security_policy", options);
  record.freeze_prototypes = flag(shell, "freeze_prototypes", false);
  record.local_file_scheme = flag(shell, "local_file_scheme", false);
  index = 0;
  for (const json& header : array_of(shell, "extra_response_headers", false)) {
    Section entry(header, cat("shell.extra_response_headers[", index++, "]"));
    std::string name = text_of(entry.require("name"), entry.where("name"), options);
    std::string value = text_of(entry.require("value"), entry.where("value"), options);
    entry.finish();
    record.headers.emplace_back(std::move(name), std::move(value));
  }
  record.page_api_global = flag(shell, "page_api_global", true);
  index = 0;
  for (const json& file : array_of(shell, "icon_files", true)) {
    record.icon_files.push_back(text_of(file, cat("shell.icon_files[", index++, "]"), options));
  }
  shell.finish();

  Section package(top.require("package"), "package");
  record.authors = text_of(package.require("authors"), package.where("authors"), options);
  record.description =
      text_of(package.require("description"), package.where("description"), options);
  record.package_name =
      text_of(package.require("package_name"), package.where("package_name"), options);
  package.finish();

  // The bundle section describes the macOS bundle; the build reads it itself.
  if (!top.require("bundle").is_object()) throw Failure("bundle: expected an object");
  top.finish();

  for (const std::string& file : record.icon_files) {
    if (fs::path(file).extension() == ".png") {
      record.icon_path = options.base / file;
      break;
    }
  }
  if (record.icon_path.empty())
    throw Failure("shell.icon_files: no PNG file for the default window icon");
  return record;
}

// Decodes the PNG to straight (not premultiplied) 8-bit RGBA, rows from the
// top.
std::vector<std::uint8_t> decode_icon(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    throw Failure(cat(path.string(), ": cannot read the PNG file: ", image.message));
  }
  if (image.width != ICON_SIZE || image.height != ICON_SIZE) {
    png_image_free(&image);
    throw Failure(cat(path.string(), ": the default window icon must be ", ICON_SIZE, " x ",
                      ICON_SIZE, " pixels, not ", image.width, " x ", image.height));
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    throw Failure(cat(path.string(), ": cannot decode the PNG file: ", message));
  }
  return pixels;
}

// A C++ expression for the text: a string_view over a literal in which every
// byte is a hex escape.
std::string literal(std::string_view text) {
  if (text.empty()) return "std::string_view{}";
  std::string out = "std::string_view{\"";
  for (unsigned char c : text)
    out += "\\x" + hex_byte(c);
  out += cat("\", ", text.size(), "}");
  return out;
}

std::string optional_literal(const std::optional<std::string>& text) {
  return text ? literal(*text) : "std::nullopt";
}

std::string generate(const Record& record, const Options& options) {
  std::ostringstream out;
  out << "// Generated by quilby-gen-build-context from " << options.data.filename().string()
      << "; do not edit.\n"
      << "#include \"config/build_config.hpp\"\n"
      << "#include \"config/record.hpp\"\n\n"
      << "#include <cstdint>\n#include <optional>\n#include <span>\n#include <string_view>\n\n"
      << "namespace quilby::config {\n"
      << "namespace {\n\n";

  out << "constexpr std::string_view ICON_FILES[] = {\n";
  for (const std::string& file : record.icon_files)
    out << "    " << literal(file) << ",\n";
  out << "};\n\n";

  if (!record.windows.empty()) {
    out << "constexpr RawWindow WINDOWS[] = {\n";
    for (const auto& [label, url] : record.windows) {
      out << "    {" << literal(label) << ", " << literal(url) << "},\n";
    }
    out << "};\n\n";
  }
  if (!record.headers.empty()) {
    out << "constexpr RawHeader HEADERS[] = {\n";
    for (const auto& [name, value] : record.headers) {
      out << "    {" << literal(name) << ", " << literal(value) << "},\n";
    }
    out << "};\n\n";
  }

  out << "// Decoded from " << fs::path(record.icon_path).filename().string() << ": " << ICON_SIZE
      << " x " << ICON_SIZE << " RGBA, rows from the top.\n"
      << "constexpr std::uint8_t ICON_RGBA[" << record.icon_rgba.size() << "] = {";
  for (std::size_t i = 0; i < record.icon_rgba.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << "0x" << hex_byte(record.icon_rgba[i]) << ",";
  }
  out << "\n};\n\n";

  out << "constexpr RawBuildContext RAW = {\n"
      << "    .product_name = " << literal(record.product_name) << ",\n"
      << "    .version = " << literal(record.version) << ",\n"
      << "    .identifier = " << literal(record.identifier) << ",\n"
      << "    .development_address = " << literal(record.development_address) << ",\n"
      << "    .frontend_url = " << literal(record.frontend_url) << ",\n"
      << "    .windows = " << (record.windows.empty() ? "{}" : "WINDOWS") << ",\n"
      << "    .content_security_policy = " << optional_literal(record.csp) << ",\n"
      << "    .development_content_security_policy = " << optional_literal(record.development_csp)
      << ",\n"
      << "    .freeze_prototypes = " << (record.freeze_prototypes ? "true" : "false") << ",\n"
      << "    .local_file_scheme = " << (record.local_file_scheme ? "true" : "false") << ",\n"
      << "    .extra_response_headers = " << (record.headers.empty() ? "{}" : "HEADERS") << ",\n"
      << "    .page_api_global = " << (record.page_api_global ? "true" : "false") << ",\n"
      << "    .icon_files = ICON_FILES,\n"
      << "    .authors = " << literal(record.authors) << ",\n"
      << "    .description = " << literal(record.description) << ",\n"
      << "    .package_name = " << literal(record.package_name) << ",\n"
      << "    .icon_width = " << ICON_SIZE << ",\n"
      << "    .icon_height = " << ICON_SIZE << ",\n"
      << "    .icon_rgba = ICON_RGBA,\n"
      << "};\n\n"
      << "}  // namespace\n\n";

  out << "extern const std::string_view PRODUCTION_ORIGIN;\n"
      << "const std::string_view PRODUCTION_ORIGIN = " << literal(options.production_origin)
      << ";\n"
      << "extern const std::string_view STAGING_ORIGIN;\n"
      << "const std::string_view STAGING_ORIGIN = " << literal(options.staging_origin) << ";\n\n"
      << "shell::Result<shell::BuildContext> create_build_context() {\n"
      << "  return assemble_build_context(RAW, create_grant_table());\n"
      << "}\n\n"
      << "}  // namespace quilby::config\n";
  return out.str();
}

// Writes the file only when its content changes, so that an unchanged record
// does not make everything that links it rebuild.
void write_if_changed(const fs::path& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == content) return;
    }
  }
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw Failure(cat(temporary.string(), ": cannot write"));
  }
  fs::rename(temporary, path);
}

std::string depfile_path(const fs::path& path) {
  std::string text = fs::absolute(path).lexically_normal().string();
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  try {
    Options options = parse_options(argc, argv);
    std::ifstream in(options.data, std::ios::binary);
    if (!in) throw Failure(cat(options.data.string(), ": cannot open"));
    json document;
    try {
      document = json::parse(in);
    } catch (const json::exception& error) {
      throw Failure(cat(options.data.string(), ": not valid JSON: ", error.what()));
    }
    Record record;
    try {
      record = read_record(document, options);
    } catch (const Failure& error) {
      throw Failure(cat(options.data.string(), ": ", error.what()));
    }
    record.icon_rgba = decode_icon(record.icon_path);

    write_if_changed(options.out, generate(record, options));
    if (options.depfile) {
      std::string deps = depfile_path(options.out) + ": " + depfile_path(options.data) + " " +
                         depfile_path(record.icon_path) + "\n";
      write_if_changed(*options.depfile, deps);
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "quilby-gen-build-context: " << error.what() << "\n";
    return 1;
  }
}
