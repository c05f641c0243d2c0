// Runs the web-platform-tests URL-pattern data (urlpatterntestdata.json) through
// UrlPattern, checking what the data's own harness checks: that construction
// fails or succeeds, the normalised pattern string of every component, test()
// and the groups that exec() returns.
//
// A case is out of scope when its pattern uses a regular-expression feature
// that UrlPattern refuses as unsupported; every other case is in scope and must
// pass. The summary line reads
//   urlpatterntestdata: N in scope (P passed, F failed), M out of scope
// followed by the out-of-scope reasons with their counts, and by every failure.
//
// Usage: url_pattern_conformance_test [PATH]. Without PATH the file named by the
// environment variable QUILBY_WPT_URLPATTERNTESTDATA is read, and without that
// the repository's copy. The exit status is 0 only when no case in scope fails.

#include "url/url_pattern.hpp"
#include "wpt_json.hpp"

#include <array>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using nlohmann::json;
using quilby::url::PatternError;
using quilby::url::PatternResult;
using quilby::url::Url;
using quilby::url::UrlPattern;
using quilby::url::UrlPatternComponentResult;
using quilby::url::UrlPatternInit;
using quilby::url::UrlPatternResult;

constexpr std::array<std::string_view, 8> kComponents = {
    "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

// A script argument: a string, or a dictionary. Other values reach the API
// through JavaScript's string conversion, which the harness relies on too.
using Argument = std::variant<std::string, json>;

std::string to_script_string(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return "[object Object]";
  if (value.is_null()) return "null";
  return value.dump();
}

UrlPatternInit to_init(const json& object) {
  UrlPatternInit init;
  const auto take = [&](const char* key, std::optional<std::string>& out) {
    if (object.contains(key)) out = to_script_string(object.at(key));
  };
  take("protocol", init.protocol);
  take("username", init.username);
  take("password", init.password);
  take("hostname", init.hostname);
  take("port", init.port);
  take("pathname", init.pathname);
  take("search", init.search);
  take("hash", init.hash);
  take("baseURL", init.base_url);
  return init;
}

// new URLPattern(...pattern): the overloads (input, baseURL, options) and
// (input, options), with input a string or a dictionary.
PatternResult<UrlPattern> construct(const json& args) {
  const json input = args.empty() ? json::object() : args[0];
  std::optional<std::string> base_url;
  bool ignore_case = false;
  const auto read_options = [&](const json& options) {
    if (options.is_object() && options.contains("ignoreCase"))
      ignore_case = options.at("ignoreCase").get<bool>();
  };
  if (args.size() == 2) {
    if (args[1].is_object()) {
      read_options(args[1]);
    } else {
      base_url = to_script_string(args[1]);
    }
  } else if (args.size() >= 3) {
    base_url = to_script_string(args[1]);
    read_options(args[2]);
  }
  if (input.is_object()) return UrlPattern::compile(to_init(input), base_url, ignore_case);
  return UrlPattern::compile(to_script_string(input), base_url, ignore_case);
}

// pattern.exec(...inputs): nullopt for no match; an error when the call itself
// is refused.
PatternResult<std::optional<UrlPatternResult>> execute(const UrlPattern& pattern,
                                                       const json& inputs) {
  const json input = inputs.empty() ? json::object() : inputs[0];
  std::optional<std::string> base_url;
  if (inputs.size() >= 2) base_url = to_script_string(inputs[1]);
  if (input.is_object()) return pattern.exec(to_init(input), base_url);
  return pattern.exec(to_script_string(input), base_url);
}

PatternResult<bool> run_test(const UrlPattern& pattern, const json& inputs) {
  const json input = inputs.empty() ? json::object() : inputs[0];
  std::optional<std::string> base_url;
  if (inputs.size() >= 2) base_url = to_script_string(inputs[1]);
  if (input.is_object()) return pattern.test(to_init(input), base_url);
  return pattern.test(to_script_string(input), base_url);
}

const std::string& pattern_string(const UrlPattern& pattern, std::string_view component) {
  if (component == "protocol") return pattern.protocol();
  if (component == "username") return pattern.username();
  if (component == "password") return pattern.password();
  if (component == "hostname") return pattern.hostname();
  if (component == "port") return pattern.port();
  if (component == "pathname") return pattern.pathname();
  if (component == "search") return pattern.search();
  return pattern.hash();
}

const UrlPatternComponentResult& component_result(const UrlPatternResult& result,
                                                  std::string_view component) {
  if (component == "protocol") return result.protocol;
  if (component == "username") return result.username;
  if (component == "password") return result.password;
  if (component == "hostname") return result.hostname;
  if (component == "port") return result.port;
  if (component == "pathname") return result.pathname;
  if (component == "search") return result.search;
  return result.hash;
}

bool in_list(const json& entry, const char* key, std::string_view component) {
  if (!entry.contains(key) || !entry.at(key).is_array()) return false;
  for (const json& item : entry.at(key))
    if (item.is_string() && item.get<std::string>() == component) return true;
  return false;
}

bool truthy_string(const json& object, std::string_view key) {
  const std::string k(key);
  return object.is_object() && object.contains(k) && object.at(k).is_string() &&
         !object.at(k).get<std::string>().empty();
}

// The pattern string the harness expects when the data does not give one: the
// dictionary's own value, a wildcard when an earlier component is given, the
// base URL's value, or a wildcard.
std::string expected_pattern_string(const json& entry, std::string_view component) {
  if (in_list(entry, "exactly_empty_components", component)) return "";
  const json& args = entry.at("pattern");
  const json first = args.empty() ? json() : args[0];
  std::optional<Url> base;
  if (first.is_object() && truthy_string(first, "baseURL")) {
    if (auto parsed = Url::parse(first.at("baseURL").get<std::string>())) base = *parsed;
  } else if (args.size() > 1 && args[1].is_string()) {
    if (auto parsed = Url::parse(args[1].get<std::string>())) base = *parsed;
  }
  static const std::map<std::string_view, std::vector<std::string>> kEarlier = {
      {"protocol", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"username", {}},
      {"password", {}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
  };
  if (first.is_object() && truthy_string(first, component))
    return first.at(std::string(component)).get<std::string>();
  if (first.is_object()) {
    for (const std::string& earlier : kEarlier.at(component))
      if (first.contains(earlier)) return "*";
  }
  if (base && component != "username" && component != "password") {
    if (component == "protocol") return base->scheme();
    if (component == "hostname") return base->hostname();
    if (component == "port") return base->port();
    if (component == "pathname") return base->pathname();
    if (component == "search") return base->search().empty() ? "" : base->search().substr(1);
    return base->hash().empty() ? "" : base->hash().substr(1);
  }
  return "*";
}

std::string show_groups(const std::map<std::string, std::optional<std::string>>& groups) {
  json out = json::object();
  for (const auto& [name, value] : groups)
    out[name] = value ? json(*value) : json();
  return out.dump();
}

// Compares one component of an exec() result with the data. Returns a
// description of the difference, or nothing.
std::optional<std::string> compare_component(const json& entry, const json& expected_match,
                                             const UrlPatternResult& result,
                                             std::string_view component) {
  std::string expected_input;
  std::map<std::string, std::optional<std::string>> expected_groups;
  const std::string key(component);
  if (expected_match.contains(key) && !expected_match.at(key).is_null()) {
    const json& object = expected_match.at(key);
    expected_input = object.value("input", "");
    if (object.contains("groups")) {
      for (const auto& [name, value] : object.at("groups").items())
        expected_groups[name] =
            value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
    }
  } else if (!in_list(entry, "exactly_empty_components", component)) {
    expected_groups["0"] = "";
  }
  const UrlPatternComponentResult& actual = component_result(result, component);
  std::map<std::string, std::optional<std::string>> actual_groups(actual.groups.begin(),
                                                                  actual.groups.end());
  if (actual.input != expected_input)
    return key + ".input is \"" + actual.input + "\", expected \"" + expected_input + "\"";
  if (actual_groups != expected_groups)
    return key + ".groups are " + show_groups(actual_groups) + ", expected " +
           show_groups(expected_groups);
  return std::nullopt;
}

struct Tally {
  int passed = 0;
  int failed = 0;
  int out_of_scope = 0;
  std::map<std::string, int> reasons;
  std::vector<std::string> failures;
};

// Runs one case. Returns the failure description, "" for a pass, or nullopt
// when the case is out of scope (the reason is counted).
std::optional<std::string> run_case(const json& entry, Tally& tally) {
  const auto out_of_scope = [&](const PatternError& error) -> std::optional<std::string> {
    ++tally.reasons[error.message];
    return std::nullopt;
  };
  const auto compiled = construct(entry.at("pattern"));
  const json expected_obj = entry.value("expected_obj", json());
  if (expected_obj.is_string() && expected_obj.get<std::string>() == "error") {
    if (compiled) return "compiled, but the data expects an error";
    if (compiled.error().kind == PatternError::Kind::Unsupported)
      return out_of_scope(compiled.error());
    return "";
  }
  if (!compiled) {
    if (compiled.error().kind == PatternError::Kind::Unsupported)
      return out_of_scope(compiled.error());
    return "did not compile: " + compiled.error().describe();
  }
  const UrlPattern& pattern = *compiled;
  for (const std::string_view component : kComponents) {
    const std::string key(component);
    const std::string expected =
        expected_obj.is_object() && expected_obj.contains(key) && expected_obj.at(key).is_string()
            ? expected_obj.at(key).get<std::string>()
            : expected_pattern_string(entry, component);
    if (pattern_string(pattern, component) != expected)
      return "pattern string " + key + " is \"" + pattern_string(pattern, component) +
             "\", expected \"" + expected + "\"";
  }
  if (!entry.contains("inputs")) return "";
  const json& inputs = entry.at("inputs");
  const json expected_match = entry.value("expected_match", json());
  if (expected_match.is_string() && expected_match.get<std::string>() == "error") {
    if (run_test(pattern, inputs)) return "test() succeeded, but the data expects an error";
    if (execute(pattern, inputs)) return "exec() succeeded, but the data expects an error";
    return "";
  }
  const auto tested = run_test(pattern, inputs);
  if (!tested) return "test() failed: " + tested.error().describe();
  const bool should_match = expected_match.is_object();
  if (*tested != should_match) return should_match ? "test() is false" : "test() is true";
  const auto executed = execute(pattern, inputs);
  if (!executed) return "exec() failed: " + executed.error().describe();
  if (executed->has_value() != should_match)
    return should_match ? "exec() found no match" : "exec() found a match";
  if (!should_match) return "";
  for (const std::string_view component : kComponents) {
    if (auto difference = compare_component(entry, expected_match, **executed, component))
      return "exec() " + *difference;
  }
  return "";
}

} // namespace

int main(int argc, char** argv) {
  std::string path = std::string(QUILBY_WPT_DIR) + "/urlpatterntestdata.json";
  if (const char* env = std::getenv("QUILBY_WPT_URLPATTERNTESTDATA"); env && *env) path = env;
  if (argc > 1) path = argv[1];

  json data;
  try {
    data = quilby::url::wpt::load(path);
  } catch (const std::exception& e) {
    std::cerr << "url_pattern_conformance_test: " << e.what() << "\n";
    return 2;
  }
  if (!data.is_array()) {
    std::cerr << "url_pattern_conformance_test: " << path << " does not hold an array\n";
    return 2;
  }

  Tally tally;
  int index = -1;
  for (const json& entry : data) {
    ++index;
    if (!entry.is_object() || !entry.contains("pattern")) continue;
    std::optional<std::string> outcome;
    try {
      outcome = run_case(entry, tally);
    } catch (const json::exception& e) {
      outcome = std::string("unreadable case: ") + e.what();
    }
    if (!outcome) {
      ++tally.out_of_scope;
    } else if (outcome->empty()) {
      ++tally.passed;
    } else {
      ++tally.failed;
      json shown = json::object();
      shown["pattern"] = entry.at("pattern");
      if (entry.contains("inputs")) shown["inputs"] = entry.at("inputs");
      tally.failures.push_back("#" + std::to_string(index) + " " + shown.dump() + ": " + *outcome);
    }
  }

  std::cout << "urlpatterntestdata: " << tally.passed + tally.failed << " in scope ("
            << tally.passed << " passed, " << tally.failed << " failed), " << tally.out_of_scope
            << " out of scope\n";
  if (!tally.reasons.empty()) {
    std::cout << "out of scope, by reason:\n";
    for (const auto& [reason, count] : tally.reasons)
      std::cout << "  " << count << "  " << reason << "\n";
  }
  for (const std::string& failure : tally.failures)
    std::cout << "FAIL " << failure << "\n";
  std::cout << "data: " << path << "\n";
  return tally.failed == 0 ? 0 : 1;
}
