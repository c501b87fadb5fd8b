/*
 * Reads a whole PDF into one text through Poppler, keeping the page's physical layout. Each call
 * first makes sure that Poppler's messages are dropped, then opens the bytes, refuses a locked
 * document and appends page after page. The deadline is looked at only before a page, so a page
 * already being read runs to its end.
 */
#include "app/services/parser_poppler.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <poppler-version.h>

#include <climits>
#include <memory>
#include <mutex>

#include "app/services/parser.h"

namespace norvex {
namespace {

void drop_poppler_message(const std::string& /*message*/, void* /*closure*/) {}

void silence_poppler() {
  // The handler holds for the whole process, so it is set once even when several threads arrive
  // together.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(drop_poppler_message, nullptr); });
}

}  // namespace

std::string poppler_layout_text(std::string_view pdf_bytes,
                                std::chrono::steady_clock::time_point deadline) {
  silence_poppler();
  // Poppler takes the length as an int.
  if (pdf_bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw PdfError("the document is too large for Poppler");
  }
  // Poppler keeps pointing at the bytes: they outlive the document here.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf_bytes.data(), static_cast<int>(pdf_bytes.size())));
  if (!doc) throw PdfError("Poppler could not open the document");
  // Reading the pages of a locked document crashes Poppler.
  if (doc->is_locked()) throw PdfError("the document is protected by a password");
  std::string text;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw PdfError("the document's time budget ran out");
    }
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page that cannot be created is skipped and adds no line feed.
    if (!page) continue;
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
    if (!text.empty()) text += '\n';
    text.append(utf8.data(), utf8.size());
  }
  return text;
}

std::string poppler_version() { return poppler::version_string(); }

}  // namespace norvex
