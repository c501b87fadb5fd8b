#include "app/services/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/utils/json.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kValidator);

constexpr std::uint32_t kMatchLimit = 100'000'000;
constexpr std::uint32_t kHeapLimitKib = 512 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 64 * 1024 * 1024;

// Python's \s: exactly str.isspace(), as members of a class.
constexpr std::string_view kSpaceMembers =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
// The same set as ranges of code points.
constexpr std::pair<char32_t, char32_t> kSpaceRanges[] = {
    {0x09, 0x0D},     {0x1C, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

// Letters that Python's case-insensitive matching treats as one and PCRE2
// does not: under ignore-case a literal of one of them, and a class holding
// one, take the whole set. (PCRE2 knows every other pair Python draws.)
struct CaseSet {
  char32_t members[4];
  std::size_t size;
};
constexpr CaseSet kCaseSets[] = {
    {{'i', 'I', 0x130, 0x131}, 4},  // i, I, dotted capital I, dotless i
    {{0x390, 0x1FD3}, 2},           // iota with dialytika and tonos, two codings
    {{0x3B0, 0x1FE3}, 2},           // upsilon with dialytika and tonos, two codings
    {{0xFB05, 0xFB06}, 2},          // the long-s-t and s-t ligatures
};
constexpr std::size_t kCaseSetCount = sizeof kCaseSets / sizeof kCaseSets[0];

const CaseSet* case_set_of(char32_t c) {
  for (const CaseSet& set : kCaseSets) {
    for (std::size_t k = 0; k < set.size; ++k) {
      if (set.members[k] == c) return &set;
    }
  }
  return nullptr;
}

// PCRE2 takes repeat counts up to 65535; Python up to 2^32 - 2.
constexpr std::uint64_t kPcre2MaxRepeat = 65535;
constexpr std::uint64_t kMaxRepeat = 4294967295ULL;  // refused from here up
constexpr std::uint64_t kNoMax = std::numeric_limits<std::uint64_t>::max();

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char32_t c) { return c >= '0' && c <= '7'; }
// White space of the verbose mode: ASCII only.
bool is_verbose_space(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// A group name as Python takes it: an identifier (str.isidentifier).
bool is_identifier(std::u32string_view name) {
  if (name.empty()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    const char32_t c = name[k];
    const bool ok = k == 0 ? c == U'_' || is_identifier_start(c) : is_identifier_continue(c);
    if (!ok) return false;
  }
  return true;
}

std::string code_point_escape(char32_t c) {
  static const char* kHex = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  return "\\x{" + digits + "}";
}

// `c` as a member of a PCRE2 class.
void add_class_char(std::string& members, char32_t c) {
  if (c < 0x80 && !is_ascii_letter(c) && !is_ascii_digit(c)) {
    members += code_point_escape(c);
  } else {
    append_utf8(members, c);
  }
}

// The PCRE2 quantifier for counts of at most 65535 (or no maximum).
std::string quantifier_text(std::uint64_t min, std::uint64_t max) {
  if (max == kNoMax) {
    if (min == 0) return "*";
    if (min == 1) return "+";
    return "{" + std::to_string(min) + ",}";
  }
  if (min == 0 && max == 1) return "?";
  if (min == max) return "{" + std::to_string(min) + "}";
  return "{" + std::to_string(min) + "," + std::to_string(max) + "}";
}

// Counts above 65535 built from counts PCRE2 takes. `unit` is one item that
// matches one way or not at all where it stands (one character, or a block
// of them), so a greedy repeat that tries totals from the highest down (a
// lazy one from the lowest up) finds what the repeat with the large count
// finds.
std::string block_of(const std::string& unit) { return "(?:" + unit + "{65535})"; }

std::string exact_repeat(const std::string& unit, std::uint64_t count) {
  if (count == 0) return "";
  if (count <= kPcre2MaxRepeat) return unit + quantifier_text(count, count);
  return exact_repeat(block_of(unit), count / kPcre2MaxRepeat) +
         exact_repeat(unit, count % kPcre2MaxRepeat);
}

std::string at_most_repeat(const std::string& unit, std::uint64_t count, bool lazy) {
  const std::string lazy_mark = lazy ? "?" : "";
  if (count == 0) return "";
  if (count <= kPcre2MaxRepeat) return unit + quantifier_text(0, count) + lazy_mark;
  // Totals of `blocks` whole blocks and a remainder, or fewer whole blocks
  // and any remainder below a block: each total once, in order.
  const std::uint64_t blocks = count / kPcre2MaxRepeat;
  const std::uint64_t rest = count % kPcre2MaxRepeat;
  const std::string all_blocks = exact_repeat(block_of(unit), blocks) +
                                 (rest == 0 ? "" : unit + quantifier_text(0, rest) + lazy_mark);
  const std::string fewer_blocks = at_most_repeat(block_of(unit), blocks - 1, lazy) + unit +
                                   quantifier_text(0, kPcre2MaxRepeat - 1) + lazy_mark;
  return lazy ? "(?:" + fewer_blocks + "|" + all_blocks + ")"
              : "(?:" + all_blocks + "|" + fewer_blocks + ")";
}

// The callouts of a case-insensitive back reference (see match_reference).
constexpr std::string_view kReferenceStepCallout = "(?C1)";

// Translates Python `re` syntax into PCRE2 syntax with the same meaning
// (see the header for the list). Throws RegexError for refused syntax.
class Translator {
 public:
  Translator(std::u32string_view pattern, bool ignore_case)
      : p_(pattern), ignore_case_(ignore_case) {}

  std::string run() {
    while (i_ < p_.size()) {
      const char32_t c = p_[i_];
      if (verbose_ && is_verbose_space(c)) {
        ++i_;
        continue;
      }
      if (verbose_ && c == '#') {
        verbose_comment();
        continue;
      }
      switch (c) {
        case '\\':
          escape_outside_class();
          break;
        case '[':
          character_class();
          break;
        case '(':
          open_group();
          break;
        case ')':
          close_group();
          break;
        case '|':
          out_ += '|';
          ++i_;
          item_ = Item::none;
          at_pattern_start_ = false;
          break;
        case '*':
        case '+':
        case '?':
          ++i_;
          repeat(c == '+' ? 1 : 0, c == '?' ? 1 : kNoMax);
          break;
        case '{':
          brace();
          break;
        case '^':
        case '$':
          begin_anchor();
          out_ += static_cast<char>(c);
          ++i_;
          break;
        case '.':
          begin_atom(/*single_char=*/true);
          out_ += '.';
          ++i_;
          break;
        default:
          begin_atom(/*single_char=*/true);
          literal(c);
          ++i_;
      }
    }
    if (!frames_.empty()) {
      i_ = frames_.back().at;
      refuse("missing ), unterminated subpattern");
    }
    for (const auto& [group, at] : conditions_) {
      if (group > groups_) {
        i_ = at;
        refuse("invalid group reference " + std::to_string(group));
      }
    }
    return out_;
  }

  // Whether the translation holds the callouts of a case-insensitive back
  // reference.
  bool uses_callouts() const { return callouts_; }

 private:
  // What a quantifier would apply to.
  enum class Item { none, anchor, atom, repeated };

  // An open group: what ")" restores.
  struct Frame {
    int group = 0;  // a capture group's number, else 0
    bool ignore_case = false;
    bool verbose = false;
    bool starts_lookbehind = false;  // the outermost look-behind
    std::size_t out_start = 0;
    std::size_t at = 0;  // position of its "("
  };

  char32_t peek(std::size_t ahead) const {
    return i_ + ahead < p_.size() ? p_[i_ + ahead] : char32_t{0};
  }
  bool at_end(std::size_t ahead) const { return i_ + ahead >= p_.size(); }

  [[noreturn]] void refuse(const std::string& why) const {
    throw RegexError(why + " at position " + std::to_string(i_));
  }

  void begin_atom(bool single_char) {
    item_ = Item::atom;
    item_start_ = out_.size();
    item_single_char_ = single_char;
    at_pattern_start_ = false;
  }
  void begin_anchor() {
    item_ = Item::anchor;
    at_pattern_start_ = false;
  }

  // A character standing for itself outside a class.
  void literal(char32_t c) {
    if (ignore_case_) {
      if (const CaseSet* set = case_set_of(c)) {
        out_ += '[';
        for (std::size_t k = 0; k < set->size; ++k) add_class_char(out_, set->members[k]);
        out_ += ']';
        return;
      }
    }
    if (c < 0x20 || c == 0x7F) {
      out_ += code_point_escape(c);
    } else if (c < 0x80 && !is_ascii_letter(c) && !is_ascii_digit(c) && c != ' ') {
      out_ += '\\';
      out_ += static_cast<char>(c);
    } else {
      append_utf8(out_, c);
    }
  }

  // A comment of the verbose mode, to the end of its line; a backslash
  // takes the next character with it, a line feed too.
  void verbose_comment() {
    while (i_ < p_.size()) {
      if (p_[i_] == '\\') {
        if (at_end(1)) refuse("bad escape (end of pattern)");
        i_ += 2;
        continue;
      }
      if (p_[i_++] == '\n') return;
    }
  }

  // Reads exactly `count` hex digits after position i_ + offset.
  char32_t hex_digits(std::size_t offset, std::size_t count, const char* what) {
    char32_t value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const int v = hex_value(peek(offset + k));
      if (v < 0 || at_end(offset + k)) refuse(std::string("incomplete escape ") + what);
      value = value * 16 + static_cast<char32_t>(v);
    }
    if (value > 0x10FFFF) refuse(std::string("bad escape ") + what);
    return value;
  }

  // Reads a code-point escape (\x, \u, \U, octal) at i_; advances past it.
  // Returns false when the escape is not one of these. Outside a class an
  // octal escape is "\0" and up to two more octal digits, or three octal
  // digits; inside one, one to three octal digits.
  bool code_point_escape_at(char32_t& value, bool in_class) {
    const char32_t e = peek(1);
    if (e == 'x') {
      value = hex_digits(2, 2, "\\x");
      i_ += 4;
      return true;
    }
    if (e == 'u') {
      value = hex_digits(2, 4, "\\u");
      i_ += 6;
      return true;
    }
    if (e == 'U') {
      value = hex_digits(2, 8, "\\U");
      i_ += 10;
      return true;
    }
    const bool octal = e == '0' || (in_class && is_octal_digit(e)) ||
                       (is_octal_digit(e) && is_octal_digit(peek(2)) && is_octal_digit(peek(3)));
    if (!octal) return false;
    std::size_t n = 1;
    value = e - '0';
    while (n < 3 && is_octal_digit(peek(1 + n))) {
      value = value * 8 + (peek(1 + n) - '0');
      ++n;
    }
    if (value > 0377) refuse("octal escape value outside of range 0-0o377");
    i_ += 1 + n;
    return true;
  }

  void escape_outside_class() {
    if (at_end(1)) refuse("bad escape (end of pattern)");
    const char32_t e = peek(1);
    char32_t value = 0;
    if (code_point_escape_at(value, /*in_class=*/false)) {
      begin_atom(/*single_char=*/true);
      literal(value);
      return;
    }
    if (is_ascii_digit(e)) {
      // A group reference: one or two digits.
      const std::size_t n = is_ascii_digit(peek(2)) ? 2 : 1;
      int group = 0;
      for (std::size_t k = 0; k < n; ++k) group = group * 10 + static_cast<int>(peek(1 + k) - '0');
      reference(group);
      i_ += 1 + n;
      return;
    }
    i_ += 2;
    if (!is_ascii_letter(e)) {
      begin_atom(/*single_char=*/true);
      literal(e);
      return;
    }
    switch (e) {
      case 's':
        begin_atom(/*single_char=*/true);
        out_ += "[";
        out_ += kSpaceMembers;
        out_ += "]";
        return;
      case 'S':
        begin_atom(/*single_char=*/true);
        out_ += "[^";
        out_ += kSpaceMembers;
        out_ += "]";
        return;
      case 'd':
      case 'D':
      case 'w':
      case 'W':
        begin_atom(/*single_char=*/true);
        out_ += '\\';
        out_ += static_cast<char>(e);
        return;
      case 'a':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'v':
        begin_atom(/*single_char=*/true);
        literal(control_escape(e));
        return;
      case 'b':
      case 'B':
      case 'A':
        begin_anchor();
        out_ += '\\';
        out_ += static_cast<char>(e);
        return;
      case 'Z':
        begin_anchor();
        out_ += "\\z";
        return;
      case 'N':
        i_ -= 2;
        refuse("named characters \\N{...} are not supported");
      default:
        i_ -= 2;
        refuse(std::string("bad escape \\") + static_cast<char>(e));
    }
  }

  static char32_t control_escape(char32_t e) {
    switch (e) {
      case 'a':
        return 0x07;
      case 'b':
        return 0x08;
      case 'f':
        return 0x0C;
      case 'n':
        return 0x0A;
      case 'r':
        return 0x0D;
      case 't':
        return 0x09;
      default:
        return 0x0B;  // 'v'
    }
  }

  // A reference to a group that must exist and be closed.
  void check_reference(int group) const {
    if (group > groups_) refuse("invalid group reference " + std::to_string(group));
    if (open_[static_cast<std::size_t>(group)]) refuse("cannot refer to an open group");
    if (lookbehind_groups_ >= 0 && group > lookbehind_groups_) {
      refuse("cannot refer to group defined in the same lookbehind subpattern");
    }
  }

  // A back reference. Case-insensitive, it compares as Python does, code
  // point by code point in their simple lower-case forms, which PCRE2 does
  // not: a callout checks the text and marks where it ends, and a loop takes
  // one character per step up to that mark (see match_reference).
  void reference(int group) {
    check_reference(group);
    begin_atom(/*single_char=*/false);
    if (!ignore_case_) {
      out_ += "\\g{" + std::to_string(group) + "}";
      return;
    }
    callouts_ = true;
    out_ += "(?:(?C{" + std::to_string(group) + "})(?:";
    out_ += kReferenceStepCallout;
    out_ += "(?s:.))*+)";
  }

  // Reads up to `stop` from i_ (a name); i_ is left on `stop`.
  std::u32string read_name(char32_t stop) {
    const std::size_t from = i_;
    while (i_ < p_.size() && p_[i_] != stop) ++i_;
    if (i_ >= p_.size()) {
      i_ = from;
      if (from == p_.size()) refuse("missing group name");
      refuse(std::string("missing ") + static_cast<char>(stop) + ", unterminated name");
    }
    if (i_ == from) refuse("missing group name");
    return std::u32string(p_.substr(from, i_ - from));
  }

  [[noreturn]] void refuse_name(const char* why, std::u32string_view name) const {
    refuse(std::string(why) + " '" + to_utf8(name) + "'");
  }

  int named_group(std::u32string_view name) const {
    if (!is_identifier(name)) refuse_name("bad character in group name", name);
    const auto it = names_.find(std::u32string(name));
    if (it == names_.end()) refuse_name("unknown group name", name);
    return it->second;
  }

  void push_frame(int group, std::size_t at) {
    Frame frame;
    frame.group = group;
    frame.ignore_case = ignore_case_;
    frame.verbose = verbose_;
    frame.out_start = out_.size();
    frame.at = at;
    frames_.push_back(frame);
    item_ = Item::none;
    at_pattern_start_ = false;
  }

  // A capture group, named or not; PCRE2 gets it unnamed (references by
  // name become references by number), so names follow Python's rules only.
  void open_capture(std::size_t at, const std::u32string& name) {
    if (!name.empty()) {
      if (!is_identifier(name)) refuse_name("bad character in group name", name);
      if (names_.contains(name)) refuse_name("redefinition of group name", name);
      names_.emplace(name, groups_ + 1);
    }
    ++groups_;
    open_.push_back(true);
    push_frame(groups_, at);
    out_ += '(';
  }

  void open_group() {
    const std::size_t at = i_;
    if (peek(1) == '*') {
      // PCRE2 reads "(*CR)", "(*ACCEPT)" and the like as verbs that change
      // line endings or the match; Python has nothing there to repeat.
      ++i_;
      refuse("nothing to repeat");
    }
    if (peek(1) != '?') {
      ++i_;
      open_capture(at, {});
      return;
    }
    if (at_end(2)) {
      i_ += 2;
      refuse("unexpected end of pattern");
    }
    const char32_t k = peek(2);
    if (k == '#') {
      comment();
      return;
    }
    if (k == ':' || k == '>' || k == '=' || k == '!') {
      push_frame(0, at);
      out_ += "(?";
      append_utf8(out_, k);
      i_ += 3;
      return;
    }
    if (k == '<' && (peek(3) == '=' || peek(3) == '!')) {
      push_frame(0, at);
      if (lookbehind_groups_ < 0) {
        lookbehind_groups_ = groups_;
        frames_.back().starts_lookbehind = true;
      }
      out_ += "(?<";
      append_utf8(out_, peek(3));
      i_ += 4;
      return;
    }
    if (k == '<' || (k == 'P' && peek(3) == '<')) {
      // "(?P<name>...)", and PCRE2's "(?<name>...)" read the same way.
      i_ += k == '<' ? 3 : 4;
      const std::u32string name = read_name('>');
      ++i_;
      open_capture(at, name);
      return;
    }
    if (k == 'P' && peek(3) == '=') {
      i_ += 4;
      const std::size_t name_at = i_;
      const std::u32string name = read_name(')');
      i_ = name_at;
      reference(named_group(name));
      i_ = name_at + name.size() + 1;
      return;
    }
    if (k == 'P') {
      i_ += 3;
      refuse("unknown extension ?P" + (at_end(0) ? std::string() : to_utf8(p_.substr(i_, 1))));
    }
    if (k == '(') {
      conditional(at);
      return;
    }
    if ((k >= 'a' && k <= 'z') || k == 'L' || k == '-') {
      flag_group(at);
      return;
    }
    // PCRE2 would read "(?U)", "(?|", "(?R)", "(?1)", "(?&n)" and more.
    refuse("unknown extension");
  }

  // "(?#...)": nothing, up to its ")"; a backslash takes the next character
  // with it. Leaves the place for global flags as it was.
  void comment() {
    const std::size_t at = i_;
    i_ += 3;
    while (true) {
      if (i_ >= p_.size()) {
        i_ = at;
        refuse("missing ), unterminated comment");
      }
      if (p_[i_] == '\\') {
        if (at_end(1)) refuse("bad escape (end of pattern)");
        i_ += 2;
        continue;
      }
      if (p_[i_++] == ')') return;
    }
  }

  // "(?(1)yes|no)" and "(?(name)yes|no)": the condition is a group that
  // matched, named by a number or by the name of a group already opened.
  // PCRE2's own conditions (look-arounds, "R", "DEFINE", "+1", ...) are
  // refused as Python refuses them.
  void conditional(std::size_t at) {
    i_ += 3;
    const std::size_t name_at = i_;
    const std::u32string name = read_name(')');
    i_ = name_at;
    int group = 0;
    if (is_identifier(name)) {
      group = named_group(name);
    } else if (std::all_of(name.begin(), name.end(), is_ascii_digit)) {
      std::uint64_t number = 0;
      for (const char32_t d : name) {
        number = std::min<std::uint64_t>(number * 10 + (d - '0'), std::uint64_t{1} << 30);
      }
      if (number == 0) refuse("bad group number");
      group = static_cast<int>(number);
      conditions_.emplace_back(group, name_at);
    } else {
      refuse_name("bad character in group name", name);
    }
    if (lookbehind_groups_ >= 0) {
      if (group > groups_ || open_[static_cast<std::size_t>(group)]) {
        refuse("cannot refer to an open group");
      }
      if (group > lookbehind_groups_) {
        refuse("cannot refer to group defined in the same lookbehind subpattern");
      }
    }
    push_frame(0, at);
    out_ += "(?(" + std::to_string(group) + ")";
    i_ = name_at + name.size() + 1;
  }

  // "(?flags)" at the start of the pattern, or "(?flags-flags:...)".
  void flag_group(std::size_t at) {
    std::size_t j = i_ + 2;
    std::string added;
    std::string removed;
    bool adds_ignore_case = false;
    bool adds_verbose = false;
    bool removes_ignore_case = false;
    bool removes_verbose = false;
    const auto flag_at = [&](std::size_t pos, bool removing) {
      const char32_t f = p_[pos];
      if (f == 'a' || f == 'L') {
        i_ = pos;
        refuse("the ASCII and locale flags are not supported");
      }
      // Python's own flag letters only; PCRE2 would also take U, n, J, ...
      if (f != 'i' && f != 'm' && f != 's' && f != 'u' && f != 'x') {
        i_ = pos;
        refuse(is_ascii_letter(f) ? "unknown flag" : removing ? "missing :" : "missing -, : or )");
      }
      if (f == 'u' && removing) {
        i_ = pos;
        refuse("bad inline flags: cannot turn off flags 'a', 'u' and 'L'");
      }
      return f;
    };
    for (; j < p_.size() && p_[j] != ')' && p_[j] != ':' && p_[j] != '-'; ++j) {
      const char32_t f = flag_at(j, /*removing=*/false);
      if (f == 'i') adds_ignore_case = true;
      if (f == 'x') adds_verbose = true;
      if (f == 'i' || f == 'm' || f == 's') added += static_cast<char>(f);
    }
    if (j >= p_.size()) {
      i_ = j;
      refuse("missing -, : or )");
    }
    if (p_[j] == ')') {
      // A global flag group: Python takes it only before anything else.
      if (!at_pattern_start_) refuse("global flags not at the start of the expression");
      if (adds_ignore_case) ignore_case_ = true;
      if (adds_verbose) verbose_ = true;
      if (!added.empty()) out_ += "(?" + added + ")";
      i_ = j + 1;
      return;
    }
    if (p_[j] == '-') {
      ++j;
      if (j >= p_.size() || p_[j] == ':' || p_[j] == ')') {
        i_ = j;
        refuse("missing flag");
      }
      for (; j < p_.size() && p_[j] != ':'; ++j) {
        const char32_t f = flag_at(j, /*removing=*/true);
        if (f == 'i') removes_ignore_case = true;
        if (f == 'x') removes_verbose = true;
        if (f == 'i' || f == 'm' || f == 's') removed += static_cast<char>(f);
      }
      if (j >= p_.size()) {
        i_ = j;
        refuse("missing :");
      }
    }
    for (const char f : added) {
      if (removed.find(f) != std::string::npos || (f == 'i' && removes_ignore_case)) {
        i_ = j;
        refuse("bad inline flags: flag turned on and off");
      }
    }
    if (adds_verbose && removes_verbose) {
      i_ = j;
      refuse("bad inline flags: flag turned on and off");
    }
    push_frame(0, at);
    if (adds_ignore_case) ignore_case_ = true;
    if (removes_ignore_case) ignore_case_ = false;
    if (adds_verbose) verbose_ = true;
    if (removes_verbose) verbose_ = false;
    out_ += "(?" + added + (removed.empty() ? "" : "-" + removed) + ":";
    i_ = j + 1;
  }

  void close_group() {
    if (frames_.empty()) refuse("unbalanced parenthesis");
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.group > 0) open_[static_cast<std::size_t>(frame.group)] = false;
    if (frame.starts_lookbehind) lookbehind_groups_ = -1;
    ignore_case_ = frame.ignore_case;
    verbose_ = frame.verbose;
    out_ += ')';
    ++i_;
    item_ = Item::atom;
    item_start_ = frame.out_start;
    item_single_char_ = false;
  }

  // "{m,n}", "{m,}", "{,n}", "{,}" and "{m}" with decimal counts are
  // repeats; any other "{" stands for itself.
  void brace() {
    std::size_t j = i_ + 1;
    const std::size_t lo_at = j;
    while (j < p_.size() && is_ascii_digit(p_[j])) ++j;
    const std::size_t lo_end = j;
    std::size_t hi_at = lo_at;
    std::size_t hi_end = lo_end;
    if (j < p_.size() && p_[j] == ',') {
      hi_at = ++j;
      while (j < p_.size() && is_ascii_digit(p_[j])) ++j;
      hi_end = j;
    }
    const bool empty = lo_end == lo_at && hi_end == hi_at && hi_at == lo_at;
    if (empty || j >= p_.size() || p_[j] != '}') {
      begin_atom(/*single_char=*/true);
      literal('{');
      ++i_;
      return;
    }
    const auto number = [&](std::size_t from, std::size_t to) {
      std::uint64_t value = 0;
      for (std::size_t k = from; k < to; ++k) {
        value = std::min<std::uint64_t>(value * 10 + (p_[k] - '0'), kMaxRepeat);
      }
      if (value >= kMaxRepeat) refuse("the repetition number is too large");
      return value;
    };
    const std::uint64_t min = lo_end > lo_at ? number(lo_at, lo_end) : 0;
    std::uint64_t max = min;                                                    // "{m}"
    if (hi_at != lo_at) max = hi_end > hi_at ? number(hi_at, hi_end) : kNoMax;  // "{m,n}", "{m,}"
    if (max < min) refuse("min repeat greater than max repeat");
    i_ = j + 1;
    repeat(min, max);
  }

  // A quantifier read (i_ after it): applied to the item before it, with
  // its lazy "?" or possessive "+" suffix.
  void repeat(std::uint64_t min, std::uint64_t max) {
    if (item_ == Item::none || item_ == Item::anchor) refuse("nothing to repeat");
    if (item_ == Item::repeated) refuse("multiple repeat");
    char32_t suffix = 0;
    if (peek(0) == '?' || peek(0) == '+') suffix = p_[i_++];
    item_ = Item::repeated;
    if (min <= kPcre2MaxRepeat && (max <= kPcre2MaxRepeat || max == kNoMax)) {
      out_ += quantifier_text(min, max);
      if (suffix != 0) out_ += static_cast<char>(suffix);
      return;
    }
    if (!item_single_char_) {
      refuse("a repeat count above 65535 applies only to a single character, class or escape");
    }
    const std::string unit = out_.substr(item_start_);
    out_.resize(item_start_);
    const bool lazy = suffix == '?';
    std::string body = exact_repeat(unit, min);
    if (max == kNoMax) {
      body += unit + (lazy ? "*?" : "*");
    } else {
      body += at_most_repeat(unit, max - min, lazy);
    }
    out_ += (suffix == '+' ? "(?>" : "(?:") + body + ")";
  }

  // What a class holds besides its single characters and ranges.
  struct ClassEscapes {
    std::string members;       // \s \d \D \w \W as PCRE2 class members
    bool not_space = false;    // \S
    bool every_space = false;  // \s, \D or \W: every white-space character
  };

  // One member of a class read at i_: a single character (returns true and
  // sets `c`) or a class escape (noted in `escapes`, returns false).
  bool class_member(char32_t& c, ClassEscapes& escapes) {
    if (p_[i_] != '\\') {
      c = p_[i_++];
      return true;
    }
    if (at_end(1)) refuse("bad escape (end of pattern)");
    const char32_t e = peek(1);
    if (code_point_escape_at(c, /*in_class=*/true)) return true;
    i_ += 2;
    if (!is_ascii_letter(e)) {
      if (is_ascii_digit(e)) {
        i_ -= 2;
        refuse(std::string("bad escape \\") + static_cast<char>(e));
      }
      c = e;
      return true;
    }
    switch (e) {
      case 's':
        escapes.members += kSpaceMembers;
        escapes.every_space = true;
        return false;
      case 'S':
        escapes.not_space = true;
        return false;
      case 'd':
      case 'D':
      case 'w':
      case 'W':
        escapes.members += '\\';
        escapes.members += static_cast<char>(e);
        if (e == 'D' || e == 'W') escapes.every_space = true;
        return false;
      case 'a':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'v':
        c = control_escape(e);
        return true;
      case 'N':
        i_ -= 2;
        refuse("named characters \\N{...} are not supported");
      default:
        i_ -= 2;
        refuse(std::string("bad escape \\") + static_cast<char>(e));
    }
  }

  void character_class() {
    begin_atom(/*single_char=*/true);
    const std::size_t open = i_;
    ++i_;
    bool negated = false;
    if (peek(0) == '^') {
      negated = true;
      ++i_;
    }
    std::string members;  // single characters and ranges
    std::vector<std::pair<char32_t, char32_t>> spans;
    ClassEscapes escapes;
    bool holds[kCaseSetCount] = {};
    const auto note_case_sets = [&](char32_t lo, char32_t hi) {
      for (std::size_t s = 0; s < kCaseSetCount; ++s) {
        for (std::size_t k = 0; k < kCaseSets[s].size; ++k) {
          if (lo <= kCaseSets[s].members[k] && kCaseSets[s].members[k] <= hi) holds[s] = true;
        }
      }
    };
    bool first = true;
    while (true) {
      if (i_ >= p_.size()) {
        i_ = open;
        refuse("unterminated character set");
      }
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      char32_t lo = 0;
      if (!class_member(lo, escapes)) {
        // "[\d-z]": a class escape cannot start a range.
        if (peek(0) == '-' && !at_end(1) && peek(1) != ']') refuse("bad character range");
        continue;
      }
      // A range "lo-hi" unless the "-" is the last character of the class.
      if (peek(0) == '-' && !at_end(1) && peek(1) != ']') {
        ++i_;
        char32_t hi = 0;
        const std::size_t hi_at = i_;
        if (!class_member(hi, escapes)) {
          i_ = hi_at;
          refuse("bad character range");
        }
        if (hi < lo) {
          i_ = hi_at;
          refuse("bad character range");
        }
        note_case_sets(lo, hi);
        spans.emplace_back(lo, hi);
        add_class_char(members, lo);
        members += '-';
        add_class_char(members, hi);
      } else {
        note_case_sets(lo, lo);
        spans.emplace_back(lo, lo);
        add_class_char(members, lo);
      }
    }
    if (ignore_case_) {
      for (std::size_t s = 0; s < kCaseSetCount; ++s) {
        if (!holds[s]) continue;
        for (std::size_t k = 0; k < kCaseSets[s].size; ++k) {
          add_class_char(members, kCaseSets[s].members[k]);
        }
      }
    }
    if (!escapes.not_space) {
      out_ += negated ? "[^" : "[";
      out_ += members;
      out_ += escapes.members;
      out_ += "]";
      return;
    }
    // A class holding \S (PCRE2's own \S is another set): Python's
    // non-space characters and the other members are every character but
    // the white space those members leave out, since no white-space
    // character is a digit, a word character or a cased letter; negated,
    // just that white space. One PCRE2 class either way, so that no
    // character can match two ways (an alternation would make a repeat of
    // the class try every way on a failing match).
    std::string left_out;
    if (!escapes.every_space) {
      for (const auto& [from, to] : kSpaceRanges) {
        for (char32_t s = from; s <= to; ++s) {
          const bool held = std::any_of(spans.begin(), spans.end(), [s](const auto& span) {
            return span.first <= s && s <= span.second;
          });
          if (!held) add_class_char(left_out, s);
        }
      }
    }
    if (left_out.empty()) {
      out_ += negated ? "[^\\x{0}-\\x{10ffff}]" : "[\\x{0}-\\x{10ffff}]";
    } else {
      out_ += (negated ? "[" : "[^") + left_out + "]";
    }
  }

  std::u32string_view p_;
  bool ignore_case_;
  bool verbose_ = false;  // "#" starts a comment and white space is skipped
  std::size_t i_ = 0;
  std::string out_;
  // Nothing but global flag groups and comments read so far.
  bool at_pattern_start_ = true;
  Item item_ = Item::none;
  std::size_t item_start_ = 0;     // where the item begins in out_
  bool item_single_char_ = false;  // one character, one PCRE2 item
  std::vector<Frame> frames_;
  int groups_ = 0;                 // capture groups opened so far
  std::vector<bool> open_{false};  // by group number: still open
  std::map<std::u32string, int> names_;
  int lookbehind_groups_ = -1;  // inside a look-behind: the groups opened before it
  std::vector<std::pair<int, std::size_t>> conditions_;  // group numbers of conditions
  bool callouts_ = false;
};

struct Translation {
  std::string pattern;
  bool callouts = false;
};

Translation translate(std::string_view pattern, bool ignore_case) {
  if (!is_valid_utf8(pattern)) throw RegexError("pattern is not valid UTF-8");
  const std::u32string wide = to_u32(pattern);
  Translator translator(wide, ignore_case);
  Translation out;
  out.pattern = translator.run();
  out.callouts = translator.uses_callouts();
  return out;
}

// The per-thread match context: its own JIT stack and the limits.
class ThreadMatchContext {
 public:
  ThreadMatchContext() : context_(pcre2_match_context_create(nullptr)) {
    if (context_ == nullptr) return;
    pcre2_set_match_limit(context_, kMatchLimit);
    pcre2_set_heap_limit(context_, kHeapLimitKib);
    stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ~ThreadMatchContext() {
    pcre2_match_context_free(context_);
    pcre2_jit_stack_free(stack_);
  }
  ThreadMatchContext(const ThreadMatchContext&) = delete;
  ThreadMatchContext& operator=(const ThreadMatchContext&) = delete;

  pcre2_match_context* get() const { return context_; }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

// Where the text of a case-insensitive back reference ends: set by its
// checking callout, read by the loop that takes the text.
struct ReferenceEnd {
  std::size_t at = 0;
};

// One code point of valid UTF-8 at `pos`; `pos` moves past it.
char32_t next_code_point(const unsigned char* s, std::size_t& pos) {
  const unsigned char b = s[pos++];
  if (b < 0x80) return b;
  const int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t c = b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) c = (c << 6) | (s[pos++] & 0x3F);
  return c;
}

// The callouts of a case-insensitive back reference. "(?C{n})" checks that
// the subject at the current position holds group n's text, code point by
// code point equal in simple lower case (as Python compares), and marks
// where that text ends; the numbered step callout then lets the loop take
// one character at a time up to the mark.
int match_reference(pcre2_callout_block* block, void* data) {
  auto* end = static_cast<ReferenceEnd*>(data);
  if (block->callout_string == nullptr) return block->current_position < end->at ? 0 : 1;
  std::size_t group = 0;
  for (std::size_t k = 0; k < block->callout_string_length; ++k) {
    group = group * 10 + (block->callout_string[k] - '0');
  }
  if (group >= block->capture_top) return 1;
  const PCRE2_SIZE begin = block->offset_vector[2 * group];
  const PCRE2_SIZE finish = block->offset_vector[2 * group + 1];
  if (begin == PCRE2_UNSET) return 1;
  const unsigned char* s = block->subject;
  std::size_t in_group = begin;
  std::size_t at = block->current_position;
  while (in_group < finish) {
    if (at >= block->subject_length) return 1;
    const char32_t wanted = next_code_point(s, in_group);
    const char32_t found = next_code_point(s, at);
    if (wanted != found && simple_lower(wanted) != simple_lower(found)) {
      return 1;
    }
  }
  end->at = at;
  return 0;
}

pcre2_match_context* thread_match_context() {
  thread_local ThreadMatchContext context;
  return context.get();
}

struct MatchDataFree {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

struct Regex::Compiled {
  std::string pattern;  // as written
  std::string translated;
  pcre2_code* code = nullptr;
  // The same pattern without PCRE2_UCP, for subjects of ASCII alone: there
  // \d, \w and \b (the only escapes left to PCRE2's classes; \s is spelled
  // out) mean the same with or without Unicode properties, and caseless
  // matching in UTF mode does not depend on the option, so the matches are
  // the same; finding them takes a fraction of the time. Null when it did not
  // compile.
  pcre2_code* ascii_code = nullptr;
  int groups = 0;
  bool callouts = false;  // case-insensitive back references (match_reference)

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    pcre2_code_free(code);
    pcre2_code_free(ascii_code);
  }

  const pcre2_code* code_for(std::string_view subject, SubjectUtf8 utf8) const {
    if (ascii_code == nullptr) return code;
    return utf8 == SubjectUtf8::known_ascii || is_ascii(subject) ? ascii_code : code;
  }

  MatchData new_match_data() const {
    return MatchData(pcre2_match_data_create_from_pattern(code, nullptr));
  }

  // One pcre2_match; > 0 on a match, PCRE2_ERROR_NOMATCH, or another
  // (negative) outcome that ends the search.
  int match(const pcre2_code* with, std::string_view subject, std::size_t start,
            std::uint32_t options, pcre2_match_data* md) const {
    pcre2_match_context* context = thread_match_context();
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
    ReferenceEnd reference_end;
    if (callouts) pcre2_set_callout(context, match_reference, &reference_end);
    int rc = pcre2_match(with, bytes, subject.size(), start, options, md, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(with, bytes, subject.size(), start, options | PCRE2_NO_JIT, md, context);
    }
    if (callouts) pcre2_set_callout(context, nullptr, nullptr);
    if (rc == 0) rc = 1;  // the ovector is sized from the pattern; cannot be too small
    return rc;
  }

  void log_failure(int rc) const {
    logger.warning("Regular expression could not be run (" + pcre2_message(rc) +
                   "); counted as not found: " + utf8_prefix(pattern, 100));
  }

  RegexMatch read(pcre2_match_data* md) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    RegexMatch m;
    m.offsets.resize(2 * static_cast<std::size_t>(groups + 1));
    for (std::size_t k = 0; k < m.offsets.size(); ++k) {
      m.offsets[k] = ov[k] == PCRE2_UNSET ? RegexMatch::npos : ov[k];
    }
    return m;
  }

  // Python's finditer: calls `each` per match in order. False when the
  // search ended on a limit or bad subject (already logged).
  template <typename Each>
  bool for_each(std::string_view subject, SubjectUtf8 utf8, Each&& each) const {
    const std::uint32_t initial = utf8 != SubjectUtf8::check ? PCRE2_NO_UTF_CHECK : 0;
    MatchData md = new_match_data();
    if (!md) throw std::bad_alloc();
    const pcre2_code* with = code_for(subject, utf8);
    std::uint32_t checked = initial;  // PCRE2 checks the UTF-8 on the first call only
    std::size_t pos = 0;
    bool after_empty = false;
    while (pos <= subject.size()) {
      int rc = PCRE2_ERROR_NOMATCH;
      if (after_empty) {
        rc = match(with, subject, pos, checked | PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, md.get());
        if (rc == PCRE2_ERROR_NOMATCH) {
          if (pos == subject.size()) return true;
          // Move on one character.
          ++pos;
          while (pos < subject.size() &&
                 (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) {
            ++pos;
          }
          after_empty = false;
          continue;
        }
      } else {
        rc = match(with, subject, pos, checked, md.get());
      }
      if (rc == PCRE2_ERROR_NOMATCH) return true;
      if (rc < 0) {
        log_failure(rc);
        return false;
      }
      checked = PCRE2_NO_UTF_CHECK;
      RegexMatch m = read(md.get());
      const std::size_t end = m.end();
      after_empty = m.end() == m.begin();
      each(std::move(m));
      pos = end;
    }
    return true;
  }
};

namespace {

// The patterns this thread compiled last, by (pattern text, options), most
// recently used first: the terms of a rule set recur in every document of a
// batch and compile once per thread. Only patterns that compiled are kept;
// the oldest entry goes when the cache is full.
class CompiledCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  std::shared_ptr<const Regex::Compiled> find(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
  }

  void add(std::string key, std::shared_ptr<const Regex::Compiled> compiled) {
    if (index_.contains(key)) return;
    if (entries_.size() >= kCapacity) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(std::move(key), std::move(compiled));
    index_.emplace(entries_.front().first, entries_.begin());
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const Regex::Compiled>>;
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

CompiledCache& thread_cache() {
  thread_local CompiledCache cache;
  return cache;
}

std::string cache_key(std::string_view pattern, RegexOptions options) {
  std::string key;
  key.reserve(pattern.size() + 3);
  key.push_back(options.ignore_case ? 'i' : '-');
  key.push_back(options.dot_all ? 's' : '-');
  key.push_back(options.anchored ? 'A' : '-');
  key.append(pattern);
  return key;
}

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options) {
  std::string key = cache_key(pattern, options);
  CompiledCache& cache = thread_cache();
  if (auto cached = cache.find(key)) {
    compiled_ = std::move(cached);
    return;
  }
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern = std::string(pattern);
  Translation translation = translate(pattern, options.ignore_case);
  compiled->translated = std::move(translation.pattern);
  compiled->callouts = translation.callouts;

  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (cc == nullptr) throw std::bad_alloc();
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  pcre2_set_bsr(cc, PCRE2_BSR_UNICODE);
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  if (options.anchored) flags |= PCRE2_ANCHORED;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  const auto* translated = reinterpret_cast<PCRE2_SPTR>(compiled->translated.data());
  compiled->code =
      pcre2_compile(translated, compiled->translated.size(), flags, &error, &error_offset, cc);
  if (compiled->code != nullptr) {
    compiled->ascii_code = pcre2_compile(translated, compiled->translated.size(),
                                         flags & ~PCRE2_UCP, &error, &error_offset, cc);
  }
  pcre2_compile_context_free(cc);
  if (compiled->code == nullptr) throw RegexError(pcre2_message(error));
  // Without JIT (not built for this processor, out of memory) the
  // interpreter serves.
  pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
  if (compiled->ascii_code != nullptr) pcre2_jit_compile(compiled->ascii_code, PCRE2_JIT_COMPLETE);
  std::uint32_t captures = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  compiled->groups = static_cast<int>(captures);
  compiled_ = std::move(compiled);
  cache.add(std::move(key), compiled_);
}

const std::string& Regex::pattern() const { return compiled_->pattern; }

int Regex::group_count() const { return compiled_->groups; }

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start,
                                        SubjectUtf8 utf8) const {
  if (start > subject.size()) return std::nullopt;
  MatchData md = compiled_->new_match_data();
  if (!md) throw std::bad_alloc();
  const std::uint32_t options = utf8 != SubjectUtf8::check ? PCRE2_NO_UTF_CHECK : 0;
  const int rc =
      compiled_->match(compiled_->code_for(subject, utf8), subject, start, options, md.get());
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    compiled_->log_failure(rc);
    return std::nullopt;
  }
  return compiled_->read(md.get());
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject, SubjectUtf8 utf8) const {
  std::vector<RegexMatch> matches;
  const bool complete =
      compiled_->for_each(subject, utf8, [&](RegexMatch&& m) { matches.push_back(std::move(m)); });
  if (!complete) matches.clear();
  return matches;
}

std::vector<RegexMatch> Regex::find_all_at(std::string_view subject,
                                           const std::vector<std::size_t>& starts,
                                           SubjectUtf8 utf8) const {
  std::vector<RegexMatch> matches;
  if (starts.empty()) return matches;
  MatchData md = compiled_->new_match_data();
  if (!md) throw std::bad_alloc();
  const pcre2_code* with = compiled_->code_for(subject, utf8);
  std::uint32_t checked = utf8 != SubjectUtf8::check ? PCRE2_NO_UTF_CHECK : 0;
  std::size_t pos = 0;
  for (const std::size_t start : starts) {
    if (start < pos || start > subject.size()) continue;
    const int rc = compiled_->match(with, subject, start, checked, md.get());
    checked = PCRE2_NO_UTF_CHECK;  // PCRE2 checked the whole subject on the first call
    if (rc == PCRE2_ERROR_NOMATCH) continue;
    if (rc < 0) {
      compiled_->log_failure(rc);
      return {};
    }
    matches.push_back(compiled_->read(md.get()));
    pos = std::max(matches.back().end(), start + 1);
  }
  return matches;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& replacement,
                               SubjectUtf8 utf8) const {
  std::string out;
  std::size_t copied = 0;
  const bool complete = compiled_->for_each(subject, utf8, [&](RegexMatch&& m) {
    out.append(subject.substr(copied, m.begin() - copied));
    out += replacement(m);
    copied = m.end();
  });
  if (!complete) return std::string(subject);
  out.append(subject.substr(copied));
  return out;
}

bool is_strict_utf8(std::string_view s) { return is_valid_utf8(s); }

std::string regex_escape(std::string_view text) {
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string pcre2_version() {
  return std::to_string(PCRE2_MAJOR) + "." + std::to_string(PCRE2_MINOR);
}

}  // namespace norvex
