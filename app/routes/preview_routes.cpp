#include "app/routes/preview_routes.h"

#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/services/parser.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/memory_budget.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kPreview);

// The preview shows at most this many characters of the text.
constexpr std::size_t kPreviewChars = 10000;

bool is_no_text(const std::string& text) {
  return text.empty() || text.starts_with("[SCANNED_PDF]") || text.starts_with("[binary-pdf");
}

// The OCR the form asks for: "ocr" names the languages ("eng", "eng+deu"),
// "ocr_dpi" the resolution; no "ocr" (or an empty one): none. Refused (400)
// when a language is not installed or the resolution is out of range.
std::optional<OcrOptions> ocr_of_form_or_refuse(const Request& req) {
  const std::optional<std::string> languages = req.form_text("ocr");
  if (!languages) return std::nullopt;
  try {
    return ocr_options_from_form(*languages, req.form_text("ocr_dpi").value_or(""));
  } catch (const std::invalid_argument& e) {  // the refusal itself: the problem in words
    logger.warning(std::string("Refused OCR options: ") + e.what());
    throw HttpError(400, e.what());
  }
}

// The pages read by OCR, as the answer lists them.
Json ocr_pages_json(const OcrText& ocr) {
  Json pages = Json::array();
  for (const OcrPage& page : ocr.pages) {
    Json p = Json::object();
    p["page"] = page.page;
    if (page.failure.empty()) {
      p["mean_confidence"] = std::round(page.mean_confidence * 10.0) / 10.0;
      p["words"] = page.words.size();
    } else {
      p["failure"] = page.failure;
    }
    pages.push_back(std::move(p));
  }
  return pages;
}

// POST /api/preview-pdf-text
Response preview_pdf_text(const Request& req) {
  const UploadedFile& upload = req.file("file");
  if (upload.content.empty()) throw HttpError(400, "Empty file");
  const std::optional<OcrOptions> ocr = ocr_of_form_or_refuse(req);
  try {  // edge: any failure of the preview is its 500 answer
    // A request does not wait for memory other documents hold: it is asked
    // to come back.
    const MemoryPolicyScope refuse(WhenMemoryIsShort::Refuse);
    const ExtractedText extracted = extract_document_text(upload.content, ocr ? &*ocr : nullptr);
    const std::string& text = extracted.text;
    if (is_no_text(text)) {
      Json body = Json::object();
      body["success"] = false;
      body["text"] = "";
      body["message"] = "PDF appears to be scanned or image-based. Preview not available.";
      if (ocr) body["ocr_pages"] = ocr_pages_json(extracted.ocr);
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
    if (ocr) body["ocr_pages"] = ocr_pages_json(extracted.ocr);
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
                 {file_param("file"), form_param("ocr", Presence::optional),
                  form_param("ocr_dpi", Presence::optional)},
                 preview_pdf_text});
}

}  // namespace norvex
