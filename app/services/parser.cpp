#include "app/services/parser.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "app/services/parser_layout.h"
#include "app/services/parser_mupdf.h"
#include "app/services/parser_poppler.h"
#include "app/services/parser_tesseract.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/memory_budget.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kParser);

// How long one document may take, over all engines together.
constexpr std::chrono::seconds kDocumentTimeBudget{120};
// How long drawing one page may take: a person is waiting for it.
constexpr std::chrono::seconds kPageRenderTime{10};
// A page chunk shorter than this marks a low-text page; a text shorter than
// this is no result.
constexpr std::size_t kMinChars = 20;

// The failure's type name for the log: MuPDF's kind, or the C++ type.
// Call inside a catch block.
std::string failure_kind(const std::exception& e) {
  if (const auto* m = dynamic_cast<const MupdfError*>(&e)) return m->kind();
  if (dynamic_cast<const PdfError*>(&e) != nullptr) return "PdfError";
  return current_exception_kind();
}

// The page chunks of one engine, and with the table-aware engine when
// asked, where their characters stand.
struct EnginePages {
  std::vector<std::string> chunks;
  std::size_t tables_on_last_page = 0;
  std::vector<ChunkPlaces> places;  // beside chunks, when kept
  std::vector<Box> bounds;          // each page's, when kept
};

// Steps e to g: the combined text, or the scanned notice when there is none
// or more than 60% of the pages hold almost none.
struct Combined {
  std::string text;
  bool scanned = false;
};

Combined combine(const EnginePages& pages) {
  std::string joined;
  std::size_t low = 0;
  for (const std::string& chunk : pages.chunks) {
    // Four bytes at most per character: a long chunk needs no counting.
    if (chunk.size() < 4 * kMinChars && count_code_points(chunk) < kMinChars) ++low;
    if (chunk.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += chunk;
  }
  Combined c;
  c.text = strip_text(std::move(joined));
  const std::size_t n = pages.chunks.size();
  // low / n > 0.6 in whole numbers; a document without pages counts as 1.0.
  const bool mostly_low = n == 0 || low * 5 > n * 3;
  c.scanned = c.text.empty() || mostly_low;
  return c;
}

void check_readable(const MupdfDocument& doc) {
  if (doc.needs_password()) throw PdfError("the document is protected by a password");
}

EnginePages table_aware_pages(std::string_view bytes, Deadline deadline, KeepPlaces keep) {
  MupdfDocument doc(bytes, deadline);
  check_readable(doc);
  const int n = doc.page_count();
  EnginePages pages;
  pages.chunks.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    PageContent content = doc.read_page(i);
    if (keep == KeepPlaces::no) {
      PageLayout layout = lay_out_page(std::move(content));
      pages.tables_on_last_page = layout.tables.size();
      pages.chunks.push_back(render_page_chunk(std::move(layout)));
      continue;
    }
    pages.bounds.push_back(content.bounds);
    PageLayout layout = lay_out_page(std::move(content), KeepPlaces::yes);
    pages.tables_on_last_page = layout.tables.size();
    pages.chunks.push_back(render_page_chunk(std::move(layout), &pages.places.emplace_back()));
  }
  return pages;
}

TextBox on_page(const Box& b, const Box& page) {
  return {b.x0 - page.x0, b.y0 - page.y0, b.x1 - page.x0, b.y1 - page.y0};
}

// The positions of the combined text of `pages` (their non-empty chunks
// joined by line feeds, as combine() joins them).
TextPositions combined_positions(const EnginePages& pages) {
  TextPositions out;
  out.known = true;
  std::size_t chars = 0;
  for (const ChunkPlaces& p : pages.places) chars += p.chars.size();
  out.chars.reserve(chars);
  std::size_t offset = 0;
  bool first = true;
  for (std::size_t p = 0; p < pages.chunks.size(); ++p) {
    const Box& page = pages.bounds[p];
    const std::string& chunk = pages.chunks[p];
    PlacedPage placed{page.width(), page.height(), offset, offset};
    if (!chunk.empty()) {
      if (!first) ++offset;
      first = false;
      placed.text_begin = offset;
      placed.text_end = offset + chunk.size();
      const auto page_index = static_cast<std::uint32_t>(p);
      for (const Placed& c : pages.places[p].chars) {
        out.chars.push_back(
            {static_cast<std::uint32_t>(offset + c.offset), page_index, on_page(c.box, page)});
      }
      for (const ChunkPlaces::Block& b : pages.places[p].tables) {
        PlacedTable t;
        t.page = page_index;
        t.number = static_cast<std::uint32_t>(b.table + 1);
        t.box = on_page(b.box, page);
        t.text_begin = offset + b.begin;
        t.text_end = offset + b.end;
        for (const ChunkPlaces::Cell& c : b.cells) {
          t.cells.push_back({static_cast<std::uint32_t>(c.row),
                             static_cast<std::uint32_t>(c.column), on_page(c.box, page),
                             offset + c.begin, offset + c.end});
        }
        out.tables.push_back(std::move(t));
      }
      offset += chunk.size();
    }
    out.pages.push_back(placed);
  }
  return out;
}

EnginePages mupdf_plain_pages(std::string_view bytes, Deadline deadline) {
  MupdfDocument doc(bytes, deadline);
  check_readable(doc);
  const int n = doc.page_count();
  EnginePages pages;
  pages.chunks.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) pages.chunks.push_back(strip_text(doc.plain_text(i)));
  return pages;
}

// ---- OCR of the low-text pages ----

// How long the OCR of one document may take, all its pages together, and of
// one page; past either the pages left keep their own text.
constexpr std::chrono::seconds kOcrDocumentTimeBudget{300};
constexpr std::chrono::seconds kOcrPageTimeBudget{30};
// The most pixels a page is drawn with (A3 at 300 dpi has 17.4 million); a
// larger page is drawn at a lower resolution. Tesseract holds several
// copies of a page while it reads it.
constexpr std::size_t kOcrMaxPixels = 24'000'000;
constexpr int kOcrMaxSide = 32000;
// What Tesseract holds while it reads a page, per pixel of the page: the
// grey image, its black-and-white copies, and the engine's own tables.
constexpr std::size_t kOcrBytesPerPixel = 12;
// Images covering less of a page than this are a logo or a stamp beside
// little text, not a scanned page.
constexpr double kMinImageCover = 0.05;
// A page read with less confidence than this is noise or a picture, not
// text: its words are guesses.
constexpr double kMinPageConfidence = 45;

std::string joined_languages(const OcrOptions& options) {
  std::string out;
  for (const std::string& language : options.languages) {
    if (!out.empty()) out += '+';
    out += language;
  }
  return out;
}

bool is_low_text(const std::string& chunk) {
  return chunk.size() < 4 * kMinChars && count_code_points(chunk) < kMinChars;
}

// A page's OCR: its text and words (offsets in that text), or why it has none.
struct PageOcr {
  int page = 0;  // 0-based
  OcrPageResult result;
  std::string failure;
};

PageOcr read_page_by_ocr(const MupdfDocument& doc, int index, int dpi, const std::string& languages,
                         Deadline document_deadline) {
  PageOcr out;
  out.page = index;
  // The page's edge: whatever fails leaves the page's own text.
  try {
    const GrayImage image = doc.render_gray(index, dpi, kOcrMaxPixels, kOcrMaxSide);
    const Deadline page_deadline =
        std::min(document_deadline, std::chrono::steady_clock::now() + kOcrPageTimeBudget);
    // Tesseract's copies of the page are drawn from the document budget,
    // as MuPDF's memory is.
    const std::size_t need = image.pixels.size() * kOcrBytesPerPixel;
    if (!draw_document_memory(need)) throw MemoryBudgetExceeded();
    // NOLINTNEXTLINE(cppcoreguidelines-special-member-functions): a scope guard, never copied
    struct Drawn {
      std::size_t bytes;
      ~Drawn() { return_document_memory(bytes); }
    } drawn{need};
    out.result = recognise_page(image, languages, page_deadline);
    if (out.result.words.empty()) {
      out.failure = "no words recognised";
    } else if (out.result.mean_confidence < kMinPageConfidence) {
      char mean[32];
      std::snprintf(mean, sizeof mean, "%.1f", out.result.mean_confidence);
      out.failure = std::string("no readable text (mean word confidence ") + mean + ")";
    }
  } catch (const OcrError& e) {
    out.failure = e.kind() + ": " + e.what();
  } catch (const MemoryBudgetExceeded&) {
    throw;  // the document's work as a whole waits or is refused
  } catch (const std::exception& e) {
    out.failure = failure_kind(e) + ": " + e.what();
  }
  if (!out.failure.empty() && !out.result.words.empty()) out.result = OcrPageResult{};
  return out;
}

// Engine 1 with the low-text pages that show images read by OCR: the chunks
// as they read now, and each OCR page's reading in page order.
EnginePages table_aware_pages_with_ocr(std::string_view bytes, Deadline deadline,
                                       const OcrOptions& options, std::vector<PageOcr>* read) {
  MupdfDocument doc(bytes, deadline);
  check_readable(doc);
  const int n = doc.page_count();
  const std::string languages = joined_languages(options);
  EnginePages pages;
  pages.chunks.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const PageLayout layout = lay_out_page(doc.read_page(i));
    std::string chunk = render_page_chunk(layout);
    pages.tables_on_last_page = layout.tables.size();
    const PageImages images = is_low_text(chunk) ? doc.page_images(i) : PageImages{};
    if (images.cover >= kMinImageCover) {
      PageOcr page;
      if (std::chrono::steady_clock::now() >= deadline) {
        page.page = i;
        page.failure = "TimeLimitError: the document's OCR time budget ran out";
      } else {
        page = read_page_by_ocr(doc, i, ocr_drawing_dpi(options, images.dpi), languages, deadline);
      }
      if (page.failure.empty()) {
        // The words' offsets move with the text's leading white space.
        std::string text = page.result.text;
        const std::size_t lead = std::min(text.find_first_not_of(" \t\r\n\f\v"), text.size());
        chunk = strip_text(std::move(text));
        for (OcrWord& w : page.result.words) {
          w.begin -= std::min(w.begin, lead);
          w.end -= std::min(w.end, lead);
        }
      }
      read->push_back(std::move(page));
    }
    pages.chunks.push_back(std::move(chunk));
  }
  return pages;
}

// Where each OCR page's chunk stands in the combined text: the chunks are
// stripped, so combining them only puts a line feed between non-empty ones.
OcrText place_ocr_pages(const EnginePages& pages, std::vector<PageOcr> read) {
  OcrText out;
  std::vector<std::size_t> offset(pages.chunks.size(), 0);
  std::size_t at = 0;
  bool first = true;
  for (std::size_t i = 0; i < pages.chunks.size(); ++i) {
    if (pages.chunks[i].empty()) continue;
    if (!first) ++at;
    first = false;
    offset[i] = at;
    at += pages.chunks[i].size();
  }
  for (PageOcr& p : read) {
    OcrPage page;
    page.page = p.page + 1;
    page.failure = std::move(p.failure);
    const auto i = static_cast<std::size_t>(p.page);
    if (page.failure.empty() && i < pages.chunks.size()) {
      page.begin = offset[i];
      page.end = offset[i] + pages.chunks[i].size();
      page.mean_confidence = p.result.mean_confidence;
      page.words.reserve(p.result.words.size());
      for (const OcrWord& w : p.result.words) {
        page.words.push_back({page.begin + w.begin, page.begin + w.end, w.confidence});
      }
    }
    out.pages.push_back(std::move(page));
  }
  return out;
}

void log_ocr(const OcrText& ocr) {
  std::size_t read = 0;
  double sum = 0;
  for (const OcrPage& page : ocr.pages) {
    if (!page.failure.empty()) {
      logger.warning("OCR of page " + std::to_string(page.page) +
                     " gave no text, the page keeps its own: " + page.failure);
      continue;
    }
    ++read;
    sum += page.mean_confidence;
  }
  if (read > 0) {
    char mean[32];
    std::snprintf(mean, sizeof mean, "%.1f", sum / static_cast<double>(read));
    logger.info("OCR read " + std::to_string(read) + " of " + std::to_string(ocr.pages.size()) +
                " low-text pages, mean word confidence " + mean);
  }
}

bool starts_after_blanks(std::string_view bytes, std::string_view prefix) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c != '\0' && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') break;
    ++i;
  }
  return bytes.substr(i).substr(0, prefix.size()) == prefix;
}

PdfCheck check_pdf_once(std::string_view pdf_bytes, CheckWanted wanted) {
  PdfCheck out;
  if (pdf_bytes.size() < 10) {
    logger.warning("PDF validation failed: empty or too-short bytes");
    return out;
  }
  if (!starts_after_blanks(pdf_bytes, "%PDF-")) {
    logger.warning("PDF validation failed: missing %PDF- header");
    return out;
  }
  const std::size_t tail = pdf_bytes.size() > 1024 ? pdf_bytes.size() - 1024 : 0;
  if (pdf_bytes.substr(tail).find("%%EOF") == std::string_view::npos) {
    logger.debug("PDF EOF marker not found within last 1024 bytes; continuing validation");
  }
  try {  // edge: every failure of the check is a false result
    const MupdfDocument doc(pdf_bytes);
    const int pages = doc.page_count();
    if (pages <= 0) {
      logger.warning("PDF validation failed: zero pages");
      return out;
    }
    out.valid = true;
    PdfStructure& structure = out.structure.emplace();
    structure.pages = pages;
    if (wanted.signature) {
      try {  // edge: as read_pdf_structure, a failure becomes its message
        structure.signature = doc.find_signature();
      } catch (const MemoryBudgetExceeded&) {
        throw;  // the document's work as a whole waits or is refused
      } catch (const std::exception& e) {
        structure.signature = e.what();
      }
    }
    return out;
  } catch (const MemoryBudgetExceeded&) {
    throw;  // the document's work as a whole waits or is refused
  } catch (const std::exception& e) {
    logger.error("PDF validation exception: " + failure_kind(e) + ": " + e.what());
    out = PdfCheck{};
    return out;
  }
}

// The sizes of the pages alone, for a text without positions.
std::vector<PlacedPage> page_sizes(std::string_view bytes) {
  std::vector<PlacedPage> out;
  try {  // edge: a document whose pages cannot be measured has none to show
    const MupdfDocument doc(bytes, std::chrono::steady_clock::now() + kDocumentTimeBudget);
    const int n = doc.page_count();
    for (int i = 0; i < n; ++i) {
      const auto [width, height] = doc.page_size(i);
      out.push_back({width, height, 0, 0});
    }
  } catch (const MemoryBudgetExceeded&) {
    throw;  // the document's work as a whole waits or is refused
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

// extract_text_from_bytes, keeping the positions of the table-aware
// engine's text in `positions` when given.
std::string extract_text_once(std::string_view pdf_bytes, TextPositions* positions) {
  if (pdf_bytes.empty()) {
    logger.warning("extract_text_from_bytes: empty input bytes");
    return "";
  }
  const Deadline deadline = std::chrono::steady_clock::now() + kDocumentTimeBudget;

  try {  // edge: an engine failure is followed by the next engine
    const EnginePages pages = table_aware_pages(
        pdf_bytes, deadline, positions != nullptr ? KeepPlaces::yes : KeepPlaces::no);
    const Combined combined = combine(pages);
    if (combined.scanned) {
      logger.info("PDF appears to be a scan/image-only (no extractable text)");
      return std::string(kScannedNotice);
    }
    const std::size_t length = count_code_points(combined.text);
    if (length >= kMinChars) {
      logger.info("Table-aware extraction succeeded: " + std::to_string(length) + " chars, " +
                  std::to_string(pages.tables_on_last_page) + " tables on the last page");
      if (positions != nullptr) *positions = combined_positions(pages);
      return combined.text;
    }
  } catch (const MemoryBudgetExceeded&) {
    throw;  // the document's work as a whole waits or is refused
  } catch (const std::exception& e) {
    logger.info("Table-aware extraction failed, trying MuPDF: " + failure_kind(e) + ": " +
                e.what());
  }

  try {  // edge: an engine failure is followed by the next engine
    const Combined combined = combine(mupdf_plain_pages(pdf_bytes, deadline));
    if (combined.scanned) {
      logger.info("PDF appears to be a scan/image-only (no extractable text)");
      return std::string(kScannedNotice);
    }
    if (count_code_points(combined.text) >= kMinChars) return combined.text;
  } catch (const MemoryBudgetExceeded&) {
    throw;  // the document's work as a whole waits or is refused
  } catch (const std::exception& e) {
    logger.warning("MuPDF extraction failed: " + failure_kind(e) + ": " + e.what());
  }

  try {  // edge: an engine failure is followed by the placeholder
    std::string text = strip(poppler_layout_text(pdf_bytes, deadline));
    if (count_code_points(text) >= kMinChars) return text;
    if (text.empty()) logger.info("Poppler layout extraction found no text");
  } catch (const std::exception& e) {
    logger.warning("Poppler layout extraction failed: " + failure_kind(e) + ": " + e.what());
  }

  logger.warning("No text extracted from PDF; returning placeholder");
  return std::string(kNoTextPlaceholder);
}

ExtractedText extract_document_text_once(std::string_view pdf_bytes, const OcrOptions& ocr) {
  ExtractedText out;
  const Deadline deadline = std::chrono::steady_clock::now() + kDocumentTimeBudget;
  const Deadline ocr_deadline = std::chrono::steady_clock::now() + kOcrDocumentTimeBudget;
  try {  // edge: an engine failure is followed by the engines without OCR
    std::vector<PageOcr> read;
    const EnginePages pages =
        table_aware_pages_with_ocr(pdf_bytes, std::max(deadline, ocr_deadline), ocr, &read);
    OcrText placed = place_ocr_pages(pages, std::move(read));
    log_ocr(placed);
    const Combined combined = combine(pages);
    if (combined.scanned) {
      logger.info("PDF appears to be a scan/image-only (no extractable text)");
      out.text = std::string(kScannedNotice);
      out.ocr.pages = std::move(placed.pages);
      for (OcrPage& page : out.ocr.pages) {
        page.begin = page.end = 0;
        page.words.clear();
      }
      return out;
    }
    const std::size_t length = count_code_points(combined.text);
    if (length >= kMinChars) {
      logger.info("Table-aware extraction succeeded: " + std::to_string(length) + " chars, " +
                  std::to_string(pages.tables_on_last_page) + " tables on the last page");
      out.text = combined.text;
      out.ocr = std::move(placed);
      return out;
    }
  } catch (const MemoryBudgetExceeded&) {
    throw;  // the document's work as a whole waits or is refused
  } catch (const std::exception& e) {
    logger.info("Table-aware extraction with OCR failed, trying without: " + failure_kind(e) +
                ": " + e.what());
  }
  out.text = extract_text_once(pdf_bytes, nullptr);
  return out;
}

PdfStructure read_pdf_structure_once(std::string_view pdf_bytes, StructureWanted wanted) {
  PdfStructure out;
  std::optional<MupdfDocument> doc;
  // The edge of each answer: a failure becomes its message.
  try {
    if (pdf_bytes.empty()) throw PdfError("the content is empty");
    doc.emplace(pdf_bytes);
  } catch (const MemoryBudgetExceeded&) {
    throw;  // the document's work as a whole waits or is refused
  } catch (const std::exception& e) {
    out.pages = e.what();
    out.signature = e.what();
    return out;
  }
  if (wanted.pages) {
    try {
      out.pages = doc->page_count();
    } catch (const MemoryBudgetExceeded&) {
      throw;  // the document's work as a whole waits or is refused
    } catch (const std::exception& e) {
      out.pages = e.what();
    }
  }
  if (wanted.signature) {
    try {
      out.signature = doc->find_signature();
    } catch (const MemoryBudgetExceeded&) {
      throw;  // the document's work as a whole waits or is refused
    } catch (const std::exception& e) {
      out.signature = e.what();
    }
  }
  return out;
}

}  // namespace

bool is_valid_pdf(std::string_view pdf_bytes) { return check_pdf(pdf_bytes, {}).valid; }

PdfCheck check_pdf(std::string_view pdf_bytes, CheckWanted wanted) {
  return run_document_work([&] { return check_pdf_once(pdf_bytes, wanted); });
}

std::string extract_text_from_bytes(std::string_view pdf_bytes) {
  return run_document_work([&] { return extract_text_once(pdf_bytes, nullptr); });
}

PlacedText extract_text_with_positions(std::string_view pdf_bytes) {
  return run_document_work([&] {
    PlacedText out;
    out.text = extract_text_once(pdf_bytes, &out.positions);
    // Whatever engine gave the text, the pages can still be shown.
    if (!out.positions.known && !pdf_bytes.empty()) out.positions.pages = page_sizes(pdf_bytes);
    return out;
  });
}

PdfStructure read_pdf_structure(std::string_view pdf_bytes, StructureWanted wanted) {
  return run_document_work([&] { return read_pdf_structure_once(pdf_bytes, wanted); });
}

PageNotFound::PageNotFound(int page, int page_count)
    : PdfError("the document has " + std::to_string(page_count) + " page" +
               (page_count == 1 ? "" : "s") + ", no page " + std::to_string(page)),
      page_count_(page_count) {}

PagePicture render_page_png(std::string_view pdf_bytes, int page, int width) {
  return run_document_work([&] {
    if (pdf_bytes.empty()) throw PdfError("the content is empty");
    const MupdfDocument doc(pdf_bytes, std::chrono::steady_clock::now() + kPageRenderTime);
    check_readable(doc);
    const int count = doc.page_count();
    if (page < 1 || page > count) throw PageNotFound(page, count);
    const auto [page_width, page_height] = doc.page_size(page - 1);
    if (!(page_width > 0) || !(page_height > 0)) throw PdfError("the page has no size");
    float scale = static_cast<float>(width) / page_width;
    // Pixels of the picture at this scale; a tall page gets a smaller scale.
    const double pixels = static_cast<double>(width) * (page_height * scale);
    if (pixels > static_cast<double>(kMaxPagePixels)) {
      scale *= static_cast<float>(std::sqrt(static_cast<double>(kMaxPagePixels) / pixels));
    }
    const PagePixels drawn = doc.render_page(page - 1, scale, PixelColor::rgb);
    PagePicture out;
    out.width = drawn.width;
    out.height = drawn.height;
    out.png = encode_png(drawn);
    return out;
  });
}

ExtractedText extract_document_text(std::string_view pdf_bytes, const OcrOptions* ocr) {
  if (ocr == nullptr || pdf_bytes.empty()) {
    ExtractedText out;
    out.text = extract_text_from_bytes(pdf_bytes);
    return out;
  }
  return run_document_work([&] { return extract_document_text_once(pdf_bytes, *ocr); });
}

}  // namespace norvex
