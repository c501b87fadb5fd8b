/*
 * Turns counts of finished documents into progress text and decides when to hand it to the writer.
 * The free functions build a line from the counts and the elapsed seconds alone, so they keep no
 * state. ProgressDisplay measures the time and passes through update only what is due, while
 * finish skips the waiting period; both draw through show, which records what the next call is
 * compared with. Nothing here locks, so calls on one display must not overlap.
 */
#include "app/cli/progress_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace norvex {

namespace {

std::string rate_text(std::int64_t done, double elapsed) {
  char buf[32];
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
  std::snprintf(buf, sizeof buf, "%.1f/s", rate);
  return buf;
}

std::string left_text(std::int64_t done, std::int64_t total, double elapsed) {
  // Without a finished document or elapsed time there is no rate to divide by.
  if (done <= 0 || elapsed <= 0) return "--:-- left";
  const double rate = static_cast<double>(done) / elapsed;
  // Assumes the average rate so far holds: 600 of 2400 in 3 s is 200/s, so the other 1800 take 9
  // s. A done above total counts as nothing left.
  return clock_text(static_cast<double>(std::max<std::int64_t>(total - done, 0)) / rate) + " left";
}

}  // namespace

std::string clock_text(double seconds) {
  // Rounds before splitting into units, so 59.6 becomes 1:00 and not 0:60.
  const auto s = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

std::string progress_bar_line(std::int64_t done, std::int64_t total, double elapsed_seconds,
                              std::size_t width) {
  const std::string numbers = "  " + std::to_string(done) + "/" + std::to_string(total) +
                              " documents  " + rate_text(done, elapsed_seconds) + "  " +
                              left_text(done, total, elapsed_seconds);
  // The bar's brackets and at least ten cells, or no bar at all.
  if (width < numbers.size() + 12) return numbers.substr(2);
  // The check above leaves at least ten cells here, and keeps this unsigned subtraction from
  // wrapping around. A width of 79 with 41 characters of numbers gives 36 cells.
  const std::size_t cells = std::min<std::size_t>(width - numbers.size() - 2, 40);
  const double share =
      total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0)
                : 1.0;
  // Rounds down, so the bar is full only when all is done: 2399 of 2400 fills 39 of 40 cells.
  const auto filled = static_cast<std::size_t>(share * static_cast<double>(cells));
  return "[" + std::string(filled, '#') + std::string(cells - filled, '.') + "]" + numbers;
}

std::string progress_plain_line(std::int64_t done, std::int64_t total, double elapsed_seconds) {
  const int percent =
      total > 0 ? static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total))
                : 100;
  return std::to_string(done) + "/" + std::to_string(total) + " documents (" +
         std::to_string(percent) + "%), " + rate_text(done, elapsed_seconds) + ", " +
         left_text(done, total, elapsed_seconds);
}

// The clock starts at construction, so time spent before the first update lowers the rate shown.
ProgressDisplay::ProgressDisplay(bool terminal, std::function<void(const std::string&)> write,
                                 std::chrono::milliseconds plain_every)
    : terminal_(terminal),
      write_(std::move(write)),
      plain_every_(plain_every),
      start_(std::chrono::steady_clock::now()) {}

void ProgressDisplay::update(std::int64_t done, std::int64_t total) {
  const auto now = std::chrono::steady_clock::now();
  const auto every = terminal_ ? std::chrono::milliseconds(100) : plain_every_;
  // The first call is shown at once; later ones need both a new count and a full period since the
  // last line.
  if (shown_ && (done == last_done_ || now - last_shown_ < every)) return;
  show(done, total);
}

void ProgressDisplay::finish(std::int64_t done, std::int64_t total) {
  // Plain output skips a final line that would repeat the last count. A terminal still redraws,
  // then gets the newline that leaves the bar's line.
  if (!terminal_ && shown_ && done == last_done_) return;
  show(done, total);
  if (terminal_) write_("\n");
}

void ProgressDisplay::show(std::int64_t done, std::int64_t total) {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (terminal_) {
    // Padded so that a shorter line covers the longer one before it.
    std::string line = progress_bar_line(done, total, elapsed, 79);
    line.resize(79, ' ');
    write_("\r" + line);
  } else {
    write_(progress_plain_line(done, total, elapsed) + "\n");
  }
  shown_ = true;
  last_done_ = done;
  last_shown_ = now;
}

}  // namespace norvex
