// quilby-gen-grants: writes the C++ source of the permission table
// (quilby::config::create_grant_table) from the access sets.
//
//   quilby-gen-grants --production-origin <origin> --staging-origin <origin>
//       --out <file.cpp> <access-set.json>...
//
// An access set is a JSON object:
//
//   {
//     "identifier": "portal-pages",         unique, [a-z0-9-]+
//     "windows": ["main"],                  glob patterns of window labels
//     "webviews": [],                       glob patterns of web-view labels
//     "local": true,                        admits local pages
//     "remote": ["{production-origin}"],    remote URL patterns, in order
//     "permissions": ["event:default"]      "<group>:default" or operation names
//   }
//
// The placeholders "{production-origin}" and "{staging-origin}" in remote
// patterns are replaced by the given origins. The sets are taken in the order
// of their identifiers; for each set and each operation it grants, one grant
// per origin condition is written: first a local grant (when the set admits
// local pages), then one remote grant per pattern, in the set's order. A text
// with any character outside letters, digits and "._-:/" is written as
// escaped bytes, so no value can change the generated code. Unknown keys, groups, operations and placeholders stop the build.
// Whether a pattern compiles is checked when the program builds its table.

#include "shell/builtins_catalog.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using nlohmann::json;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AccessSet {
  std::string file;
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote;
  std::vector<std::string> operations;
};

struct Options {
  std::string production_origin;
  std::string staging_origin;
  std::string out;
  std::vector<std::string> sets;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure("missing value after " + std::string(arg));
      return argv[++i];
    };
    if (arg == "--production-origin") {
      options.production_origin = value();
    } else if (arg == "--staging-origin") {
      options.staging_origin = value();
    } else if (arg == "--out") {
      options.out = value();
    } else if (arg.starts_with("--")) {
      throw Failure("unknown option " + std::string(arg));
    } else {
      options.sets.emplace_back(arg);
    }
  }
  if (options.production_origin.empty() || options.staging_origin.empty() || options.out.empty() ||
      options.sets.empty()) {
    throw Failure("usage: quilby-gen-grants --production-origin <origin> --staging-origin <origin> "
                  "--out <file.cpp> <access-set.json>...");
  }
  return options;
}

std::vector<std::string> string_list(const json& set, const std::string& file, const char* key) {
  const json& value = set.at(key);
  if (!value.is_array()) throw Failure(file + ": \"" + key + "\" must be an array of strings");
  std::vector<std::string> list;
  for (const json& item : value) {
    if (!item.is_string()) throw Failure(file + ": \"" + key + "\" must be an array of strings");
    list.push_back(item.get<std::string>());
  }
  return list;
}

std::string substitute(std::string text, const Options& options, const std::string& file) {
  const std::pair<std::string_view, const std::string*> placeholders[] = {
      {"{production-origin}", &options.production_origin},
      {"{staging-origin}", &options.staging_origin},
  };
  for (const auto& [name, value] : placeholders) {
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value->size())) {
      text.replace(at, name.size(), *value);
    }
  }
  if (text.find('{') != std::string::npos || text.find('}') != std::string::npos) {
    throw Failure(file + ": unknown placeholder in the remote pattern \"" + text + "\"");
  }
  return text;
}

std::vector<std::string> expand(const std::vector<std::string>& permissions,
                                const std::string& file) {
  std::vector<std::string> operations;
  auto add = [&](std::string_view op) {
    if (std::ranges::find(operations, op) == operations.end()) operations.emplace_back(op);
  };
  for (const std::string& permission : permissions) {
    if (permission.ends_with(":default")) {
      std::string_view group = std::string_view(permission).substr(0, permission.size() - 8);
      auto found = std::ranges::find(quilby::shell::BUILTIN_GROUPS, group,
                                     &quilby::shell::BuiltinGroup::name);
      if (found == quilby::shell::BUILTIN_GROUPS.end()) {
        throw Failure(file + ": unknown permission group \"" + permission + "\"");
      }
      for (std::size_t i = found->first; i < found->first + found->count; ++i) {
        add(quilby::shell::BUILTIN_OPERATIONS[i]);
      }
    } else if (quilby::shell::is_builtin_operation(permission)) {
      add(permission);
    } else {
      throw Failure(file + ": unknown operation \"" + permission + "\"");
    }
  }
  return operations;
}

AccessSet read_set(const std::string& file, const Options& options) {
  std::ifstream in(file);
  if (!in) throw Failure(file + ": cannot be read");
  json set = json::parse(in, nullptr, false);
  if (set.is_discarded() || !set.is_object()) throw Failure(file + ": not a JSON object");
  const std::set<std::string> keys = {"identifier", "windows", "webviews", "local", "remote",
                                      "permissions"};
  for (const auto& [key, value] : set.items()) {
    if (!keys.contains(key)) throw Failure(file + ": unknown key \"" + key + "\"");
  }
  for (const std::string& key : keys) {
    if (!set.contains(key)) throw Failure(file + ": missing key \"" + key + "\"");
  }
  AccessSet access;
  access.file = file;
  if (!set["identifier"].is_string()) throw Failure(file + ": \"identifier\" must be a string");
  access.identifier = set["identifier"].get<std::string>();
  if (access.identifier.empty() ||
      !std::ranges::all_of(access.identifier, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      })) {
    throw Failure(file + ": the identifier must be made of a-z, 0-9 and '-'");
  }
  access.windows = string_list(set, file, "windows");
  access.webviews = string_list(set, file, "webviews");
  if (!set["local"].is_boolean()) throw Failure(file + ": \"local\" must be true or false");
  access.local = set["local"].get<bool>();
  for (std::string pattern : string_list(set, file, "remote")) {
    if (pattern.empty()) throw Failure(file + ": a remote pattern is empty");
    access.remote.push_back(substitute(std::move(pattern), options, file));
  }
  access.operations = expand(string_list(set, file, "permissions"), file);
  return access;
}

// A C++ string literal holding the text: as written when it is made of
// letters, digits and "._-:/" only, otherwise each byte escaped.
std::string literal(std::string_view text) {
  const bool plain = std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-' || c == ':' || c == '/';
  });
  if (plain) return "std::string_view(\"" + std::string(text) + "\")";
  constexpr char digits[] = "0123456789abcdef";
  std::string out = "std::string_view(\"";
  for (unsigned char byte : text) {
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
    out += "\" \"";
  }
  out += "\", " + std::to_string(text.size()) + ")";
  return out;
}

std::string generate(std::vector<AccessSet> sets) {
  std::ranges::sort(sets, {}, &AccessSet::identifier);
  for (std::size_t i = 1; i < sets.size(); ++i) {
    if (sets[i].identifier == sets[i - 1].identifier) {
      throw Failure(sets[i].file + ": the identifier \"" + sets[i].identifier +
                    "\" is used by " + sets[i - 1].file + " too");
    }
  }
  std::ostringstream out;
  out << "// Generated by quilby-gen-grants from the access sets; do not edit.\n"
         "#include \"config/build_config.hpp\"\n\n"
         "#include <string_view>\n\n"
         "namespace quilby::config {\n"
         "namespace {\n\n";
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const AccessSet& set = sets[s];
    out << "// " << set.identifier << "\n";
    for (const auto& [name, labels] : {std::pair{"windows", &set.windows},
                                       std::pair{"webviews", &set.webviews}}) {
      out << "constexpr std::string_view set" << s << "_" << name << "[] = {";
      for (const std::string& label : *labels) out << literal(label) << ", ";
      // An empty array is not allowed; the span below takes only the labels.
      out << "std::string_view()};\n";
    }
  }
  out << "\nconstexpr shell::GrantSpec ALLOWED[] = {\n";
  std::size_t count = 0;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const AccessSet& set = sets[s];
    const std::string windows = "{set" + std::to_string(s) + "_windows, " +
                                std::to_string(set.windows.size()) + "}";
    const std::string webviews = "{set" + std::to_string(s) + "_webviews, " +
                                 std::to_string(set.webviews.size()) + "}";
    for (const std::string& op : set.operations) {
      if (set.local) {
        out << "    {" << literal(op) << ", {}, " << windows << ", " << webviews << "},\n";
        ++count;
      }
      for (const std::string& pattern : set.remote) {
        out << "    {" << literal(op) << ", " << literal(pattern) << ", " << windows << ", "
            << webviews << "},\n";
        ++count;
      }
    }
  }
  if (count == 0) out << "    {},\n";
  out << "};\n\n"
         "}  // namespace\n\n"
         "shell::Result<shell::GrantTable> create_grant_table() {\n";
  if (count == 0) {
    out << "  return shell::GrantTable{};\n";
  } else {
    out << "  return shell::GrantTable::compile(ALLOWED);\n";
  }
  out << "}\n\n"
         "}  // namespace quilby::config\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options = parse_options(argc, argv);
    std::vector<AccessSet> sets;
    for (const std::string& file : options.sets) sets.push_back(read_set(file, options));
    const std::string code = generate(std::move(sets));
    std::ofstream file(options.out, std::ios::binary | std::ios::trunc);
    file << code;
    if (!file) throw Failure(options.out + ": cannot be written");
    return 0;
  } catch (const Failure& failure) {
    std::cerr << "quilby-gen-grants: " << failure.what() << "\n";
  } catch (const json::exception& error) {
    std::cerr << "quilby-gen-grants: " << error.what() << "\n";
  }
  return 1;
}
