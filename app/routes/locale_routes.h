// The locales a rules document may name, for the rule editor:
// GET /api/v1/locales answers {"locales": [{"tag", "name"}]}, every locale the
// service reads (ICU's data), ordered by English name. Touches no storage.
#pragma once

#include "app/routes/http.h"

namespace norvex {

// Registers list_locales.
void register_locale_routes(HttpApp& app);

}  // namespace norvex
