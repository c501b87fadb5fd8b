/*
 * Runs the date reader over tables of texts, each with the ISO date it should give or a mark that
 * it should be refused. Further tables pin the exact wording of reasons, the reading without a
 * locale and the bounds of date checks. The calendar arithmetic is tested by known distances and
 * by converting day numbers there and back. Month names, orders and filler words come from the
 * locale data, so a failing row may point there as well as to the reader.
 */
#include "app/services/locale_date.h"

#include <gtest/gtest.h>

#include <string>

namespace norvex {
namespace {

// Stands in the column of expected dates. It is compared as a std::string, by content and not by
// pointer.
constexpr const char* kUnreadable = "unreadable";

// Each row is the day a reader of a document from that locale takes the text
// to mean, or unreadable where the text is no real date or could be another.
TEST(ReadDate, ReadsWhatTheLocaleMeansAndNothingElse) {
  struct Case {
    const char* locale;
    const char* text;
    const char* iso;
  };
  // The same text may appear under several locales with different results: "05/12/2024" is 12 May
  // in en-US, 5 December in en-GB and refused in sv-SE. In "24/05/12" for ja-JP the first number
  // is the year because the locale's order starts with it, and 24 then becomes 2024. The refused
  // amount "1.234,56" has three numbers like a date, but two different separators.
  const Case cases[] = {
      // numeric dates in the locale's order
      {"en-US", "05/12/2024", "2024-05-12"},
      {"en-US", "5/12/24", "2024-05-12"},
      {"en-GB", "05/12/2024", "2024-12-05"},
      {"en-IN", "12/05/2024", "2024-05-12"},
      {"de-DE", "12.05.2024", "2024-05-12"},
      {"de-DE", "12.5.24", "2024-05-12"},
      {"de-AT", "01.03.99", "1999-03-01"},
      {"de-CH", "31.12.2023", "2023-12-31"},
      {"fr-FR", "12/05/2024", "2024-05-12"},
      {"it-IT", "12/05/2024", "2024-05-12"},
      {"es-ES", "12/5/24", "2024-05-12"},
      {"nl-NL", "12-05-2024", "2024-05-12"},
      {"pl-PL", "12.05.2024", "2024-05-12"},
      {"ja-JP", "2024/05/12", "2024-05-12"},
      {"ja-JP", "24/05/12", "2024-05-12"},
      // year first is always year, month, day
      {"en-US", "2024-05-12", "2024-05-12"},
      {"sv-SE", "2024-05-12", "2024-05-12"},
      {"de-DE", "2024-5-12", "2024-05-12"},
      // month names and abbreviations in the locale's language
      {"en-US", "May 12, 2024", "2024-05-12"},
      {"en-US", "May 12th, 2024", "2024-05-12"},
      {"en-GB", "12th May 2024", "2024-05-12"},
      {"en-GB", "3rd Sept 2024", "2024-09-03"},
      {"en-IN", "12-May-2024", "2024-05-12"},
      {"de-DE", "12. Mai 2024", "2024-05-12"},
      {"de-DE", "1. M\u00E4rz 2024", "2024-03-01"},
      {"de-DE", "12. Jan. 2024", "2024-01-12"},
      {"de-AT", "3. J\u00E4nner 2024", "2024-01-03"},
      // a region's own names, and its language's as well
      {"de-AT", "3. Januar 2024", "2024-01-03"},
      {"de-AT", "3. J\u00E4n. 2024", "2024-01-03"},
      {"fr-FR", "1er mars 2024", "2024-03-01"},
      {"fr-FR", "2 f\u00E9vr. 2024", "2024-02-02"},
      {"fr-CH", "12 mai 2024", "2024-05-12"},
      {"es-ES", "12 de mayo de 2024", "2024-05-12"},
      {"it-IT", "1\u00BA maggio 2024", "2024-05-01"},
      {"nl-NL", "12 mei 2024", "2024-05-12"},
      {"pl-PL", "12 maja 2024", "2024-05-12"},
      {"sv-SE", "12 maj 2024", "2024-05-12"},
      {"ja-JP", "2024\u5E745\u670812\u65E5", "2024-05-12"},
      {"ja-JP", "\uFF12\uFF10\uFF12\uFF14\u5E74\uFF15\u6708\uFF11\uFF12\u65E5", "2024-05-12"},
      // a weekday that agrees, and a time of day, are read past
      {"de-DE", "Montag, 13. Mai 2024", "2024-05-13"},
      {"en-US", "Monday, May 13, 2024", "2024-05-13"},
      {"de-DE", "12.05.2024 10:30", "2024-05-12"},
      {"en-US", "05/12/2024 10:30 pm", "2024-05-12"},
      // the words letters put around a date, and a weekday in parentheses
      {"de-DE", "Montag, den 13. Mai 2024", "2024-05-13"},
      {"de-DE", "12.05.2024, 10:30 Uhr", "2024-05-12"},
      {"fr-FR", "le 12 mai 2024", "2024-05-12"},
      {"sv-SE", "den 13 maj 2024", "2024-05-13"},
      {"pl-PL", "12 maja 2024 r.", "2024-05-12"},
      {"pl-PL", "12.05.2024 r.", "2024-05-12"},
      {"pl-PL", "12 maja 2024 roku", "2024-05-12"},
      {"it-IT", "1\u00B0 maggio 2024", "2024-05-01"},  // a degree sign for the ordinal
      {"es-ES", "1\u00BA de mayo de 2024", "2024-05-01"},
      {"ja-JP", "2024\u5E745\u670812\u65E5(\u65E5)", "2024-05-12"},
      {"ja-JP", "2024\u5E745\u670812\u65E5\uFF08\u65E5\uFF09", "2024-05-12"},
      {"ja-JP", "2024/5/13 (\u6708)", "2024-05-13"},
      {"ja-JP", "2024\u5E745\u670812\u65E5(\u6708)", kUnreadable},  // the 12th is a Sunday
      {"en-US", "2024-05-12T10:30:00Z", "2024-05-12"},
      {"de-DE", "2024-05-12T10:30:00+02:00", "2024-05-12"},
      {"en-US", "2024-05-12T25:30", kUnreadable},
      // leap days
      {"de-DE", "29.02.2024", "2024-02-29"},
      {"en-US", "02/29/2000", "2000-02-29"},
      // impossible or ambiguous dates
      {"de-DE", "31.02.2024", kUnreadable},
      {"de-DE", "29.02.2023", kUnreadable},
      {"en-US", "02/29/1900", kUnreadable},
      {"de-DE", "12.13.2024", kUnreadable},
      {"en-US", "13/05/2024", kUnreadable},  // month 13 in month-day-year
      {"de-DE", "00.05.2024", kUnreadable},
      {"ja-JP", "12/05/2024", kUnreadable},  // not in year-month-day order
      {"sv-SE", "12/05/2024", kUnreadable},
      {"de-DE", "12.05/2024", kUnreadable},
      {"de-DE", "12. Mai", kUnreadable},
      {"de-DE", "Mai 2024", kUnreadable},
      {"de-DE", "12.05", kUnreadable},
      {"de-DE", "Montag, 12. Mai 2024", kUnreadable},  // 12 May 2024 is a Sunday
      {"fr-FR", "12 jui 2024", kUnreadable},           // juin or juillet
      {"en-US", "12 Maybe 2024", kUnreadable},
      {"de-DE", "1.234,56", kUnreadable},
      {"de-DE", "12.05.202", kUnreadable},
      {"en-US", "May 12, 2024 and May 13, 2024", kUnreadable},
      {"en-US", "", kUnreadable},
  };
  int count = 0;
  for (const Case& c : cases) {
    // Names the locale too, since a text alone does not identify its row.
    SCOPED_TRACE(std::string(c.locale) + " [" + c.text + "]");
    ++count;
    // The explicit string_view selects the overload that looks the locale up by its tag.
    const DateReading r = read_date(c.text, std::string_view(c.locale));
    if (std::string(c.iso) == kUnreadable) {
      // The message is evaluated only when the check fails, and then there is a date to
      // dereference.
      EXPECT_FALSE(r.date.has_value()) << "read as " << iso_date(*r.date);
      // A refusal without a reason would break the promise of DateReading, so it is checked for
      // each refused row.
      EXPECT_FALSE(r.reason.empty());
      continue;
    }
    // ASSERT, because the next line dereferences the date. A failure here ends the whole test, and
    // the rows after it are not run.
    ASSERT_TRUE(r.date.has_value()) << r.reason;
    EXPECT_EQ(iso_date(*r.date), c.iso);
  }
  // Fails if the table shrinks below thirty rows, so that the loop cannot pass by checking little
  // or nothing.
  EXPECT_GE(count, 30);
}

TEST(ReadDate, SaysWhyADateIsUnreadable) {
  struct Case {
    const char* locale;
    const char* text;
    const char* reason;
  };
  // The rows reach different stages: "25:00" fails while the time is taken off, "12 jui 2024" in
  // the month lookup, "12.05/2024" at the separators, and "31.02.2024" only against the calendar.
  // "12.13.2024" shows that day and month are not swapped to rescue a date. These strings are
  // compared whole, so rewording a reason means changing its row too.
  const Case cases[] = {
      {"de-DE", "31.02.2024", "31 February does not exist"},
      {"de-DE", "29.02.2023", "29 February 2023 does not exist"},
      {"de-DE", "12.13.2024", "month 13 does not exist"},
      {"de-DE", "32.01.2024", "day 32 does not exist"},
      {"de-DE", "Montag, 12. Mai 2024", "12 May 2024 is a Sunday, not a Monday"},
      {"de-DE", "12. Mai", "no year"},
      {"de-DE", "12.05/2024", "two kinds of date separator"},
      {"fr-FR", "12 jui 2024", "'jui' could be more than one month"},
      {"sv-SE", "12/05/2024", "not in sv-SE's order of year, month and day"},
      {"de-DE", "12.05.202", "a year of 3 digits"},
      {"de-DE", "12.05.2024 25:00", "not a time of day after the date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " [" + c.text + "]");
    EXPECT_EQ(read_date(c.text, std::string_view(c.locale)).reason, c.reason);
  }
}

TEST(ReadDate, WithoutALocaleReadsOnlyDatesThatLeaveNoDoubt) {
  struct Case {
    const char* text;
    const char* iso;  // nullptr: unreadable
  };
  // "05.05.2024" is readable because both orders give the same day. "13/13/2024" is not ambiguous
  // but impossible, as neither number can be a month.
  const Case cases[] = {
      {"2024-05-12", "2024-05-12"}, {"13/05/2024", "2024-05-13"},  {"05/13/2024", "2024-05-13"},
      {"05.05.2024", "2024-05-05"}, {"12 May 2024", "2024-05-12"}, {"May 12, 2024", "2024-05-12"},
      {"05/12/2024", nullptr},      {"13/13/2024", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DateReading r = read_date(c.text, neutral_date_locale());
    if (c.iso == nullptr) {
      EXPECT_FALSE(r.date.has_value());
    } else {
      ASSERT_TRUE(r.date.has_value()) << r.reason;
      EXPECT_EQ(iso_date(*r.date), c.iso);
    }
  }
  // Pins the reason for a date that is real in either order and lacks just the locale to choose
  // one.
  EXPECT_EQ(read_date("05/12/2024", neutral_date_locale()).reason,
            "the day could be either number: the date needs a locale");
}

TEST(ReadDate, TwoDigitYearsTurnAtSixtyNine) {
  // The two years on either side of the pivot: 68 is added to 2000, 69 to 1900.
  EXPECT_EQ(iso_date(*read_date("01.01.68", std::string_view("de-DE")).date), "2068-01-01");
  EXPECT_EQ(iso_date(*read_date("01.01.69", std::string_view("de-DE")).date), "1969-01-01");
}

TEST(DayNumber, CountsDaysAcrossCenturiesAndBack) {
  // Fixes the zero point, which the differences and round trips below would not notice if it
  // moved.
  EXPECT_EQ(day_number({1970, 1, 1}), 0);
  EXPECT_EQ(day_number({2000, 3, 1}) - day_number({2000, 2, 28}), 2);  // 2000 is a leap year
  EXPECT_EQ(day_number({1900, 3, 1}) - day_number({1900, 2, 28}), 1);  // 1900 is not
  EXPECT_EQ(day_number({1969, 12, 31}), -1);
  // -800000 lies before year 0 and so takes the branches for negative eras in both functions.
  // 19855 is 2024-05-12, and 2932896 is 9999-12-31, the last day with a four-digit year.
  for (std::int64_t n : {-800000, -1, 0, 19855, 2932896}) {
    EXPECT_EQ(day_number(date_of_day_number(n)), n);
  }
}

TEST(ResolveDateBound, ReadsIsoDatesAndTodayWithAnOffset) {
  // A fixed day makes the results independent of the clock. Being the day after a leap day, it
  // turns "today-1" into 29 February, and it takes 366 days to get back to 2023-03-01.
  const CalendarDate today{2024, 3, 1};
  struct Case {
    const char* bound;
    const char* iso;  // nullptr: not a bound
  };
  // Blanks around the bound and around the sign are accepted, and so is any letter case.
  // "01.02.2024" is refused because a bound has no locale that could give the order of its
  // numbers.
  const Case cases[] = {
      {"2024-01-31", "2024-01-31"},
      {"today", "2024-03-01"},
      {"TODAY", "2024-03-01"},
      {"today-1", "2024-02-29"},
      {"today + 30", "2024-03-31"},
      {" today -366 ", "2023-03-01"},
      {"2024-02-30", nullptr},
      {"tomorrow", nullptr},
      {"today*2", nullptr},
      {"01.02.2024", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    const std::optional<CalendarDate> d = resolve_date_bound(c.bound, today);
    if (c.iso == nullptr) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(iso_date(*d), c.iso);
    }
  }
}

}  // namespace
}  // namespace norvex
