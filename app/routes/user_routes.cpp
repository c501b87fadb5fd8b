/*
 * Serves the user list over HTTP: a handler checks its input, opens a session on the shared
 * database and answers with JSON, or throws an HttpError carrying the status. Listing and reading
 * open read sessions, while creation does its duplicate lookup, insert and commit in one writing
 * session. The handlers stay private to this unit and become reachable through
 * register_user_routes.
 */
#include "app/routes/user_routes.h"

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kUserRoutes);

// GET /api/v1/users/
Response list_users(Database& db, const Request& /*req*/) {
  logger.info("Listing users");
  Session session = db.get_session(Access::Read);
  const std::vector<User> users = all_records<User>(session);
  logger.info("Found " + std::to_string(users.size()) + " users");
  return json_response(to_json(users));
}

// POST /api/v1/users/ with {"username": text}
Response create_user(Database& db, const Request& req) {
  const std::string username = req.body()["username"].get<std::string>();
  logger.info("Creating user: " + username);
  // The trimmed copy serves this test alone: "  " is refused with 400, while " ann " passes and
  // keeps its spaces.
  if (strip(username).empty()) {
    logger.warning("Empty username");
    throw HttpError(400, "Username cannot be empty");
  }
  Session session = db.get_session();
  // The name is looked up exactly as sent. Throwing here leaves before the insert, so nothing is
  // stored.
  if (find_user_by_username(session, username)) {
    logger.warning("Duplicate username: " + username);
    throw HttpError(409, "user already exists");
  }
  User user;
  user.username = username;  // as sent, not trimmed
  insert_record(session, user);
  session.commit();
  // insert_record has to fill in user.id, because the answer is built from the row read back under
  // that id.
  const std::optional<User> stored = find_record<User>(session, user.id);
  if (!stored) throw DatabaseError("User vanished after its creation");
  logger.info("User created: " + std::to_string(stored->id));
  return json_response(to_json(*stored));
}

// GET /api/v1/users/{user_id}
Response get_user(Database& db, const Request& req) {
  const std::int64_t user_id = req.path_int("user_id");
  logger.info("Getting user: " + std::to_string(user_id));
  // Tested before a session is opened, so 0 or -3 gives 400, while an unknown positive id gives
  // 404.
  if (user_id <= 0) {
    logger.warning("Invalid user ID: " + std::to_string(user_id));
    throw HttpError(400, "Invalid user ID");
  }
  Session session = db.get_session(Access::Read);
  const std::optional<User> user = find_record<User>(session, user_id);
  if (!user) {
    logger.warning("User not found: " + std::to_string(user_id));
    throw HttpError(404, "user not found");
  }
  return json_response(to_json(*user));
}

}  // namespace

void register_user_routes(HttpApp& app, Database& db) {
  app.add_route({"GET", "/api/v1/users/", "list_users", {}, with_context(db, list_users)});
  app.add_route({"POST",
                 "/api/v1/users/",
                 "create_user",
                 {json_body(BodySchema{{{"username", JsonKind::String, /*required=*/true}}})},
                 with_context(db, create_user)});
  app.add_route({"GET",
                 "/api/v1/users/{user_id}",
                 "get_user",
                 {path_param("user_id", ParamType::Int)},
                 with_context(db, get_user)});
}

}  // namespace norvex
