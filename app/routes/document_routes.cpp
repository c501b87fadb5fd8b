#include "app/routes/document_routes.h"

#include <exception>
#include <string>

#include "app/routes/validation_routes.h"
#include "app/services/parser.h"
#include "app/services/sources.h"
#include "app/services/validator.h"
#include "app/tasks/document_store.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/memory_budget.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kDocumentRoutes);

// The answer holds at most this many characters of the text, as the
// preview does.
constexpr std::size_t kTextChars = 10000;

// POST /api/v1/documents
Response keep_document(const Request& req, const DocumentStore& documents) {
  const UploadedFile& upload = req.file("file");
  const std::string& filename = upload.filename;
  if (!to_lower(filename).ends_with(".pdf")) {
    logger.warning("Invalid file type: " + filename);
    throw HttpError(400, "Only PDF uploads are accepted");
  }
  if (upload.content.empty()) throw HttpError(400, "Empty file not allowed");
  Json rules;
  if (const std::optional<std::string> raw = req.form_text("rules"); raw && !strip(*raw).empty()) {
    rules = parse_rules_or_refuse(*raw);
  }
  logger.info("Document request for file: " + filename +
              ", size: " + std::to_string(upload.content.size()) + " bytes");

  PlacedText placed;
  try {
    // A request does not wait for memory other documents hold: it is asked
    // to come back.
    const MemoryPolicyScope refuse(WhenMemoryIsShort::Refuse);
    placed = extract_text_with_positions(upload.content);
  } catch (const MemoryBudgetExceeded& e) {  // handler edge: busy, answered as a 503
    logger.warning("Document refused while the memory for documents is in use: " + filename);
    return busy_response(e.what(), kMemoryRetrySeconds);
  } catch (const std::exception& e) {  // handler edge: a parser failure is answered as a 500
    logger.error("Parser error for " + filename + ": " + e.what());
    throw HttpError(500, std::string("parser error: ") + e.what());
  }
  Json report = validate_text(placed.text, rules);
  Json sources = explain_report(placed.text, placed.positions, rules, report);

  // A document without pages has nothing to draw: it is not kept.
  Json document_id = nullptr;
  if (!placed.positions.pages.empty()) {
    try {
      document_id = documents.store(upload.content);
    } catch (const std::exception& e) {  // edge: the answer still holds the report
      logger.warning("Document " + filename + " could not be kept: " + e.what());
    }
  }
  Json body = Json::object();
  body["filename"] = filename;
  body["document_id"] = std::move(document_id);
  body["expires_in"] = static_cast<std::int64_t>(documents.lifetime().count());
  body["text"] = utf8_prefix(placed.text, kTextChars);
  body["text_length"] = count_code_points(placed.text);
  body["report"] = std::move(report);
  body["sources"] = std::move(sources);
  logger.info("Document ready for " + filename);
  return json_response(body);
}

// GET /api/v1/documents/{document_id}/pages/{page}
Response get_document_page(const Request& req, const DocumentStore& documents) {
  const std::string& id = req.path_text("document_id");
  const std::int64_t page = req.path_int("page");
  const std::int64_t width = req.query_int("width").value_or(1000);
  if (width < kMinPageWidth || width > kMaxPageWidth) {
    throw HttpError(400, "The width must be between " + std::to_string(kMinPageWidth) + " and " +
                             std::to_string(kMaxPageWidth) + " pixels");
  }
  const std::optional<std::string> bytes = documents.read(id);
  if (!bytes) throw HttpError(404, "No such document: it may have expired; upload it again");
  if (page < 1 || page > 100000) throw HttpError(404, "No page " + std::to_string(page));
  PagePicture picture;
  try {
    const MemoryPolicyScope refuse(WhenMemoryIsShort::Refuse);
    picture = render_page_png(*bytes, static_cast<int>(page), static_cast<int>(width));
  } catch (const MemoryBudgetExceeded& e) {  // handler edge: busy, answered as a 503
    logger.warning("Page refused while the memory for documents is in use: " + id);
    return busy_response(e.what(), kMemoryRetrySeconds);
  } catch (const PageNotFound& e) {
    throw HttpError(404, std::string("No such page: ") + e.what());
  } catch (const PdfError& e) {  // handler edge: a page that cannot be drawn is refused
    logger.warning("Page " + std::to_string(page) + " of document " + id +
                   " cannot be drawn: " + e.what());
    throw HttpError(422, std::string("The page cannot be drawn: ") + e.what());
  }
  Response r = text_response(std::move(picture.png), 200, "image/png");
  // A kept document never changes under its id.
  r.headers.emplace_back("Cache-Control", "private, max-age=3600");
  return r;
}

}  // namespace

void register_document_routes(HttpApp& app, const DocumentStore& documents) {
  Route keep{"POST",
             "/api/v1/documents",
             "keep_document",
             {file_param("file"), form_param("rules", Presence::optional)},
             [&documents](const Request& req) { return keep_document(req, documents); }};
  keep.max_body_bytes = kUploadMaxBodyBytes;
  app.add_route(std::move(keep));
  app.add_route({"GET",
                 "/api/v1/documents/{document_id}/pages/{page}",
                 "get_document_page",
                 {path_param("document_id", ParamType::Text), path_param("page", ParamType::Int),
                  query_param("width", ParamType::Int, Presence::optional)},
                 [&documents](const Request& req) { return get_document_page(req, documents); }});
  // What an earlier run kept and left to expire.
  documents.remove_expired();
}

}  // namespace norvex
