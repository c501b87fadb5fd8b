// The library-free half of the HTTP application, shared by http.cpp (the
// route table, typed parameters, paths and the static files) and
// http_server.cpp (the part that owns cpp-httplib): a request as the
// dispatcher sees it, the answer it gives, and the dispatcher. Nothing else
// includes this header.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/routes/http.h"
#include "app/utils/json.h"

namespace norvex::http_internal {

// A request as the dispatcher sees it.
struct Incoming {
  std::string method;
  std::string path;                                 // decoded
  std::string target;                               // raw
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> form;
  std::multimap<std::string, UploadedFile> parts;  // multipart parts with their field names
  std::string body;
  bool body_too_large = false;
  // The body ended before its declared length, or a multipart body was
  // malformed or lacked its closing boundary.
  bool body_incomplete = false;
  bool multipart = false;
};

// An answer before it is written to the connection.
struct Outgoing {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::filesystem::path> file;
  bool close_connection = false;
};

// {"detail": detail} with `status`.
Outgoing detail_answer(int status, const Json& detail);
// The web layer's generic internal error: 500 "Internal Server Error".
Outgoing internal_error();

// A query string's (or a form body's) pairs, percent-decoded, "+" as space.
std::multimap<std::string, std::string> parse_query_string(std::string_view q);
// What "+" stands for: a space in query strings and form bodies, itself in a
// path.
enum class PlusSign { space, literal };
std::string percent_decode(std::string_view s, PlusSign plus);

// Matches requests against the route table, in registration order, and
// answers them: the route's handler after its parameters are checked, the
// static files of the frontend, or the 404/405/307 rules.
struct Dispatcher {
  const std::vector<Route>& routes;
  const std::optional<std::filesystem::path>& frontend;
  const HttpSettings& settings;

  // The route for `method` and `path` (HEAD is served as GET), with its brace
  // values; `path_known` says whether any route has the path.
  const Route* find_route(const std::string& method, const std::string& path,
                          std::map<std::string, std::string>* values, bool* path_known) const;
  Outgoing dispatch(Incoming& in) const;

 private:
  Outgoing serve_static(const Incoming& in) const;
  // 307 to `path`, keeping the request's query.
  static Outgoing redirect(const Incoming& in, const std::string& path);
  static std::string percent_encode_path(const std::string& path);
};

}  // namespace norvex::http_internal
