#include "manifest_check.hpp"

#include "objc/encoding.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <utility>

namespace quilby::objc::manifest_check {

namespace {

// -- Text helpers ------------------------------------------------------------

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  // Text that is all whitespace leaves begin equal to end, so an empty string comes back rather
  // than a single space.
  return std::string(text.substr(begin, end - begin));
}

// Letters, digits and the underscore, the characters that may continue a C++ name.
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_identifier(std::string_view text) {
  // A leading digit rejects "1a", while "a_b1" passes; reserved words such as "return" also pass,
  // since only the character classes are tested.
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(), is_word);
}

// Every colon counts, so "initWithFrame:style:" gives 2 and a selector that takes no arguments
// gives 0; callers compare this with a parameter count.
std::size_t colons(std::string_view selector) {
  return static_cast<std::size_t>(std::count(selector.begin(), selector.end(), ':'));
}

int line_of(std::string_view text, std::size_t offset) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// Produces "path:line" for a Problem. The offsets come from the comment-free copy, which keeps
// every newline, so the line matches the file as written.
std::string where(const SourceFile& file, std::string_view text, std::size_t offset) {
  return file.path + ":" + std::to_string(line_of(text, offset));
}

// Skips a string or character literal starting at `i` (at its quote);
// returns the index after it.
std::size_t skip_literal(std::string_view text, std::size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the literal. For
  // `"a\"b" x` with i at 0, the scan passes the escaped quote and returns 6, the space.
  const char quote = text[i];
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  // An unterminated literal runs to the end, which makes every caller's loop stop.
  return text.size();
}

// The concatenation of the string literals that make up `text`, or nullopt
// when it holds anything else.
std::optional<std::string> literal_value(std::string_view text) {
  // Adjacent literals join, so `"init" "With:"` gives "initWith:". Escapes are kept as written,
  // not decoded.
  std::string value;
  std::size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    if (text[i] != '"') return std::nullopt;
    const std::size_t end = skip_literal(text, i);
    // A lone quote at the very end yields a length of 1 and is refused.
    if (end > text.size() || end - i < 2) return std::nullopt;
    value.append(text.substr(i + 1, end - i - 2));
    any = true;
    i = end;
  }
  // Empty or all-whitespace text holds no literal and gives nullopt, never an empty selector.
  if (!any) return std::nullopt;
  return value;
}

// From the opening bracket at `open`, the index of its closing partner, or
// npos. Literals are skipped; (), [] and {} nest.
std::size_t closing(std::string_view text, std::size_t open) {
  // Depth starts at 0 and the bracket at `open` raises it to 1; only the depth counts, so the
  // kinds of opening and closing brackets are not matched against each other.
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // The minus one makes up for the loop's own increment, so scanning resumes just after the
      // literal.
      i = skip_literal(text, i) - 1;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// The top-level comma-separated parts of `text` (template or call arguments).
std::vector<std::string> split_arguments(std::string_view text) {
  // Unlike closing, angle brackets nest here too, so `std::map<int, int>` stays one template
  // argument.
  std::vector<std::string> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = skip_literal(text, i) - 1;
    } else if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}' || c == '>') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string last = trim(text.substr(start));
  // Empty text gives no parts, so a call with no arguments has zero; "a," gives {"a", ""} because
  // a trailing part is kept once any comma split the text.
  if (!last.empty() || !parts.empty()) parts.push_back(std::move(last));
  return parts;
}

// The call arguments of a call whose '(' is at `open`, and the index of ')'.
std::optional<std::pair<std::vector<std::string>, std::size_t>> call_arguments(
    std::string_view text, std::size_t open) {
  // An unbalanced '(' gives nullopt; the index of ')' is returned so callers can look at what
  // follows the parameter list.
  const std::size_t close = closing(text, open);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{split_arguments(text.substr(open + 1, close - open - 1)), close};
}

// A type as written, reduced to one spelling: namespaces of the layer and std
// dropped, one space between words, none around '*' and '&'.
std::string normalise_type(std::string_view text) {
  // For "const  objc::id *", the prefix goes first, giving "const  id *", and spacing is then
  // reduced to "const id*".
  std::string type = trim(text);
  // Longer prefixes come before their own tails, so a fully qualified name loses the whole
  // qualifier rather than part of it.
  for (const std::string_view prefix : {"::quilby::objc::", "quilby::objc::", "objc::", "std::"}) {
    for (std::size_t at; (at = type.find(prefix)) != std::string::npos;) {
      // A prefix glued to a word before it, as in "mystd::", belongs to another name, and removal
      // of that prefix stops there.
      if (at > 0 && is_word(type[at - 1])) break;
      type.erase(at, prefix.size());
    }
  }
  std::string out;
  bool space = false;
  for (const char c : type) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (c == '*' || c == '&') {
      out.push_back(c);
      space = false;
      continue;
    }
    // A single space is written only between two word tokens and never next to '*' or '&', so
    // "char * *" becomes "char**".
    if (space && !out.empty() && out.back() != '*' && out.back() != '&') out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// A parameter declaration without its name and default value.
std::string parameter_type(std::string_view declaration) {
  // For "const char* name = nullptr", the default is cut at '=', the last word "name" is dropped,
  // and "const char*" is returned.
  std::string text(declaration);
  if (const std::size_t equals = text.find('='); equals != std::string::npos) text.resize(equals);
  text = trim(text);
  // The last word is the name when something other than a type keyword
  // precedes it.
  std::size_t end = text.size();
  std::size_t begin = end;
  while (begin > 0 && is_word(text[begin - 1])) --begin;
  // Text ending in a non-word character ("id*"), or a single word ("id"), has no name to drop and
  // is kept whole.
  if (begin == end || begin == 0) return normalise_type(text);
  const std::string last = text.substr(begin);
  static const std::set<std::string> keywords = {"int",    "long",  "short", "char",  "unsigned",
                                                 "signed", "double", "float", "bool",  "const",
                                                 "void"};
  const std::string before = trim(std::string_view(text).substr(0, begin));
  // A trailing type keyword ("unsigned long") or a qualified name ("std::string") is a type and
  // not a name, so the whole text stays.
  if (keywords.contains(last) || before.empty() || before.ends_with("::")) {
    return normalise_type(text);
  }
  return normalise_type(before);
}

// -- Types -------------------------------------------------------------------

template <class T> std::pair<std::string, std::string> entry(std::string_view name) {
  // Pairs the spelling as written with the encoding the layer's type_encoding gives for T.
  return {std::string(name), std::string(type_encoding<T>)};
}

// encoding_of normalises before it looks a type up here, so every key must already be in normal
// form: "const void*", not "const void *". Several spellings share one type, as BOOL and Bool do.
// The map is built once, on the first call.
const std::map<std::string, std::string>& known_types() {
  static const std::map<std::string, std::string> types = {
      entry<void>("void"),
      entry<id>("id"),
      entry<SEL>("SEL"),
      entry<Class>("Class"),
      entry<Bool>("Bool"),
      entry<Bool>("BOOL"),
      entry<bool>("bool"),
      entry<char>("char"),
      entry<signed char>("signed char"),
      entry<unsigned char>("unsigned char"),
      entry<std::uint8_t>("uint8_t"),
      entry<short>("short"),
      entry<unsigned short>("unsigned short"),
      entry<int>("int"),
      entry<unsigned>("unsigned"),
      entry<unsigned>("unsigned int"),
      entry<std::uint32_t>("uint32_t"),
      entry<std::int32_t>("int32_t"),
      entry<long>("long"),
      entry<unsigned long>("unsigned long"),
      entry<long long>("long long"),
      entry<unsigned long long>("unsigned long long"),
      entry<std::int64_t>("int64_t"),
      entry<std::uint64_t>("uint64_t"),
      entry<std::size_t>("size_t"),
      entry<float>("float"),
      entry<double>("double"),
      entry<CGFloat>("CGFloat"),
      entry<void*>("void*"),
      entry<const void*>("const void*"),
      entry<char*>("char*"),
      entry<char**>("char**"),
      entry<const char*>("const char*"),
      entry<id*>("id*"),
      entry<const id*>("const id*"),
      entry<Bool*>("Bool*"),
      entry<long*>("long*"),
      entry<unsigned long*>("unsigned long*"),
      entry<BlockRef>("BlockRef"),
      entry<BlockRef>("const BlockHeader*"),
      entry<BlockHeader*>("BlockHeader*"),
      entry<Rect>("Rect"),
      entry<Size>("Size"),
      entry<Point>("Point"),
      entry<Range>("Range"),
  };
  return types;
}

// The encoding of R (id, SEL, params...), or the first type it cannot encode.
struct Encoded {
  // The encoding of the whole signature, result first.
  std::string types;
  // Only the first type that could not be encoded is kept; later unknown types are not recorded.
  std::optional<std::string> unknown;
};

// Builds the result's encoding, then "@:" for the implicit receiver and selector, then each
// parameter's encoding in order, so the text compares directly with a row's types.
Encoded encode_signature(std::string_view result, std::span<const std::string> parameters) {
  Encoded encoded;
  auto add = [&](std::string_view type) {
    if (auto text = encoding_of(type)) {
      encoded.types += *text;
    } else if (!encoded.unknown) {
      encoded.unknown = std::string(type);
    }
  };
  add(result);
  encoded.types += "@:";
  for (const std::string& parameter : parameters) add(parameter);
  return encoded;
}

// -- The scan ----------------------------------------------------------------

struct Constant {
  // Empty for an unnamed Selector temporary such as `Selector{"init"}`.
  std::string name;
  std::string selector;
  std::size_t file;  // index into the files
  // Where the word Selector starts in the comment-free text of that file.
  std::size_t offset;
};

// One place that names a selector; step 5 checks every use against the rows and step 7 marks rows
// as used.
struct Use {
  std::string selector;
  std::size_t file;
  std::size_t offset;
};

// The constants and uses collected by the passes of check_sources, shared by all later passes.
struct Scan {
  std::vector<Constant> constants;
  std::vector<Use> uses;
};

// Steps back over whitespace and then requires `word` to end there as a whole word: "struct
// Selector" matches, "mystruct Selector" does not.
bool preceded_by_word(std::string_view text, std::size_t at, std::string_view word) {
  std::size_t i = at;
  while (i > 0 && std::isspace(static_cast<unsigned char>(text[i - 1]))) --i;
  return i >= word.size() && text.substr(i - word.size(), word.size()) == word &&
         (i == word.size() || !is_word(text[i - word.size() - 1]));
}

// Only constants in headers are visible from other files in find_constant.
bool is_header(std::string_view path) { return path.ends_with(".hpp") || path.ends_with(".h"); }

// The Selector constant `name` as seen from file `file`: the file's own, else
// the one a header declares.
const Constant* find_constant(const Scan& scan, std::string_view name, std::size_t file,
                              std::span<const SourceFile> files,
                              std::size_t at = std::string::npos) {
  // In the file itself, the nearest declaration before the use (constants
  // local to functions may share a name); else the first one.
  const Constant* before = nullptr;
  // With `at` left at npos, every constant in the file counts as before the use, so the last one
  // declared in the file wins.
  const Constant* first = nullptr;
  const Constant* from_header = nullptr;
  for (const Constant& constant : scan.constants) {
    if (constant.name != name) continue;
    if (constant.file == file) {
      if (first == nullptr) first = &constant;
      if (constant.offset <= at && (before == nullptr || constant.offset > before->offset)) {
        before = &constant;
      }
    } else if (is_header(files[constant.file].path)) {
      // When several headers declare the name, the one scanned last wins.
      from_header = &constant;
    }
  }
  // The first declaration in the file is used only when every declaration of the name comes after
  // `at`.
  if (before != nullptr) return before;
  if (first != nullptr) return first;
  return from_header;
}

// A function whose parameters start with (id, SEL): a method implementation.
struct Function {
  // Both the result and the parameters are in normalised spelling, ready for encode_signature.
  std::string result;
  std::vector<std::string> parameters;  // after id, SEL
};

// Tries each `name(` in turn. Calls are told apart from declarations by what follows ')': only '{'
// or ';', optionally after a bare noexcept, is accepted, and the result type must be plausible.
std::optional<Function> function_in(std::string_view text, std::string_view name) {
  const std::regex pattern("\\b" + std::string(name) + "\\s*\\(");
  for (auto it = std::cregex_iterator(text.data(), text.data() + text.size(), pattern);
       it != std::cregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position(0));
    const std::size_t open = at + static_cast<std::size_t>(it->length(0)) - 1;
    auto arguments = call_arguments(text, open);
    if (!arguments) continue;
    // A definition or a declaration ends in '{' or ';' after the parameters.
    std::size_t after = arguments->second + 1;
    while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after]))) ++after;
    if (text.substr(after).starts_with("noexcept")) after += 8;
    while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after]))) ++after;
    // A use such as `f(a, b) + 1` ends in neither character and is skipped.
    if (after >= text.size() || (text[after] != '{' && text[after] != ';')) continue;
    // The result type: what stands between the previous statement and the name.
    std::size_t begin = at;
    // The walk back stops at a newline too, so the result type must be on the same line as the
    // name.
    while (begin > 0 && text[begin - 1] != ';' && text[begin - 1] != '{' && text[begin - 1] != '}' &&
           text[begin - 1] != '\n') {
      --begin;
    }
    std::string result = trim(text.substr(begin, at - begin));
    // Each listed specifier is stripped while it stays in front, so "static static int" becomes
    // "int".
    for (const std::string_view word : {"static ", "inline ", "constexpr ", "[[nodiscard]] "}) {
      while (result.starts_with(word)) result = trim(std::string_view(result).substr(word.size()));
    }
    // Rejects calls: in "return impl(self, _cmd);" the result would be "return", and in "x =
    // impl(a, b);" it would contain '='.
    if (result.empty() || result.find_first_of("=(),.<>!") != std::string::npos ||
        result == "return") {
      continue;
    }
    std::vector<std::string> parameters;
    for (const std::string& parameter : arguments->first) parameters.push_back(parameter_type(parameter));
    // The first two parameters must normalise to exactly "id" and "SEL"; parameter_type already
    // dropped names such as self and _cmd, so the declaration form does not matter.
    if (parameters.size() < 2 || parameters[0] != "id" || parameters[1] != "SEL") continue;
    parameters.erase(parameters.begin(), parameters.begin() + 2);
    return Function{normalise_type(result), std::move(parameters)};
  }
  return std::nullopt;
}

// The own file is tried first, then the others in order, and the first match wins.
std::optional<Function> find_function(std::span<const SourceFile> files,
                                      std::span<const std::string> stripped, std::size_t file,
                                      std::string name) {
  // Only the unqualified name is searched: "Panel::draw" is looked up as "draw".
  if (const std::size_t colons_at = name.rfind("::"); colons_at != std::string::npos) {
    name = name.substr(colons_at + 2);
  }
  if (auto found = function_in(stripped[file], name)) return found;
  for (std::size_t other = 0; other < files.size(); ++other) {
    if (other == file) continue;
    if (auto found = function_in(stripped[other], name)) return found;
  }
  return std::nullopt;
}

// Several rows may share a selector with different owners or kinds. The pointers point into `rows`
// and stay valid only while it does.
std::vector<const SelectorRow*> rows_for(std::span<const SelectorRow> rows,
                                         std::string_view selector) {
  std::vector<const SelectorRow*> found;
  for (const SelectorRow& row : rows) {
    if (row.selector == selector) found.push_back(&row);
  }
  return found;
}

// Renders "Owner types, Owner types" for the message when no candidate encoding matches.
std::string row_list(std::span<const SelectorRow* const> rows) {
  std::string text;
  for (const SelectorRow* row : rows) {
    if (!text.empty()) text += ", ";
    text += std::string(row->owner) + " " + row->types;
  }
  return text;
}

}  // namespace

const char* fault_name(Fault fault) {
  switch (fault) {
  case Fault::UNLISTED: return "unlisted";
  case Fault::ARITY: return "arity";
  case Fault::ENCODING: return "encoding";
  case Fault::UNGUARDED: return "unguarded";
  case Fault::PRIVATE: return "private";
  case Fault::NOT_LITERAL: return "not-literal";
  case Fault::HAND_TYPED: return "hand-typed";
  case Fault::UNKNOWN_TYPE: return "unknown-type";
  case Fault::NO_DEFINITION: return "no-definition";
  case Fault::BAD_ROW: return "bad-row";
  case Fault::STAND_IN_MISSING: return "stand-in-missing";
  case Fault::UNUSED_ROW: return "unused-row";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// One line per problem, as "fault at place: detail".
std::string describe(std::span<const Problem> problems) {
  std::string text;
  for (const Problem& problem : problems) {
    text += std::string(fault_name(problem.fault)) + " at " + problem.where + ": " +
            problem.detail + "\n";
  }
  return text;
}

std::optional<std::string> encoding_of(std::string_view type_text) {
  // Normalising first lets "::quilby::objc::id" and "id" share one entry; a spelling absent from
  // known_types gives nullopt, even when it is an alias of a listed type.
  const std::string type = normalise_type(type_text);
  const auto& types = known_types();
  if (auto it = types.find(type); it != types.end()) return it->second;
  return std::nullopt;
}

// Replaces comment characters with spaces and keeps every newline, so the copy has the same length
// and line breaks and its offsets give the right line numbers. Literals are skipped, so "//"
// inside a string survives.
std::string without_comments(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '"' || c == '\'') {
      // A digit separator (1'000) is no literal.
      if (c == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(out[i - 1]))) continue;
      i = skip_literal(out, i) - 1;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      // An unterminated block comment is blanked to the end of the text.
      const std::size_t end = out.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
      --i;
    }
  }
  return out;
}

// Compares "major.minor" numerically; a patch number is ignored and an unparsed part stays 0.
bool newer_than(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view version) {
    int major = 0;
    int minor = 0;
    std::sscanf(std::string(version).c_str(), "%d.%d", &major, &minor);
    return std::pair{major, minor};
  };
  // Pairs compare major first: "11.3" against "10.15" gives (11,3) > (10,15), true; "10.15.1"
  // against "10.15" is equal and so not newer.
  return parts(a) > parts(b);
}

// Looks only at the rows; a single row can yield several problems.
std::vector<Problem> check_rows(std::span<const SelectorRow> rows) {
  std::vector<Problem> problems;
  std::set<std::string> seen;
  // Accepts a major version from 10 to 29, a one- or two-digit minor and an optional one-digit
  // patch: "10.15" and "11.0.1" pass, "9.0" and "11.0.12" fail.
  static const std::regex version("(10|1[1-9]|2[0-9])\\.[0-9]{1,2}(\\.[0-9])?");
  for (const SelectorRow& row : rows) {
    // Kind, owner and selector form the key, so one selector listed as both a class and an
    // instance method is not a duplicate.
    const std::string name = std::string(row.kind == MethodKind::CLASS ? "+[" : "-[") +
                             std::string(row.owner) + " " + std::string(row.selector) + "]";
    auto add = [&](Fault fault, std::string detail) {
      problems.push_back({fault, "row " + name, std::move(detail)});
    };
    if (row.selector.empty() || row.owner.empty()) add(Fault::BAD_ROW, "empty owner or selector");
    if (row.selector.starts_with('_')) add(Fault::PRIVATE, "a private selector");
    // For "setX:y:" listed with 1 parameter, the detail reads "2 colons, 1 parameters in" followed
    // by the signature.
    if (colons(row.selector) != row.parameters) {
      add(Fault::ARITY, std::to_string(colons(row.selector)) + " colons, " +
                            std::to_string(row.parameters) + " parameters in " +
                            std::string(row.signature));
    }
    if (!seen.insert(name).second) add(Fault::BAD_ROW, "listed twice");
    if (!std::regex_match(std::string(row.since), version)) {
      add(Fault::BAD_ROW, "no macOS version: \"" + std::string(row.since) + "\"");
    }
    // Rows for the program's own classes, recognised by this owner prefix, must have no header;
    // every other row must name one.
    const bool own = row.owner.starts_with("Quilby");
    if (own != row.header.empty()) {
      add(Fault::BAD_ROW, own ? "the program's own class names a header"
                              : "no header");
    } else if (!own) {
      const bool framework = row.header.starts_with("AppKit/") ||
                             row.header.starts_with("Foundation/") ||
                             row.header.starts_with("UserNotifications/") ||
                             row.header.starts_with("WebKit/");
      // The header must sit under one of the four framework directories and end in ".h".
      if (!framework || !row.header.ends_with(".h")) {
        add(Fault::BAD_ROW, "not a framework header: " + std::string(row.header));
      }
    }
    // A row exactly at MINIMUM_SYSTEM is not newer and needs no check. Step 6 of check_sources
    // relies on every newer row naming one.
    const bool newer = newer_than(row.since, MINIMUM_SYSTEM);
    if (newer && row.check == RuntimeCheck::NONE) {
      add(Fault::UNGUARDED, "since " + std::string(row.since) + " without a run-time check");
    }
  }
  return problems;
}

// Each problem carries a path:line place or a "row ..." label.
std::vector<Problem> check_sources(std::span<const SourceFile> files,
                                   std::span<const SelectorRow> rows,
                                   const Allowances& allowances) {
  std::vector<Problem> problems;
  std::vector<std::string> stripped;
  // `stripped` runs parallel to `files`, and every offset below indexes the comment-free text.
  for (const SourceFile& file : files) stripped.push_back(without_comments(file.text));

  // The constants are gathered across all files before any use is resolved, so a constant declared
  // in a header is found from any file.
  Scan scan;
  // Where each constant is used as a method entry's name or a responds_to
  // argument (not a send), per file: offsets of the identifier.
  std::vector<std::set<std::size_t>> not_sent(files.size());
  // Each file's named literals: name -> text.
  std::vector<std::map<std::string, std::string>> named_literals(files.size());

  // 1. Selector constants and literal selectors.
  static const std::regex constant_pattern(R"(\bSelector\b\s*(?:([A-Za-z_]\w*)\s*)?([{(]))");
  // Matches both sel_registerName( and sel_getUid(; the calls are read in the second loop, once
  // all named literals are known.
  static const std::regex registered_pattern(R"(\bsel_(registerName|getUid)\s*\()");
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::string& text = stripped[f];
    for (auto it = std::sregex_iterator(text.begin(), text.end(), constant_pattern);
         it != std::sregex_iterator(); ++it) {
      const auto at = static_cast<std::size_t>(it->position(0));
      // Skips the class declaration itself, as in "class Selector {".
      if (preceded_by_word(text, at, "class") || preceded_by_word(text, at, "struct")) continue;
      // "Selector kInit{"init"}" gives the name kInit; "Selector("init")" gives an empty name.
      const std::string name = (*it)[1].matched ? (*it)[1].str() : std::string();
      const auto open = static_cast<std::size_t>(it->position(2));
      // `Selector(const Selector&)`, `explicit Selector(const char* name)`:
      // the class's own members, in the file that declares it.
      const std::size_t close = closing(text, open);
      if (close == std::string::npos) continue;
      const std::string_view inside = std::string_view(text).substr(open + 1, close - open - 1);
      if (name.empty() && (*it)[2].str() == "(" && !trim(inside).starts_with('"')) continue;
      // Every constant also counts as a use at its declaration, so its selector is checked for a
      // row and marks that row as used.
      if (const auto value = literal_value(inside)) {
        scan.constants.push_back({name, *value, f, at});
        scan.uses.push_back({*value, f, at});
      } else {
        // For example, `Selector k{name}`, built from a variable, is reported instead of recorded.
        problems.push_back({Fault::NOT_LITERAL, where(files[f], text, at),
                            "Selector " + name + " made from " + trim(inside)});
      }
    }
    // Accepts three forms: `constexpr char n[] = "..."`, `constexpr const char* [const] n =
    // "..."`, and `constexpr [std::]string_view n = "..."` or `{"..."}`. The value is one literal
    // only. Each file keeps its own map, so a named literal is never visible from another file.
    static const std::regex named_literal_pattern(
        R"(\bconstexpr\s+(?:char\s+([A-Za-z_]\w*)\s*\[\s*\]|const\s+char\s*\*\s*(?:const\s+)?([A-Za-z_]\w*)|(?:std::)?string_view\s+([A-Za-z_]\w*))\s*(?:=\s*|\{\s*)("(?:[^"\\]|\\.)*"))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), named_literal_pattern);
         it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1].matched ? (*it)[1].str()
                               : (*it)[2].matched ? (*it)[2].str()
                                                  : (*it)[3].str();
      // A second definition of the same name in one file replaces the first.
      if (auto value = literal_value((*it)[4].str())) named_literals[f][name] = *value;
    }
  }

  // The selectors an expression given to sel_registerName stands for; false
  // when a part of it is none of the forms the scan accepts.
  std::function<bool(std::size_t, std::string_view, std::vector<std::string>&)> resolve =
      [&](std::size_t f, std::string_view expression, std::vector<std::string>& values) -> bool {
    // Held in std::function because it calls itself for each branch of a conditional expression.
    const std::string text = trim(expression);
    if (auto value = literal_value(text)) {
      values.push_back(*value);
      return true;
    }
    if (auto it = named_literals[f].find(text); it != named_literals[f].end()) {
      values.push_back(it->second);
      return true;
    }
    static const std::regex entry_selector(R"(^[A-Za-z_]\w*\s*(\.|->)\s*selector$)");
    // An entry's `.selector` or `->selector` is accepted as it stands; it returns true but adds no
    // value.
    if (std::regex_match(text, entry_selector)) return true;
    // c ? a : b, at the top level.
    int depth = 0;
    std::size_t question = std::string::npos;
    // Finds the first top-level '?' and the first top-level single ':' after it; "::" is not a
    // split point.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"' || c == '\'') {
        i = skip_literal(text, i) - 1;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        --depth;
      } else if (depth == 0 && c == '?' && question == std::string::npos) {
        question = i;
      } else if (depth == 0 && c == ':' && question != std::string::npos &&
                 (i + 1 >= text.size() || text[i + 1] != ':') && (i == 0 || text[i - 1] != ':')) {
        // Each branch may itself be a conditional: `dark ? "a:" : light ? kB : "c:"` yields three
        // values.
        const bool first = resolve(f, std::string_view(text).substr(question + 1, i - question - 1), values);
        const bool second = resolve(f, std::string_view(text).substr(i + 1), values);
        // Values from a branch that resolved are kept even when the other branch fails.
        return first && second;
      }
    }
    // Anything else, such as a function call building the name, cannot be resolved.
    return false;
  };

  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::string& text = stripped[f];
    for (auto it = std::sregex_iterator(text.begin(), text.end(), registered_pattern);
         it != std::sregex_iterator(); ++it) {
      const auto at = static_cast<std::size_t>(it->position(0));
      // The match ends at '(', so its last index is the opening bracket.
      auto arguments = call_arguments(text, at + static_cast<std::size_t>(it->length(0)) - 1);
      if (!arguments || arguments->first.size() != 1) continue;
      const std::string& argument = arguments->first[0];
      std::vector<std::string> values;
      const bool resolved = resolve(f, argument, values);
      // Values resolved from part of an argument are recorded as uses even when the whole argument
      // did not resolve.
      for (std::string& value : values) scan.uses.push_back({std::move(value), f, at});
      // Files listed as implementation files may build selectors freely.
      if (resolved || allowances.implementation_files.contains(files[f].path)) continue;
      // An allowance applies when its path equals the file's and its expression occurs anywhere
      // within the argument text.
      const bool derived = std::any_of(
          allowances.derived.begin(), allowances.derived.end(), [&](const DerivedSelector& d) {
            return d.path == files[f].path && argument.find(d.expression) != std::string::npos;
          });
      if (!derived) {
        problems.push_back({Fault::NOT_LITERAL, where(files[f], text, at),
                            "a selector made from " + argument});
      }
    }
  }

  // The selector a method entry or a send names: a literal, a constant, a
  // constant's .name(), or sel_registerName("...").
  auto selector_named = [&](std::size_t f, std::string_view argument,
                            std::size_t argument_offset) -> std::optional<std::string> {
    // Forms are tried in order: a literal, a whole `sel_registerName("...")` call, `X.name()`
    // reduced to X, a named literal of this file, and finally a Selector constant.
    std::string text = trim(argument);
    if (auto value = literal_value(text)) return value;
    static const std::regex registered(R"(^sel_(registerName|getUid)\s*\(\s*(".*")\s*\)$)");
    std::smatch match;
    // The argument must be exactly one call with a literal inside; any other text around it fails
    // the match.
    if (std::regex_match(text, match, registered)) return literal_value(match[2].str());
    static const std::regex named(R"(^([A-Za-z_]\w*)\s*\.\s*name\s*\(\s*\)$)");
    if (std::regex_match(text, match, named)) text = match[1].str();
    // Past this point only a bare name is left; an expression such as a member access gives
    // nullopt.
    if (!is_identifier(text)) return std::nullopt;
    if (auto it = named_literals[f].find(text); it != named_literals[f].end()) return it->second;
    const Constant* constant = find_constant(scan, text, f, files, argument_offset);
    if (constant == nullptr) return std::nullopt;
    // Only the constant path records the offset, so step 6 does not count this mention as a send;
    // the offset must be the identifier's start in the comment-free text.
    not_sent[f].insert(argument_offset);
    return constant->selector;
  };

  // Checks an implemented method's function against the selector's rows.
  auto check_implementation = [&](std::size_t f, std::size_t at, const std::string& selector,
                                  const std::string& function, MethodKind kind) {
    // Runs after the selector is known. It looks up the implementing function, compares its
    // parameter count with the colons, encodes it, and compares the encoding with the rows of the
    // matching kind.
    const std::string place = where(files[f], stripped[f], at);
    auto found = find_function(files, stripped, f, function);
    if (!found) {
      problems.push_back({Fault::NO_DEFINITION, place,
                          "no definition R " + function + "(id, SEL, ...) for " + selector});
      return;
    }
    // A wrong count is reported but the encoding is still checked.
    if (found->parameters.size() != colons(selector)) {
      problems.push_back({Fault::ARITY, place,
                          selector + " implemented by " + function + " with " +
                              std::to_string(found->parameters.size()) + " parameters"});
    }
    const Encoded encoded = encode_signature(found->result, found->parameters);
    // An unknown type leaves the encoding incomplete, so no comparison is attempted.
    if (encoded.unknown) {
      problems.push_back({Fault::UNKNOWN_TYPE, place,
                          "\"" + *encoded.unknown + "\" in " + function + " (add it to the check)"});
      return;
    }
    const auto listed = rows_for(rows, selector);
    // A selector with no rows at all is reported once per use in step 5.
    if (listed.empty()) return;  // reported as unlisted
    std::vector<const SelectorRow*> candidates;
    for (const SelectorRow* row : listed) {
      if (row->kind == kind) candidates.push_back(row);
    }
    // The selector is listed, but only for the other kind of method.
    if (candidates.empty()) {
      problems.push_back({Fault::ENCODING, place,
                          selector + " implemented as a" +
                              (kind == MethodKind::CLASS ? " class" : "n instance") +
                              " method; the manifest has only the other kind"});
      return;
    }
    // Several owners may list one selector, so any candidate with equal types is enough.
    const bool matches = std::any_of(candidates.begin(), candidates.end(), [&](const auto* row) {
      return encoded.types == row->types;
    });
    if (!matches) {
      problems.push_back({Fault::ENCODING, place,
                          selector + " implemented by " + function + " as " + encoded.types +
                              "; the manifest has " + row_list(candidates)});
    }
  };

  // The third pass, per file: method entries, hand-added methods, block descriptors and sends.
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::string& text = stripped[f];

    // 2. Method entries.
    static const std::regex entry_pattern(
        R"(\b(class_method|method)\s*<\s*&?\s*([A-Za-z_][\w:]*)\s*>\s*\()");
    // Matches `method<&fn>(` or `class_method<fn>(`; group 2 is the implementing function, which
    // may be qualified.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry_pattern);
         it != std::sregex_iterator(); ++it) {
      const auto at = static_cast<std::size_t>(it->position(0));
      const std::size_t open = at + static_cast<std::size_t>(it->length(0)) - 1;
      auto arguments = call_arguments(text, open);
      if (!arguments || arguments->first.size() != 1) continue;
      // The first non-whitespace character after '(' is where a plain constant argument starts;
      // selector_named stores this offset in not_sent.
      const std::size_t argument_offset = text.find_first_not_of(" \t\n", open + 1);
      auto selector = selector_named(f, arguments->first[0], argument_offset);
      if (!selector) {
        problems.push_back({Fault::NOT_LITERAL, where(files[f], text, at),
                            "a method entry named by " + arguments->first[0]});
        continue;
      }
      // Recorded before the implementation check, so the selector is still tested for a row even
      // when no function is found.
      scan.uses.push_back({*selector, f, at});
      // Entries written with class_method are compared only with class rows, all others only with
      // instance rows.
      check_implementation(f, at, *selector, (*it)[2].str(),
                           (*it)[1].str() == "class_method" ? MethodKind::CLASS
                                                            : MethodKind::INSTANCE);
    }

    // 3. Methods added by hand.
    static const std::regex add_pattern(R"(\bclass_(addMethod|replaceMethod)\s*\()");
    // Matches both class_addMethod( and class_replaceMethod(.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), add_pattern);
         it != std::sregex_iterator(); ++it) {
      const auto at = static_cast<std::size_t>(it->position(0));
      const std::size_t open = at + static_cast<std::size_t>(it->length(0)) - 1;
      auto arguments = call_arguments(text, open);
      // Calls without exactly four arguments (class, selector, implementation, types) are not
      // examined.
      if (!arguments || arguments->first.size() != 4) continue;
      const auto& args = arguments->first;
      // The encoding must be derived where it is passed: method_types<...>,
      // a trait's ..._types<...>, or a MethodEntry's .types. A literal, or a
      // variable holding one, is not.
      static const std::regex derived(R"(\b\w*types\s*<|(\.|->|::)\s*types\s*$)");
      // "method_types<...>", "entry.types" and "trait::types" pass; a literal such as "v@:" fails,
      // as does a variable holding one.
      if (!std::regex_search(args[3], derived)) {
        problems.push_back({Fault::HAND_TYPED, where(files[f], text, at),
                            "the encoding " + args[3] + " is not derived from a signature"});
      }
      // Finds the selector argument's text after '('; its position feeds not_sent the same way as
      // for method entries.
      const std::size_t argument_offset = text.find(args[1], open);
      auto selector = selector_named(f, args[1], argument_offset);
      if (!selector) continue;  // define_class's own loop, say
      scan.uses.push_back({*selector, f, at});
      // Only an implementation given as `as_imp(&fn)` is checked, and always against instance
      // rows.
      static const std::regex imp(R"(^(?:objc::)?as_imp\s*\(\s*&\s*([A-Za-z_][\w:]*)\s*\)$)");
      std::smatch match;
      const std::string implementation = trim(args[2]);
      if (std::regex_match(implementation, match, imp)) {
        check_implementation(f, at, *selector, match[1].str(), MethodKind::INSTANCE);
      }
    }

    // Block signatures are derived too (block_types).
    static const std::regex descriptor_pattern(R"(\bBlockDescriptor\s+[A-Za-z_]\w*\s*\{[^}]*")");
    // A BlockDescriptor initialised in braces with a quote before the first '}' has a signature
    // string typed in by hand.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), descriptor_pattern);
         it != std::sregex_iterator(); ++it) {
      problems.push_back({Fault::HAND_TYPED, where(files[f], text, static_cast<std::size_t>(it->position(0))),
                          "a block signature written by hand"});
    }

    // 4. Sends.
    static const std::regex send_pattern(R"(\bsend(_super)?\s*(<|\())");
    // Matches `send(`, `send<...>(`, `send_super(` and `send_super<...>(`; group 2 is the first
    // '<' or '('.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), send_pattern);
         it != std::sregex_iterator(); ++it) {
      const auto at = static_cast<std::size_t>(it->position(0));
      const bool super = (*it)[1].matched;
      std::size_t position = static_cast<std::size_t>(it->position(2));
      std::vector<std::string> template_arguments;
      // Template arguments are cut out by counting '<' and '>' alone; each one is a type in the
      // signature.
      if (text[position] == '<') {
        int depth = 0;
        std::size_t end = position;
        for (; end < text.size(); ++end) {
          if (text[end] == '<') ++depth;
          if (text[end] == '>' && --depth == 0) break;
        }
        // An unbalanced '<' skips the match.
        if (end >= text.size()) continue;
        template_arguments = split_arguments(std::string_view(text).substr(position + 1, end - position - 1));
        // Only a '(' right after the template arguments makes a send; otherwise the match is
        // skipped.
        position = text.find_first_not_of(" \t\n", end + 1);
        if (position == std::string::npos || text[position] != '(') continue;
      }
      auto arguments = call_arguments(text, position);
      // With send_super the selector is the third argument, with send the second.
      const std::size_t selector_index = super ? 2 : 1;
      if (!arguments || arguments->first.size() <= selector_index) continue;
      const std::string& selector_argument = arguments->first[selector_index];
      std::string name = trim(selector_argument);
      // A bare name is first resolved against the constant nearest before the send, so constants
      // local to functions resolve correctly; other forms go through selector_named.
      const Constant* constant =
          is_identifier(name) ? find_constant(scan, name, f, files, at) : nullptr;
      std::optional<std::string> selector;
      if (constant != nullptr) {
        selector = constant->selector;
      } else if (auto value = selector_named(f, selector_argument, 0)) {
        selector = value;
      }
      if (!selector) continue;  // a SEL passed in
      const std::string place = where(files[f], text, at);
      // Without template arguments a send returns id and takes no parameters. `send<void, id>(obj,
      // kSel, x)` gives result "void" and parameters {"id"}, which fits a one-colon selector.
      const std::string result = template_arguments.empty() ? "id" : template_arguments[0];
      std::vector<std::string> parameters;
      if (template_arguments.size() > 1) {
        parameters.assign(template_arguments.begin() + 1, template_arguments.end());
      }
      // For sends the arity is read from the template arguments, not from the call's argument
      // count.
      if (parameters.size() != colons(*selector)) {
        problems.push_back({Fault::ARITY, place,
                            *selector + " sent with " + std::to_string(parameters.size()) +
                                " parameters"});
      }
      const Encoded encoded = encode_signature(result, parameters);
      if (encoded.unknown) {
        problems.push_back({Fault::UNKNOWN_TYPE, place,
                            "\"" + *encoded.unknown + "\" in a send of " + *selector});
        continue;
      }
      // Unlike implementations, sends are not filtered by kind: any row with this selector can
      // match.
      auto candidates = rows_for(rows, *selector);
      if (candidates.empty()) continue;  // reported as unlisted
      const bool matches = std::any_of(candidates.begin(), candidates.end(), [&](const auto* row) {
        return encoded.types == row->types;
      });
      if (!matches) {
        problems.push_back({Fault::ENCODING, place,
                            *selector + " sent as " + encoded.types + "; the manifest has " +
                                row_list(candidates)});
      }
    }
  }

  // 5. Every selector used has a row, and no leading underscore.
  for (const Use& use : scan.uses) {
    // Each use is reported on its own, so a selector without a row named in three places gives
    // three problems.
    const std::string place = where(files[use.file], stripped[use.file], use.offset);
    // A selector with a leading underscore is reported as private whether or not it has a row.
    if (use.selector.starts_with('_')) {
      problems.push_back({Fault::PRIVATE, place, "the private selector " + use.selector});
    }
    if (rows_for(rows, use.selector).empty()) {
      problems.push_back({Fault::UNLISTED, place, use.selector + " has no row in the manifest"});
    }
  }

  // 6. Selectors newer than the minimum system: the run-time check of their
  // row, in every file that sends them.
  for (std::size_t f = 0; f < files.size(); ++f) {
    // Step 6, per file: find the first send of a constant whose rows all name a run-time check,
    // then require every such row's check in that file.
    const std::string& text = stripped[f];
    // Built from every named constant in every file, so a constant declared elsewhere is still
    // looked for here.
    std::set<std::string> names;
    for (const Constant& constant : scan.constants) {
      if (!constant.name.empty()) names.insert(constant.name);
    }
    for (const std::string& name : names) {
      // A plain substring search skips the regex work for files that never mention the name.
      if (text.find(name) == std::string::npos) continue;
      // Is it sent here? Any mention but its declaration, a method entry's
      // name and a responds_to argument, of a constant whose rows all name a
      // run-time check: such a row is sent only behind it (every row newer
      // than the minimum system names one, check_rows).
      const std::regex mention("\\b" + name + "\\b");
      // The guard is a responds_to( call naming the constant as a whole word before the next ';'.
      const std::regex guard("\\bresponds_to\\s*\\([^;]*\\b" + name + "\\b");
      std::optional<std::size_t> sent_at;
      const Constant* constant = nullptr;
      std::vector<const SelectorRow*> candidates;
      // Walks the mentions in order and stops at the first one that counts as a send.
      for (auto it = std::sregex_iterator(text.begin(), text.end(), mention);
           it != std::sregex_iterator(); ++it) {
        const auto at = static_cast<std::size_t>(it->position(0));
        // Resolves each mention against the constant visible there; a mention with no visible
        // constant is ignored.
        const Constant* resolved = find_constant(scan, name, f, files, at);
        if (resolved == nullptr) continue;
        // A mention in the same file within 64 characters after the constant's start, with no ';'
        // in between, is the constant's own declaration.
        if (resolved->file == f && at >= resolved->offset && at < resolved->offset + 64 &&
            text.substr(resolved->offset, at - resolved->offset).find(';') == std::string::npos) {
          continue;  // the declaration
        }
        // Method-entry and class_addMethod arguments were recorded by selector_named as names, not
        // sends.
        if (not_sent[f].contains(at)) continue;
        // Inside a responds_to(...) call?
        const std::size_t call = text.rfind("responds_to", at);
        // The nearest responds_to before the mention whose statement ends after it encloses the
        // mention.
        if (call != std::string::npos && text.find(';', call) > at) continue;
        auto rows_of = rows_for(rows, resolved->selector);
        // Constants with any row that needs no check are skipped here; check_rows reports newer
        // rows that lack one.
        const bool all_checked =
            !rows_of.empty() && std::all_of(rows_of.begin(), rows_of.end(), [](const auto* row) {
              return row->check != RuntimeCheck::NONE;
            });
        if (!all_checked) continue;
        sent_at = at;
        constant = resolved;
        candidates = std::move(rows_of);
        // Only the first qualifying mention is used, and the report points there.
        break;
      }
      // No qualifying send of this constant in this file.
      if (!sent_at) continue;
      const std::string place = where(files[f], text, *sent_at);
      // Every candidate row must pass its check; the first that fails is reported, so each
      // constant gives at most one problem per file.
      for (const SelectorRow* row : candidates) {
        bool ok = false;
        switch (row->check) {
        case RuntimeCheck::NONE:
          break;
        case RuntimeCheck::RESPONDS_TO:
          // The guard may stand anywhere in the file; it is not tied to the position of the send.
          ok = std::regex_search(text, guard);
          break;
        case RuntimeCheck::CLASS_LOOKUP: {
          // Looks for `ClassRef r{"Owner"}` for the row's owner in this file; the send counts as
          // guarded only when that ClassRef is used with find( and never with require(.
          const std::regex ref(R"(\bClassRef\s+([A-Za-z_]\w*)\s*\{\s*")" + std::string(row->owner) +
                               R"("\s*\})");
          std::smatch match;
          if (std::regex_search(text, match, ref)) {
            const std::string ref_name = match[1].str();
            ok = std::regex_search(text, std::regex("\\b" + ref_name + "\\s*\\.\\s*find\\s*\\(")) &&
                 !std::regex_search(text, std::regex("\\b" + ref_name + "\\s*\\.\\s*require\\s*\\("));
          }
          break;
        }
        case RuntimeCheck::CALLED_BY_SYSTEM:
          // Sent by the system only, or by the stand-in that acts as the
          // system on GNUstep (the file that defines it).
          ok = !row->stand_in.empty() &&
               std::regex_search(text, std::regex("\\b" + std::string(row->stand_in) +
                                                  "\\s*\\([^;]*\\)\\s*\\{"));
          break;
        }
        if (!ok) {
          problems.push_back(
              {Fault::UNGUARDED, place,
               constant->selector + " (" + std::string(row->owner) + ", since " +
                   std::string(row->since) + ") is sent without " +
                   (row->check == RuntimeCheck::RESPONDS_TO    ? "responds_to(..., " + name + ")"
                    : row->check == RuntimeCheck::CLASS_LOOKUP ? "a ClassRef of " +
                                                                     std::string(row->owner) +
                                                                     " looked up with find()"
                                                               : std::string("a run-time check"))});
          // Stops after the first failing row so that one send is reported once.
          break;
        }
      }
    }
  }

  // 7. Each row's stand-in is named in the sources, and each row is used.
  std::set<std::string> used;
  // A row counts as used when any source names its selector, whoever the owner and whatever the
  // kind.
  for (const Use& use : scan.uses) used.insert(use.selector);
  for (const SelectorRow& row : rows) {
    const std::string name = std::string(row.owner) + " " + std::string(row.selector);
    // The check is by selector alone, so one use marks every row that shares the selector.
    if (!used.contains(std::string(row.selector))) {
      problems.push_back({Fault::UNUSED_ROW, "row " + name, "no scanned source uses it"});
    }
    if (row.stand_in.empty()) continue;
    const std::regex word("\\b" + std::string(row.stand_in) + "\\b");
    const bool named = std::any_of(stripped.begin(), stripped.end(), [&](const std::string& text) {
      return std::regex_search(text, word);
    });
    if (!named) {
      problems.push_back({Fault::STAND_IN_MISSING, "row " + name,
                          "the stand-in " + std::string(row.stand_in) + " is not in the sources"});
    }
  }
  return problems;
}

}  // namespace quilby::objc::manifest_check
