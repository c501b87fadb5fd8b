#include "app/utils/time_format.h"

#include <gtest/gtest.h>

namespace norvex {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TEST(IsoUtc, WritesTheMicrosecondsOnlyWhenThereAreAny) {
  // 2024-03-01T12:00:05 UTC.
  const TimePoint base{seconds(1709294405)};
  struct Case {
    TimePoint t;
    const char* text;
  };
  // Several within one second and across seconds, in an order that goes back
  // and forth, as lines of several threads' clocks may.
  const Case cases[] = {
      {base, "2024-03-01T12:00:05"},
      {base + microseconds(1), "2024-03-01T12:00:05.000001"},
      {base + microseconds(999999), "2024-03-01T12:00:05.999999"},
      {base + microseconds(1000000), "2024-03-01T12:00:06"},
      {base + microseconds(123450), "2024-03-01T12:00:05.123450"},
      {base + seconds(86400 * 366) + microseconds(7), "2025-03-02T12:00:05.000007"},
      {base - microseconds(1), "2024-03-01T12:00:04.999999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iso_utc(c.t), c.text);
    EXPECT_EQ(iso_utc(c.t), wall_clock_iso(utc_wall_clock(c.t)));
  }
}

TEST(WallClock, ReadingsGoBackToTheirPointInTime) {
  const TimePoint base{seconds(1709294405)};  // 2024-03-01T12:00:05 UTC
  for (const TimePoint t : {base, base + microseconds(123450), base + seconds(86400 * 120)}) {
    EXPECT_EQ(utc_time_point(utc_wall_clock(t)), t);
    EXPECT_EQ(local_time_point(local_wall_clock(t)), t);
  }
}

}  // namespace
}  // namespace norvex
