// The pages of a document beside its results: POST /api/v1/documents takes
// one PDF (and optional rules text), keeps it for a while under the results
// root (app/tasks/document_store.h) and answers its validation report with
// where each value came from (app/services/sources.h); GET
// /api/v1/documents/{document_id}/pages/{page}?width=W draws one of its
// pages as PNG, for the page view and its strip of thumbnails. Logs to
// "DocumentRoutes".
#pragma once

#include "app/routes/http.h"
#include "app/tasks/document_store.h"

namespace norvex {

// Widths a page picture may be asked for, in pixels.
inline constexpr int kMinPageWidth = 16;
inline constexpr int kMaxPageWidth = 2400;

// Registers keep_document and get_document_page, keeping documents in
// `documents` (which must outlive `app`).
void register_document_routes(HttpApp& app, const DocumentStore& documents);

}  // namespace norvex
