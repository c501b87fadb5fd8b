/*
 * Checks the number reader, the expression evaluator, the result writer and the full formula path,
 * mostly through tables that pair an input with its outcome. The order runs from parts to whole:
 * compute_formula reads values, evaluates and formats, so when only its table fails, look first at
 * name replacement, percentages or the choice of currency. Two tests also watch the log through
 * CapturedLog, which redirects the shared logging set-up and so must be constructed before the
 * call under test. The last test repeats very deep expressions on a small stack, where
 * uncontrolled recursion would crash instead of giving an error.
 */
#include "app/services/formula.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/utils/logger.h"
#include "app/utils/text.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The rows depend on the order of the reader's steps. In "1,500.00 per annum" the white space goes
// first, which makes "perannum" a single trailing run of letters that can be cut; then the comma
// goes and 1500.00 is read. "1e3" keeps its letter because the text ends in a digit.
TEST(ExtractCleanNumber, ReadsTheNumberInAValue) {
  struct Case {
    const char* why;
    const char* value;
    double expected;
  };
  const Case cases[] = {
      {"Western digit grouping", "1,500", 1500},
      {"Indian digit grouping after the rupee sign", "\u20B9 1,68,979", 168979},
      {"parentheses mean a negative amount", "(1,500)", -1500},
      {"a trailing word goes", "1500 Only", 1500},
      {"trailing words after a space go", "1,500.00 per annum", 1500},
      {"the /- suffix goes", "1,500/-", 1500},
      {"a leading plus sign", "+5", 5},
      {"a trailing hyphen goes", "12-", 12},
      {"white space inside the number goes", "$ 1 500", 1500},
      {"a no-break space is white space too", "\u20AC\u00A01,500.5", 1500.5},
      {"every one of the ten signs is removed", "\u20A3\u20AA\u20A9\u00A2\u20A8\u00A5\u00A37", 7},
      {"signs removed wherever they stand", "12$", 12},
      {"single underscores between digits", "1_000", 1000},
      {"digits of another script", "\u0661\u0662\u0663", 123},
      {"an exponent", "1e3", 1000},
      {"a point and digits only", ".5", 0.5},
      {"digits and a point only", "5.", 5},
      {"negative zero in parentheses", "(0)", -0.0},
      {"a number beyond the range of reals is infinite", "1e400", kInf},
      {"the largest exponent of a leading digit is still infinite", "1e9223372036854775807", kInf},
      {"the smallest one is still zero", "0.1e-9223372036854775807", 0},
      {"zero keeps any exponent in range", "0e9223372036854775807", 0},
  };
  for (const Case& c : cases) {
    // Adds the row's reason to a failure message, which would otherwise show only the shared
    // assertion line.
    SCOPED_TRACE(c.why);
    const std::optional<double> got = extract_clean_number(c.value);
    // ASSERT leaves the whole test, so later rows do not run after an empty result; going on would
    // dereference an empty optional.
    ASSERT_TRUE(got.has_value());
    // The comparison is exact, with no tolerance. Under == infinity equals itself and -0.0 equals
    // 0.0.
    EXPECT_EQ(*got, c.expected);
  }
}

// A value is read whole or not at all: the reader does not fall back to the digits it could find,
// so "Rs.1500" gives nothing rather than 1500. Only trailing letters are cut, which is why a
// currency code in front makes the value unreadable.
TEST(ExtractCleanNumber, GivesNothingWhenNoNumberIsLeft) {
  struct Case {
    const char* why;
    const char* value;
  };
  // The comma in "inf," and the parenthesis in "(nan)" keep the word from being cut as trailing
  // letters. The later steps then remove them and leave a bare word that a general real parser
  // might accept, so the reader has to refuse it itself. On the exponent side,
  // 10e9223372036854775807 moves the leading digit to 9223372036854775808, one past the 64-bit
  // maximum, and gives nothing instead of infinity.
  const Case cases[] = {
      {"an empty value", ""},
      {"letters before the digits", "Rs.1500"},
      {"a currency code before the digits", "INR 1,500"},
      {"a percent sign is not stripped", "5%"},
      {"two signs", "--5"},
      {"only letters", "Nil"},
      {"empty parentheses", "()"},
      {"two underscores in a row", "1__000"},
      {"an underscore before the digits", "_1000"},
      {"an underscore after the digits", "1000_"},
      {"an underscore beside the point", "1_.5"},
      {"two points", "1.2.3"},
      {"a superscript digit is not a decimal digit", "\u00B2"},
      {"an exponent without digits inside the text", "1e+x5"},
      {"the word inf kept by a comma is not a number", "inf,"},
      {"a signed infinity word is not a number", "+inf,,"},
      {"nan in parentheses is not a number", "(nan)"},
      {"an exponent beyond range: 10e(2**63 - 1) is 1e(2**63)", "10e9223372036854775807"},
      {"an exponent beyond range below: 0.01e(-2**63)", "0.01e-9223372036854775808"},
      {"exponent digits beyond 64 bits", "1e99999999999999999999"},
      {"exponent digits beyond 64 bits on zero", "0e99999999999999999999"},
      {"infinity in parentheses is not a number", "(infinity)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(extract_clean_number(c.value).has_value());
  }
}

// These two set the kind of an expected value through their parameter type, so I(2) and R(2) stay
// different although the numbers are equal. The tables need that because kind is part of the
// expected result: 6 / 3 must be the real 2.0, not the integer 2.
FormulaNumber I(std::int64_t v) { return v; }
FormulaNumber R(double v) { return v; }

// Floor division and remainder belong together: a equals b * (a // b) + a % b. For -7 and 2 the
// quotient is floor(-3.5) = -4 and the remainder -7 + 8 = 1; for 7 and -2 they are -4 and 7 - 8 =
// -1. Changing the rounding of one without the other breaks these rows.
TEST(EvaluateExpression, ComputesValuesOfBothKinds) {
  struct Case {
    const char* why;
    std::string expression;
    FormulaNumber expected;
  };
  // Rounding goes by the exact stored value: 0.125 is a true tie and goes to the even 0.12, while
  // 2.675 is stored slightly below the tie and gives 2.67. In round(1250, -2), 12.5 hundreds tie
  // to 12, hence 1200. The min row with 9007199254740993 needs an exact comparison: converted to a
  // real, the integer would equal its rival and win as the first candidate. The smallest integer
  // is written as a subtraction because its digits alone exceed the 64-bit range before the minus
  // applies.
  const Case cases[] = {
      {"integers add to an integer", "2 + 3", I(5)},
      {"subtraction runs left to right", "10 - 2 - 3", I(5)},
      {"products bind tighter than sums", "2 + 3 * 4", I(14)},
      {"true division always gives a real", "6 / 3", R(2.0)},
      {"true division of integers", "7 / 2", R(3.5)},
      {"floor division rounds down, not toward zero", "-7 // 2", I(-4)},
      {"remainder takes the sign of the divisor", "-7 % 2", I(1)},
      {"remainder with a negative divisor", "7 % -2", I(-1)},
      {"floor division of reals", "-7.5 // 2", R(-4.0)},
      {"remainder of reals takes the divisor's sign", "-7.5 % 2", R(0.5)},
      {"power binds tighter than a unary minus on its left", "-2**2", I(-4)},
      {"a negative exponent gives a real", "2**-1", R(0.5)},
      {"power groups to the right", "2**3**2", I(512)},
      {"a parenthesised negative base", "(-2)**2", I(4)},
      {"a large integer power stays exact", "2 ** 62", I(4611686018427387904)},
      {"the largest integer", "9223372036854775807", I(9223372036854775807)},
      {"the smallest integer as a result", "-9223372036854775807 - 1",
       I(std::numeric_limits<std::int64_t>::min())},
      {"a real with an exponent", "1.5e3", R(1500.0)},
      {"points with digits on one side only", ".5 + 5.", R(5.5)},
      {"any real operand makes a real", "2 * 1.0", R(2.0)},
      {"unary signs stack", "--5", I(5)},
      {"a long chain of unary signs", std::string(100001, '-') + "1", I(-1)},
      {"a unary minus after an operator", "2 * -3", I(-6)},
      {"tabs between tokens", "2\t+\t3", I(5)},
      {"floor of a real is an integer", "floor(2.5)", I(2)},
      {"ceil of a real is an integer", "ceil(2.1)", I(3)},
      {"floor of a negative real", "floor(-2.5)", I(-3)},
      {"round with one argument ties to even downward", "round(2.5)", I(2)},
      {"round with one argument ties to even upward", "round(3.5)", I(4)},
      {"round of a negative tie", "round(-2.5)", I(-2)},
      {"round to one place", "round(2.567, 1)", R(2.6)},
      {"round works on the exact binary value (2.675 is below the tie)", "round(2.675, 2)",
       R(2.67)},
      {"an exact binary tie goes to even", "round(0.125, 2)", R(0.12)},
      {"an exact binary tie going up to even", "round(0.375, 2)", R(0.38)},
      {"round to tens of an integer, tie to even", "round(1250, -2)", I(1200)},
      {"round to tens of an integer, upward", "round(1350, -2)", I(1400)},
      {"round of a real to negative places", "round(1234.5678, -2)", R(1200.0)},
      {"a real tie at negative places goes to even (up)", "round(150.0, -2)", R(200.0)},
      {"a real tie at negative places goes to even (down)", "round(250.0, -2)", R(200.0)},
      {"a fraction breaks a tie at negative places", "round(250.5, -2)", R(300.0)},
      {"round of an integer to places keeps the integer", "round(7, 2)", I(7)},
      {"abs keeps the integer kind", "abs(-3)", I(3)},
      {"abs of a real", "abs(-2.5)", R(2.5)},
      {"min returns the first of equal candidates with its kind", "min(3, 2.0, 2)", R(2.0)},
      {"max returns the first of equal candidates with its kind", "max(2, 2.0)", I(2)},
      {"max over mixed kinds", "max(1, 2.0, 2)", R(2.0)},
      {"min compares integers and reals exactly", "min(9007199254740993, 9007199254740992.0)",
       R(9007199254740992.0)},
      {"a trailing comma in a call", "max(1, 2,)", I(2)},
      {"pow is the power operator", "pow(2, 10)", I(1024)},
      {"pow with a negative exponent", "pow(2, -2)", R(0.25)},
      {"square root", "sqrt(16)", R(4.0)},
      {"logarithm to a base", "log(100, 10)", R(2.0)},
      {"natural logarithm of one", "log(1)", R(0.0)},
      {"base-10 logarithm", "log10(1000)", R(3.0)},
      {"exponential", "exp(0)", R(1.0)},
      {"sine", "sin(0)", R(0.0)},
      {"cosine", "cos(0)", R(1.0)},
      {"spaces before a call's parenthesis", "sqrt (4)", R(2.0)},
      {"200 levels of parentheses are fine", std::string(199, '(') + "1" + std::string(199, ')'),
       I(1)},
      {"zero to the power zero", "0 ** 0", I(1)},
      {"a negative base to a whole real power", "(-2.0) ** 3.0", R(-8.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const FormulaEvaluation got = evaluate_expression(c.expression);
    // Prints the evaluator's own description when a row that should succeed has no value.
    ASSERT_TRUE(got.value.has_value()) << got.error;
    // Variant equality would reject a different kind as well; checking the index first gives that
    // mismatch a readable message.
    ASSERT_EQ(got.value->index(), c.expected.index()) << "wrong kind";
    EXPECT_EQ(*got.value, c.expected);
  }
}

// Covers failures of syntax, of arithmetic and of function arguments. They share one contract: no
// value and a description that is not empty. The wording is left open, so error texts can change
// without touching this table.
TEST(EvaluateExpression, FailsWithAReason) {
  struct Case {
    const char* why;
    std::string expression;
  };
  // The overflow rows lie close to the limit: 3037000500 squared is 9223372037000250000, just
  // above 9223372036854775807. Dividing the smallest integer by -1 would give 9223372036854775808,
  // so floor division needs a range check even with a divisor that is not zero. Likewise an
  // integer result beyond 64 bits fails instead of turning into a real.
  const Case cases[] = {
      {"division by zero", "1 / 0"},
      {"division by a real zero", "1 / 0.0"},
      {"floor division by zero", "1 // 0"},
      {"remainder by zero", "1 % 0"},
      {"real remainder by zero", "1.0 % 0.0"},
      {"zero to a negative power", "0 ** -1"},
      {"a negative base to a fractional power", "(-8) ** 0.5"},
      {"square root of a negative number", "sqrt(-1)"},
      {"logarithm of zero", "log(0)"},
      {"logarithm of a negative number", "log(-1)"},
      {"logarithm to base one", "log(5, 1)"},
      {"logarithm to base zero", "log(5, 0)"},
      {"base-10 logarithm of zero", "log10(0)"},
      {"exponential overflow", "exp(1000)"},
      {"an integer power beyond 64 bits", "2 ** 63"},
      {"an integer sum beyond 64 bits", "9223372036854775807 + 1"},
      {"an integer product beyond 64 bits", "3037000500 * 3037000500"},
      {"an integer literal beyond 64 bits", "9223372036854775808"},
      {"a real power beyond the range of reals", "2.0 ** 10000"},
      {"floor of a real beyond 64 bits", "floor(1e300)"},
      {"round of an infinite real", "round(1e400)"},
      {"negating the smallest integer", "-(-9223372036854775807 - 1)"},
      {"the smallest integer divided by minus one", "(-9223372036854775807 - 1) // -1"},
      {"an unknown function", "foo(1)"},
      {"a function name is case-sensitive", "Sqrt(4)"},
      {"an unknown name", "x + 1"},
      {"a function that is not called", "sqrt"},
      {"a comparison", "2 < 3"},
      {"a string", "'a'"},
      {"a list", "[1]"},
      {"an operator without its operand", "2 +"},
      {"an unclosed parenthesis", "(2"},
      {"a closing parenthesis too many", "2)"},
      {"two numbers in a row", "2 2"},
      {"a number running into a letter", "2x"},
      {"an exponent without digits", "2e"},
      {"min with one argument", "min(1)"},
      {"round to a real number of places", "round(2.5, 1.0)"},
      {"abs with two arguments", "abs(1, 2)"},
      {"pow with three arguments", "pow(2, 3, 5)"},
      {"a call with no arguments", "sqrt()"},
      {"a line break", "2 +\n3"},
      {"an empty expression", ""},
      {"a number called like a function", "2(3)"},
      {"more than 200 levels of parentheses", std::string(201, '(') + "1" + std::string(201, ')')},
      {"sine of an infinity", "sin(1e400)"},
      {"an exponent beyond range", "10e9223372036854775807"},
      {"an exponent beyond range below", "0.01e-9223372036854775808"},
      {"exponent digits beyond 64 bits", "1e99999999999999999999"},
      {"separated power stars", "2 * * 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const FormulaEvaluation got = evaluate_expression(c.expression);
    EXPECT_FALSE(got.value.has_value());
    EXPECT_FALSE(got.error.empty());
  }
}

// An empty sign selects the plain form, where the kind decides the layout: integer 5 gives "5" and
// real 3.0 gives "3.0". Any other sign here selects the grouped whole-number form for both kinds.
TEST(FormatFormulaResult, WritesResultsAsTheReportShowsThem) {
  struct Case {
    const char* why;
    FormulaNumber value;
    const char* sign;
    const char* expected;
  };
  // With a currency the minus follows the value before rounding: -0.3 rounds to 0 but is below
  // zero, so it is written with a minus, while -0.0 is not below zero and gets none. The smallest
  // integer has a magnitude that does not fit a signed 64-bit integer, so grouping its digits
  // cannot start by negating it in that type.
  const Case cases[] = {
      {"currency: whole number with groups of three", R(152081.1), "\u20B9", "\u20B9 152,081"},
      {"currency: the minus before the sign", R(-1500.4), "$", "-$ 1,500"},
      {"currency: the minus before the rupee sign", R(-1500.4), "\u20B9", "-\u20B9 1,500"},
      {"currency: 0.5 ties to even", R(0.5), "\u20B9", "\u20B9 0"},
      {"currency: 2.5 ties to even", R(2.5), "\u20B9", "\u20B9 2"},
      {"currency: 999.5 ties up to even with a new group", R(999.5), "\u20B9", "\u20B9 1,000"},
      {"currency: small negative keeps its minus", R(-0.3), "\u20B9", "-\u20B9 0"},
      {"currency: negative zero is not below zero", R(-0.0), "\u20B9", "\u20B9 0"},
      {"currency: an integer result", I(1500), "\u20B9", "\u20B9 1,500"},
      {"currency: a negative integer result", I(-1500), "\u20B9", "-\u20B9 1,500"},
      {"currency: the smallest integer", I(std::numeric_limits<std::int64_t>::min()), "$",
       "-$ 9,223,372,036,854,775,808"},
      {"currency: under a thousand has no comma", R(999.4), "$", "$ 999"},
      {"integer: its digits", I(5), "", "5"},
      {"integer: a negative one", I(-12), "", "-12"},
      {"real: shortest form", R(12.5), "", "12.5"},
      {"real: one digit after the point at least", R(3.0), "", "3.0"},
      {"real: rounded to two places", R(66.666666), "", "66.67"},
      {"real: 2.675 is below the tie in binary", R(2.675), "", "2.67"},
      {"real: 0.125 is an exact tie, to even", R(0.125), "", "0.12"},
      {"real: 0.375 is an exact tie, to even", R(0.375), "", "0.38"},
      {"real: tiny values round to zero", R(0.001), "", "0.0"},
      {"real: tiny negative values keep the sign of zero", R(-0.001), "", "-0.0"},
      {"real: fixed notation below 1e16", R(1e15), "", "1000000000000000.0"},
      {"real: exponent form from 1e16", R(1e16), "", "1e+16"},
      {"real: exponent form keeps all digits", R(1.2345678901234568e16), "",
       "1.2345678901234568e+16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Comparing optionals lets an empty result fail the row without being dereferenced, so the
    // remaining rows still run.
    EXPECT_EQ(format_formula_result(c.value, c.sign), std::optional<std::string>(c.expected));
  }
}

// Takes infinities and a NaN through both the plain and the currency form, since rounding to a
// whole number or to two places cannot turn them into a printable amount.
TEST(FormatFormulaResult, RefusesResultsThatAreNotFinite) {
  EXPECT_FALSE(format_formula_result(R(kInf), "").has_value());
  EXPECT_FALSE(format_formula_result(R(-kInf), "$").has_value());
  EXPECT_FALSE(format_formula_result(R(std::nan("")), "").has_value());
}

// Each row runs the whole path. For "Gross * 10%" the name becomes 168979, the percentage becomes
// (10/100), the product is 16897.9, and the rupee sign found in the value selects the form rounded
// to 16,898.
TEST(ComputeFormula, EvaluatesFormulasOverExtractedValues) {
  struct Case {
    const char* why;
    Json extractions;
    const char* formula;
    std::optional<std::string> expected;
  };
  // Replacement works on text, which explains the unusual results. "Field ** 2" with -5 puts the
  // minus in front of the power, so it gives -25.0, not 25.0. In "Fee (Net)1 + 1" the inserted
  // 50.0 joins the following 1 to form 50.01, hence 51.01. "10 % 3" turns into (10/100) followed
  // by 3, two operands in a row, and fails. Substituted numbers are reals, so 1000 + 1 shows as
  // "1001.0". An entry can supply the currency without supplying a number, as "$ n/a" does.
  const Case cases[] = {
      {"numbers only, with one field extracted", {{"Gross", "1"}}, "2 + 3", "5"},
      {"a percentage of a field with currency",
       {{"Gross", "\u20B9 1,68,979"}},
       "Gross * 10%",
       "\u20B9 16,898"},
      {"10% alone is 0.1", {{"Gross", "\u20B9 1,68,979"}}, "Gross - 10%", "\u20B9 168,979"},
      {"round of a division gives an integer", {{"X", "168979"}}, "round(x / 12)", "14082"},
      {"a division gives a real rounded to two places", {{"X", "168979"}}, "x / 12", "14081.58"},
      {"the longer name is replaced before the shorter one inside it",
       {{"Pf", "100"}, {"Pf Amount", "250"}},
       "PF Amount - PF",
       "150.0"},
      {"a substituted negative value binds after the power",
       {{"Field", "-5"}},
       "Field ** 2",
       "-25.0"},
      {"names match in any case", {{"Basic Salary", "1000"}}, "BASIC SALARY + 1", "1001.0"},
      {"a calculation is reachable under its raw name",
       {{"Net Pay", "\u20B9 1,000"}, {"net_pay", "\u20B9 1,000"}},
       "net_pay * 2",
       "\u20B9 2,000"},
      {"a field followed by % is divided by 100", {{"Rate", "18"}}, "100 * Rate%", "18.0"},
      {"of two names that lower-case alike the later value wins",
       {{"Amount", "10"}, {"AMOUNT", "20"}},
       "amount + 0",
       "20.0"},
      {"the first candidate holding a sign gives the currency even when unreadable",
       {{"Fee", "50"}, {"Fee)", "$ n/a"}},
       "(2 * Fee)",
       "$ 100"},
      {"signs are looked for in their fixed order",
       {{"Cost", "$ 5 \u20B9"}},
       "Cost * 1",
       "\u20B9 5"},
      {"an empty extraction mapping gives nothing", Json::object(), "2 + 3", std::nullopt},
      {"an empty formula gives nothing", {{"A", "1"}}, "", std::nullopt},
      {"a field with an empty value leaves its name and fails",
       {{"Empty", ""}},
       "Empty + 1",
       std::nullopt},
      {"a failed calculation (null) leaves its name and fails",
       {{"Prev", nullptr}},
       "Prev + 1",
       std::nullopt},
      {"an unreadable value leaves its name and fails", {{"A", "Rs.100"}}, "A + 1", std::nullopt},
      {"a name is replaced only as a whole word", {{"Tax", "10"}}, "Taxes + 1", std::nullopt},
      {"a name ending in a parenthesis is left in place before a space",
       {{"Fee (Net)", "50"}},
       "Fee (Net) * 2",
       std::nullopt},
      {"a name ending in a parenthesis is replaced only before a word character",
       {{"Fee (Net)", "50"}},
       "Fee (Net)1 + 1",
       "51.01"},
      {"a modulo after a number is read as a percentage", {{"A", "7"}}, "10 % 3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A nullopt in the table stands for a formula that must give nothing, so successes and
    // failures share this comparison.
    EXPECT_EQ(compute_formula(c.formula, c.extractions), c.expected);
  }
}

// Collects the console lines of the loggers while it lives.
class CapturedLog {
 public:
  // The console hook holds a pointer to this object, so the object must stay at its address until
  // the destructor takes the hook out. Both members are ready before this body runs, so lines can
  // be collected from the moment logging is configured.
  CapturedLog() {
    LogTestHooks hooks;
    hooks.console = [this](std::string_view line) { text_ += line; };
    hooks.standard_error = [](std::string_view) {};
    configure_logging_for_testing({dir_.path() / "logs", /*console=*/true}, hooks);
  }
  // Runs before the members are destroyed, so no later log line reaches a dead text_ and logging
  // is reset while the temporary directory object still exists.
  ~CapturedLog() { reset_logging_for_testing(); }
  // The messages logged at `level` on `logger`, in order.
  std::vector<std::string> messages(std::string_view level, std::string_view logger) const {
    // Must match the logger's line layout, for example "[ERROR] NorvexValidator - ". A change to
    // that layout would make this return an empty list, and a test expecting no messages would
    // then pass without checking anything.
    const std::string head = "[" + std::string(level) + "] " + std::string(logger) + " - ";
    std::vector<std::string> out;
    for (const std::string& raw : split(text_, "\n")) {
      const std::string line = rstrip(raw);
      // Searches anywhere in the line, so a prefix before the level does not matter; what follows
      // the head is the message. Of a message with line breaks only the first line is returned,
      // because the others carry no head.
      const std::size_t at = line.find(head);
      if (at != std::string::npos) out.push_back(line.substr(at + head.size()));
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  std::string text_;
};

// The empty value yields no number, so the name Empty stays in the expression and the evaluator
// rejects it.
TEST(ComputeFormula, LogsAFailedEvaluationWithTheFormulaAsWritten) {
  CapturedLog log;
  EXPECT_FALSE(compute_formula("Empty + 1", {{"Empty", ""}}).has_value());
  const std::vector<std::string> errors = log.messages("ERROR", "NorvexValidator");
  // Stops the test unless there is exactly one message, which also makes errors[0] below valid.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to evaluate formula 'Empty + 1': ")) << errors[0];
  // Something must follow the fixed prefix, so the evaluator's description has to reach the log;
  // its wording is not checked.
  EXPECT_GT(errors[0].size(), std::string("Failed to evaluate formula 'Empty + 1': ").size());
}

// Separates having nothing to compute from a failed evaluation: only the latter is logged as an
// error. The formula "2 + 3" would evaluate to 5, so it is the empty mapping alone that stops it.
TEST(ComputeFormula, GivesNothingWithoutALogLineForAnEmptyFormulaOrNoExtractions) {
  CapturedLog log;
  EXPECT_FALSE(compute_formula("", {{"A", "1"}}).has_value());
  EXPECT_FALSE(compute_formula("2 + 3", Json::object()).has_value());
  EXPECT_TRUE(log.messages("ERROR", "NorvexValidator").empty());
}

// Nesting must end in an ordinary error at the depth limit, well before the stack runs out. The
// inputs reach recursion by different routes: parentheses, unary signs, power chains and function
// calls.
TEST(EvaluateExpression, DeepFormulasFailWithoutExhaustingASmallStack) {
  std::function<void()> work = [] {
    EXPECT_FALSE(evaluate_expression(std::string(100000, '(') + "1").value.has_value());
    // A run of signs does not count toward the depth limit and must still give a value. The count
    // is even, so the minuses cancel to 1; the table above uses 100001 of them and gets -1.
    EXPECT_EQ(evaluate_expression(std::string(100000, '-') + "1").value,
              std::optional<FormulaNumber>(std::int64_t{1}));
    // The stars pair up into 50000 power operators with no operands between them, so the failure
    // is one of syntax.
    EXPECT_FALSE(evaluate_expression("2" + std::string(100000, '*') + "2").value.has_value());
    std::string powers = "1";
    for (int i = 0; i < 100000; ++i) powers += "**1";
    // The chain is valid syntax and would equal 1, but power groups to the right, so each further
    // operator nests one level deeper and the limit rejects it.
    EXPECT_FALSE(evaluate_expression(powers).value.has_value());
    std::string calls;
    for (int i = 0; i < 100000; ++i) calls += "abs(";
    EXPECT_FALSE(evaluate_expression(calls + "1").value.has_value());
    // The accepted depth must also fit the small stack, so raising the limit or enlarging the
    // parser's stack frames can break this line.
    EXPECT_EQ(evaluate_expression(std::string(199, '(') + "1" + std::string(199, ')')).value,
              std::optional<FormulaNumber>(std::int64_t{1}));
  };
  ASSERT_TRUE(testing::run_on_small_stack(work));
}

}  // namespace
}  // namespace norvex
