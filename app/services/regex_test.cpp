#include "app/services/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace norvex {
namespace {

struct Span {
  std::size_t begin;
  std::size_t end;
  bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const Regex& re, std::string_view subject) {
  std::vector<Span> out;
  for (const RegexMatch& m : re.find_all(subject)) out.push_back({m.begin(), m.end()});
  return out;
}

bool found(std::string_view pattern, std::string_view subject, RegexOptions options = {}) {
  return Regex(pattern, options).search(subject).has_value();
}

TEST(RegexDialect, WhiteSpaceIsPythonsSet) {
  struct Case {
    const char* why;
    const char* pattern;
    std::string subject;
    bool matches;
  };
  const Case cases[] = {
      {"U+001C file separator is white space", "\\s", "\x1c", true},
      {"U+001F unit separator is white space", "\\s", "\x1f", true},
      {"U+180E Mongolian vowel separator is not", "\\s", "\u180e", false},
      {"no-break space is white space", "\\s", "\u00a0", true},
      {"line feed is white space", "\\s", "\n", true},
      {"U+001C is not a non-space", "\\S", "\x1c", false},
      {"U+180E is a non-space", "\\S", "\u180e", true},
      {"\\s inside a class takes the same set", "[\\s,]", "\x1d", true},
      {"\\S inside a class joined to other members", "[\\S,]", "\x1c", false},
      {"\\S inside a class still takes letters", "[\\S,]", "q", true},
      {"negated class of \\S is white space", "[^\\S]", "\x1c", true},
      {"negated class of \\S and a member leaves the member out", "[^\\S\\x1c]", "\x1c", false},
      {"negated class of \\S and a member keeps other spaces", "[^\\S\\x1c]", " ", true},
      {"\\S and a range of spaces leaves out the others", "[\\S\\t-\\r]", " ", false},
      {"\\S and a range of spaces holds them", "[\\S\\t-\\r]", "\v", true},
      {"\\S and \\s is every character", "[\\S\\s]", "\u2028", true},
      {"\\S and \\W is every character", "[\\S\\W]", "\u3000", true},
      {"\\S and \\d holds no space", "[\\S\\d]", "\u3000", false},
      {"negated \\S and \\s is no character", "[^\\S\\s]", " ", false},
      {"negated \\S and \\D is no character", "[^\\S\\D]", "\n", false},
      {"negated \\S and \\w keeps the spaces", "[^\\S\\w]", "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(found(std::string("^") + c.pattern + "$", c.subject), c.matches);
  }
}

TEST(RegexDialect, DateSeparatedByFileSeparatorsIsFound) {
  const Regex re("\\b\\d{1,2}[\\/\\-\\.\\s]\\d{1,2}[\\/\\-\\.\\s]\\d{2,4}\\b",
                 {.ignore_case = true});
  EXPECT_TRUE(re.search("12\x1c"
                        "01\x1c"
                        "2024")
                  .has_value());
}

// Letters Python's caseless matching takes as one where PCRE2 does not:
// the four i's, the two codings of iota and upsilon with dialytika and
// tonos, and the two s-t ligatures.
TEST(RegexDialect, CaselessMatchingTakesPythonsLetterPairs) {
  struct Case {
    const char* why;
    const char* pattern;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {"bare i takes capital dotted I", "i", "İ", true},
      {"bare I takes dotless i", "I", "ı", true},
      {"literal İ takes plain i", "İ", "i", true},
      {"literal ı takes capital I", "ı", "I", true},
      {"[A-Z] takes dotless i", "[A-Z]", "ı", true},
      {"[A-Z] takes dotted capital I", "[A-Z]", "İ", true},
      {"[a-h] holds no i, so no İ", "[a-h]", "İ", false},
      {"negated class holding i leaves İ out", "[^a-z]", "ı", false},
      {"negated class without i still takes İ", "[^\\n\\r]", "İ", true},
      {"escaped hex i counts as i", "\\x69", "İ", true},
      {"ordinary case folding still works", "straße", "STRAßE", true},
      {"long-s-t ligature takes the s-t ligature", "\uFB05", "\uFB06", true},
      {"s-t ligature takes the long-s-t ligature", "\uFB06", "\uFB05", true},
      {"iota with dialytika and tonos, U+0390 takes U+1FD3", "\u0390", "\u1FD3", true},
      {"iota with dialytika and tonos, U+1FD3 takes U+0390", "\u1FD3", "\u0390", true},
      {"upsilon with dialytika and tonos, U+03B0 takes U+1FE3", "\u03B0", "\u1FE3", true},
      {"upsilon with dialytika and tonos, U+1FE3 takes U+03B0", "\u1FE3", "\u03B0", true},
      {"a class holding one ligature takes the other", "[\uFB05]", "\uFB06", true},
      {"a range over the ligatures takes both", "[\uFB00-\uFB05]", "\uFB06", true},
      {"a negated class holding one leaves the other out", "[^\u0390]", "\u1FD3", false},
      {"a ligature is not its letters", "\uFB06", "st", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(found(std::string("^") + c.pattern + "$", c.subject, {.ignore_case = true}),
              c.matches);
  }
}

TEST(RegexDialect, CaseSensitiveIMatchesOnlyItself) {
  EXPECT_FALSE(found("^i$", "İ"));
  EXPECT_FALSE(found("^[A-Z]$", "ı"));
  EXPECT_FALSE(found("^[A-Z]$", "a"));
  EXPECT_FALSE(found("^\uFB05$", "\uFB06"));
}

TEST(RegexDialect, LeadingInlineCaselessFlagWidensI) {
  EXPECT_TRUE(found("(?i)^signed by i$", "SIGNED BY İ"));
}

TEST(RegexDialect, ScopedCaselessFlagWidensOnlyItsGroup) {
  EXPECT_TRUE(found("^(?i:i)$", "İ"));
  EXPECT_TRUE(found("^(?i:[a-z])$", "ı"));
  EXPECT_TRUE(found("^(?i:\uFB05)$", "\uFB06"));
  EXPECT_FALSE(found("^(?i:a)i$", "aİ"));
  EXPECT_FALSE(found("^(?-i:i)$", "İ", {.ignore_case = true}));
}

// A case-insensitive back reference compares each code point's simple
// lower-case form, as Python does: not PCRE2's case folding, which takes
// σ and ς, s and ſ, θ and ϑ as one, and İ (lower case i) as no i.
TEST(RegexDialect, CaselessBackReferencesCompareLowerCase) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {"(σ)\\1", "σς", false},
      {"(σ)\\1", "σΣ", true},
      {"(s)\\1", "sſ", false},
      {"(s)\\1", "sS", true},
      {"(θ)\\1", "θϑ", false},
      {"(µ)\\1", "µμ", false},
      {"(i)\\1", "iİ", true},
      {"(I)\\1", "Iİ", true},
      {"(İ)\\1", "İi", true},
      {"(i)\\1", "iı", false},
      {"(k)\\1", "k\u212A", true},
      {"(.)\\1", "ǅǆ", true},
      {"(abc)\\1", "abcABC", true},
      {"(abc)\\1", "abcABD", false},
      {"(ab)\\1", "aba", false},
      {"(a+)-\\1", "aaA-AaA", true},
      {"(a)\\1{3}", "aAaA", true},
      {"(a)\\1{3}", "aAa", false},
      {"(a)(?:x|\\1)+b", "aAxAb", true},
      {"(?:(a)|b)\\1", "bb", false},
      {"(?P<n>é)(?P=n)", "éÉ", true},
      {"(?P<n>σ)(?P=n)", "σς", false},
      {"(?i:(σ)\\1)", "σΣ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(found(std::string("^") + c.pattern + "$", c.subject, {.ignore_case = true}),
              c.matches);
  }
  // Case-sensitive, a reference is the group's text exactly.
  EXPECT_FALSE(found("^(σ)\\1$", "σΣ"));
  EXPECT_TRUE(found("^(σ)\\1$", "σσ"));
  EXPECT_FALSE(found("^(?i:(a))\\1$", "aA"));
}

// The whole match: where the reference's text ends counts, and the groups
// keep their own places.
TEST(RegexDialect, CaselessBackReferenceEndsWhereItsTextEnds) {
  const std::string subject = "x K\u212Ak tail";  // K, the Kelvin sign (3 bytes), k
  const auto m = Regex("(k)\\1+", {.ignore_case = true}).search(subject);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->view(subject), "K\u212Ak");
  EXPECT_EQ(m->view(subject, 1), "K");
  EXPECT_EQ(Regex("(k)\\1", {.ignore_case = true}).find_all("kKkK aa").size(), 2u);
}

TEST(RegexDialect, SignatureNameMatchesTurkishCapital) {
  const Regex re("\\b(?:signed(?:\\s+by)?)(?:\\s+by\\s+)?([A-Z][A-Za-zÀ-ÖØ-öø-ÿ'`.\\- ]{1,120})",
                 {.ignore_case = true});
  const std::string subject = "signed by İlker";
  const auto m = re.search(subject);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->view(subject, 1), "İlker");
}

TEST(RegexDialect, DollarAndDotFollowTheDialect) {
  struct Case {
    const char* why;
    const char* pattern;
    const char* subject;
    RegexOptions options;
    bool matches;
  };
  const Case cases[] = {
      {"$ before a final line feed", "a$", "a\n", {}, true},
      {"$ not before an inner line feed (no multi-line)", "a$", "a\nb", {}, false},
      {"$ not before a final carriage return", "a$", "a\r", {}, false},
      {"$ not before a final U+2028", "a$", "a\u2028", {}, false},
      {". does not take a line feed", "a.b", "a\nb", {}, false},
      {". takes a carriage return", "a.b", "a\rb", {}, true},
      {". takes a line feed under dot-all", "a.b", "a\nb", {.dot_all = true}, true},
      {"\\Z is the very end only", "a\\Z", "a\n", {}, false},
      {"\\Z at the end", "a\\Z", "a", {}, true},
      {"\\w takes letters of any script", "^\\w+$", "Ωмир٣_", {}, true},
      {"\\d takes Arabic-Indic digits", "^\\d$", "٣", {}, true},
      {"\\b between a Cyrillic letter and a space", "\\bмир\\b", "a мир b", {}, true},
      {"{,2} is zero to two", "^a{,2}$", "aa", {}, true},
      {"{,2} stops at two", "^a{,2}$", "aaa", {}, false},
      {"\\u escape is a code point", "^\\u20b9$", "₹", {}, true},
      {"\\v is the vertical tab only", "^\\v$", "\n", {}, false},
      {"[[:alpha:]] is a plain set, not a class", "^[[:alpha:]]+$", "xyz", {}, false},
      {"\\12 is a group reference",
       "^(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)\\12$",
       "abcdefghijkll",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(found(c.pattern, c.subject, c.options), c.matches);
  }
}

TEST(RegexDialect, RefusesWhatPythonRefuses) {
  const char* refused[] = {
      "a\\z",         // \z is not an escape in Python
      "\\p{L}",       // no property classes
      "\\h",          // no horizontal-space escape
      "\\Qa\\E",      // no quoting
      "a\\K",         // no match-start reset
      "\\N{DASH}",    // named characters not supported
      "(?a)x",        // ASCII flag
      "[a-",          // unterminated class
      "(a",           // missing parenthesis (PCRE2's own refusal)
      "\\x{41}",      // braces after \x
      "[z-a]",        // reversed range
      "\\",           // trailing backslash
      "(*CR)a$",      // a PCRE2 verb that would make "\r" a line end
      "(*ACCEPT)a",   // a PCRE2 verb that would end the match at once
      "(?U)a+",       // PCRE2's ungreedy flag: no flag of Python's
      "(?n)(a)",      // PCRE2's no-capture flag
      "(?J)a",        // PCRE2's duplicate-names flag
      "(?|(a)|(b))",  // PCRE2's branch reset
      "(a)(?1)",      // PCRE2's subroutine call
      "(?R)?",        // PCRE2's recursion
      "(?P>n)",       // PCRE2's named recursion
      "a(?i)b",       // global flags not at the start
      "(?-i)a",       // turning a flag off needs a scoped group
      "[\\d-z]",      // a class escape cannot start a range
      // References: to a group still open, not yet opened, or never there.
      "((.)\\1+)",
      "(a\\1)",
      "(?P<x>a(?P=x))",
      "\\2(a)(b)",
      "(a)\\2",
      "(?P=x)(?P<x>a)",
      "(?<=(a)\\1)b",  // a group of the same look-behind
      // Conditions PCRE2 would read and Python does not.
      "(?(?=a)ab|cd)",
      "(?(R)a|b)",
      "(?(DEFINE)x)y",
      "(?(+1)a|b)(c)",  // the next group in PCRE2
      "(?(-1)a|b)(c)",
      "(?(<n>)a|b)(?P<n>c)",
      "(?(VERSION>=10)a|b)",
      "(?(0)a|b)",
      "(?(2)a|b)(c)",       // no group 2
      "(?(x)a|b)(?P<x>c)",  // a name before its group
      // Group names.
      "(?P<1a>x)",
      "(?P<a b>x)",
      "(?P<a>x)(?P<a>y)",
      "(?P<>x)",
      // Repeats.
      "a{4294967295}",  // from 2^32 - 1 up
      "a{3,2}",
      "a{2}{3}",
      "a**",
      "a*?+",
      "^*",
      "\\b+",
      "{1}",
      "(?:ab){65536}",  // above 65535, a group: PCRE2 cannot build it
      "(a){0,70000}",
      // Verbose white space joins nothing: "( ?:" is a group and a "?".
      "(?x)( ?:a)",
      "(?x)a* ?",
      // Flags.
      "(?i-i:a)",
      "(?-:a)",
      "(?-u:a)",
      "(?#unterminated",
  };
  for (const char* pattern : refused) {
    SCOPED_TRACE(pattern);
    EXPECT_THROW(Regex{pattern}, RegexError);
  }
}

// Python reads "\477" as three octal digits, and refuses it: above 0o377.
// Short of three octal digits, "\47" is a reference to group 47.
TEST(RegexDialect, OctalEscapeOutOfRangeIsRefused) {
  std::string groups;
  std::string subject;
  for (int k = 0; k < 47; ++k) {
    const char letter = static_cast<char>(k < 26 ? 'a' + k : 'A' + (k - 26));
    groups += std::string("(") + letter + ")";
    subject += letter;
  }
  EXPECT_THROW(Regex(groups + "\\477"), RegexError);
  EXPECT_THROW(Regex("\\400"), RegexError);
  EXPECT_THROW(Regex("[\\477]"), RegexError);
  EXPECT_TRUE(found("^" + groups + "\\47" + "8$", subject + subject.back() + "8"));
  EXPECT_TRUE(found("^\\377$", "\u00FF"));
  EXPECT_TRUE(found("^(a)\\141$", "aa"));
}

// Counts above PCRE2's 65535 on a character, class or escape, as Python
// reads them: greedy, lazy and possessive, exact, bounded and open.
TEST(RegexDialect, RepeatCountsAbove65535) {
  struct Case {
    const char* pattern;
    std::size_t run;    // the subject: this many "a"
    const char* tail;   // then this
    long match_length;  // -1: no match
  };
  const Case cases[] = {
      {"a{65536}", 65536, "", 65536},
      {"a{65536}", 65535, "", -1},
      {"^a{65536}$", 65537, "", -1},
      {"a{0,70000}", 70001, "", 70000},
      {"a{0,70000}", 10, "", 10},
      {"a{65536,}", 70000, "", 70000},
      {"a{65536,}?", 70000, "", 65536},
      {"a{3,70000}?", 70000, "", 3},
      {"^a{3,70000}?$", 70000, "", 70000},
      {"^a{0,70000}a", 70000, "", 70000},
      {"^a{0,70000}a{5}$", 70000, "", 70000},
      {"^a{0,140000}a{5}$", 140003, "", 140003},
      {"^a{0,140000}?a{5}b", 140003, "b", 140004},
      {"^a{0,70000}+a", 70001, "", 70001},
      {"^a{0,70000}+a", 70000, "", -1},
      {"^[ab]{65536}c", 65536, "c", 65537},
      {"^.{70000}", 70000, "", 70000},
      {"^\\w{1,70000}b", 70000, "b", 70001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::string subject = std::string(c.run, 'a') + c.tail;
    const auto m = Regex(c.pattern).search(subject);
    EXPECT_EQ(m ? static_cast<long>(m->end() - m->begin()) : -1L, c.match_length);
  }
}

TEST(RegexDialect, ReadsPythonFormsPcre2ReadsOtherwise) {
  struct Case {
    const char* why;
    const char* pattern;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {"{,} is zero or more", "^a{,}$", "aaa", true},
      {"{,} matches nothing too", "^a{,}$", "", true},
      {"a verbose comment is not read as pattern", "(?x)^a # [not a class\n$", "a", true},
      {"verbose white space is skipped", "(?x)^ a b $", "ab", true},
      {"global flags may follow each other", "(?s)(?i)^I.$", "\u0131\n", true},
      {"verbose white space before further global flags", "(?x) (?s) ^a.$", "a\n", true},
      {"a comment before global flags", "(?#c)(?i)^a$", "A", true},
      {"a comment before dot-all", "(?#c)(?s)^a.$", "a\n", true},
      {"a comment before verbose", "(?#c)(?x)^a b$", "ab", true},
      {"a comment ends at a \")\" no backslash takes", "^(?#a\\)b)c$", "c", true},
      {"a quantifier after a comment repeats the item before it", "^a(?#x)*$", "aaa", true},
      {"verbose mode skips no U+2028", "(?x)^a\u2028b$", "a\u2028b", true},
      {"verbose mode skips no U+2029", "(?x)^a\u2029b$", "a\u2029b", true},
      {"verbose mode skips no U+0085", "(?x)^a\u0085b$", "a\u0085b", true},
      {"verbose mode skips no left-to-right mark", "(?x)^a\u200Eb$", "a\u200Eb", true},
      {"verbose mode skips no right-to-left mark", "(?x)^a\u200Fb$", "a\u200Fb", true},
      {"verbose mode skips a vertical tab", "(?x)^a\vb$", "ab", true},
      {"a verbose comment runs on past an escaped line feed", "(?x)^a # x \\\nb\n$", "a", true},
      {"verbose white space inside braces makes them literal", "(?x)^a{1, 2}$", "a{1,2}", true},
      {"a scoped verbose group", "^(?x: a b )c d$", "abc d", true},
      {"a scoped verbose group reads comments", "^(?x:a#c\n)b$", "ab", true},
      {"verbose turned off inside a group", "(?x)^(?-x: a ) b$", " a b", true},
      {"a group name of 40 characters",
       "^(?P<abcdefghijabcdefghijabcdefghijabcdefghij>x)"
       "(?P=abcdefghijabcdefghijabcdefghijabcdefghij)$",
       "xx", true},
      {"a group name of other scripts", "^(?P<имя>x)(?P=имя)$", "xx", true},
      {"a condition on a group number", "^(c)?(?(1)a|b)$", "ca", true},
      {"a condition on a group that did not match", "^(c)?(?(1)a|b)$", "b", true},
      {"a condition on a later group number", "^(?(2)a|b)(x)(y)$", "bxy", true},
      {"a condition on a group named R", "^(?P<R>c)?(?(R)a|b)$", "ca", true},
      {"a condition on a group named DEFINE", "^(?P<DEFINE>c)?(?(DEFINE)a|b)$", "b", true},
      {"a reference to a group closed in an alternative", "^(?:(a)|b)\\1$", "aa", true},
      {"{x} is literal", "^a{x}$", "a{x}", true},
      {"{} is literal", "^a{}$", "a{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(found(c.pattern, c.subject), c.matches);
  }
}

TEST(RegexDialect, EscapeFollowsPythonRules) {
  EXPECT_EQ(regex_escape("C++ (x) a.b"), "C\\+\\+\\ \\(x\\)\\ a\\.b");
  EXPECT_EQ(regex_escape("#&~-%:"), "\\#\\&\\~\\-%:");
  EXPECT_EQ(regex_escape("Straße"), "Straße");
  // Each escaped term matches itself literally, also in other cases.
  for (const char* term : {"C++ (x)", "a.b", "[newline]", "$5 ^ {2}", "tab\there", "İlker"}) {
    SCOPED_TRACE(term);
    const Regex re(regex_escape(term), {.ignore_case = true});
    const std::string subject = std::string("xx ") + term + " yy";
    const auto m = re.search(subject);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->view(subject), term);
  }
  EXPECT_FALSE(Regex(regex_escape("a.b")).search("axb").has_value());
}

TEST(RegexFindAll, FollowsPythonsEmptyMatchRule) {
  // Python: [m.span() for m in re.finditer('x*', 'axb')] == [(0,0), (1,2), (2,2), (3,3)]
  EXPECT_EQ(spans(Regex("x*"), "axb"), (std::vector<Span>{{0, 0}, {1, 2}, {2, 2}, {3, 3}}));
  // An empty match moves on by one whole character, not one byte.
  EXPECT_EQ(spans(Regex(""), "é"), (std::vector<Span>{{0, 0}, {2, 2}}));
  EXPECT_EQ(spans(Regex("ab"), "abab"), (std::vector<Span>{{0, 2}, {2, 4}}));
}

TEST(RegexFindAll, OffsetsAreBytes) {
  const std::string subject = "₹ 12 and € 5";
  const auto all = Regex("\\d+").find_all(subject);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].begin(), 4u);  // ₹ is three bytes
  EXPECT_EQ(all[1].view(subject), "5");
}

// A subject of ASCII alone is matched without Unicode properties; what is
// found must not change. The same subject behind a few non-ASCII characters
// takes the Unicode path: its matches, moved by that lead, are the same.
TEST(RegexFindAll, AsciiSubjectsFindWhatTheUnicodePathFinds) {
  const std::string subject =
      "Invoice No: INV-10000\nDate: 12/03/2024 and 3rd of March, 2024\tTotal  109.00\n"
      "Item\tQty\nPart_1 2 11.00\x1c\x1f"
      "done.  Signed by: Ann Smith\nkelvin KS";
  const std::string line = "\xc3\xa9\xe2\x82\xac\n";  // e-acute, the euro sign, a line feed
  const std::string digit =
      "\xc3\xa9\xe2\x82\xac"
      "0";  // ... and a digit, which ends \D+
  struct Case {
    const char* pattern;
    bool ignore_case;
    const std::string& lead;
  };
  const Case cases[] = {
      {R"(\b\d{1,2}[/\-.\s]\d{1,2}[/\-.\s]\d{2,4}\b)", false, line},
      {R"(\b\d{1,2}(?:st|nd|rd|th)?\s+(?:of\s+)?(?:mar(?:ch)?)(?:,?\s*\d{2,4})?\b)", true, line},
      {R"(\w+)", false, line},
      {R"(\W+\w)", false, line},
      {R"(\D+)", false, digit},
      {R"(\B\w)", false, line},
      {R"(\s{2,}|\S+)", false, line},
      {R"(invoice no:\s*([^\n\r]+?)(?:\s{2,}|\n|$))", true, line},
      {"total\\s+([+\\-\u20b9$\u20ac]?[\\w,.\\/\\-()@]+)", true, line},
      {"[k\u212a]\\w*|[s\u017f]", true, line},
      {R"(signed by:\s*[A-Z][a-z]+)", true, line},
  };
  for (const Case& c : cases) {
    const Regex re(c.pattern, RegexOptions{.ignore_case = c.ignore_case});
    std::vector<Span> behind;
    for (const Span& s : spans(re, c.lead + subject)) {
      if (s.begin >= c.lead.size()) {
        behind.push_back({s.begin - c.lead.size(), s.end - c.lead.size()});
      }
    }
    EXPECT_EQ(spans(re, subject), behind) << c.pattern;
    EXPECT_FALSE(behind.empty()) << c.pattern;
  }
}

TEST(RegexFindAll, GroupsThatTookNoPartAreUnset) {
  const std::string subject = "b";
  const auto m = Regex("(a)|(b)").search(subject);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->has(1));
  EXPECT_TRUE(m->has(2));
  EXPECT_EQ(m->view(subject, 1), "");
}

TEST(RegexReplaceAll, ReplacesEveryMatchWithTheFunctionsText) {
  const Regex re("(\\d+(?:\\.\\d+)?)\\s*%");
  const std::string subject = "x * 10% + 2.5 %";
  const std::string out = re.replace_all(subject, [&](const RegexMatch& m) {
    return "(" + std::string(m.view(subject, 1)) + "/100)";
  });
  EXPECT_EQ(out, "x * (10/100) + (2.5/100)");
}

TEST(RegexLimits, CatastrophicPatternCountsAsNotFound) {
  const Regex re("(a+)+$");
  const std::string subject = std::string(40, 'a') + "!";
  EXPECT_FALSE(re.search(subject).has_value());
  EXPECT_TRUE(re.find_all(subject).empty());
  EXPECT_EQ(re.replace_all(subject, [](const RegexMatch&) { return std::string("X"); }), subject);
}

// "[\S\d]" is one class, not an alternation of \S and \d that could take
// each digit two ways: a failing branch over a run of digits would try
// 2^30 ways, hit the match limit and hide the match after it.
TEST(RegexLimits, ClassOfNonSpaceAndMoreTakesEachCharacterOneWay) {
  const std::string subject = std::string("1234567890123456789012345678901234567890") + " end;x";
  const auto m = Regex("[\\S\\d]*;y|end").search(subject);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->view(subject), "end");
  EXPECT_TRUE(Regex("[\\S\\s]*;y|end").search(subject).has_value());
}

TEST(RegexLimits, InvalidUtf8SubjectCountsAsNotFound) {
  EXPECT_FALSE(Regex("a").search("a\xff").has_value());
  EXPECT_TRUE(Regex("a").find_all("a\xff").empty());
}

// A lazy dot-all group across a long text and a greedy run over long lines,
// on a thread with a 1 MiB stack: JIT and its own stack, no recursion.
TEST(RegexLimits, LongSubjectsRunOnASmallStack) {
  std::string text = "START ";
  for (int i = 0; i < 20; ++i) text += std::string(100000, 'x') + " 1,500\n";
  text += "END";
  bool between_found = false;
  bool amount_found = false;
  auto work = [&] {
    const Regex between("START\\s*(.*?)\\s*END", {.ignore_case = true, .dot_all = true});
    between_found = between.search(text).has_value();
    const Regex amount(
        "x\\s+([+\\-₹$]?[\\w₹$,.\\/\\-\\(\\)@–]+(?:\\s+[\\w,.]+)*?)(?:\\s{2,}|\\n|$)",
        {.ignore_case = true});
    amount_found = !amount.find_all(text).empty();
  };
  ASSERT_TRUE(testing::run_on_small_stack(work));
  EXPECT_TRUE(between_found);
  EXPECT_TRUE(amount_found);
}

TEST(IsStrictUtf8, RefusesWhatPcre2Refuses) {
  struct Case {
    const char* why;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII", "abc", true},
      {"two, three and four bytes", "é₹😀", true},
      {"empty", "", true},
      {"lone continuation byte", "a\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte form", "\xE0\x80\xAF", false},
      {"surrogate half", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated at the end", "ab\xE2\x82", false},
      {"0xFF", "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_strict_utf8(c.bytes), c.valid);
  }
}

TEST(RegexThreads, OneCompiledPatternServesManyThreads) {
  static const Regex re("\\b(\\d{1,2})/(\\d{1,2})/(\\d{4})\\b");
  const std::string subject = "due 01/02/2024, paid 03/04/2025";
  std::vector<std::thread> threads;
  std::vector<int> counts(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) counts[t] += static_cast<int>(re.find_all(subject).size());
    });
  }
  for (auto& th : threads) th.join();
  for (int c : counts) EXPECT_EQ(c, 400);
}

// Patterns a thread built before come from its cache; what they match must
// not depend on whether they were cached.
TEST(RegexCache, SamePatternTextWithOtherOptionsIsAnotherPattern) {
  // Built case-sensitive first: a cache keyed on the text alone would hand
  // the second, caseless build the first one's code.
  EXPECT_FALSE(found("total", "TOTAL"));
  EXPECT_TRUE(found("total", "TOTAL", {.ignore_case = true}));
  EXPECT_FALSE(found("total", "TOTAL"));
  EXPECT_FALSE(found("a.b", "a\nb"));
  EXPECT_TRUE(found("a.b", "a\nb", {.dot_all = true}));
  // The caseless form widens i to the dotted and dotless letters; the
  // case-sensitive one (built from the same text) does not.
  EXPECT_TRUE(found("in", "\u0130n", {.ignore_case = true}));
  EXPECT_FALSE(found("in", "\u0130n"));
}

TEST(RegexCache, PatternThatFailedFailsAgain) {
  // A failure kept as a success would let the second build through.
  EXPECT_THROW(Regex("(unclosed"), RegexError);
  EXPECT_THROW(Regex("(unclosed"), RegexError);
  EXPECT_THROW(Regex("\\z"), RegexError);
  EXPECT_THROW(Regex("\\z"), RegexError);
}

TEST(RegexCache, PatternsBeyondTheBoundStillMatch) {
  // More distinct patterns than the cache holds, then the first ones again:
  // evicted entries compile anew, kept ones are found with their options.
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 600; ++k) {
      const std::string term = "Label" + std::to_string(k);
      const Regex re(term + ":\\s*(\\d+)", {.ignore_case = true});
      const std::string subject = "x LABEL" + std::to_string(k) + ": " + std::to_string(k * 7);
      const auto m = re.search(subject);
      ASSERT_TRUE(m.has_value()) << term;
      EXPECT_EQ(m->view(subject, 1), std::to_string(k * 7));
      EXPECT_EQ(re.pattern(), term + ":\\s*(\\d+)");
    }
  }
}

TEST(RegexCache, EachThreadBuildsItsOwn) {
  // Threads building the same patterns at once: each gets working code.
  std::vector<std::thread> threads;
  std::vector<int> counts(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        const Regex re("item" + std::to_string(k % 40) + "\\b", {.ignore_case = true});
        counts[t] += static_cast<int>(re.find_all("ITEM1 item12 Item1").size());
      }
    });
  }
  for (auto& th : threads) th.join();
  // k % 40 == 1 finds two matches, == 12 one; 300 / 40 rounds: 8 of each
  // (k = 1, 41, ..., 281 and k = 12, 52, ..., 292).
  for (int c : counts) EXPECT_EQ(c, 8 * 2 + 8 * 1);
}

}  // namespace
}  // namespace norvex
