// Fuzzes the request side of the HTTP application: path matching, the typed
// path and query parameters, JSON body checks and the static file service.
// Input: "METHOD\nTARGET\nBODY". Only a crash, a sanitizer report or a hang
// fails; every answer must be a status the conventions name.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/routes/http.h"

namespace {

// Builds the app on the first call and hands the same instance to every later input, so routes and
// frontend files are set up once per process. The pointer is never deleted, so no destructor of
// the app runs at exit.
norvex::HttpApp& app() {
  static norvex::HttpApp* instance = [] {
    auto* a = new norvex::HttpApp();
    using namespace norvex;
    a->add_route({"GET",
                  "/api/v1/items/{item_id}",
                  "get_item",
                  {path_param("item_id", ParamType::Int),
                   query_param("limit", ParamType::Int, Presence::optional, "20")},
                  [](const Request& req) { return json_response(req.path_int("item_id")); }});
    a->add_route({"POST",
                  "/api/v1/items/",
                  "create_item",
                  {json_body(BodySchema{{{"name", JsonKind::String, true, false},
                                         {"rules", JsonKind::Object, false, true},
                                         {"count", JsonKind::Integer, false, false},
                                         {"on", JsonKind::Boolean, false, false}}})},
                  [](const Request& req) { return json_response(req.body()); }});
    // The handler dereferences n without a check. It relies on a required parameter being refused
    // before the handler is called.
    a->add_route({"POST",
                  "/api/v1/items/{item_id}/stats",
                  "stats",
                  {path_param("item_id", ParamType::Int),
                   query_param("n", ParamType::Int, Presence::required)},
                  [](const Request& req) { return json_response(*req.query_int("n")); }});
    // The folder name is fixed, so a later run reuses the folder and writes the same two files
    // again.
    const auto dir = std::filesystem::temp_directory_path() / "norvex-http-fuzz-frontend";
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "index.html") << "<html></html>";
    std::ofstream(dir / "sub" / "app.js") << "export {};";
    a->mount_frontend(dir);
    return a;
  }();
  return *instance;
}

}  // namespace

// Splits the input at its first two newlines. "GET\n/api/v1/items/7?limit=3\n" gives the method
// GET, the target "/api/v1/items/7?limit=3" and an empty body; without a second newline the rest
// is the target and the body stays empty. Later newlines belong to the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t a = input.find('\n');
  if (a == std::string::npos) return 0;
  const std::size_t b = input.find('\n', a + 1);
  norvex::HttpApp::RawRequest request;
  request.method = input.substr(0, a);
  request.target = input.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (request.target.empty() || request.target[0] != '/') return 0;
  if (b != std::string::npos) request.body = input.substr(b + 1);
  const auto response = app().handle(request);
  // The abort turns any other status into a crash the fuzzer records. 500 is in the list, so an
  // answer with it does not end the run.
  switch (response.status) {
    case 200:
    case 307:
    case 400:
    case 404:
    case 405:
    case 413:
    case 422:
    case 500:
      break;
    default:
      std::abort();
  }
  return 0;
}
