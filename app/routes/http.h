// What the route files share: the route table, typed parameters, requests,
// responses and HttpError, on top of the HTTP server (cpp-httplib, which
// only http_server.cpp sees).
//
// A route declares its parameters; the application checks them before the
// handler runs and answers 422 {"detail": [...]} for a missing or mistyped
// value. A handler reads the checked values, refuses with HttpError, and
// answers with a Response:
//
//   // GET /api/v1/rulesets/{ruleset_id}
//   Response get_ruleset(const Request& req) {
//     const std::int64_t id = req.path_int("ruleset_id");
//     if (id <= 0) throw HttpError(400, "Invalid ruleset ID");
//     ...
//     return json_response(to_json(*found));
//   }
//
//   app.add_route({"GET", "/api/v1/rulesets/{ruleset_id}", "get_ruleset",
//                  {path_param("ruleset_id", ParamType::Int)}, get_ruleset});
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/utils/json.h"

namespace norvex {

// A refusal: answered as {"detail": detail} with `status`.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  HttpError(int status, const char* detail) : HttpError(status, std::string(detail)) {}
  HttpError(int status, Json detail)
      : std::runtime_error(dump_json(detail)), status_(status), detail_(std::move(detail)) {}
  int status() const { return status_; }
  const Json& detail() const { return detail_; }

 private:
  int status_;
  Json detail_;
};

enum class ParamIn { Path, Query, Form, File, Files, Body };
enum class ParamType { Int, Text, File, Files, Object };

// The checks a JSON body member must pass.
enum class JsonKind {
  String,   // a JSON string
  Integer,  // a JSON integer (a real with no fraction is accepted)
  Boolean,  // true or false
  Object,   // a JSON object
  Any,      // anything
};
struct BodyField {
  std::string name;
  JsonKind kind = JsonKind::Any;
  bool required = false;
  bool nullable = false;  // null is accepted (and kept) for this member
};
struct BodySchema {
  std::vector<BodyField> fields;  // members not named here are ignored
};

struct ParamSpec {
  ParamIn in = ParamIn::Query;
  std::string name;
  ParamType type = ParamType::Text;
  bool required = true;
  std::optional<std::string> default_value;  // for optional query and form values
  BodySchema schema;                         // for ParamIn::Body
};

// Whether a request must carry a query or form value.
enum class Presence { required, optional };

ParamSpec path_param(std::string name, ParamType type);
ParamSpec query_param(std::string name, ParamType type, Presence presence,
                      std::optional<std::string> default_value = std::nullopt);
ParamSpec form_param(std::string name, Presence presence);
ParamSpec file_param(std::string name);
ParamSpec files_param(std::string name);
ParamSpec json_body(BodySchema schema);

struct UploadedFile {
  std::string filename;  // as sent, possibly empty
  std::string content_type;
  std::string content;  // the bytes
};

class Request {
 public:
  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }  // percent-decoded
  // The first value of a header (case-insensitive name), or "".
  std::string header(const std::string& name) const;

  // Checked parameters. Calling one for a parameter the route did not declare
  // is a bug (asserted).
  std::int64_t path_int(const std::string& name) const;
  const std::string& path_text(const std::string& name) const;
  std::optional<std::int64_t> query_int(const std::string& name) const;
  std::optional<std::string> query_text(const std::string& name) const;
  std::optional<std::string> form_text(const std::string& name) const;
  const UploadedFile& file(const std::string& name) const;
  const std::vector<UploadedFile>& files(const std::string& name) const;
  // Moves the uploads of a file parameter out of the request (a batch keeps
  // them in memory for its whole run; this spares a copy).
  std::vector<UploadedFile> take_files(const std::string& name);
  const Json& body() const { return body_; }

 private:
  friend class HttpApp;
  friend struct RequestBuilder;
  std::string method_;
  std::string path_;
  std::multimap<std::string, std::string> headers_;  // names lower-cased
  std::map<std::string, std::string> path_values_;
  std::map<std::string, std::int64_t> path_ints_;
  std::map<std::string, std::optional<std::string>> query_values_;
  std::map<std::string, std::optional<std::int64_t>> query_ints_;
  std::map<std::string, std::optional<std::string>> form_values_;
  std::map<std::string, std::vector<UploadedFile>> files_;
  Json body_;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the file's bytes are sent as the body (read at send time).
  std::optional<std::filesystem::path> file;
};

// The version of the HTTP server library, e.g. "0.11.4".
std::string http_library_version();

// JSON answers; throws JsonWriteError (a 500) for non-finite numbers.
Response json_response(const Json& value, int status = 200);
// A handler that finishes without a result: 200 with JSON null.
Response null_response();
// 503 {"detail": detail} with a Retry-After header: the service is too busy
// for the request now, not failing.
Response busy_response(const std::string& detail, int retry_after_seconds);
Response text_response(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
// A file sent as an attachment under `download_name`.
Response file_response(const std::filesystem::path& path, std::string media_type,
                       const std::string& download_name);

// Handlers may take the request as const (most do) or not (to take uploads over).
using Handler = std::function<Response(Request&)>;

// The handler `handler(state, request)` with `state` bound (by reference: it
// must outlive the application), for handlers that need the database or the
// service context:
//   app.add_route({"GET", "/api/v1/users/", "list_users", {}, with_context(db, list_users)});
template <class State, class Function>
Handler with_context(State& state, Function handler) {
  return [&state, handler](Request& request) { return handler(state, request); };
}

struct Route {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string path;    // "/api/v1/tasks/{task_id}"
  std::string name;    // the handler name GET /debug/routes reports
  std::vector<ParamSpec> params;
  Handler handler;
  std::uint64_t max_body_bytes = 0;  // 0: the application's limit
};

struct HttpSettings {
  std::string host = "127.0.0.1";
  int port = 8000;
  std::uint64_t max_body_bytes = 2ull << 30;  // the whole request body
  std::size_t max_multipart_parts = 1024;
  // Threads answering requests whose heads have arrived; `light_workers` of
  // them are kept for requests without a body.
  int worker_threads = 64;
  int light_workers = 16;
  // From a request head's first byte to its end (408 after), and its size
  // (431 beyond).
  int head_timeout_ms = 10000;
  std::size_t max_head_bytes = 64 * 1024;
  bool access_log = true;  // one console line per request
};

// The HTTP application: the route table in registration order, the frontend
// mount, the cross-origin and Host checks, and the server around them.
class HttpApp {
 public:
  explicit HttpApp(HttpSettings settings = {});
  ~HttpApp();
  HttpApp(const HttpApp&) = delete;
  HttpApp& operator=(const HttpApp&) = delete;

  void add_route(Route route);
  const std::vector<Route>& routes() const { return routes_; }
  // Serves the static files under `dir` for every request no route matches.
  void mount_frontend(const std::filesystem::path& dir);
  bool frontend_mounted() const { return frontend_dir_.has_value(); }

  // Binds host:port (without sharing the port with another process). False
  // when the port cannot be bound.
  bool bind();
  // The bound port (useful after binding port 0).
  int port() const;
  // Serves on the bound socket until stop(); false when serving failed.
  bool serve();
  // Makes serve() return, or return at once when it has not begun yet;
  // callable from any thread (a signal watcher).
  void stop();

  // Answers one request without a socket (tests, fuzzing).
  struct RawRequest {
    std::string method;
    std::string target;  // path and query, raw
    std::multimap<std::string, std::string> headers;
    std::string body;
  };
  struct RawResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;
  };
  RawResponse handle(const RawRequest& request);

  struct Impl;

 private:
  HttpSettings settings_;
  std::vector<Route> routes_;
  std::optional<std::filesystem::path> frontend_dir_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvex
