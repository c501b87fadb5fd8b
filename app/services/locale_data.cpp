/*
 * Gathers from ICU what is needed to read amounts and dates in one locale and packs it into a
 * LocaleData. A lookup by tag in find_locale checks the tag, and on a cache miss make_locale runs
 * the read_ functions, which fill the plain lists and the parsers and formatter held in Icu. Words
 * meant for comparison go through fold, so a document's text has to pass through fold_text before
 * it is compared with them. The cache, the list of known locales and the set of known languages
 * are shared by the whole process. A finished locale is handed out as const, and its parsers are
 * used under its own mutex.
 */
#include "app/services/locale_data.h"

#include <unicode/compactdecimalformat.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/numberformatter.h>
#include <unicode/numsys.h>
#include <unicode/plurrule.h>
#include <unicode/rbnf.h>
#include <unicode/region.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uchar.h>
#include <unicode/ucurr.h>
#include <unicode/uenum.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "app/utils/text.h"

namespace norvex {

// Completed here, so code that includes the header can hold the pointer without seeing any ICU
// type.
struct LocaleData::Icu {
  // Kept for format_in_locale, which builds a currency formatter from it on each call that names a
  // currency.
  icu::Locale locale;
  // DecimalFormat is not documented as safe for parsing from several threads
  // at once: each parse holds the lock.
  // One parser per convention, and for Indian grouping (#,##,##0) a second
  // one that reads groups of three.
  struct Parsers {
    // Null when ICU gave no DecimalFormat for the locale; icu_parse_digits then skips it.
    std::unique_ptr<icu::DecimalFormat> parser;
    // Null unless the locale's secondary group size differs from its primary one.
    std::unique_ptr<icu::DecimalFormat> western_parser;
  };
  // Mutable because callers reach this struct through a pointer to const and still have to take
  // the lock.
  mutable std::mutex mutex;  // guards parsers
  // Runs parallel to LocaleData::conventions: entry i parses convention i, so both must keep the
  // same length and order.
  std::vector<Parsers> parsers;
  // Used without the lock: ICU's localized number formatters are immutable and may be shared
  // between threads.
  icu::number::LocalizedNumberFormatter number_format;
};

namespace {

// Counted in bytes. It bounds what locale_id passes to ICU and also how much of a bad tag is
// quoted back in an error text.
constexpr std::size_t kMaxTagLength = 100;
// Tags beyond this many are still read, but made anew for every use.
constexpr std::size_t kMaxCachedLocales = 256;

// Abbreviations in everyday use for a currency that ICU's locale data does not
// hold; each is taken only where the locale's own currency is one it names.
struct CustomaryAbbreviation {
  const char* text;
  // Shorter lists leave the remaining entries null, so a loop over them has to test for null
  // before comparing.
  const char* codes[4];
};
constexpr CustomaryAbbreviation kCustomaryAbbreviations[] = {
    {"Rs.", {"INR", "PKR", "LKR", "NPR"}},
    {"Rs", {"INR", "PKR", "LKR", "NPR"}},
    {"\u20A8", {"INR", "PKR", "LKR", "NPR"}},
    {"Fr.", {"CHF"}},
    {"Fr", {"CHF"}},
    {"SFr.", {"CHF"}},
    {"kr.", {"SEK", "NOK", "DKK"}},
    {"kr", {"SEK", "NOK", "DKK"}},
};

// Words that multiply an amount in everyday writing that ICU's compact
// formats do not write out: they make an amount unreadable in every locale.
constexpr const char* kCustomaryMultipliers[] = {"lakh", "lakhs", "lac", "lacs", "crore", "crores",
                                                 "bn",   "mn",    "mm",  "thou", "tsd",   "mio",
                                                 "mrd",  "mln",   "md",  "mill"};

// What everyday writing puts around a date and ICU's date patterns leave
// out, by language: words between or before the parts ("Montag, den 13. Mai
// 2024", "le 12 mai 2024", "12 maja 2024 r."), words after a time of day
// ("10:30 Uhr"), and ordinal marks after a day ("1° maggio"; "1º de mayo",
// whose º folds to "o").
struct CustomaryDateWord {
  // Compared with the bare language of the locale, so one entry serves all regions: "de" covers
  // de-DE and de-AT alike.
  const char* language;
  // Decides which list the word joins in read_dates: between goes to date_words, after_time to
  // am_pm, ordinal to ordinal_endings.
  enum Kind { between, after_time, ordinal } kind;
  const char* word;
};
constexpr CustomaryDateWord kCustomaryDateWords[] = {
    {"de", CustomaryDateWord::between, "den"},    {"de", CustomaryDateWord::after_time, "uhr"},
    {"fr", CustomaryDateWord::between, "le"},     {"sv", CustomaryDateWord::between, "den"},
    {"da", CustomaryDateWord::between, "den"},    {"nb", CustomaryDateWord::between, "den"},
    {"pl", CustomaryDateWord::between, "r"},      {"pl", CustomaryDateWord::between, "roku"},
    {"it", CustomaryDateWord::ordinal, "\u00B0"}, {"it", CustomaryDateWord::ordinal, "o"},
    {"es", CustomaryDateWord::ordinal, "\u00B0"}, {"es", CustomaryDateWord::ordinal, "o"},
    {"pt", CustomaryDateWord::ordinal, "\u00B0"}, {"pt", CustomaryDateWord::ordinal, "o"},
};

// Steps by code point, not by UTF-16 unit, so a character outside the basic plane becomes one
// element instead of two surrogates. Digit sets rely on this: their size is compared with 10.
std::u32string to_u32(const icu::UnicodeString& s) {
  std::u32string out;
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    out.push_back(static_cast<char32_t>(s.char32At(i)));
  }
  return out;
}

// The UTF-32 length is narrowed to int32_t, the index type ICU strings use.
icu::UnicodeString to_icu(std::u32string_view s) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()),
                                       static_cast<int32_t>(s.size()));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Applies NFKC_Casefold, the form of every text that is compared with a document's words. The
// result can differ in length from the input ("ß" becomes "ss"), so positions in folded text do
// not carry over to the original. If ICU cannot supply the normalizer, the text comes back
// unfolded rather than empty.
std::u32string fold(const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc_cf = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) return to_u32(s);
  icu::UnicodeString out = nfkc_cf->normalize(s, status);
  if (U_FAILURE(status)) return to_u32(s);
  return to_u32(out);
}

// Removes one point at most: "mio." becomes "mio", "a.m." becomes "a.m", and "." becomes empty,
// which add_unique then ignores.
std::u32string without_final_point(std::u32string s) {
  if (!s.empty() && s.back() == U'.') s.pop_back();
  return s;
}

// Keeps first-seen order and drops empty words, so callers can pass whatever a split or a fold
// leaves without testing it first.
void add_unique(std::vector<std::u32string>& list, std::u32string word) {
  if (word.empty()) return;
  if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(std::move(word));
}

// The languages ICU holds locale data for.
const std::set<std::string>& known_languages() {
  // Built on first use; the language guarantees that a static local is initialised once even when
  // several threads arrive together.
  static const std::set<std::string> languages = [] {
    std::set<std::string> out;
    for (int32_t i = 0; i < uloc_countAvailable(); ++i) {
      char language[ULOC_LANG_CAPACITY] = {};
      UErrorCode status = U_ZERO_ERROR;
      uloc_getLanguage(uloc_getAvailable(i), language, sizeof language, &status);
      // Many available locales share a language (de, de_AT, de_CH), and the set reduces them to
      // one entry.
      if (U_SUCCESS(status) && language[0] != '\0') out.insert(language);
    }
    return out;
  }();
  return languages;
}

// The ICU locale id of a well-formed tag ("de_DE"), or nothing.
std::optional<std::string> locale_id(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTagLength) return std::nullopt;
  // Checked with plain ASCII ranges, so the result does not depend on the C locale. It also turns
  // away "_" and embedded NUL bytes; a NUL would end the text early once it is passed on as a C
  // string.
  for (char c : tag) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  const std::string text(tag);
  char id[ULOC_FULLNAME_CAPACITY + ULOC_KEYWORD_AND_VALUES_CAPACITY] = {};
  int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uloc_forLanguageTag(text.c_str(), id, sizeof id, &parsed, &status);
  // ICU stops at the first subtag it cannot read and reports success for what came before, hence
  // the comparison of parsed with the full length. A result that fills the buffer without a
  // terminator is a warning, not a failure, so it is tested separately.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0 ||
      parsed != static_cast<int32_t>(text.size())) {
    return std::nullopt;
  }
  return std::string(id, static_cast<std::size_t>(length));
}

// Falls back to the ICU id itself when no strict tag can be made, so the result is not empty for a
// non-empty id.
std::string canonical_tag(const std::string& id) {
  char tag[ULOC_FULLNAME_CAPACITY + ULOC_KEYWORD_AND_VALUES_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uloc_toLanguageTag(id.c_str(), tag, sizeof tag, /*strict=*/true, &status);
  if (U_FAILURE(status) || length <= 0) return id;
  return std::string(tag, static_cast<std::size_t>(length));
}

// ---- building a locale ----

void read_number_symbols(const icu::Locale& locale, LocaleData& data) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::DecimalFormatSymbols symbols(locale, status);
  using Symbols = icu::DecimalFormatSymbols;
  // Monetary symbols are read apart from the plain ones because a locale may write amounts with
  // another decimal separator.
  const LocaleData::Separators plain{to_u32(symbols.getSymbol(Symbols::kDecimalSeparatorSymbol)),
                                     to_u32(symbols.getSymbol(Symbols::kGroupingSeparatorSymbol))};
  const LocaleData::Separators money{
      to_u32(symbols.getSymbol(Symbols::kMonetarySeparatorSymbol)),
      to_u32(symbols.getSymbol(Symbols::kMonetaryGroupingSeparatorSymbol))};
  // The plain convention has to come first: read_parsers takes the first entry to be the one whose
  // symbols ICU's own format already has.
  data.conventions.push_back(plain);
  // A grouping of money alone ("." in de-AT) is read by ICU in the plain
  // convention too; only another decimal separator makes another reading.
  if (!money.decimal.empty() && money.decimal != plain.decimal) data.conventions.push_back(money);
  data.minus = to_u32(symbols.getSymbol(icu::DecimalFormatSymbols::kMinusSignSymbol));
  data.percent = to_u32(symbols.getSymbol(icu::DecimalFormatSymbols::kPercentSymbol));

  // ASCII digits are accepted in every locale, whatever its own numbering systems are.
  data.digit_zeros.push_back(U'0');
  icu::Locale native(locale);
  native.setKeywordValue("numbers", "native", status);
  // The default system and the native one can differ: Hindi writes ASCII digits by default, while
  // its native set starts at U+0966, so both zeros are recorded.
  const icu::Locale* systems[] = {&locale, &native};
  for (const icu::Locale* l : systems) {
    UErrorCode s = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberingSystem> system(icu::NumberingSystem::createInstance(*l, s));
    // Algorithmic systems such as Roman numerals have no ten digits to list. For the others the
    // description is the digits themselves, zero first.
    if (U_FAILURE(s) || !system || system->isAlgorithmic() || system->getRadix() != 10) continue;
    const std::u32string digits = to_u32(system->getDescription());
    // Where the default or native system is the ASCII one, its zero is already in the list and is
    // not added again.
    if (digits.size() == 10 && std::find(data.digit_zeros.begin(), data.digit_zeros.end(),
                                         digits[0]) == data.digit_zeros.end()) {
      data.digit_zeros.push_back(digits[0]);
    }
  }
}

// Builds one set of parsers for each entry of data.conventions, so read_number_symbols must have
// run before.
void read_parsers(const icu::Locale& locale, LocaleData& data, LocaleData::Icu& icu_parts) {
  for (const LocaleData::Separators& convention : data.conventions) {
    LocaleData::Icu::Parsers parsers;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(locale, status));
    auto* decimal = dynamic_cast<icu::DecimalFormat*>(format.get());
    if (U_SUCCESS(status) && decimal != nullptr) {
      (void)format.release();  // `decimal`, owned by parsers.parser from here
      parsers.parser.reset(decimal);
      // Compares addresses to tell the first convention from later ones. ICU's format comes with
      // the plain symbols, so only a later convention has its decimal and grouping separators
      // replaced.
      if (&convention != &data.conventions.front()) {
        icu::DecimalFormatSymbols symbols(*decimal->getDecimalFormatSymbols());
        symbols.setSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol,
                          to_icu(convention.decimal));
        symbols.setSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol,
                          to_icu(convention.grouping));
        decimal->setDecimalFormatSymbols(symbols);
      }
      // Strict parsing is what makes ICU refuse groups of the wrong size instead of reading past
      // them.
      decimal->setLenient(false);
      // Leaves an "E" unread, so text with an exponent is not consumed to its end and
      // icu_parse_digits refuses it.
      decimal->setParseNoExponent(true);
      const int32_t primary = decimal->getGroupingSize();
      const int32_t secondary = decimal->getSecondaryGroupingSize();
      // With #,##,##0 the primary size is 3 and the secondary 2, so "12,34,567" is the locale's
      // own form and a second parser is needed for "1,234,567". With #,##0 there is no separate
      // secondary size and one parser is enough.
      if (secondary > 0 && secondary != primary) {
        data.two_digit_secondary_grouping = secondary == 2;
        // Cloned after the symbols, strictness and exponent setting are in place, so the copy
        // differs from the first parser in its secondary group size alone.
        parsers.western_parser.reset(decimal->clone());
        parsers.western_parser->setSecondaryGroupingSize(primary);
      }
    }
    // Pushed even when no DecimalFormat could be made, because skipping an entry would shift the
    // later ones away from their conventions.
    icu_parts.parsers.push_back(std::move(parsers));
  }
  icu_parts.number_format = icu::number::NumberFormatter::withLocale(locale).precision(
      icu::number::Precision::maxFraction(2));
}

// Collects candidate spellings in order of precedence, then keeps the first claim to each folded
// text. Symbols of all currencies are added before codes and long names, and the locale's own
// currency leads both passes, so "$" means the local dollar wherever that is how the locale writes
// it.
void read_currencies(const icu::Locale& locale, LocaleData& data) {
  const char* id = locale.getName();
  UChar own[4] = {};
  UErrorCode status = U_ZERO_ERROR;
  if (ucurr_forLocale(id, own, 4, &status) == 3 && U_SUCCESS(status)) {
    data.currency = to_utf8(icu::UnicodeString(own, 3));
  }

  // Of two currencies written alike, the locale's own wins, then the one
  // whose everyday symbol it is.
  std::vector<std::pair<std::u32string, std::string>> names;
  // Names that contain a digit, such as those with years in brackets, are dropped whole.
  // Duplicates are let through here and settled later by order.
  const auto add = [&](const icu::UnicodeString& text, const std::string& code) {
    if (text.isEmpty()) return;
    std::u32string folded = fold(text);
    for (char32_t c : folded) {
      if (u_isdigit(static_cast<UChar32>(c))) return;
    }
    names.emplace_back(std::move(folded), code);
  };
  // Gives an empty string on failure, which add ignores, so callers need no check of their own.
  const auto symbol = [&](const UChar* code, UCurrNameStyle style) {
    UBool is_choice = false;
    int32_t length = 0;
    UErrorCode s = U_ZERO_ERROR;
    const UChar* name = ucurr_getName(code, id, style, &is_choice, &length, &s);
    return U_SUCCESS(s) && name != nullptr ? icu::UnicodeString(name, length)
                                           : icu::UnicodeString();
  };
  std::unique_ptr<icu::PluralRules> plurals(icu::PluralRules::forLocale(locale, status));
  std::vector<std::string> plural_keywords;
  if (plurals) {
    UErrorCode s = U_ZERO_ERROR;
    std::unique_ptr<icu::StringEnumeration> keywords(plurals->getKeywords(s));
    while (keywords && U_SUCCESS(s)) {
      const char* k = keywords->next(nullptr, s);
      if (k == nullptr) break;
      plural_keywords.emplace_back(k);
    }
  }

  std::vector<std::string> codes;
  // First in the list, and left out of the enumeration below, so that its spellings win every tie.
  if (!data.currency.empty()) codes.push_back(data.currency);
  UErrorCode s = U_ZERO_ERROR;
  UEnumeration* all = ucurr_openISOCurrencies(UCURR_COMMON | UCURR_NON_DEPRECATED, &s);
  while (all != nullptr && U_SUCCESS(s)) {
    const char* code = uenum_next(all, nullptr, &s);
    if (code == nullptr) break;
    // The code is copied at once, since ICU may reuse the returned buffer on the next step.
    if (code != data.currency) codes.emplace_back(code);
  }
  // The enumeration comes from ICU's C interface and has no destructor to release it.
  if (all != nullptr) uenum_close(all);

  for (const std::string& code : codes) {
    UChar ucode[4] = {};
    u_charsToUChars(code.c_str(), ucode, 3);
    const bool own_currency = code == data.currency;
    const icu::UnicodeString sym = symbol(ucode, UCURR_SYMBOL_NAME);
    // A lone letter ("R", "K") is too easily something else: only the
    // locale's own currency may be written so.
    if (own_currency || sym.countChar32() > 1 || !u_isalpha(sym.char32At(0))) add(sym, code);
    if (own_currency) {
      add(symbol(ucode, UCURR_NARROW_SYMBOL_NAME), code);
      // How other locales write the locale's own currency ("US$", "Rs").
      for (int32_t i = 0; i < uloc_countAvailable(); ++i) {
        UBool is_choice = false;
        int32_t length = 0;
        UErrorCode e = U_ZERO_ERROR;
        const UChar* name =
            ucurr_getName(ucode, uloc_getAvailable(i), UCURR_SYMBOL_NAME, &is_choice, &length, &e);
        // One-unit symbols from other locales are not borrowed; the locale's own symbol and its
        // narrow form were added above whatever their length.
        if (U_SUCCESS(e) && name != nullptr && length > 1)
          add(icu::UnicodeString(name, length), code);
      }
      for (const CustomaryAbbreviation& a : kCustomaryAbbreviations) {
        for (const char* c : a.codes) {
          if (c != nullptr && code == c) add(icu::UnicodeString::fromUTF8(a.text), code);
        }
      }
    }
  }
  // A second pass over all codes rather than a longer first one: every symbol must be listed
  // before any ISO code or long name, or an earlier currency's name could take a text that is a
  // later currency's symbol.
  for (const std::string& code : codes) {
    UChar ucode[4] = {};
    u_charsToUChars(code.c_str(), ucode, 3);
    add(icu::UnicodeString::fromUTF8(code), code);
    add(symbol(ucode, UCURR_LONG_NAME), code);
    // Plural forms are asked for by the locale's own plural keywords, so "US dollar" and "US
    // dollars" both become entries.
    for (const std::string& keyword : plural_keywords) {
      UBool is_choice = false;
      int32_t length = 0;
      UErrorCode e = U_ZERO_ERROR;
      const UChar* name =
          ucurr_getPluralName(ucode, locale.getName(), &is_choice, keyword.c_str(), &length, &e);
      if (U_SUCCESS(e) && name != nullptr) add(icu::UnicodeString(name, length), code);
    }
  }
  std::set<std::u32string> seen;
  for (auto& [folded, code] : names) {
    // The first insertion wins, which turns the order of names into precedence.
    if (seen.insert(folded).second) data.currency_names.push_back({folded, code});
  }
  // Longest first, so a scan in list order meets "us$" before "$". The sort is stable and keeps
  // the order of precedence among texts of equal length.
  std::stable_sort(data.currency_names.begin(), data.currency_names.end(),
                   [](const LocaleData::CurrencyName& a, const LocaleData::CurrencyName& b) {
                     return a.folded.size() > b.folded.size();
                   });
}

// The words of ICU's compact numbers ("1 Mio.", "10 Tausend", "1L") in this
// locale, in English and in Indian English.
void read_multipliers(const icu::Locale& locale, LocaleData& data) {
  // Formats powers of ten and keeps the letters. English and Indian English are read for every
  // locale, so "million" and "crore" are known in a German document too; add_unique absorbs the
  // overlap when the locale is itself one of them.
  for (const icu::Locale& l : {locale, icu::Locale("en"), icu::Locale("en", "IN")}) {
    for (UNumberCompactStyle style : {UNUM_SHORT, UNUM_LONG}) {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::CompactDecimalFormat> compact(
          icu::CompactDecimalFormat::createInstance(l, style, status));
      if (U_FAILURE(status) || !compact) continue;
      double value = 1000;
      // Runs from 1,000 to 100,000,000,000,000, which covers the steps where short and long forms
      // change their word, such as thousand, lakh, million and crore.
      for (int power = 3; power <= 14; ++power, value *= 10) {
        icu::UnicodeString written;
        compact->format(value, written);
        std::u32string word;
        const auto flush = [&] {
          add_unique(data.multiplier_words, without_final_point(fold(to_icu(word))));
          word.clear();
        };
        // Splits at whatever is neither a letter nor a point. "1 Mio." gives "Mio.", stored as
        // "mio"; the point of a grouped "10.000" gives ".", which is emptied and ignored.
        for (char32_t c : to_u32(written)) {
          if (u_isalpha(static_cast<UChar32>(c)) || c == U'.') {
            word.push_back(c);
          } else {
            flush();
          }
        }
        // A word that ends the text has no separator after it and would be lost without this call.
        flush();
      }
    }
  }
  // Added to every locale's list without regard to its language.
  for (const char* word : kCustomaryMultipliers) {
    add_unique(data.multiplier_words, fold(icu::UnicodeString::fromUTF8(word)));
  }
  // A lone "." is no word.
  std::erase(data.multiplier_words, std::u32string(U"."));
}

// The unquoted pattern letters of a date pattern, in order ("dMy").
std::string field_order(const icu::UnicodeString& pattern) {
  // Only the first run of a field counts, so "dd.MM.yy" gives "dmy". Months come out as a
  // lower-case "m" whether the pattern has M or L.
  std::string order;
  bool quoted = false;
  for (int32_t i = 0; i < pattern.length(); ++i) {
    const UChar c = pattern[i];
    // An escaped quote ('') toggles twice and so leaves the state as it was.
    if (c == u'\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    char field = 0;
    if (c == u'd') field = 'd';
    if (c == u'M' || c == u'L') field = 'm';
    if (c == u'y' || c == u'u') field = 'y';
    if (field != 0 && order.find(field) == std::string::npos) order.push_back(field);
  }
  return order;
}

// Literal words of a date pattern: quoted text ('de') and letters that are no
// pattern field (年). A literal written right after a field letter is that
// field's mark.
void read_pattern_words(const icu::UnicodeString& pattern, LocaleData& data) {
  // For "y年M月d日", y sets after_field, 年 starts a word tied to the year, and M flushes it into
  // year_mark; 月 and 日 follow in the same way. In "d 'de' MMMM" the space clears after_field, so
  // "de" belongs to no field and goes to date_words.
  std::u32string word;
  char after_field = 0;  // the field whose letters the current literal follows directly
  char word_field = 0;
  const auto flush = [&] {
    if (!word.empty()) {
      std::u32string folded = fold(to_icu(word));
      // A mark has to contain a non-ASCII character. An ASCII literal written straight after a
      // field is kept as an ordinary date word instead.
      const bool mark = word_field != 0 &&
                        !std::all_of(word.begin(), word.end(), [](char32_t c) { return c < 0x80; });
      // The first pattern to supply a mark keeps it, and read_dates passes the patterns from short
      // to full.
      if (mark && word_field == 'y' && data.year_mark.empty()) data.year_mark = folded;
      if (mark && word_field == 'm' && data.month_mark.empty()) data.month_mark = folded;
      if (mark && word_field == 'd' && data.day_mark.empty()) data.day_mark = folded;
      if (!mark) add_unique(data.date_words, folded);
    }
    word.clear();
    word_field = 0;
  };
  bool quoted = false;
  const std::u32string p = to_u32(pattern);
  for (char32_t c : p) {
    // Skips the quote without clearing after_field, so a quoted literal still counts as directly
    // after its field.
    if (c == U'\'') {
      quoted = !quoted;
      continue;
    }
    const bool ascii_letter = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    if (!quoted && ascii_letter) {
      flush();
      // "?" stands for a field that has no mark of its own, such as the weekday.
      after_field = c == U'd' ? 'd' : (c == U'M' || c == U'L') ? 'm' : (c == U'y') ? 'y' : '?';
      continue;
    }
    if (u_isalpha(static_cast<UChar32>(c))) {
      // The tie to a field is fixed at the word's first letter; after_field is cleared before the
      // next one is read.
      if (word.empty()) word_field = after_field;
      word.push_back(c);
    } else {
      flush();
    }
    after_field = 0;
  }
  // Stores a literal at the end of the pattern, such as the 日 of "y年M月d日", which no later field
  // would flush.
  flush();
}

// The month names `symbols` holds, added to `data`'s.
void add_month_names(const icu::DateFormatSymbols& symbols, LocaleData& data) {
  using Symbols = icu::DateFormatSymbols;
  for (Symbols::DtContextType context : {Symbols::FORMAT, Symbols::STANDALONE}) {
    for (Symbols::DtWidthType width : {Symbols::WIDE, Symbols::ABBREVIATED}) {
      int32_t count = 0;
      const icu::UnicodeString* months = symbols.getMonths(count, context, width);
      // Some calendars have a thirteenth month, while month_names has room for twelve.
      for (int32_t m = 0; m < count && m < 12; ++m) {
        add_unique(data.month_names[static_cast<std::size_t>(m)],
                   without_final_point(fold(months[m])));
      }
    }
  }
}

void read_dates(const icu::Locale& locale, LocaleData& data) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::DateFormatSymbols symbols(locale, status);
  if (U_SUCCESS(status)) {
    add_month_names(symbols, data);
    // A region's documents also use its language's names: an Austrian
    // invoice is dated "3. Jänner" or "3. Januar", the same month.
    if (locale.getCountry()[0] != '\0' || locale.getScript()[0] != '\0') {
      UErrorCode language_status = U_ZERO_ERROR;
      const icu::DateFormatSymbols language(icu::Locale(locale.getLanguage()), language_status);
      if (U_SUCCESS(language_status)) add_month_names(language, data);
    }
    using Symbols = icu::DateFormatSymbols;
    for (Symbols::DtContextType context : {Symbols::FORMAT, Symbols::STANDALONE}) {
      for (Symbols::DtWidthType width : {Symbols::WIDE, Symbols::ABBREVIATED}) {
        int32_t count = 0;
        const icu::UnicodeString* days = symbols.getWeekdays(count, context, width);
        // Index 0 of ICU's weekday array is unused, hence the start at 1 and the shift by one when
        // storing.
        for (int32_t d = 1; d < count && d <= 7; ++d) {  // ICU's index 1 is Sunday
          add_unique(data.weekday_names[static_cast<std::size_t>(d - 1)],
                     without_final_point(fold(days[d])));
        }
      }
    }
    int32_t count = 0;
    const icu::UnicodeString* am_pm = symbols.getAmPmStrings(count);
    for (int32_t i = 0; i < count; ++i) add_unique(data.am_pm, fold(am_pm[i]));
  }
  // Known in every locale. They are added unfolded because they are already lower-case ASCII, and
  // unlike month names the entries of am_pm keep a final point.
  for (const char* word : {"am", "pm", "a.m.", "p.m."})
    add_unique(data.am_pm, std::u32string(word, word + std::strlen(word)));

  // Returns an empty pattern when ICU gives no SimpleDateFormat; field_order then finds no fields
  // and read_pattern_words no words.
  const auto pattern_of = [&](icu::DateFormat::EStyle style) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(style, locale));
    icu::UnicodeString pattern;
    if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format.get())) {
      simple->toPattern(pattern);
    }
    return pattern;
  };
  data.numeric_order = field_order(pattern_of(icu::DateFormat::kShort));
  // Guarantees three letters to whoever reads the order, even when the pattern lacks a day, month
  // or year.
  if (data.numeric_order.size() != 3) data.numeric_order = "ymd";
  const std::string written_order = field_order(pattern_of(icu::DateFormat::kLong));
  // "d. MMMM y" gives "dmy", where y at 2 is not before d at 0, so false; "y年M月d日" gives "ymd" and
  // true.
  data.year_before_day = written_order.find('y') < written_order.find('d');
  for (icu::DateFormat::EStyle style : {icu::DateFormat::kShort, icu::DateFormat::kMedium,
                                        icu::DateFormat::kLong, icu::DateFormat::kFull}) {
    read_pattern_words(pattern_of(style), data);
  }
  add_unique(data.date_words, U"of");

  // Ordinal endings: what ICU writes after the digits of 1st to 31st.
  std::vector<std::u32string> endings = {U"st", U"nd", U"rd", U"th"};
  icu::RuleBasedNumberFormat ordinals(icu::URBNF_ORDINAL, locale, status);
  if (U_SUCCESS(status)) {
    for (int32_t day = 1; day <= 31; ++day) {
      icu::UnicodeString written;
      ordinals.format(day, written);
      const std::u32string folded = fold(written);
      const std::u32string digits = to_u32(icu::UnicodeString::fromUTF8(std::to_string(day)));
      // Strips the day's digits from the front: "1st" leaves "st" and "1er" leaves "er". An
      // ordinal that is spelled out, or written in digits that do not fold to ASCII, does not
      // start with them and adds nothing.
      if (folded.size() > digits.size() && folded.compare(0, digits.size(), digits) == 0) {
        add_unique(endings, folded.substr(digits.size()));
      }
    }
  }
  const std::string language = locale.getLanguage();
  for (const CustomaryDateWord& w : kCustomaryDateWords) {
    if (language != w.language) continue;
    std::u32string word = fold(icu::UnicodeString::fromUTF8(w.word));
    if (w.kind == CustomaryDateWord::between) {
      add_unique(data.date_words, std::move(word));
    } else if (w.kind == CustomaryDateWord::after_time) {
      add_unique(data.am_pm, std::move(word));
    } else if (w.kind == CustomaryDateWord::ordinal) {
      add_unique(endings, std::move(word));
    }
  }
  // A point after a day is read as punctuation, not as an ending.
  std::erase(endings, std::u32string(U"."));
  // Longest first, so that ".o" is met before "o" by a scan in list order.
  std::stable_sort(
      endings.begin(), endings.end(),
      [](const std::u32string& a, const std::u32string& b) { return a.size() > b.size(); });
  data.ordinal_endings = std::move(endings);
}

// Expects an id from locale_id. read_number_symbols has to come before read_parsers, which walks
// the conventions it fills; the other readers do not depend on one another.
std::shared_ptr<const LocaleData> make_locale(const std::string& id) {
  auto data = std::make_shared<LocaleData>();
  auto icu_parts = std::make_shared<LocaleData::Icu>();
  data->tag = canonical_tag(id);
  icu_parts->locale = icu::Locale::createFromName(id.c_str());
  read_number_symbols(icu_parts->locale, *data);
  read_parsers(icu_parts->locale, *data, *icu_parts);
  read_currencies(icu_parts->locale, *data);
  read_multipliers(icu_parts->locale, *data);
  read_dates(icu_parts->locale, *data);
  // Attached last, because the pointer in LocaleData is to const and the parts can no longer be
  // filled through it.
  data->icu = std::move(icu_parts);
  return data;
}

}  // namespace

// Finds the zero of the digit's set by subtracting its value: U+0663 has the value 3, so its zero
// is U+0660. The zero is stored before it is looked up, so a caller that goes on after a problem
// gets no second message for further digits of that set. Start each number with zero set to 0.
std::optional<std::string> digit_script_problem(const LocaleData& locale, char32_t c,
                                                char32_t& zero) {
  const char32_t z = c - static_cast<char32_t>(unicode_digit_value(c));
  if (zero == 0) {
    zero = z;
    if (std::find(locale.digit_zeros.begin(), locale.digit_zeros.end(), z) ==
        locale.digit_zeros.end()) {
      return "digits that " + locale.tag + " does not use";
    }
  } else if (z != zero) {
    return "digits of two scripts";
  }
  return std::nullopt;
}

std::optional<std::string> locale_tag_problem(std::string_view tag) {
  const std::optional<std::string> id = locale_id(tag);
  // Cut to the length limit so that an overlong tag does not swell the message.
  const std::string shown(tag.substr(0, std::min(tag.size(), kMaxTagLength)));
  if (!id) return "'" + shown + "' is not a BCP 47 locale tag such as de-DE";
  char language[ULOC_LANG_CAPACITY] = {};
  char script[ULOC_SCRIPT_CAPACITY] = {};
  char region[ULOC_COUNTRY_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLanguage(id->c_str(), language, sizeof language, &status);
  uloc_getScript(id->c_str(), script, sizeof script, &status);
  uloc_getCountry(id->c_str(), region, sizeof region, &status);
  // A tag such as "und-DE" is well formed but yields an empty language, and is refused here.
  if (U_FAILURE(status) || language[0] == '\0') {
    return "'" + shown + "' is not a BCP 47 locale tag such as de-DE";
  }
  // Language, script and region are looked up separately, so a combination ICU has no locale for
  // still passes when its parts are known. Variants and extensions are not looked up.
  bool known = known_languages().contains(language);
  if (known && script[0] != '\0') {
    known = u_getPropertyValueEnum(UCHAR_SCRIPT, script) != UCHAR_INVALID_CODE;
  }
  if (known && region[0] != '\0') {
    UErrorCode s = U_ZERO_ERROR;
    known = icu::Region::getInstance(region, s) != nullptr && U_SUCCESS(s);
  }
  if (!known) return "unknown locale '" + shown + "'";
  return std::nullopt;
}

// The key is the tag as given, not its canonical form, so "de-de" and "de-DE" take two entries.
std::shared_ptr<const LocaleData> find_locale(std::string_view tag) {
  static std::mutex mutex;  // guards cache
  static std::unordered_map<std::string, std::shared_ptr<const LocaleData>> cache;
  const std::string key(tag);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A hit skips validation, because a tag is stored only after it has passed.
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  if (locale_tag_problem(tag)) return nullptr;
  // Made outside the lock, so a slow build does not hold up lookups of other tags. The dereference
  // relies on the check above, which reports a problem whenever locale_id returns nothing.
  std::shared_ptr<const LocaleData> made = make_locale(*locale_id(tag));
  std::lock_guard<std::mutex> lock(mutex);
  // When two threads build the same tag, the first entry stays in the cache and the other thread
  // returns its own equal copy. Once the cache is full nothing is evicted.
  if (cache.size() < kMaxCachedLocales) cache.emplace(key, made);
  return made;
}

const std::vector<LocaleName>& known_locales() {
  static const std::vector<LocaleName> names = [] {
    std::vector<LocaleName> out;
    std::set<std::string> seen;
    for (int32_t i = 0; i < uloc_countAvailable(); ++i) {
      const std::string id = uloc_getAvailable(i);
      const std::string tag = canonical_tag(id);
      // Lists only tags that find_locale would accept, and each of them once even if several ICU
      // ids lead to the same tag.
      if (locale_tag_problem(tag) || !seen.insert(tag).second) continue;
      icu::UnicodeString name;
      icu::Locale(id.c_str()).getDisplayName(icu::Locale::getEnglish(), name);
      out.push_back({tag, to_utf8(name)});
    }
    // Compares bytes, not by a language's sorting rules, so a name starting with an accented
    // letter comes after "Z".
    std::sort(out.begin(), out.end(),
              [](const LocaleName& a, const LocaleName& b) { return a.name < b.name; });
    return out;
  }();
  return names;
}

// Tries the locale's own grouping first and the Western one second. In en-IN, "12,34,567" is read
// by the first parser, while "1,234,567" is refused by it and read by the second.
std::optional<std::string> icu_parse_digits(const LocaleData& locale, std::size_t convention,
                                            std::u32string_view digits) {
  if (!locale.icu || convention >= locale.icu->parsers.size() || digits.empty()) {
    return std::nullopt;
  }
  const LocaleData::Icu::Parsers& parsers = locale.icu->parsers[convention];
  const icu::UnicodeString text = to_icu(digits);
  // Held until return, so parses in one locale wait for each other while other locales go on
  // undisturbed.
  std::lock_guard<std::mutex> lock(locale.icu->mutex);
  for (const icu::DecimalFormat* parser : {parsers.parser.get(), parsers.western_parser.get()}) {
    if (parser == nullptr) continue;
    icu::Formattable result;
    icu::ParsePosition position(0);
    parser->parse(text, result, position);
    // ICU also reports success for a prefix, so the end position must equal the text's length;
    // both are counted in UTF-16 units.
    if (position.getIndex() != text.length() || position.getErrorIndex() >= 0) continue;
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece decimal = result.getDecimalNumber(status);
    if (U_FAILURE(status) || decimal.empty()) continue;
    // Copied because the piece points into result, which is gone after this iteration.
    return std::string(decimal.data(), static_cast<std::size_t>(decimal.size()));
  }
  return std::nullopt;
}

// Uses the currency format only for a code of exactly three characters; any other length gets the
// plain number format. A code ICU rejects also ends there, so the caller then receives the number
// without a currency.
std::optional<std::string> format_in_locale(const LocaleData& locale, double value,
                                            std::string_view currency) {
  if (!std::isfinite(value) || !locale.icu) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString written;
  if (currency.size() == 3) {
    UChar code[4] = {};
    // Only three units are copied; the zeroed fourth one ends the string for CurrencyUnit.
    u_charsToUChars(std::string(currency).c_str(), code, 3);
    const icu::CurrencyUnit unit(code, status);
    if (U_SUCCESS(status)) {
      written = icu::number::NumberFormatter::withLocale(locale.icu->locale)
                    .unit(unit)
                    .formatDouble(value, status)
                    .toString(status);
    }
  }
  if (written.isEmpty() || U_FAILURE(status)) {
    // ICU calls do nothing when handed a failed status, so it must be reset before the second
    // attempt.
    status = U_ZERO_ERROR;
    written = locale.icu->number_format.formatDouble(value, status).toString(status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  return to_utf8(written);
}

std::u32string fold_text(std::u32string_view text) { return fold(to_icu(text)); }

// The macro comes from the ICU headers, so this is the version compiled against, not one asked of
// the library at run time.
std::string icu_version() { return U_ICU_VERSION; }

}  // namespace norvex
