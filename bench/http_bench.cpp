// Round trips to the real service (norvex_test_server beside this program, or
// the one --server names) against a reference measured in the same run: a
// loopback echo thread of this program that answers each request head with
// an answer of the same size as the service's health answer.
//   1. One client: health and a finished task's status, each 1000 times on
//      one kept-alive connection, and health on a new connection each time;
//      p50 and p99 against the echo on the same kinds of connection.
//   2. Under load: --clients C (16) clients on kept-alive connections of
//      their own ask for health and status in turn for 3 s; p50 and p99 of
//      each and the rate, against C such clients of the echo.
//   3. Slow clients: --slow N (200) connections send a request head a line
//      every 500 ms, while a probe asks for health (new connection) and
//      uploads a one-page PDF, 5 times each; p50 and max of each (a probe
//      waits at most 10 s), against the same probes with no slow connection.
// Usage: http_bench [--server PATH] [--clients C] [--slow N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/utils/platform.h"
#include "bench/bench_support.h"
#include "tests/pdf_file.h"

namespace fs = std::filesystem;
using norvex::bench::Clock;

namespace {

using norvex::bench::ms_since;

// ---- a raw HTTP client ----

int connect_loopback(int port) {
  // A blocking TCP socket. On success the caller owns the descriptor and must close it; a refused
  // connection closes it here and gives -1.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of a large request, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

struct Answer {
  int status = -1;  // -1: none (closed or timed out)
  bool closes = false;
  std::string body;
};

// Reads one answer (head and Content-Length body) within `timeout_ms`.
Answer read_answer(int fd, std::string& buffer, int timeout_ms) {
  // One deadline covers the whole answer, however many reads it takes, so a peer that sends a few
  // bytes at a time cannot stretch the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Answer a;
  for (;;) {
    const std::size_t head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // Stays 0 when the head names no length, and the answer then counts as complete at its blank
      // line.
      std::size_t length = 0;
      const std::size_t at = buffer.find("Content-Length: ");
      // The header counts only when it lies before the blank line, so the same words inside a body
      // are not taken for it. The 16 skips "Content-Length: ".
      if (at != std::string::npos && at < head_end) length = std::stoul(buffer.substr(at + 16));
      // For "HTTP/1.1 200 OK" with "Content-Length: 2" as its only header, the blank line is found
      // at 34, so the answer is complete at 34 + 4 + 2 = 40 bytes. With fewer, the loop reads on
      // and parses the head again.
      if (buffer.size() >= head_end + 4 + length) {
        // The status code follows the nine characters of "HTTP/1.1 ".
        a.status = std::atoi(buffer.c_str() + 9);
        const std::size_t close_at = buffer.find("Connection: close");
        a.closes = close_at != std::string::npos && close_at < head_end;
        a.body = buffer.substr(head_end + 4, length);
        // Removes exactly this answer; bytes already received beyond it stay in the caller's
        // buffer for the next call.
        buffer.erase(0, head_end + 4 + length);
        return a;
      }
    }
    // Rounded down to whole milliseconds, so less than one millisecond left counts as timed out.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return a;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return a;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

// A kept-alive connection that reconnects when the other side closes it.
class KeptAlive {
 public:
  explicit KeptAlive(int port) : port_(port) {}
  ~KeptAlive() { drop(); }
  KeptAlive(const KeptAlive&) = delete;
  KeptAlive& operator=(const KeptAlive&) = delete;

  // Connects on first use and after a drop, so the time of such a request includes the connect. A
  // failed send is not retried: the caller gets status -1 and the next call starts on a new
  // connection.
  Answer ask(const std::string& request, int timeout_ms = 10000) {
    if (fd_ < 0) fd_ = connect_loopback(port_);
    if (fd_ < 0 || !send_all(fd_, request)) {
      drop();
      return {};
    }
    Answer a = read_answer(fd_, buffer_, timeout_ms);
    // After a timeout the connection must go too: its late answer would otherwise be read as the
    // reply to the next request.
    if (a.status < 0 || a.closes) drop();
    return a;
  }

 private:
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Leftover bytes belong to the closed connection and would corrupt the first answer on the
    // next one.
    buffer_.clear();
  }
  int port_;
  int fd_ = -1;
  std::string buffer_;
};

// The destructor of the local connection closes the socket before this returns, so callers that
// time it measure connect, exchange and close together.
Answer ask_once(int port, const std::string& request, int timeout_ms = 10000) {
  KeptAlive c(port);
  return c.ask(request, timeout_ms);
}

// No Connection header is sent: HTTP/1.1 keeps the connection open by default, which KeptAlive
// relies on.
std::string get_request(const std::string& path, int port) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// A multipart body with a single file part. Each delimiter is "--" plus the boundary, and the last
// one ends in a further "--". Content-Length counts the delimiters and part headers as well as the
// PDF.
std::string upload_request(const std::string& path, const std::string& field,
                           const std::string& pdf, int port) {
  const std::string boundary = "norvexbench";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                     "\"; filename=\"bench.pdf\"\r\nContent-Type: application/pdf\r\n\r\n" + pdf +
                     "\r\n--" + boundary + "--\r\n";
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The objects refer to each other by their place in this list: 2 is the page tree, 3 the page, 4
// its content stream, 5 the font. Reordering them breaks the references, while the text may change
// freely because /Length is computed from it.
std::string one_page_pdf() {
  const std::string text = "BT /F1 12 Tf 72 720 Td (Invoice 4711 total due 1500.00) Tj ET";
  return norvex::testing::pdf_file(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R "
       ">> >> /Contents 4 0 R >>",
       "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
      1);
}

// ---- the reference: an echo thread per connection ----

class Echo {
 public:
  explicit Echo(std::size_t answer_body_size) {
    const std::string body(answer_body_size, 'x');
    // Built once before the acceptor starts and only read afterwards, so the connection threads
    // share it without a lock.
    answer_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nContent-Type: application/json\r\n\r\n" + body;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system choose a free one; getsockname below reads back
    // which. The socket already listens when the constructor returns, so clients can connect at
    // once.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, SOMAXCONN);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        // Accept fails once the destructor shuts the listening socket down, which is how this loop
        // ends.
        if (fd < 0) return;
        std::thread([this, fd] { answer_all(fd); }).detach();
      }
    });
  }
  // The shutdown comes first to wake the acceptor from its blocking accept; without it the join
  // would wait for ever.
  ~Echo() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
  }
  int port() const { return port_; }

 private:
  // Serves one connection until the client closes it or a send fails. A request is whatever ends
  // in a blank line and no body is read, so only requests without a body suit it.
  void answer_all(int fd) {
    std::string buffer;
    char buf[65536];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        buffer.append(buf, static_cast<std::size_t>(n));
      }
      // Drops just the answered head; a following request that arrived in the same read is kept
      // and answered next.
      buffer.erase(0, end + 4);
      if (!send_all(fd, answer_)) break;
    }
    ::close(fd);
  }
  int listen_fd_ = -1;
  int port_ = 0;
  std::string answer_;
  std::thread acceptor_;
};

// ---- the service ----

using norvex::bench::ServiceProcess;
using norvex::bench::stop_service_process;

// The process id spreads the port over 19000 to 22999, so that runs side by side seldom collide:
// process 12345 gets 19000 + 345 = 19345.
ServiceProcess start_service(const std::string& server, const fs::path& base) {
  return norvex::bench::start_service_process(base, 19000 + static_cast<int>(getpid() % 4000),
                                              server);
}

// A finished one-document batch, for its status route.
std::string finished_task(int port, const std::string& pdf) {
  const Answer a = ask_once(port, upload_request("/api/v1/submit", "files", pdf, port), 60000);
  const std::size_t at = a.body.find("\"task_id\":\"");
  if (a.status != 200 || at == std::string::npos) {
    std::fprintf(stderr, "submission failed: %d %s\n", a.status, a.body.c_str());
    std::exit(1);
  }
  // The id starts after the 11 characters of "task_id":" with its quotes, and is taken as 36
  // characters, the length of a UUID in text form.
  const std::string id = a.body.substr(at + 11, 36);
  // Up to 1200 polls with 50 ms between them, so at least a minute passes before giving up.
  for (int i = 0; i < 1200; ++i) {
    if (ask_once(port, get_request("/api/v1/tasks/" + id, port)).body.find("\"SUCCESS\"") !=
        std::string::npos) {
      return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "the batch did not finish\n");
  std::exit(1);
}

// ---- figures ----

struct Figures {
  std::vector<double> ms;
  int failed = 0;
  // Sorts the timings in place, so it cannot be const and the order of measurement is lost. The
  // index is q times the count, capped at the last element: of 1000 timings, 0.5 reads index 500
  // and 0.99 index 990; of 5, 0.5 reads index 2, the middle one.
  double at(double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  }
  double max() { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Requests run strictly one after another. One that fails adds to the count but not to the
// timings, so the percentiles cover answered requests only.
Figures kept_alive(int port, const std::string& request, int n) {
  Figures f;
  KeptAlive c(port);
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    if (c.ask(request).status == 200) {
      f.ms.push_back(ms_since(t));
    } else {
      ++f.failed;
    }
  }
  return f;
}

Figures new_connections(int port, const std::string& request, int n) {
  Figures f;
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    if (ask_once(port, request).status == 200) {
      f.ms.push_back(ms_since(t));
    } else {
      ++f.failed;
    }
  }
  return f;
}

// Takes copies because reading a percentile sorts; the caller can pass the same const reference
// figures to several rows.
void print_pair(const char* what, Figures service, Figures reference) {
  const double p50 = service.at(0.5), p99 = service.at(0.99);
  const double r50 = reference.at(0.5), r99 = reference.at(0.99);
  std::printf("  %-44s p50 %7.3f ms (%5.1fx echo %.3f)  p99 %7.3f ms (%5.1fx echo %.3f)%s\n", what,
              p50, p50 / r50, r50, p99, p99 / r99, r99,
              service.failed ? (" failed " + std::to_string(service.failed)).c_str() : "");
}

// `clients` threads ask in turn for `requests` on kept-alive connections for
// `seconds`; figures per request kind.
std::vector<Figures> under_load(int port, const std::vector<std::string>& requests, int clients,
                                double seconds, double* rate) {
  // Sized in full before any thread starts: each client writes only to its own row, so no lock is
  // needed and no reference is moved by growth.
  std::vector<std::vector<Figures>> per_client(static_cast<std::size_t>(clients),
                                               std::vector<Figures>(requests.size()));
  std::vector<std::thread> threads;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      KeptAlive conn(port);
      // Starting at the client's own number staggers the kinds: with two requests, even clients
      // begin with the first and odd ones with the second, so they do not all ask for the same
      // thing at once.
      for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < until; ++i) {
        const std::size_t kind = i % requests.size();
        const auto t = Clock::now();
        Figures& f = per_client[static_cast<std::size_t>(c)][kind];
        if (conn.ask(requests[kind]).status == 200) {
          f.ms.push_back(ms_since(t));
        } else {
          ++f.failed;
        }
      }
    });
  }
  // The rows may be read only after every client has ended.
  for (std::thread& t : threads) t.join();
  std::vector<Figures> out(requests.size());
  std::size_t total = 0;
  for (auto& client : per_client) {
    for (std::size_t k = 0; k < requests.size(); ++k) {
      // Raw timings are pooled, so the percentiles are taken over all requests instead of being
      // averaged from each client's.
      out[k].ms.insert(out[k].ms.end(), client[k].ms.begin(), client[k].ms.end());
      out[k].failed += client[k].failed;
      total += client[k].ms.size();
    }
  }
  *rate = static_cast<double>(total) / seconds;
  return out;
}

// Probes health and an upload `n` times each while `slow` connections trickle
// their heads.
std::pair<Figures, Figures> probes_beside_slow_clients(int port, int slow, int n,
                                                       const std::string& pdf) {
  std::atomic<bool> done{false};
  std::thread trickler;
  std::vector<int> fds;
  if (slow > 0) {
    for (int i = 0; i < slow; ++i) {
      const int fd = connect_loopback(port);
      // A connection that cannot be made is skipped, so fewer than `slow` may be open.
      if (fd < 0) continue;
      // Only a request line, without the blank line that ends a head, so the service is left
      // waiting for the rest.
      send_all(fd, i % 2 ? "GET /api/v1/healthz HTTP/1.1\r\n" : "POST /api/v1/upload HTTP/1.1\r\n");
      fds.push_back(fd);
    }
    // The thread reads `fds` without a lock; the list is complete before it starts and is not
    // touched again until it has been joined.
    trickler = std::thread([&] {
      while (!done) {
        for (int fd : fds) send_all(fd, "X-Slow: 1\r\n");
        // The 500 ms pause is cut into steps of 50 ms, so that the thread notices `done` soon
        // after the probes finish.
        for (int i = 0; i < 10 && !done; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
    // Gives the slow connections time to reach the service before the first probe is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  Figures health, upload;
  const std::string health_request = get_request("/api/v1/healthz", port);
  const std::string upload_req = upload_request("/api/v1/upload", "file", pdf, port);
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    if (ask_once(port, health_request, 10000).status == 200) {
      health.ms.push_back(ms_since(t));
    } else {
      ++health.failed;
      // Unlike in the other measurements, the time of a failed probe is kept, so a wait that runs
      // into the timeout shows in p50 and max.
      health.ms.push_back(ms_since(t));
    }
    t = Clock::now();
    if (ask_once(port, upload_req, 10000).status == 200) {
      upload.ms.push_back(ms_since(t));
    } else {
      ++upload.failed;
      upload.ms.push_back(ms_since(t));
    }
  }
  done = true;
  // Join before closing: the trickler still sends on these descriptors, and a closed number could
  // be reused by another connection. With no slow clients no thread was started, hence the check.
  if (trickler.joinable()) trickler.join();
  for (int fd : fds) ::close(fd);
  return {health, upload};
}

void print_probe(const char* what, Figures with, Figures without) {
  std::printf("  %-34s p50 %8.2f ms  max %8.2f ms  (alone: p50 %6.2f ms, max %6.2f ms)%s\n", what,
              with.at(0.5), with.max(), without.at(0.5), without.max(),
              with.failed ? (" unanswered in 10 s: " + std::to_string(with.failed)).c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the service is started: an ignored signal stays ignored across fork and exec, so
  // this holds for the service process too.
  signal(SIGPIPE, SIG_IGN);
  std::string server = (norvex::executable_path().parent_path() / "norvex_test_server").string();
  int slow = 200;
  int clients = 16;
  // An option given last without its value falls through to the usage message, as an unknown one
  // does.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (arg == "--slow" && i + 1 < argc) {
      slow = std::atoi(argv[++i]);
    } else if (arg == "--clients" && i + 1 < argc) {
      clients = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--server PATH] [--clients C] [--slow N]\n", argv[0]);
      return 2;
    }
  }
  // The process id in the name gives each running benchmark a folder of its own.
  const fs::path base =
      fs::temp_directory_path() / ("norvex-http-bench-" + std::to_string(getpid()));
  const ServiceProcess svc = start_service(server, base);
  const std::string pdf = one_page_pdf();
  const std::string task = finished_task(svc.port, pdf);
  const std::string health = get_request("/api/v1/healthz", svc.port);
  const std::string status = get_request("/api/v1/tasks/" + task, svc.port);
  // Asked before the echo is built, because the echo's body is made to this length.
  const std::size_t health_size = ask_once(svc.port, health).body.size();
  Echo echo(health_size);
  const std::string echo_request = get_request("/", echo.port());
  std::printf("http_bench: %s\n", server.c_str());

  std::printf("1. one client, 1000 requests of each\n");
  const Figures echo_kept = kept_alive(echo.port(), echo_request, 1000);
  print_pair("health, kept-alive connection", kept_alive(svc.port, health, 1000), echo_kept);
  print_pair("task status, kept-alive connection", kept_alive(svc.port, status, 1000), echo_kept);
  print_pair("health, a new connection each", new_connections(svc.port, health, 1000),
             new_connections(echo.port(), echo_request, 1000));

  std::printf("2. under load: %d clients on kept-alive connections for 3 s\n", clients);
  double echo_rate = 0, rate = 0;
  // The echo gets a single kind of request, so both rows of the service below are compared with
  // its one set of figures.
  std::vector<Figures> echo_load = under_load(echo.port(), {echo_request}, clients, 3, &echo_rate);
  std::vector<Figures> load = under_load(svc.port, {health, status}, clients, 3, &rate);
  print_pair("health", load[0], echo_load[0]);
  print_pair("task status", load[1], echo_load[0]);
  std::printf("  %.0f requests/s (echo %.0f/s)\n", rate, echo_rate);

  std::printf("3. %d slow clients trickling their request heads, 5 probes of each (10 alone)\n",
              slow);
  // The baseline runs first, with no slow connection open.
  auto [health_alone, upload_alone] = probes_beside_slow_clients(svc.port, 0, 10, pdf);
  auto [health_slow, upload_slow] = probes_beside_slow_clients(svc.port, slow, 5, pdf);
  print_probe("health, a new connection", health_slow, health_alone);
  print_probe("upload of a one-page PDF", upload_slow, upload_alone);

  // The service has to end before its base folder is removed, since it runs on that folder and its
  // console is written there. With the error code, a failed removal does not throw.
  stop_service_process(svc);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
