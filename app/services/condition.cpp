/*
 * Turns a condition such as "Total == Subtotal + VAT" into a flat list of nodes and evaluates that
 * list against a list of values. The parser has one method per level of precedence, from "or" down
 * to single numbers and names, and each hands up a node index, a type and the span of text it
 * covers. Operands are stored before the node that uses them, so the root is the last node, and
 * the evaluator starts there. Names are kept as indexes into the list given to parse(), so
 * evaluate() needs its values in that same order. Parsing stops at the first problem, while
 * evaluation tells a missing value from a failure.
 */
#include "app/services/condition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/utils/json.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

// Every comparison forgives this much of the larger magnitude (and as much
// of 1 near zero): what the arithmetic of decimal numbers in binary leaves
// over (0.1 + 0.2 is 0.30000000000000004), far below a cent of any amount.
constexpr double kRoundingSlack = 1e-12;

// Digits count as word characters, so a name may start with or contain them and "12abc" is one
// word.
bool is_word(char32_t c) { return c == U'_' || is_unicode_alnum(c); }
// Takes ASCII digits alone, which is narrower than is_word: a digit of another script does not
// start a number.
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
char32_t lower(char32_t c) { return simple_lower(c); }

// Lower-cased one code point at a time, so that positions stay the same.
std::u32string lowered(std::u32string_view s) {
  std::u32string out(s);
  for (char32_t& c : out) c = lower(c);
  return out;
}

// How much of the expression a message quotes, and the longest unknown name
// a close known one is looked for (the comparison grows with both lengths).
constexpr std::size_t kQuoted = 60;
constexpr std::size_t kLongestSuggested = 100;

std::string quoted(std::u32string_view s) {
  // The cut counts code points, not bytes, so it cannot split a UTF-8 sequence.
  if (s.size() <= kQuoted) return "'" + to_utf8(s) + "'";
  return "'" + to_utf8(s.substr(0, kQuoted)) + "…'";
}

// Counts the insertions, deletions and replacements that turn `a` into `b`, keeping a single row
// of the table: after round i, row[j] is the distance between the first i characters of `a` and
// the first j of `b`. "totl" and "total" are 1 apart.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's row[j - 1], which the inner loop has already overwritten when it
    // is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// How many arguments a function takes: at least `min`, at most `max` (0: no
// limit).
struct Arity {
  std::size_t min, max;
};
// Names not listed here get exactly one argument, so a new function that takes more needs its own
// line.
Arity arity_of(std::string_view name) {
  if (name == "log" || name == "round") return {1, 2};
  if (name == "pow") return {2, 2};
  if (name == "min" || name == "max") return {2, 0};
  return {1, 1};
}

std::string arguments_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

using Kind = Condition::Kind;
using Comparison = Condition::Comparison;

}  // namespace

// Positions count from 0 inside and from 1 in the message: position 0 reads "at character 1".
std::string describe(const ExpressionProblem& problem) {
  return problem.message + " at character " + std::to_string(problem.position + 1);
}

// Recursive descent over the expression's code points, building the nodes;
// a problem is thrown as Failed and caught in run().
class ConditionParser {
 public:
  // Keeps a reference to `names`, which must outlive the parser. Each candidate remembers its
  // place in that list, so sorting does not disturb the indexes that go into the nodes. Empty
  // names are left out because name_at() reads the first character of every candidate.
  ConditionParser(std::string_view expression, const std::vector<std::string>& names)
      : s_(to_u32(expression)), lower_(lowered(s_)), names_(names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::u32string n = lowered(to_u32(names[i]));
      if (!n.empty()) candidates_.push_back({std::move(n), i});
    }
    // Longest first; among equal lengths the earlier name.
    std::stable_sort(
        candidates_.begin(), candidates_.end(),
        [](const Candidate& a, const Candidate& b) { return a.lowered.size() > b.lowered.size(); });
  }

  std::variant<Condition, ExpressionProblem> run() {
    try {
      skip_space();
      if (pos_ == s_.size()) fail("the expression is empty", 0, 0);
      const Parsed root = or_expr(0);
      skip_space();
      // Text is left over after a complete expression, as in "A > 0 )"; trailing() throws and does
      // not return.
      if (pos_ != s_.size()) trailing();
      // "Total + 1" parses without a problem but yields a number, so it is refused here.
      if (root.type != Type::truth) {
        fail("the expression compares nothing: write a condition such as Total == Subtotal + VAT",
             root.begin, root.end - root.begin);
      }
      // Moves the result out, so a parser can be run once only.
      return std::move(out_);
    } catch (const Failed& failed) {  // the parser's own problems become its answer
      return failed.problem;
    }
  }

 private:
  struct Failed {
    ExpressionProblem problem;
  };
  // What an expression yields. It is settled while parsing, which lets expect() refuse "(A > B) +
  // 1" before any value is known.
  enum class Type { number, truth };
  // `end` is one past the last code point, so `end - begin` is the length that a problem reports.
  struct Parsed {
    std::size_t node;
    Type type;
    std::size_t begin, end;  // the code points it spans
  };
  struct Candidate {
    std::u32string lowered;
    std::size_t index;
  };

  [[noreturn]] static void fail(std::string message, std::size_t position, std::size_t length) {
    throw Failed{{std::move(message), position, length}};
  }

  // Gives NUL past the end, which matches no operator or digit, so callers can look ahead without
  // a bounds check. at_end() tells the real end from a NUL in the text.
  char32_t peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : U'\0';
  }
  bool at_end() const { return pos_ >= s_.size(); }
  void skip_space() {
    while (pos_ < s_.size() && is_unicode_space(s_[pos_])) ++pos_;
  }
  // Bounds the recursion of the parser, and with it that of the evaluator over the same tree.
  // Parentheses, calls, "not" and "**" each go one level down; long chains such as a + b + c do
  // not, as they become one node.
  static void check_depth(int depth, std::size_t at) {
    if (depth > kMaxConditionNesting) {
      fail("the expression is nested too deeply (more than " +
               std::to_string(kMaxConditionNesting) + " levels)",
           at, 1);
    }
  }

  // Returns an index because a reference would not survive the growth of the vector. Callers add a
  // node after its operands, and the evaluator relies on that to find the root at the end.
  std::size_t add(Condition::Node node) {
    out_.nodes_.push_back(std::move(node));
    return out_.nodes_.size() - 1;
  }

  // The word (letters, digits, "_") at `at`, lower-cased.
  std::u32string_view word_at(std::size_t at) const {
    // The result is empty when no word character stands at `at`. It is a view into lower_, so it
    // compares directly with lower-case keywords.
    std::size_t end = at;
    while (end < lower_.size() && is_word(lower_[end])) ++end;
    return std::u32string_view(lower_).substr(at, end - at);
  }

  // Compares the whole word, so "order" is not taken for "or". Blanks are skipped even when the
  // answer is no; the keyword itself is left for the caller to consume.
  bool at_keyword(std::u32string_view keyword) {
    skip_space();
    return !at_end() && word_at(pos_) == keyword;
  }

  // The longest name that stands at `at` as whole words: its index and length.
  std::optional<std::pair<std::size_t, std::size_t>> name_at(std::size_t at) const {
    const bool after_word = at > 0 && is_word(s_[at - 1]);
    // The candidates are sorted by length, so the first hit is the longest: with "Total" and
    // "Total Net" known, "total net > 0" gives "Total Net" and length 9.
    for (const Candidate& c : candidates_) {
      const std::size_t n = c.lowered.size();
      if (at + n > lower_.size() || lower_[at] != c.lowered[0]) continue;
      if (std::u32string_view(lower_).substr(at, n) != c.lowered) continue;
      // The boundary tests apply only where the name itself begins or ends with a word character.
      // "Total" is thus not found in "Totals", while a name ending in ")" may be followed directly
      // by a letter.
      if (after_word && is_word(c.lowered.front())) continue;
      if (at + n < lower_.size() && is_word(c.lowered.back()) && is_word(lower_[at + n])) continue;
      return std::pair{c.index, n};
    }
    return std::nullopt;
  }

  // Hands the operand back unchanged when its type fits; otherwise the problem covers the whole
  // operand.
  static Parsed expect(Parsed p, Type type, const std::string& what) {
    if (p.type == type) return p;
    fail(type == Type::truth ? what + " joins conditions (such as Total > 0), not numbers"
                             : what + " needs numbers, not a condition",
         p.begin, p.end - p.begin);
  }

  // Serves both levels: the operands of "or" are "and" chains, and those of "and" are "not"
  // expressions. So "A > 0 or B > 0 and C > 0" becomes an "or" of A > 0 and the pair (B > 0, C >
  // 0).
  Parsed logical(Kind kind, std::u32string_view keyword, int depth) {
    Parsed first = kind == Kind::any_of ? logical(Kind::all_of, U"and", depth) : not_expr(depth);
    // Without the keyword the operand passes up as it is, even if it is a number; the type matters
    // only once something is joined.
    if (!at_keyword(keyword)) return first;
    const std::string what = "'" + to_utf8(keyword) + "'";
    expect(first, Type::truth, what);
    Condition::Node node;
    node.kind = kind;
    node.operands.push_back(first.node);
    std::size_t end = first.end;
    while (at_keyword(keyword)) {
      pos_ += keyword.size();
      Parsed next = kind == Kind::any_of ? logical(Kind::all_of, U"and", depth) : not_expr(depth);
      expect(next, Type::truth, what);
      node.operands.push_back(next.node);
      end = next.end;
    }
    return {add(std::move(node)), Type::truth, first.begin, end};
  }

  Parsed or_expr(int depth) { return logical(Kind::any_of, U"or", depth); }

  // Binds looser than a comparison and tighter than "and": "not A == B and C > 0" means (not (A ==
  // B)) and C > 0.
  Parsed not_expr(int depth) {
    skip_space();
    // A name that begins with the word "not" ("Not Paid") is the name.
    if (at_keyword(U"not") && !name_at(pos_)) {
      const std::size_t begin = pos_;
      check_depth(depth + 1, begin);
      pos_ += 3;
      const Parsed inner = expect(not_expr(depth + 1), Type::truth, "'not'");
      Condition::Node node;
      node.kind = Kind::not_of;
      node.operands.push_back(inner.node);
      return {add(std::move(node)), Type::truth, begin, inner.end};
    }
    return comparison(depth);
  }

  // The comparison operator at the position, consumed; nothing when there is
  // none. Near-misses ("=", "<>", "=<") are refused with the right spelling.
  std::optional<Comparison> comparison_operator() {
    skip_space();
    const char32_t c = peek();
    const char32_t d = peek(1);
    const std::size_t at = pos_;
    // The two-character operators are tried before "<", ">" and "=" alone, otherwise "<=" would be
    // read as "<" with a stray "=" after it.
    if (c == U'=' && d == U'=') return pos_ += 2, Comparison::equal;
    if (c == U'!' && d == U'=') return pos_ += 2, Comparison::not_equal;
    if (c == U'<' && d == U'>') fail("write != for 'not equal'", at, 2);
    if (c == U'=' && (d == U'<' || d == U'>')) {
      fail(std::string("write ") + (d == U'<' ? "<=" : ">=") + " for this comparison", at, 2);
    }
    if (c == U'<' && d == U'=') return pos_ += 2, Comparison::less_equal;
    if (c == U'>' && d == U'=') return pos_ += 2, Comparison::greater_equal;
    if (c == U'<') return pos_ += 1, Comparison::less;
    if (c == U'>') return pos_ += 1, Comparison::greater;
    if (c == U'=') fail("write == to compare, not =", at, 1);
    return std::nullopt;
  }

  // A chain becomes one node: "0 < A <= 10" has the operands 0, A, 10 and the comparisons less and
  // less_equal, one fewer than the operands. Without an operator the operand goes up unchanged.
  Parsed comparison(int depth) {
    const Parsed first = sum(depth);
    // Blanks are skipped first, so that the position is that of the operator and not of the gap
    // before it.
    const std::size_t op_at = (skip_space(), pos_);
    std::optional<Comparison> op = comparison_operator();
    if (!op) return first;
    expect(first, Type::number, "a comparison");
    Condition::Node node;
    node.kind = Kind::compare;
    node.operands.push_back(first.node);
    std::size_t end = first.end;
    while (op) {
      skip_space();
      if (at_end()) fail("the comparison has nothing on its right side", op_at, pos_ - op_at);
      const Parsed next = expect(sum(depth), Type::number, "a comparison");
      node.compares.push_back(*op);
      node.operands.push_back(next.node);
      end = next.end;
      op = comparison_operator();
    }
    return {add(std::move(node)), Type::truth, first.begin, end};
  }

  // Operands joined by + and - (`sum`) or by * / // % (product), as one node.
  Parsed sum(int depth) { return chain(/*sums=*/true, depth); }

  std::optional<FormulaOperator> chain_operator(bool sums) {
    skip_space();
    const char32_t c = peek();
    if (sums) {
      if (c == U'+') return pos_ += 1, FormulaOperator::add;
      if (c == U'-') return pos_ += 1, FormulaOperator::subtract;
      return std::nullopt;
    }
    if (c == U'*' && peek(1) != U'*') return pos_ += 1, FormulaOperator::multiply;
    // Must come before the single "/", or "7 // 2" would be read as a division followed by a stray
    // "/".
    if (c == U'/' && peek(1) == U'/') return pos_ += 2, FormulaOperator::floor_divide;
    if (c == U'/') return pos_ += 1, FormulaOperator::divide;
    // Reached after a closing parenthesis, as in "(a) % b". After a number or a name, percent_of()
    // has already taken the "%" as per cent.
    if (c == U'%') return pos_ += 1, FormulaOperator::remainder;
    return std::nullopt;
  }

  // With `sums` the operands are products, otherwise signed factors, which gives * and / their
  // precedence over + and -. "10 - 4 - 3" is one node with three operands and two operators,
  // worked from the left to 3.
  Parsed chain(bool sums, int depth) {
    const Parsed first = sums ? chain(/*sums=*/false, depth) : factor(depth);
    std::size_t op_at = (skip_space(), pos_);
    std::optional<FormulaOperator> op = chain_operator(sums);
    if (!op) return first;
    Condition::Node node;
    node.kind = Kind::arithmetic;
    node.operands.push_back(first.node);
    std::size_t end = first.end;
    while (op) {
      const std::string what = quoted(std::u32string_view(s_).substr(op_at, pos_ - op_at));
      expect(first, Type::number, what);
      const Parsed next =
          expect(sums ? chain(/*sums=*/false, depth) : factor(depth), Type::number, what);
      node.ops.push_back(*op);
      node.operands.push_back(next.node);
      end = next.end;
      op_at = (skip_space(), pos_);
      op = chain_operator(sums);
    }
    return {add(std::move(node)), Type::number, first.begin, end};
  }

  // Signs are counted in a loop, not by recursion.
  Parsed factor(int depth) {
    skip_space();
    const std::size_t begin = pos_;
    bool negative = false;
    // An even number of minus signs cancels out: "--5" is 5 and adds no negate node.
    while (peek() == U'+' || peek() == U'-') {
      if (peek() == U'-') negative = !negative;
      ++pos_;
      skip_space();
    }
    // The sign is applied to the finished power, so "-2 ** 2" is -(2 ** 2), that is -4.
    const Parsed operand = power(depth);
    // Equal positions mean that no sign was read. The operand may then be a condition in
    // parentheses, so its type is not checked.
    if (begin == operand.begin) return operand;
    expect(operand, Type::number, "a sign");
    // Plus signs leave the value alone, so the operand's node is reused and only its span grows to
    // include them.
    if (!negative) return {operand.node, Type::number, begin, operand.end};
    Condition::Node node;
    node.kind = Kind::negate;
    node.operands.push_back(operand.node);
    return {add(std::move(node)), Type::number, begin, operand.end};
  }

  Parsed power(int depth) {
    const Parsed base = primary(depth);
    skip_space();
    if (peek() != U'*' || peek(1) != U'*') return base;
    check_depth(depth + 1, pos_);
    pos_ += 2;
    expect(base, Type::number, "'**'");
    // Going back to factor() makes "**" group from the right and lets the exponent carry a sign: 2
    // ** 3 ** 2 is 2 ** 9 = 512, and 2 ** -1 is accepted.
    const Parsed exponent = expect(factor(depth + 1), Type::number, "'**'");
    Condition::Node node;
    node.kind = Kind::power;
    node.operands = {base.node, exponent.node};
    return {add(std::move(node)), Type::number, base.begin, exponent.end};
  }

  // "10%" and "Rate %": the operand divided by 100, as in formulas.
  Parsed percent_of(Parsed operand) {
    skip_space();
    if (peek() != U'%') return operand;
    const std::size_t at = pos_;
    ++pos_;
    skip_space();
    const std::u32string_view next = at_end() ? std::u32string_view() : word_at(pos_);
    // A keyword may follow per cent, as in "A > 10% and B > 0". Any other word, "(" or "." would
    // start a second operand, so "Total % 3" is refused instead of being read as per cent.
    const bool keyword = next == U"and" || next == U"or" || next == U"not";
    if (!at_end() && ((is_word(peek()) && !keyword) || peek() == U'(' || peek() == U'.')) {
      fail(
          "'%' after a number or a name means per cent; for the remainder of a division write "
          "(a) % b",
          at, 1);
    }
    Condition::Node node;
    node.kind = Kind::percent;
    node.operands.push_back(operand.node);
    // The span ends right after the "%", although the position has already moved past the blanks
    // behind it.
    return {add(std::move(node)), Type::number, operand.begin, at + 1};
  }

  Parsed primary(int depth) {
    skip_space();
    const std::size_t begin = pos_;
    if (at_end()) {
      fail(begin == 0 ? "the expression is empty"
                      : "the expression ends where a number or a name is expected",
           begin, 0);
    }
    const char32_t c = peek();
    if (c == U'(') {
      check_depth(depth + 1, begin);
      ++pos_;
      skip_space();
      if (peek() == U')') fail("empty parentheses", begin, pos_ + 1 - begin);
      // Starts again at the loosest level and keeps the inner type, so both "(A > 0 or B > 0) and
      // C > 0" and "(A + 1) * 2" work.
      const Parsed inner = or_expr(depth + 1);
      skip_space();
      if (peek() != U')') {
        if (at_end()) fail("the '(' here is never closed", begin, 1);
        unexpected();
      }
      ++pos_;
      return {inner.node, inner.type, begin, pos_};
    }
    if (is_word(c)) {
      // Known names come before numbers, keywords and functions, so "2nd Rate" is found although
      // it starts with a digit, and a name spelled like a function hides that function. A name
      // that starts with any other character than a letter, a digit or "_" is not looked up.
      if (const auto found = name_at(pos_)) {
        const auto [index, length] = *found;
        pos_ += length;
        // Lists each name once, in the order of first appearance; the evaluator reports missing
        // names in this order.
        if (std::find(out_.used_.begin(), out_.used_.end(), index) == out_.used_.end()) {
          out_.used_.push_back(index);
        }
        Condition::Node node;
        node.kind = Kind::name;
        node.name = index;
        return percent_of({add(std::move(node)), Type::number, begin, pos_});
      }
    }
    // A leading dot needs a digit behind it, so ".5" is a number and "." alone is not.
    if (is_digit(c) || (c == U'.' && is_digit(peek(1)))) return percent_of(number());
    if (is_word(c)) return identifier(depth);
    unexpected();
  }

  Parsed number() {
    const std::size_t begin = pos_;
    bool real = false;
    while (is_digit(peek())) ++pos_;
    if (peek() == U'.') {
      real = true;
      ++pos_;
      while (is_digit(peek())) ++pos_;
    }
    // The exponent is taken only when digits follow: "2e3" is one number, while in "2e" the letter
    // stays behind and the check below refuses the whole of "2e".
    if (peek() == U'e' || peek() == U'E') {
      const std::size_t e_at = pos_;
      std::size_t k = 1;
      if (peek(k) == U'+' || peek(k) == U'-') ++k;
      if (is_digit(peek(k))) {
        real = true;
        pos_ = e_at + k;
        while (is_digit(peek())) ++pos_;
      }
    }
    // Runs to the end of the word or dotted text, so that "1.2.3" and "12abc" are quoted whole.
    if (is_word(peek()) || peek() == U'.') {
      std::size_t end = pos_;
      while (end < s_.size() && (is_word(s_[end]) || s_[end] == U'.')) ++end;
      fail("invalid number " + quoted(std::u32string_view(s_).substr(begin, end - begin)), begin,
           end - begin);
    }
    const std::string text = to_utf8(std::u32string_view(s_).substr(begin, pos_ - begin));
    Condition::Node node;
    node.kind = Kind::number;
    std::int64_t whole = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
    // "1500" stays a 64-bit integer, while "1500.0" and "1.5e3" become reals. The conversion must
    // use up the whole text to count.
    if (!real && ec == std::errc() && ptr == text.data() + text.size()) {
      node.number = whole;
    } else {
      // A whole number beyond 64 bits is read as a real, as are decimals.
      const double v = read_decimal_numeral(text).value_or(0.0);
      if (!std::isfinite(v)) fail("the number " + text + " is too large", begin, pos_ - begin);
      node.number = v;
    }
    return {add(std::move(node)), Type::number, begin, pos_};
  }

  // A word that is no known name: a function call, a keyword out of place or
  // an unknown name (the words up to the next operator, for the message).
  Parsed identifier(int depth) {
    const std::size_t begin = pos_;
    const std::u32string_view word = word_at(begin);
    const std::size_t after_word = begin + word.size();
    std::size_t next = after_word;
    while (next < s_.size() && is_unicode_space(s_[next])) ++next;
    const std::string word_text = to_utf8(std::u32string_view(s_).substr(begin, word.size()));
    const std::string lower_word = to_utf8(word);
    // Comes first because a keyword in this place has no operand to work on, as in "and Total >
    // 0".
    if (word == U"and" || word == U"or" || word == U"not") {
      fail(
          "'" + lower_word + "' needs a condition " + (word == U"not" ? "after" : "before") + " it",
          begin, word.size());
    }
    // Blanks may stand before the parenthesis, and the lower-cased word is looked up, so "MAX (1,
    // 2)" is a call.
    if (next < s_.size() && s_[next] == U'(') {
      if (!is_formula_function(lower_word)) {
        fail("unknown function '" + word_text +
                 "' (the functions are abs, ceil, cos, exp, floor, log, log10, max, min, pow, "
                 "round, sin, sqrt and tan)",
             begin, word.size());
      }
      return call(lower_word, begin, next, depth);
    }
    if (is_formula_function(lower_word)) {
      fail("'" + lower_word + "' is a function: write " + lower_word + "(...)", begin, word.size());
    }
    // The unknown name: words separated by single blanks, up to an operator,
    // a keyword or the end.
    std::size_t end = after_word;
    // Joins words across exactly one blank, so "Net Totl > 5" reports 'Net Totl' and not just
    // 'Net'. Nothing is parsed here; the longer span serves the message and the search for a close
    // name.
    while (end + 1 < s_.size() && s_[end] == U' ' && is_word(s_[end + 1])) {
      const std::u32string_view following = word_at(end + 1);
      if (following == U"and" || following == U"or" || following == U"not") break;
      end = end + 1 + following.size();
    }
    const std::u32string_view unknown = std::u32string_view(s_).substr(begin, end - begin);
    std::string message = "unknown name " + quoted(unknown);
    if (const std::optional<std::size_t> close = closest_name(lowered(unknown))) {
      message += " (did you mean '" + names_[*close] + "'?)";
    } else if (names_.empty()) {
      message += ": the rules have no fields or calculations yet";
    }
    fail(message, begin, end - begin);
  }

  // Finds the known name with the fewest edits. Both sides are lower-cased, so a difference in
  // case costs nothing.
  std::optional<std::size_t> closest_name(const std::u32string& unknown) const {
    std::optional<std::size_t> best;
    if (unknown.size() > kLongestSuggested) return best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const Candidate& c : candidates_) {
      // Allows 2 edits, or a quarter of the name's length when that is more: 2 for "total", 5 for
      // a name of 20 characters.
      const std::size_t allowed = std::max<std::size_t>(2, c.lowered.size() / 4);
      const std::size_t d = edit_distance(unknown, c.lowered);
      // On equal distances the first candidate stays, which is the longer name or, at equal
      // length, the earlier one.
      if (d <= allowed && d < best_distance) {
        best = c.index;
        best_distance = d;
      }
    }
    return best;
  }

  Parsed call(const std::string& name, std::size_t begin, std::size_t open, int depth) {
    check_depth(depth + 1, begin);
    pos_ = open + 1;
    Condition::Node node;
    node.kind = Kind::call;
    const auto known = std::find(out_.functions_.begin(), out_.functions_.end(), name);
    // In a call node this is an index into the function list, not into the names. For a function
    // not listed yet it equals the list's size, which is where the next line puts it; it has to be
    // worked out before that line, because growing the vector invalidates the iterator.
    node.name = static_cast<std::size_t>(known - out_.functions_.begin());
    if (known == out_.functions_.end()) out_.functions_.push_back(name);
    skip_space();
    while (peek() != U')') {
      if (at_end()) fail("the '(' of " + name + "(...) is never closed", open, 1);
      // The argument is parsed as a full expression, so a condition is recognised and then refused
      // with a message naming the function.
      const Parsed arg = expect(or_expr(depth + 1), Type::number, name + "()");
      node.operands.push_back(arg.node);
      skip_space();
      if (peek() == U',') {
        ++pos_;
        skip_space();
        // Without this test the loop would end at the ")" and accept a comma with no argument
        // behind it.
        if (peek() == U')') unexpected();
      } else if (peek() != U')') {
        if (at_end()) fail("the '(' of " + name + "(...) is never closed", open, 1);
        unexpected();
      }
    }
    ++pos_;
    const Arity arity = arity_of(name);
    const std::size_t n = node.operands.size();
    // Also catches a call without arguments, since the loop above accepts "abs()". Three arguments
    // for log give "log() takes 1 or 2 arguments, not 3".
    if (n < arity.min || (arity.max != 0 && n > arity.max)) {
      const std::string wanted =
          arity.max == 0           ? "at least " + arguments_text(arity.min)
          : arity.min == arity.max ? arguments_text(arity.min)
                                   : std::to_string(arity.min) + " or " + arguments_text(arity.max);
      fail(name + "() takes " + wanted + ", not " + std::to_string(n), begin, pos_ - begin);
    }
    return {add(std::move(node)), Type::number, begin, pos_};
  }

  // The text at the position cannot continue the expression.
  [[noreturn]] void unexpected() {
    // Picks the message by the character found and throws in every case, so callers need no return
    // after it.
    const std::size_t at = pos_;
    const char32_t c = peek();
    if (c == U')') fail("this ')' closes nothing", at, 1);
    if (c == U',') {
      fail("unexpected ',': write numbers without thousands separators (1500, not 1,500)", at, 1);
    }
    if (c == U'=') fail("write == to compare, not =", at, 1);
    if (is_word(c)) {
      const std::size_t length = word_at(at).size();
      fail("unexpected " + quoted(std::u32string_view(s_).substr(at, length)) +
               ": an operator (such as +, == or and) is missing before it",
           at, length);
    }
    fail("unexpected " + quoted(std::u32string_view(s_).substr(at, 1)), at, 1);
  }

  void trailing() { unexpected(); }

  // Must be declared before lower_, which is initialised from it. Both have the same length, so
  // one position serves for either.
  std::u32string s_;
  std::u32string lower_;
  const std::vector<std::string>& names_;
  std::vector<Candidate> candidates_;
  std::size_t pos_ = 0;
  Condition out_;
};

// The value of one node: a number, a truth, no value (a name without one) or
// a failure.
class ConditionEvaluator {
 public:
  // Holds references to all three arguments, which must live until run() returns.
  ConditionEvaluator(const Condition& c, const std::vector<std::optional<FormulaNumber>>& values,
                     const Tolerance& tolerance)
      : c_(c), values_(values), tolerance_(tolerance) {}

  ConditionOutcome run() {
    ConditionOutcome out;
    if (c_.nodes_.empty()) {
      out.error = "the expression is empty";
      return out;
    }
    const std::size_t root = c_.nodes_.size() - 1;
    const Value v = eval(root);
    switch (v.kind) {
      case ValueKind::truth:
        out.state = v.truth ? ConditionOutcome::State::pass : ConditionOutcome::State::fail;
        break;
      case ValueKind::missing:
        out.state = ConditionOutcome::State::not_evaluated;
        // Walks the names in the order of the expression, not of evaluation, and keeps those that
        // were asked for and had no value.
        for (std::size_t name : c_.used_) {
          if (std::find(missing_.begin(), missing_.end(), name) != missing_.end()) {
            out.missing.push_back(name);
          }
        }
        break;
      case ValueKind::error:
        out.state = ConditionOutcome::State::error;
        out.error = error_;
        break;
      case ValueKind::number:
        out.error = "the expression compares nothing";
        break;
    }
    // Filled in for any outcome, as long as the root is a comparison of two sides and both had
    // values.
    if (root_sides_) {
      out.left = root_sides_->first;
      out.right = root_sides_->second;
    }
    return out;
  }

 private:
  enum class ValueKind { number, truth, missing, error };
  struct Value {
    ValueKind kind = ValueKind::error;
    FormulaNumber number = std::int64_t{0};
    bool truth = false;
  };
  static Value number(FormulaNumber n) { return {ValueKind::number, n, false}; }
  static Value truth(bool t) { return {ValueKind::truth, std::int64_t{0}, t}; }
  static Value missing() { return {ValueKind::missing, std::int64_t{0}, false}; }
  Value failure(std::string what) {
    // Keeps the first message; later failures in the same evaluation do not replace it.
    if (error_.empty()) error_ = std::move(what);
    return {ValueKind::error, std::int64_t{0}, false};
  }

  // In words, the failures of the arithmetic that a person may meet.
  Value arithmetic_failure(const std::string& what) {
    // Recognises failures by their wording, so a text that changes where it is produced falls
    // through and is shown as it is.
    if (what.find("by zero") != std::string::npos || what == "float modulo") {
      return failure("division by zero");
    }
    if (what == "integer overflow") return failure("a whole number grows beyond 64 bits");
    if (what == "numerical result out of range" || what == "math range error") {
      return failure("a result is too large");
    }
    return failure(what);
  }

  // Turns an infinite or not-a-number result into a failure, so the next step of the arithmetic
  // works on finite results. Integers need no such test.
  Value checked(const FormulaEvaluation& r) {
    if (!r.value) return arithmetic_failure(r.error);
    if (!std::holds_alternative<std::int64_t>(*r.value) && !std::isfinite(formula_real(*r.value))) {
      return failure("a result is too large");
    }
    return number(*r.value);
  }

  // The operands' values; the first that is not a number decides: no value
  // before a failure, since a failure with a value missing says nothing.
  std::optional<Value> numbers(const std::vector<std::size_t>& operands,
                               std::vector<FormulaNumber>& out) {
    bool any_missing = false;
    std::optional<Value> failed;
    // Goes through all operands even after one has no value, so that every missing name is noted.
    // `out` is complete only when nothing is returned. In "1 / 0 + B" with no value for B the
    // answer is "missing", not the division.
    for (std::size_t node : operands) {
      const Value v = eval(node);
      if (v.kind == ValueKind::missing) {
        any_missing = true;
      } else if (v.kind == ValueKind::error) {
        if (!failed) failed = v;
      } else {
        // This is a number and not a truth, because the parser admits no conditions as operands of
        // the nodes that call this.
        out.push_back(v.number);
      }
    }
    if (any_missing) return missing();
    return failed;
  }

  // Two numbers are equal when they match exactly or differ by no more than the larger of the two
  // tolerances plus the rounding slack. With an absolute tolerance of 0.01, 100.00 and 100.01 are
  // equal: their difference in binary is slightly above 0.01, and the slack of about 1e-10 at this
  // size covers the excess.
  bool equal(const FormulaNumber& a, const FormulaNumber& b) const {
    const std::optional<int> c = compare_formula_numbers(a, b);
    if (c && *c == 0) return true;
    const double x = formula_real(a);
    const double y = formula_real(b);
    const double scale = std::max(std::fabs(x), std::fabs(y));
    const double allowed = std::max(tolerance_.absolute, tolerance_.relative * scale) +
                           kRoundingSlack * std::max(1.0, scale);
    return std::fabs(x - y) <= allowed;
  }

  static bool near(const FormulaNumber& a, const FormulaNumber& b) {
    const double x = formula_real(a);
    const double y = formula_real(b);
    return std::fabs(x - y) <= kRoundingSlack * std::max({1.0, std::fabs(x), std::fabs(y)});
  }

  // The tolerance applies to == and != only; the orderings use the rounding slack alone. So 0.1 +
  // 0.2 <= 0.3 holds and 0.1 + 0.2 > 0.3 does not. With a tolerance of 0.01, both 100.00 == 100.01
  // and 100.00 < 100.01 hold.
  bool holds(Comparison op, const FormulaNumber& a, const FormulaNumber& b) const {
    const int c = compare_formula_numbers(a, b).value_or(0);
    switch (op) {
      case Comparison::equal:
        return equal(a, b);
      case Comparison::not_equal:
        return !equal(a, b);
      case Comparison::less:
        return c < 0 && !near(a, b);
      case Comparison::less_equal:
        return c <= 0 || near(a, b);
      case Comparison::greater:
        return c > 0 && !near(a, b);
      case Comparison::greater_equal:
        return c >= 0 || near(a, b);
    }
    return false;
  }

  Value logical(const Condition::Node& n) {
    const bool all = n.kind == Kind::all_of;
    bool any_missing = false;
    std::optional<Value> failed;
    // A missing value or a failure does not end the loop, because a later operand may still
    // decide: "A > 0 and B > 0" with A missing and B = -1 is false. When nothing decides, a
    // missing value outranks a failure.
    for (std::size_t operand : n.operands) {
      const Value v = eval(operand);
      if (v.kind == ValueKind::truth) {
        // "and" is decided by a false operand, "or" by a true one.
        if (v.truth != all) return truth(!all);
      } else if (v.kind == ValueKind::missing) {
        any_missing = true;
      } else if (!failed) {
        failed = v;
      }
    }
    if (any_missing) return missing();
    if (failed) return *failed;
    // No operand decided, so all were true for "and" and all false for "or"; in both cases the
    // answer equals `all`.
    return truth(all);
  }

  Value eval(std::size_t index) {
    const Condition::Node& n = c_.nodes_[index];
    switch (n.kind) {
      case Kind::number:
        return number(n.number);
      case Kind::name: {
        // An index beyond the end of the list counts as having no value, just like an empty entry.
        if (n.name < values_.size() && values_[n.name]) return number(*values_[n.name]);
        if (std::find(missing_.begin(), missing_.end(), n.name) == missing_.end()) {
          missing_.push_back(n.name);
        }
        return missing();
      }
      case Kind::percent:
      case Kind::negate: {
        std::vector<FormulaNumber> v;
        if (std::optional<Value> stop = numbers(n.operands, v)) return *stop;
        if (n.kind == Kind::negate) return checked(negate_formula_number(v[0]));
        return checked(apply_formula_operator(FormulaOperator::divide, v[0], std::int64_t{100}));
      }
      case Kind::arithmetic: {
        std::vector<FormulaNumber> v;
        if (std::optional<Value> stop = numbers(n.operands, v)) return *stop;
        Value acc = number(v[0]);
        for (std::size_t i = 1; i < v.size(); ++i) {
          acc = checked(apply_formula_operator(n.ops[i - 1], acc.number, v[i]));
          // Stops at the first failure, whose number field is only a placeholder and must not
          // enter the next step.
          if (acc.kind != ValueKind::number) return acc;
        }
        return acc;
      }
      case Kind::power: {
        std::vector<FormulaNumber> v;
        if (std::optional<Value> stop = numbers(n.operands, v)) return *stop;
        return checked(apply_formula_operator(FormulaOperator::power, v[0], v[1]));
      }
      case Kind::call: {
        std::vector<FormulaNumber> v;
        if (std::optional<Value> stop = numbers(n.operands, v)) return *stop;
        const std::string& name = c_.functions_[n.name];
        const FormulaEvaluation r = call_formula_function(name, v);
        // Handled before checked(), so that the message names the function that refused its
        // arguments.
        if (!r.value) return failure(name + "(): " + r.error);  // a domain error
        return checked(r);
      }
      case Kind::compare: {
        std::vector<FormulaNumber> v;
        // Every side needs a value before any pair is compared: "5 < 3 < A" without A is missing,
        // whereas "5 < 3 and 3 < A" is false.
        if (std::optional<Value> stop = numbers(n.operands, v)) return *stop;
        // True only for the last node, the root, so the sides of a comparison inside "and" or
        // "not" are not reported. A chain of three or more has no single left and right.
        if (index + 1 == c_.nodes_.size() && v.size() == 2) root_sides_ = std::pair{v[0], v[1]};
        // Each operand is compared with its right neighbour, and the first pair that does not hold
        // makes the chain false.
        for (std::size_t i = 0; i + 1 < v.size(); ++i) {
          if (!holds(n.compares[i], v[i], v[i + 1])) return truth(false);
        }
        return truth(true);
      }
      case Kind::all_of:
      case Kind::any_of:
        return logical(n);
      case Kind::not_of: {
        const Value v = eval(n.operands[0]);
        // A missing value or a failure stays what it is; negating it would turn "unknown" into a
        // verdict.
        if (v.kind != ValueKind::truth) return v;
        return truth(!v.truth);
      }
    }
    return failure("unknown expression");
  }

  const Condition& c_;
  const std::vector<std::optional<FormulaNumber>>& values_;
  const Tolerance& tolerance_;
  std::string error_;
  std::vector<std::size_t> missing_;
  std::optional<std::pair<FormulaNumber, FormulaNumber>> root_sides_;
};

std::variant<Condition, ExpressionProblem> Condition::parse(std::string_view expression,
                                                            const std::vector<std::string>& names) {
  // The result stores indexes instead of the names, so `names` need not outlive this call.
  return ConditionParser(expression, names).run();
}

ConditionOutcome Condition::evaluate(const std::vector<std::optional<FormulaNumber>>& values,
                                     const Tolerance& tolerance) const {
  // Each call gets a fresh evaluator, so no missing names or errors carry over and one condition
  // can be evaluated again with other values.
  return ConditionEvaluator(*this, values, tolerance).run();
}

}  // namespace norvex
