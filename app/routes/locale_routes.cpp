/*
 * Serves every known locale's tag and name through one GET route.
 */
#include "app/routes/locale_routes.h"

#include "app/services/locale_data.h"

namespace norvex {
namespace {

// GET /api/v1/locales
Response list_locales(const Request& /*req*/) {
  // Built by the first request and kept; concurrent first callers wait, as C++ guarantees for
  // function statics.
  static const Json body = [] {
    Json locales = Json::array();
    for (const LocaleName& l : known_locales()) {
      locales.push_back(Json{{"tag", l.tag}, {"name", l.name}});
    }
    return Json{{"locales", std::move(locales)}};
  }();
  return json_response(body);
}

}  // namespace

void register_locale_routes(HttpApp& app) {
  app.add_route({"GET", "/api/v1/locales", "list_locales", {}, list_locales});
}

}  // namespace norvex
