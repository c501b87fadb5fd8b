#include "app/routes/rules.h"

namespace norvex {
namespace {

// GET /api/v1/rules/
Response list_rules(const Request& /*req*/) {
  Json body = Json::object();
  body["rules"] = Json::array();
  return json_response(body);
}

}  // namespace

void register_rules_routes(HttpApp& app) {
  app.add_route({"GET", "/api/v1/rules/", "list_rules", {}, list_rules});
}

}  // namespace norvex
