// Poppler behind one file: the layout-analysing engine, an independent
// parser for documents MuPDF cannot read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace norvex {

// The whole document's physical-layout text (Poppler's default layout
// parameters), pages joined by line feeds, not stripped. Throws PdfError when
// Poppler cannot open the bytes, the document is locked by a password, or the
// deadline passes between pages. Poppler's own messages are silenced.
std::string poppler_layout_text(std::string_view pdf_bytes,
                                std::chrono::steady_clock::time_point deadline);

// The version of the Poppler library in use, e.g. "22.12.0".
std::string poppler_version();

}  // namespace norvex
