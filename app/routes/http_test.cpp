#include "app/routes/http.h"

#include <gtest/gtest.h>

namespace norvex {
namespace {

HttpApp::RawResponse call(HttpApp& app, const std::string& method, const std::string& target,
                          const std::string& body = "") {
  return app.handle({method, target, {}, body});
}

Json body_of(const HttpApp::RawResponse& r) { return Json::parse(r.body); }

// An application with one route of each parameter kind.
void add_sample_routes(HttpApp& app) {
  app.add_route({"GET", "/items/fixed", "fixed", {}, [](const Request&) {
                   return json_response("fixed");
                 }});
  app.add_route({"GET", "/items/{item_id}", "get_item", {path_param("item_id", ParamType::Int)},
                 [](const Request& req) {
                   if (req.path_int("item_id") <= 0) throw HttpError(400, "Invalid item ID");
                   return json_response(req.path_int("item_id"));
                 }});
  app.add_route({"GET", "/runs/{id}", "runs",
                 {path_param("id", ParamType::Int), query_param("limit", ParamType::Int, false, "20")},
                 [](const Request& req) { return json_response(*req.query_int("limit")); }});
  app.add_route({"POST", "/stats/{id}", "stats",
                 {path_param("id", ParamType::Int), query_param("n", ParamType::Int, true)},
                 [](const Request& req) { return json_response(*req.query_int("n")); }});
  app.add_route({"POST", "/things/", "create_thing",
                 {json_body(BodySchema{{{"name", JsonKind::String, true, false},
                                        {"rules", JsonKind::Object, false, true}}})},
                 [](const Request& req) { return json_response(req.body()); }});
  app.add_route({"GET", "/nothing", "nothing", {}, [](const Request&) { return null_response(); }});
  app.add_route({"GET", "/boom", "boom", {}, [](const Request&) -> Response {
                   throw std::runtime_error("disk on fire");
                 }});
  app.add_route({"GET", "/nan", "nan", {}, [](const Request&) {
                   return json_response(Json(std::nan("")));
                 }});
}

TEST(HttpApp, MatchesRoutesInRegistrationOrder) {
  HttpApp app;
  add_sample_routes(app);
  EXPECT_EQ(body_of(call(app, "GET", "/items/fixed")), "fixed");
  EXPECT_EQ(body_of(call(app, "GET", "/items/7")), 7);
}

TEST(HttpApp, RefusesMissingAndMistypedParametersBeforeTheHandler) {
  HttpApp app;
  add_sample_routes(app);
  struct Case { const char* why; const char* method; const char* target; const char* body;
                const char* expected; };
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
    SCOPED_TRACE(c.why);
    const auto r = call(app, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(body_of(r)["detail"], Json::parse(c.expected));
  }
}

TEST(HttpApp, RefusesInvalidAndDeeplyNestedJsonBodies) {
  HttpApp app;
  add_sample_routes(app);
  EXPECT_EQ(call(app, "POST", "/things/", "{name:").status, 422);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto r = call(app, "POST", "/things/", "{\"name\":\"a\",\"x\":" + deep + "}");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(body_of(r)["detail"][0]["type"], "json_invalid");
}

TEST(HttpApp, AcceptsWellFormedValuesAndDefaults) {
  HttpApp app;
  add_sample_routes(app);
  EXPECT_EQ(body_of(call(app, "GET", "/runs/3")), 20);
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
  r = call(app, "DELETE", "/items/3");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
  r = call(app, "GET", "/things");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.find("Location")->second, "/things/");
  r = call(app, "GET", "/items/3/?a=b");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.find("Location")->second, "/items/3?a=b");
}

}  // namespace
}  // namespace norvex
