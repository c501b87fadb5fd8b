// Numbers in extracted values and the formulas of computed fields: the number
// reader that field checks and formulas share, the formula language (our own
// parser and evaluator: integers and reals, + - * / // % **, a small table of
// functions) and the way a formula's result is written into a report.
// Field checks and the report itself are the validator's; this module only
// reads numbers and evaluates formulas. Stateless and thread-safe; failures
// of formulas are logged to "NorvexValidator".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/utils/json.h"

namespace norvex {

// The ten currency signs, in the order in which they are removed from a
// number and looked for in a formula's inputs.
inline constexpr std::string_view kCurrencySigns[] = {
    "\u20B9", "$", "\u20AC", "\u00A3", "\u00A5", "\u20A8", "\u00A2", "\u20A9", "\u20AA", "\u20A3"};

// The number a field's value holds: currency signs and white space removed
// wherever they stand, a trailing run of ASCII letters, "/" and "-" removed
// ("Only", "per annum", "/-"), commas removed, "(1,500)" read as -1500, then
// a decimal real (sign, digits of any script, "_" between digits, exponent).
// Nothing when no number is left ("Rs.1500", "5%", "--5", "", and words such
// as "inf," or "(nan)": only digits make a number). Infinite for a numeral
// beyond the range of reals ("1e400"); nothing for one whose exponent is
// beyond the 64-bit range (see read_decimal_numeral).
std::optional<double> extract_clean_number(std::string_view value);

// The double nearest to an ASCII decimal numeral with an optional sign
// ("12", "-1.5e3", ".5", "5."): infinite beyond the range of doubles, zero
// below it. Nothing when the text is not such a numeral, or when the
// exponent of its leading significant digit (10e9223372036854775807 is
// 1e9223372036854775808) or its written exponent is beyond the 64-bit range.
std::optional<double> read_decimal_numeral(std::string_view numeral);

// A value of the formula language: an integer (64-bit; a result outside
// that range fails the formula) or a real.
using FormulaNumber = std::variant<std::int64_t, double>;

// The value of `expression` in the formula language, or the description of
// why it has none (a syntax error, a division by zero, an overflow, a domain
// error of a function). Nesting deeper than 200 levels fails.
struct FormulaEvaluation {
  std::optional<FormulaNumber> value;
  std::string error;  // set when `value` is empty
};
FormulaEvaluation evaluate_expression(std::string_view expression);

// ---- the arithmetic of the formula language, for other readers of it ----

// A binary operator: + - * / // % **.
enum class FormulaOperator { add, subtract, multiply, divide, floor_divide, remainder, power };
// `a op b` as a formula computes it (integers stay integers where the
// language keeps them), or the failure's description ("division by zero",
// "integer overflow", ...).
FormulaEvaluation apply_formula_operator(FormulaOperator op, const FormulaNumber& a,
                                         const FormulaNumber& b);
// -v; fails only for the smallest integer.
FormulaEvaluation negate_formula_number(const FormulaNumber& v);
// Whether `name` is one of the language's functions (log, sqrt, round, ...).
bool is_formula_function(std::string_view name);
// The function applied to `args`, or the failure's description (a wrong
// number of arguments, a domain error, an unknown name).
FormulaEvaluation call_formula_function(std::string_view name,
                                        const std::vector<FormulaNumber>& args);
// The sign of a - b, compared exactly across the two kinds; nothing when a
// real is not a number.
std::optional<int> compare_formula_numbers(const FormulaNumber& a, const FormulaNumber& b);
// The number as a real.
double formula_real(const FormulaNumber& v);

// How a formula's result is written: with a currency sign "₹ 152,081" or
// "-$ 1,500" (rounded to a whole number, ties to even); without one, an
// integer as its digits and a real rounded to 2 places ("66.67", "3.0",
// "1e+16"). Nothing for a result that is not finite.
std::optional<std::string> format_formula_result(const FormulaNumber& value,
                                                 std::string_view currency_sign);

// What a formula reads in a value: its number (nothing when it holds none)
// and the currency it is written in (one of the ten signs, or whatever the
// reader names it by; empty when none).
struct FormulaValue {
  std::optional<double> number;
  std::string currency;
};
// The service's own reading: the first of the ten signs in the text, and
// extract_clean_number.
FormulaValue read_formula_value(std::string_view text);

// The result text of `formula` over `extractions` (the report's mapping of
// display names, and raw calculation names, to values): names are replaced
// by their numbers (longest names first, case-insensitive, whole words),
// "10%" becomes (10/100), the expression is evaluated, and the result is
// written with the first currency sign found in the values used. Nothing
// when the formula is empty, the mapping has no entries or the evaluation
// fails (the failure is logged). Never throws.
std::optional<std::string> compute_formula(std::string_view formula, const Json& extractions);

// compute_formula with another reading of the values (given the name as it
// was found and the value's text) and another way of writing the result
// (given the currency of the first value that names one). The reader and
// writer must not throw.
using FormulaReader = std::function<FormulaValue(const std::string& name, const std::string& text)>;
using FormulaWriter = std::function<std::optional<std::string>(const FormulaNumber& value,
                                                               const std::string& currency)>;
std::optional<std::string> compute_formula(std::string_view formula, const Json& extractions,
                                           const FormulaReader& read, const FormulaWriter& write);

}  // namespace norvex
