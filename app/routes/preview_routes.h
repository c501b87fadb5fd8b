// The preview group: POST /api/preview-pdf-text shows a PDF's extracted text
// while rules are written. Extraction itself is the parser's.
#pragma once

#include "app/routes/http.h"

namespace norvex {

// Registers route 37, POST /api/preview-pdf-text (handler "preview_pdf_text").
void register_preview_routes(HttpApp& app);

}  // namespace norvex
