// What the benchmark programs share: their clock and timing loop, and the
// service's test server run as a process of its own beside the benchmark.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/utils/platform.h"

namespace norvex::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The shortest of `rounds` runs of `work`, in seconds: the run least slowed
// by the rest of the machine.
template <typename Work>
double best_seconds(int rounds, Work&& work) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const Clock::time_point start = Clock::now();
    work();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// A norvex_test_server running beside the benchmark.
struct ServiceProcess {
  pid_t pid = -1;
  int port = 0;
};

// Starts `server` (empty: the norvex_test_server beside this program) on
// `port` with the base folder `base` (made when missing), its console in
// base/console.txt, and waits until GET /api/v1/healthz answers 200. Ends
// the benchmark when the service does not answer within 30 seconds.
inline ServiceProcess start_service_process(const std::filesystem::path& base, int port,
                                            std::string server = {}) {
  if (server.empty()) {
    server = (executable_path().parent_path() / "norvex_test_server").string();
  }
  std::filesystem::create_directories(base);
  std::fflush(stdout);  // the child must not write this program's buffered lines again
  ServiceProcess s;
  s.port = port;
  s.pid = fork();
  if (s.pid == 0) {
    const std::string log = (base / "console.txt").string();
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    const std::string port_text = std::to_string(port);
    execl(server.c_str(), server.c_str(), base.c_str(), port_text.c_str(), nullptr);
    _exit(127);
  }
  httplib::Client cli("127.0.0.1", port);
  for (int i = 0; i < 600; ++i) {
    if (auto r = cli.Get("/api/v1/healthz"); r && r->status == 200) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "the service did not start (%s)\n", server.c_str());
  std::exit(1);
}

// Stops the service (SIGTERM) and waits for its process to end.
inline void stop_service_process(const ServiceProcess& s) {
  kill(s.pid, SIGTERM);
  int status = 0;
  waitpid(s.pid, &status, 0);
}

}  // namespace norvex::bench
