#include "app/routes/rules.h"

#include "app/services/regex.h"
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

// POST /api/v1/rules/check-patterns {"rules": {...}}: {"problems": [{"field",
// "check", "pattern", "message"}]}, one entry per pattern check of a field
// whose pattern the service's dialect cannot compile (field and check are
// indexes from 0). A pattern that does not compile fails the report of every
// document whose field is found, so the editor refuses to save it.
Response check_patterns(const Request& req) {
  Json problems = Json::array();
  const Json& fields = member_or_null(req.body().at("rules"), "fields");
  for (std::size_t f = 0; fields.is_array() && f < fields.size(); ++f) {
    const Json& checks = member_or_null(fields[f], "validations");
    for (std::size_t c = 0; checks.is_array() && c < checks.size(); ++c) {
      const Json& check = checks[c];
      if (member_or_null(check, "type") != "pattern") continue;
      const Json& pattern = member_or_null(check, "value");
      std::string message;
      if (!pattern.is_string()) {
        message = "The pattern must be a text";
      } else {
        try {
          Regex compiled(pattern.get<std::string>());
        } catch (const RegexError& e) {
          message = e.what();
        }
      }
      if (!message.empty()) {
        problems.push_back(
            Json{{"field", f}, {"check", c}, {"pattern", pattern}, {"message", message}});
      }
    }
  }
  return json_response(Json{{"problems", std::move(problems)}});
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
  app.add_route({"POST",
                 "/api/v1/rules/check-patterns",
                 "check_patterns",
                 {json_body(BodySchema{{{"rules", JsonKind::Object, /*required=*/true}}})},
                 check_patterns});
}

}  // namespace norvex
