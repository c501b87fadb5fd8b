/*
 * Exercises Condition::parse and evaluate through one shared invoice: a list of names and a
 * parallel list of values, matched by index. Two helpers carry the work: run() parses and
 * evaluates an expression that must be valid, while problem_of() returns the problem of one that
 * must be refused. Both record a test failure when parsing goes the other way and then hand back a
 * default result, so the calling test keeps running. The larger tests are tables of cases looped
 * over with a trace that names the failing row. The expected messages are compared as exact text,
 * so rewording one in the parser or evaluator means changing it here too.
 */
#include "app/services/condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvex {
namespace {

using State = ConditionOutcome::State;

// The invoice's names, and a document's values for them.
const std::vector<std::string>& invoice_names() {
  // The order is part of the tests: they use these indexes directly, such as 2 for "Total Due" and
  // 4 for "Discount". Add new names at the end. "Total Due" next to "Total", and "Not Paid" with
  // its leading keyword, are there to make name matching ambiguous.
  static const std::vector<std::string> names = {"Subtotal", "VAT",      "Total Due", "Total",
                                                 "Discount", "Not Paid", "Qty"};
  return names;
}

// Must stay parallel to invoice_names(). Subtotal and VAT add up to Total Due (100 + 19 = 119),
// Discount has no value, and Qty is 0 so that dividing by it fails.
std::vector<std::optional<FormulaNumber>> invoice_values() {
  return {100.0, 19.0, 119.0, 5.0, std::nullopt, 0.0, 0.0};
}

ConditionOutcome run(const std::string& expression, const Tolerance& tolerance = {},
                     std::vector<std::optional<FormulaNumber>> values = invoice_values()) {
  auto parsed = Condition::parse(expression, invoice_names());
  if (const auto* problem = std::get_if<ExpressionProblem>(&parsed)) {
    // ADD_FAILURE is used because FAIL() returns without a value and so cannot stand in a function
    // that returns one. The default outcome returned below has State::error, so a test that
    // expects an error still fails, through this record.
    ADD_FAILURE() << expression << ": " << describe(*problem);
    return {};
  }
  return std::get<Condition>(parsed).evaluate(values, tolerance);
}

ExpressionProblem problem_of(const std::string& expression,
                             const std::vector<std::string>& names = invoice_names()) {
  auto parsed = Condition::parse(expression, names);
  // Returns a copy, since the problem lives inside the local variant.
  if (const auto* problem = std::get_if<ExpressionProblem>(&parsed)) return *problem;
  ADD_FAILURE() << expression << " parsed";
  return {};
}

TEST(Condition, ComparesAndCombines) {
  struct Case {
    const char* why;
    const char* expression;
    State expected;
  };
  // Several rows are chosen so that a wrong reading gives the other answer. "VAT > 100 and Total >
  // 100 or Total == 5" passes only as (false and false) or true; were "or" to bind tighter, the
  // false left side of "and" would decide. The 7 in "(7) % 4" needs its parentheses, because %
  // straight after a number means per cent.
  const Case cases[] = {
      {"a sum equal to a total", "Subtotal + VAT == Total Due", State::pass},
      {"names ignore case", "subtotal + vat == TOTAL DUE", State::pass},
      {"the longest name wins over a shorter one inside it", "Total Due - Total == 114",
       State::pass},
      {"not equal", "Total Due != Subtotal", State::pass},
      {"at most", "Total Due <= 10000", State::pass},
      {"below", "Total Due < 119", State::fail},
      {"at least", "Total Due >= 119", State::pass},
      {"above", "Total Due > 119", State::fail},
      {"a chain holds when every pair holds", "0 < VAT < Subtotal <= 100", State::pass},
      {"a chain fails when one pair fails", "0 < Subtotal < VAT", State::fail},
      {"and needs both", "VAT > 0 and Total > 10", State::fail},
      {"or needs one", "VAT > 0 or Total > 10", State::pass},
      {"not binds looser than a comparison", "not Total Due > 200", State::pass},
      {"and binds tighter than or", "VAT > 100 and Total > 100 or Total == 5", State::pass},
      {"keywords in any case", "VAT > 0 AND NOT Total > 10", State::pass},
      {"a percentage of a name", "VAT == Subtotal * 19%", State::pass},
      {"the functions of formulas", "round(Total Due / 7) == 17 and max(VAT, Total) == 19",
       State::pass},
      {"powers and floor division", "2 ** 3 == 8 and 7 // 2 == 3 and (7) % 4 == 3", State::pass},
      {"decimal rounding is forgiven", "0.1 + 0.2 == 0.3 and 0.1 + 0.2 <= 0.3", State::pass},
      {"rounding is not a difference", "0.1 + 0.2 < 0.3", State::fail},
      {"a name that begins with not", "Not Paid == 0", State::pass},
      {"or stops once true: no division by zero", "Qty == 0 or Total / Qty > 1", State::pass},
      {"and stops once false", "Qty != 0 and Total / Qty > 1", State::fail},
      {"a whole number beyond 64 bits is read as a real", "Total < 99999999999999999999",
       State::pass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ConditionOutcome out = run(c.expression);
    EXPECT_EQ(out.state, c.expected) << c.expression << " " << out.error;
  }
}

TEST(Condition, EqualityHoldsWithinTheTolerance) {
  struct Case {
    const char* why;
    double printed;
    Tolerance tolerance;
    State expected;
  };
  // The left side is always 119, so a row's difference is its printed value minus 119. For 120.2
  // the difference is 1.20 and 1% of the larger side is 1.202, which passes; 1% of 119 would be
  // only 1.19. For 120.3 it is 1.30 against 1.203, which fails. In the last row 0.5 exceeds the
  // relative allowance of about 0.12 but not the absolute 1.0.
  const Case cases[] = {
      {"exactly equal without a tolerance", 119.0, {}, State::pass},
      {"a cent off without a tolerance", 119.01, {}, State::fail},
      {"a cent off within 0.01", 119.01, {0.01, 0}, State::pass},
      {"at the very edge of 0.01 (binary sums are not exact)", 118.99, {0.01, 0}, State::pass},
      {"two cents off within 0.01", 119.02, {0.01, 0}, State::fail},
      {"1% of the larger side allows 1.20", 120.2, {0, 0.01}, State::pass},
      {"1% allows no more", 120.3, {0, 0.01}, State::fail},
      {"the larger of the two tolerances counts", 119.5, {1.0, 0.001}, State::pass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::optional<FormulaNumber>> values = invoice_values();
    // Index 2 is "Total Due", the right side of both expressions below.
    values[2] = c.printed;
    EXPECT_EQ(run("Subtotal + VAT == Total Due", c.tolerance, values).state, c.expected);
    // != is the opposite of == under the same tolerance.
    const State opposite = c.expected == State::pass ? State::fail : State::pass;
    EXPECT_EQ(run("Subtotal + VAT != Total Due", c.tolerance, values).state, opposite);
  }
}

TEST(Condition, TheOrderOfTwoSidesIgnoresTheTolerance) {
  std::vector<std::optional<FormulaNumber>> values = invoice_values();
  values[2] = 119.01;
  // 119 >= 119.01 fails although 119 == 119.01 holds under this same tolerance, so >= is not
  // simply "greater or equal by ==".
  EXPECT_EQ(run("Subtotal + VAT >= Total Due", {0.01, 0}, values).state, State::fail);
}

TEST(Condition, GivesTheSidesOfASingleComparison) {
  const ConditionOutcome out = run("Subtotal + VAT == Total Due - 1");
  EXPECT_EQ(out.state, State::fail);
  // An ASSERT, because the lines below dereference both optionals.
  ASSERT_TRUE(out.left && out.right);
  EXPECT_EQ(formula_real(*out.left), 119.0);
  EXPECT_EQ(formula_real(*out.right), 118.0);
  // Two comparisons joined by "and" have no single pair of sides to report, so left stays empty.
  EXPECT_FALSE(run("VAT > 0 and Total > 1").left.has_value());
}

TEST(Condition, IsNotEvaluatedWhenANeededNameHasNoValue) {
  const ConditionOutcome out = run("Subtotal - Discount == Total Due");
  EXPECT_EQ(out.state, State::not_evaluated);
  EXPECT_EQ(out.missing, std::vector<std::size_t>{4});

  // Every name without a value is named, in the order they appear.
  std::vector<std::optional<FormulaNumber>> none(invoice_names().size());
  // The indexes follow the expression, not the list of names: Total Due (2) comes first, then
  // Subtotal (0) and VAT (1).
  EXPECT_EQ(run("Total Due == Subtotal + VAT", {}, none).missing,
            (std::vector<std::size_t>{2, 0, 1}));
  // A decided "or" or "and" needs no more values; an undecided one does.
  EXPECT_EQ(run("Discount > 0 or VAT > 0").state, State::pass);
  // 19 > 100 is false and settles the "and" whatever Discount is, even though the operand without
  // a value comes first.
  EXPECT_EQ(run("Discount > 0 and VAT > 100").state, State::fail);
  // Here VAT > 0 is true, so the answer still hangs on Discount.
  EXPECT_EQ(run("Discount > 0 and VAT > 0").state, State::not_evaluated);
  EXPECT_EQ(run("not Discount > 0").state, State::not_evaluated);
  // A missing value says more than a failure beside it.
  EXPECT_EQ(run("Discount + Total / Qty > 0").state, State::not_evaluated);
}

TEST(Condition, DescribesWhatCannotBeComputed) {
  struct Case {
    const char* why;
    const char* expression;
    const char* error;
  };
  // The overflow row already leaves the range of a double at its first product, 5 * 1e308. The
  // integer row starts from the largest signed 64-bit value, so adding 1 is enough.
  const Case cases[] = {
      {"a division by zero", "Total / Qty > 1", "division by zero"},
      {"a floor division by zero", "Total // 0 > 1", "division by zero"},
      {"a remainder by zero", "(7) % 0 > 1", "division by zero"},
      {"a real result beyond the range of reals", "Total * 1e308 * 10 > 1",
       "a result is too large"},
      {"an integer beyond 64 bits", "9223372036854775807 + 1 > 0",
       "a whole number grows beyond 64 bits"},
      {"a function outside its domain", "sqrt(0 - VAT) > 1", "sqrt(): math domain error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ConditionOutcome out = run(c.expression);
    EXPECT_EQ(out.state, State::error);
    EXPECT_EQ(out.error, c.error);
  }
}

TEST(Condition, RefusesWhatIsNoConditionWithThePlace) {
  struct Case {
    const char* why;
    const char* expression;
    const char* message;
    std::size_t position;
  };
  // The position marks what has to change, which is not always the operator named in the message.
  // In "VAT and Total > 1" it is 0, the operand VAT, not the "and" at 4; an unclosed parenthesis
  // is reported where it opens, and a missing right side at the operator that lacks it.
  const Case cases[] = {
      {"empty", "  ", "the expression is empty", 0},
      {"an unknown name, with the closest known one", "Subtotal + VAT == Totl Due",
       "unknown name 'Totl Due' (did you mean 'Total Due'?)", 18},
      {"an unknown name far from every known one", "Subtotal > Freight", "unknown name 'Freight'",
       11},
      {"an unknown function", "avg(VAT, Total) > 1",
       "unknown function 'avg' (the functions are abs, ceil, cos, exp, floor, log, log10, max, "
       "min, pow, round, sin, sqrt and tan)",
       0},
      {"a single equals sign", "Subtotal + VAT = Total Due", "write == to compare, not =", 15},
      {"the other spelling of not equal", "VAT <> 0", "write != for 'not equal'", 4},
      {"an arithmetic alone", "Subtotal + VAT",
       "the expression compares nothing: write a condition such as Total == Subtotal + VAT", 0},
      {"an operator without its right side",
       "Total Due <=", "the comparison has nothing on its right side", 10},
      {"an unclosed parenthesis", "(VAT > 1", "the '(' here is never closed", 0},
      {"a parenthesis that closes nothing", "VAT > 1)", "this ')' closes nothing", 7},
      {"two operands without an operator", "VAT 19 > 1",
       "unexpected '19': an operator (such as +, == or and) is missing before it", 4},
      {"thousands separators", "Total > 1,500",
       "unexpected ',': write numbers without thousands separators (1500, not 1,500)", 9},
      {"and between numbers", "VAT and Total > 1",
       "'and' joins conditions (such as Total > 0), not numbers", 0},
      {"arithmetic on a condition", "(VAT > 1) + 1 > 0", "'+' needs numbers, not a condition", 0},
      {"a function given too many arguments", "round(VAT, 2, 3) > 0",
       "round() takes 1 or 2 arguments, not 3", 0},
      {"min given one argument", "min(VAT) > 0", "min() takes at least 2 arguments, not 1", 0},
      {"a number too large for a real", "Total < 1e999", "the number 1e999 is too large", 8},
      {"a malformed number", "Total < 1.2.3", "invalid number '1.2.3'", 8},
      {"a function without its parentheses", "max > 1", "'max' is a function: write max(...)", 0},
      {"a percent sign before a number", "Total % 2 == 1",
       "'%' after a number or a name means per cent; for the remainder of a division write (a) "
       "% b",
       6},
      {"a keyword without its condition", "and VAT > 1", "'and' needs a condition before it", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ExpressionProblem p = problem_of(c.expression);
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ(p.position, c.position);
  }
}

TEST(Condition, QuotesALongUnknownNameInPart) {
  const ExpressionProblem p = problem_of("VAT > " + std::string(5000, 'q'));
  // The message quotes only the first 60 characters and an ellipsis, while length below still
  // covers the whole name.
  EXPECT_EQ(p.message, "unknown name '" + std::string(60, 'q') + "…'");
  EXPECT_EQ(p.position, 6u);
  EXPECT_EQ(p.length, 5000u);
}

TEST(Condition, PositionsCountCharactersNotBytes) {
  const ExpressionProblem p = problem_of("Größe > Bétrag", {"Größe"});
  EXPECT_EQ(p.message, "unknown name 'Bétrag'");
  // "Größe" is 5 characters but 7 bytes in UTF-8, so with " > " the unknown name begins at
  // character 8, where a byte count would give 10.
  EXPECT_EQ(p.position, 8u);
  EXPECT_EQ(p.length, 6u);
  EXPECT_EQ(describe(p), "unknown name 'Bétrag' at character 9");
}

TEST(Condition, RefusesNestingBeyondTheLimit) {
  // Wraps VAT in the given number of parentheses: nested(2) is "((VAT)) > 1".
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '(') + "VAT" +
           std::string(static_cast<std::size_t>(levels), ')') + " > 1";
  };
  EXPECT_TRUE(std::holds_alternative<Condition>(Condition::parse(nested(40), invoice_names())));
  const ExpressionProblem p = problem_of(nested(100000));
  EXPECT_EQ(p.message, "the expression is nested too deeply (more than 50 levels)");
  // The parenthesis added in front is never closed, yet the nesting is what gets reported.
  EXPECT_EQ(problem_of(std::string(100000, '-') + "(" + nested(60)).message,
            "the expression is nested too deeply (more than 50 levels)");
  // A run of stars is a misplaced operator, not nesting. Only the first word of the message is
  // compared, so the rest may change.
  EXPECT_EQ(problem_of("2" + std::string(300, '*') + "2 > 1").message.substr(0, 10), "unexpected");
}

TEST(Condition, LongChainsNeedNoDeepNesting) {
  std::string sum = "VAT";
  for (int i = 0; i < 5000; ++i) sum += " + VAT";
  // 5001 operands of 19 make 95019. A sum keeps its operands side by side in one node, so its
  // length does not count towards the limit of 50 levels.
  EXPECT_EQ(run(sum + " == 95019").state, State::pass);
}

TEST(Condition, ListsTheNamesUsedOnce) {
  auto parsed = Condition::parse("Total Due == Subtotal + VAT and VAT > 0", invoice_names());
  ASSERT_TRUE(std::holds_alternative<Condition>(parsed));
  // VAT occurs twice but is listed once, at the place of its first use.
  EXPECT_EQ(std::get<Condition>(parsed).names_used(), (std::vector<std::size_t>{2, 0, 1}));
}

}  // namespace
}  // namespace norvex
