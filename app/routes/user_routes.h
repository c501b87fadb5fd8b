// The plain list of user names: list, create and read users (routes under
// /api/v1/users). There is no change or deletion of a user.
#pragma once

#include "app/db/database.h"
#include "app/routes/http.h"

namespace norvex {

// Registers list_users, create_user and get_user, in that order.
void register_user_routes(HttpApp& app, Database& db);

}  // namespace norvex
