#include "app/routes/validation_routes.h"

#include <exception>
#include <string>

#include "app/services/parser.h"
#include "app/services/rules_parser.h"
#include "app/services/validator.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/memory_budget.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kValidationRoutes);

// POST /api/v1/upload
Response upload_pdf(const Request& req) {
  const UploadedFile& upload = req.file("file");
  const std::string& filename = upload.filename;
  logger.info("Upload request for file: " + filename);
  if (!to_lower(filename).ends_with(".pdf")) {
    logger.warning("Invalid file type: " + filename);
    throw HttpError(400, "Only PDF uploads are accepted");
  }
  if (upload.content.empty()) {
    logger.warning("Empty file uploaded: " + filename);
    throw HttpError(400, "Empty file not allowed");
  }
  logger.info("Processing file: " + filename + ", size: " + std::to_string(upload.content.size()) +
              " bytes");

  // The content is not checked as a PDF first: what is not one yields the
  // placeholder or scanned-document text, which is validated like any text.
  std::string text;
  try {
    // A request does not wait for memory other documents hold: it is asked
    // to come back.
    const MemoryPolicyScope refuse(WhenMemoryIsShort::Refuse);
    text = extract_text_from_bytes(upload.content);
  } catch (const MemoryBudgetExceeded& e) {  // handler edge: busy, answered as a 503
    logger.warning("Upload refused while the memory for documents is in use: " + filename);
    return busy_response(e.what(), kMemoryRetrySeconds);
  } catch (const std::exception& e) {  // handler edge: a parser failure is answered as a 500
    logger.error("Parser error for " + filename + ": " + e.what());
    throw HttpError(500, std::string("parser error: ") + e.what());
  }

  Json body = Json::object();
  body["filename"] = filename;
  body["report"] = validate_text(text, Json());  // the upload carries no rules
  logger.info("Validation complete for " + filename);
  return json_response(body);
}

}  // namespace

Json parse_rules_or_refuse(std::string_view raw) {
  std::optional<Json> rules = parse_rules_text(raw);
  if (!rules) throw HttpError(400, "Invalid rules JSON format");
  std::optional<std::string> problem = rules_locale_problem(*rules);
  if (!problem) problem = ocr_rules_problem(*rules);
  if (problem) {
    logger.warning("Refused rules: " + *problem);
    throw HttpError(400, *problem);
  }
  return std::move(*rules);
}

void register_validation_routes(HttpApp& app) {
  Route upload{"POST", "/api/v1/upload", "upload_pdf", {file_param("file")}, upload_pdf};
  upload.max_body_bytes = kUploadMaxBodyBytes;
  app.add_route(std::move(upload));
}

}  // namespace norvex
