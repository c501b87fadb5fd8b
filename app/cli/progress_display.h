// The progress of a command-line batch as a person reads it: on a terminal
// one bar redrawn in place (documents done and total, rate, time left), else
// plain lines at most every few seconds, so that a cluster job's log stays
// short.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace norvex {

// "[##########..........]  1200/2400 documents  310.2/s  0:04 left" in
// `width` characters at most (the bar takes what the numbers leave). The time
// left is unknown ("--:--") until a document is done.
std::string progress_bar_line(std::int64_t done, std::int64_t total, double elapsed_seconds,
                              std::size_t width);

// "1200/2400 documents (50%), 310.2/s, 0:04 left".
std::string progress_plain_line(std::int64_t done, std::int64_t total, double elapsed_seconds);

// "0:04", "12:30", "1:02:03".
std::string clock_text(double seconds);

class ProgressDisplay {
 public:
  // `write` receives finished text (a bar starts with a carriage return).
  ProgressDisplay(bool terminal, std::function<void(const std::string&)> write,
                  std::chrono::milliseconds plain_every = std::chrono::seconds(10));
  // Shows the progress when it is due (the bar at most ten times a second).
  void update(std::int64_t done, std::int64_t total);
  // Shows the last state, and ends the bar's line.
  void finish(std::int64_t done, std::int64_t total);

 private:
  void show(std::int64_t done, std::int64_t total);

  const bool terminal_;
  const std::function<void(const std::string&)> write_;
  const std::chrono::milliseconds plain_every_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_shown_{};
  std::int64_t last_done_ = -1;
  bool shown_ = false;
};

}  // namespace norvex
