#include "app/routes/rules.h"

#include "app/services/verdict.h"

namespace norvex {
namespace {

// GET /api/v1/rules/
Response list_rules(const Request& /*req*/) {
  Json body = Json::object();
  body["rules"] = Json::array();
  return json_response(body);
}

// POST /api/v1/rules/check-expression {"expression", "tolerance"?, "rules"?}:
// {"valid", "message", "position", "length", "names"}. `position` and
// `length` count characters from 0; `names` are the names the expression uses.
Response check_expression(const Request& req) {
  const Json& body = req.body();
  const AssertionCheck check =
      check_assertion(body["expression"].get_ref<const std::string&>(),
                      member_or_null(body, "tolerance"), member_or_null(body, "rules"));
  Json answer = Json::object();
  answer["valid"] = !check.problem && check.tolerance_problem.empty();
  answer["message"] = check.problem                     ? Json(describe(*check.problem))
                      : check.tolerance_problem.empty() ? Json(nullptr)
                                                        : Json(check.tolerance_problem);
  answer["position"] = check.problem ? Json(check.problem->position) : Json(nullptr);
  answer["length"] = check.problem ? Json(check.problem->length) : Json(nullptr);
  answer["names"] = check.names_used;
  return json_response(answer);
}

}  // namespace

void register_rules_routes(HttpApp& app) {
  app.add_route({"GET", "/api/v1/rules/", "list_rules", {}, list_rules});
  app.add_route({"POST",
                 "/api/v1/rules/check-expression",
                 "check_expression",
                 {json_body(BodySchema{{
                     {"expression", JsonKind::String, /*required=*/true},
                     {"tolerance", JsonKind::Any, /*required=*/false, /*nullable=*/true},
                     {"rules", JsonKind::Any, /*required=*/false, /*nullable=*/true},
                 }})},
                 check_expression});
}

}  // namespace norvex
