// Dates read the way a locale writes them: numeric dates in the locale's
// order of day, month and year ("12.05.2024" in de-DE, "05/12/2024" in
// en-US), year-first dates always ("2024-05-12"), month names and
// abbreviations in the locale's language from ICU's data ("12. Mai 2024",
// "1er mars 2024", "12 de mayo de 2024", "2024年5月12日", "May 12th, 2024"),
// two-digit years, an optional weekday and time of day.
//
// Like the amount reader it never gives a wrong date: a text that is not
// exactly one real date is unreadable, with the reason in words ("31 February
// does not exist", "month 13 does not exist"). Also the calendar arithmetic
// the date checks need. Stateless and thread-safe; never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/locale_data.h"

namespace norvex {

// A day of the proleptic Gregorian calendar.
struct CalendarDate {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to the month's length
  bool operator==(const CalendarDate&) const = default;
};

struct DateReading {
  std::optional<CalendarDate> date;  // nothing when unreadable
  std::string reason;                // why there is no date; "" when there is one
};

// The date `text` holds in `locale`. A two-digit year is 19xx from 69 on and
// 20xx below (as POSIX reads %y); an empty text is unreadable ("no date").
DateReading read_date(std::string_view text, const LocaleData& locale);
// The same for a locale tag; an unusable tag is unreadable with its problem.
DateReading read_date(std::string_view text, std::string_view locale_tag);

// The reading of dates when no locale is given: year-first and English month
// names as always, and numeric dates only where the numbers leave no doubt
// which is the day ("13/05/2024", "05/05/2024"; "05/12/2024" is unreadable).
const LocaleData& neutral_date_locale();

// "2024-05-12".
std::string iso_date(const CalendarDate& date);
// Days since 1970-01-01 (negative before), and back.
std::int64_t day_number(const CalendarDate& date);
CalendarDate date_of_day_number(std::int64_t days);
// The computer's local date now.
CalendarDate today_local();

// A bound of a date check: an ISO date ("2024-01-31") or "today" with an
// optional offset in days ("today", "today-30", "today + 7"), relative to
// `today`. Nothing for anything else.
std::optional<CalendarDate> resolve_date_bound(std::string_view bound, const CalendarDate& today);

}  // namespace norvex
