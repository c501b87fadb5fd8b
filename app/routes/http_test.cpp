/*
 * Exercises an HttpApp in two ways. The HttpApp tests hand requests straight to handle() and
 * compare status, headers and body, using the routes of add_sample_routes. The HttpServer tests
 * speak raw HTTP over loopback sockets: Served binds an application, runs serve() on its own
 * thread and stops it at the end, while Client cuts single answers out of the byte stream. The two
 * tests about stopping run their own application, because Served returns only after a request was
 * answered or its tries ran out.
 */
#include "app/routes/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace norvex {
namespace {

HttpApp::RawResponse call(HttpApp& app, const std::string& method, const std::string& target,
                          const std::string& body = "") {
  // No socket and no bind() are involved. The target still carries its query string, as in
  // "/runs/3?limit=-1".
  return app.handle({method, target, {}, body});
}

// For JSON answers only: parsing fails on plain text such as "Internal Server Error", so the tests
// compare such bodies as raw text.
Json body_of(const HttpApp::RawResponse& r) { return Json::parse(r.body); }

// An application with one route of each parameter kind.
void add_sample_routes(HttpApp& app) {
  // Comes before "/items/{item_id}", whose pattern covers this path too;
  // MatchesRoutesInRegistrationOrder depends on that.
  app.add_route(
      {"GET", "/items/fixed", "fixed", {}, [](const Request&) { return json_response("fixed"); }});
  app.add_route({"GET",
                 "/items/{item_id}",
                 "get_item",
                 {path_param("item_id", ParamType::Int)},
                 [](const Request& req) {
                   // ParamType::Int lets zero and negative numbers through, so the handler refuses
                   // them: "/items/0" gets here and becomes a 400, "/items/abc" is a 422
                   // beforehand.
                   if (req.path_int("item_id") <= 0) throw HttpError(400, "Invalid item ID");
                   return json_response(req.path_int("item_id"));
                 }});
  // The default is given as text, like a value in a query, and read as the number 20, so query_int
  // has a value even without "?limit=".
  app.add_route({"GET",
                 "/runs/{id}",
                 "runs",
                 {path_param("id", ParamType::Int),
                  query_param("limit", ParamType::Int, Presence::optional, "20")},
                 [](const Request& req) { return json_response(*req.query_int("limit")); }});
  // There is no default for n: the handler dereferences it untested and relies on the refusal of
  // requests without it.
  app.add_route(
      {"POST",
       "/stats/{id}",
       "stats",
       {path_param("id", ParamType::Int), query_param("n", ParamType::Int, Presence::required)},
       [](const Request& req) { return json_response(*req.query_int("n")); }});
  // The two flags are required and nullable: name must be present, rules may be absent or null.
  // Echoing the body lets a test see that undeclared members are kept.
  app.add_route({"POST",
                 "/things/",
                 "create_thing",
                 {json_body(BodySchema{{{"name", JsonKind::String, true, false},
                                        {"rules", JsonKind::Object, false, true}}})},
                 [](const Request& req) { return json_response(req.body()); }});
  app.add_route({"GET", "/nothing", "nothing", {}, [](const Request&) { return null_response(); }});
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  app.add_route({"GET", "/boom", "boom", {}, [](const Request&) -> Response {
                   throw std::runtime_error("disk on fire");
                 }});
  // JSON has no form for NaN: the handler itself does not throw, yet the expected answer is the
  // same 500 as for "/boom".
  app.add_route(
      {"GET", "/nan", "nan", {}, [](const Request&) { return json_response(Json(std::nan(""))); }});
}

TEST(HttpApp, MatchesRoutesInRegistrationOrder) {
  HttpApp app;
  add_sample_routes(app);
  // Both item routes fit this path. The second would refuse "fixed" as no integer, so this body
  // shows that the first registered route won.
  EXPECT_EQ(body_of(call(app, "GET", "/items/fixed")), "fixed");
  EXPECT_EQ(body_of(call(app, "GET", "/items/7")), 7);
}

TEST(HttpApp, RefusesMissingAndMistypedParametersBeforeTheHandler) {
  HttpApp app;
  add_sample_routes(app);
  struct Case {
    const char* why;
    const char* method;
    const char* target;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"a path id that is no whole number", "GET", "/items/abc", "",
       R"([{"type":"int_parsing","loc":["path","item_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}])"},
      {"a required query value missing", "POST", "/stats/1", "",
       R"([{"type":"missing","loc":["query","n"],"msg":"Field required","input":null}])"},
      {"a query value that is no whole number", "POST", "/stats/1?n=x", "",
       R"([{"type":"int_parsing","loc":["query","n"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"}])"},
      {"a body member missing", "POST", "/things/", R"({"rules":{}})",
       R"([{"type":"missing","loc":["body","name"],"msg":"Field required","input":null}])"},
      {"a body member of the wrong type", "POST", "/things/", R"({"name":5,"rules":[1]})",
       R"([{"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string","input":5},{"type":"dict_type","loc":["body","rules"],"msg":"Input should be a valid dictionary","input":[1]}])"},
      {"no body at all", "POST", "/things/", "",
       R"([{"type":"missing","loc":["body"],"msg":"Field required","input":null}])"},
      {"a body that is not an object", "POST", "/things/", "[1]",
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}])"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the same two expectations.
    SCOPED_TRACE(c.why);
    const auto r = call(app, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 422);
    // The whole array is compared, so the number and order of problems count: name 5 with rules
    // [1] must give two entries, name first.
    EXPECT_EQ(body_of(r)["detail"], Json::parse(c.expected));
  }
}

TEST(HttpApp, RefusesInvalidAndDeeplyNestedJsonBodies) {
  HttpApp app;
  add_sample_routes(app);
  EXPECT_EQ(call(app, "POST", "/things/", "{name:").status, 422);
  // The brackets balance and "x" is an undeclared member, so only the depth of 100000 can be the
  // ground for refusal. A reader that recursed without a limit could exhaust its stack here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto r = call(app, "POST", "/things/", "{\"name\":\"a\",\"x\":" + deep + "}");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(body_of(r)["detail"][0]["type"], "json_invalid");
}

TEST(HttpApp, AcceptsWellFormedValuesAndDefaults) {
  HttpApp app;
  add_sample_routes(app);
  EXPECT_EQ(body_of(call(app, "GET", "/runs/3")), 20);
  // A negative limit passes: the declared type checks the form of a number, not its range.
  EXPECT_EQ(body_of(call(app, "GET", "/runs/3?limit=-1")), -1);
  EXPECT_EQ(body_of(call(app, "POST", "/things/", R"({"name":"x","rules":null,"extra":1})")),
            Json::parse(R"({"name":"x","rules":null,"extra":1})"));
}

TEST(HttpApp, AnswersRefusalsNullAndFailures) {
  HttpApp app;
  add_sample_routes(app);
  auto r = call(app, "GET", "/items/0");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":"Invalid item ID"})");
  r = call(app, "GET", "/nothing");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  r = call(app, "GET", "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  r = call(app, "GET", "/nan");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
}

TEST(HttpApp, WithoutFrontendAnswers404And405AndRedirectsSlashes) {
  HttpApp app;
  add_sample_routes(app);
  auto r = call(app, "GET", "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  // The path fits a registered route but the method does not, which makes this a 405 and not a
  // 404.
  r = call(app, "DELETE", "/items/3");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
  // A path that differs from a route only in its final slash is redirected, whether the slash is
  // lacking, as here, or surplus, as below, where the query must survive. Status 307 has the
  // client repeat the same method and body.
  r = call(app, "GET", "/things");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.find("Location")->second, "/things/");
  r = call(app, "GET", "/items/3/?a=b");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.find("Location")->second, "/items/3?a=b");
}

// ---- the server on a socket ----

// A loopback client socket, closed with the object.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() { ::close(fd_); }
  // A copy would close the same descriptor twice; the tests therefore keep groups of clients
  // through unique_ptr.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes) {
    // With MSG_NOSIGNAL, a connection the server has closed gives a failed expectation instead of
    // a SIGPIPE that ends the test process.
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Only the sending direction ends: the server reads end of input, while answers can still be
  // received.
  void close_sending_side() { ::shutdown(fd_, SHUT_WR); }

  // One whole answer (head and Content-Length body), or what came before the
  // connection closed or `timeout` passed.
  std::string answer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Fixed once for the whole call, so bytes that trickle in do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the socket is read, because one recv may have brought
      // several pipelined answers.
      const std::size_t head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = buffer_.find("Content-Length: ");
        // The position must lie inside the head, so that the same words in a body are not taken
        // for the header. 16 is the length of "Content-Length: "; without the header the length
        // stays 0.
        if (at != std::string::npos && at < head_end) length = std::stoul(buffer_.substr(at + 16));
        // The 4 is the blank line's "\r\n\r\n": with head_end 60 and length 4, the answer is
        // complete at 68 bytes. Any bytes after it stay for the next call.
        if (buffer_.size() >= head_end + 4 + length) {
          std::string one = buffer_.substr(0, head_end + 4 + length);
          buffer_.erase(0, one.size());
          return one;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is tested first, since poll takes a negative timeout as waiting without
      // end.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return std::exchange(buffer_, "");
  }

 private:
  int fd_;
  std::string buffer_;
};

std::string get(const std::string& path, int port, const std::string& extra = "") {
  // Each line in `extra` must bring its own "\r\n", because the blank line that ends the head
  // follows directly.
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "\r\n";
}

// The application with two routes, served on a free port for one test.
class Served {
 public:
  explicit Served(HttpSettings settings) : app_(with_free_port(std::move(settings))) {
    app_.add_route(
        {"GET", "/ping", "ping", {}, [](const Request&) { return text_response("pong"); }});
    app_.add_route({"POST", "/echo", "echo", {}, [](const Request& req) {
                      return text_response(req.header("X-Echo"));
                    }});
    // Binding comes before the thread starts, so port() already names the real port when the first
    // client connects.
    EXPECT_TRUE(app_.bind());
    thread_ = std::thread([this] { app_.serve(); });
    // Serving has begun once a request is answered.
    for (int i = 0; i < 200; ++i) {
      Client c(port());
      // "Connection: close" keeps the probe from leaving an open connection behind in the server
      // under test.
      c.send(get("/ping", port(), "Connection: close\r\n"));
      if (c.answer().starts_with("HTTP/1.1 200")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the server did not start";
  }
  ~Served() {
    // The stop must come before the join, which waits for serve() to return.
    app_.stop();
    thread_.join();
  }
  int port() const { return app_.port(); }

 private:
  static HttpSettings with_free_port(HttpSettings s) {
    // Port 0 lets the system choose a free port, so tests do not collide on a fixed one.
    s.port = 0;
    s.access_log = false;
    return s;
  }
  HttpApp app_;
  std::thread thread_;
};

HttpSettings small_server(int workers, int light_workers) {
  HttpSettings s;
  s.worker_threads = workers;
  s.light_workers = light_workers;
  return s;
}

bool is_pong(const std::string& answer) {
  // Including the blank line in the ending proves that the body is exactly "pong".
  return answer.starts_with("HTTP/1.1 200") && answer.ends_with("\r\n\r\npong");
}

TEST(HttpServer, SlowRequestHeadsHoldNoWorker) {
  Served served(small_server(2, 1));
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<Client>(served.port()));
    // The blank line is missing, so these 50 heads stay unfinished. If reading a head held a
    // worker, both workers would be taken and the ping below would time out.
    slow.back()->send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  Client other(served.port());
  other.send(get("/ping", served.port()));
  EXPECT_TRUE(is_pong(other.answer(std::chrono::seconds(3))));
}

TEST(HttpServer, AHeadThatTakesTooLongIsAnswered408) {
  HttpSettings settings;
  settings.head_timeout_ms = 200;
  Served served(settings);
  Client slow(served.port());
  slow.send("GET /ping HTTP/1.1\r\n");
  slow.send("Host: 127.0.0.1\r\n");
  const std::string answer = slow.answer(std::chrono::seconds(3));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"detail":"Request head not received in time"})")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
}

TEST(HttpServer, AHeadBeyondItsSizeIsAnswered431) {
  HttpSettings settings;
  settings.max_head_bytes = 1024;
  Served served(settings);
  Client big(served.port());
  // No blank line follows, so the 431 must come from the size alone, without waiting for the head
  // to end.
  big.send("GET /ping HTTP/1.1\r\nX-Big: " + std::string(2000, 'a'));
  const std::string answer = big.answer(std::chrono::seconds(3));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"detail":"Request head too large"})")) << answer;
}

TEST(HttpServer, SlowBodiesLeaveWorkersForRequestsWithoutOne) {
  Served served(small_server(3, 1));
  std::vector<std::unique_ptr<Client>> uploads;
  for (int i = 0; i < 4; ++i) {
    uploads.push_back(std::make_unique<Client>(served.port()));
    // Each upload announces 10 bytes and sends 2. Four of them outnumber all three workers, so the
    // ping is answered only if uploads cannot occupy every worker.
    uploads.back()->send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab");
  }
  Client other(served.port());
  other.send(get("/ping", served.port()));
  EXPECT_TRUE(is_pong(other.answer(std::chrono::seconds(3))));
  // The uploads end; their workers are free again.
  for (auto& u : uploads) {
    // These 8 bytes complete the announced 10. All four must be answered, including any that had
    // to wait for a worker.
    u->send("cdefghij");
    EXPECT_TRUE(u->answer().starts_with("HTTP/1.1 200")) << "every upload is answered";
  }
}

TEST(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  Served served(small_server(2, 1));
  Client c(served.port());
  // One send carries three requests. The extra "\r\n" is an empty line the server must skip, and
  // "abc" must be consumed as the body, or it would run into the next request line.
  c.send(get("/ping", served.port()) + "\r\n" +
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Echo: two\r\nContent-Length: 3\r\n\r\nabc" +
         get("/ping", served.port()));
  EXPECT_TRUE(is_pong(c.answer()));
  const std::string second = c.answer();
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200") && second.ends_with("two")) << second;
  EXPECT_TRUE(is_pong(c.answer()));
  c.send(get("/ping", served.port()));
  EXPECT_TRUE(is_pong(c.answer())) << "the connection stays open";
}

TEST(HttpServer, AnswersAClientThatClosedItsSendingSide) {
  Served served(small_server(2, 1));
  Client c(served.port());
  c.send(get("/ping", served.port()));
  // End of input after a complete request must not be taken for a client that no longer wants its
  // answer.
  c.close_sending_side();
  EXPECT_TRUE(is_pong(c.answer()));
}

// A stop request can come while the service starts up, before it serves.
TEST(HttpServer, AStopBeforeServingMakesServeReturnAtOnce) {
  HttpSettings s;
  s.port = 0;
  s.access_log = false;
  HttpApp app(s);
  ASSERT_TRUE(app.bind());
  app.stop();
  // Atomic because the serving thread writes it while this one polls it, for about 5 seconds at
  // most (500 pauses of 10 ms).
  std::atomic<bool> returned{false};
  std::thread serving([&] {
    app.serve();
    returned = true;
  });
  for (int i = 0; i < 500 && !returned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Copied before the second stop, which could make `returned` true and hide the failure.
  const bool in_time = returned;
  if (!in_time) app.stop();  // so that the test ends either way
  serving.join();
  EXPECT_TRUE(in_time);
}

TEST(HttpServer, AStopJustAfterServingBeganEndsIt) {
  // The stop may land before, during or after the start of serve(); 20 rounds give different
  // timings a chance. A lost stop shows as a join that hangs, not as a failed expectation.
  for (int i = 0; i < 20; ++i) {
    HttpSettings s;
    s.port = 0;
    s.access_log = false;
    HttpApp app(s);
    ASSERT_TRUE(app.bind());
    std::thread serving([&] { app.serve(); });
    app.stop();
    serving.join();
  }
}

}  // namespace
}  // namespace norvex
