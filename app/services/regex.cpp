#include "app/services/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/utils/json.h"
#include "app/utils/logger.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger("NorvexValidator");

constexpr std::uint32_t kMatchLimit = 100'000'000;
constexpr std::uint32_t kHeapLimitKib = 512 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 64 * 1024 * 1024;

// Python's \s: exactly str.isspace(), as members of a class.
constexpr std::string_view kSpaceMembers =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
// The four letters Python's case-insensitive matching treats as one.
constexpr std::string_view kDottedIMembers = "iI\\x{130}\\x{131}";

bool is_dotted_i(char32_t c) { return c == 'i' || c == 'I' || c == 0x130 || c == 0x131; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char32_t c) { return c >= '0' && c <= '7'; }
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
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

// Translates Python `re` syntax into PCRE2 syntax with the same meaning
// (see the header for the list). Throws RegexError for refused syntax.
class Translator {
 public:
  Translator(std::u32string_view pattern, bool ignore_case)
      : p_(pattern), ignore_case_(ignore_case) {}

  std::string run() {
    while (i_ < p_.size()) {
      const char32_t c = p_[i_];
      if (verbose_ && c == '#') {
        // A comment of the verbose mode, to the end of its line: PCRE2's
        // extended mode skips it too, so it is copied, not read.
        while (i_ < p_.size() && p_[i_] != '\n') append_utf8(out_, p_[i_++]);
        continue;
      }
      if (c == '\\') {
        escape_outside_class();
      } else if (c == '[') {
        character_class();
      } else if (c == '(' && peek(1) == '?') {
        group_header();
        continue;  // group_header decides whether it was a leading global flag group
      } else if (c == '(' && peek(1) == '*') {
        // PCRE2 reads "(*CR)", "(*ACCEPT)" and the like as verbs that change
        // line endings or the match; Python has nothing there to repeat.
        ++i_;
        refuse("nothing to repeat");
      } else if (c == '{' && peek(1) == ',') {
        brace();
      } else {
        literal(c);
        ++i_;
        // Verbose-mode white space is no item: flag groups may follow it.
        if (verbose_ && (c == ' ' || (c >= '\t' && c <= '\r'))) continue;
      }
      at_pattern_start_ = false;
    }
    return out_;
  }

 private:
  char32_t peek(std::size_t ahead) const {
    return i_ + ahead < p_.size() ? p_[i_ + ahead] : char32_t{0};
  }
  bool at_end(std::size_t ahead) const { return i_ + ahead >= p_.size(); }

  [[noreturn]] void refuse(const std::string& why) const {
    throw RegexError(why + " at position " + std::to_string(i_));
  }

  // A character standing for itself outside a class.
  void literal(char32_t c) {
    if (ignore_case_ && is_dotted_i(c)) {
      out_ += "[";
      out_ += kDottedIMembers;
      out_ += "]";
      return;
    }
    append_utf8(out_, c);
  }
  // A code point read from an escape, outside a class.
  void escaped_literal(char32_t c) {
    if (ignore_case_ && is_dotted_i(c)) {
      literal(c);
      return;
    }
    out_ += code_point_escape(c);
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

  // Reads a code-point escape (\x, \u, \U, octal \0) at i_; advances past it.
  // Returns false when the escape is not one of these.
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
    const bool octal_start =
        e == '0' || (in_class && is_octal_digit(e)) ||
        (is_octal_digit(e) && e <= '3' && is_octal_digit(peek(2)) && is_octal_digit(peek(3)));
    if (octal_start) {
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
    return false;
  }

  void escape_outside_class() {
    if (at_end(1)) refuse("bad escape (end of pattern)");
    const char32_t e = peek(1);
    char32_t value = 0;
    if (code_point_escape_at(value, /*in_class=*/false)) {
      escaped_literal(value);
      return;
    }
    if (is_ascii_digit(e)) {
      // A group reference: one or two digits.
      std::size_t n = 1;
      if (is_ascii_digit(peek(2))) n = 2;
      std::string digits;
      for (std::size_t k = 0; k < n; ++k) digits.push_back(static_cast<char>(peek(1 + k)));
      out_ += "\\g{" + digits + "}";
      i_ += 1 + n;
      return;
    }
    i_ += 2;
    if (!is_ascii_letter(e)) {
      // An escaped non-letter stands for itself.
      if (e < 0x80) {
        out_ += '\\';
        append_utf8(out_, e);
      } else {
        literal(e);
      }
      return;
    }
    switch (e) {
      case 's':
        out_ += "[";
        out_ += kSpaceMembers;
        out_ += "]";
        return;
      case 'S':
        out_ += "[^";
        out_ += kSpaceMembers;
        out_ += "]";
        return;
      case 'Z':
        out_ += "\\z";
        return;
      case 'v':
        out_ += "\\x{0b}";
        return;
      case 'a':
      case 'b':
      case 'B':
      case 'd':
      case 'D':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'w':
      case 'W':
      case 'A':
        out_ += '\\';
        out_ += static_cast<char>(e);
        return;
      case 'N':
        i_ -= 2;
        refuse("named characters \\N{...} are not supported");
      default:
        i_ -= 2;
        refuse(std::string("bad escape \\") + static_cast<char>(e));
    }
  }

  // "(?" constructs: copied through their header so that group names and
  // flag letters are not read as literals; flags checked for Python's own.
  void group_header() {
    const char32_t k = peek(2);
    if (!((k >= 'a' && k <= 'z') || k == 'L' || k == '-')) at_pattern_start_ = false;
    if (k == 'P' && peek(3) == '<') {
      copy_through('>');
      return;
    }
    if (k == 'P' && peek(3) == '=') {
      copy_through(')');
      return;
    }
    if (k == '#' || k == '(') {
      // A comment, or the condition of a conditional group.
      copy_through(')');
      return;
    }
    if (k == '<' && peek(3) != '=' && peek(3) != '!') {
      copy_through('>');
      return;
    }
    const bool flags = (k >= 'a' && k <= 'z') || k == 'L' || k == '-';
    if (!flags && k != ':' && k != '=' && k != '!' && k != '<' && k != '>') {
      // PCRE2 would read "(?U)", "(?|", "(?R)", "(?1)", "(?P>n)" and more.
      refuse("unknown extension");
    }
    if (!flags) {
      out_ += "(?";
      i_ += 2;
      at_pattern_start_ = false;
      return;
    }
    std::size_t j = i_ + 2;
    std::string kept;
    bool adds_ignore_case = false;
    bool adds_verbose = false;
    bool negative = false;
    for (; j < p_.size() && p_[j] != ')' && p_[j] != ':'; ++j) {
      const char32_t f = p_[j];
      if (f == 'a' || f == 'L') {
        i_ = j;
        refuse("the ASCII and locale flags are not supported");
      }
      // Python's own flag letters only; PCRE2 would also take U, n, J, ...
      if (f != 'i' && f != 'm' && f != 's' && f != 'u' && f != 'x' && f != '-') {
        i_ = j;
        refuse("unknown flag");
      }
      if (f == 'u') continue;
      if (f == '-') negative = true;
      if (f == 'i' && !negative) adds_ignore_case = true;
      if (f == 'x' && !negative) adds_verbose = true;
      append_utf8(kept, f);
    }
    if (j >= p_.size()) {
      i_ = j;
      refuse("missing -, : or )");
    }
    const char32_t close = p_[j];
    if (close == ')') {
      // A global flag group: Python takes it only before anything else, and
      // turns flags off only in a scoped group.
      if (negative) refuse("missing :");
      if (!at_pattern_start_) refuse("global flags not at the start of the expression");
      if (adds_ignore_case) ignore_case_ = true;
      if (adds_verbose) verbose_ = true;
    } else {
      at_pattern_start_ = false;
    }
    i_ = j + 1;
    if (kept.empty() && close == ')') return;  // "(?u)" alone
    out_ += "(?" + kept;
    append_utf8(out_, close);
  }

  void copy_through(char32_t stop) {
    while (i_ < p_.size()) {
      const char32_t c = p_[i_++];
      append_utf8(out_, c);
      if (c == stop) return;
    }
  }

  // "{,n}" is Python's "{0,n}" and "{,}" its "{0,}"; every other brace is
  // left to PCRE2.
  void brace() {
    std::size_t j = i_ + 2;
    while (j < p_.size() && is_ascii_digit(p_[j])) ++j;
    if (j < p_.size() && p_[j] == '}') {
      out_ += "{0,";
      for (std::size_t k = i_ + 2; k < j; ++k) out_.push_back(static_cast<char>(p_[k]));
      out_ += "}";
      i_ = j + 1;
      return;
    }
    out_ += '{';
    ++i_;
  }

  // One member of a class read at i_: a single character (returns true and
  // sets `c`) or a class escape (appends it to `members`, returns false).
  bool class_member(char32_t& c, std::string& members, bool& has_not_space) {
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
        members += kSpaceMembers;
        return false;
      case 'S':
        has_not_space = true;
        return false;
      case 'd':
      case 'D':
      case 'w':
      case 'W':
        members += '\\';
        members += static_cast<char>(e);
        return false;
      case 'a':
        c = 0x07;
        return true;
      case 'b':
        c = 0x08;
        return true;
      case 'f':
        c = 0x0C;
        return true;
      case 'n':
        c = 0x0A;
        return true;
      case 'r':
        c = 0x0D;
        return true;
      case 't':
        c = 0x09;
        return true;
      case 'v':
        c = 0x0B;
        return true;
      case 'N':
        i_ -= 2;
        refuse("named characters \\N{...} are not supported");
      default:
        i_ -= 2;
        refuse(std::string("bad escape \\") + static_cast<char>(e));
    }
  }

  static void add_char(std::string& members, char32_t c) {
    if (c < 0x80 && !is_ascii_letter(c) && !is_ascii_digit(c)) {
      members += code_point_escape(c);
    } else {
      append_utf8(members, c);
    }
  }

  void character_class() {
    const std::size_t open = i_;
    ++i_;
    bool negated = false;
    if (peek(0) == '^') {
      negated = true;
      ++i_;
    }
    std::string members;
    bool has_not_space = false;
    bool holds_dotted_i = false;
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
      if (!class_member(lo, members, has_not_space)) {
        // "[\d-z]": a class escape cannot start a range.
        if (peek(0) == '-' && !at_end(1) && peek(1) != ']') refuse("bad character range");
        continue;
      }
      // A range "lo-hi" unless the "-" is the last character of the class.
      if (peek(0) == '-' && !at_end(1) && peek(1) != ']') {
        ++i_;
        char32_t hi = 0;
        const std::size_t hi_at = i_;
        if (!class_member(hi, members, has_not_space)) {
          i_ = hi_at;
          refuse("bad character range");
        }
        if (hi < lo) {
          i_ = hi_at;
          refuse("bad character range");
        }
        for (char32_t d : {char32_t{'i'}, char32_t{'I'}, char32_t{0x130}, char32_t{0x131}}) {
          if (lo <= d && d <= hi) holds_dotted_i = true;
        }
        add_char(members, lo);
        members += '-';
        add_char(members, hi);
      } else {
        if (is_dotted_i(lo)) holds_dotted_i = true;
        add_char(members, lo);
      }
    }
    if (ignore_case_ && holds_dotted_i) members += kDottedIMembers;
    if (!has_not_space) {
      out_ += negated ? "[^" : "[";
      out_ += members;
      out_ += "]";
      return;
    }
    // A class holding \S: Python's non-space set joined to (or, negated,
    // cut from) the other members; PCRE2's own \S is a different set.
    const std::string not_space = "[^" + std::string(kSpaceMembers) + "]";
    const std::string space = "[" + std::string(kSpaceMembers) + "]";
    if (!negated) {
      out_ += members.empty() ? not_space : "(?:[" + members + "]|" + not_space + ")";
    } else {
      out_ += members.empty() ? space : "(?:(?![" + members + "])" + space + ")";
    }
  }

  std::u32string_view p_;
  bool ignore_case_;
  std::size_t i_ = 0;
  // Nothing but global flag groups read so far.
  bool at_pattern_start_ = true;
  bool verbose_ = false;  // a leading "(?x)": "#" starts a comment outside classes
  std::string out_;
};

std::string translate(std::string_view pattern, bool ignore_case) {
  if (!is_valid_utf8(pattern)) throw RegexError("pattern is not valid UTF-8");
  const std::u32string wide = to_u32(pattern);
  return Translator(wide, ignore_case).run();
}

// The per-thread match context: its own JIT stack and the limits.
class ThreadMatchContext {
 public:
  ThreadMatchContext() {
    context_ = pcre2_match_context_create(nullptr);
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
    int rc = pcre2_match(with, bytes, subject.size(), start, options, md, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(with, bytes, subject.size(), start, options | PCRE2_NO_JIT, md, context);
    }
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
    if (index_.count(key) != 0) return;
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
  compiled->translated = translate(pattern, options.ignore_case);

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

}  // namespace norvex
