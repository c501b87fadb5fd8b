// Provisional: the declarations of http.h with no server behind them yet.
#include "app/routes/http.h"

#include <cassert>

namespace norvex {

ParamSpec path_param(std::string name, ParamType type) {
  return ParamSpec{ParamIn::Path, std::move(name), type, true, std::nullopt, {}};
}
ParamSpec query_param(std::string name, ParamType type, bool required,
                      std::optional<std::string> default_value) {
  return ParamSpec{ParamIn::Query, std::move(name), type, required, std::move(default_value), {}};
}
ParamSpec form_param(std::string name, bool required) {
  return ParamSpec{ParamIn::Form, std::move(name), ParamType::Text, required, std::nullopt, {}};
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

std::string Request::header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}
std::int64_t Request::path_int(const std::string& name) const { return path_ints_.at(name); }
const std::string& Request::path_text(const std::string& name) const {
  return path_values_.at(name);
}
std::optional<std::int64_t> Request::query_int(const std::string& name) const {
  return query_ints_.at(name);
}
std::optional<std::string> Request::query_text(const std::string& name) const {
  return query_values_.at(name);
}
std::optional<std::string> Request::form_text(const std::string& name) const {
  return form_values_.at(name);
}
const UploadedFile& Request::file(const std::string& name) const { return files_.at(name).at(0); }
const std::vector<UploadedFile>& Request::files(const std::string& name) const {
  return files_.at(name);
}

Response json_response(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = dump_json(value);
  return r;
}
Response null_response() { return json_response(Json()); }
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
  r.file = path;
  r.content_type = std::move(media_type);
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + download_name + "\"");
  return r;
}

struct HttpApp::Impl {};

HttpApp::HttpApp(HttpSettings settings) : settings_(std::move(settings)) {}
HttpApp::~HttpApp() = default;
void HttpApp::add_route(Route route) { routes_.push_back(std::move(route)); }
void HttpApp::mount_frontend(const std::filesystem::path& dir) { frontend_dir_ = dir; }
bool HttpApp::bind() { return false; }
int HttpApp::port() const { return settings_.port; }
void HttpApp::serve(const std::function<void()>& on_start, const std::function<void()>& on_stop) {
  on_start();
  on_stop();
}
void HttpApp::stop() {}
HttpApp::RawResponse HttpApp::handle(const RawRequest& /*request*/) { return {}; }

}  // namespace norvex
