/*
 * Compiles URL patterns into one regular expression per URL component and matches URLs against
 * them. ConstructorStringParser splits a pattern string into components, and process_init applies
 * base-URL inheritance and strips separators. For each component, the strict Tokenizer and
 * PatternParser produce Parts, from which an expression source and a canonical pattern string are
 * generated. RegexParser turns the source into a Node tree with memo slots, and Matcher runs it by
 * backtracking under step and stack bounds. Matching canonicalises the input through the URL
 * parser, then runs the eight components in URL order and stops at the first that fails.
 */
#include "url/url_pattern.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <type_traits>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <variant>

namespace quilby::url {

// The component name is set only by compile_named and compute_protocol_matches_special_scheme, so
// their errors read, for example, "hostname: invalid hostname". Any other error prints its message
// alone.
std::string PatternError::describe() const {
  if (component.empty()) return message;
  return component + ": " + message;
}

namespace {

// Both builders leave the component empty; the caller that knows which URL component failed fills
// it in later.
PatternError invalid(std::string message) {
  return PatternError{PatternError::Kind::Invalid, std::move(message), {}};
}

PatternError unsupported(std::string message) {
  return PatternError{PatternError::Kind::Unsupported, std::move(message), {}};
}

// ---------------------------------------------------------------------------
// Text helpers. Pattern algorithms count code points; strings are UTF-8 outside.

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // Every code point takes at least one byte, so the byte count is an upper bound on the result's
  // length.
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves i past one sequence and reports an ill-formed one as a negative value, which
    // becomes U+FFFD. Each output element is therefore one code point, and Token::index and
    // capture positions count in these units.
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Chooses the 1- to 4-byte form by range. For example, U+00E9 takes the second branch, giving
  // 0xC0 | (0xE9 >> 6) = 0xC3 and then 0x80 | (0xE9 & 0x3F) = 0xA9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  // The code point count is only a lower bound on the byte count, so the string may still grow
  // past this reservation.
  out.reserve(text.size());
  for (const char32_t c : text)
    append_utf8(out, c);
  return out;
}

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
unsigned hex_value(char32_t c) {
  // Callers check is_ascii_hex_digit first; for any other character the result has no meaning.
  if (is_ascii_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// The code points a group name may start with and continue with: those of
// ECMAScript identifiers.
bool is_valid_name_code_point(char32_t c, bool first) {
  // '$' and '_' are accepted in either position. The zero-width non-joiner and joiner (U+200C,
  // U+200D) are accepted only after the first code point.
  if (c == '$' || c == '_') return true;
  if (first) return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START) != 0;
  return c == 0x200C || c == 0x200D ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE) != 0;
}

// ---------------------------------------------------------------------------
// Regular expressions.
//
// Components are matched with the regular expression the standard generates for
// them, in the ECMAScript dialect it prescribes (flags "v" or "vi"). This engine
// parses that dialect and matches with the same backtracking order, so groups
// capture what they would capture there. Matched strings are canonical URL
// components; classes therefore hold ASCII members only, and non-ASCII input is
// still handled correctly.

constexpr std::uint32_t kInfinity = std::numeric_limits<std::uint32_t>::max();

bool is_line_terminator(char32_t c) {
  // These are the characters "." refuses, since no "s" flag is ever set.
  return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
}

bool is_ascii_white_space(char32_t c) {
  // Tab, line feed, vertical tab, form feed, carriage return and space. Together with
  // is_wide_white_space this is the membership of "\s".
  return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

// WhiteSpace and LineTerminator above ASCII.
bool is_wide_white_space(char32_t c) {
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Simple case folding, the canonicalisation of case-insensitive Unicode matching.
char32_t simple_fold(char32_t c) {
  // Below 0x80 only 'A' to 'Z' change, each by 32 to its lower-case letter; every other code point
  // goes through ICU's default folding.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// A set of code points: explicit ASCII members, and above ASCII either all,
// none, the white-space ones or the others. Class escapes and their complements
// are all of this shape.
class CharSet {
public:
  // c must be below 128, because std::bitset::set throws std::out_of_range otherwise. This is why
  // class_operand refuses non-ASCII members before adding them.
  void add(char32_t c) { m_ascii.set(c); }
  // Inclusive at both ends. Callers keep hi below 128, which also keeps the loop from running past
  // the largest char32_t.
  void add_range(char32_t lo, char32_t hi) {
    for (char32_t c = lo; c <= hi; ++c)
      m_ascii.set(c);
  }
  // Only ever turns the above-ASCII flags on, so a set built by unions never loses wide members.
  void add_wide(bool white_space, bool other) {
    m_wide_space = m_wide_space || white_space;
    m_wide_other = m_wide_other || other;
  }
  void unite(const CharSet& other) {
    // Everything above ASCII falls into two classes, so each set operation is one bitset operation
    // plus one boolean per class. For example, "\S" holds every non-ASCII non-space and "\w" holds
    // none, so "[\S&&\w]" keeps the intersection of their ASCII bits and no wide members.
    m_ascii |= other.m_ascii;
    m_wide_space = m_wide_space || other.m_wide_space;
    m_wide_other = m_wide_other || other.m_wide_other;
  }
  void intersect(const CharSet& other) {
    m_ascii &= other.m_ascii;
    m_wide_space = m_wide_space && other.m_wide_space;
    m_wide_other = m_wide_other && other.m_wide_other;
  }
  void subtract(const CharSet& other) {
    m_ascii &= ~other.m_ascii;
    m_wide_space = m_wide_space && !other.m_wide_space;
    m_wide_other = m_wide_other && !other.m_wide_other;
  }
  void complement() {
    // The complement of "\d" holds every ASCII character except '0' to '9', plus every code point
    // above ASCII.
    m_ascii.flip();
    m_wide_space = !m_wide_space;
    m_wide_other = !m_wide_other;
  }
  // The image under simple case folding. Above ASCII only U+017F and U+212A
  // fold into ASCII ("s" and "k"); white space folds to itself.
  void fold() {
    // Only ASCII members are mapped: 'K' becomes 'k' and 'k' stays. Upper-case members are dropped
    // rather than kept alongside, which works because the matcher folds each input character
    // before calling contains. The wide flags are left as they are, so a set holding every
    // non-space wide code point still holds U+212A itself.
    std::bitset<128> folded;
    for (char32_t c = 0; c < 128; ++c)
      if (m_ascii.test(c)) folded.set(simple_fold(c));
    if (m_wide_other) {
      folded.set('k');
      folded.set('s');
    }
    m_ascii = folded;
  }
  bool contains(char32_t c) const {
    // When matching ignores case, c is the already folded input. Above ASCII, membership is
    // decided by which of the two classes c falls into.
    if (c < 128) return m_ascii.test(c);
    return is_wide_white_space(c) ? m_wide_space : m_wide_other;
  }

private:
  // Explicit members 0 to 127, indexed by code point.
  std::bitset<128> m_ascii;
  // Whether every white-space code point above ASCII is a member.
  bool m_wide_space = false;
  // Whether every other code point above ASCII is a member.
  bool m_wide_other = false;
};

// One node of a parsed expression. Group, Lookahead, NegativeLookahead and Repeat have exactly one
// child, Alternation has one per alternative and Sequence one per item; the other kinds have none.
// Fields a kind does not use keep their defaults.
struct Node {
  enum class Kind : std::uint8_t {
    Empty,
    Literal,
    Set,
    Dot,
    Start,
    End,
    WordBoundary,
    NotWordBoundary,
    Group,
    Lookahead,
    NegativeLookahead,
    Alternation,
    Sequence,
    Repeat,
  };
  Kind kind = Kind::Empty;
  std::u32string literal; // Literal; case-folded when matching ignores case
  CharSet set;            // Set; case-folded when matching ignores case
  int capture = 0;        // Group: the capture number, 0 for a non-capturing group
  std::vector<Node> children;
  std::uint32_t min = 0; // Repeat
  std::uint32_t max = 0; // Repeat; kInfinity for no bound
  bool greedy = true;    // Repeat
  int first_capture = 0; // Repeat: the captures inside the repeated atom
  // Repeat: how many capture numbers, starting at first_capture, the atom contains.
  // match_repeat_once_more clears exactly that range at each iteration.
  int capture_count = 0;
  // The matcher's memo (see Matcher::failed_before): a Sequence whose
  // continuation never changes has one slot per child from here on, an
  // unbounded Repeat whose continuation never changes has one; -1 for none.
  int memo_slot = -1;
};

// The output of RegexParser::parse: the tree and the number of captures, numbered from 1.
// memo_slots is the count of slots assign_memo_slots handed out, and it sizes the matcher's memo.
struct Regex {
  Node root;
  int capture_count = 0;
  // The capture numbers of unnamed groups, in order: one per pattern part that
  // has a group. Named groups inside a part's own expression are left out.
  std::vector<int> part_captures;
  // Literals and sets in the tree are already folded when this is true; the matcher then folds
  // each input character before comparing.
  bool ignore_case = false;
  int memo_slots = 0;
};

// Whether the node can match without reading a character. Errs towards yes.
bool can_match_empty(const Node& node) {
  // Zero-width kinds (Empty, Start, End, the boundaries and the lookaheads) fall to the default
  // and answer yes. A Sequence with no children, such as the empty alternative in "(?:a|)", also
  // answers yes, through all_of over nothing.
  switch (node.kind) {
  case Node::Kind::Literal:
    return node.literal.empty();
  case Node::Kind::Set:
  case Node::Kind::Dot:
    return false;
  case Node::Kind::Group:
    return can_match_empty(node.children.front());
  case Node::Kind::Alternation:
    return std::ranges::any_of(node.children, can_match_empty);
  case Node::Kind::Sequence:
    return std::ranges::all_of(node.children, can_match_empty);
  case Node::Kind::Repeat:
    return node.min == 0 || can_match_empty(node.children.front());
  default:
    return true;
  }
}

// Whether every iteration of the repeat's atom continues the same way: with
// the rest of an unbounded repeat (for "*" and "+", once the one required
// iteration of "+" is made that rest is the same) or with what follows the
// repeat (for "?"). An atom that can match empty would be cut short when it
// does, depending on where the iteration began, so it is left out.
bool iterations_continue_alike(const Node& repeat) {
  // "x*", "x+" and "x?" fit the shape; "x{2,5}" does not, since the bounds left differ from one
  // iteration to the next. "(?:a?)*" fits in shape, but its atom can match empty, so the answer is
  // no.
  const bool shape_fits = (repeat.min == 0 && (repeat.max == 1 || repeat.max == kInfinity)) ||
                          (repeat.min == 1 && repeat.max == kInfinity);
  return shape_fits && !can_match_empty(repeat.children.front());
}

// A node's continuation never changes when nothing between it and the root
// repeats in a way that varies from one iteration to the next, or looks ahead:
// whatever path led there, what must match after it is the same. With no
// backreferences in the dialect, whether that rest matches then depends on the
// position alone, since captures only record where groups matched. Such nodes
// get memo slots.
void assign_memo_slots(Node& node, bool fixed_continuation, int& next_slot) {
  // A Sequence takes children.size() consecutive slots, one per child index, and passes its own
  // status down unchanged, since each child is followed by the later children and then the
  // Sequence's continuation. An unbounded Repeat takes one slot. For example, a root Sequence of
  // three items, with nothing else getting slots, gets slots 0 to 2, and memo_slots ends at 3.
  bool children_fixed = fixed_continuation;
  switch (node.kind) {
  case Node::Kind::Sequence:
    if (fixed_continuation) {
      node.memo_slot = next_slot;
      next_slot += static_cast<int>(node.children.size());
    }
    break;
  case Node::Kind::Repeat:
    if (fixed_continuation && node.max == kInfinity) node.memo_slot = next_slot++;
    children_fixed = fixed_continuation && iterations_continue_alike(node);
    break;
  case Node::Kind::Lookahead:
  case Node::Kind::NegativeLookahead:
    // A lookahead's body runs with its own accept-all continuation and is then left behind, so
    // nothing inside it is given slots.
    children_fixed = false;
    break;
  default:
    break;
  }
  for (Node& child : node.children)
    assign_memo_slots(child, children_fixed, next_slot);
}

// Parses the "v"-mode dialect. The first error wins; later steps then only unwind.
class RegexParser {
public:
  // m_src is a view, so the source string must outlive the parser; compile_component keeps it in a
  // local for the whole parse.
  RegexParser(std::u32string_view source, bool ignore_case)
      : m_src(source), m_ignore_case(ignore_case) {}

  PatternResult<Regex> parse() {
    Regex regex;
    regex.ignore_case = m_ignore_case;
    regex.root = disjunction();
    // disjunction() stops at the first ")" it cannot close, so input left over after it means that
    // ")" had no matching "(".
    if (!m_error && m_pos != m_src.size()) fail(invalid("unmatched \")\" in regular expression"));
    if (m_error) return std::unexpected(*m_error);
    regex.capture_count = m_captures;
    // Slots are assigned only after a successful parse. The root's continuation is the matcher's
    // final accept-all, so the root counts as having a fixed continuation.
    assign_memo_slots(regex.root, true, regex.memo_slots);
    // Capture 0 is never used. Named groups are skipped, so each remaining number lines up with
    // one pattern part in order.
    for (int i = 1; i <= m_captures; ++i)
      if (!m_named[static_cast<std::size_t>(i)]) regex.part_captures.push_back(i);
    return regex;
  }

private:
  bool at_end() const { return m_pos >= m_src.size(); }
  char32_t peek(std::size_t ahead = 0) const {
    // Past the end it returns 0xFFFFFFFF, which equals no character any caller compares with, so
    // looking ahead needs no separate at_end() check.
    return m_pos + ahead < m_src.size() ? m_src[m_pos + ahead] : char32_t{0xFFFFFFFF};
  }
  void fail(PatternError error) {
    // Later errors are ignored. Every parsing step tests m_error and returns early, so after the
    // first failure the recursion only unwinds.
    if (!m_error) m_error = std::move(error);
  }

  Node disjunction() {
    std::vector<Node> alternatives;
    alternatives.push_back(alternative());
    while (!m_error && peek() == '|') {
      ++m_pos;
      alternatives.push_back(alternative());
    }
    // A single alternative is returned bare, as a Sequence, so Alternation nodes always have at
    // least two children.
    if (alternatives.size() == 1) return std::move(alternatives.front());
    Node node;
    node.kind = Node::Kind::Alternation;
    node.children = std::move(alternatives);
    return node;
  }

  Node alternative() {
    Node sequence;
    sequence.kind = Node::Kind::Sequence;
    while (!m_error && !at_end() && peek() != '|' && peek() != ')') {
      Node node = term();
      if (m_error) break;
      auto& items = sequence.children;
      // Adjacent literals merge into one Literal, so "abc" becomes a single node compared in one
      // step. term() applies any quantifier first, so in "ab*" the 'b' stays inside its Repeat and
      // only 'a' is a literal.
      if (node.kind == Node::Kind::Literal && !items.empty() &&
          items.back().kind == Node::Kind::Literal) {
        items.back().literal += node.literal;
      } else {
        items.push_back(std::move(node));
      }
    }
    return sequence;
  }

  Node term() {
    // Captures numbered after this point belong to the atom; quantifier() uses this count to know
    // which captures a Repeat clears.
    const int captures_before = m_captures;
    bool quantifiable = true;
    Node atom;
    const char32_t c = peek();
    switch (c) {
    case '^':
      ++m_pos;
      atom.kind = Node::Kind::Start;
      // Anchors, "\b", "\B" and lookaheads are marked not quantifiable, and quantifier() refuses a
      // quantifier after them.
      quantifiable = false;
      break;
    case '$':
      ++m_pos;
      atom.kind = Node::Kind::End;
      quantifiable = false;
      break;
    case '\\':
      if (peek(1) == 'b' || peek(1) == 'B') {
        atom.kind = peek(1) == 'b' ? Node::Kind::WordBoundary : Node::Kind::NotWordBoundary;
        m_pos += 2;
        quantifiable = false;
      } else {
        atom = atom_escape();
      }
      break;
    case '(':
      atom = group(quantifiable);
      break;
    case '.':
      ++m_pos;
      atom.kind = Node::Kind::Dot;
      break;
    case '[':
      atom.kind = Node::Kind::Set;
      atom.set = character_class();
      break;
    case '*':
    case '+':
    case '?':
    case '{':
      fail(invalid("nothing to repeat in regular expression"));
      return atom;
    case '}':
    case ']':
      fail(invalid("lone \"" + encode_utf8(std::u32string(1, c)) + "\" in regular expression"));
      return atom;
    default:
      ++m_pos;
      atom.kind = Node::Kind::Literal;
      // Literals are folded once here, so the matcher only has to fold input characters.
      atom.literal.assign(1, m_ignore_case ? simple_fold(c) : c);
      break;
    }
    if (m_error) return atom;
    return quantifier(std::move(atom), quantifiable, captures_before);
  }

  Node quantifier(Node atom, bool quantifiable, int captures_before) {
    // Bounds by form: "*" is 0 to kInfinity, "+" is 1 to kInfinity, "?" is 0 to 1, "{n}" is n to
    // n, "{n,}" is n to kInfinity and "{n,m}" is n to m. A trailing "?" makes any of them lazy, so
    // "{2,5}?" gives min 2, max 5 and greedy false.
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    switch (peek()) {
    case '*':
      ++m_pos;
      max = kInfinity;
      break;
    case '+':
      ++m_pos;
      min = 1;
      max = kInfinity;
      break;
    case '?':
      ++m_pos;
      max = 1;
      break;
    case '{': {
      ++m_pos;
      const auto low = decimal();
      if (!low) {
        fail(invalid("incomplete quantifier in regular expression"));
        return atom;
      }
      min = max = *low;
      if (peek() == ',') {
        ++m_pos;
        max = kInfinity;
        if (peek() != '}') {
          const auto high = decimal();
          if (!high) {
            fail(invalid("incomplete quantifier in regular expression"));
            return atom;
          }
          max = *high;
        }
      }
      if (peek() != '}') {
        fail(invalid("incomplete quantifier in regular expression"));
        return atom;
      }
      ++m_pos;
      if (min > max) {
        fail(invalid("numbers out of order in regular expression quantifier"));
        return atom;
      }
      break;
    }
    default:
      return atom;
    }
    if (!quantifiable) {
      fail(invalid("nothing to repeat in regular expression"));
      return atom;
    }
    Node repeat;
    repeat.kind = Node::Kind::Repeat;
    repeat.min = min;
    repeat.max = max;
    if (peek() == '?') {
      ++m_pos;
      repeat.greedy = false;
    }
    // For "(a)(b)*" the Repeat is built when m_captures is 2 and captures_before is 1, so
    // first_capture is 2 and capture_count is 1.
    repeat.first_capture = captures_before + 1;
    repeat.capture_count = m_captures - captures_before;
    repeat.children.push_back(std::move(atom));
    return repeat;
  }

  // Decimal digits, saturating just below kInfinity.
  std::optional<std::uint32_t> decimal() {
    // Saturating at kInfinity - 1 keeps a written bound from reading as "no bound". For example,
    // "{4294967295}" gives min and max 4294967294, not kInfinity.
    if (!is_ascii_digit(peek())) return std::nullopt;
    std::uint64_t value = 0;
    while (is_ascii_digit(peek())) {
      value = std::min<std::uint64_t>(value * 10 + (peek() - '0'), kInfinity - 1);
      ++m_pos;
    }
    return static_cast<std::uint32_t>(value);
  }

  Node group(bool& quantifiable) {
    ++m_pos; // "("
    Node node;
    node.kind = Node::Kind::Group;
    // Forms handled: "(?:" is non-capturing, "(?=" and "(?!" are lookaheads, "(?<name>" is a named
    // capture and a plain "(" an unnamed one. Lookbehind and modifier groups are refused as
    // unsupported, and anything else after "(?" as invalid.
    if (peek() == '?') {
      const char32_t kind = peek(1);
      if (kind == ':') {
        m_pos += 2;
      } else if (kind == '=' || kind == '!') {
        m_pos += 2;
        node.kind = kind == '=' ? Node::Kind::Lookahead : Node::Kind::NegativeLookahead;
        quantifiable = false;
      } else if (kind == '<' && (peek(2) == '=' || peek(2) == '!')) {
        fail(unsupported("lookbehind assertions in regular expressions are not supported"));
        return node;
      } else if (kind == '<') {
        m_pos += 2;
        if (!group_name()) return node;
        // Named and unnamed groups share one numbering, in order of their "(". m_named is grown so
        // it can be indexed by capture number, which lets parse() leave named groups out of
        // part_captures.
        node.capture = ++m_captures;
        m_named.resize(static_cast<std::size_t>(m_captures) + 1);
        m_named[static_cast<std::size_t>(m_captures)] = true;
      } else if (kind == 'i' || kind == 'm' || kind == 's' || kind == '-') {
        fail(unsupported("modifier groups in regular expressions are not supported"));
        return node;
      } else {
        fail(invalid("invalid group in regular expression"));
        return node;
      }
    } else {
      node.capture = ++m_captures;
      m_named.resize(static_cast<std::size_t>(m_captures) + 1);
    }
    node.children.push_back(disjunction());
    if (m_error) return node;
    if (peek() != ')') {
      fail(invalid("unterminated group in regular expression"));
      return node;
    }
    ++m_pos;
    return node;
  }

  // "name>" after "(?<".
  bool group_name() {
    // The first code point is checked with the stricter start rule. An escape, a missing ">", an
    // empty name or a name already used fails; only success leaves m_pos after ">".
    std::u32string name;
    while (!at_end() && peek() != '>') {
      const char32_t c = peek();
      if (c == '\\') {
        fail(unsupported("escapes in regular-expression group names are not supported"));
        return false;
      }
      if (!is_valid_name_code_point(c, name.empty())) {
        fail(invalid("invalid capture group name in regular expression"));
        return false;
      }
      name.push_back(c);
      ++m_pos;
    }
    if (at_end() || name.empty()) {
      fail(invalid("invalid capture group name in regular expression"));
      return false;
    }
    ++m_pos; // ">"
    if (!m_names.insert(name).second) {
      fail(unsupported("repeated capture group names in regular expressions are not supported"));
      return false;
    }
    return true;
  }

  // A class escape ("\d", "\W", ...) as a set, case-folded when needed.
  CharSet class_escape(char32_t letter) {
    // The base set is built for the lower-case letter. For "D", "S" and "W" it is folded before it
    // is complemented, so under ignore case "\W" is the complement of {a-z, 0-9, _}; the input 'A'
    // folds to 'a', which is not in it.
    CharSet set;
    switch (letter) {
    case 'd':
    case 'D':
      set.add_range('0', '9');
      break;
    case 's':
    case 'S':
      for (char32_t c = 0; c < 128; ++c)
        if (is_ascii_white_space(c)) set.add(c);
      set.add_wide(true, false);
      break;
    default: // w, W
      set.add_range('a', 'z');
      set.add_range('A', 'Z');
      set.add_range('0', '9');
      set.add('_');
      break;
    }
    if (m_ignore_case) set.fold();
    if (letter == 'D' || letter == 'S' || letter == 'W') set.complement();
    return set;
  }

  static bool is_class_escape_letter(char32_t c) {
    return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W';
  }

  static bool is_syntax_character(char32_t c) {
    // These characters plus '/' are the only identity escapes character_escape accepts, so "\-"
    // outside a class is invalid.
    return c == '^' || c == '$' || c == '\\' || c == '.' || c == '*' || c == '+' || c == '?' ||
           c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '|';
  }

  // The escapes common to atoms and classes (CharacterEscape). m_pos is on the
  // letter after the backslash; returns the code point, or nullopt after failing.
  std::optional<char32_t> character_escape() {
    // For "\c", "\cJ" gives 'J' % 32 = 74 % 32 = 10, a line feed. "\0" stands for NUL only when no
    // digit follows. "\x41" takes exactly two hex digits and gives 65.
    const char32_t c = peek();
    switch (c) {
    case 'f':
      ++m_pos;
      return U'\f';
    case 'n':
      ++m_pos;
      return U'\n';
    case 'r':
      ++m_pos;
      return U'\r';
    case 't':
      ++m_pos;
      return U'\t';
    case 'v':
      ++m_pos;
      return U'\v';
    case 'c':
      if (is_ascii_alpha(peek(1))) {
        const char32_t letter = peek(1);
        m_pos += 2;
        return letter % 32;
      }
      fail(invalid("invalid control escape in regular expression"));
      return std::nullopt;
    case '0':
      if (is_ascii_digit(peek(1))) {
        fail(invalid("invalid decimal escape in regular expression"));
        return std::nullopt;
      }
      ++m_pos;
      return U'\0';
    case 'x':
      if (is_ascii_hex_digit(peek(1)) && is_ascii_hex_digit(peek(2))) {
        const char32_t value = hex_value(peek(1)) * 16 + hex_value(peek(2));
        m_pos += 3;
        return value;
      }
      fail(invalid("invalid hexadecimal escape in regular expression"));
      return std::nullopt;
    case 'u':
      return unicode_escape();
    default:
      break;
    }
    if (is_syntax_character(c) || c == '/') {
      ++m_pos;
      return c;
    }
    // Digits and "\k" are refused as backreferences, which keeps the dialect free of them;
    // assign_memo_slots depends on that.
    if (is_ascii_digit(c)) {
      fail(unsupported("backreferences in regular expressions are not supported"));
      return std::nullopt;
    }
    if (c == 'p' || c == 'P') {
      fail(unsupported("Unicode property escapes in regular expressions are not supported"));
      return std::nullopt;
    }
    if (c == 'k') {
      fail(unsupported("backreferences in regular expressions are not supported"));
      return std::nullopt;
    }
    fail(invalid("invalid escape in regular expression"));
    return std::nullopt;
  }

  // "\u" escapes: four hex digits (a surrogate pair combines) or "{hex}".
  std::optional<char32_t> unicode_escape() {
    ++m_pos; // "u"
    if (peek() == '{') {
      std::size_t i = 1;
      std::uint32_t value = 0;
      while (is_ascii_hex_digit(peek(i))) {
        value = value * 16 + hex_value(peek(i));
        if (value > 0x10FFFF) break;
        ++i;
      }
      if (i == 1 || value > 0x10FFFF || peek(i) != '}') {
        fail(invalid("invalid Unicode escape in regular expression"));
        return std::nullopt;
      }
      m_pos += i + 1;
      return value;
    }
    const auto four = [this](std::size_t at) -> std::optional<char32_t> {
      char32_t value = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        if (!is_ascii_hex_digit(peek(at + i))) return std::nullopt;
        value = value * 16 + hex_value(peek(at + i));
      }
      return value;
    };
    const auto lead = four(0);
    if (!lead) {
      fail(invalid("invalid Unicode escape in regular expression"));
      return std::nullopt;
    }
    m_pos += 4;
    if (*lead >= 0xD800 && *lead <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
      const auto trail = four(2);
      if (trail && *trail >= 0xDC00 && *trail <= 0xDFFF) {
        m_pos += 6;
        return 0x10000 + ((*lead - 0xD800) << 10) + (*trail - 0xDC00);
      }
    }
    return *lead;
  }

  Node atom_escape() {
    ++m_pos; // "\"
    Node node;
    if (at_end()) {
      fail(invalid("\"\\\" at end of regular expression"));
      return node;
    }
    const char32_t c = peek();
    // Class escapes become Set nodes, already folded by class_escape. Every other escape yields
    // one code point and a Literal, folded the same way as a plain character.
    if (is_class_escape_letter(c)) {
      ++m_pos;
      node.kind = Node::Kind::Set;
      node.set = class_escape(c);
      return node;
    }
    const auto value = character_escape();
    if (!value) return node;
    node.kind = Node::Kind::Literal;
    node.literal.assign(1, m_ignore_case ? simple_fold(*value) : *value);
    return node;
  }

  // "[...]" in Unicode-sets mode: unions with ranges, or an intersection ("&&")
  // or subtraction ("--") of operands, which may be nested classes.
  CharSet character_class() {
    // Negation is applied after the contents are complete, so "[^\d]" is the complement of the
    // digits and "[^]" matches any code point.
    ++m_pos; // "["
    bool negate = false;
    if (peek() == '^') {
      negate = true;
      ++m_pos;
    }
    CharSet set = class_contents();
    if (m_error) return set;
    if (peek() != ']') {
      fail(invalid("unterminated character class in regular expression"));
      return set;
    }
    ++m_pos;
    if (negate) set.complement();
    return set;
  }

  bool peek_double(char32_t c) const { return peek() == c && peek(1) == c; }

  CharSet class_contents() {
    CharSet set;
    // "[]" gives the empty set, which matches nothing.
    if (peek() == ']') return set;
    bool was_range = false;
    set = class_operand(true, was_range);
    if (m_error) return set;
    // A set operation fixes the shape of the whole class: after the first operand only the same
    // operator may follow, each time with a single operand that may not be a range. "[\w--_]" is
    // the word characters without '_', while "[ab&&c]" reads 'a' and 'b' as a union and is then
    // refused at "&&".
    if (peek_double('&') || peek_double('-')) {
      const char32_t op = peek();
      if (was_range) {
        fail(invalid("invalid set operation in character class"));
        return set;
      }
      while (!m_error && peek_double(op)) {
        m_pos += 2;
        // "&&&" is refused here, since the third '&' would otherwise be read as the start of the
        // next operand.
        if (op == '&' && peek() == '&') {
          fail(invalid("invalid set operation in character class"));
          return set;
        }
        bool range = false;
        const CharSet operand = class_operand(false, range);
        if (m_error) return set;
        if (op == '&') {
          set.intersect(operand);
        } else {
          set.subtract(operand);
        }
      }
      if (!m_error && peek() != ']') fail(invalid("invalid set operation in character class"));
      return set;
    }
    while (!m_error && !at_end() && peek() != ']') {
      if (peek_double('&') || peek_double('-')) {
        fail(invalid("invalid set operation in character class"));
        return set;
      }
      bool range = false;
      set.unite(class_operand(true, range));
    }
    return set;
  }

  CharSet class_operand(bool allow_range, bool& was_range) {
    was_range = false;
    CharSet set;
    if (at_end()) {
      fail(invalid("unterminated character class in regular expression"));
      return set;
    }
    if (peek() == '[') return character_class();
    if (peek() == '\\') {
      const char32_t letter = peek(1);
      if (is_class_escape_letter(letter)) {
        m_pos += 2;
        return class_escape(letter);
      }
      if (letter == 'q') {
        fail(unsupported("string literals in character classes are not supported"));
        return set;
      }
    }
    const auto low = class_set_character();
    if (!low) return set;
    // A '-' followed by a second '-' is left for subtraction, so "[a--b]" is 'a' minus 'b' and not
    // a range.
    if (allow_range && peek() == '-' && peek(1) != '-') {
      ++m_pos;
      // A range's upper end must be a single character, so "[a-\d]" and "[a-[b]]" are refused.
      if (peek() == '[' ||
          (peek() == '\\' && (is_class_escape_letter(peek(1)) || peek(1) == 'q'))) {
        fail(invalid("invalid character class range in regular expression"));
        return set;
      }
      const auto high = class_set_character();
      if (!high) return set;
      if (*low > *high) {
        fail(invalid("range out of order in character class"));
        return set;
      }
      // Non-ASCII members are refused because a CharSet holds explicit members only below 128.
      // Checking high is enough, since low is no greater than high.
      if (*high >= 0x80) {
        fail(unsupported("non-ASCII members of character classes are not supported"));
        return set;
      }
      was_range = true;
      set.add_range(*low, *high);
    } else {
      if (*low >= 0x80) {
        fail(unsupported("non-ASCII members of character classes are not supported"));
        return set;
      }
      set.add(*low);
    }
    // Each operand is folded on its own, so the unions, intersections and subtractions in
    // class_contents combine sets that are already folded.
    if (m_ignore_case) set.fold();
    return set;
  }

  std::optional<char32_t> class_set_character() {
    if (at_end()) {
      fail(invalid("unterminated character class in regular expression"));
      return std::nullopt;
    }
    const char32_t c = peek();
    // Inside a class, "\b" is the backspace character U+0008, and the reserved punctuators may be
    // escaped to stand for themselves.
    if (c == '\\') {
      ++m_pos;
      const char32_t e = peek();
      if (e == 'b') {
        ++m_pos;
        return U'\b';
      }
      static constexpr std::u32string_view kReservedPunctuators = U"&-!#%,:;<=>@`~";
      if (kReservedPunctuators.find(e) != std::u32string_view::npos) {
        ++m_pos;
        return e;
      }
      if (e == 'p' || e == 'P') {
        fail(unsupported("Unicode property escapes in regular expressions are not supported"));
        return std::nullopt;
      }
      if (e == 'B' || e == 'k' || e == 'q' || is_class_escape_letter(e)) {
        fail(invalid("invalid escape in character class"));
        return std::nullopt;
      }
      return character_escape();
    }
    static constexpr std::u32string_view kSyntax = U"()[]{}/-\\|";
    // These characters must be escaped inside a class in this mode.
    if (kSyntax.find(c) != std::u32string_view::npos) {
      fail(invalid("unescaped \"" + encode_utf8(std::u32string(1, c)) + "\" in character class"));
      return std::nullopt;
    }
    static constexpr std::u32string_view kDoublePunctuators = U"&!#$%*+,.:;<=>?@^`~";
    // A doubled punctuator such as "!!" is reserved syntax and refused, even though either
    // character alone is a member.
    if (kDoublePunctuators.find(c) != std::u32string_view::npos && peek(1) == c) {
      fail(invalid("reserved double punctuator in character class"));
      return std::nullopt;
    }
    ++m_pos;
    return c;
  }

  std::u32string_view m_src;
  std::size_t m_pos = 0;
  bool m_ignore_case = false;
  int m_captures = 0;
  // Indexed by capture number. Slot 0 stands for the whole match and stays false.
  std::vector<bool> m_named{false};
  std::set<std::u32string> m_names;
  std::optional<PatternError> m_error;
};

// A non-owning reference to a callable; continuations live on the matcher's stack.
template <class Signature> class FunctionRef;

// Stores the callable's address and a captureless lambda that casts it back to F's type, so a call
// costs one indirect call and no allocation. The referenced callable must outlive every call. Each
// continuation here lives in a caller's frame for the whole call it is passed into and is not kept
// after it.
template <class R, class... Args> class FunctionRef<R(Args...)> {
public:
  // The constraint sends copies of a FunctionRef to the copy constructor, so passing a
  // Continuation on copies the reference instead of wrapping it in another layer.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f) // NOLINT(google-explicit-constructor)
      : m_object(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        m_call([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return m_call(m_object, std::forward<Args>(args)...); }

private:
  void* m_object;
  R (*m_call)(void*, Args...);
};

using Capture = std::optional<std::pair<std::size_t, std::size_t>>;

// Backtracking matcher with the ECMAScript matching order: alternatives left to
// right, greedy repeats longest first, captures inside a repeated atom cleared
// on each iteration, and an iteration that matches empty refused. Captures are
// changed in place and restored whenever a path fails.
class Matcher {
public:
  // TooComplex is reported when the step or stack bound was hit, whether or not a match might
  // exist.
  enum class Outcome { Match, NoMatch, TooComplex };

  Matcher(const Regex& regex, std::u32string_view input)
      : m_regex(regex), m_input(input),
        m_captures(static_cast<std::size_t>(regex.capture_count) + 1) {}

  Outcome run() {
    // The frame address here is the baseline stack_exhausted measures against. The final
    // continuation accepts any position. The expressions generate_regexp_and_names builds begin
    // with "^" and end with "$", so a match still covers the whole input.
    m_stack_start = stack_position();
    const bool matched = match(m_regex.root, 0, [](std::size_t) { return true; });
    if (m_aborted) return Outcome::TooComplex;
    return matched ? Outcome::Match : Outcome::NoMatch;
  }

  // index is a capture number from 1 to capture_count; nullopt means that group took no part in
  // the match.
  const Capture& capture(int index) const { return m_captures[static_cast<std::size_t>(index)]; }

private:
  using Continuation = FunctionRef<bool(std::size_t)>;

  // The bounds keep a hostile expression or input from exhausting time or
  // stack. The step bound is a fixed budget plus a few passes over the input,
  // so that matching in linear time (a wildcard over a long address) always
  // completes. The stack bound is measured in bytes, so it holds whatever the
  // frame sizes, and it fits well inside a secondary thread's stack.
  static constexpr std::size_t kMaxSteps = 2'000'000;
  // For a 1,000-code-point input the budget is 2,000,000 + 4 × 1,000 = 2,004,000 steps.
  static constexpr std::size_t kStepsPerInputCharacter = 4;
  static constexpr std::uintptr_t kMaxStackBytes = 256 * 1024;
  // 8 Mi bits, at most one MiB of memo; past this remember_failure allocates nothing.
  static constexpr std::size_t kMaxRememberedFailures = std::size_t{8} * 1024 * 1024; // bits
  static constexpr std::size_t kStepsBeforeMemo = 1000;

  static std::uintptr_t stack_position() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  }

  // Stacks grow downwards on every platform the program runs on.
  bool stack_exhausted() const { return m_stack_start - stack_position() > kMaxStackBytes; }

  char32_t folded(char32_t c) const { return m_regex.ignore_case ? simple_fold(c) : c; }

  bool is_word(std::size_t index) const {
    // Positions outside the input count as non-word characters. So "\b" holds at the start before
    // a word character and at the end after one.
    if (index >= m_input.size()) return false;
    const char32_t c = m_input[index];
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_') return true;
    // Under ignore case, U+017F and U+212A count as word characters, since they fold to 's' and
    // 'k'.
    return m_regex.ignore_case && (c == 0x017F || c == 0x212A);
  }

  // Whether a one-character atom accepts the character.
  bool accepts(const Node& atom, char32_t c) const {
    switch (atom.kind) {
    case Node::Kind::Literal:
      // Only single-character atoms reach here, as is_single_character ensures for repeats, so
      // front() is the whole literal.
      return folded(c) == atom.literal.front();
    case Node::Kind::Set:
      return atom.set.contains(folded(c));
    case Node::Kind::Dot:
      return !is_line_terminator(c);
    default:
      return false;
    }
  }

  static bool is_single_character(const Node& atom) {
    return atom.kind == Node::Kind::Set || atom.kind == Node::Kind::Dot ||
           (atom.kind == Node::Kind::Literal && atom.literal.size() == 1);
  }

  // Counts work against the bounds: a node tried, a character a repeat read,
  // a failure looked up in the memo. False once past them.
  bool step(std::size_t units = 1) {
    // Once aborted, every further call fails at once, so all pending alternatives and repeats
    // unwind without more work.
    if (m_aborted) return false;
    m_steps += units;
    if (m_steps > m_max_steps || stack_exhausted()) {
      m_aborted = true;
      return false;
    }
    return true;
  }

  // Continuation-passing: the node is matched at pos and k is called with each possible end
  // position, in ECMAScript order, until k returns true. Returning false means every way failed or
  // the bounds were hit.
  bool match(const Node& node, std::size_t pos, Continuation k) {
    if (!step()) return false;
    const std::size_t n = m_input.size();
    switch (node.kind) {
    case Node::Kind::Empty:
      return k(pos);
    case Node::Kind::Literal: {
      const auto& text = node.literal;
      // Positions passed around never exceed n, since each advance is checked against the input,
      // so n - pos does not wrap.
      if (n - pos < text.size()) return false;
      for (std::size_t i = 0; i < text.size(); ++i)
        if (folded(m_input[pos + i]) != text[i]) return false;
      return k(pos + text.size());
    }
    case Node::Kind::Set:
    case Node::Kind::Dot:
      if (pos >= n || !accepts(node, m_input[pos])) return false;
      return k(pos + 1);
    case Node::Kind::Start:
      return pos == 0 && k(pos);
    case Node::Kind::End:
      return pos == n && k(pos);
    case Node::Kind::WordBoundary:
    case Node::Kind::NotWordBoundary: {
      const bool boundary = (pos > 0 && is_word(pos - 1)) != is_word(pos);
      if (boundary != (node.kind == Node::Kind::WordBoundary)) return false;
      return k(pos);
    }
    case Node::Kind::Group:
      return match_group(node, pos, k);
    case Node::Kind::Lookahead:
    case Node::Kind::NegativeLookahead:
      return match_lookahead(node, pos, k);
    case Node::Kind::Alternation:
      for (const Node& alternative : node.children) {
        if (match(alternative, pos, k)) return true;
        // An aborted search stops here, so later alternatives are not tried and the whole match
        // reports TooComplex.
        if (m_aborted) return false;
      }
      return false;
    case Node::Kind::Sequence:
      return match_sequence(node, 0, pos, k);
    case Node::Kind::Repeat:
      // Repeats of one character use the counting loop; all other repeats recurse once per
      // iteration through match_repeat.
      if (is_single_character(node.children.front())) return match_simple_repeat(node, pos, k);
      return match_repeat(node, node.min, node.max, pos, k);
    }
    return false;
  }

  bool match_sequence(const Node& node, std::size_t index, std::size_t pos, Continuation k) {
    // Child index is matched with a continuation that matches the remaining children and then k.
    // When a later child fails, control returns into the earlier child's choices.
    if (index == node.children.size()) return k(pos);
    const auto rest = [&](std::size_t next) { return match_sequence(node, index + 1, next, k); };
    if (!memo_applies(node)) return match(node.children[index], pos, rest);
    // The memo's bookkeeping is called, not wrapped around the match, so it
    // adds no frame to the recursion: each frame counts against the stack bound.
    const int slot = node.memo_slot + static_cast<int>(index);
    // Child index of the Sequence has slot memo_slot + index. A failure from pos is remembered
    // only once that child and everything after it have failed.
    if (failed_before(slot, pos)) return false;
    if (match(node.children[index], pos, rest)) return true;
    remember_failure(slot, pos);
    return false;
  }

  // Memo of failures: a node with a slot always continues the same way (see
  // assign_memo_slots), so once it has failed from a position it fails from
  // there again. Remembering that keeps a row of wildcards ("*a*a*b", each
  // part trying every split of what follows) or a repeated group of repeats
  // ("(?:[^]+?)*" before text that is not there) polynomial in the input's
  // length instead of exponential. Most matches end in a few dozen steps, so
  // the memo is kept only once a match has taken more than that.
  bool memo_applies(const Node& node) const {
    return node.memo_slot >= 0 && m_steps >= kStepsBeforeMemo;
  }

  std::size_t memo_bit(int slot, std::size_t pos) const {
    // pos ranges from 0 to m_input.size(), hence size + 1 positions per slot. With three slots and
    // a ten-character input the memo has 33 bits, and slot 2 at position 4 is bit 2 × 11 + 4 = 26.
    return static_cast<std::size_t>(slot) * (m_input.size() + 1) + pos;
  }

  // Reading a remembered failure counts as a step. Out of line, like
  // remember_failure: the common path, without the memo, stays small.
  [[gnu::noinline]] bool failed_before(int slot, std::size_t pos) {
    // An empty memo means either nothing was remembered yet or remember_failure found the memo too
    // large to allocate.
    if (m_failures.empty()) return false;
    const std::size_t bit = memo_bit(slot, pos);
    if (((m_failures[bit / 64] >> (bit % 64)) & 1U) == 0) return false;
    step();
    return true;
  }

  [[gnu::noinline]] void remember_failure(int slot, std::size_t pos) {
    // A search cut short by the bounds proves nothing.
    if (m_aborted) return;
    if (m_failures.empty()) {
      // Allocated on the first failure worth remembering, sized for every slot at every position:
      // memo_bit(memo_slots, 0) equals memo_slots × (n + 1).
      const std::size_t bits = memo_bit(m_regex.memo_slots, 0);
      // Past this the bounds alone hold the work, as without the memo.
      if (bits > kMaxRememberedFailures) return;
      // Rounded up to whole 64-bit words, all clear.
      m_failures.assign((bits + 63) / 64, 0);
    }
    const std::size_t bit = memo_bit(slot, pos);
    m_failures[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }

  bool match_group(const Node& node, std::size_t pos, Continuation k) {
    // A non-capturing group adds no work beyond this call.
    if (node.capture == 0) return match(node.children.front(), pos, k);
    const auto slot = static_cast<std::size_t>(node.capture);
    // The capture is set inside the continuation, so it is visible to everything matched after the
    // group. If that fails, the capture is restored, leaving the earlier value for the next path
    // tried.
    return match(node.children.front(), pos, [&](std::size_t end) {
      const Capture saved = m_captures[slot];
      m_captures[slot] = std::pair{pos, end};
      if (k(end)) return true;
      m_captures[slot] = saved;
      return false;
    });
  }

  // A lookahead is atomic: once its body has matched, later failures do not
  // try other ways of matching it.
  bool match_lookahead(const Node& node, std::size_t pos, Continuation k) {
    // The body runs against an accept-all continuation, so found only says whether the body
    // matches at pos. Nothing k does afterwards can make the body try another way.
    const std::vector<Capture> saved = m_captures;
    const bool found = match(node.children.front(), pos, [](std::size_t) { return true; });
    if (m_aborted) return false;
    if (node.kind == Node::Kind::NegativeLookahead) {
      // A negative lookahead never keeps captures from its body.
      m_captures = saved;
      return !found && k(pos);
    }
    if (!found) return false;
    if (k(pos)) return true;
    // A positive lookahead keeps its body's captures for k and puts the earlier ones back if k
    // fails.
    m_captures = saved;
    return false;
  }

  // A repeated one-character atom, tried without recursing per character.
  bool match_simple_repeat(const Node& node, std::size_t pos, Continuation k) {
    const Node& atom = node.children.front();
    // Counts how many characters from pos the atom accepts, up to max or the input's end, and
    // charges that many steps in one go.
    const std::size_t available = m_input.size() - pos;
    const std::size_t limit =
        node.max == kInfinity ? available : std::min<std::size_t>(node.max, available);
    std::size_t count = 0;
    while (count < limit && accepts(atom, m_input[pos + count]))
      ++count;
    if (!step(count) || count < node.min) return false;
    if (node.greedy) {
      // A greedy repeat tries from count down to min; since count ≥ min at this point, i never
      // goes below min. A lazy repeat goes up from min: for "[^/]+?" on "ab/c" from 0, count is 2
      // and the loop tries ends 1 then 2.
      for (std::size_t i = count;; --i) {
        if (k(pos + i)) return true;
        if (m_aborted || i == node.min) return false;
      }
    }
    for (std::size_t i = node.min; i <= count; ++i) {
      if (k(pos + i)) return true;
      if (m_aborted) return false;
    }
    return false;
  }

  bool match_repeat(const Node& node, std::uint32_t min, std::uint32_t max, std::size_t pos,
                    Continuation k) {
    // max 0 means every allowed iteration has been used, so only the continuation is left.
    if (max == 0) return k(pos);
    // Only the steady state of an unbounded repeat is the same call each time.
    if (min != 0 || !memo_applies(node)) return match_repeat_once_more(node, min, max, pos, k);
    // Only unbounded repeats have a memo slot; a bounded one fails memo_applies and takes the
    // plain path above.
    if (failed_before(node.memo_slot, pos)) return false;
    if (match_repeat_once_more(node, min, max, pos, k)) return true;
    remember_failure(node.memo_slot, pos);
    return false;
  }

  bool match_repeat_once_more(const Node& node, std::uint32_t min, std::uint32_t max,
                              std::size_t pos, Continuation k) {
    // next_iteration refuses an iteration that consumed nothing once min is met, so "(?:a*)*" on
    // "b" ends instead of looping. Each further iteration counts min down toward 0 and max down by
    // one, while kInfinity stays kInfinity.
    const auto next_iteration = [&](std::size_t end) {
      if (min == 0 && end == pos) return false;
      return match_repeat(node, min == 0 ? 0 : min - 1, max == kInfinity ? kInfinity : max - 1, end,
                          k);
    };
    const auto first = static_cast<std::ptrdiff_t>(node.first_capture);
    const auto count = static_cast<std::ptrdiff_t>(node.capture_count);
    // The atom's captures are saved before they are cleared, so a failed attempt restores what an
    // earlier iteration had captured.
    const std::vector<Capture> saved(m_captures.begin() + first,
                                     m_captures.begin() + first + count);
    const auto clear = [&] {
      std::fill(m_captures.begin() + first, m_captures.begin() + first + count, std::nullopt);
    };
    const auto restore = [&] { std::copy(saved.begin(), saved.end(), m_captures.begin() + first); };
    const Node& atom = node.children.front();
    // While iterations are still required the atom must match again; stopping is not an option
    // yet.
    if (min != 0) {
      clear();
      if (match(atom, pos, next_iteration)) return true;
      restore();
      return false;
    }
    // A lazy repeat tries to stop first and only then one more iteration; a greedy repeat below
    // tries one more iteration first and stops only if that fails.
    if (!node.greedy) {
      if (k(pos)) return true;
      if (m_aborted) return false;
      clear();
      if (match(atom, pos, next_iteration)) return true;
      restore();
      return false;
    }
    clear();
    if (match(atom, pos, next_iteration)) return true;
    restore();
    if (m_aborted) return false;
    return k(pos);
  }

  const Regex& m_regex;
  std::u32string_view m_input;
  std::vector<Capture> m_captures;
  std::vector<std::uint64_t> m_failures; // failed_before(): one bit per (slot, position)
  std::size_t m_steps = 0;
  // Reads m_input, which is declared earlier and so is initialised first.
  std::size_t m_max_steps = kMaxSteps + kStepsPerInputCharacter * m_input.size();
  std::uintptr_t m_stack_start = 0;
  bool m_aborted = false;
};

// ---------------------------------------------------------------------------
// Pattern strings: tokens, parts, and the strings generated from parts.

enum class TokenType {
  // Open and Close are '{' and '}', Regexp is a parenthesised expression and Name a ':' name. Char
  // and EscapedChar hold one code point, OtherModifier is '+' or '?', Asterisk is '*' and End is
  // the end. InvalidChar appears only under the lenient policy.
  Open,
  Close,
  Regexp,
  Name,
  Char,
  EscapedChar,
  OtherModifier,
  Asterisk,
  End,
  InvalidChar,
};

struct Token {
  TokenType type = TokenType::InvalidChar;
  // The token's first code point: for an EscapedChar this is the backslash, and for End the input
  // length. ConstructorStringParser slices the input with it.
  std::size_t index = 0; // code point index into the input
  std::u32string value;
};

enum class TokenizePolicy { Strict, Lenient };

class Tokenizer {
public:
  // input is a view and must outlive the tokenizer.
  Tokenizer(std::u32string_view input, TokenizePolicy policy) : m_input(input), m_policy(policy) {}

  PatternResult<std::vector<Token>> run() {
    const std::size_t length = m_input.size();
    while (m_index < length) {
      // seek reads the code point at m_index. Each branch ends with add or error, which moves
      // m_index past what was consumed.
      seek(m_index);
      if (m_code_point == '*') {
        add(TokenType::Asterisk);
        continue;
      }
      if (m_code_point == '+' || m_code_point == '?') {
        add(TokenType::OtherModifier);
        continue;
      }
      if (m_code_point == '\\') {
        // A backslash as the last code point has nothing to escape.
        if (m_index == length - 1) {
          if (!error(m_next_index, m_index)) return fail();
          continue;
        }
        const std::size_t escaped_index = m_next_index;
        next();
        // The value is the escaped code point alone; the token's index still points at the
        // backslash.
        add(TokenType::EscapedChar, m_next_index, escaped_index);
        continue;
      }
      if (m_code_point == '{') {
        add(TokenType::Open);
        continue;
      }
      if (m_code_point == '}') {
        add(TokenType::Close);
        continue;
      }
      if (m_code_point == ':') {
        std::size_t name_position = m_next_index;
        const std::size_t name_start = name_position;
        while (name_position < length) {
          seek(name_position);
          if (!is_valid_name_code_point(m_code_point, name_position == name_start)) break;
          name_position = m_next_index;
        }
        if (name_position <= name_start) {
          if (!error(name_start, m_index)) return fail();
          continue;
        }
        add(TokenType::Name, name_position, name_start);
        continue;
      }
      if (m_code_point == '(') {
        if (!regexp()) return fail();
        continue;
      }
      add(TokenType::Char);
    }
    // End carries an empty value and the final index.
    add(TokenType::End, m_index, m_index);
    return std::move(m_tokens);
  }

private:
  static std::unexpected<PatternError> fail() {
    return std::unexpected(invalid("invalid pattern syntax"));
  }

  void next() {
    // Reads the code point at m_next_index into m_code_point and moves past it.
    m_code_point = m_input[m_next_index];
    ++m_next_index;
  }
  void seek(std::size_t index) {
    m_next_index = index;
    next();
  }
  void add(TokenType type, std::size_t next_position, std::size_t value_position,
           std::size_t value_length) {
    m_tokens.push_back(
        Token{type, m_index, std::u32string(m_input.substr(value_position, value_length))});
    m_index = next_position;
  }
  void add(TokenType type, std::size_t next_position, std::size_t value_position) {
    add(type, next_position, value_position, next_position - value_position);
  }
  void add(TokenType type) { add(type, m_next_index, m_index); }

  // Returns false when the policy is strict (the pattern is refused).
  bool error(std::size_t next_position, std::size_t value_position) {
    // Under the lenient policy, the offending text becomes an InvalidChar token from
    // value_position to next_position, and scanning continues there.
    if (m_policy == TokenizePolicy::Strict) return false;
    add(TokenType::InvalidChar, next_position, value_position);
    return true;
  }

  // "(" starts a regular expression: ASCII only, balanced, inner groups must
  // start with "?". Returns false when a strict tokenizer refuses it.
  bool regexp() {
    const std::size_t length = m_input.size();
    // depth counts unclosed "(" including the opening one; the loop ends when it drops to 0.
    std::size_t depth = 1;
    std::size_t position = m_next_index;
    const std::size_t start = position;
    while (position < length) {
      seek(position);
      // Non-ASCII anywhere, including after a backslash, refuses the expression, and so does a '?'
      // right after the opening "(".
      if (m_code_point > 0x7F) return error(start, m_index);
      if (position == start && m_code_point == '?') return error(start, m_index);
      // An escaped code point is skipped without checking, so "\)" does not close the expression;
      // the backslash stays in the value for RegexParser.
      if (m_code_point == '\\') {
        if (position == length - 1) return error(start, m_index);
        next();
        if (m_code_point > 0x7F) return error(start, m_index);
        position = m_next_index;
        continue;
      }
      if (m_code_point == ')') {
        --depth;
        if (depth == 0) {
          position = m_next_index;
          break;
        }
      } else if (m_code_point == '(') {
        // Every inner "(" must be followed by '?', so "((a))" is refused while "((?:a))" is taken.
        // m_next_index is reset so the '?' is scanned again normally.
        ++depth;
        if (position == length - 1) return error(start, m_index);
        const std::size_t temporary = m_next_index;
        next();
        if (m_code_point != '?') return error(start, m_index);
        m_next_index = temporary;
      }
      position = m_next_index;
    }
    // Under the lenient policy, error(start, m_index) makes the "(" alone an InvalidChar, and
    // scanning continues right after it.
    if (depth != 0) return error(start, m_index);
    // For "(\d+)", start is the index after "(" and position the index after ")", so the value is
    // the 3 code points "\d+". "()" has length 0 and is refused.
    const std::size_t regexp_length = position - start - 1;
    if (regexp_length == 0) return error(start, m_index);
    add(TokenType::Regexp, position, start, regexp_length);
    return true;
  }

  std::u32string_view m_input;
  TokenizePolicy m_policy;
  std::vector<Token> m_tokens;
  std::size_t m_index = 0;
  std::size_t m_next_index = 0;
  char32_t m_code_point = 0;
};

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class PartModifier { None, Optional, ZeroOrMore, OneOrMore };

struct Part {
  PartType type = PartType::FixedText;
  std::string value;
  PartModifier modifier = PartModifier::None;
  std::string name;
  std::string prefix;
  std::string suffix;
};

struct Options {
  // The character a segment wildcard does not cross.
  std::string delimiter; // one ASCII code point or empty
  // When written directly before a name or expression, this character becomes that part's prefix,
  // so it is optional or repeated along with the part.
  std::string prefix;    // one ASCII code point or empty
  bool ignore_case = false;
};

// Hostnames split at '.', and pathnames at '/' with '/' also as prefix; every other component has
// neither.
const Options kDefaultOptions{"", "", false};
const Options kHostnameOptions{".", "", false};
const Options kPathnameOptions{"/", "/", false};

using EncodingCallback = PatternResult<std::string> (*)(std::string_view);

// A FullWildcard part, and anything written as "(.*)", uses this expression.
constexpr std::string_view kFullWildcardRegexp = ".*";

std::string escape_regexp_string(std::string_view input) {
  // Puts a backslash before each regular-expression syntax character, so "a.b/c" becomes "a\.b\/c"
  // and the text matches itself.
  std::string result;
  for (const char c : input) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos)
      result.push_back('\\');
    result.push_back(c);
  }
  return result;
}

std::string escape_pattern_string(std::string_view input) {
  // The pattern-syntax counterpart: "a:b" becomes "a\:b", so reparsing the text gives plain text
  // again.
  std::string result;
  for (const char c : input) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) result.push_back('\\');
    result.push_back(c);
  }
  return result;
}

std::string segment_wildcard_regexp(const Options& options) {
  // Pathnames get "[^\/]+?" and hostnames "[^\.]+?". With an empty delimiter it is "[^]+?": one or
  // more of any code point, lazily.
  return "[^" + escape_regexp_string(options.delimiter) + "]+?";
}

std::string_view modifier_string(PartModifier modifier) {
  switch (modifier) {
  case PartModifier::ZeroOrMore:
    return "*";
  case PartModifier::Optional:
    return "?";
  case PartModifier::OneOrMore:
    return "+";
  case PartModifier::None:
    break;
  }
  return "";
}

class PatternParser {
public:
  PatternParser(std::vector<Token> tokens, const Options& options, EncodingCallback encode)
      : m_tokens(std::move(tokens)), m_options(options), m_encode(encode),
        m_segment_wildcard_regexp(segment_wildcard_regexp(options)) {}

  PatternResult<std::vector<Part>> run() {
    // Each turn consumes tokens for one step. A name or expression, with an optional single char
    // before it, makes a part; a char or escaped char joins pending fixed text; "{" opens a group.
    // Otherwise pending text is flushed and End must follow, so a stray "}" or modifier fails
    // there.
    while (m_index < m_tokens.size()) {
      const Token* char_token = try_consume(TokenType::Char);
      const Token* name_token = try_consume(TokenType::Name);
      const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        std::string prefix = char_token ? encode_utf8(char_token->value) : std::string();
        // A char before a name or expression becomes the part's prefix only if it equals the
        // options' prefix. With pathname options, "/:id" gives a part with prefix "/", while
        // "a:id" appends 'a' to the pending text.
        if (!prefix.empty() && prefix != m_options.prefix) {
          m_pending_fixed_value += prefix;
          prefix.clear();
        }
        // Pending text is flushed before the new part, so fixed text and parts keep their written
        // order.
        if (auto done = add_pending_fixed_value(); !done) return std::unexpected(done.error());
        const Token* modifier = try_consume_modifier();
        if (auto done = add_part(prefix, name_token, regexp_or_wildcard, "", modifier); !done)
          return std::unexpected(done.error());
        continue;
      }
      const Token* fixed = char_token ? char_token : try_consume(TokenType::EscapedChar);
      if (fixed) {
        m_pending_fixed_value += encode_utf8(fixed->value);
        continue;
      }
      if (try_consume(TokenType::Open)) {
        // Inside "{...}", text before and after the name or expression becomes the part's prefix
        // and suffix, whatever characters they are.
        const std::string prefix = consume_text();
        name_token = try_consume(TokenType::Name);
        regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
        const std::string suffix = consume_text();
        if (!try_consume(TokenType::Close))
          return std::unexpected(invalid("missing \"}\" in pattern"));
        const Token* modifier = try_consume_modifier();
        if (auto done = add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier); !done)
          return std::unexpected(done.error());
        continue;
      }
      if (auto done = add_pending_fixed_value(); !done) return std::unexpected(done.error());
      if (!try_consume(TokenType::End)) return std::unexpected(invalid("invalid pattern syntax"));
    }
    return std::move(m_parts);
  }

private:
  const Token* try_consume(TokenType type) {
    // Returns a pointer into m_tokens, which is never resized after construction, so the pointers
    // stay valid.
    if (m_index >= m_tokens.size() || m_tokens[m_index].type != type) return nullptr;
    return &m_tokens[m_index++];
  }
  const Token* try_consume_modifier() {
    if (const Token* token = try_consume(TokenType::OtherModifier)) return token;
    return try_consume(TokenType::Asterisk);
  }
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* token = try_consume(TokenType::Regexp);
    // '*' counts as a full wildcard only when no name precedes it. After a name, as in ":id*",
    // try_consume_modifier reads it as zero-or-more.
    if (!name_token && !token) token = try_consume(TokenType::Asterisk);
    return token;
  }
  std::string consume_text() {
    std::string result;
    while (true) {
      const Token* token = try_consume(TokenType::Char);
      if (!token) token = try_consume(TokenType::EscapedChar);
      if (!token) break;
      result += encode_utf8(token->value);
    }
    return result;
  }

  PatternResult<void> add_pending_fixed_value() {
    if (m_pending_fixed_value.empty()) return {};
    // All pending text is canonicalised as one string through the component's callback, and the
    // part is added only if that succeeds.
    auto encoded = m_encode(m_pending_fixed_value);
    if (!encoded) return std::unexpected(encoded.error());
    m_pending_fixed_value.clear();
    m_parts.push_back(
        Part{PartType::FixedText, std::move(*encoded), PartModifier::None, {}, {}, {}});
    return {};
  }

  PatternResult<void> add_part(const std::string& prefix, const Token* name_token,
                               const Token* regexp_or_wildcard, const std::string& suffix,
                               const Token* modifier_token) {
    PartModifier modifier = PartModifier::None;
    if (modifier_token) {
      // A modifier token holds one code point: OtherModifier is '+' or '?' and Asterisk is '*', so
      // anything not '?' or '*' is '+'.
      const char32_t m = modifier_token->value.front();
      modifier = m == '?'   ? PartModifier::Optional
                 : m == '*' ? PartModifier::ZeroOrMore
                            : PartModifier::OneOrMore;
    }
    // "{abc}" with no modifier is just text and joins the pending value; "{abc}?" becomes an
    // optional FixedText part, and "{}?" is dropped.
    if (!name_token && !regexp_or_wildcard && modifier == PartModifier::None) {
      m_pending_fixed_value += prefix;
      return {};
    }
    if (auto done = add_pending_fixed_value(); !done) return done;
    if (!name_token && !regexp_or_wildcard) {
      if (prefix.empty()) return {};
      auto encoded = m_encode(prefix);
      if (!encoded) return std::unexpected(encoded.error());
      m_parts.push_back(Part{PartType::FixedText, std::move(*encoded), modifier, {}, {}, {}});
      return {};
    }
    std::string regexp_value;
    if (!regexp_or_wildcard) {
      regexp_value = m_segment_wildcard_regexp;
    } else if (regexp_or_wildcard->type == TokenType::Asterisk) {
      regexp_value = kFullWildcardRegexp;
    } else {
      regexp_value = encode_utf8(regexp_or_wildcard->value);
    }
    PartType type = PartType::Regexp;
    // An expression equal to the segment or full wildcard is stored as that type, so ":id([^/]+?)"
    // in a pathname and ":id" produce the same part.
    if (regexp_value == m_segment_wildcard_regexp) {
      type = PartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcardRegexp) {
      type = PartType::FullWildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token) {
      name = encode_utf8(name_token->value);
    } else if (regexp_or_wildcard) {
      // Unnamed expressions and wildcards get the names "0", "1" and so on, in order.
      // generate_pattern_string relies on the leading digit to tell these names from written ones.
      name = std::to_string(m_next_numeric_name++);
    }
    // A name equal to an earlier part's name, written or numeric, is refused.
    for (const Part& part : m_parts)
      if (part.name == name) return std::unexpected(invalid("duplicate group name in pattern"));
    auto encoded_prefix = m_encode(prefix);
    if (!encoded_prefix) return std::unexpected(encoded_prefix.error());
    auto encoded_suffix = m_encode(suffix);
    if (!encoded_suffix) return std::unexpected(encoded_suffix.error());
    m_parts.push_back(Part{type, std::move(regexp_value), modifier, std::move(name),
                           std::move(*encoded_prefix), std::move(*encoded_suffix)});
    return {};
  }

  std::vector<Token> m_tokens;
  const Options& m_options;
  EncodingCallback m_encode;
  std::string m_segment_wildcard_regexp;
  std::vector<Part> m_parts;
  std::string m_pending_fixed_value;
  std::size_t m_index = 0;
  unsigned m_next_numeric_name = 0;
};

PatternResult<std::vector<Part>>
parse_pattern_string(std::string_view input, const Options& options, EncodingCallback encode) {
  auto tokens = Tokenizer(decode_utf8(input), TokenizePolicy::Strict).run();
  if (!tokens) return std::unexpected(tokens.error());
  return PatternParser(std::move(*tokens), options, encode).run();
}

std::pair<std::string, std::vector<std::string>>
generate_regexp_and_names(const std::vector<Part>& parts, const Options& options) {
  // Each non-fixed part becomes exactly one capturing group, in part order, and its name is pushed
  // alongside. For example, pathname "/books/:id" gives "^\/books(?:\/([^\/]+?))$" with names
  // {"id"}.
  std::string result = "^";
  std::vector<std::string> names;
  for (const Part& part : parts) {
    if (part.type == PartType::FixedText) {
      if (part.modifier == PartModifier::None) {
        result += escape_regexp_string(part.value);
      } else {
        result += "(?:" + escape_regexp_string(part.value) + ")";
        result += modifier_string(part.modifier);
      }
      continue;
    }
    names.push_back(part.name);
    std::string value = part.value;
    if (part.type == PartType::SegmentWildcard) {
      value = segment_wildcard_regexp(options);
    } else if (part.type == PartType::FullWildcard) {
      value = kFullWildcardRegexp;
    }
    if (part.prefix.empty() && part.suffix.empty()) {
      if (part.modifier == PartModifier::None || part.modifier == PartModifier::Optional) {
        result += "(" + value + ")";
        result += modifier_string(part.modifier);
      } else {
        // "+" and "*" without prefix or suffix wrap the repeated value in one outer group, so the
        // capture holds every repetition, not only the last.
        result += "((?:" + value + ")";
        result += modifier_string(part.modifier);
        result += ")";
      }
      continue;
    }
    const std::string prefix = escape_regexp_string(part.prefix);
    const std::string suffix = escape_regexp_string(part.suffix);
    if (part.modifier == PartModifier::None || part.modifier == PartModifier::Optional) {
      result += "(?:" + prefix + "(" + value + ")" + suffix + ")";
      result += modifier_string(part.modifier);
      continue;
    }
    // With a prefix or suffix, a repeated part captures the whole run, separators included.
    // "/:id+" in a pathname gives "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", and "*" adds a trailing
    // "?".
    result += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" +
              suffix + ")";
    if (part.modifier == PartModifier::ZeroOrMore) result += "?";
  }
  result += "$";
  return {std::move(result), std::move(names)};
}

char32_t first_code_point(std::string_view text) {
  // Reads at most four bytes, enough for one UTF-8 code point. Empty text yields 0, which is not a
  // name code point.
  const std::u32string decoded = decode_utf8(text.substr(0, std::min<std::size_t>(4, text.size())));
  return decoded.empty() ? 0 : decoded.front();
}

std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  // Rebuilds pattern text from the parts, adding braces and escapes only where reparsing would
  // otherwise read the text differently.
  std::string result;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const Part& part = parts[index];
    const Part* previous = index > 0 ? &parts[index - 1] : nullptr;
    const Part* next = index + 1 < parts.size() ? &parts[index + 1] : nullptr;
    if (part.type == PartType::FixedText) {
      if (part.modifier == PartModifier::None) {
        result += escape_pattern_string(part.value);
        continue;
      }
      result += "{" + escape_pattern_string(part.value) + "}";
      result += modifier_string(part.modifier);
      continue;
    }
    // Numeric names from PatternParser start with a digit; written names cannot.
    const bool custom_name = !is_ascii_digit(static_cast<unsigned char>(part.name.front()));
    bool needs_grouping =
        !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    // A named segment wildcard followed directly by text that could continue the name needs
    // braces: ":id" then fixed "x" would read back as the name "idx", so it is written "{:id}x".
    // The same applies before an unnamed part, whose "(" or "*" would attach to this name.
    if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
        part.modifier == PartModifier::None && next && next->prefix.empty() &&
        next->suffix.empty()) {
      if (next->type == PartType::FixedText) {
        needs_grouping = is_valid_name_code_point(first_code_point(next->value), false);
      } else {
        needs_grouping = is_ascii_digit(static_cast<unsigned char>(next->name.front()));
      }
    }
    // A part without prefix right after fixed text ending in the prefix character is braced, so
    // that "/" is not taken as the part's prefix on reparse.
    if (!needs_grouping && part.prefix.empty() && previous &&
        previous->type == PartType::FixedText && !previous->value.empty() &&
        std::string_view(previous->value).substr(previous->value.size() - 1) == options.prefix) {
      needs_grouping = true;
    }
    if (needs_grouping) result += "{";
    result += escape_pattern_string(part.prefix);
    if (custom_name) result += ":" + part.name;
    if (part.type == PartType::Regexp) {
      result += "(" + part.value + ")";
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      result += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::FullWildcard) {
      // An unnamed full wildcard is written "*" unless it follows a non-fixed part without
      // modifier and is itself neither braced nor prefixed. There "*" would read as the earlier
      // part's modifier, so "(.*)" is written instead.
      if (!custom_name &&
          (!previous || previous->type == PartType::FixedText ||
           previous->modifier != PartModifier::None || needs_grouping || !part.prefix.empty())) {
        result += "*";
      } else {
        result += "(";
        result += kFullWildcardRegexp;
        result += ")";
      }
    }
    // A backslash keeps a suffix that starts with a name character from being read as part of the
    // name.
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        is_valid_name_code_point(first_code_point(part.suffix), false)) {
      result += "\\";
    }
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += "}";
    result += modifier_string(part.modifier);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Components.

struct Component {
  // The text generate_pattern_string produced, which UrlPattern's accessors return.
  std::string pattern;
  Regex regex;
  // One name per capturing part, in capture order.
  std::vector<std::string> names;
  // Whether any part is a custom expression.
  bool has_regexp_groups = false;
  // Whether the pattern is plain text: no groups, wildcards or modifiers.
  bool is_fixed_text = false;
};

PatternResult<Component> compile_component(std::string_view input, EncodingCallback encode,
                                           const Options& options) {
  // The pipeline: pattern string to parts, parts to expression source and names, then source to
  // Regex.
  auto parts = parse_pattern_string(input, options, encode);
  if (!parts) return std::unexpected(parts.error());
  auto [regexp_string, names] = generate_regexp_and_names(*parts, options);
  const std::u32string source = decode_utf8(regexp_string);
  auto regex = RegexParser(source, options.ignore_case).parse();
  if (!regex) return std::unexpected(regex.error());
  // exec_component pairs names[i] with part_captures[i], so the two counts must agree.
  if (regex->part_captures.size() != names.size())
    return std::unexpected(unsupported("regular-expression groups that capture are not supported"));
  Component component;
  component.pattern = generate_pattern_string(*parts, options);
  component.regex = std::move(*regex);
  component.names = std::move(names);
  component.has_regexp_groups = std::any_of(
      parts->begin(), parts->end(), [](const Part& part) { return part.type == PartType::Regexp; });
  component.is_fixed_text = std::all_of(parts->begin(), parts->end(), [](const Part& part) {
    return part.type == PartType::FixedText && part.modifier == PartModifier::None;
  });
  return component;
}

// Matches one component. nullopt when it does not match, or when the match
// would take more work than the matcher allows.
std::optional<UrlPatternComponentResult> exec_component(const Component& component,
                                                        std::string_view input) {
  // Matching runs on code points, and captured ranges are encoded back to UTF-8, so an ill-formed
  // input byte comes back as U+FFFD in a group value.
  const std::u32string text = decode_utf8(input);
  Matcher matcher(component.regex, text);
  if (matcher.run() != Matcher::Outcome::Match) return std::nullopt;
  UrlPatternComponentResult result;
  result.input = std::string(input);
  for (std::size_t i = 0; i < component.names.size(); ++i) {
    const Capture& capture = matcher.capture(component.regex.part_captures[i]);
    std::optional<std::string> value;
    // A group that took no part in the match, such as a skipped optional part, gives nullopt
    // rather than an empty string.
    if (capture)
      value = encode_utf8(
          std::u32string_view(text).substr(capture->first, capture->second - capture->first));
    result.groups.emplace_back(component.names[i], std::move(value));
  }
  return result;
}

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                             "https", "ws",   "wss"};

bool is_special_scheme(std::string_view scheme) {
  return std::find(kSpecialSchemes.begin(), kSpecialSchemes.end(), scheme) != kSpecialSchemes.end();
}

std::optional<std::string_view> default_port(std::string_view scheme) {
  // "file" has no default port here, and neither has any non-special scheme.
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

bool protocol_matches_special_scheme(const Component& protocol) {
  // Runs the compiled protocol expression on each special scheme name. For example, "http{s}?"
  // matches "http" and "https" and answers true, while "data" matches none.
  return std::any_of(kSpecialSchemes.begin(), kSpecialSchemes.end(), [&](std::string_view scheme) {
    return exec_component(protocol, scheme).has_value();
  });
}

// ---------------------------------------------------------------------------
// Canonicalisation: each component value goes through the URL parser the way
// a URL's own component would, starting from a dummy URL.

PatternResult<std::string> canonicalize_protocol(std::string_view value) {
  // An empty value stays empty. Otherwise the value is used as the scheme of
  // "<value>://dummy.test", and anything Url::parse refuses there is an invalid protocol.
  if (value.empty()) return std::string();
  std::string input(value);
  input += "://dummy.test";
  const auto parsed = Url::parse(input);
  if (!parsed) return std::unexpected(invalid("invalid protocol"));
  return parsed->scheme();
}

PatternResult<std::string> canonicalize_username(std::string_view value) {
  if (value.empty()) return std::string();
  // Percent-encoded with the userinfo set; credentials need no parser run.
  return percent_encode(value, EncodeSet::Userinfo);
}

PatternResult<std::string> canonicalize_password(std::string_view value) {
  if (value.empty()) return std::string();
  return percent_encode(value, EncodeSet::Userinfo);
}

// Host names, hierarchical paths and queries are canonicalised as parts of a
// special URL, which is what the URLs they are matched against mostly are:
// IDNA and IPv4 forms for hosts, "\\" as a path separator, "'" encoded in queries.
constexpr std::string_view kSpecialDummy = "https://dummy.invalid/";

PatternResult<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  auto dummy = Url::parse(kSpecialDummy);
  if (!dummy || !dummy->parse_with_override(value, ParserState::Hostname))
    return std::unexpected(invalid("invalid hostname"));
  return dummy->hostname();
}

PatternResult<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string result;
  result.reserve(value.size());
  // IPv6 patterns only have their hex digits lower-cased, so "[::ABCD]" becomes "[::abcd]". Any
  // character besides hex digits, brackets and ':' is refused.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!is_ascii_hex_digit(u) && c != '[' && c != ']' && c != ':')
      return std::unexpected(invalid("invalid IPv6 hostname"));
    result.push_back(static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u));
  }
  return result;
}

PatternResult<std::string> canonicalize_port(std::string_view value,
                                             std::optional<std::string_view> protocol) {
  if (value.empty()) return std::string();
  Url dummy;
  // With a protocol, the dummy carries that scheme before the port override; without one, a
  // default-constructed Url takes the port.
  if (protocol && !protocol->empty()) {
    std::string input(*protocol);
    input += "://dummy.test";
    auto with_scheme = Url::parse(input);
    if (!with_scheme) return std::unexpected(invalid("invalid port"));
    dummy = std::move(*with_scheme);
  }
  if (!dummy.parse_with_override(value, ParserState::Port))
    return std::unexpected(invalid("invalid port"));
  return dummy.port();
}

PatternResult<std::string> canonicalize_port_callback(std::string_view value) {
  return canonicalize_port(value, std::nullopt);
}

PatternResult<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  // A leading "/-" keeps the parser from adding a slash of its own, or from
  // reading a leading dot segment; it is taken off again below.
  const bool leading_slash = value.front() == '/';
  // For example, "foo/bar" becomes "/-foo/bar", is set as the path, and loses its first two
  // characters again. A value starting with '/' is passed as it is.
  std::string modified = leading_slash ? "" : "/-";
  modified += value;
  auto dummy = Url::parse(kSpecialDummy);
  if (!dummy || !dummy->set_pathname(modified)) return std::unexpected(invalid("invalid pathname"));
  std::string result = dummy->pathname();
  if (!leading_slash) result.erase(0, 2);
  return result;
}

PatternResult<std::string> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  // "dummy:" has an opaque path, which the override then fills; a failure of either step is an
  // invalid pathname.
  auto dummy = Url::parse("dummy:");
  if (!dummy || !dummy->has_opaque_path() ||
      !dummy->parse_with_override(value, ParserState::OpaquePath))
    return std::unexpected(invalid("invalid pathname"));
  return dummy->pathname();
}

PatternResult<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  // The dummy ends in "?", so it already has a query for the override to set.
  std::string empty_query(kSpecialDummy);
  empty_query += '?';
  auto dummy = Url::parse(empty_query);
  if (!dummy || !dummy->parse_with_override(value, ParserState::Query))
    return std::unexpected(invalid("invalid search"));
  return dummy->query().value_or(std::string());
}

PatternResult<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  // The dummy ends in "#", so it already has a fragment for the override to set.
  auto dummy = Url::parse("dummy:#");
  if (!dummy || !dummy->parse_with_override(value, ParserState::Fragment))
    return std::unexpected(invalid("invalid hash"));
  return dummy->fragment().value_or(std::string());
}

// ---------------------------------------------------------------------------
// Constructor strings.

class ConstructorStringParser {
public:
  // The input is decoded once; token indices and make_component_string work in its code points.
  explicit ConstructorStringParser(std::string_view input) : m_input(decode_utf8(input)) {}

  PatternResult<UrlPatternInit> run() {
    auto tokens = Tokenizer(m_input, TokenizePolicy::Lenient).run();
    if (!tokens) return std::unexpected(tokens.error());
    m_tokens = std::move(*tokens);
    while (m_token_index < m_tokens.size()) {
      // The loop advances by m_token_increment. This is 1 by default and 0 after change_state or
      // rewind has already put m_token_index where the next component starts.
      m_token_increment = 1;
      if (m_tokens[m_token_index].type == TokenType::End) {
        if (m_state == State::Init) {
          // No ':' made this a protocol, so the string is relative. It is rewound and read whole
          // as a hash, a search or a pathname, depending on its first token.
          rewind();
          if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else {
            change_state(State::Pathname, 0);
          }
          m_token_index += m_token_increment;
          continue;
        }
        if (m_state == State::Authority) {
          rewind_and_set_state(State::Hostname);
          m_token_index += m_token_increment;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      if (m_tokens[m_token_index].type == TokenType::Open) {
        // Tokens inside "{...}" never change state, so "{:a}" can hold separators; only the
        // matching "}" is examined.
        ++m_group_depth;
        m_token_index += m_token_increment;
        continue;
      }
      if (m_group_depth > 0) {
        if (m_tokens[m_token_index].type == TokenType::Close) {
          --m_group_depth;
        } else {
          m_token_index += m_token_increment;
          continue;
        }
      }
      switch (m_state) {
      case State::Init:
        // The first ':' outside a group means the text so far is a protocol, so parsing restarts
        // at the component's start in the Protocol state.
        if (is_non_special_pattern_char(m_token_index, ':')) rewind_and_set_state(State::Protocol);
        break;
      case State::Protocol:
        if (is_non_special_pattern_char(m_token_index, ':')) {
          // The protocol text is compiled now, since whether it can match a special scheme decides
          // whether an authority follows and what an empty pathname becomes.
          if (auto done = compute_protocol_matches_special_scheme(); !done)
            return std::unexpected(done.error());
          State next = State::Pathname;
          std::size_t skip = 1;
          // "://" is skipped as three tokens and starts the authority. A special scheme without
          // slashes also reads an authority, skipping only ':', while other schemes go straight to
          // the pathname.
          if (is_non_special_pattern_char(m_token_index + 1, '/') &&
              is_non_special_pattern_char(m_token_index + 2, '/')) {
            next = State::Authority;
            skip = 3;
          } else if (m_protocol_matches_special_scheme) {
            next = State::Authority;
          }
          change_state(next, skip);
        }
        break;
      case State::Authority:
        if (is_non_special_pattern_char(m_token_index, '@')) {
          // '@' in the authority means credentials come first, so the authority is reread as a
          // username.
          rewind_and_set_state(State::Username);
        } else if (is_non_special_pattern_char(m_token_index, '/') || is_search_prefix() ||
                   is_hash_prefix()) {
          rewind_and_set_state(State::Hostname);
        }
        break;
      case State::Username:
        if (is_non_special_pattern_char(m_token_index, ':')) {
          change_state(State::Password, 1);
        } else if (is_non_special_pattern_char(m_token_index, '@')) {
          change_state(State::Hostname, 1);
        }
        break;
      case State::Password:
        if (is_non_special_pattern_char(m_token_index, '@')) change_state(State::Hostname, 1);
        break;
      case State::Hostname:
        // Brackets are counted so the ':'s inside "[::1]" are not taken for the port separator.
        if (is_non_special_pattern_char(m_token_index, '[')) {
          ++m_ipv6_bracket_depth;
        } else if (is_non_special_pattern_char(m_token_index, ']')) {
          --m_ipv6_bracket_depth;
        } else if (is_non_special_pattern_char(m_token_index, ':') && m_ipv6_bracket_depth == 0) {
          change_state(State::Port, 1);
        } else if (is_non_special_pattern_char(m_token_index, '/')) {
          // The skip is 0 so the '/' stays part of the pathname.
          change_state(State::Pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::Search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::Hash, 1);
        }
        break;
      case State::Port:
        if (is_non_special_pattern_char(m_token_index, '/')) {
          change_state(State::Pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::Search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::Hash, 1);
        }
        break;
      case State::Pathname:
        if (is_search_prefix()) {
          change_state(State::Search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::Hash, 1);
        }
        break;
      case State::Search:
        if (is_hash_prefix()) change_state(State::Hash, 1);
        break;
      case State::Hash:
      case State::Done:
        break;
      }
      m_token_index += m_token_increment;
    }
    // A host without a port means the scheme's default port, not any port.
    if (m_result.hostname && !m_result.port) m_result.port = std::string();
    return std::move(m_result);
  }

private:
  enum class State {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done,
  };

  // Maps each state that holds text to its result field. Init, Authority and Done have none, so
  // leaving them stores nothing.
  std::optional<std::string>* field(State state) {
    switch (state) {
    case State::Protocol:
      return &m_result.protocol;
    case State::Username:
      return &m_result.username;
    case State::Password:
      return &m_result.password;
    case State::Hostname:
      return &m_result.hostname;
    case State::Port:
      return &m_result.port;
    case State::Pathname:
      return &m_result.pathname;
    case State::Search:
      return &m_result.search;
    case State::Hash:
      return &m_result.hash;
    default:
      return nullptr;
    }
  }

  void change_state(State new_state, std::size_t skip) {
    if (auto* slot = field(m_state)) *slot = make_component_string();
    if (m_state != State::Init && new_state != State::Done) {
      const bool before_host = m_state == State::Protocol || m_state == State::Authority ||
                               m_state == State::Username || m_state == State::Password;
      const bool up_to_port = before_host || m_state == State::Hostname || m_state == State::Port;
      if (before_host &&
          (new_state == State::Port || new_state == State::Pathname || new_state == State::Search ||
           new_state == State::Hash) &&
          !m_result.hostname) {
        m_result.hostname = std::string();
      }
      if (up_to_port && (new_state == State::Search || new_state == State::Hash) &&
          !m_result.pathname) {
        m_result.pathname = m_protocol_matches_special_scheme ? "/" : "";
      }
      if ((up_to_port || m_state == State::Pathname) && new_state == State::Hash &&
          !m_result.search) {
        m_result.search = std::string();
      }
    }
    m_state = new_state;
    // skip moves past separator tokens, and m_component_start marks where the next component's
    // text begins. Setting the increment to 0 keeps the loop from skipping a token.
    m_token_index += skip;
    m_component_start = m_token_index;
    m_token_increment = 0;
  }

  void rewind() {
    // Returns to the start of the current component, so its tokens are read again under a new
    // state.
    m_token_index = m_component_start;
    m_token_increment = 0;
  }
  void rewind_and_set_state(State state) {
    rewind();
    m_state = state;
  }

  const Token& safe_token(std::size_t index) const {
    // Reading past the end yields the End token, so lookahead such as m_token_index + 2 needs no
    // bounds check.
    if (index < m_tokens.size()) return m_tokens[index];
    return m_tokens.back();
  }

  // Only a one-code-point Char, EscapedChar or InvalidChar counts, so a ':' inside a Name or
  // Regexp token never acts as a separator.
  bool is_non_special_pattern_char(std::size_t index, char32_t value) const {
    const Token& token = safe_token(index);
    if (token.value.size() != 1 || token.value.front() != value) return false;
    return token.type == TokenType::Char || token.type == TokenType::EscapedChar ||
           token.type == TokenType::InvalidChar;
  }

  bool is_search_prefix() const {
    // A bare '?' is an OtherModifier token. It starts the search unless it follows a Name, Regexp,
    // "}" or '*', where it is a modifier: "/path?q" starts a search at '?', while "/:id?" makes id
    // optional.
    if (is_non_special_pattern_char(m_token_index, '?')) return true;
    const Token& token = m_tokens[m_token_index];
    if (token.value.size() != 1 || token.value.front() != '?') return false;
    if (m_token_index == 0) return true;
    const TokenType previous = safe_token(m_token_index - 1).type;
    return previous != TokenType::Name && previous != TokenType::Regexp &&
           previous != TokenType::Close && previous != TokenType::Asterisk;
  }

  bool is_hash_prefix() const { return is_non_special_pattern_char(m_token_index, '#'); }

  std::string make_component_string() const {
    // Token indices are code-point indices, so the slice is taken from the decoded input and
    // encoded again.
    const std::size_t end = m_tokens[m_token_index].index;
    const std::size_t start = safe_token(m_component_start).index;
    return encode_utf8(std::u32string_view(m_input).substr(start, end - start));
  }

  PatternResult<void> compute_protocol_matches_special_scheme() {
    // Compiled with the protocol's own canonicaliser; an error carries the component name
    // "protocol".
    auto protocol =
        compile_component(make_component_string(), canonicalize_protocol, kDefaultOptions);
    if (!protocol) {
      PatternError error = protocol.error();
      error.component = "protocol";
      return std::unexpected(std::move(error));
    }
    if (protocol_matches_special_scheme(*protocol)) m_protocol_matches_special_scheme = true;
    return {};
  }

  std::u32string m_input;
  std::vector<Token> m_tokens;
  UrlPatternInit m_result;
  std::size_t m_component_start = 0;
  std::size_t m_token_index = 0;
  std::size_t m_token_increment = 1;
  std::size_t m_group_depth = 0;
  int m_ipv6_bracket_depth = 0;
  // Set once compute_protocol_matches_special_scheme finds a match, and never cleared.
  bool m_protocol_matches_special_scheme = false;
  State m_state = State::Init;
};

// ---------------------------------------------------------------------------
// Component dictionaries.

enum class InitType { Pattern, Url };

std::string process_base_url_string(std::string_view input, InitType type) {
  // In patterns, base-URL values are escaped so characters such as '+' or ':' in them stay text;
  // URL inputs use them as they are.
  if (type != InitType::Pattern) return std::string(input);
  return escape_pattern_string(input);
}

bool is_absolute_pathname(std::string_view input, InitType type) {
  // Patterns also count "\/" and "{/" as starting with '/', since the escape or brace comes before
  // the slash.
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::Url) return false;
  if (input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// Turns a pattern's or an input's components into the strings that get
// compiled or matched: base URL inheritance, separators stripped, and for
// inputs the canonical form.
PatternResult<UrlPatternInit> process_init(const UrlPatternInit& init, InitType type,
                                           const UrlPatternInit& defaults) {
  // defaults gives every unset component its starting value: an empty UrlPatternInit for patterns,
  // all empty strings for URL inputs. base_url is never carried into the result.
  UrlPatternInit result = defaults;
  result.base_url.reset();
  std::optional<Url> base;
  if (init.base_url) {
    auto parsed = Url::parse(*init.base_url);
    if (!parsed) return std::unexpected(invalid("invalid base URL"));
    base = std::move(*parsed);
    const bool has_protocol = init.protocol.has_value();
    const bool has_hostname = init.hostname.has_value();
    const bool has_port = init.port.has_value();
    const bool has_username = init.username.has_value();
    const bool has_pathname = init.pathname.has_value();
    const bool has_search = init.search.has_value();
    if (!has_protocol) result.protocol = process_base_url_string(base->scheme(), type);
    if (type != InitType::Pattern && !has_protocol && !has_hostname && !has_port && !has_username)
      result.username = process_base_url_string(base->username(), type);
    if (type != InitType::Pattern && !has_protocol && !has_hostname && !has_port && !has_username &&
        !init.password)
      result.password = process_base_url_string(base->password(), type);
    if (!has_protocol && !has_hostname)
      result.hostname = process_base_url_string(base->hostname(), type);
    if (!has_protocol && !has_hostname && !has_port) result.port = base->port();
    if (!has_protocol && !has_hostname && !has_port && !has_pathname)
      result.pathname = process_base_url_string(base->pathname(), type);
    if (!has_protocol && !has_hostname && !has_port && !has_pathname && !has_search)
      result.search = process_base_url_string(base->query().value_or(std::string()), type);
    if (!has_protocol && !has_hostname && !has_port && !has_pathname && !has_search && !init.hash)
      result.hash = process_base_url_string(base->fragment().value_or(std::string()), type);
  }
  const bool canonical = type == InitType::Url;
  if (init.protocol) {
    std::string_view value = *init.protocol;
    // A trailing ':' is dropped, so "https:" and "https" are the same protocol; the leading '?' of
    // search and '#' of hash are dropped below in the same way.
    if (!value.empty() && value.back() == ':') value.remove_suffix(1);
    if (!canonical) {
      result.protocol = std::string(value);
    } else {
      auto protocol = canonicalize_protocol(value);
      if (!protocol) return std::unexpected(protocol.error());
      result.protocol = std::move(*protocol);
    }
  }
  // Pattern values are taken as written, since compilation canonicalises them part by part. For
  // URL inputs the whole value is canonicalised here.
  const auto apply = [&](const std::optional<std::string>& value, std::optional<std::string>& out,
                         EncodingCallback canonicalize) -> PatternResult<void> {
    if (!value) return {};
    if (!canonical) {
      out = *value;
      return {};
    }
    auto done = canonicalize(*value);
    if (!done) return std::unexpected(done.error());
    out = std::move(*done);
    return {};
  };
  if (auto done = apply(init.username, result.username, canonicalize_username); !done)
    return std::unexpected(done.error());
  if (auto done = apply(init.password, result.password, canonicalize_password); !done)
    return std::unexpected(done.error());
  if (auto done = apply(init.hostname, result.hostname, canonicalize_hostname); !done)
    return std::unexpected(done.error());
  if (init.port) {
    if (!canonical) {
      result.port = *init.port;
    } else {
      // The port is canonicalised with the protocol already worked out, which is why the protocol
      // is handled first.
      auto port = canonicalize_port(*init.port, result.protocol);
      if (!port) return std::unexpected(port.error());
      result.port = std::move(*port);
    }
  }
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname is joined to the base's directory: "z" with base path "/x/y" becomes
    // "/x/z". It is not joined when the base has an opaque path.
    if (base && !base->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
      const std::string base_path = process_base_url_string(base->pathname(), type);
      const auto slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (!canonical) {
      result.pathname = std::move(pathname);
    } else {
      const std::string protocol = result.protocol.value_or(std::string());
      // An empty or special protocol takes the hierarchical form; any other protocol takes the
      // opaque one.
      auto canonicalized = protocol.empty() || is_special_scheme(protocol)
                               ? canonicalize_pathname(pathname)
                               : canonicalize_opaque_pathname(pathname);
      if (!canonicalized) return std::unexpected(canonicalized.error());
      result.pathname = std::move(*canonicalized);
    }
  }
  if (init.search) {
    std::string_view value = *init.search;
    if (!value.empty() && value.front() == '?') value.remove_prefix(1);
    if (!canonical) {
      result.search = std::string(value);
    } else {
      auto search = canonicalize_search(value);
      if (!search) return std::unexpected(search.error());
      result.search = std::move(*search);
    }
  }
  if (init.hash) {
    std::string_view value = *init.hash;
    if (!value.empty() && value.front() == '#') value.remove_prefix(1);
    if (!canonical) {
      result.hash = std::string(value);
    } else {
      auto hash = canonicalize_hash(value);
      if (!hash) return std::unexpected(hash.error());
      result.hash = std::move(*hash);
    }
  }
  return result;
}

bool hostname_pattern_is_ipv6(std::string_view input) {
  // IPv6 patterns start with '[', or with '[' after "{" or "\".
  if (input.size() < 2) return false;
  if (input[0] == '[') return true;
  return (input[0] == '{' || input[0] == '\\') && input[1] == '[';
}

} // namespace

// ---------------------------------------------------------------------------
// UrlPattern.

struct UrlPattern::Data {
  // One compiled component per URL component. create() builds it once, and a shared_ptr holds it.
  Component protocol;
  Component username;
  Component password;
  Component hostname;
  Component port;
  Component pathname;
  Component search;
  Component hash;
};

namespace {

PatternResult<Component> compile_named(std::string_view name, const std::string& input,
                                       EncodingCallback encode, const Options& options) {
  // Tags any compile error with the component name.
  auto component = compile_component(input, encode, options);
  if (!component) {
    PatternError error = component.error();
    error.component = std::string(name);
    return std::unexpected(std::move(error));
  }
  return component;
}

// Compiles a dictionary of pattern strings; `init` has already been through
// constructor-string parsing where that applies.
PatternResult<std::shared_ptr<UrlPattern::Data>> create(const UrlPatternInit& init,
                                                        bool ignore_case) {
  // Patterns start from an empty dictionary, so components neither written nor inherited stay
  // unset until the loop below.
  auto processed = process_init(init, InitType::Pattern, UrlPatternInit{});
  if (!processed) return std::unexpected(processed.error());
  UrlPatternInit& p = *processed;
  for (auto* slot : {&p.protocol, &p.username, &p.password, &p.hostname, &p.port, &p.pathname,
                     &p.search, &p.hash}) {
    // An unset component becomes "*", which matches any value.
    if (!*slot) *slot = "*";
  }
  // A special scheme's default port written out, such as "https" with "443", is compiled as the
  // empty port.
  if (is_special_scheme(*p.protocol) && default_port(*p.protocol) == *p.port) p.port = "";

  auto data = std::make_shared<UrlPattern::Data>();
  const auto step = [](PatternResult<Component> compiled, Component& out) -> PatternResult<void> {
    if (!compiled) return std::unexpected(compiled.error());
    out = std::move(*compiled);
    return {};
  };
  if (auto done =
          step(compile_named("protocol", *p.protocol, canonicalize_protocol, kDefaultOptions),
               data->protocol);
      !done)
    return std::unexpected(done.error());
  if (auto done =
          step(compile_named("username", *p.username, canonicalize_username, kDefaultOptions),
               data->username);
      !done)
    return std::unexpected(done.error());
  if (auto done =
          step(compile_named("password", *p.password, canonicalize_password, kDefaultOptions),
               data->password);
      !done)
    return std::unexpected(done.error());
  // Hostname patterns use '.' as delimiter, so a segment wildcard captures one label. IPv6
  // patterns get the lighter canonicaliser, which keeps colons.
  const EncodingCallback hostname_encoding =
      hostname_pattern_is_ipv6(*p.hostname) ? canonicalize_ipv6_hostname : canonicalize_hostname;
  if (auto done = step(compile_named("hostname", *p.hostname, hostname_encoding, kHostnameOptions),
                       data->hostname);
      !done)
    return std::unexpected(done.error());
  if (auto done = step(compile_named("port", *p.port, canonicalize_port_callback, kDefaultOptions),
                       data->port);
      !done)
    return std::unexpected(done.error());
  // ignore_case reaches only pathname, search and hash. The other five components compile with
  // kDefaultOptions or kHostnameOptions, where it is false.
  Options options = kDefaultOptions;
  options.ignore_case = ignore_case;
  // The pathname is hierarchical, split at '/', when the protocol pattern can match a special
  // scheme; otherwise it is opaque with no delimiter.
  PatternResult<Component> pathname =
      protocol_matches_special_scheme(data->protocol)
          ? compile_named("pathname", *p.pathname, canonicalize_pathname,
                          Options{kPathnameOptions.delimiter, kPathnameOptions.prefix, ignore_case})
          : compile_named("pathname", *p.pathname, canonicalize_opaque_pathname, options);
  if (auto done = step(std::move(pathname), data->pathname); !done)
    return std::unexpected(done.error());
  if (auto done =
          step(compile_named("search", *p.search, canonicalize_search, options), data->search);
      !done)
    return std::unexpected(done.error());
  if (auto done = step(compile_named("hash", *p.hash, canonicalize_hash, options), data->hash);
      !done)
    return std::unexpected(done.error());
  return data;
}

} // namespace

PatternResult<UrlPattern> UrlPattern::compile(std::string_view pattern,
                                              std::optional<std::string_view> base_url,
                                              bool ignore_case) {
  // A constructor string is split first. Without a base URL it must name a scheme, since nothing
  // else could supply the protocol.
  auto init = ConstructorStringParser(pattern).run();
  if (!init) return std::unexpected(init.error());
  if (!base_url && !init->protocol)
    return std::unexpected(invalid("a pattern without a base URL must start with a scheme"));
  if (base_url) init->base_url = std::string(*base_url);
  auto data = create(*init, ignore_case);
  if (!data) return std::unexpected(data.error());
  return UrlPattern(std::move(*data));
}

PatternResult<UrlPattern> UrlPattern::compile(const UrlPatternInit& init, bool ignore_case) {
  auto data = create(init, ignore_case);
  if (!data) return std::unexpected(data.error());
  return UrlPattern(std::move(*data));
}

PatternResult<UrlPattern> UrlPattern::compile(const UrlPatternInit& init,
                                              std::optional<std::string_view> base_url,
                                              bool ignore_case) {
  // Refuses a separate base URL, because a dictionary carries its own in base_url.
  if (base_url)
    return std::unexpected(invalid("a base URL beside pattern components belongs in base_url"));
  return compile(init, ignore_case);
}

std::optional<UrlPatternResult> UrlPattern::match(const UrlPatternInit& c) const {
  // Every component of c must hold a value; exec and process_init's all-empty defaults make sure
  // of that. Components run in URL order, and the first mismatch ends the match.
  const Data& d = *m_data;
  auto protocol = exec_component(d.protocol, *c.protocol);
  if (!protocol) return std::nullopt;
  auto username = exec_component(d.username, *c.username);
  if (!username) return std::nullopt;
  auto password = exec_component(d.password, *c.password);
  if (!password) return std::nullopt;
  auto hostname = exec_component(d.hostname, *c.hostname);
  if (!hostname) return std::nullopt;
  auto port = exec_component(d.port, *c.port);
  if (!port) return std::nullopt;
  auto pathname = exec_component(d.pathname, *c.pathname);
  if (!pathname) return std::nullopt;
  auto search = exec_component(d.search, *c.search);
  if (!search) return std::nullopt;
  auto hash = exec_component(d.hash, *c.hash);
  if (!hash) return std::nullopt;
  return UrlPatternResult{std::move(*protocol), std::move(*username), std::move(*password),
                          std::move(*hostname), std::move(*port),     std::move(*pathname),
                          std::move(*search),   std::move(*hash)};
}

std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
  UrlPatternInit components;
  // A URL without query or fragment is matched as if they were empty.
  components.protocol = url.scheme();
  components.username = url.username();
  components.password = url.password();
  components.hostname = url.hostname();
  components.port = url.port();
  components.pathname = url.pathname();
  components.search = url.query().value_or(std::string());
  components.hash = url.fragment().value_or(std::string());
  return match(components);
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view url,
                                                 std::optional<std::string_view> base_url) const {
  std::optional<Url> base;
  // An unparsable base or URL is no match rather than an error.
  if (base_url) {
    auto parsed = Url::parse(*base_url);
    if (!parsed) return std::nullopt;
    base = std::move(*parsed);
  }
  const auto parsed = Url::parse(url, base ? &*base : nullptr);
  if (!parsed) return std::nullopt;
  return exec(*parsed);
}

PatternResult<std::optional<UrlPatternResult>>
UrlPattern::exec(const UrlPatternInit& input, std::optional<std::string_view> base_url) const {
  if (base_url)
    return std::unexpected(invalid("a base URL beside URL components belongs in base_url"));
  // Components missing from the input count as empty strings, so a pattern component "*" accepts
  // them and "x" does not.
  const UrlPatternInit empty{"", "", "", "", "", "", "", "", std::nullopt};
  const auto components = process_init(input, InitType::Url, empty);
  // Components that do not canonicalise match nothing.
  if (!components) return std::optional<UrlPatternResult>();
  return match(*components);
}

bool UrlPattern::test(std::string_view url, std::optional<std::string_view> base_url) const {
  return exec(url, base_url).has_value();
}

bool UrlPattern::test(const Url& url) const {
  return exec(url).has_value();
}

PatternResult<bool> UrlPattern::test(const UrlPatternInit& input,
                                     std::optional<std::string_view> base_url) const {
  auto result = exec(input, base_url);
  // Errors from exec, such as a base URL passed separately, propagate; otherwise the result says
  // whether there was a match.
  if (!result) return std::unexpected(result.error());
  return result->has_value();
}

const std::string& UrlPattern::protocol() const {
  // The regenerated pattern text; for a pathname written "/books/:id" it reads "/books/:id" again.
  return m_data->protocol.pattern;
}
const std::string& UrlPattern::username() const {
  return m_data->username.pattern;
}
const std::string& UrlPattern::password() const {
  return m_data->password.pattern;
}
const std::string& UrlPattern::hostname() const {
  return m_data->hostname.pattern;
}
const std::string& UrlPattern::port() const {
  return m_data->port.pattern;
}
const std::string& UrlPattern::pathname() const {
  return m_data->pathname.pattern;
}
const std::string& UrlPattern::search() const {
  return m_data->search.pattern;
}
const std::string& UrlPattern::hash() const {
  return m_data->hash.pattern;
}

bool UrlPattern::has_regexp_groups() const {
  const Data& d = *m_data;
  // True when any component contains a custom expression part.
  for (const Component* c : {&d.protocol, &d.username, &d.password, &d.hostname, &d.port,
                             &d.pathname, &d.search, &d.hash}) {
    if (c->has_regexp_groups) return true;
  }
  return false;
}

PatternResult<UrlPattern> compile_origin_pattern(std::string_view text) {
  auto init = ConstructorStringParser(text).run();
  if (!init) return std::unexpected(init.error());
  if (!init->protocol)
    return std::unexpected(invalid("an origin pattern must start with a scheme"));
  if (!init->hostname || init->hostname->empty())
    return std::unexpected(invalid("an origin pattern must give a host"));
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  // Compiled without ignore_case.
  auto pattern = UrlPattern::compile(*init);
  if (!pattern) return pattern;
  // Written as an origin, the scheme, host and port are literal text.
  const UrlPattern::Data& data = *pattern->m_data;
  for (const auto& [name, component] :
       {std::pair{"protocol", &data.protocol}, std::pair{"hostname", &data.hostname},
        std::pair{"port", &data.port}}) {
    if (!component->is_fixed_text) {
      PatternError error =
          invalid("an origin pattern takes no groups, wildcards or modifiers here");
      error.component = name;
      return std::unexpected(std::move(error));
    }
  }
  return pattern;
}

} // namespace quilby::url
