/*
 * Turns points in time into broken-down readings and text, and readings back into points in time.
 * Both strftime formatting and WallClock building go through to_tm, while the database and ISO
 * writers and the parser work on WallClock. A std::tm holds no fraction, so the microseconds
 * travel beside it: micros_of takes them out, and the way back adds them after timegm or mktime.
 * What iso_utc keeps between calls is separate for each thread.
 */
#include "app/utils/time_format.h"

#include <cstdio>
#include <ctime>

namespace norvex {
namespace {

// The clock a time is read on.
enum class Zone { utc, local };

std::tm to_tm(TimePoint t, Zone zone) {
  // Rounds down, not toward zero: one microsecond before the epoch belongs to second -1.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (zone == Zone::utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  return tm;
}

int micros_of(TimePoint t) {
  const auto since = t.time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1000000;
  // The remainder has the sign of the count, so -1 becomes 999999, which fits the rounded-down
  // second of to_tm.
  if (us < 0) us += 1000000;
  return static_cast<int>(us);
}

std::string format_tm(const std::tm& tm, const char* format) {
  char buf[256];
  // strftime returns 0 when the result does not fit, so an overlong text comes out empty.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

WallClock wall_clock(TimePoint t, Zone zone) {
  const std::tm tm = to_tm(t, zone);
  return WallClock{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,  tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     micros_of(t)};
}

}  // namespace

TimePoint now() { return std::chrono::system_clock::now(); }

double epoch_seconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string format_utc(TimePoint t, const char* format) {
  return format_tm(to_tm(t, Zone::utc), format);
}
std::string format_local(TimePoint t, const char* format) {
  return format_tm(to_tm(t, Zone::local), format);
}

WallClock utc_wall_clock(TimePoint t) { return wall_clock(t, Zone::utc); }
WallClock local_wall_clock(TimePoint t) { return wall_clock(t, Zone::local); }

namespace {

std::tm tm_of(const WallClock& w) {
  std::tm tm{};
  tm.tm_year = w.year - 1900;
  tm.tm_mon = w.month - 1;
  tm.tm_mday = w.day;
  tm.tm_hour = w.hour;
  tm.tm_min = w.minute;
  tm.tm_sec = w.second;
  return tm;
}

}  // namespace

std::optional<TimePoint> utc_time_point(const WallClock& w) {
  std::tm tm = tm_of(w);
  const std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t) + std::chrono::microseconds(w.microsecond);
}

TimePoint local_time_point(const WallClock& w) {
  std::tm tm = tm_of(w);
  // Lets mktime decide about summer time; the zero left by tm_of would declare standard time.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(w.microsecond);
}

std::string wall_clock_db(const WallClock& w) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", w.year, w.month, w.day,
                w.hour, w.minute, w.second, w.microsecond);
  return buf;
}

std::string wall_clock_iso(const WallClock& w) {
  char buf[64];
  if (w.microsecond == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", w.year, w.month, w.day, w.hour,
                  w.minute, w.second);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", w.year, w.month, w.day,
                  w.hour, w.minute, w.second, w.microsecond);
  }
  return buf;
}

std::string iso_utc(TimePoint t) {
  // Log lines come many to the second: the text of the second is kept per
  // thread and only the microseconds are written each time.
  thread_local std::chrono::sys_seconds kept_second = std::chrono::sys_seconds::min();
  thread_local std::string kept_text;
  const auto second = std::chrono::floor<std::chrono::seconds>(t);
  // Any other second, earlier or later, rebuilds the text. The key is set last, so it changes only
  // once the new text is in place.
  if (second != kept_second) {
    WallClock w = utc_wall_clock(t);
    w.microsecond = 0;
    kept_text = wall_clock_iso(w);
    kept_second = second;
  }
  const int us = micros_of(t);
  if (us == 0) return kept_text;
  std::string out;
  out.reserve(kept_text.size() + 7);
  out = kept_text;
  out += '.';
  // Highest digit first, which keeps leading zeros: 7 gives 000007.
  for (int div = 100000; div > 0; div /= 10) out += static_cast<char>('0' + us / div % 10);
  return out;
}

bool parse_wall_clock(const std::string& text, WallClock& out) {
  WallClock w;
  char sep = 0;
  int consumed = 0;
  // %n does not count toward the result, so 7 means six numbers and the separator; consumed then
  // marks where a fraction may begin.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &w.year, &w.month, &w.day, &sep,
                  &w.hour, &w.minute, &w.second, &consumed) != 7) {
    return false;
  }
  if (sep != ' ' && sep != 'T') return false;
  std::size_t i = static_cast<std::size_t>(consumed);
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the sixth are read but dropped, without rounding: .1234567 gives 123456.
      if (digits < 6) {
        value = value * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return false;
    // Scales a short fraction to microseconds: .5 becomes 500000.
    for (; digits < 6; ++digits) value *= 10;
    w.microsecond = value;
  }
  if (i != text.size()) return false;
  // Second 60 is let through, as a leap second is written.
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > 31 || w.hour > 23 || w.minute > 59 ||
      w.second > 60) {
    return false;
  }
  // Written only on success, so the caller's value survives bad text.
  out = w;
  return true;
}

}  // namespace norvex
