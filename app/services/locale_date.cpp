/*
 * Turns free text into one calendar date or a reason why it holds none, and does the day
 * arithmetic for date checks. The text is stripped, folded, freed of an ISO time and cut into
 * tokens; weekday and time of day are then taken off before the remaining numbers and words are
 * assigned to day, month and year. The result is finally checked against the calendar and the
 * written weekday. The helpers report failure as a string, where an empty one means success, and
 * the first failure ends the reading.
 */
#include "app/services/locale_date.h"

#include <algorithm>
#include <vector>

#include "app/services/regex.h"
#include "app/utils/text.h"
#include "app/utils/time_format.h"

namespace norvex {
namespace {

// Compared with the length in code points after stripping and before folding, not with bytes.
constexpr std::size_t kMaxDateLength = 100;
// Two-digit years from this one on are 19xx, below it 20xx.
constexpr int kTwoDigitYearPivot = 69;
// Shortest start of a month name read as that month ("Sept", "janv").
constexpr std::size_t kMinMonthPrefix = 3;

// For reasons, which are written in English.
constexpr const char* kMonthNames[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
// Sunday is 0, the numbering that weekday_of returns and that the weekday arithmetic in read_date
// produces.
constexpr const char* kWeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so callers must have checked that it is 1 to 12.
int days_in_month(int year, int month) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

bool is_digit(char32_t c) { return is_unicode_digit(c); }
// Marks count as letters so that a name with separate combining accents stays one word.
bool is_letter(char32_t c) { return is_unicode_letter(c) || is_unicode_mark(c); }
int digit_value(char32_t c) { return unicode_digit_value(c); }

// For a number, the text holds just the digits: an ordinal ending or a date mark after them is
// consumed and survives only as a flag.
struct Token {
  enum Kind { number, word, punct } kind = punct;
  std::u32string text;
  bool spaced = false;  // white space stands before it
  // Numbers only:
  int value = 0;
  // Counts leading zeros, so "05" has two. The width, not the value, later tells a year from a
  // day.
  std::size_t digits = 0;
  bool ordinal = false;  // "12th", "1er"
  char field = 0;        // 'y', 'm' or 'd' when a mark follows it (年, 月, 日)
};

bool starts_with_at(std::u32string_view s, std::size_t at, std::u32string_view part) {
  // Needs `at` within the text, or the unsigned subtraction would wrap. An empty part matches
  // nothing, so a locale with an empty date mark does not mark every number.
  return !part.empty() && s.size() - at >= part.size() && s.compare(at, part.size(), part) == 0;
}

// Numbers, words and single punctuation characters of the folded text; the
// reason when a number mixes digit scripts or uses digits the locale does not.
std::string tokenize(std::u32string_view s, const LocaleData& locale, std::vector<Token>& out) {
  bool spaced = false;
  // Declared outside the loop, so the same variable goes into the digit checks of all numbers in
  // the text.
  char32_t zero = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    if (is_unicode_space(c)) {
      spaced = true;
      ++i;
      continue;
    }
    Token t;
    t.spaced = spaced;
    spaced = false;
    if (is_digit(c)) {
      t.kind = Token::number;
      std::size_t j = i;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (std::optional<std::string> problem = digit_script_problem(locale, s[j], zero)) {
          return std::move(*problem);
        }
        // Nine digits at most enter the value, which keeps it within an int. The count goes on, so
        // assign_parts can still refuse the number as too long.
        if (t.digits < 9) t.value = t.value * 10 + digit_value(s[j]);
        ++t.digits;
      }
      t.text = s.substr(i, j - i);
      for (const std::u32string& ending : locale.ordinal_endings) {
        // An ending counts only where the word stops: "12th" is an ordinal, but "12thx" becomes a
        // number followed by a word.
        if (starts_with_at(s, j, ending) &&
            (j + ending.size() == s.size() || !is_letter(s[j + ending.size()]))) {
          t.ordinal = true;
          j += ending.size();
          break;
        }
      }
      const std::pair<const std::u32string*, char> marks[] = {
          {&locale.year_mark, 'y'}, {&locale.month_mark, 'm'}, {&locale.day_mark, 'd'}};
      for (const auto& [mark, field] : marks) {
        // The marks are letters themselves. Taking them here keeps them from becoming words that
        // assign_parts would look up as month names.
        if (!t.ordinal && starts_with_at(s, j, *mark)) {
          t.field = field;
          j += mark->size();
          break;
        }
      }
      i = j;
    } else if (is_letter(c)) {
      t.kind = Token::word;
      std::size_t j = i;
      while (j < s.size() && is_letter(s[j])) ++j;
      t.text = s.substr(i, j - i);
      i = j;
    } else {
      t.kind = Token::punct;
      // Punctuation is exactly one character, which is why is_punct and assign_parts may read
      // text[0].
      t.text = std::u32string(1, c);
      ++i;
    }
    out.push_back(std::move(t));
  }
  return "";
}

// Compares exactly, so a name matches only if it is in the same folded form as the text.
bool is_word(const Token& t, const std::vector<std::u32string>& names) {
  return t.kind == Token::word && std::find(names.begin(), names.end(), t.text) != names.end();
}

// The month (0 to 11) a word names: one of its names, or the start (three
// letters at least) of exactly one month's names. -1 for none, -2 when the
// word could be several months.
int month_of(const std::u32string& word, const LocaleData& locale) {
  int found = -1;
  for (int m = 0; m < 12; ++m) {
    for (const std::u32string& name : locale.month_names[static_cast<std::size_t>(m)]) {
      if (name == word) {
        if (found >= 0 && found != m) return -2;
        found = m;
      }
    }
  }
  // Whole names are settled before beginnings are tried, so a short name that also begins another
  // month's name is not ambiguous.
  if (found >= 0 || word.size() < kMinMonthPrefix) return found;
  for (int m = 0; m < 12; ++m) {
    for (const std::u32string& name : locale.month_names[static_cast<std::size_t>(m)]) {
      if (name.size() > word.size() && name.compare(0, word.size(), word) == 0) {
        // Several names of one month may share the beginning; only a second month makes it
        // ambiguous, as "jui" does with juin and juillet.
        if (found >= 0 && found != m) return -2;
        found = m;
      }
    }
  }
  return found;
}

// Accepts whole names from the locale's lists and, unlike month_of, no beginnings of names.
int weekday_of(const Token& t, const LocaleData& locale) {
  if (t.kind != Token::word) return -1;
  for (int d = 0; d < 7; ++d) {
    if (is_word(t, locale.weekday_names[static_cast<std::size_t>(d)])) return d;
  }
  return -1;
}

bool is_punct(const Token& t, char32_t c) { return t.kind == Token::punct && t.text[0] == c; }

// Removes a time of day ("10:30", "10:30:15 pm") that ends the tokens after
// white space or a comma. The reason when it is no time of day.
std::string drop_time(std::vector<Token>& tokens, const LocaleData& locale) {
  // An empty result means either that a time was cut off or that nothing shaped like one was
  // found. In the second case the tokens stay as they are, and assign_parts refuses the colon.
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
    if (!is_punct(tokens[i], U':') || tokens[i - 1].kind != Token::number) continue;
    const std::size_t start = i - 1;
    // The time must stand apart from the date: "12.05.2024 10:30" and "12.05.2024,10:30" qualify.
    if (!tokens[start].spaced && !(start > 0 && is_punct(tokens[start - 1], U','))) return "";
    std::size_t j = start;
    int parts[3] = {0, 0, 0};
    int count = 0;
    while (j < tokens.size() && tokens[j].kind == Token::number && count < 3 &&
           tokens[j].digits <= 2 && !tokens[j].ordinal && tokens[j].field == 0) {
      parts[count++] = tokens[j].value;
      ++j;
      if (j < tokens.size() && is_punct(tokens[j], U':') && count < 3) {
        ++j;
      } else {
        break;
      }
    }
    if (count < 2) return "";
    if (j < tokens.size() && is_word(tokens[j], locale.am_pm)) ++j;
    // "a.m." folds to words and points.
    while (j < tokens.size() && (is_punct(tokens[j], U'.') || is_word(tokens[j], locale.am_pm))) {
      ++j;
    }
    // Only a time that reaches the end of the text may be cut, since the resize below drops
    // everything from its start on.
    if (j != tokens.size()) return "";
    if (parts[0] > 24 || parts[1] > 59 || parts[2] > 59) return "not a time of day after the date";
    std::size_t cut = start;
    // The comma goes with the time. Left behind in "12.05.2024, 10:30", it would be refused as
    // punctuation after the date.
    if (cut > 0 && is_punct(tokens[cut - 1], U',')) --cut;
    tokens.resize(cut);
    return "";
  }
  return "";
}

// The pointers refer to elements of the token vector given to assign_parts, so that vector must
// not change until read_date has used them. The month name and the weekday count from 0, with -1
// for none.
struct Parts {
  const Token* day = nullptr;
  const Token* month = nullptr;  // a number, or nothing when a month name was written
  const Token* year = nullptr;
  int month_name = -1;
  int weekday = -1;
};

std::string year_of(const Token& t, int& year) {
  // Four digits are taken as they stand, so "0099" is the year 99. Two digits go through the
  // pivot: 24 becomes 2024 and 99 becomes 1999.
  if (t.digits == 4) {
    year = t.value;
  } else if (t.digits == 2) {
    year = t.value >= kTwoDigitYearPivot ? 1900 + t.value : 2000 + t.value;
  } else {
    return "a year of " + std::to_string(t.digits) + (t.digits == 1 ? " digit" : " digits");
  }
  if (year == 0) return "year 0 does not exist";
  return "";
}

std::string quoted(const std::u32string& text) { return "'" + to_utf8(text) + "'"; }

// Day, month and year of the tokens (weekday and time already taken off).
std::string assign_parts(const std::vector<Token>& tokens, const LocaleData& locale, Parts& p) {
  // On an empty result, p.day and p.year are set and the month is in p.month or p.month_name;
  // read_date dereferences them on that promise. Dates with a month name or marks are settled
  // first, purely numeric ones after that.
  std::vector<const Token*> numbers;
  std::vector<const Token*> separators;  // punctuation between the numbers, in order
  for (const Token& t : tokens) {
    if (t.kind == Token::number) {
      if (t.digits > 4) return "too many digits for a date";
      numbers.push_back(&t);
    } else if (t.kind == Token::word) {
      // Filler words are skipped before the month lookup, which would refuse them.
      if (is_word(t, locale.date_words)) continue;
      const int m = month_of(t.text, locale);
      if (m == -2) return quoted(t.text) + " could be more than one month";
      if (m == -1) return quoted(t.text) + " is not part of a date";
      if (p.month_name >= 0) return "two month names";
      p.month_name = m;
    } else {
      const char32_t c = t.text[0];
      if (c != U'/' && c != U'-' && c != U'.' && c != U',' && c != U'\'') {
        return quoted(t.text) + " is not part of a date";
      }
      // Punctuation before the first number, as in "Jan. 12, 2024", is checked but not kept. The
      // kept ones matter only to numeric dates.
      if (!numbers.empty()) separators.push_back(&t);
    }
  }
  // Numbers marked 年, 月, 日 say what they are.
  for (const Token* n : numbers) {
    if (n->field == 'y') p.year = n;
    if (n->field == 'm') p.month = n;
    if (n->field == 'd') p.day = n;
  }
  const bool marked = p.year != nullptr || p.month != nullptr || p.day != nullptr;

  if (p.month_name >= 0 || (marked && p.month != nullptr && numbers.size() <= 3)) {
    if (marked) {
      if (p.month != nullptr && p.month_name >= 0) return "two months";
      if (p.day == nullptr) return "no day";
      if (p.year == nullptr) return "no year";
      // A month name leaves two numbers and a month mark three, so an additional unmarked number
      // is caught here.
      if (numbers.size() != (p.month != nullptr ? 3u : 2u)) return "more numbers than a date holds";
      return "";
    }
    if (numbers.empty()) return "no day";
    // A single number is judged by its width: "Mai 2024" lacks the day, "12. Mai" the year.
    if (numbers.size() == 1) return numbers[0]->digits >= 3 ? "no day" : "no year";
    if (numbers.size() > 2) return "more numbers than a date holds";
    const Token* a = numbers[0];
    const Token* b = numbers[1];
    if (a->ordinal && b->ordinal) return "two ordinal numbers";
    if (a->ordinal || b->ordinal) {
      // An ordinal can only be the day, so it decides before width and locale do.
      p.day = a->ordinal ? a : b;
      p.year = a->ordinal ? b : a;
    } else if ((a->digits >= 3) != (b->digits >= 3)) {
      // In "May 12, 2024" the number with three or more digits is the year, wherever it stands.
      p.year = a->digits >= 3 ? a : b;
      p.day = a->digits >= 3 ? b : a;
    } else if (a->digits >= 3) {
      return "no day";
    } else {
      // Both numbers are short, as in "12 May 24", so the locale's habit decides.
      p.year = locale.year_before_day ? a : b;
      p.day = locale.year_before_day ? b : a;
    }
    return "";
  }

  if (marked) return "not a whole date";
  if (numbers.size() < 2) return "no date";
  if (numbers.size() == 2) return "no year";
  if (numbers.size() > 3) return "more numbers than a date holds";
  for (const Token* n : numbers) {
    if (n->ordinal) return "an ordinal number in a numeric date";
  }
  // One separator between the numbers, the same twice; a full stop may end it.
  std::vector<const Token*> between;
  for (const Token* s : separators) {
    // All these pointers lead into the same vector, so comparing them compares positions in the
    // text.
    if (s > numbers[2]) {
      if (s->text[0] != U'.' || s != &tokens.back()) return quoted(s->text) + " after the date";
      continue;
    }
    between.push_back(s);
  }
  if (between.size() != 2 || between[0] < numbers[0] || between[0] > numbers[1] ||
      between[1] < numbers[1]) {
    return "numbers without date separators";
  }
  const char32_t separator = between[0]->text[0];
  // The loop above lets these two through for dates with a month name, such as "May 12, 2024"; in
  // a numeric date they separate nothing.
  if (separator == U',' || separator == U'\'')
    return quoted(between[0]->text) + " between day, month and year";
  if (between[1]->text[0] != separator) return "two kinds of date separator";

  std::string order = locale.numeric_order;
  // A four-digit first number overrides the locale, so "2024-5-12" is 12 May in de-DE too.
  if (numbers[0]->digits == 4) {
    order = "ymd";  // year first is always year, month, day
  } else if (numbers[0]->digits == 3) {
    return "a year of 3 digits";
  } else if (order.empty()) {
    // No locale: only numbers that cannot be a month say which is the day.
    const int a = numbers[0]->value;
    const int b = numbers[1]->value;
    // Without a locale, "13/05/2024" must be day first and "05/13/2024" month first.
    if (a > 12 && b <= 12) {
      order = "dmy";
    } else if (b > 12 && a <= 12) {
      order = "mdy";
    } else if (a == b || a > 12) {
      // Equal numbers give the same date in either order. If both exceed 12, any order does,
      // because read_date then refuses the month.
      order = "dmy";
    } else {
      return "the day could be either number: the date needs a locale";
    }
  } else if (order[0] == 'y' && numbers[2]->digits == 4) {
    // Such a locale gives no order for a date that ends in the year, so "12/05/2024" is refused
    // instead of guessed.
    return "not in " + locale.tag + "'s order of year, month and day";
  }
  // With "dmy", 12.05.2024 gives day 12, month 5 and year 2024.
  for (std::size_t k = 0; k < 3; ++k) {
    if (order[k] == 'd') p.day = numbers[k];
    if (order[k] == 'm') p.month = numbers[k];
    if (order[k] == 'y') p.year = numbers[k];
  }
  return "";
}

// ASCII only, since ascii_number gets the value by subtracting U'0'.
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The ASCII digits of `s` from `at` on, at least `min` and at most `max` of
// them, as a number; -1 when there are fewer. `at` moves past them.
int ascii_number(std::u32string_view s, std::size_t& at, std::size_t min, std::size_t max) {
  // Reading stops at `max` and leaves further digits to the caller. No caller asks for more than
  // nine, so the value fits an int.
  std::size_t n = 0;
  int value = 0;
  while (at < s.size() && n < max && is_ascii_digit(s[at])) {
    value = value * 10 + static_cast<int>(s[at] - U'0');
    ++at;
    ++n;
  }
  return n >= min ? value : -1;
}

// An ISO 8601 date and time ("2024-05-12t10:30:00z" folded): the date alone,
// or the reason when what follows the "t" is no time of day (hours, minutes,
// seconds with a fraction, "z" or an offset). Other texts are left as they
// are.
std::string drop_iso_time(std::u32string& s) {
  // Expects folded text, hence the small "t" and "z". The first three checks return without
  // touching `s`, so a text of another shape goes on to tokenize unchanged.
  std::size_t at = 0;
  if (ascii_number(s, at, 4, 4) < 0 || at >= s.size() || s[at] != U'-') return "";
  ++at;
  if (ascii_number(s, at, 1, 2) < 0 || at >= s.size() || s[at] != U'-') return "";
  ++at;
  if (ascii_number(s, at, 1, 2) < 0 || at >= s.size() || s[at] != U't') return "";
  // For "2024-05-12t10:30:00z" this is 10, the index of the "t"; the final resize keeps the ten
  // characters before it.
  const std::size_t date_end = at++;
  const char* const kNoTime = "not a time of day after the date";
  const int hours = ascii_number(s, at, 2, 2);
  if (hours < 0 || at >= s.size() || s[at] != U':') return kNoTime;
  ++at;
  const int minutes = ascii_number(s, at, 2, 2);
  int seconds = 0;
  if (minutes < 0) return kNoTime;
  if (at < s.size() && s[at] == U':') {
    ++at;
    seconds = ascii_number(s, at, 2, 2);
    if (seconds < 0) return kNoTime;
    if (at < s.size() && (s[at] == U'.' || s[at] == U',')) {
      ++at;
      // The fraction is checked for form and its value dropped. A tenth digit would remain and
      // fail the end check below.
      if (ascii_number(s, at, 1, 9) < 0) return kNoTime;
    }
  }
  if (at < s.size() && s[at] == U'z') {
    ++at;
  } else if (at < s.size() && (s[at] == U'+' || s[at] == U'-')) {
    ++at;
    // Reads "+02", "+0200" and "+02:00". The offset does not shift the date, which stays the day
    // as written.
    if (ascii_number(s, at, 2, 2) < 0) return kNoTime;
    if (at < s.size() && s[at] == U':') ++at;
    if (at < s.size() && ascii_number(s, at, 2, 2) < 0) return kNoTime;
  }
  // Seconds may be 60, as in the leap second 23:59:60, while drop_time stops at 59.
  if (at != s.size() || hours > 24 || minutes > 59 || seconds > 60) return kNoTime;
  s.resize(date_end);
  return "";
}

DateReading unreadable(std::string reason) {
  DateReading r;
  r.reason = std::move(reason);
  return r;
}

std::string day_and_month(int day, int month) {
  return std::to_string(day) + " " + kMonthNames[month - 1];
}

}  // namespace

DateReading read_date(std::string_view text, const LocaleData& locale) {
  if (!is_strict_utf8(text)) return unreadable("not valid UTF-8 text");
  const std::u32string raw = strip(std::u32string_view(to_u32(text)));
  if (raw.empty()) return unreadable("no date");
  if (raw.size() > kMaxDateLength) return unreadable("too long to be one date");
  std::u32string s = fold_text(raw);
  if (std::string problem = drop_iso_time(s); !problem.empty()) return unreadable(problem);

  std::vector<Token> tokens;
  if (std::string problem = tokenize(s, locale, tokens); !problem.empty()) {
    return unreadable(problem);
  }
  Parts p;
  // A weekday may open the date ("Montag, 12. Mai 2024") or close it.
  if (!tokens.empty() && (p.weekday = weekday_of(tokens.front(), locale)) >= 0) {
    // Erasing tokens is still possible here, because Parts gets its pointers into the vector only
    // in assign_parts.
    tokens.erase(tokens.begin());
    if (!tokens.empty() && (is_punct(tokens.front(), U',') || is_punct(tokens.front(), U'.'))) {
      tokens.erase(tokens.begin());
    }
  }
  // The time must go before a closing weekday is looked for: in "12 May 2024 Sunday 10:30" the
  // weekday is last only after the cut.
  if (std::string problem = drop_time(tokens, locale); !problem.empty()) return unreadable(problem);
  // A weekday in parentheses after the date ("2024年5月12日(日)").
  if (tokens.size() >= 3 && is_punct(tokens.back(), U')') &&
      is_punct(tokens[tokens.size() - 3], U'(') &&
      weekday_of(tokens[tokens.size() - 2], locale) >= 0) {
    // Only the closing parenthesis goes here. That makes the weekday the last token, and the next
    // block removes it together with the opening one.
    tokens.pop_back();
  }
  // Tried only if no weekday opened the date; otherwise a second one stays among the tokens for
  // assign_parts to judge.
  if (p.weekday < 0 && !tokens.empty() && (p.weekday = weekday_of(tokens.back(), locale)) >= 0) {
    tokens.pop_back();
    while (!tokens.empty() && (is_punct(tokens.back(), U',') || is_punct(tokens.back(), U'('))) {
      tokens.pop_back();
    }
  }
  if (tokens.empty()) return unreadable("no date");
  if (std::string problem = assign_parts(tokens, locale, p); !problem.empty()) {
    return unreadable(problem);
  }

  CalendarDate d;
  if (std::string problem = year_of(*p.year, d.year); !problem.empty()) return unreadable(problem);
  d.month = p.month_name >= 0 ? p.month_name + 1 : p.month->value;
  if (p.month != nullptr && p.month->digits > 2) d.month = 100;  // "month 123" is no month
  d.day = p.day->digits > 2 ? 100 : p.day->value;
  if (d.month < 1 || d.month > 12)
    return unreadable("month " + std::to_string(d.month) + " does not exist");
  if (d.day < 1 || d.day > 31)
    return unreadable("day " + std::to_string(d.day) + " does not exist");
  // Comes after the range checks, because days_in_month indexes its table by the month.
  if (d.day > days_in_month(d.year, d.month)) {
    // Only 29 February depends on the year, so the year is named here and left out of "31 February
    // does not exist".
    if (d.month == 2 && d.day == 29) {
      return unreadable("29 February " + std::to_string(d.year) + " does not exist");
    }
    return unreadable(day_and_month(d.day, d.month) + " does not exist");
  }
  if (p.weekday >= 0) {
    // 1970-01-01 was a Thursday.
    const std::int64_t n = day_number(d);
    const int weekday = static_cast<int>(((n % 7) + 7 + 4) % 7);
    if (weekday != p.weekday) {
      return unreadable(day_and_month(d.day, d.month) + " " + std::to_string(d.year) + " is a " +
                        kWeekdayNames[weekday] + ", not a " + kWeekdayNames[p.weekday]);
    }
  }
  DateReading r;
  r.date = d;
  return r;
}

DateReading read_date(std::string_view text, std::string_view locale_tag) {
  const std::shared_ptr<const LocaleData> locale = find_locale(locale_tag);
  if (!locale) return unreadable(locale_tag_problem(locale_tag).value_or("unknown locale"));
  return read_date(text, *locale);
}

const LocaleData& neutral_date_locale() {
  // Built once, on the first call, from a copy of the English data, which must therefore be found.
  // The cleared order is the signal by which assign_parts knows that no locale was given.
  static const LocaleData neutral = [] {
    LocaleData data = *find_locale("en");
    data.tag = "no locale";
    data.numeric_order.clear();
    return data;
  }();
  return neutral;
}

std::string iso_date(const CalendarDate& date) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", date.year, date.month, date.day);
  return buffer;
}

// Howard Hinnant's days_from_civil and civil_from_days.
std::int64_t day_number(const CalendarDate& date) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  // Subtracting 399 makes the division round down for negative years, which keeps yoe within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (date.month + 9) % 12;
  // The fraction gives the days before month mp, counted from March: 0, 31, 61, 92. For 12 May, mp
  // is 2 and doy is 61 + 11 = 72.
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves the zero point from 1 March of year 0 to
  // 1970-01-01. For 2024-05-12: 5 * 146097 + 8838 - 719468 = 19855.
  return era * 146097 + doe - 719468;
}

CalendarDate date_of_day_number(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The divisions take out the leap days, so that 365 divides evenly into years: for doe 8838,
  // (8838 - 6) / 365 gives 24.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CalendarDate d;
  d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the year before, so they get it back here.
  d.year = static_cast<int>(yoe + era * 400 + (d.month <= 2 ? 1 : 0));
  return d;
}

CalendarDate today_local() {
  // All three fields come from one clock reading, so midnight cannot mix two days.
  const WallClock w = local_wall_clock(now());
  return CalendarDate{w.year, w.month, w.day};
}

std::optional<CalendarDate> resolve_date_bound(std::string_view bound, const CalendarDate& today) {
  const std::string text = strip(bound);
  static const Regex iso(R"(^(\d{4})-(\d{2})-(\d{2})$)");
  static const Regex relative(R"(^today\s*(?:([+-])\s*(\d{1,5}))?$)", {.ignore_case = true});
  // Refused before matching, so the digits that reach stoi and stoll are ASCII.
  if (!is_ascii(text)) return std::nullopt;
  if (const auto m = iso.search(text)) {
    CalendarDate d{std::stoi(std::string(m->view(text, 1))),
                   std::stoi(std::string(m->view(text, 2))),
                   std::stoi(std::string(m->view(text, 3)))};
    // The month is tested before days_in_month uses it as an index.
    if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 ||
        d.day > days_in_month(d.year, d.month)) {
      return std::nullopt;
    }
    return d;
  }
  if (const auto m = relative.search(text)) {
    std::int64_t offset = 0;
    // Absent for a plain "today", which keeps the offset 0. The pattern's five digits limit the
    // offset to 99999 days either way.
    if (m->has(2)) {
      offset = std::stoll(std::string(m->view(text, 2)));
      if (m->view(text, 1) == "-") offset = -offset;
    }
    return date_of_day_number(day_number(today) + offset);
  }
  return std::nullopt;
}

}  // namespace norvex
