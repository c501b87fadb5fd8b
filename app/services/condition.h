// The expressions of assertions: the formula language (numbers, names of
// fields and calculations, + - * / // % **, percentages and the functions of
// formula.h) extended by the comparisons == != < <= > >= and by "and", "or"
// and "not". An expression is parsed once against the names it may use, then
// evaluated with their values: true, false, "not evaluated" (a name it needs
// has no value) or a failure described in words (a division by zero, a
// number too large).
//
// Names are matched as formulas match them: ignoring case, as whole words,
// the longest name first, so "Total Due" wins over "Total". Equality compares
// within a tolerance; every comparison forgives the rounding of decimal
// numbers (0.1 + 0.2 == 0.3 holds). "and" and "or" look at their operands
// left to right and stop as soon as the answer is known, so "Qty == 0 or
// Total / Qty <= 100" never divides by zero.
//
// Stateless and thread-safe; never throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/services/formula.h"

namespace norvex {

// Parentheses, function calls, signs, "not" and powers nested deeper than
// this are refused: an expression written by a person never comes near it,
// and evaluation stays far from the end of a small thread stack.
inline constexpr int kMaxConditionNesting = 50;

// Why an expression cannot be used, and where: `position` is the code point
// (from 0) where the problem begins, `length` how many code points it covers
// (0 for a point, such as the end of the text).
struct ExpressionProblem {
  std::string message;  // "unknown name 'Totl Due' (did you mean 'Total Due'?)"
  std::size_t position = 0;
  std::size_t length = 0;
};
// "unknown name 'x' at character 12": the message with the 1-based position.
std::string describe(const ExpressionProblem& problem);

// How far apart the two sides of == may be and still count as equal: at most
// `absolute`, or at most `relative` times the larger of the two magnitudes
// (a tolerance of 1% is 0.01), whichever allows more.
struct Tolerance {
  double absolute = 0;
  double relative = 0;
};

struct ConditionOutcome {
  enum class State { pass, fail, not_evaluated, error };
  State state = State::error;
  std::string error;                 // State::error: what failed, in words
  std::vector<std::size_t> missing;  // State::not_evaluated: the names (indexes) without a value
  // When the whole expression is a single comparison that was evaluated, the
  // values of its two sides.
  std::optional<FormulaNumber> left, right;
};

class Condition {
 public:
  // Parses `expression` against `names`, the names it may use. An expression
  // that compares nothing (an arithmetic alone, such as "Total") is a
  // problem too: an assertion states something that holds or not.
  static std::variant<Condition, ExpressionProblem> parse(std::string_view expression,
                                                          const std::vector<std::string>& names);

  // The indexes (into parse's `names`) of the names the expression uses, in
  // the order they first appear.
  const std::vector<std::size_t>& names_used() const { return used_; }

  // The expression's value with `values[i]` the value of name i (nothing: the
  // name has no value). `values` is indexed like parse's `names`.
  ConditionOutcome evaluate(const std::vector<std::optional<FormulaNumber>>& values,
                            const Tolerance& tolerance) const;

  enum class Kind {
    number,      // a literal
    name,        // a name's value
    percent,     // one operand, divided by 100
    negate,      // one operand
    arithmetic,  // operands joined by `ops` (+ - or * / // %), left to right
    power,       // two operands
    call,        // a function of its operands
    compare,     // operands joined by `compares`, each pair compared
    all_of,      // "and"
    any_of,      // "or"
    not_of,      // one operand
  };
  enum class Comparison { equal, not_equal, less, less_equal, greater, greater_equal };
  struct Node {
    Kind kind = Kind::number;
    FormulaNumber number = std::int64_t{0};
    std::size_t name = 0;  // Kind::name: its index; Kind::call: the function's index in functions_
    std::vector<std::size_t> operands;  // node indexes
    std::vector<FormulaOperator> ops;   // Kind::arithmetic: between operands
    std::vector<Comparison> compares;   // Kind::compare: between operands
  };

 private:
  friend class ConditionParser;
  friend class ConditionEvaluator;
  std::vector<Node> nodes_;  // children before their parents; the root last
  std::vector<std::string> functions_;
  std::vector<std::size_t> used_;
};

}  // namespace norvex
