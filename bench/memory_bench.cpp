// The service's memory under hostile document work, through its HTTP API
// (norvex_test_server started beside this program, a fresh one per part):
//   1. the reference: the idle service's resident size, and the peak of one
//      upload of a 93-byte runaway PDF (MuPDF's page loading grows until a
//      memory limit stops it);
//   2. 32 such uploads at once: the peak, how many were answered 200 and 503,
//      the slowest health answer meanwhile, and the resident size 10 s after
//      the last answer against the idle size;
//   3. four batches at once, each of two ZIP archives whose entries expand
//      to 1020 MiB apiece (inside every archive limit): the peak, and the
//      resident size 10 s after the last batch ended.
// Targets: part 2 peaks under 2 GiB and ends within 100 MB of the idle size.
// Usage: memory_bench [--uploads N] [--skip-zip] (--uploads 0 skips parts 1 and 2)
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tasks/zip_archive.h"
#include "app/utils/json.h"
#include "app/utils/platform.h"
#include "bench/bench_support.h"

namespace fs = std::filesystem;
using norvex::bench::Clock;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// The runaway document (tests/fixtures/pdf/runaway_93_bytes.pdf).
std::string runaway_pdf() {
  static const unsigned char bytes[93] = {
      0x25, 0x50, 0x44, 0x46, 0x2d, 0x31, 0x2e, 0x34, 0x0a, 0x31, 0x20, 0x30, 0x20, 0x6f,
      0x62, 0x6a, 0x0a, 0x3c, 0x3c, 0x20, 0x2f, 0x54, 0x79, 0x70, 0x65, 0x20, 0x2f, 0x43,
      0x61, 0x74, 0x61, 0x6c, 0x6f, 0x67, 0x20, 0x2f, 0x50, 0x61, 0x67, 0x65, 0x73, 0x3c,
      0x3c, 0x20, 0x2f, 0x54, 0x65, 0x20, 0x2f, 0x50, 0x61, 0x49, 0x6c, 0x69, 0x63, 0x67,
      0x65, 0x73, 0x20, 0x2f, 0x4b, 0x69, 0x64, 0x73, 0x20, 0x5b, 0x33, 0xf0, 0x30, 0x20,
      0xba, 0x52, 0x5d, 0x20, 0x2f, 0x43, 0x6f, 0x75, 0x6e, 0x74, 0x20, 0x32, 0x20, 0x3e,
      0x3e, 0x20, 0x3e, 0x3e, 0x2b, 0x45, 0x4f, 0x46, 0x0a};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// ---- the service's process ----

using norvex::bench::ServiceProcess;
using norvex::bench::stop_service_process;

ServiceProcess start_service(const fs::path& base, int port_offset) {
  return norvex::bench::start_service_process(
      base, 22000 + static_cast<int>(getpid() % 2000) * 2 + port_offset);
}

// A member of /proc/PID/status, in bytes.
std::uint64_t status_bytes(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::char_traits<char>::length(key);
  while (std::getline(status, line)) {
    if (line.compare(0, n, key) == 0) return std::stoull(line.substr(n)) * 1024;
  }
  return 0;
}
std::uint64_t resident(pid_t pid) { return status_bytes(pid, "VmRSS:"); }
std::uint64_t peak(pid_t pid) { return status_bytes(pid, "VmHWM:"); }

// Makes the kernel's peak start again from the present resident size.
void reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}

void settle(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

using norvex::bench::seconds_since;

// ---- uploads ----

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string retry_after;
  double seconds = 0;
};

Answer upload(const ServiceProcess& s, const std::string& pdf) {
  httplib::Client cli("127.0.0.1", s.port);
  cli.set_read_timeout(600, 0);
  const httplib::MultipartFormDataItems form = {{"file", pdf, "runaway.pdf", "application/pdf"}};
  const Clock::time_point t = Clock::now();
  Answer a;
  if (auto r = cli.Post("/api/v1/upload", form)) {
    a.status = r->status;
    a.body = r->body.substr(0, 200);
    a.retry_after = r->get_header_value("Retry-After");
  } else {
    a.body = "(" + httplib::to_string(r.error()) + ")";
  }
  a.seconds = seconds_since(t);
  return a;
}

// The slowest health answer while `busy` holds.
class HealthWatch {
 public:
  explicit HealthWatch(const ServiceProcess& s)
      : thread_([this, s] {
          httplib::Client cli("127.0.0.1", s.port);
          cli.set_read_timeout(600, 0);
          while (!stop_) {
            const Clock::time_point t = Clock::now();
            auto r = cli.Get("/api/v1/healthz");
            const double took = seconds_since(t);
            if (!r || r->status != 200) failures_ += 1;
            slowest_ = std::max(slowest_.load(), took);
            settle(0.05);
          }
        }) {}
  double finish() {
    stop_ = true;
    thread_.join();
    return slowest_;
  }
  int failures() const { return failures_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> slowest_{0};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

void runaway_uploads(FILE* out, const fs::path& tmp, int uploads) {
  const ServiceProcess svc = start_service(tmp / "uploads", 0);
  const std::string pdf = runaway_pdf();
  settle(1);
  const std::uint64_t idle = resident(svc.pid);
  reset_peak(svc.pid);
  const Answer one = upload(svc, pdf);
  const std::uint64_t one_peak = peak(svc.pid);
  settle(10);
  const std::uint64_t after_one = resident(svc.pid);
  std::fprintf(out, "reference: idle service %.0f MiB resident\n", idle / kMiB);
  std::fprintf(out,
               "  one runaway upload: %d in %.1f s, peak %.0f MiB, %.0f MiB resident 10 s later\n",
               one.status, one.seconds, one_peak / kMiB, after_one / kMiB);

  reset_peak(svc.pid);
  std::vector<Answer> answers(static_cast<std::size_t>(uploads));
  HealthWatch health(svc);
  const Clock::time_point t = Clock::now();
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < uploads; ++i) {
      clients.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = upload(svc, pdf); });
    }
    for (std::thread& c : clients) c.join();
  }
  const double all = seconds_since(t);
  const double slowest_health = health.finish();
  const std::uint64_t many_peak = peak(svc.pid);
  settle(10);
  const std::uint64_t after = resident(svc.pid);
  int ok = 0, busy = 0, other = 0, with_retry = 0;
  std::string other_answer;
  double slowest = 0;
  for (const Answer& a : answers) {
    if (a.status == 200) {
      ++ok;
    } else if (a.status == 503) {
      ++busy;
      if (!a.retry_after.empty()) ++with_retry;
    } else {
      ++other;
      other_answer = std::to_string(a.status) + " " + a.body;
    }
    slowest = std::max(slowest, a.seconds);
  }
  std::fprintf(out, "%d runaway uploads at once: all answered in %.1f s (slowest %.1f s)\n",
               uploads, all, slowest);
  std::fprintf(out, "  answers: %d of 200, %d of 503 (%d with Retry-After), %d other\n", ok, busy,
               with_retry, other);
  if (other > 0) std::fprintf(out, "  one other answer: %s\n", other_answer.c_str());
  std::fprintf(out, "  slowest health answer meanwhile %.2f s, %d failed\n", slowest_health,
               health.failures());
  std::fprintf(out, "  peak %.0f MiB: %.2fx one upload's (target under 2048 MiB)\n",
               many_peak / kMiB, double(many_peak) / double(one_peak));
  std::fprintf(out,
               "  resident 10 s after the last answer %.0f MiB: %+.0f MiB against idle "
               "(target within 100 MB)\n",
               after / kMiB, (double(after) - double(idle)) / kMiB);
  stop_service_process(svc);
}

// ---- ZIP bombs ----

// An archive of `entries` PDF-named entries of `entry_bytes` zero bytes.
std::string bomb_archive(const fs::path& dir, int entries, std::size_t entry_bytes) {
  const fs::path stamp = dir / "stamp";
  std::ofstream(stamp) << "x";
  const auto zeros = std::make_shared<const norvex::DeflatedBytes>(
      norvex::deflate_member_bytes(std::string(entry_bytes, '\0')));
  std::vector<norvex::ZipMember> members;
  for (int i = 0; i < entries; ++i) {
    members.push_back({"bomb_" + std::to_string(i) + ".pdf", stamp, std::nullopt, zeros});
  }
  const fs::path zip = dir / "bomb.zip";
  norvex::write_zip_file(zip, members);
  std::ifstream in(zip, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 1024) {
    std::fprintf(stderr, "the archive was not written (%zu bytes)\n", bytes.size());
    std::exit(1);
  }
  return bytes;
}

// Submits one batch and waits for its end; false when it did not succeed.
bool run_batch(const ServiceProcess& s, const std::string& archive) {
  httplib::Client cli("127.0.0.1", s.port);
  cli.set_read_timeout(600, 0);
  const httplib::MultipartFormDataItems form = {
      {"files", archive, "bomb_a.zip", "application/zip"},
      {"files", archive, "bomb_b.zip", "application/zip"}};
  auto r = cli.Post("/api/v1/submit", form);
  if (!r || r->status != 200) return false;
  const std::string id =
      norvex::parse_json_bounded(r->body).value_or(norvex::Json::object()).value("task_id", "");
  for (;;) {
    settle(0.2);
    auto st = cli.Get("/api/v1/tasks/" + id);
    if (!st) return false;
    const std::string state =
        norvex::parse_json_bounded(st->body).value_or(norvex::Json::object()).value("state", "");
    if (state == "SUCCESS") return true;
    if (state == "FAILURE") return false;
  }
}

void zip_bombs(FILE* out, const fs::path& tmp) {
  fs::create_directories(tmp / "archive");
  // Four entries of 255 MiB: 1020 MiB, inside the 1 GiB archive limit and
  // the 256 MiB entry limit; two archives stay inside the batch's 2 GiB.
  const std::string archive = bomb_archive(tmp / "archive", 4, std::size_t{255} << 20);
  const ServiceProcess svc = start_service(tmp / "zip", 1);
  settle(1);
  const std::uint64_t idle = resident(svc.pid);
  reset_peak(svc.pid);
  const Clock::time_point t = Clock::now();
  std::atomic<int> succeeded{0};
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] { succeeded += run_batch(svc, archive) ? 1 : 0; });
    }
    for (std::thread& c : clients) c.join();
  }
  const double all = seconds_since(t);
  const std::uint64_t top = peak(svc.pid);
  settle(10);
  const std::uint64_t after = resident(svc.pid);
  std::fprintf(out,
               "4 batches of two %.0f kB archives (8 x 1020 MiB expanded) at once: %d succeeded "
               "in %.1f s\n",
               archive.size() / 1024.0, succeeded.load(), all);
  std::fprintf(out, "  idle %.0f MiB, peak %.0f MiB, %.0f MiB resident 10 s after the end\n",
               idle / kMiB, top / kMiB, after / kMiB);
  stop_service_process(svc);
}

}  // namespace

int main(int argc, char** argv) {
  int uploads = 32;
  bool skip_zip = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--uploads" && i + 1 < argc) {
      uploads = std::atoi(argv[++i]);
    } else if (a == "--skip-zip") {
      skip_zip = true;
    } else {
      std::fprintf(stderr, "usage: %s [--uploads N] [--skip-zip]\n", argv[0]);
      return 2;
    }
  }
  const fs::path tmp =
      fs::temp_directory_path() / ("norvex-memory-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  FILE* out = stdout;
  if (uploads > 0) runaway_uploads(out, tmp, uploads);
  if (!skip_zip) zip_bombs(out, tmp);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
