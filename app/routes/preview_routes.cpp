#include "app/routes/preview_routes.h"

#include <exception>
#include <string>

#include "app/services/parser.h"
#include "app/utils/logger.h"
#include "app/utils/memory_budget.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger("PreviewAPI");

// The preview shows at most this many characters of the text.
constexpr std::size_t kPreviewChars = 10000;

bool is_no_text(const std::string& text) {
  return text.empty() || text.starts_with("[SCANNED_PDF]") || text.starts_with("[binary-pdf");
}

// POST /api/preview-pdf-text
Response preview_pdf_text(const Request& req) {
  const UploadedFile& upload = req.file("file");
  if (upload.content.empty()) throw HttpError(400, "Empty file");
  try {  // edge: any failure of the preview is its 500 answer
    // A request does not wait for memory other documents hold: it is asked
    // to come back.
    const MemoryPolicyScope refuse(WhenMemoryIsShort::Refuse);
    const std::string text = extract_text_from_bytes(upload.content);
    if (is_no_text(text)) {
      Json body = Json::object();
      body["success"] = false;
      body["text"] = "";
      body["message"] = "PDF appears to be scanned or image-based. Preview not available.";
      return json_response(body);
    }
    const std::string preview = utf8_prefix(text, kPreviewChars);
    const std::size_t length = count_code_points(preview);
    logger.info("Preview extracted " + std::to_string(length) + " chars from " + upload.filename);
    Json body = Json::object();
    body["success"] = true;
    body["text"] = preview;
    body["length"] = length;
    body["filename"] = upload.filename;
    return json_response(body);
  } catch (const MemoryBudgetExceeded& e) {  // edge: busy, answered as a 503
    logger.warning("Preview refused while the memory for documents is in use: " + upload.filename);
    return busy_response(e.what(), kMemoryRetrySeconds);
  } catch (const std::exception& e) {
    logger.error(std::string("Preview extraction failed: ") + e.what(), /*exc_info=*/true);
    throw HttpError(500, std::string("Failed to extract text: ") + e.what());
  }
}

}  // namespace

void register_preview_routes(HttpApp& app) {
  app.add_route({"POST",
                 "/api/preview-pdf-text",
                 "preview_pdf_text",
                 {file_param("file")},
                 preview_pdf_text});
}

}  // namespace norvex
