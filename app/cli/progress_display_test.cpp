/*
 * Checks the progress text and the timing of its output. The line and clock tests pass elapsed
 * time in as a number, so their results are exact. The ProgressDisplay tests run on the real clock
 * and collect what the callback receives, so they compare only the parts that do not depend on
 * speed.
 */
#include "app/cli/progress_display.h"

#include <gtest/gtest.h>

#include <thread>

namespace norvex {
namespace {

TEST(ProgressBarLine, ShowsDoneTotalRateAndTimeLeft) {
  // The width leaves 77 cells, cut to the limit of 40; half of them are filled.
  EXPECT_EQ(progress_bar_line(1200, 2400, 4.0, 120),
            "[####################....................]  1200/2400 documents  300.0/s  0:04 left");
  EXPECT_EQ(progress_bar_line(0, 2400, 0.0, 79).substr(0, 12), "[...........");  // nothing done yet
  EXPECT_NE(progress_bar_line(0, 2400, 0.0, 79).find("--:-- left"), std::string::npos);
  EXPECT_EQ(progress_bar_line(2400, 2400, 8.0, 120).substr(0, 42),
            "[" + std::string(40, '#') + "]");
  // The whole line fits the width.
  EXPECT_LE(progress_bar_line(1200, 2400, 4.0, 79).size(), 79u);
  // A narrow terminal keeps the numbers and drops the bar.
  EXPECT_EQ(progress_bar_line(1200, 2400, 4.0, 40), "1200/2400 documents  300.0/s  0:04 left");
}

TEST(ProgressPlainLine, IsOneLineOfNumbers) {
  // 600 documents in 3 s is 200/s, which leaves 9 s for the other 1800.
  EXPECT_EQ(progress_plain_line(600, 2400, 3.0), "600/2400 documents (25%), 200.0/s, 0:09 left");
  // An empty batch counts as complete, and its zero time must not be divided by.
  EXPECT_EQ(progress_plain_line(0, 0, 0.0), "0/0 documents (100%), 0.0/s, --:-- left");
}

TEST(ClockText, MinutesAndHours) {
  EXPECT_EQ(clock_text(4.4), "0:04");
  EXPECT_EQ(clock_text(750), "12:30");
  EXPECT_EQ(clock_text(3723), "1:02:03");
  // A negative time is raised to zero.
  EXPECT_EQ(clock_text(-3), "0:00");
}

TEST(ProgressDisplay, PlainLinesComeAtMostEveryPeriodAndOnceAtTheEnd) {
  std::vector<std::string> shown;
  ProgressDisplay display(/*terminal=*/false, [&](const std::string& t) { shown.push_back(t); },
                          std::chrono::milliseconds(50));
  display.update(1, 10);
  display.update(2, 10);  // too soon after the first
  // Longer than the 50 ms period, so the next update is due again.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  display.update(3, 10);
  // Comes right after the line for 3, yet is shown, because finish does not wait for the period.
  display.finish(10, 10);
  display.finish(10, 10);  // nothing new
  // The lines for 1, 3 and 10: the early update is dropped, not kept for later, and the second
  // finish repeats a count already shown.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].substr(0, 20), "1/10 documents (10%)");
  EXPECT_EQ(shown[1].substr(0, 20), "3/10 documents (30%)");
  EXPECT_EQ(shown[2].substr(0, 22), "10/10 documents (100%)");
  EXPECT_EQ(shown[2].back(), '\n');
}

TEST(ProgressDisplay, ABarIsRedrawnInPlaceAndEndsItsLine) {
  std::string screen;
  ProgressDisplay display(/*terminal=*/true, [&](const std::string& t) { screen += t; });
  display.update(5, 10);
  display.finish(10, 10);
  EXPECT_EQ(screen.front(), '\r');
  EXPECT_EQ(screen.back(), '\n');
  // One carriage return for each drawing, the update's and the finish's; the closing newline is
  // written separately.
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '\r'), 2);
  EXPECT_NE(screen.find("10/10 documents"), std::string::npos);
}

}  // namespace
}  // namespace norvex
