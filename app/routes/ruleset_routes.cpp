#include "app/routes/ruleset_routes.h"

#include "app/db/database.h"
#include "app/db/ruleset_changes.h"
#include "app/models/models.h"
#include "app/services/parser.h"
#include "app/services/validator.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kRulesetRoutes);

// The body of creation and update: name (text, required) and rules (an
// object or null, optional); other members are ignored.
ParamSpec ruleset_body() {
  return json_body(BodySchema{{
      {"name", JsonKind::String, /*required=*/true},
      {"rules", JsonKind::Object, /*required=*/false, /*nullable=*/true},
  }});
}

const std::string& name_of(const Request& req) {
  return req.body()["name"].get_ref<const std::string&>();
}

// The rules to store: the body's rules, or the empty object when they are
// absent, null or empty. Refused (400) when a locale they name is unknown
// or an OCR language they name is not installed.
Json rules_or_refuse(const Request& req) {
  const Json& rules = member_or_null(req.body(), "rules");
  std::optional<std::string> problem = rules_locale_problem(rules);
  if (!problem) problem = ocr_rules_problem(rules);
  if (problem) {
    logger.warning("Refused rules: " + *problem);
    throw HttpError(400, *problem);
  }
  return is_set(rules) ? rules : Json::object();
}

void refuse_invalid_id(std::int64_t ruleset_id) {
  if (ruleset_id <= 0) {
    logger.warning("Invalid ruleset ID: " + std::to_string(ruleset_id));
    throw HttpError(400, "Invalid ruleset ID");
  }
}

// GET /api/v1/rulesets/
Response list_rulesets(Database& db, const Request& /*req*/) {
  logger.info("Listing rulesets");
  Session session = db.get_session(Access::Read);
  const std::vector<Ruleset> rulesets = all_records<Ruleset>(session);
  logger.info("Found " + std::to_string(rulesets.size()) + " rulesets");
  return json_response(to_json(rulesets));
}

// POST /api/v1/rulesets/
Response create_ruleset(Database& db, const Request& req) {
  const std::string& name = name_of(req);
  logger.info("Creating ruleset: " + name);
  if (strip(name).empty()) {
    logger.warning("Empty ruleset name");
    throw HttpError(400, "Ruleset name cannot be empty");
  }
  Json rules = rules_or_refuse(req);
  try {
    Session session = db.get_session();
    if (find_ruleset_by_name(session, name)) {
      logger.warning("Duplicate ruleset name: " + name);
      throw HttpError(409, "ruleset with this name already exists");
    }
    Ruleset ruleset;
    ruleset.name = name;  // as sent, not trimmed
    ruleset.rules = std::move(rules);
    ruleset.is_active = false;
    insert_record(session, ruleset);
    session.commit();
    const std::optional<Ruleset> stored = find_record<Ruleset>(session, ruleset.id);
    if (!stored) throw DatabaseError("Ruleset vanished after its creation");
    logger.info("Ruleset created: " + std::to_string(stored->id));
    note_ruleset_changed(db, stored->id);
    return json_response(to_json(*stored));
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    // Edge: this endpoint answers its own failures.
    logger.error(std::string("Error creating ruleset: ") + e.what(), /*exc_info=*/true);
    throw HttpError(500, std::string("Failed to create ruleset: ") + e.what());
  }
}

// GET /api/v1/rulesets/active
Response get_active_ruleset(Database& db, const Request& /*req*/) {
  Session session = db.get_session(Access::Read);
  const std::optional<Ruleset> active = find_active_ruleset(session);
  if (!active) return null_response();
  return json_response(to_json(*active));
}

// GET /api/v1/rulesets/{ruleset_id}
Response get_ruleset(Database& db, const Request& req) {
  const std::int64_t ruleset_id = req.path_int("ruleset_id");
  logger.info("Getting ruleset: " + std::to_string(ruleset_id));
  refuse_invalid_id(ruleset_id);
  Session session = db.get_session(Access::Read);
  const std::optional<Ruleset> ruleset = find_record<Ruleset>(session, ruleset_id);
  if (!ruleset) {
    logger.warning("Ruleset not found: " + std::to_string(ruleset_id));
    throw HttpError(404, "ruleset not found");
  }
  return json_response(to_json(*ruleset));
}

// PUT /api/v1/rulesets/{ruleset_id}
Response update_ruleset(Database& db, const Request& req) {
  const std::int64_t ruleset_id = req.path_int("ruleset_id");
  logger.info("Updating ruleset: " + std::to_string(ruleset_id));
  refuse_invalid_id(ruleset_id);
  const std::string& name = name_of(req);
  if (strip(name).empty()) {
    logger.warning("Empty ruleset name in update");
    throw HttpError(400, "Ruleset name cannot be empty");
  }
  Json rules = rules_or_refuse(req);
  Session session = db.get_session();
  std::optional<Ruleset> ruleset = find_record<Ruleset>(session, ruleset_id);
  if (!ruleset) {
    logger.warning("Ruleset not found for update: " + std::to_string(ruleset_id));
    throw HttpError(404, "ruleset not found");
  }
  // No test for a clash with another rule set's name; the mark stays.
  ruleset->name = name;
  ruleset->rules = std::move(rules);
  update_record(session, *ruleset);
  session.commit();
  const std::optional<Ruleset> stored = find_record<Ruleset>(session, ruleset_id);
  if (!stored) throw DatabaseError("Ruleset vanished after its update");
  logger.info("Ruleset updated: " + std::to_string(ruleset_id));
  note_ruleset_changed(db, ruleset_id);
  return json_response(to_json(*stored));
}

// GET /api/v1/ruleset-changes: {"{id}": UTC ISO time} of every rule set
// created or changed through the service since such times are kept.
Response get_ruleset_changes(Database& db, const Request& /*req*/) {
  return json_response(ruleset_change_times(db));
}

// DELETE /api/v1/rulesets/{ruleset_id}
Response delete_ruleset(Database& db, const Request& req) {
  const std::int64_t ruleset_id = req.path_int("ruleset_id");
  logger.info("Deleting ruleset: " + std::to_string(ruleset_id));
  refuse_invalid_id(ruleset_id);
  Session session = db.get_session();
  if (!find_record<Ruleset>(session, ruleset_id)) {
    logger.warning("Ruleset not found for delete: " + std::to_string(ruleset_id));
    throw HttpError(404, "ruleset not found");
  }
  // Watch folders that name this rule set keep its id.
  delete_record<Ruleset>(session, ruleset_id);
  session.commit();
  logger.info("Ruleset deleted: " + std::to_string(ruleset_id));
  forget_ruleset_change(db, ruleset_id);
  Json body = Json::object();
  body["deleted"] = true;
  return json_response(body);
}

// POST /api/v1/rulesets/{ruleset_id}/activate. No test of the id's sign: an
// id of 0 or less names no rule set.
Response activate_ruleset(Database& db, const Request& req) {
  const std::int64_t ruleset_id = req.path_int("ruleset_id");
  Session session = db.get_session();
  if (!find_record<Ruleset>(session, ruleset_id)) throw HttpError(404, "ruleset not found");
  // Clearing the others and marking this one commit together.
  set_active_ruleset(session, ruleset_id);
  session.commit();
  Json body = Json::object();
  body["activated"] = ruleset_id;
  return json_response(body);
}

}  // namespace

void register_ruleset_routes(HttpApp& app, Database& db) {
  const ParamSpec id = path_param("ruleset_id", ParamType::Int);
  app.add_route({"GET", "/api/v1/rulesets/", "list_rulesets", {}, with_context(db, list_rulesets)});
  app.add_route({"POST",
                 "/api/v1/rulesets/",
                 "create_ruleset",
                 {ruleset_body()},
                 with_context(db, create_ruleset)});
  app.add_route({"GET",
                 "/api/v1/rulesets/active",
                 "get_active_ruleset",
                 {},
                 with_context(db, get_active_ruleset)});
  app.add_route(
      {"GET", "/api/v1/rulesets/{ruleset_id}", "get_ruleset", {id}, with_context(db, get_ruleset)});
  app.add_route({"PUT",
                 "/api/v1/rulesets/{ruleset_id}",
                 "update_ruleset",
                 {id, ruleset_body()},
                 with_context(db, update_ruleset)});
  app.add_route({"DELETE",
                 "/api/v1/rulesets/{ruleset_id}",
                 "delete_ruleset",
                 {id},
                 with_context(db, delete_ruleset)});
  app.add_route({"POST",
                 "/api/v1/rulesets/{ruleset_id}/activate",
                 "activate_ruleset",
                 {id},
                 with_context(db, activate_ruleset)});
  app.add_route({"GET",
                 "/api/v1/ruleset-changes",
                 "get_ruleset_changes",
                 {},
                 with_context(db, get_ruleset_changes)});
}

}  // namespace norvex
