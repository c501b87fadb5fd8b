// The service's regular-expression dialect, on PCRE2: backtracking and
// leftmost-first, Unicode \w \d \s \b, case-insensitive Unicode matching,
// "$" only at the end or before a final "\n" (no multi-line mode), "." not
// matching "\n" unless dot-all. Patterns are written in Python `re` syntax
// (the rules' own "pattern" checks and the engine's constant patterns alike)
// and translated where PCRE2 reads them differently:
//   - "\s" / "\S" become the explicit Python white-space set (PCRE2 leaves
//     out U+001C..U+001F and adds U+180E);
//   - under case-insensitive matching (the option, "(?i)" or "(?i:...)"),
//     the letters Python takes as one and PCRE2 does not match each other,
//     as literals and in classes: "i", "I", "İ" and "ı"; U+0390 and U+1FD3;
//     U+03B0 and U+1FE3; the ligatures U+FB05 and U+FB06;
//   - a case-insensitive back reference compares as Python's does, each
//     code point in its simple lower case ("(σ)\1" does not match "σς",
//     "(i)\1" matches "iİ"), through a callout, not PCRE2's case folding;
//   - "\Z" becomes "\z"; "\uXXXX", "\UXXXXXXXX", "\xhh", octal escapes and
//     "\v" become PCRE2 code points; "\12" is always a back reference and
//     three octal digits ("\141") always an octal escape; "{,n}" becomes
//     "{0,n}" and "{,}" "{0,}"; any "{" that does not open a repeat
//     ("{x}", "{}", "{1, 2}") is literal; a "[" inside a class is literal;
//   - repeat counts above PCRE2's 65535 (up to 2^32 - 2) on a character,
//     class or escape are built from counts of at most 65535 that try the
//     same totals in the same order;
//   - leading global flag groups ("(?i)", "(?s)(?x)", after comments too)
//     take effect for the whole pattern; the verbose mode ("(?x)",
//     "(?x:...)") is read here, not by PCRE2: only ASCII white space is
//     skipped and "#" starts a comment to the line's end; "(?u)" is
//     dropped; a "(?#...)" comment is dropped;
//   - group names follow Python's rules (any identifier, any length; PCRE2
//     takes 32 ASCII characters): PCRE2 gets every group unnamed and
//     references by name as references by number;
//   - what Python refuses is refused: an unknown "\" + ASCII letter ("\z",
//     "\h", "\p", "\Q", "\K"), "\N{...}", "(?a)", "(?L)", a flag letter
//     other than i, m, s, u, x, global flags after the start or with "-",
//     a class escape opening a range ("[\d-z]"), an octal escape above
//     "\377", a reference to a group that is still open, not yet opened or
//     in the same look-behind, a conditional group whose condition is not a
//     group number or the name of a group opened before ("(?(?=a)...)",
//     "(?(R)...)", "(?(DEFINE)...)", "(?(+1)...)"), a repeat of nothing, of
//     an anchor or of a repeat, and PCRE2's own syntax that would change
//     what a pattern means: verbs ("(*CR)", "(*ACCEPT)"), "(?|", "(?R)",
//     "(?1)", "(?P>name)" and other unknown "(?" forms.
// Left as PCRE2 reads them: "(?<name>...)" (a named group; Python refuses
// it), variable-width look-behind alternatives (Python refuses them), "\B"
// on an empty subject (matches; Python 3.11 finds nothing). Refused where
// Python takes them, as PCRE2 cannot build them: a repeat count above 65535
// on a group (as "(?:ab){70000}"), and counts so large that the compiled
// pattern outgrows PCRE2 ("regular expression is too large": from about 150
// million for a range of counts, 450 million for an exact count).
//
// Encoding: the 8-bit library in UTF mode (PCRE2_UTF | PCRE2_UCP) on UTF-8
// std::string; a subject of ASCII alone is matched by the same pattern
// compiled without PCRE2_UCP, which finds the same matches several times
// faster. Every offset in a RegexMatch is a BYTE offset into the
// subject; where a window counts characters, convert with
// count_code_points (app/utils/text.h) or the helpers in the engine.
//
// Limits: matching uses JIT with a JIT stack of its own per thread (32 KiB
// growing to 64 MiB), falls back on the interpreter (heap frames, no machine
// stack) when JIT cannot finish, and runs under a match limit of 100,000,000
// and a heap limit of 512 MiB. A match that hits a limit, or a subject that is
// not valid UTF-8 (when checked, see SubjectUtf8), counts as no match and is
// logged once (WARNING on "NorvexValidator"). Runs on a thread with a 1 MiB
// stack.
//
// Thread-safety: a Regex is immutable once built; one instance (a
// function-local static, say) may be used by any number of threads at once.
// Match data are per call. Each thread keeps the last 256 patterns it
// compiled (text and options; never one that failed), so building a Regex of
// a pattern the thread built before costs a look-up.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

// A pattern that does not compile (or uses syntax the dialect refuses); the
// message says why, in PCRE2's words or ours.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegexOptions {
  bool ignore_case = false;  // Unicode case-insensitive matching
  bool dot_all = false;      // "." also matches "\n"
  bool anchored = false;     // matches only where the search starts
};

// One match: byte offsets [begin, end) of the whole match (group 0) and of
// each capture group. A group that took no part in the match has
// begin == end == npos.
struct RegexMatch {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<std::size_t> offsets;  // 2 per group, group 0 first

  std::size_t begin(int group = 0) const { return offsets[2 * group]; }
  std::size_t end(int group = 0) const { return offsets[2 * group + 1]; }
  bool has(int group) const {
    return 2 * static_cast<std::size_t>(group) + 1 < offsets.size() && begin(group) != npos;
  }
  // The group's text in `subject`; empty when the group took no part.
  std::string_view view(std::string_view subject, int group = 0) const {
    if (!has(group)) return {};
    return subject.substr(begin(group), end(group) - begin(group));
  }
};

// Whether PCRE2 checks the subject's UTF-8 before matching. `check` (the
// default) costs one pass over the subject per call (one per find_all);
// `known_valid` skips it for a subject the caller has already checked
// (is_strict_utf8 below): it must then be valid UTF-8. `known_ascii` also
// skips the pass that looks for non-ASCII bytes: every byte must be ASCII
// (is_ascii in app/utils/text.h).
enum class SubjectUtf8 { check, known_valid, known_ascii };

class Regex {
 public:
  // Compiles `pattern` (Python `re` syntax, UTF-8). Throws RegexError when it
  // does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {});

  // The pattern as written.
  const std::string& pattern() const;
  // Number of capture groups (group 0 not counted).
  int group_count() const;

  // The leftmost match starting at or after byte offset `start` (which must
  // be on a character boundary); nothing when there is none, when a limit
  // was hit or when the subject is not valid UTF-8.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0,
                                   SubjectUtf8 utf8 = SubjectUtf8::check) const;

  // Every non-overlapping match from left to right, as Python's finditer:
  // each search resumes at the end of the previous match; after an empty
  // match a non-empty match at the same place is tried, else the search
  // moves on one character. Empty when a limit is hit anywhere (the pattern
  // counts as not found as a whole).
  std::vector<RegexMatch> find_all(std::string_view subject,
                                   SubjectUtf8 utf8 = SubjectUtf8::check) const;

  // find_all's matches for an `anchored` pattern that can only match, and
  // never match empty, where one of `starts` (ascending byte offsets on
  // character boundaries) is: each start from the end of the previous match
  // on is tried in turn. Empty when a limit is hit.
  std::vector<RegexMatch> find_all_at(std::string_view subject,
                                      const std::vector<std::size_t>& starts,
                                      SubjectUtf8 utf8 = SubjectUtf8::check) const;

  // The subject with every match (found as by find_all) replaced by
  // `replacement(match)`, as Python's re.sub with a function. The subject
  // unchanged when a limit is hit.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const RegexMatch&)>& replacement,
                          SubjectUtf8 utf8 = SubjectUtf8::check) const;

  struct Compiled;  // PCRE2 code and the pattern texts; defined in regex.cpp

 private:
  std::shared_ptr<const Compiled> compiled_;
};

// Whether `bytes` are UTF-8 as PCRE2 requires of a subject (no overlong
// forms, surrogates or code points above U+10FFFF); one pass, no decoding.
bool is_strict_utf8(std::string_view bytes);

// `text` made literal inside a pattern, by Python's re.escape rules: a
// backslash before each of ()[]{}?*+-|^$\.&~# and space, \t, \n, \r, \v, \f.
std::string regex_escape(std::string_view text);

// The PCRE2 version the service is built with, major and minor, e.g. "10.42".
std::string pcre2_version();

}  // namespace norvex
