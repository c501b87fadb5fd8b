// The HTTP application's route table, typed parameters, path matching and
// static files: everything that does not need the HTTP server library
// (http_server.cpp owns cpp-httplib).
#include "app/routes/http.h"

#include <cassert>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>

#include "app/routes/http_dispatch.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/text.h"

namespace norvex {

using http_internal::Dispatcher;
using http_internal::Incoming;
using http_internal::Outgoing;

namespace {

auto& logger = get_logger(logger_names::kMain);

// ---- parameter declarations ----

Json validation_error(const char* type, Json loc, const char* msg, Json input) {
  // Builds one entry of the list that dispatch sends as the detail of a 422. The input member
  // echoes the refused value, and is null for something missing.
  Json e = Json::object();
  e["type"] = type;
  e["loc"] = std::move(loc);
  e["msg"] = msg;
  e["input"] = std::move(input);
  return e;
}

// Names the place of an error as a pair, such as ["query", "limit"].
Json loc_of(const char* where, const std::string& name) { return Json::array({where, name}); }

// A whole number as the service reads path and query values: optional sign,
// decimal digits, surrounding blanks allowed.
std::optional<std::int64_t> parse_whole_number(const std::string& text) {
  // Works on the stripped text: " -12 " gives -12, while blank text, a lone sign or "1.5" gives
  // nothing.
  const std::string t = strip(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < t.size(); ++i) {
    // An underscore may separate digits: 1_000 reads as 1000. It must follow a digit and cannot
    // end the text, so "1__0", "_1" and "1_" are refused by the digit test below.
    if (t[i] == '_' && i + 1 < t.size() && i > 0 &&
        std::isdigit(static_cast<unsigned char>(t[i - 1]))) {
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    const int digit = t[i] - '0';
    // Tests before multiplying, because signed overflow is undefined. At 922337203685477580 a next
    // digit of 7 still fits and gives INT64_MAX, while an 8 is refused.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The magnitude is at most INT64_MAX, so the negation cannot overflow.
  return negative ? -value : value;
}

// The error type check_body reports for a member of the wrong kind; json_kind_message gives the
// text beside it. Any fits every value, so its empty string is not sent.
const char* json_kind_error(JsonKind kind) {
  switch (kind) {
    case JsonKind::String:
      return "string_type";
    case JsonKind::Integer:
      return "int_type";
    case JsonKind::Boolean:
      return "bool_type";
    case JsonKind::Object:
      return "dict_type";
    case JsonKind::Any:
      return "";
  }
  return "";
}

const char* json_kind_message(JsonKind kind) {
  switch (kind) {
    case JsonKind::String:
      return "Input should be a valid string";
    case JsonKind::Integer:
      return "Input should be a valid integer";
    case JsonKind::Boolean:
      return "Input should be a valid boolean";
    case JsonKind::Object:
      return "Input should be a valid dictionary";
    case JsonKind::Any:
      return "";
  }
  return "";
}

// Checks one body member; may normalise it (a real without fraction read as
// an integer). Returns false when the kind does not fit.
bool fits_kind(Json& value, JsonKind kind) {
  switch (kind) {
    case JsonKind::String:
      return value.is_string();
    case JsonKind::Integer:
      if (value.is_number_integer()) return true;
      if (value.is_number_float()) {
        const double d = value.get<double>();
        // The round trip through an integer tells whole numbers from fractions: 3.0 comes back
        // equal and is replaced by 3 in the body itself, while 3.5 comes back as 3 and is refused.
        // Infinities and NaN are ruled out before the cast.
        if (std::isfinite(d) && d == static_cast<double>(static_cast<std::int64_t>(d))) {
          value = static_cast<std::int64_t>(d);
          return true;
        }
      }
      return false;
    case JsonKind::Boolean:
      return value.is_boolean();
    case JsonKind::Object:
      return value.is_object();
    case JsonKind::Any:
      return true;
  }
  return false;
}

// ---- paths ----

std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  if (path.empty() || path[0] != '/') return out;
  // The bound includes path.size() so that a trailing slash yields a last empty segment: "/a/"
  // gives "a" and "", while "/a" gives just "a". This is what makes the two different paths for
  // match_path.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The length test leaves "{}" a literal segment, as it holds no name.
bool is_placeholder(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches a route pattern against a path; fills the brace values.
bool match_path(const std::string& pattern, const std::string& path,
                std::map<std::string, std::string>* values) {
  const std::vector<std::string> p = path_segments(pattern);
  const std::vector<std::string> s = path_segments(path);
  // A placeholder stands for exactly one segment, so paths of different length cannot match.
  if (p.size() != s.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (is_placeholder(p[i])) {
      if (s[i].empty()) return false;
      found[p[i].substr(1, p[i].size() - 2)] = s[i];
    } else if (p[i] != s[i]) {
      return false;
    }
  }
  // The values are handed over after the last segment has matched; a failed match leaves the
  // caller's map as it was.
  if (values != nullptr) *values = std::move(found);
  return true;
}

std::string content_type_for(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".xml", "application/xml"},
      {".wasm", "application/wasm"},
  };
  auto it = kTypes.find(ascii_lower(file.extension().string()));
  // The extension is compared in lower case, so LOGO.PNG is image/png. An unknown extension gets
  // the generic binary type.
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool is_windows_device_name(std::string segment) {
  // Windows ignores an extension on a device name, so the test looks at the part before the first
  // dot: "nul.txt" is judged as "nul" and "COM1.js" as "com1".
  const std::size_t dot = segment.find('.');
  if (dot != std::string::npos) segment = segment.substr(0, dot);
  segment = ascii_lower(segment);
  static const char* const kNames[] = {"con", "prn", "aux", "nul"};
  for (const char* n : kNames) {
    if (segment == n) return true;
  }
  return segment.size() == 4 && (segment.starts_with("com") || segment.starts_with("lpt")) &&
         segment[3] >= '0' && segment[3] <= '9';
}

// The file or folder under `root` that a URL path names, or nothing when it
// names nothing (including every path that would leave the root).
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    const std::string& url_path) {
  if (url_path.empty() || url_path[0] != '/') return std::nullopt;
  std::filesystem::path candidate = root;
  for (const std::string& segment : path_segments(url_path)) {
    // Empty and "." segments add nothing, so "/docs/" and "/docs" resolve to the same folder;
    // serve_static tells them apart by the slash.
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    for (char ch : segment) {
      const auto c = static_cast<unsigned char>(ch);
      // On Windows a backslash separates folders and a colon marks a drive or a stream, so either
      // could make one segment mean more than one name.
      if (c < 0x20 || c == 0x7F || ch == '\\' || ch == ':') return std::nullopt;
    }
    // Windows drops trailing dots and blanks from a name, which would give one file several URLs.
    if (segment.back() == '.' || segment.back() == ' ') return std::nullopt;
    if (is_windows_device_name(segment)) return std::nullopt;
    candidate /= segment;
  }
  std::error_code ec;
  const std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical follows links and fails for a path that does not exist, so a missing file ends here
  // as nothing.
  const std::filesystem::path canonical = std::filesystem::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Component-wise prefix test: a link inside the folder that points outside
  // names nothing.
  auto r = canonical_root.begin();
  auto c = canonical.begin();
  // Comparing whole components matters: as plain text /srv/www is a prefix of /srv/www2/a, but the
  // components www and www2 differ.
  for (; r != canonical_root.end(); ++r, ++c) {
    if (c == canonical.end() || *r != *c) return std::nullopt;
  }
  return canonical;
}

// Keeps letters, digits and - . _ ~ and writes every other byte as % and two hex digits. It works
// on bytes, so a UTF-8 é becomes %C3%A9, and a slash is encoded too.
std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

namespace http_internal {

// The caller chooses what a plus means: handle keeps it in the path and reads it as a blank in the
// query.
std::string percent_decode(std::string_view s, PlusSign plus) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape that is cut short or not hexadecimal is copied as it stands: "%41" gives "A",
    // while "%4" and "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (plus == PlusSign::space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::multimap<std::string, std::string> parse_query_string(std::string_view q) {
  std::multimap<std::string, std::string> out;
  // Splitting comes before decoding, so an encoded %26 or %3D inside a value is not taken for a
  // separator. A key without "=" gets an empty value, and "a=b=c" gives a the value "b=c".
  for (const std::string& pair : split(q, "&")) {
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      out.emplace(percent_decode(pair, PlusSign::space), "");
    } else {
      out.emplace(percent_decode(pair.substr(0, eq), PlusSign::space),
                  percent_decode(pair.substr(eq + 1), PlusSign::space));
    }
  }
  return out;
}

Outgoing detail_answer(int status, const Json& detail) {
  Outgoing out;
  out.status = status;
  Json body = Json::object();
  body["detail"] = detail;
  out.body = dump_json(body);
  return out;
}

// Says nothing of the cause to the client; dispatch writes that to the log.
Outgoing internal_error() {
  Outgoing out;
  out.status = 500;
  out.content_type = "text/plain; charset=utf-8";
  out.body = "Internal Server Error";
  return out;
}

}  // namespace http_internal

using http_internal::parse_query_string;
using http_internal::percent_decode;
using http_internal::PlusSign;

// Builds checked requests; a friend of Request.
struct RequestBuilder {
  // Checks the route's parameters; fills `req` or the list of errors.
  static void build(const Route& route, Incoming& in,
                    const std::map<std::string, std::string>& path_values, Request& req,
                    Json& errors) {
    req.method_ = in.method;
    req.path_ = in.path;
    req.headers_ = in.headers;
    // Errors are collected instead of ending the loop, so one 422 can report several bad
    // parameters.
    for (const ParamSpec& p : route.params) {
      switch (p.in) {
        case ParamIn::Path: {
          // The declared name must be a placeholder of the route's path: at() throws for another,
          // and build runs outside the try block in dispatch.
          const std::string& raw = path_values.at(p.name);
          if (p.type == ParamType::Int) {
            const auto v = parse_whole_number(raw);
            if (!v) {
              errors.push_back(validation_error(
                  "int_parsing", loc_of("path", p.name),
                  "Input should be a valid integer, unable to parse string as an integer", raw));
            } else {
              req.path_ints_[p.name] = *v;
            }
          }
          // The text is kept for whole numbers too, so path_text works for either type.
          req.path_values_[p.name] = raw;
          break;
        }
        case ParamIn::Query: {
          auto it = in.query.find(p.name);
          std::optional<std::string> raw;
          if (it != in.query.end()) raw = it->second;
          // The default stands in for an absent parameter, not an empty one: "limit=" is read as
          // empty text and refused as a whole number.
          if (!raw && p.default_value) raw = p.default_value;
          if (!raw) {
            if (p.required) {
              errors.push_back(
                  validation_error("missing", loc_of("query", p.name), "Field required", nullptr));
            }
            // Records the parameter as declared but absent. The accessors then return an empty
            // optional, while a name the route does not declare trips their assertion.
            req.query_values_[p.name] = std::nullopt;
            req.query_ints_[p.name] = std::nullopt;
            break;
          }
          req.query_values_[p.name] = raw;
          if (p.type == ParamType::Int) {
            const auto v = parse_whole_number(*raw);
            if (!v) {
              errors.push_back(validation_error(
                  "int_parsing", loc_of("query", p.name),
                  "Input should be a valid integer, unable to parse string as an integer", *raw));
            }
            req.query_ints_[p.name] = v;
          }
          break;
        }
        case ParamIn::Form: {
          std::optional<std::string> raw;
          auto f = in.form.find(p.name);
          if (f != in.form.end()) raw = f->second;
          if (!raw && p.default_value) raw = p.default_value;
          if (!raw && p.required) {
            errors.push_back(
                validation_error("missing", loc_of("body", p.name), "Field required", nullptr));
          }
          req.form_values_[p.name] = raw;
          break;
        }
        case ParamIn::File:
        case ParamIn::Files: {
          std::vector<UploadedFile> files;
          auto range = in.parts.equal_range(p.name);
          for (auto it = range.first; it != range.second; ++it) {
            // Uploads are moved out of the incoming parts, which spares a second copy of their
            // content in memory.
            files.push_back(std::move(it->second));
          }
          if (files.empty() && p.required) {
            errors.push_back(
                validation_error("missing", loc_of("body", p.name), "Field required", nullptr));
          }
          // A single-file parameter keeps the first part sent under its name and drops the others.
          if (p.in == ParamIn::File && files.size() > 1) files.resize(1);
          req.files_[p.name] = std::move(files);
          break;
        }
        case ParamIn::Body:
          check_body(p, in, req, errors);
          break;
      }
    }
  }

  // Reads the body as one JSON object and checks the declared fields. The first four checks end
  // the work, as nothing further can be judged; field errors are collected together.
  static void check_body(const ParamSpec& p, const Incoming& in, Request& req, Json& errors) {
    if (strip(in.body).empty()) {
      errors.push_back(
          validation_error("missing", Json::array({"body"}), "Field required", nullptr));
      return;
    }
    // Nesting is measured before the parse so that a body deeper than 64 levels gets its own
    // message; the parser is held to the same bound.
    if (bracket_depth(in.body) > 64) {
      errors.push_back(validation_error("json_invalid", Json::array({"body", 0}),
                                        "JSON decode error: nesting too deep", Json::object()));
      return;
    }
    std::optional<Json> parsed = parse_json_bounded(in.body, 64);
    if (!parsed) {
      errors.push_back(validation_error("json_invalid", Json::array({"body", 0}),
                                        "JSON decode error", Json::object()));
      return;
    }
    Json body = std::move(*parsed);
    if (!body.is_object()) {
      errors.push_back(validation_error(
          "model_attributes_type", Json::array({"body"}),
          "Input should be a valid dictionary or object to extract fields from", body));
      return;
    }
    // Walks the declared fields, not the body's members, so an undeclared member is neither
    // refused nor removed. An absent optional field stays absent, and the handler must allow for
    // that.
    for (const BodyField& f : p.schema.fields) {
      auto it = body.find(f.name);
      if (it == body.end()) {
        if (f.required) {
          errors.push_back(
              validation_error("missing", loc_of("body", f.name), "Field required", nullptr));
        }
        continue;
      }
      // The null is left in place, so a handler has to expect it for a nullable field.
      if (it->is_null() && f.nullable) continue;
      // Takes the member by reference: a 3.0 turned into 3 here is what the handler later reads.
      if (!fits_kind(*it, f.kind)) {
        errors.push_back(validation_error(json_kind_error(f.kind), loc_of("body", f.name),
                                          json_kind_message(f.kind), *it));
      }
    }
    req.body_ = std::move(body);
  }
};

namespace {

Outgoing from_response(Response r) {
  Outgoing out;
  out.status = r.status;
  out.content_type = std::move(r.content_type);
  out.body = std::move(r.body);
  out.headers = std::move(r.headers);
  out.file = std::move(r.file);
  return out;
}

}  // namespace

// ---- public helpers ----

ParamSpec path_param(std::string name, ParamType type) {
  // Marked as required, though matching already ensures it: a route is not chosen while a
  // placeholder's segment is empty.
  return ParamSpec{ParamIn::Path, std::move(name), type, true, std::nullopt, {}};
}
ParamSpec query_param(std::string name, ParamType type, Presence presence,
                      std::optional<std::string> default_value) {
  return ParamSpec{ParamIn::Query,
                   std::move(name),
                   type,
                   presence == Presence::required,
                   std::move(default_value),
                   {}};
}
ParamSpec form_param(std::string name, Presence presence) {
  return ParamSpec{ParamIn::Form,   std::move(name),
                   ParamType::Text, presence == Presence::required,
                   std::nullopt,    {}};
}
ParamSpec file_param(std::string name) {
  return ParamSpec{ParamIn::File, std::move(name), ParamType::File, true, std::nullopt, {}};
}
ParamSpec files_param(std::string name) {
  return ParamSpec{ParamIn::Files, std::move(name), ParamType::Files, true, std::nullopt, {}};
}
ParamSpec json_body(BodySchema schema) {
  return ParamSpec{ParamIn::Body, "body", ParamType::Object, true, std::nullopt, std::move(schema)};
}

// Header names are stored in lower case, so the lookup lowers the name as well. An absent header
// and an empty one both give an empty string.
std::string Request::header(const std::string& name) const {
  auto it = headers_.find(ascii_lower(name));
  return it == headers_.end() ? std::string() : it->second;
}
// The name must be declared as ParamType::Int. The value itself needs no test, because a text that
// is not a number is answered with a 422 before the handler runs.
std::int64_t Request::path_int(const std::string& name) const {
  auto it = path_ints_.find(name);
  assert(it != path_ints_.end() && "path parameter not declared as ParamType::Int");
  return it->second;
}
const std::string& Request::path_text(const std::string& name) const {
  auto it = path_values_.find(name);
  assert(it != path_values_.end() && "path parameter not declared");
  return it->second;
}
// An empty optional means the parameter was absent and has no default; a malformed number does not
// reach the handler.
std::optional<std::int64_t> Request::query_int(const std::string& name) const {
  auto it = query_ints_.find(name);
  assert(it != query_ints_.end() && "query parameter not declared as ParamType::Int");
  return it->second;
}
std::optional<std::string> Request::query_text(const std::string& name) const {
  auto it = query_values_.find(name);
  assert(it != query_values_.end() && "query parameter not declared");
  return it->second;
}
std::optional<std::string> Request::form_text(const std::string& name) const {
  auto it = form_values_.find(name);
  assert(it != form_values_.end() && "form parameter not declared");
  return it->second;
}
// The reference points into the request. After take_files for the same name there is no file left,
// and the assertion fails.
const UploadedFile& Request::file(const std::string& name) const {
  auto it = files_.find(name);
  assert(it != files_.end() && !it->second.empty() && "file parameter not declared");
  return it->second.front();
}
// Hands the uploads over without copying their content. The stored list is cleared, so a second
// call returns an empty one.
std::vector<UploadedFile> Request::take_files(const std::string& name) {
  auto it = files_.find(name);
  if (it == files_.end()) return {};
  std::vector<UploadedFile> taken = std::move(it->second);
  it->second.clear();
  return taken;
}

const std::vector<UploadedFile>& Request::files(const std::string& name) const {
  // The function returns a reference, so the empty answer must outlive the call.
  static const std::vector<UploadedFile> kNone;
  auto it = files_.find(name);
  return it == files_.end() ? kNone : it->second;
}

Response json_response(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = dump_json(value);
  return r;
}

Response null_response() { return json_response(Json()); }

// A 503 whose Retry-After header tells the client how many seconds to wait before asking again.
Response busy_response(const std::string& detail, int retry_after_seconds) {
  Response r = json_response(Json{{"detail", detail}}, 503);
  r.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
  return r;
}

Response text_response(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response file_response(const std::filesystem::path& path, std::string media_type,
                       const std::string& download_name) {
  Response r;
  // Only the path is recorded here; the content is read when the answer is sent.
  r.file = path;
  r.content_type = std::move(media_type);
  // A quoted filename holds plain ASCII without quotes or backslashes: report.csv is sent as it
  // is. Another name takes the encoded form, so café.csv in UTF-8 becomes
  // filename*=utf-8''caf%C3%A9.csv, and a line break in a name cannot end the header early.
  bool plain = !download_name.empty();
  for (char ch : download_name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || ch == '"' || ch == '\\') plain = false;
  }
  r.headers.emplace_back("Content-Disposition",
                         plain ? "attachment; filename=\"" + download_name + "\""
                               : "attachment; filename*=utf-8''" + percent_encode(download_name));
  return r;
}

// ---- the application ----

void HttpApp::add_route(Route route) { routes_.push_back(std::move(route)); }

// Once a folder is set, requests that match no route are looked up as files, and dispatch no
// longer tries the path with its slash added or removed.
void HttpApp::mount_frontend(const std::filesystem::path& dir) { frontend_dir_ = dir; }

namespace http_internal {

const Route* Dispatcher::find_route(const std::string& method, const std::string& path,
                                    std::map<std::string, std::string>* values,
                                    bool* path_known) const {
  *path_known = false;
  // HEAD is matched against the GET routes.
  const std::string m = method == "HEAD" ? "GET" : method;
  // The first match in order of registration wins. A path that matches under another method still
  // sets path_known, which lets dispatch tell a 405 from a 404.
  for (const Route& r : routes) {
    std::map<std::string, std::string> v;
    if (!match_path(r.path, path, &v)) continue;
    *path_known = true;
    if (r.method == m) {
      *values = std::move(v);
      return &r;
    }
  }
  return nullptr;
}

// Needs a mounted frontend, which dispatch tests before calling. A found folder is served through
// its index.html, and a folder without one is a 404, not a listing.
Outgoing Dispatcher::serve_static(const Incoming& in) const {
  if (in.method != "GET" && in.method != "HEAD") {
    return detail_answer(405, "Method Not Allowed");
  }
  const std::optional<std::filesystem::path> found = resolve_static(*frontend, in.path);
  Outgoing out;
  std::error_code ec;
  if (found && std::filesystem::is_directory(*found, ec)) {
    // Without the trailing slash a browser would resolve the page's relative links against the
    // parent folder.
    if (in.path.back() != '/') {
      return redirect(in, in.path + "/");
    }
    const std::filesystem::path index = *found / "index.html";
    if (std::filesystem::is_regular_file(index, ec)) {
      out.file = index;
      out.content_type = content_type_for(index);
    } else {
      return detail_answer(404, "Not Found");
    }
  } else if (found && std::filesystem::is_regular_file(*found, ec)) {
    out.file = *found;
    out.content_type = content_type_for(*found);
  } else {
    return detail_answer(404, "Not Found");
  }
  // The policy limits pages to resources from their own origin, and nosniff makes browsers keep to
  // the type chosen by content_type_for.
  out.headers.emplace_back("Content-Security-Policy", "default-src 'self'");
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return out;
}

Outgoing Dispatcher::redirect(const Incoming& in, const std::string& path) {
  Outgoing out;
  // A 307 makes the client repeat the same method and body, so a redirected POST stays a POST.
  out.status = 307;
  out.content_type = "text/plain; charset=utf-8";
  // The path was decoded on arrival and has to be encoded again. The query is copied from the raw
  // target, still encoded.
  std::string location = percent_encode_path(path);
  const std::size_t q = in.target.find('?');
  if (q != std::string::npos) location += in.target.substr(q);
  out.headers.emplace_back("Location", location);
  return out;
}

std::string Dispatcher::percent_encode_path(const std::string& path) {
  std::string out;
  for (const std::string& seg : split(path, "/")) {
    if (!out.empty() || path.starts_with("/")) out.push_back('/');
    out += percent_encode(seg);
  }
  // The empty piece before a leading slash adds a slash of its own, so "/a/b" builds up as "//a/b"
  // and loses one here.
  if (out.size() > 1 && out.starts_with("//")) out.erase(0, 1);
  return out;
}

Outgoing Dispatcher::dispatch(Incoming& in) const {
  std::map<std::string, std::string> values;
  bool path_known = false;
  const Route* route = find_route(in.method, in.path, &values, &path_known);
  if (route == nullptr) {
    // With a frontend mounted, path_known is not consulted: a GET for a path that has just a POST
    // route is looked up as a file.
    if (frontend) return serve_static(in);
    if (path_known) return detail_answer(405, "Method Not Allowed");
    // A path that matches a route once its trailing slash is added or removed.
    if (in.path != "/") {
      // For example, /api/v1/results is redirected to the list route registered as
      // /api/v1/results/. The other form is tried for its path alone, so the redirect is sent even
      // when the method will not fit there.
      const std::string other =
          in.path.back() == '/' ? in.path.substr(0, in.path.size() - 1) : in.path + "/";
      std::map<std::string, std::string> ignored;
      bool other_known = false;
      find_route(in.method, other, &ignored, &other_known);
      if (other_known) return redirect(in, other);
    }
    return detail_answer(404, "Not Found");
  }
  // Body problems are reported after the route is found, so an unknown path gets its 404 whatever
  // its body. They come before the parameters, which a partial body would make look missing.
  if (in.body_too_large) return detail_answer(413, "Upload too large");
  if (in.body_incomplete) {
    return detail_answer(
        400, in.multipart ? "Incomplete or malformed multipart body" : "Incomplete request body");
  }
  Request req;
  Json errors = Json::array();
  RequestBuilder::build(*route, in, values, req, errors);
  // The handler runs on a request without errors, which is what lets the accessors skip checks of
  // their own.
  if (!errors.empty()) return detail_answer(422, errors);
  try {
    return from_response(route->handler(req));
  } catch (const HttpError& e) {
    // An HttpError is a handler's deliberate answer: its status and detail go to the client and
    // nothing is logged here.
    return detail_answer(e.status(), e.detail());
  } catch (const std::exception& e) {
    // Edge: the web layer's generic internal error.
    logger.error("Unhandled error in " + route->name + ": " + e.what(), /*exc_info=*/true);
    return internal_error();
  } catch (...) {
    logger.error("Unhandled error in " + route->name, /*exc_info=*/true);
    return internal_error();
  }
}

}  // namespace http_internal

// Runs one request through the same dispatcher without a server. It fills neither form fields nor
// uploaded parts, so a route with a required file answers 422 here.
HttpApp::RawResponse HttpApp::handle(const RawRequest& request) {
  Incoming in;
  in.method = request.method;
  in.target = request.target;
  const std::size_t q = request.target.find('?');
  // Without a "?" q is npos and substr takes the whole target. The path is decoded before
  // matching, so %2F acts as a slash.
  in.path = percent_decode(request.target.substr(0, q), PlusSign::literal);
  if (q != std::string::npos) in.query = parse_query_string(request.target.substr(q + 1));
  // Names are lowered to suit Request::header, which looks them up in lower case.
  for (const auto& [k, v] : request.headers) in.headers.emplace(ascii_lower(k), v);
  in.body = request.body;
  Dispatcher d{routes_, frontend_dir_, settings_};
  Outgoing out = d.dispatch(in);
  RawResponse raw;
  raw.status = out.status;
  for (const auto& [k, v] : out.headers) raw.headers.emplace(k, v);
  raw.headers.emplace("Content-Type", out.content_type);
  if (out.file) {
    // Reads the whole file into the body, in binary mode so that line ends stay unchanged.
    std::ifstream f(*out.file, std::ios::binary);
    raw.body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } else {
    raw.body = out.body;
  }
  return raw;
}

}  // namespace norvex
