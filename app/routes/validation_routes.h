// The validation group's own route, the single-file upload (POST
// /api/v1/upload), and the refusal of unreadable rules text that the batch
// endpoints share. Text extraction is the parser's and the report the rule
// engine's; this file reads the upload, refuses, and answers. Logs to
// "ValidationRoutes".
#pragma once

#include <string_view>

#include "app/routes/http.h"
#include "app/utils/json.h"

namespace norvex {

// The largest request the single-file upload takes.
inline constexpr std::uint64_t kUploadMaxBodyBytes = std::uint64_t{256} << 20;

// The submitted rules text read leniently (any JSON value, object or not).
// Throws HttpError(400, "Invalid rules JSON format") when no reading step
// can parse it (the refusal is logged by the rules parser), and
// HttpError(400, the problem naming the tag) when a locale it names is
// malformed or unknown.
Json parse_rules_or_refuse(std::string_view raw);

// Registers POST /api/v1/upload ("upload_pdf").
void register_validation_routes(HttpApp& app);

}  // namespace norvex
