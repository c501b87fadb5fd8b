// What the amount and date readers know of a locale, all taken from ICU's
// locale data: its decimal and grouping separators, digits, minus and percent
// signs, currency symbols, codes and names, the words that multiply a number
// ("Mio.", "lakh"), month and weekday names, ordinal endings, the order of a
// numeric date and the words of its written dates. Also ICU's strict number
// parsing and its currency and number formats, which only this file calls.
//
// A locale is made once per tag and shared by every thread; it never changes
// after it is made. The readers themselves are locale_number.h and
// locale_date.h.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

// The reading data of one locale. Texts that are compared with a document's
// words are held case-folded and compatibility-normalised (NFKC_Casefold), so
// "MÄRZ", "März" and "ｍäｒｚ" meet; everything else as ICU gives it.
struct LocaleData {
  std::string tag;  // canonical BCP 47 ("de-DE")

  // ---- numbers ----
  // A way the locale writes numbers. Most locales have one; some write
  // amounts of money with other separators than other numbers (fr-CH
  // "1 234,5" but "1 234.50 CHF"), and then both are read.
  struct Separators {
    std::u32string decimal;   // "," in de-DE
    std::u32string grouping;  // "." in de-DE, U+202F in fr-FR
  };
  std::vector<Separators> conventions;  // the plain one first
  std::u32string minus;                 // U+2212 in sv-SE
  std::u32string percent;               // "%"
  // The zero of each digit set the locale writes (ASCII first, then its
  // default and native numbering systems): a number's digits must all come
  // from one of these.
  std::vector<char32_t> digit_zeros;
  // Indian grouping (#,##,##0): the Western grouping of three is read too.
  bool two_digit_secondary_grouping = false;
  std::string currency;  // the locale's own ISO code ("EUR"), or ""
  // A currency as it may be written before or after the digits: ISO codes,
  // the symbols and names of every current currency in this locale, and the
  // customary abbreviations of the locale's own currency. Longest first.
  struct CurrencyName {
    std::u32string folded;
    std::string code;
  };
  std::vector<CurrencyName> currency_names;
  // Folded words (without a final ".") that multiply the number before them.
  std::vector<std::u32string> multiplier_words;

  // ---- dates ----
  // Folded month names (format and stand-alone, wide and abbreviated, with
  // and without a final "."), index 0 for January.
  std::array<std::vector<std::u32string>, 12> month_names;
  std::array<std::vector<std::u32string>, 7> weekday_names;  // index 0 for Sunday
  // The order of day, month and year in the locale's short numeric date
  // ("dmy", "mdy", "ymd").
  std::string numeric_order;
  // Whether the written (long) date puts the year before the day.
  bool year_before_day = false;
  // Folded endings that make a day number an ordinal ("st", "er", ".o").
  std::vector<std::u32string> ordinal_endings;
  // Folded words that written dates put between their parts ("de", "of").
  std::vector<std::u32string> date_words;
  // Folded words written right after a year, month or day number (年, 月, 日).
  std::u32string year_mark, month_mark, day_mark;
  std::vector<std::u32string> am_pm;  // folded "am", "pm" of the locale

  // ICU's strict parsers and formatters (opaque here).
  struct Icu;
  std::shared_ptr<const Icu> icu;
};

// Whether the digit `c` may stand in one number of `locale` after the
// digits before it, all of the digit set whose zero is `zero` (0 before the
// first digit, which sets it): nothing when it may, else why not ("digits
// that de-DE does not use", "digits of two scripts").
std::optional<std::string> digit_script_problem(const LocaleData& locale, char32_t c,
                                                char32_t& zero);

// Why `tag` names no locale: "'de_DE' is not a BCP 47 locale tag such as
// de-DE" for a malformed tag, "unknown locale 'xx-YY'" for a language, script
// or region ICU has no data for; nothing when the tag is good.
std::optional<std::string> locale_tag_problem(std::string_view tag);

// The locale of a good tag, made on first use and then shared; nothing when
// locale_tag_problem has something to say. Thread-safe.
std::shared_ptr<const LocaleData> find_locale(std::string_view tag);

// ICU's strict reading of the digits and separators of one number in the
// locale's convention `convention` (an index into `conventions`; no sign, no
// currency, no exponent): the decimal value as ICU gives it ("1234.56",
// "1.2E+14"), or nothing when ICU does not read the whole text as one number
// (digit groups of the wrong size, a separator the locale does not use).
// Thread-safe.
std::optional<std::string> icu_parse_digits(const LocaleData& locale, std::size_t convention,
                                            std::u32string_view digits);

// A locale ICU holds data for, as the rule editor offers it.
struct LocaleName {
  std::string tag;   // "de-CH"
  std::string name;  // "German (Switzerland)", in English
};
// Every locale ICU holds data for, ordered by name; made once. Thread-safe.
const std::vector<LocaleName>& known_locales();

// `value` in the locale's currency format ("1.234,50 €", "CHF 1’234.50",
// "₹12,34,567.50"), with the currency's usual number of decimals; in the
// locale's number format with at most two decimals when `currency` is empty
// ("1.234,5"). Nothing for a value that is not finite.
std::optional<std::string> format_in_locale(const LocaleData& locale, double value,
                                            std::string_view currency);

// `text` compatibility-normalised and case-folded, as the data above holds it.
std::u32string fold_text(std::u32string_view text);

// The version of ICU the service is built with, e.g. "72.1".
std::string icu_version();

}  // namespace norvex
