#include "app/services/locale_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "app/services/locale_date.h"
#include "app/services/regex.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

// Longer texts are not one amount; the cap also bounds the work on a value
// that holds a whole page.
constexpr std::size_t kMaxAmountLength = 200;
// A double holds 15 significant decimal digits exactly.
constexpr int kMaxSignificantDigits = 15;

bool is_digit(char32_t c) { return is_unicode_digit(c); }
bool is_letter(char32_t c) { return is_unicode_letter(c); }
bool is_space(char32_t c) { return is_unicode_space(c); }

bool is_space_kind(char32_t c) {
  return c == U' ' || c == 0x00A0 || c == 0x202F || c == 0x2009 || c == 0x2007 || c == 0x2008;
}
bool is_apostrophe_kind(char32_t c) { return c == U'\'' || c == 0x2019 || c == 0x02BC; }

char32_t single(const std::u32string& s) { return s.size() == 1 ? s[0] : 0; }

bool is_decimal_char(char32_t c, const LocaleData& locale) {
  for (const LocaleData::Separators& convention : locale.conventions) {
    if (c == single(convention.decimal)) return true;
  }
  return false;
}

// Characters that may stand between the digits of one number in some locale.
bool is_separator_char(char32_t c, const LocaleData& locale) {
  for (const LocaleData::Separators& convention : locale.conventions) {
    if (c == single(convention.decimal) || c == single(convention.grouping)) return true;
  }
  return c == U'.' || c == U',' || c == 0x066B || c == 0x066C || is_space_kind(c) ||
         is_apostrophe_kind(c);
}

// Whether a convention groups digits with `c`'s kind: its own grouping
// character, a point, comma or apostrophe (ICU decides which it accepts), and
// spaces where the locale groups with a space or writes a decimal comma. A
// space elsewhere ("10 200" in en-US) more likely parts two numbers.
bool groups_with(char32_t c, const LocaleData::Separators& convention) {
  const char32_t own = single(convention.grouping);
  if (c == own) return true;
  if (c == U'.' || c == U',' || c == 0x066C || is_apostrophe_kind(c)) return true;
  if (is_space_kind(c)) return is_space_kind(own) || single(convention.decimal) == U',';
  return false;
}

// Full-width forms (used in Japanese and Chinese text) as their ASCII
// counterparts: "１，２３４円" is "1,234円".
char32_t narrow(char32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) return c - 0xFEE0;
  if (c == 0x3000) return U' ';
  return c;
}

std::string describe(char32_t c) {
  if (is_space_kind(c)) return "a space";
  if (is_apostrophe_kind(c)) return "an apostrophe";
  return "'" + to_utf8(std::u32string(1, c)) + "'";
}

// A grouping character's kind: all spaces are one, all apostrophes are one.
char32_t kind_of(char32_t c) {
  if (is_space_kind(c)) return U' ';
  if (is_apostrophe_kind(c)) return U'\'';
  return c;
}

bool is_minus(char32_t c, const LocaleData& locale) {
  return c == U'-' || c == 0x2212 || (single(locale.minus) != 0 && c == single(locale.minus));
}

bool is_dash(char32_t c) { return c == U'-' || c == 0x2013 || c == 0x2014 || c == 0x2212; }

bool is_percent(char32_t c, const LocaleData& locale) {
  return c == U'%' || c == 0x066A || (single(locale.percent) != 0 && c == single(locale.percent));
}

bool is_multiplier(std::u32string_view word, const LocaleData& locale) {
  for (const std::u32string& m : locale.multiplier_words) {
    if (word == m) return true;
    // Scripts written without spaces run the multiplier into what follows (万円).
    if (m[0] >= 0x3000 && word.size() > m.size() && word.substr(0, m.size()) == m) return true;
  }
  return false;
}

// The currency name of the locale at `at` in the folded text, or nothing. A
// name that ends in a letter must not run on into another letter.
const LocaleData::CurrencyName* currency_at(std::u32string_view folded, std::size_t at,
                                            const LocaleData& locale) {
  for (const LocaleData::CurrencyName& name : locale.currency_names) {
    if (folded.size() - at < name.folded.size()) continue;
    if (folded.compare(at, name.folded.size(), name.folded) != 0) continue;
    const std::size_t end = at + name.folded.size();
    if (is_letter(name.folded.back()) && end < folded.size() && is_letter(folded[end])) continue;
    return &name;
  }
  return nullptr;
}

struct Affixes {
  bool open_paren = false;
  bool close_paren = false;
  int signs = 0;  // "+", "-" and a pair of parentheses each count once
  bool negative = false;
  bool percent = false;
  std::string currency;
  std::u32string currency_text;  // as written, folded
  std::string reason;
};

bool take_currency(std::u32string_view folded, std::size_t& i, const LocaleData& locale,
                   Affixes& a) {
  const LocaleData::CurrencyName* name = currency_at(folded, i, locale);
  if (name == nullptr) return false;
  std::u32string bare = name->folded;
  if (!bare.empty() && bare.back() == U'.') bare.pop_back();
  if (is_multiplier(bare, locale)) return false;
  if (!a.currency.empty()) {
    a.reason = "two currencies";
    return true;
  }
  a.currency = name->code;
  a.currency_text = name->folded;
  i += name->folded.size();
  return true;
}

// What stands before the digits: only a currency, a sign and an opening
// parenthesis, in any order.
void read_prefix(std::u32string_view folded, const LocaleData& locale, Affixes& a) {
  std::size_t i = 0;
  while (i < folded.size() && a.reason.empty()) {
    const char32_t c = folded[i];
    if (is_space(c)) {
      ++i;
    } else if (c == U'(') {
      if (a.open_paren) a.reason = "two opening parentheses";
      a.open_paren = true;
      ++i;
    } else if (is_minus(c, locale) || c == U'+') {
      a.negative = a.negative || c != U'+';
      ++a.signs;
      ++i;
    } else if (!take_currency(folded, i, locale, a)) {
      a.reason = "text before the number";
    }
  }
}

// Folded names of a currency's hundredth, as written right after a figure:
// "50 ct" and "99p" are half a euro and 99 pence, not 50 and 99.
constexpr std::u32string_view kHundredths[] = {
    U"c",        U"ct",        U"cts",       U"cent",    U"cents",    U"centavo",
    U"centavos", U"centime",   U"centimes",  U"centimo", U"centimos", U"céntimo",
    U"céntimos", U"centesimo", U"centesimi", U"p",       U"pence",    U"penny",
    U"paise",    U"paisa",     U"öre",       U"øre",     U"ore",      U"gr",
    U"grosz",    U"grosze",    U"groszy",    U"rp",      U"rappen",   U"sen"};

// The first word after an amount (letters and points, a final point left
// off) when it names a hundredth of a currency; "" otherwise. "p.a." is no
// hundredth.
std::u32string hundredth_word(std::u32string_view words) {
  std::size_t i = 0;
  while (i < words.size() && is_space(words[i])) ++i;
  std::size_t j = i;
  while (j < words.size() && (is_letter(words[j]) || words[j] == U'.')) ++j;
  std::u32string word(words.substr(i, j - i));
  if (!word.empty() && word.back() == U'.') word.pop_back();
  if (word.empty() || (j < words.size() && !is_space(words[j]))) return U"";
  const std::u32string folded = fold_text(word);
  for (std::u32string_view h : kHundredths) {
    if (folded == h) return word;
  }
  return U"";
}

// The words after an amount, as written: no digits, no currency signs, no
// multipliers, no hundredths of a currency.
void read_words(std::u32string_view words, const LocaleData& locale, Affixes& a) {
  if (const std::u32string h = hundredth_word(words); !h.empty()) {
    a.reason = "'" + to_utf8(h) + "' is a hundredth of the currency";
    return;
  }
  std::u32string word;
  const auto check_word = [&](std::size_t end) {
    if (!word.empty() && a.reason.empty() && is_multiplier(fold_text(word), locale)) {
      // Shown with its point: "'Mio.' multiplies the number".
      const bool point = end < words.size() && words[end] == U'.';
      a.reason = "'" + to_utf8(word) + (point ? "." : "") + "' multiplies the number";
    }
    word.clear();
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_letter(words[i])) {
      word.push_back(words[i]);
    } else {
      check_word(i);
    }
  }
  check_word(words.size());
  if (!a.reason.empty()) return;
  for (char32_t c : words) {
    if (is_digit(c)) {
      a.reason = "more than one number";
      return;
    }
    if (is_currency_symbol(c)) {
      a.reason = "a currency sign among the words after the number";
      return;
    }
  }
}

// The part of `written` whose folded form is `folded_length` long.
std::u32string_view written_tail(std::u32string_view written, std::size_t folded_length) {
  for (std::size_t k = 0; k <= written.size(); ++k) {
    if (fold_text(written.substr(0, k)).size() >= folded_length) return written.substr(k);
  }
  return {};
}

// What stands after the digits: a closing parenthesis, a trailing minus, a
// currency, a percent sign, "/-" or ",-" (no fraction), then any words.
void read_suffix(std::u32string_view written, const LocaleData& locale, Affixes& a) {
  const std::u32string folded = fold_text(written);
  std::size_t i = 0;
  // "1.234,-" and "12.–": the decimal separator and a dash mean no fraction.
  if (folded.size() >= 2 && (is_decimal_char(folded[0], locale) || folded[0] == U':') &&
      is_dash(folded[1])) {
    i = 2;
    // "1.234,--": the dashes stand for the cents, however many.
    while (i < folded.size() && is_dash(folded[i])) ++i;
  }
  bool trailing_minus = false;
  bool no_fraction_mark = false;
  while (i < folded.size() && a.reason.empty()) {
    const char32_t c = folded[i];
    if (is_space(c)) {
      ++i;
    } else if (c == U')' && a.open_paren && !a.close_paren) {
      a.close_paren = true;
      ++i;
    } else if (c == U'/' && i + 1 < folded.size() &&
               (folded[i + 1] == U'-' || folded[i + 1] == U'=') && !no_fraction_mark) {
      no_fraction_mark = true;
      i += 2;
    } else if (is_minus(c, locale) && (trailing_minus || a.close_paren) &&
               (i + 1 == folded.size() || !is_digit(folded[i + 1]))) {
      // "5--", "(5)-": a sign after the sign.
      a.reason = "two signs";
    } else if (is_minus(c, locale) && (i + 1 == folded.size() || !is_digit(folded[i + 1]))) {
      trailing_minus = true;
      a.negative = true;
      ++a.signs;
      ++i;
    } else if (is_percent(c, locale) && !a.percent) {
      a.percent = true;
      ++i;
    } else if (!take_currency(folded, i, locale, a)) {
      break;
    }
  }
  if (!a.reason.empty()) return;
  if (i < folded.size()) {
    if (folded[i] == U')' && !a.open_paren) {
      a.reason = "a closing parenthesis without an opening one";
      return;
    }
    read_words(written_tail(written, i), locale, a);
  }
}

AmountReading unreadable(std::string reason) {
  AmountReading r;
  r.reason = std::move(reason);
  return r;
}

struct Core {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The first run of digits and single separators between digits; a leading
// decimal separator before a digit belongs to it (".5").
std::optional<Core> find_core(const std::u32string& s, const LocaleData& locale) {
  // ".5" and "$.50", but not the point of "Rs.1500".
  const auto starts_fraction = [&](std::size_t i) {
    if (!is_decimal_char(s[i], locale) || i + 1 >= s.size() || !is_digit(s[i + 1])) return false;
    if (i == 0) return true;
    const char32_t before = s[i - 1];
    return is_space(before) || before == U'(' || before == U'+' || is_minus(before, locale) ||
           is_currency_symbol(before);
  };
  std::size_t i = 0;
  while (i < s.size() && !is_digit(s[i]) && !starts_fraction(i)) ++i;
  if (i == s.size()) return std::nullopt;
  Core core{i, i + 1};
  while (core.end < s.size()) {
    if (is_digit(s[core.end])) {
      ++core.end;
    } else if (is_separator_char(s[core.end], locale) && core.end + 1 < s.size() &&
               is_digit(s[core.end + 1])) {
      core.end += 2;
    } else {
      break;
    }
  }
  return core;
}

// Checks the digits and separators before ICU reads them in a convention;
// the reason, or "".
std::string check_core(std::u32string_view core, const LocaleData& locale,
                       const LocaleData::Separators& convention) {
  const char32_t decimal = single(convention.decimal);
  char32_t zero = 0;
  int decimals = 0;
  char32_t group_kind = 0;
  int significant = 0;
  bool leading = true;
  for (char32_t c : core) {
    if (is_digit(c)) {
      if (std::optional<std::string> problem = digit_script_problem(locale, c, zero)) {
        return std::move(*problem);
      }
      if (c != zero) leading = false;
      if (!leading) ++significant;
      continue;
    }
    if (c == decimal) {
      if (++decimals > 1) return "two decimal separators";
      continue;
    }
    if (!groups_with(c, convention)) return describe(c) + " does not group digits in " + locale.tag;
    if (decimals > 0) return "a grouping separator after the decimal separator";
    if (group_kind != 0 && kind_of(c) != group_kind) return "two kinds of grouping separator";
    group_kind = kind_of(c);
  }
  // Trailing zeros of a fraction add no precision.
  if (decimals > 0) {
    for (auto it = core.rbegin(); it != core.rend() && *it != decimal; ++it) {
      if (unicode_digit_value(*it) != 0) break;
      if (significant > 0) --significant;
    }
  }
  if (significant > kMaxSignificantDigits) return "more than 15 significant digits";
  return "";
}

// The digits and separators read in each of the locale's conventions: the
// decimal value when every convention that reads them agrees.
std::variant<std::string, AmountReading> read_digits(std::u32string_view digits,
                                                     const LocaleData& locale) {
  std::optional<std::string> value;
  std::string first_problem;
  for (std::size_t k = 0; k < locale.conventions.size(); ++k) {
    const LocaleData::Separators& convention = locale.conventions[k];
    std::string problem = check_core(digits, locale, convention);
    std::optional<std::string> decimal;
    if (problem.empty()) decimal = icu_parse_digits(locale, k, digits);
    if (problem.empty() && !decimal) {
      const bool grouped = std::any_of(digits.begin(), digits.end(), [&](char32_t c) {
        return !is_digit(c) && c != single(convention.decimal);
      });
      problem = grouped ? "digit groups of the wrong size for " + locale.tag
                        : "not a number in " + locale.tag;
    }
    if (!decimal) {
      if (first_problem.empty()) first_problem = problem;
      continue;
    }
    if (value && std::strtod(value->c_str(), nullptr) != std::strtod(decimal->c_str(), nullptr)) {
      return unreadable("could be " + shortest_decimal(std::strtod(value->c_str(), nullptr)) +
                        " or " + shortest_decimal(std::strtod(decimal->c_str(), nullptr)) + " in " +
                        locale.tag);
    }
    if (!value) value = std::move(decimal);
  }
  if (!value) return unreadable(first_problem);
  return *value;
}

AmountReading read(std::string_view text, const LocaleData& locale) {
  if (!is_strict_utf8(text)) return unreadable("not valid UTF-8 text");
  std::u32string s = strip(std::u32string_view(to_u32(text)));
  for (char32_t& c : s) c = narrow(c);
  if (s.empty()) return unreadable("no number");
  if (s.size() > kMaxAmountLength) return unreadable("too long to be one amount");
  const std::optional<Core> core = find_core(s, locale);
  if (!core) return unreadable("no number");

  Affixes a;
  read_prefix(fold_text(std::u32string_view(s).substr(0, core->begin)), locale, a);
  if (a.reason.empty()) read_suffix(std::u32string_view(s).substr(core->end), locale, a);
  if (!a.reason.empty()) return unreadable(a.reason);
  if (a.open_paren != a.close_paren) return unreadable("a parenthesis that is not closed");
  if (a.open_paren) {
    ++a.signs;
    a.negative = true;
  }
  if (a.signs > 1) return unreadable("two signs");

  const std::u32string_view digits =
      std::u32string_view(s).substr(core->begin, core->end - core->begin);
  std::variant<std::string, AmountReading> decimal = read_digits(digits, locale);
  if (AmountReading* failed = std::get_if<AmountReading>(&decimal)) return std::move(*failed);
  double value = std::strtod(std::get<std::string>(decimal).c_str(), nullptr);
  if (!std::isfinite(value)) return unreadable("too large a number");
  if (a.negative) value = -value;
  if (value == 0) value = 0;  // no negative zero

  AmountReading r;
  r.value = value;
  r.number = shortest_decimal(value);
  r.currency = a.currency;
  r.percent = a.percent;
  return r;
}

}  // namespace

AmountReading read_amount(std::string_view text, const LocaleData& locale) {
  AmountReading r = read(text, locale);
  // A date is read as digits and separators that do not group: say what it is.
  if (!r.value && r.reason != "no number" && r.reason != "not valid UTF-8 text" &&
      read_date(text, locale).date) {
    r.reason = "a date, not a number";
  }
  return r;
}

AmountReading read_amount(std::string_view text, std::string_view locale_tag) {
  const std::shared_ptr<const LocaleData> locale = find_locale(locale_tag);
  if (!locale) return unreadable(locale_tag_problem(locale_tag).value_or("unknown locale"));
  return read_amount(text, *locale);
}

std::string shortest_decimal(double value) {
  if (value == 0 || !std::isfinite(value)) return "0";
  char buffer[400];
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buffer, r.ptr);
}

}  // namespace norvex
