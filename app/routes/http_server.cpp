// The HTTP application on cpp-httplib: one catch-all handler per method in
// front of our own route table (http.cpp), so that matching, the 404/405/307
// rules and the static mount follow the service's conventions exactly; the
// library's connections are handed to a pool of our own (see "connections"
// below).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/routes/http.h"
#include "app/routes/http_dispatch.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"
#include "app/utils/text.h"
#include "app/utils/time_format.h"

namespace norvex {

using http_internal::detail_answer;
using http_internal::Dispatcher;
using http_internal::Incoming;
using http_internal::internal_error;
using http_internal::Outgoing;
using http_internal::parse_query_string;

namespace {

auto& logger = get_logger(logger_names::kMain);

const char* const kAllowedMethods = "GET, POST, PUT, DELETE, OPTIONS";

void access_line(const HttpSettings& settings, const httplib::Request& req,
                 const httplib::Response& res);

// ---- connections ----
//
// The library gives each connection one thread for as long as it lives, so
// clients that send their request heads slowly (or keep idle connections
// open) would hold every thread and starve the others. Instead one gate
// thread waits for all connections between requests: a connection reaches a
// worker only once a whole request head has arrived, within head_timeout of
// its first byte; idle and slow connections hold no worker. Requests with a
// body (uploads, which may arrive slowly) may take all workers but
// `light_workers`, which stay for requests without one (health, task status,
// the frontend's files).

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

struct ConnectionLimits {
  Milliseconds head_timeout;   // from a head's first byte to its blank line
  Milliseconds idle_timeout;   // a kept-alive connection without a next request
  Milliseconds read_timeout;   // one wait for body bytes
  Milliseconds write_timeout;  // one wait for room to send
  std::size_t max_head_bytes;
  std::size_t max_requests;  // on one connection
  int workers;
  int light_workers;
  bool access_log;
};

constexpr std::size_t kReadChunk = 64 * 1024;

struct Connection {
  int fd = -1;
  std::string remote_ip;
  std::string local_ip;
  int remote_port = 0;
  int local_port = 0;
  // Bytes the gate received: the next request's head and whatever came with it.
  std::string received;
  std::size_t received_read = 0;  // how much of it the library has read
  // The worker's read buffer.
  std::unique_ptr<char[]> chunk;
  std::size_t chunk_begin = 0;
  std::size_t chunk_end = 0;
  std::size_t served = 0;
  Clock::time_point parked_at;
  std::optional<Clock::time_point> head_started;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  // Moves what the worker's buffer still holds (a pipelined request) to
  // `received`, where the gate looks for the next head.
  void keep_unread() {
    received.erase(0, received_read);
    received_read = 0;
    if (chunk_begin < chunk_end) {
      received.append(chunk.get() + chunk_begin, chunk_end - chunk_begin);
    }
    chunk_begin = chunk_end = 0;
    if (!received.empty() && !head_started) head_started = Clock::now();
  }

  // Whether `received` holds a whole head (up to its blank line). Empty lines
  // before a request line are dropped, as clients may send one after a body.
  bool head_complete() {
    std::size_t start = received_read;
    while (start < received.size() && (received[start] == '\r' || received[start] == '\n')) {
      ++start;
    }
    if (start > received_read) {
      received.erase(received_read, start - received_read);
    }
    // A line that is only CRLF ends the head; the line before it ends in LF.
    return std::string_view(received).find("\n\r\n", received_read) != std::string_view::npos;
  }

  // Whether the request whose head is in `received` has a body.
  bool head_has_body() const {
    const std::string_view head(received);
    std::size_t at = head.find('\n', received_read);
    while (at != std::string_view::npos) {
      const std::size_t end = head.find('\n', at + 1);
      std::string_view line = head.substr(
          at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
      if (line.empty() || line == "\r") break;
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string name = ascii_lower(std::string(line.substr(0, colon)));
        const std::string value = strip(std::string(line.substr(colon + 1)));
        if (name == "transfer-encoding") return true;
        if (name == "content-length" && value != "0") return true;
      }
      at = end;
    }
    return false;
  }
};

bool wait_for(int fd, short events, Milliseconds timeout) {
  if (timeout.count() <= 0) return false;
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

class ConnectionStream;
// The stream of the request this thread is answering, if any.
thread_local ConnectionStream* current_stream = nullptr;

// One connection as the library reads and writes it.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, const ConnectionLimits& limits) : c_(c), limits_(limits) {}

  bool is_readable() const override {
    return c_.received_read < c_.received.size() || c_.chunk_begin < c_.chunk_end ||
           wait_for(c_.fd, POLLIN, read_wait());
  }
  bool is_writable() const override { return wait_for(c_.fd, POLLOUT, limits_.write_timeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.received_read < c_.received.size()) {
      const std::size_t n = std::min(size, c_.received.size() - c_.received_read);
      std::memcpy(ptr, c_.received.data() + c_.received_read, n);
      c_.received_read += n;
      return static_cast<ssize_t>(n);
    }
    if (c_.chunk_begin == c_.chunk_end) {
      if (!wait_for(c_.fd, POLLIN, read_wait())) return -1;
      if (size >= kReadChunk) return receive(ptr, size);
      if (!c_.chunk) c_.chunk = std::make_unique<char[]>(kReadChunk);
      const ssize_t got = receive(c_.chunk.get(), kReadChunk);
      if (got <= 0) return got;
      c_.chunk_begin = 0;
      c_.chunk_end = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min(size, c_.chunk_end - c_.chunk_begin);
    std::memcpy(ptr, c_.chunk.get() + c_.chunk_begin, n);
    c_.chunk_begin += n;
    if (c_.chunk_begin == c_.chunk_end) c_.chunk_begin = c_.chunk_end = 0;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

  // Until the head is parsed, reads wait no longer than the head's deadline.
  std::optional<Clock::time_point> head_deadline;
  // The answer asked for the connection to be closed after it.
  bool close_after = false;

 private:
  Milliseconds read_wait() const {
    if (!head_deadline) return limits_.read_timeout;
    const auto left = std::chrono::duration_cast<Milliseconds>(*head_deadline - Clock::now());
    return std::min(limits_.read_timeout, left);
  }

  ssize_t receive(char* into, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(c_.fd, into, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  Connection& c_;
  const ConnectionLimits& limits_;
};

// The head is parsed: body reads wait by the read timeout alone.
void head_received() {
  if (current_stream != nullptr) current_stream->head_deadline.reset();
}

// Sets "Connection: close" and has the connection closed after this answer.
void close_after_answer(const httplib::Request& req, httplib::Response& res) {
  if (current_stream != nullptr) current_stream->close_after = true;
  if (ascii_lower(req.get_header_value("Connection")) != "close") {
    res.set_header("Connection", "close");
  }
}

void gate_access_line(bool enabled, const Connection& c, int status) {
  if (!enabled) return;
  const std::string line = format_local(now(), "%Y-%m-%d %H:%M:%S") + " [HTTP] " + c.remote_ip +
                           " \"(request head incomplete)\" " + std::to_string(status) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// A refusal written by the gate itself, before any head was parsed.
void answer_and_close(const Connection& c, int status, const char* reason, const char* detail) {
  const std::string body = std::string(R"({"detail":")") + detail + R"("})";
  const std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::pair<std::string, int> socket_address(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    return {text, ntohs(in4.sin_port)};
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return {text, ntohs(in6.sin6_port)};
  }
  return {"", 0};
}

class ConnectionPool;

// The library's server, with its connections handed to a ConnectionPool.
class PooledServer final : public httplib::Server {
 public:
  bool answer_one(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }
  ConnectionPool* pool = nullptr;  // the pool of the running listen loop
  // The library listens with a backlog of 5: a burst of new connections
  // would wait for their SYN to be sent again (1 s, then 3 s).
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override;
};

// The gate and the workers. The library's listen loop hands it each accepted
// socket through enqueue() and calls shutdown() once it stops accepting.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  ConnectionPool(PooledServer& server, ConnectionLimits limits) : server_(server), limits_(limits) {
    server_.pool = this;
    gate_ = std::thread([this] { gate_loop(); });
    for (int i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { worker_loop(); });
  }

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() override {
    shutdown();
    server_.pool = nullptr;
  }

  // The listen loop's job for an accepted socket: process_and_close_socket,
  // which adopts it at once.
  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    waiter_.wake();
    work_ready_.notify_all();
    if (gate_.joinable()) gate_.join();
    for (std::thread& t : workers_) t.join();
    std::lock_guard lock(mutex_);
    returned_.clear();
  }

  void adopt(int fd) {
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      std::tie(c->remote_ip, c->remote_port) = socket_address(addr);
    }
    len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      std::tie(c->local_ip, c->local_port) = socket_address(addr);
    }
    give_to_gate(std::move(c));
  }

 private:
  // A new connection, or one whose answer is sent, waits for its next head.
  void give_to_gate(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // closed
      returned_.push_back(std::move(c));
    }
    waiter_.wake();
  }

  void gate_loop() {
    std::unordered_map<int, std::unique_ptr<Connection>> parked;
    auto unpark = [&](int fd) {
      waiter_.remove(fd);
      auto it = parked.find(fd);
      std::unique_ptr<Connection> c = std::move(it->second);
      parked.erase(it);
      return c;
    };
    Clock::time_point last_sweep = Clock::now();
    std::vector<int> ready;
    std::vector<std::unique_ptr<Connection>> arrived;
    for (;;) {
      // A wake is used up before the connections are taken: a connection
      // given back after this makes the next wait return at once.
      waiter_.wait(Milliseconds(100), ready);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        arrived.swap(returned_);
      }
      const Clock::time_point now_time = Clock::now();
      for (std::unique_ptr<Connection>& c : arrived) {
        c->parked_at = now_time;
        if (c->received_read < c->received.size()) {
          if (!c->head_started) c->head_started = now_time;
        } else {
          c->head_started.reset();
        }
        if (c->head_complete()) {
          dispatch(std::move(c));
          continue;
        }
        waiter_.add(c->fd);
        parked.emplace(c->fd, std::move(c));
      }
      arrived.clear();
      for (const int fd : ready) {
        auto it = parked.find(fd);
        if (it == parked.end()) continue;
        Connection& c = *it->second;
        char buf[16 * 1024];
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (got <= 0) {
          unpark(fd);  // closed by the client
          continue;
        }
        if (!c.head_started) c.head_started = now_time;
        c.received.append(buf, static_cast<std::size_t>(got));
        if (c.head_complete()) {
          dispatch(unpark(fd));
        } else if (c.received.size() - c.received_read > limits_.max_head_bytes) {
          answer_and_close(c, 431, "Request Header Fields Too Large", "Request head too large");
          gate_access_line(limits_.access_log, c, 431);
          unpark(fd);
        }
      }
      if (now_time - last_sweep >= Milliseconds(100)) {
        last_sweep = now_time;
        std::vector<int> expired;
        for (const auto& [fd, c] : parked) {
          if (c->head_started ? now_time - *c->head_started > limits_.head_timeout
                              : now_time - c->parked_at > limits_.idle_timeout) {
            expired.push_back(fd);
          }
        }
        for (int fd : expired) {
          std::unique_ptr<Connection> c = unpark(fd);
          if (c->head_started) {
            answer_and_close(*c, 408, "Request Timeout", "Request head not received in time");
            gate_access_line(limits_.access_log, *c, 408);
          }
        }
      }
    }
    for (auto& [fd, c] : parked) waiter_.remove(fd);
  }

  void dispatch(std::unique_ptr<Connection> c) {
    const bool heavy = c->head_has_body();
    {
      std::lock_guard lock(mutex_);
      (heavy ? heavy_ : light_).push_back(std::move(c));
      queued_.fetch_add(1, std::memory_order_relaxed);
    }
    work_ready_.notify_one();
  }

  void worker_loop() {
    const int heavy_limit = std::max(1, limits_.workers - limits_.light_workers);
    for (;;) {
      std::unique_ptr<Connection> c;
      bool heavy = false;
      bool stopping = false;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] {
          return stopping_ || !light_.empty() || (!heavy_.empty() && heavy_running_ < heavy_limit);
        });
        if (!light_.empty()) {
          c = std::move(light_.front());
          light_.pop_front();
        } else if (!heavy_.empty() && heavy_running_ < heavy_limit) {
          c = std::move(heavy_.front());
          heavy_.pop_front();
          heavy = true;
          ++heavy_running_;
        } else {
          break;  // stopping, nothing left to answer
        }
        queued_.fetch_sub(1, std::memory_order_relaxed);
        stopping = stopping_;
      }
      // The connection's next request, if it follows at once, is answered
      // here without a round through the gate; a request with a body that
      // follows one without waits in line for a worker of its kind.
      bool keep = answer(*c, stopping);
      while (keep && next_head_follows(*c)) {
        const bool next_heavy = c->head_has_body();
        if (next_heavy && !heavy) break;
        if (heavy && !next_heavy) {
          release_heavy();
          heavy = false;
        }
        keep = answer(*c, stopping);
      }
      if (heavy) release_heavy();
      if (!keep) continue;
      if (c->head_complete()) {
        dispatch(std::move(c));
      } else {
        give_to_gate(std::move(c));
      }
    }
  }

  void release_heavy() {
    {
      std::lock_guard lock(mutex_);
      --heavy_running_;
    }
    work_ready_.notify_one();
  }

  // Whether the next head on a connection just answered arrives within a
  // moment (a client that asks again at once), while no other request waits
  // for a worker.
  bool next_head_follows(Connection& c) {
    c.keep_unread();
    if (c.head_complete()) return true;
    if (queued_.load(std::memory_order_relaxed) > 0) return false;
    if (!wait_for(c.fd, POLLIN, Milliseconds(2))) return false;
    char buf[16 * 1024];
    const ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got <= 0) return false;  // the gate sees the close
    if (!c.head_started) c.head_started = Clock::now();
    c.received.append(buf, static_cast<std::size_t>(got));
    return c.head_complete();
  }

  // Answers the request whose head has arrived; whether the connection stays.
  bool answer(Connection& c, bool stopping) {
    ConnectionStream stream(c, limits_);
    stream.head_deadline = c.head_started.value_or(Clock::now()) + limits_.head_timeout;
    const bool last = stopping || c.served + 1 >= limits_.max_requests;
    bool closed = false;
    bool ok = false;
    current_stream = &stream;
    try {
      ok = server_.answer_one(stream, last, closed);
    } catch (...) {
      ok = false;
    }
    current_stream = nullptr;
    ++c.served;
    c.head_started.reset();
    return ok && !closed && !last && !stream.close_after;
  }

  PooledServer& server_;
  const ConnectionLimits limits_;
  SocketWaiter waiter_;  // the gate's: parked connections and wakes
  std::thread gate_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable work_ready_;
  std::deque<std::unique_ptr<Connection>> light_;
  std::deque<std::unique_ptr<Connection>> heavy_;
  std::vector<std::unique_ptr<Connection>> returned_;  // for the gate
  int heavy_running_ = 0;
  bool stopping_ = false;
  std::atomic<int> queued_{0};  // connections in light_ and heavy_
};

bool PooledServer::process_and_close_socket(socket_t sock) {
  if (pool == nullptr) {
    ::close(sock);
    return false;
  }
  pool->adopt(sock);
  return true;
}

}  // namespace

struct HttpApp::Impl {
  PooledServer server;
  std::mutex mutex;  // guards bound_port, stop_requested, serving
  int bound_port = 0;
  // A stop can come before serve() (a signal while the service starts up):
  // serve() then returns at once instead of serving for ever.
  bool stop_requested = false;
  bool serving = false;             // serve() has begun
  std::atomic<bool> served{false};  // serve() has ended

  static bool origin_allowed(const std::string& origin, int port) {
    const std::string p = std::to_string(port);
    return origin == "http://localhost:" + p || origin == "http://127.0.0.1:" + p ||
           origin == "http://[::1]:" + p || origin == "http://localhost:8000" ||
           origin == "http://127.0.0.1:8000" || origin == "http://[::1]:8000";
  }

  // A loopback name in any letter case, with the service's port or none.
  static bool host_allowed(const std::string& host, int port) {
    std::string name = ascii_lower(host);
    std::optional<std::string> port_text;
    const std::size_t colon = name.find(':', name.starts_with("[") ? name.find(']') : 0);
    if (colon != std::string::npos) {
      port_text = name.substr(colon + 1);
      name.resize(colon);
    }
    if (name != "localhost" && name != "127.0.0.1" && name != "[::1]") return false;
    return !port_text || *port_text == std::to_string(port) || *port_text == "8000";
  }
};

std::string http_library_version() { return CPPHTTPLIB_VERSION; }

HttpApp::HttpApp(HttpSettings settings)
    : settings_(std::move(settings)), impl_(std::make_unique<Impl>()) {}

HttpApp::~HttpApp() = default;

int HttpApp::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bound_port != 0 ? impl_->bound_port : settings_.port;
}

namespace {

std::multimap<std::string, std::string> lower_headers(const httplib::Headers& headers) {
  std::multimap<std::string, std::string> out;
  for (const auto& [k, v] : headers) out.emplace(ascii_lower(k), v);
  return out;
}

void write_outgoing(const httplib::Request& req, Outgoing out, httplib::Response& res) {
  res.status = out.status;
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  if (out.close_connection) close_after_answer(req, res);
  if (out.file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(*out.file, ec);
    if (ec) {
      Outgoing missing = detail_answer(404, "Not Found");
      res.status = missing.status;
      res.set_content(missing.body, missing.content_type);
      return;
    }
    auto stream = std::make_shared<std::ifstream>(*out.file, std::ios::binary);
    res.set_content_provider(static_cast<size_t>(size), out.content_type,
                             [stream](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min<size_t>(length, 1 << 16));
                               stream->seekg(static_cast<std::streamoff>(offset));
                               stream->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               const auto got = stream->gcount();
                               if (got <= 0) return false;
                               return sink.write(buf.data(), static_cast<size_t>(got));
                             });
    return;
  }
  res.set_content(out.body, out.content_type);
}

// ---- the server's set-up, one job each ----

// The connection pool and the library's own limits and timeouts.
void configure_connections(PooledServer& svr, const HttpSettings& settings) {
  constexpr int kKeepAliveSeconds = 3;
  constexpr int kKeepAliveRequests = 200;
  constexpr int kReadTimeoutSeconds = 10;
  constexpr int kWriteTimeoutSeconds = 30;
  const ConnectionLimits limits{Milliseconds(settings.head_timeout_ms),
                                std::chrono::seconds(kKeepAliveSeconds),
                                std::chrono::seconds(kReadTimeoutSeconds),
                                std::chrono::seconds(kWriteTimeoutSeconds),
                                settings.max_head_bytes,
                                kKeepAliveRequests,
                                settings.worker_threads,
                                settings.light_workers,
                                settings.access_log};
  svr.new_task_queue = [&svr, limits] { return new ConnectionPool(svr, limits); };
  // No SO_REUSEPORT: a second instance must fail to bind instead of sharing the
  // port (and splitting clients between two task registries).
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
  });
  // What the library writes in its Keep-Alive header and uses for its own reads.
  svr.set_keep_alive_timeout(kKeepAliveSeconds);
  svr.set_keep_alive_max_count(kKeepAliveRequests);
  svr.set_read_timeout(kReadTimeoutSeconds, 0);
  svr.set_write_timeout(kWriteTimeoutSeconds, 0);
  svr.set_payload_max_length(static_cast<size_t>(settings.max_body_bytes));
}

// Host and Origin checks, and preflights, before any body is read; `p` is the
// port the service answers on.
httplib::Server::HandlerResponse check_request(const httplib::Request& req, httplib::Response& res,
                                               int p) {
  head_received();
  // A refusal leaves the body unread: the connection is closed after it.
  auto refuse = [&](int status, const char* detail) {
    Outgoing out = detail_answer(status, detail);
    out.close_connection = true;
    write_outgoing(req, std::move(out), res);
    return httplib::Server::HandlerResponse::Handled;
  };
  // One Host naming this service; HTTP/1.0 clients may leave it out.
  const std::size_t hosts = req.get_header_value_count("Host");
  if (hosts > 1) return refuse(400, "More than one Host header");
  if (hosts == 0 && req.version != "HTTP/1.0") return refuse(400, "Missing Host header");
  if (hosts == 1 && !HttpApp::Impl::host_allowed(req.get_header_value("Host"), p)) {
    return refuse(403, "Host not allowed");
  }
  const bool has_origin = req.has_header("Origin");
  const std::string origin = req.get_header_value("Origin");
  if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
    const std::string wanted = req.get_header_value("Access-Control-Request-Method");
    const bool method_ok = wanted == "GET" || wanted == "POST" || wanted == "PUT" ||
                           wanted == "DELETE" || wanted == "OPTIONS";
    if (!has_origin || !HttpApp::Impl::origin_allowed(origin, p) || !method_ok) {
      res.status = 400;
      res.set_header("Vary", "Origin");
      res.set_content(method_ok ? "Disallowed CORS origin" : "Disallowed CORS method",
                      "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = 200;
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Allow-Credentials", "true");
    res.set_header("Access-Control-Allow-Methods", kAllowedMethods);
    res.set_header("Access-Control-Max-Age", "600");
    const std::string requested = req.get_header_value("Access-Control-Request-Headers");
    if (!requested.empty()) res.set_header("Access-Control-Allow-Headers", requested);
    res.set_header("Vary", "Origin");
    res.set_content("OK", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (has_origin && !HttpApp::Impl::origin_allowed(origin, p))
    return refuse(403, "Origin not allowed");
  if (req.path.starts_with("/api") && req.get_header_value("Sec-Fetch-Site") == "cross-site") {
    return refuse(403, "Origin not allowed");
  }
  if (has_origin) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Allow-Credentials", "true");
    res.set_header("Vary", "Origin");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

Incoming incoming_of(const httplib::Request& req) {
  Incoming in;
  in.method = req.method;
  in.path = req.path;
  in.target = req.target;
  in.headers = lower_headers(req.headers);
  const std::size_t q = req.target.find('?');
  if (q != std::string::npos) in.query = parse_query_string(req.target.substr(q + 1));
  return in;
}

// GET and OPTIONS: answered without reading a body.
void answer_without_body(const Dispatcher& d, const httplib::Request& req, httplib::Response& res) {
  Incoming in = incoming_of(req);
  write_outgoing(req, d.dispatch(in), res);
  access_line(d.settings, req, res);
}

struct BodyRead {
  bool whole = false;      // the body was read to its end
  bool too_large = false;  // beyond `limit` bytes or `max_parts` parts
};

// Reads the request's body into `in`: its multipart parts (as form values
// and files), or its bytes (and form values for a URL-encoded form).
BodyRead read_body(const httplib::Request& req, const httplib::ContentReader& content_reader,
                   std::size_t max_parts, std::uint64_t limit, Incoming& in) {
  std::uint64_t received = 0;
  bool too_large = false;
  bool read_whole = false;
  // Without Content-Length and Transfer-Encoding a request has no body. It
  // is not read: the library would wait for the client to close.
  const bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  if (!has_body) {
    read_whole = !in.multipart;  // a multipart body without its parts is malformed
  } else if (in.multipart) {
    std::size_t part_count = 0;
    std::string current_name;
    UploadedFile current;
    bool current_is_file = false;
    bool open = false;
    auto flush = [&] {
      if (!open) return;
      if (current_is_file) {
        in.parts.emplace(current_name, std::move(current));
      } else {
        in.form.emplace(current_name, std::move(current.content));
        in.parts.emplace(current_name, UploadedFile{"", "", in.form.find(current_name)->second});
      }
      current = UploadedFile{};
      open = false;
    };
    read_whole = content_reader(
        [&](const httplib::MultipartFormData& header) {
          flush();
          if (++part_count > max_parts) {
            too_large = true;
            return false;
          }
          current_name = header.name;
          current.filename = header.filename;
          current.content_type = header.content_type;
          current_is_file = !header.filename.empty() || !header.content_type.empty();
          open = true;
          return true;
        },
        [&](const char* data, size_t length) {
          received += length;
          if (received > limit) {
            too_large = true;
            return false;
          }
          current.content.append(data, length);
          return true;
        });
    flush();
  } else {
    read_whole = content_reader([&](const char* data, size_t length) {
      received += length;
      if (received > limit) {
        too_large = true;
        return false;
      }
      in.body.append(data, length);
      return true;
    });
    const std::string type = ascii_lower(req.get_header_value("Content-Type"));
    if (type.starts_with("application/x-www-form-urlencoded")) {
      in.form = parse_query_string(in.body);
    }
  }
  return {read_whole, too_large};
}

// POST, PUT, PATCH and DELETE: the route's body limit is checked before the
// body is read, and a path that names no route is answered without reading it.
void answer_with_body(const Dispatcher& d, const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& content_reader) {
  const HttpSettings& settings = d.settings;
  Incoming in = incoming_of(req);
  std::map<std::string, std::string> values;
  bool path_known = false;
  const Route* route = d.find_route(in.method, in.path, &values, &path_known);
  if (route == nullptr) {
    // Not a route: the static service or 404/405/307 answer without the body.
    Outgoing out = d.dispatch(in);
    out.close_connection = true;
    write_outgoing(req, std::move(out), res);
    access_line(settings, req, res);
    return;
  }
  const std::uint64_t limit =
      route->max_body_bytes != 0 ? route->max_body_bytes : settings.max_body_bytes;
  std::uint64_t declared = 0;
  if (req.has_header("Content-Length")) {
    declared = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  }
  if (declared > limit) {
    Outgoing out = detail_answer(413, "Upload too large");
    out.close_connection = true;
    write_outgoing(req, std::move(out), res);
    access_line(settings, req, res);
    return;
  }
  in.multipart = req.is_multipart_form_data();
  const BodyRead read = read_body(req, content_reader, settings.max_multipart_parts, limit, in);
  bool too_large = read.too_large;
  const bool read_whole = read.whole;
  // The library answers a body beyond its own limit with 413; any other
  // failed read is a body cut off or (multipart) malformed.
  if (!read_whole && res.status == 413) too_large = true;
  in.body_too_large = too_large;
  in.body_incomplete = !read_whole && !too_large;
  Outgoing out = d.dispatch(in);
  if (too_large || in.body_incomplete) out.close_connection = true;
  write_outgoing(req, std::move(out), res);
  access_line(settings, req, res);
}

// What the library answers by itself: a handler that threw, and its own
// refusals (413, 404, 400) in the service's form.
void install_error_handlers(PooledServer& svr) {
  svr.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, const std::exception_ptr& ep) {
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (...) {
          logger.error("Unhandled error while answering a request", /*exc_info=*/true);
        }
        write_outgoing(req, internal_error(), res);
      });
  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty() || res.has_header("Content-Length")) return;
    if (res.status == 413) {
      write_outgoing(req, detail_answer(413, "Upload too large"), res);
    } else if (res.status == 404) {
      // Paths no catch-all pattern matches (a decoded line break) name nothing.
      write_outgoing(req, detail_answer(404, "Not Found"), res);
    } else if (res.status == 400) {
      write_outgoing(req, detail_answer(400, "Bad Request"), res);
    }
  });
}

}  // namespace

bool HttpApp::bind() {
  PooledServer& svr = impl_->server;
  configure_connections(svr, settings_);
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return check_request(req, res, port());
  });
  const Dispatcher d{routes_, frontend_dir_, settings_};
  const auto plain = [d](const httplib::Request& req, httplib::Response& res) {
    answer_without_body(d, req, res);
  };
  const auto reader = [d](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& content_reader) {
    answer_with_body(d, req, res, content_reader);
  };
  svr.Get(".*", plain);
  svr.Options(".*", plain);
  svr.Post(".*", reader);
  svr.Put(".*", reader);
  svr.Patch(".*", reader);
  svr.Delete(".*", reader);
  install_error_handlers(svr);

  const int configured_port = settings_.port;
  bool ok = false;
  if (configured_port == 0) {
    const int p = svr.bind_to_any_port(settings_.host);
    ok = p > 0;
    std::lock_guard lock(impl_->mutex);
    impl_->bound_port = p;
  } else {
    ok = svr.bind_to_port(settings_.host, configured_port);
    std::lock_guard lock(impl_->mutex);
    impl_->bound_port = ok ? configured_port : 0;
  }
  if (ok) svr.widen_backlog();
  return ok;
}

namespace {
void access_line(const HttpSettings& settings, const httplib::Request& req,
                 const httplib::Response& res) {
  if (!settings.access_log) return;
  const std::string line = format_local(now(), "%Y-%m-%d %H:%M:%S") + " [HTTP] " + req.remote_addr +
                           " \"" + req.method + " " + escape_controls(req.target) + "\" " +
                           std::to_string(res.status) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}
}  // namespace

bool HttpApp::serve() {
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->stop_requested) return true;
    impl_->serving = true;
  }
  const bool ok = impl_->server.listen_after_bind();
  impl_->served = true;
  return ok;
}

void HttpApp::stop() {
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
    if (!impl_->serving) return;  // serve() sees the request when it begins
  }
  // The server stops only once it runs: serve() has begun, and the server
  // runs within moments (or serving has failed).
  while (!impl_->server.is_running() && !impl_->served) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
}

}  // namespace norvex
