/*
 * Turns a text formula over named report values into a result text. compute_formula replaces the
 * names it finds with the numbers read from their values, rewrites percentages and hands the text
 * to Evaluator, which computes while it parses. Numbers stay 64-bit integers as long as the
 * operations allow and become doubles otherwise; integer overflow is a failure, not a wrap. The
 * arithmetic and the parser signal failure by throwing Failed, and the public functions that run
 * them turn it into an error text or an empty result.
 */
#include "app/services/formula.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "app/services/regex.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kValidator);

constexpr std::int64_t kIntMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kIntMin = std::numeric_limits<std::int64_t>::min();
// Exactly representable as a double, unlike kIntMax, which would round up to this same value.
// Range tests therefore compare with `< kTwoTo63` and not with `<= kIntMax`.
constexpr double kTwoTo63 = 9223372036854775808.0;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- number reading -----------------------------------------------------------

// The value text reduced to what the decimal reader sees: signs and white
// space gone, the trailing letters, "/" and "-" gone, commas gone, and
// "(...)" turned into "-...".
std::string clean_number_text(std::string_view value) {
  // Traced: "$1,234.50 USD" loses the sign (if "$" is among kCurrencySigns), the space, the
  // letters and the comma, leaving "1234.50". "(500) USD" becomes "(500)" once the letters are
  // stripped and then "-500", so the parentheses test has to come after the stripping.
  std::string kept;
  kept.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    bool removed = false;
    for (std::string_view sign : kCurrencySigns) {
      if (value.substr(i, sign.size()) == sign) {
        i += sign.size();
        removed = true;
        break;
      }
    }
    // Starts again at the new position, so signs standing directly next to each other are removed
    // too and the end of the text is checked before value[i] is read.
    if (removed) continue;
    // One code point: copied unless it is white space.
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      if (!is_unicode_space(b)) kept.push_back(value[i]);
      ++i;
      continue;
    }
    // The lead byte gives the length of the UTF-8 sequence. It is cut to the bytes that remain, so
    // a sequence broken off at the end of the text does not push `i` past the end.
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    len = std::min(len, value.size() - i);
    const std::u32string cp = to_u32(value.substr(i, len));
    if (cp.size() != 1 || !is_unicode_space(cp[0])) kept.append(value.substr(i, len));
    i += len;
  }
  // No white space is left, so the trailing run is simply stripped.
  while (!kept.empty()) {
    const char c = kept.back();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '-') {
      kept.pop_back();
    } else {
      break;
    }
  }
  kept.erase(std::remove(kept.begin(), kept.end(), ','), kept.end());
  if (kept.size() >= 2 && kept.front() == '(' && kept.back() == ')') {
    kept = "-" + kept.substr(1, kept.size() - 2);
  }
  return kept;
}

// Digits of any script as ASCII digits; nothing when another non-ASCII
// character is left.
std::optional<std::string> ascii_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : to_u32(text)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (!is_unicode_digit(c)) return std::nullopt;
    // A digit of another script is replaced by its value, so the Arabic-Indic digit three becomes
    // '3' and the ASCII-only checks that follow can accept it.
    out.push_back(static_cast<char>('0' + unicode_digit_value(c)));
  }
  return out;
}

// Single underscores between digits removed; nothing when an underscore
// stands anywhere else.
std::optional<std::string> without_digit_separators(std::string_view text) {
  if (text.find('_') == std::string_view::npos) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      out.push_back(text[i]);
      continue;
    }
    // Both neighbours must be digits: "1_000" gives "1000", while "_1", "1_" and "1__0" give
    // nothing. The first two tests also keep the neighbour reads inside the text.
    if (i == 0 || i + 1 >= text.size() || !is_ascii_digit(text[i - 1]) ||
        !is_ascii_digit(text[i + 1])) {
      return std::nullopt;
    }
  }
  return out;
}

// Whether `s` is digits with an optional point and fraction (or a point and
// digits), then an optional exponent.
bool is_decimal_numeral(std::string_view s) {
  // This check runs before std::from_chars, which would also accept words such as "inf" and "nan".
  // `digits` counts both sides of the point, so "5." and ".5" pass but "." alone does not. An "e"
  // needs at least one digit after it.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    if (i == exp_start) return false;
  }
  return i == s.size();
}

// ---- values of the formula language ------------------------------------------

struct Failed {
  std::string what;
};

// Failures are thrown out of line, so that the evaluator's recursive
// functions (and the arithmetic inlined into them) keep small frames and deep
// nesting stays far from the end of a small thread stack.
[[noreturn, gnu::noinline]] void fail(const char* what) { throw Failed{what}; }
[[noreturn, gnu::noinline]] void fail_syntax(std::size_t pos, std::size_t size) {
  if (pos >= size) throw Failed{"invalid syntax: unexpected end of formula"};
  throw Failed{"invalid syntax at position " + std::to_string(pos)};
}

// A FormulaNumber holds either a 64-bit integer or a double, and this test decides which
// arithmetic applies. int_of may be called only after it has returned true, since std::get throws
// on the wrong kind.
bool is_int(const FormulaNumber& v) { return std::holds_alternative<std::int64_t>(v); }
std::int64_t int_of(const FormulaNumber& v) { return std::get<std::int64_t>(v); }
// Integers beyond 2^53 in magnitude may be rounded here, which is why compare does not use this
// conversion for mixed operands.
double real_of(const FormulaNumber& v) {
  return is_int(v) ? static_cast<double>(int_of(v)) : std::get<double>(v);
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  // The test is rearranged so that it cannot overflow itself: for positive b, `kIntMax - b` is in
  // range, whereas computing a + b first would already be undefined behaviour.
  if ((b > 0 && a > kIntMax - b) || (b < 0 && a < kIntMin - b)) return std::nullopt;
  return a + b;
}
std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
  if ((b < 0 && a > kIntMax + b) || (b > 0 && a < kIntMin + b)) return std::nullopt;
  return a - b;
}
std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return 0;
  // Minus one is handled apart because -kIntMin does not fit in 64 bits, and because the check
  // below divides by b, where kIntMin / -1 would itself overflow.
  if (a == -1) return b == kIntMin ? std::nullopt : std::optional<std::int64_t>(-b);
  if (b == -1) return a == kIntMin ? std::nullopt : std::optional<std::int64_t>(-a);
  // The product is formed in unsigned arithmetic, where wrapping is defined, and then checked by
  // dividing back.
  const std::int64_t r =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
  if (r / b != a) return std::nullopt;
  // Same magnitude test alone misses a wrap to the other sign.
  if ((a > 0) == (b > 0) ? r < 0 : r > 0) return std::nullopt;
  return r;
}

// An integer-valued double as an integer; nothing outside 64 bits.
std::optional<std::int64_t> int_from_whole(double whole) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is rejected
  // too. -2^63 is accepted and 2^63 is not, matching the integer range; the cast would be
  // undefined outside it.
  if (!(whole >= -kTwoTo63 && whole < kTwoTo63)) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

// The sign of a - d, compared exactly; nothing when d is not a number.
std::optional<int> compare_int_real(std::int64_t a, double d) {
  if (std::isnan(d)) return std::nullopt;
  // The two range tests settle doubles outside 64 bits, infinities included, and make the cast of
  // the truncated value below valid.
  if (d >= kTwoTo63) return -1;
  if (d < -kTwoTo63) return 1;
  const double t = std::trunc(d);
  const auto ti = static_cast<std::int64_t>(t);
  // Comparing whole parts as integers keeps digits a double would lose: 2^53 + 1 against 2^53
  // gives 1, though both are the same number as doubles. When the whole parts agree the fraction
  // decides: -2 against -2.5 leaves a fraction of -0.5, so the result is 1.
  if (a != ti) return a < ti ? -1 : 1;
  const double frac = d - t;
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

// The sign of a - b over the mixed kinds; nothing when unordered.
std::optional<int> compare(const FormulaNumber& a, const FormulaNumber& b) {
  if (is_int(a) && is_int(b)) {
    return int_of(a) < int_of(b) ? -1 : int_of(a) > int_of(b) ? 1 : 0;
  }
  if (is_int(a)) return compare_int_real(int_of(a), std::get<double>(b));
  if (is_int(b)) {
    std::optional<int> r = compare_int_real(int_of(b), std::get<double>(a));
    if (!r) return std::nullopt;
    // The operands were swapped to reuse the integer-first comparison, so the sign is turned back.
    return -*r;
  }
  const double x = std::get<double>(a);
  const double y = std::get<double>(b);
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return x < y ? -1 : x > y ? 1 : 0;
}

bool is_zero(const FormulaNumber& v) { return is_int(v) ? int_of(v) == 0 : real_of(v) == 0.0; }

FormulaNumber add(const FormulaNumber& a, const FormulaNumber& b) {
  if (is_int(a) && is_int(b)) {
    if (auto r = checked_add(int_of(a), int_of(b))) return *r;
    fail("integer overflow");
  }
  return real_of(a) + real_of(b);
}

FormulaNumber subtract(const FormulaNumber& a, const FormulaNumber& b) {
  if (is_int(a) && is_int(b)) {
    if (auto r = checked_sub(int_of(a), int_of(b))) return *r;
    fail("integer overflow");
  }
  return real_of(a) - real_of(b);
}

FormulaNumber multiply(const FormulaNumber& a, const FormulaNumber& b) {
  if (is_int(a) && is_int(b)) {
    if (auto r = checked_mul(int_of(a), int_of(b))) return *r;
    fail("integer overflow");
  }
  return real_of(a) * real_of(b);
}

FormulaNumber true_divide(const FormulaNumber& a, const FormulaNumber& b) {
  // Dividing two integers gives a real even when the result is whole: 6 / 3 is 2.0. Use
  // floor_divide to stay with integers.
  if (is_zero(b)) fail("division by zero");
  if (is_int(a) && is_int(b)) {
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    const std::int64_t x = int_of(a);
    const std::int64_t y = int_of(b);
    // Up to 2^53 both integers convert to double exactly, so the quotient is rounded just once.
    // Larger ones go through long double, which may hold more digits, depending on the platform.
    if (x >= -kExact && x <= kExact && y >= -kExact && y <= kExact) {
      return static_cast<double>(x) / static_cast<double>(y);
    }
    return static_cast<double>(static_cast<long double>(x) / static_cast<long double>(y));
  }
  return real_of(a) / real_of(b);
}

// Floor division and remainder of reals, as the scripting world computes
// them: the remainder takes the divisor's sign, the quotient is snapped to a
// whole number.
void real_div_mod(double vx, double wx, double& floordiv, double& mod) {
  mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0.0) {
    // fmod gives the remainder the sign of the dividend, so it is moved by one divisor when the
    // signs differ. For -7.5 and 2: fmod gives -1.5 and div is -3; after the step mod is 0.5 and
    // div is -4, and -4 * 2 + 0.5 is -7.5 again.
    if ((wx < 0) != (mod < 0)) {
      mod += wx;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, wx);
  }
  if (div != 0.0) {
    floordiv = std::floor(div);
    // div should be whole here but may have been rounded to just below a whole number, and floor
    // would then drop it by one. A gap above one half shows that case.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    // A zero quotient takes its sign from the real quotient, so -0.0 is told apart from 0.0.
    floordiv = std::copysign(0.0, vx / wx);
  }
}

FormulaNumber floor_divide(const FormulaNumber& a, const FormulaNumber& b) {
  if (is_int(a) && is_int(b)) {
    const std::int64_t x = int_of(a);
    const std::int64_t y = int_of(b);
    if (y == 0) fail("integer division or modulo by zero");
    // The one integer quotient that does not fit in 64 bits; in C++ the division itself would be
    // undefined.
    if (x == kIntMin && y == -1) fail("integer overflow");
    std::int64_t q = x / y;
    // C++ division truncates toward zero, so an inexact quotient of operands with different signs
    // is one too high: -7 / 2 gives -3, and the floor is -4.
    if (x % y != 0 && ((x < 0) != (y < 0))) --q;
    return q;
  }
  if (is_zero(b)) fail("float floor division by zero");
  double q = 0;
  double r = 0;
  real_div_mod(real_of(a), real_of(b), q, r);
  return q;
}

FormulaNumber remainder(const FormulaNumber& a, const FormulaNumber& b) {
  if (is_int(a) && is_int(b)) {
    const std::int64_t x = int_of(a);
    const std::int64_t y = int_of(b);
    if (y == 0) fail("integer division or modulo by zero");
    // A remainder by -1 is zero, and returning early avoids kIntMin % -1, which is undefined in
    // C++.
    if (y == -1) return std::int64_t{0};
    std::int64_t r = x % y;
    // Gives a nonzero remainder the sign of the divisor, to match floor_divide: -7 % 2 is -1 in
    // C++ and becomes 1, and -4 * 2 + 1 is -7.
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return r;
  }
  if (is_zero(b)) fail("float modulo");
  double q = 0;
  double r = 0;
  real_div_mod(real_of(a), real_of(b), q, r);
  return r;
}

// Used by real_power to decide whether a negative base, zero or infinity keeps its sign.
bool is_odd_whole(double w) { return std::fmod(std::fabs(w), 2.0) == 1.0; }

// Real powers with the special cases fixed rather than left to the platform.
double real_power(double iv, double iw) {
  // The order of the first tests matters: a zero exponent gives 1 even for a NaN base, and a base
  // of 1 gives 1 even for a NaN exponent. In the remaining cases NaN passes through.
  if (iw == 0.0) return 1.0;
  if (std::isnan(iv)) return iv;
  if (std::isnan(iw)) return iv == 1.0 ? 1.0 : iw;
  if (std::isinf(iw)) {
    const double av = std::fabs(iv);
    if (av == 1.0) return 1.0;
    // The result grows without limit when a base above 1 in magnitude meets +infinity, or one
    // below 1 meets -infinity; the comparison of the two conditions covers both. So 0.5 to
    // -infinity is infinity, and 0.5 to +infinity is 0.
    return (iw > 0.0) == (av > 1.0) ? std::fabs(iw) : 0.0;
  }
  if (std::isinf(iv)) {
    const bool odd = is_odd_whole(iw);
    if (iw > 0.0) return odd ? iv : std::fabs(iv);
    return odd ? std::copysign(0.0, iv) : 0.0;
  }
  if (iv == 0.0) {
    if (iw < 0.0) fail("0.0 cannot be raised to a negative power");
    return is_odd_whole(iw) ? iv : 0.0;
  }
  bool negate = false;
  if (iv < 0.0) {
    // A fractional power of a negative number is not real, so it fails. For whole exponents the
    // power is taken of the magnitude and the sign put back for odd ones: (-2.0) ** 3 computes 8
    // and returns -8.
    if (iw != std::floor(iw)) fail("negative number cannot be raised to a fractional power");
    iv = -iv;
    negate = is_odd_whole(iw);
  }
  if (iv == 1.0) return negate ? -1.0 : 1.0;
  const double r = std::pow(iv, iw);
  if (std::isinf(r)) fail("numerical result out of range");
  return negate ? -r : r;
}

FormulaNumber power(const FormulaNumber& a, const FormulaNumber& b) {
  // Integers stay exact only for exponents of zero and up; 2 ** -1 goes to real_power and gives
  // 0.5.
  if (is_int(a) && is_int(b) && int_of(b) >= 0) {
    std::int64_t base = int_of(a);
    std::int64_t exponent = int_of(b);
    std::int64_t result = 1;
    // Squares the base once for each binary digit of the exponent. For 3 ** 5 the result goes to
    // 3, the base to 9 and then 81, and the last digit gives 3 * 81 = 243. The loop runs at most
    // 63 times, however large the exponent.
    while (exponent > 0) {
      if (exponent & 1) {
        auto r = checked_mul(result, base);
        if (!r) fail("integer overflow");
        result = *r;
      }
      exponent >>= 1;
      // No squaring after the last digit: its result would not be used, yet it could overflow and
      // fail a power that fits, such as 10000000000 ** 1.
      if (exponent > 0) {
        auto sq = checked_mul(base, base);
        if (!sq) fail("integer overflow");
        base = *sq;
      }
    }
    return result;
  }
  return real_power(real_of(a), real_of(b));
}

FormulaNumber negate(const FormulaNumber& v) {
  if (is_int(v)) {
    if (int_of(v) == kIntMin) fail("integer overflow");
    return -int_of(v);
  }
  return -std::get<double>(v);
}

// What an infinite result from a finite argument means: the result was too
// large (exp), or the function is not defined there (log, tan, ...).
enum class Infinity { range_error, domain_error };

// A one-argument function of reals: a not-a-number from a number is a domain
// error, an infinity from a finite argument a range or domain error.
double math_1(const FormulaNumber& arg, double (*f)(double), Infinity infinity) {
  const double x = real_of(arg);
  const double r = f(x);
  // NaN is an error only when the function produced it, as sqrt does for -1. A NaN argument passes
  // through, and so does an infinity that came from an infinite argument.
  if (std::isnan(r) && !std::isnan(x)) fail("math domain error");
  if (std::isinf(r) && std::isfinite(x)) {
    throw Failed{infinity == Infinity::range_error ? "math range error" : "math domain error"};
  }
  return r;
}

double natural_log(const FormulaNumber& arg) {
  // Zero and negative arguments fail here, before the logarithm is called. NaN is not <= 0 and
  // goes on to math_1, which returns it.
  if (is_int(arg) ? int_of(arg) <= 0 : real_of(arg) <= 0.0) fail("math domain error");
  return math_1(
      arg, [](double x) { return std::log(x); }, Infinity::domain_error);
}

// Round half to even to a whole number.
double round_half_even(double x) {
  const double f = std::floor(x);
  const double diff = x - f;
  if (diff > 0.5) return f + 1.0;
  if (diff < 0.5) return f;
  // Exactly halfway, the even neighbour is taken: 2.5 gives 2, 3.5 gives 4 and -2.5, whose floor
  // is -3, gives -2. Infinity and NaN also reach this line, because their difference is NaN, and
  // stay non-finite for whole_or_fail to reject.
  return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

// The whole-number digits of a finite, integer-valued, non-negative double.
std::string whole_digits(double whole) {
  // The largest finite double has 309 digits before the point, so the buffer holds the longest
  // possible text.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, whole, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

// x rounded to n decimal places on its exact binary value, ties to even.
double round_real(double x, std::int64_t n) {
  if (!std::isfinite(x) || x == 0.0) return x;
  // Beyond these limits rounding needs no digits: with more than 323 places the value is returned
  // as it is, and at tens of powers above 308 even the largest double lies below half a step, so
  // the result is a zero with the sign of x.
  if (n > 323) return x;
  if (n < -308) return 0.0 * x;
  double result = 0;
  if (n >= 0) {
    // Fixed notation with a precision rounds the exact value, ties to even.
    char buf[800];
    // Works on the value the double really holds: 2.675 is stored slightly below that, so two
    // places give 2.67, while 0.125 is an exact tie and gives 0.12. At most 309 digits, a point,
    // 323 places and a sign are written, which fits the buffer.
    const auto r =
        std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, static_cast<int>(n));
    std::from_chars(buf, r.ptr, result);
  } else {
    // Round the whole part's digits at 10^k; a tie needs no fraction at all.
    const auto k = static_cast<std::size_t>(-n);
    const double whole = std::trunc(std::fabs(x));
    const bool has_fraction = std::fabs(x) != whole;
    std::string digits = whole_digits(whole);
    // Padding makes `tail` exactly k digits long. For 7 rounded to hundreds the digits become
    // "07", so the head is empty and counts as "0", and tail[0] is '0', which rounds down to 0.
    if (digits.size() < k) {
      digits.insert(0, k - digits.size(), '0');
    }
    const std::string head = digits.substr(0, digits.size() - k);
    const std::string tail = digits.substr(digits.size() - k);
    // The dropped digits against half a step, as 1, 0 or -1. For 1250 and k = 2 the head is "12"
    // and the tail "50", a tie, and the even head gives 1200; 1350 gives 1400. For 1250.5 the
    // fraction breaks the tie and the result is 1300.
    const int cmp_half = [&] {
      if (tail[0] != '5') return tail[0] > '5' ? 1 : -1;
      if (tail.find_first_not_of('0', 1) != std::string::npos || has_fraction) return 1;
      return 0;
    }();
    std::string rounded = head.empty() ? "0" : head;
    const bool head_odd = (rounded.back() - '0') % 2 == 1;
    if (cmp_half > 0 || (cmp_half == 0 && head_odd)) {
      // Add one to the decimal digits.
      std::size_t i = rounded.size();
      while (i > 0) {
        --i;
        if (rounded[i] == '9') {
          rounded[i] = '0';
        } else {
          ++rounded[i];
          break;
        }
        // Reached at the first digit only when that digit was a 9 as well, so the carry needs a
        // new place: "99" has become "00" and turns into "100".
        if (i == 0) rounded.insert(0, "1");
      }
    }
    rounded += "e" + std::to_string(k);
    // The digits and the exponent are read back as one numeral, which avoids the rounding error of
    // multiplying by a power of ten. Too large a value reads as infinity and fails below: 1.7e308
    // at n = -308 becomes 2e308.
    result = read_decimal_numeral(rounded).value_or(0.0);
    result = std::copysign(result, x);
  }
  if (std::isinf(result)) fail("rounded value too large to represent");
  return result;
}

FormulaNumber round_int(std::int64_t x, std::int64_t n) {
  if (n >= 0) return x;
  // From 10^20 on, half a step is larger than any 64-bit integer, so the result is zero.
  if (n < -19) return std::int64_t{0};
  if (n == -19) {
    // |x| < 10^19: only values above half of it would round away from 0,
    // and 10^19 is outside 64 bits.
    constexpr std::uint64_t kHalf = 5000000000000000000ULL;
    // Negating x directly would overflow for kIntMin, so one is added before the negation and
    // given back in unsigned arithmetic.
    const std::uint64_t magnitude =
        x < 0 ? static_cast<std::uint64_t>(-(x + 1)) + 1 : static_cast<std::uint64_t>(x);
    if (magnitude > kHalf) fail("integer overflow");
    return std::int64_t{0};
  }
  std::int64_t p = 1;
  for (std::int64_t i = 0; i < -n; ++i) p *= 10;
  std::int64_t q = x / p;
  std::int64_t r = x % p;
  // Turns the truncated quotient into a floored one, so that r is between 0 and p - 1 and the half
  // test works for both signs. For -25 and p = 10, q = -2 and r = -5 become q = -3 and r = 5; the
  // tie moves the odd q to -2, giving -20.
  if (r < 0) {
    r += p;
    --q;
  }
  if (2 * r > p || (2 * r == p && q % 2 != 0)) ++q;
  // Rounding up may leave the integer range: 9223372036854775807 to tens would be
  // 9223372036854775810, which fails.
  if (auto v = checked_mul(q, p)) return *v;
  fail("integer overflow");
}

// The finishing step for one-argument round, floor and ceil on reals. NaN and infinity are tested
// first to get their own messages; int_from_whole would only report that there is no value.
std::int64_t whole_or_fail(double whole) {
  if (std::isnan(whole)) fail("cannot convert float NaN to integer");
  if (std::isinf(whole)) fail("cannot convert float infinity to integer");
  if (auto v = int_from_whole(whole)) return *v;
  fail("integer overflow");
}

void expect_args(const std::string& name, const std::vector<FormulaNumber>& args, std::size_t min,
                 std::size_t max) {
  if (args.size() < min || args.size() > max) {
    throw Failed{name + "() takes a different number of arguments"};
  }
}

// Out of line: the parser's recursive call() must keep a small frame.
[[gnu::noinline]] FormulaNumber call_function(const std::string& name,
                                              const std::vector<FormulaNumber>& args) {
  if (name == "log") {
    expect_args(name, args, 1, 2);
    const double num = natural_log(args[0]);
    if (args.size() == 1) return num;
    const double den = natural_log(args[1]);
    // The logarithm of the base is zero for base 1.
    if (den == 0.0) fail("float division by zero");
    return num / den;
  }
  if (name == "log10") {
    expect_args(name, args, 1, 1);
    if (is_int(args[0]) ? int_of(args[0]) <= 0 : real_of(args[0]) <= 0.0) {
      fail("math domain error");
    }
    return math_1(
        args[0], [](double x) { return std::log10(x); }, Infinity::domain_error);
  }
  if (name == "sqrt") {
    expect_args(name, args, 1, 1);
    return math_1(
        args[0], [](double x) { return std::sqrt(x); }, Infinity::domain_error);
  }
  if (name == "abs") {
    expect_args(name, args, 1, 1);
    if (is_int(args[0])) {
      if (int_of(args[0]) == kIntMin) fail("integer overflow");
      return int_of(args[0]) < 0 ? -int_of(args[0]) : int_of(args[0]);
    }
    return std::fabs(std::get<double>(args[0]));
  }
  if (name == "round") {
    expect_args(name, args, 1, 2);
    if (args.size() == 1) {
      // With one argument the result is an integer, with two it keeps the kind of the first
      // argument: round(2.5) is the integer 2, round(2.5, 0) the real 2.0.
      if (is_int(args[0])) return args[0];
      return whole_or_fail(round_half_even(std::get<double>(args[0])));
    }
    if (!is_int(args[1])) fail("'float' object cannot be interpreted as an integer");
    if (is_int(args[0])) return round_int(int_of(args[0]), int_of(args[1]));
    return round_real(std::get<double>(args[0]), int_of(args[1]));
  }
  if (name == "floor" || name == "ceil") {
    expect_args(name, args, 1, 1);
    if (is_int(args[0])) return args[0];
    const double x = std::get<double>(args[0]);
    return whole_or_fail(name == "floor" ? std::floor(x) : std::ceil(x));
  }
  if (name == "sin" || name == "cos" || name == "tan") {
    expect_args(name, args, 1, 1);
    double (*f)(double) = name == "sin"   ? +[](double x) { return std::sin(x); }
                          : name == "cos" ? +[](double x) { return std::cos(x); }
                                          : +[](double x) { return std::tan(x); };
    return math_1(args[0], f, Infinity::domain_error);
  }
  if (name == "exp") {
    expect_args(name, args, 1, 1);
    return math_1(
        args[0], [](double x) { return std::exp(x); }, Infinity::range_error);
  }
  if (name == "pow") {
    expect_args(name, args, 2, 2);
    return power(args[0], args[1]);
  }
  if (name == "min" || name == "max") {
    if (args.size() < 2) throw Failed{name + "() needs at least two arguments"};
    FormulaNumber best = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
      // `best` is replaced only by a strictly better argument, so on equal values the earlier one
      // stays with its kind: min(2, 2.0) is the integer 2. An argument that cannot be ordered
      // against `best` (NaN) is passed over, but a NaN in first place stays.
      const std::optional<int> c = compare(args[i], best);
      if (c && (name == "min" ? *c < 0 : *c > 0)) best = args[i];
    }
    return best;
  }
  throw Failed{"name '" + name + "' is not defined"};
}

bool is_function_name(std::string_view name) {
  // The names here and the branches of call_function must be changed together: Evaluator checks
  // this table before it reads the arguments, so a function missing from it cannot be used in a
  // formula.
  static constexpr std::string_view kNames[] = {"log",   "log10", "sqrt", "abs", "round",
                                                "floor", "ceil",  "sin",  "cos", "tan",
                                                "exp",   "pow",   "min",  "max"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// ---- the expression parser and evaluator ---------------------------------------

constexpr int kMaxNesting = 200;

// Recursive descent over the text, evaluating as it goes; a failure throws
// Failed, caught in evaluate_expression.
class Evaluator {
 public:
  explicit Evaluator(std::string_view text) : s_(text) {}

  FormulaNumber run() {
    // Each level of precedence has its method, from loosest to tightest: sum, product, factor,
    // power_of, primary. Text left over after a complete expression is an error: "2 3" fails at
    // position 2.
    FormulaNumber v = sum(0);
    skip_space();
    if (pos_ != s_.size()) fail_syntax(pos_, s_.size());
    return v;
  }

 private:
  char peek(std::size_t ahead = 0) const {
    // The null character stands for the end of the text and matches no operator, digit or name, so
    // callers need no end check of their own.
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  static void check_depth(int depth) {
    // Parentheses, calls and the right side of `**` each add one to the depth and check it before
    // recursing. This bounds the stack used, whatever the formula's length.
    if (depth > kMaxNesting) fail("formula nested too deeply");
  }

  [[gnu::noinline]] FormulaNumber sum(int depth) {
    FormulaNumber left = product(depth);
    while (true) {
      skip_space();
      const char op = peek();
      if (op != '+' && op != '-') return left;
      ++pos_;
      // The loop folds from the left, so 10 - 4 - 3 is (10 - 4) - 3 = 3. The right operand is a
      // whole product, which makes `*` bind tighter than `+`.
      left = apply_binary(op, left, product(depth));
    }
  }

  FormulaNumber product(int depth) {
    FormulaNumber left = factor(depth);
    while (true) {
      skip_space();
      char op = peek();
      // A double star is not taken here; it belongs to power_of. Likewise `//` is tested before
      // `/`, or floor division would read as a division followed by a stray slash.
      if (op == '*' && peek(1) != '*') {
        ++pos_;
      } else if (op == '/' && peek(1) == '/') {
        op = 'f';  // floor division
        pos_ += 2;
      } else if (op == '/' || op == '%') {
        ++pos_;
      } else {
        return left;
      }
      left = apply_binary(op, left, factor(depth));
    }
  }

  // One of + - * / % and 'f' (floor division).
  [[gnu::noinline]] static FormulaNumber apply_binary(char op, const FormulaNumber& a,
                                                      const FormulaNumber& b) {
    switch (op) {
      case '+':
        return add(a, b);
      case '-':
        return subtract(a, b);
      case '*':
        return multiply(a, b);
      case '/':
        return true_divide(a, b);
      case 'f':
        return floor_divide(a, b);
      default:
        return remainder(a, b);
    }
  }

  // Unary signs are counted in a loop, not by recursion.
  FormulaNumber factor(int depth) {
    bool negative = false;
    skip_space();
    while (peek() == '+' || peek() == '-') {
      if (peek() == '-') negative = !negative;
      ++pos_;
      skip_space();
    }
    if (!negative) return power_of(depth);
    // The sign is applied after the power, so -2 ** 2 is -(2 ** 2) = -4.
    return negate(power_of(depth));
  }

  FormulaNumber power_of(int depth) {
    const FormulaNumber base = primary(depth);
    skip_space();
    if (peek() != '*' || peek(1) != '*') return base;
    pos_ += 2;
    check_depth(depth + 1);
    // The exponent is read by factor, which allows a sign, as in 2 ** -1, and itself reads a
    // further `**`. Powers thus group from the right: 2 ** 3 ** 2 is 2 ** 9 = 512.
    return power(base, factor(depth + 1));
  }

  FormulaNumber primary(int depth) {
    skip_space();
    const char c = peek();
    if (c == '(') {
      check_depth(depth + 1);
      ++pos_;
      const FormulaNumber inner = sum(depth + 1);
      skip_space();
      if (peek() != ')') fail_syntax(pos_, s_.size());
      ++pos_;
      return inner;
    }
    if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(peek(1)))) return number();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return call(depth);
    fail_syntax(pos_, s_.size());
  }

  // Kept out of line (as are call and sum): inlined into the recursive
  // functions, their locals would grow every level of nesting.
  [[gnu::noinline]] FormulaNumber number() {
    const std::size_t start = pos_;
    bool real = false;
    while (is_ascii_digit(peek())) ++pos_;
    if (peek() == '.') {
      real = true;
      ++pos_;
      while (is_ascii_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      real = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_ascii_digit(peek())) fail("invalid decimal literal");
      while (is_ascii_digit(peek())) ++pos_;
    }
    // A number must not run into a letter, an underscore or a second point: "12abc" and "1.5.2"
    // fail here rather than being read as a number followed by something else.
    const char after = peek();
    if (is_ascii_digit(after) || after == '.' || after == '_' || (after >= 'a' && after <= 'z') ||
        (after >= 'A' && after <= 'Z')) {
      fail("invalid decimal literal");
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    if (!real) {
      // A literal without point or exponent must fit in 64 bits; it does not fall back to a real.
      // The sign is not part of the literal, since factor handles it.
      std::int64_t v = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || ptr != text.data() + text.size()) {
        fail("integer literal too large");
      }
      return v;
    }
    const std::optional<double> v = read_decimal_numeral(text);
    // Happens when the exponent leaves the 64-bit range. A literal that is merely too large for a
    // double, such as 1e400, is read as infinity.
    if (!v) fail("exponent out of range");
    return *v;
  }

  [[gnu::noinline]] FormulaNumber call(int depth) {
    const std::size_t start = pos_;
    while (is_name_char(peek())) ++pos_;
    const std::string_view name = s_.substr(start, pos_ - start);
    // Checked before anything after the name is read, so a name that was not replaced by a number
    // is reported as undefined and not as a syntax error.
    check_function(name);
    skip_space();
    if (peek() != '(') fail("a function is used without being called");
    check_depth(depth + 1);
    ++pos_;
    std::vector<FormulaNumber> args;
    skip_space();
    // Ends only at ")": at the end of the text sum fails with a syntax error, so the loop cannot
    // run on. A comma directly before the closing parenthesis is accepted, as in max(1, 2,).
    while (peek() != ')') {
      args.push_back(sum(depth + 1));
      skip_space();
      if (peek() == ',') {
        ++pos_;
        skip_space();
      } else if (peek() != ')') {
        fail_syntax(pos_, s_.size());
      }
    }
    ++pos_;
    return call_function(std::string(name), args);
  }

  [[gnu::noinline]] static void check_function(std::string_view name) {
    if (!is_function_name(name)) throw Failed{"name '" + std::string(name) + "' is not defined"};
  }

  static bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || is_ascii_digit(c);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// "1234567" -> "1,234,567".
std::string group_thousands(std::string_view digits) {
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A comma goes where the count of digits still to come is a multiple of three: with seven
    // digits that is before index 1 and index 4. The input must be bare digits, without sign or
    // point.
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

void log_failure(std::string_view formula, std::string_view what) {
  logger.error("Failed to evaluate formula '" + std::string(formula) + "': " + std::string(what));
}

}  // namespace

std::optional<double> read_decimal_numeral(std::string_view numeral) {
  bool negative = false;
  if (!numeral.empty() && (numeral[0] == '+' || numeral[0] == '-')) {
    negative = numeral[0] == '-';
    numeral.remove_prefix(1);
  }
  if (!is_decimal_numeral(numeral)) return std::nullopt;
  // The numeral is d.ddd times ten to the power `lead_exponent`, the exponent
  // of its leading significant digit; one beyond the 64-bit range (or
  // exponent digits beyond it) makes no number.
  const std::size_t e_at = numeral.find_first_of("eE");
  std::int64_t exponent = 0;
  if (e_at != std::string_view::npos) {
    std::string_view e = numeral.substr(e_at + 1);
    // std::from_chars takes a leading minus but not a plus. e[0] exists because is_decimal_numeral
    // requires a digit after the "e".
    if (e[0] == '+') e.remove_prefix(1);
    if (std::from_chars(e.data(), e.data() + e.size(), exponent).ec != std::errc()) {
      return std::nullopt;
    }
  }
  const std::string_view mantissa = numeral.substr(0, e_at);
  // Without a point, find returns npos and the minimum places the point after the last digit.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t lead_at = mantissa.find_first_of("123456789");
  std::int64_t lead_exponent = exponent;
  if (lead_at != std::string_view::npos) {
    // The leading digit's place: 0 for the units, -1 for the tenths.
    const auto place = lead_at < point ? static_cast<std::int64_t>(point - lead_at - 1)
                                       : -static_cast<std::int64_t>(lead_at - point);
    // For "1234.5" the leading digit has place 3, for "0.05" place -2. Adding the written exponent
    // gives the size of the number, and a sum beyond 64 bits gives no number.
    if (__builtin_add_overflow(exponent, place, &lead_exponent)) return std::nullopt;
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(numeral.data(), numeral.data() + numeral.size(), v);
  // std::from_chars reports overflow and underflow with the same code, so the size computed above
  // tells them apart: "1e400" becomes infinity and "1e-400" becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the leading digit's exponent decides.
    v = lead_at != std::string_view::npos && lead_exponent >= 0
            ? std::numeric_limits<double>::infinity()
            : 0.0;
  } else if (ec != std::errc() || ptr != numeral.data() + numeral.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<double> extract_clean_number(std::string_view value) {
  if (value.empty()) return std::nullopt;
  // The steps depend on their order: cleaning first, then digits to ASCII, then underscores, whose
  // check looks for ASCII digits on both sides. "(1,234.50)" passes through "-1234.50" and comes
  // out as -1234.5.
  const std::optional<std::string> ascii = ascii_digits(clean_number_text(value));
  if (!ascii) return std::nullopt;
  const std::optional<std::string> plain = without_digit_separators(*ascii);
  if (!plain) return std::nullopt;
  std::string_view rest = *plain;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // read_decimal_numeral accepts a sign of its own, so a second one has to be refused here. "(-5)"
  // is cleaned to "--5" and gives no number.
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) return std::nullopt;
  std::optional<double> v = read_decimal_numeral(rest);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

FormulaEvaluation evaluate_expression(std::string_view expression) {
  try {
    return {Evaluator(expression).run(), {}};
  } catch (const Failed& failed) {  // the evaluator's own failures become a value
    return {std::nullopt, failed.what};
  }
}

FormulaEvaluation apply_formula_operator(FormulaOperator op, const FormulaNumber& a,
                                         const FormulaNumber& b) {
  try {
    switch (op) {
      case FormulaOperator::add:
        return {add(a, b), {}};
      case FormulaOperator::subtract:
        return {subtract(a, b), {}};
      case FormulaOperator::multiply:
        return {multiply(a, b), {}};
      case FormulaOperator::divide:
        return {true_divide(a, b), {}};
      case FormulaOperator::floor_divide:
        return {floor_divide(a, b), {}};
      case FormulaOperator::remainder:
        return {remainder(a, b), {}};
      case FormulaOperator::power:
        return {power(a, b), {}};
    }
    // Reached only when `op` holds a value outside the listed cases.
    return {std::nullopt, "unknown operator"};
  } catch (const Failed& failed) {  // the arithmetic's own failures become a value
    return {std::nullopt, failed.what};
  }
}

FormulaEvaluation negate_formula_number(const FormulaNumber& v) {
  try {
    return {negate(v), {}};
  } catch (const Failed& failed) {  // as above
    return {std::nullopt, failed.what};
  }
}

bool is_formula_function(std::string_view name) { return is_function_name(name); }

FormulaEvaluation call_formula_function(std::string_view name,
                                        const std::vector<FormulaNumber>& args) {
  try {
    return {call_function(std::string(name), args), {}};
  } catch (const Failed& failed) {  // as above
    return {std::nullopt, failed.what};
  }
}

std::optional<int> compare_formula_numbers(const FormulaNumber& a, const FormulaNumber& b) {
  return compare(a, b);
}

double formula_real(const FormulaNumber& v) { return real_of(v); }

std::optional<std::string> format_formula_result(const FormulaNumber& value,
                                                 std::string_view currency_sign) {
  if (!currency_sign.empty()) {
    bool negative = false;
    std::string digits;
    if (is_int(value)) {
      const std::int64_t v = int_of(value);
      negative = v < 0;
      // The magnitude is taken as unsigned so that kIntMin has one too; the minus sign is written
      // separately, in front of the currency sign.
      const std::uint64_t magnitude =
          negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
      digits = std::to_string(magnitude);
    } else {
      const double v = std::get<double>(value);
      if (!std::isfinite(v)) return std::nullopt;
      negative = v < 0.0;
      // Fixed notation without decimals rounds the exact value, ties to even.
      char buf[400];
      const auto r =
          std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed, 0);
      digits.assign(buf, r.ptr);
    }
    // With a currency the amount is shown in whole units with the minus first: -1234567 and "$"
    // give "-$ 1,234,567".
    return (negative ? "-" : "") + std::string(currency_sign) + " " + group_thousands(digits);
  }
  if (is_int(value)) return std::to_string(int_of(value));
  const double v = std::get<double>(value);
  if (!std::isfinite(v)) return std::nullopt;
  double rounded = 0;
  try {
    // Without a currency, reals are rounded to two places, while integers were already written in
    // full above.
    rounded = round_real(v, 2);
  } catch (const Failed&) {  // a finite value rounded to 2 places stays finite
    return std::nullopt;
  }
  return format_real(rounded);
}

FormulaValue read_formula_value(std::string_view text) {
  FormulaValue v;
  // With several signs in the text, the one that comes first in kCurrencySigns wins, not the one
  // that comes first in the text.
  for (std::string_view sign : kCurrencySigns) {
    if (text.find(sign) != std::string_view::npos) {
      v.currency = sign;
      break;
    }
  }
  v.number = extract_clean_number(text);
  return v;
}

std::optional<std::string> compute_formula(std::string_view formula, const Json& extractions) {
  // The default reader ignores the name and looks only at the text; the other overload lets a
  // caller supply its own reading and writing.
  return compute_formula(
      formula, extractions,
      [](const std::string&, const std::string& text) { return read_formula_value(text); },
      format_formula_result);
}

std::optional<std::string> compute_formula(std::string_view formula, const Json& extractions,
                                           const FormulaReader& read, const FormulaWriter& write) {
  if (formula.empty() || !extractions.is_object() || extractions.empty()) return std::nullopt;
  try {
    // Lower-cased names; of two names that lower-case alike the later value wins.
    Json lower_view = Json::object();
    for (const auto& [key, value] : extractions.items()) lower_view[to_lower(key)] = value;

    std::vector<std::string> candidates;
    for (const auto& [key, value] : extractions.items()) candidates.push_back(key);
    for (const auto& [key, value] : lower_view.items()) candidates.push_back(key);
    // Longer names are replaced first, so "total tax" is replaced as a whole before "total" can
    // take part of it. Being stable, the sort keeps names as written ahead of lower-cased ones of
    // equal length.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::string& a, const std::string& b) {
                       return count_code_points(a) > count_code_points(b);
                     });

    const std::string lower_formula = to_lower(formula);
    std::string expression(formula);
    std::string currency;
    for (const std::string& name : candidates) {
      const std::string lower_name = to_lower(name);
      // A cheap substring test that avoids reading the value and building a pattern for names that
      // do not occur in the formula.
      if (lower_formula.find(lower_name) == std::string::npos) continue;
      const Json* value = &member_or_null(lower_view, lower_name);
      // If "Total" has a value but a later "total" is unset, the lower-cased view holds the unset
      // one; looking up the exact name still finds the value.
      if (!is_set(*value)) value = &member_or_null(extractions, name);
      if (!is_set(*value)) continue;
      const std::string text = value->is_string() ? value->get<std::string>() : plain_text(*value);
      const FormulaValue read_value = read(name, text);
      // The first currency found in candidate order is kept for the result. It is taken before the
      // number is checked, so a value that yields no number can still supply it.
      if (currency.empty()) currency = read_value.currency;
      const std::optional<double>& number = read_value.number;
      if (!number) continue;
      std::string number_text = format_real(*number);
      // The name is escaped because it may contain pattern characters, and the word boundaries
      // keep "tax" from matching inside "taxes".
      const Regex whole_word("\\b" + regex_escape(name) + "\\b", RegexOptions{.ignore_case = true});
      expression =
          whole_word.replace_all(expression, [&](const RegexMatch&) { return number_text; });
    }

    static const Regex percent(R"((\d+(?:\.\d+)?)\s*%)");
    const std::string before_percent = expression;
    // Runs after the names are replaced, so that "rate%" with a rate of 20 is seen as "20%" and
    // becomes "(20/100)". The parentheses keep the division together next to a tighter operator.
    // The matches refer to positions in `before_percent`, so that copy must stay unchanged during
    // the replacement.
    expression = percent.replace_all(before_percent, [&](const RegexMatch& m) {
      return "(" + std::string(m.view(before_percent, 1)) + "/100)";
    });

    const FormulaEvaluation result = evaluate_expression(expression);
    if (!result.value) {
      log_failure(formula, result.error);
      return std::nullopt;
    }
    std::optional<std::string> text = write(*result.value, currency);
    // An empty text from `write` is logged as a non-finite result; format_formula_result returns
    // one for infinity and NaN.
    if (!text) log_failure(formula, "the result is not a finite number");
    return text;
  } catch (const std::exception& e) {  // rule engine edge: a formula never fails the report
    log_failure(formula, e.what());
    return std::nullopt;
  }
}

}  // namespace norvex
