// Clock readings and their text forms. UTC and local time are kept apart by
// name; every function is thread-safe (no static buffers).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace norvex {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();
// Seconds since the Unix epoch with fraction.
double epoch_seconds(TimePoint t);

// strftime-style formatting in UTC or in the computer's local time zone
// (month names from the C locale).
std::string format_utc(TimePoint t, const char* format);
std::string format_local(TimePoint t, const char* format);

// "YYYY-MM-DDTHH:MM:SS" plus ".ffffff" unless the microseconds are zero, in
// UTC.
std::string iso_utc(TimePoint t);

// A broken-down wall-clock time without zone, as stored.
struct WallClock {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};
// The database's DATETIME text "YYYY-MM-DD HH:MM:SS.ffffff" (always six
// digits), and back. The parse accepts a missing fraction and "T" in place of
// the blank; false on bad text.
bool parse_wall_clock(const std::string& text, WallClock& out);
std::string wall_clock_db(const WallClock& w);
std::string wall_clock_iso(const WallClock& w);  // ISO, fraction only when not zero
WallClock utc_wall_clock(TimePoint t);
WallClock local_wall_clock(TimePoint t);
// The other way: the point in time of a UTC reading (nothing when it lies
// outside what the system's time can hold), and of a reading of the
// computer's local time (its time zone decides whether summer time holds).
std::optional<TimePoint> utc_time_point(const WallClock& w);
TimePoint local_time_point(const WallClock& w);

}  // namespace norvex
