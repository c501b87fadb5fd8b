// The PDF side of the service, and the only module that sees MuPDF and
// Poppler: the plausibility check, the text extraction (table-aware engine,
// MuPDF plain text, Poppler layout text, in that order), and the few facts
// the result table reads from a PDF's objects (page count, signature fields).
//
// Every function is thread-safe: each thread uses its own MuPDF context and
// nothing mutable is shared. Logging goes to the logger "NorvexParser".
//
// Each function is one piece of document work (memory_budget.h): MuPDF's
// memory comes from the process's document budget. When the budget runs dry
// the call waits its turn and reads the document again with room of its own,
// so the result still depends only on the bytes; on a thread whose policy is
// WhenMemoryIsShort::Refuse it throws MemoryBudgetExceeded instead (the
// "Never throws" below leaves that case aside).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/services/ocr_text.h"
#include "app/services/text_positions.h"
#include "app/utils/json.h"

namespace norvex {

// The texts extract_text_from_bytes returns in place of document text.
inline constexpr std::string_view kScannedNotice =
    "[SCANNED_PDF] This PDF appears to be a scan or image. Please use digitally-generated PDFs "
    "with selectable text.";
inline constexpr std::string_view kNoTextPlaceholder = "[binary-pdf-content-no-text-extracted]";

// True when the bytes look like a PDF (header after leading white space) and
// MuPDF opens them with at least one page. Never throws.
bool is_valid_pdf(std::string_view pdf_bytes);

// The document's text with its tables marked as [TABLE_n] blocks, the scanned
// notice, the no-text placeholder, or "" for no bytes. The result depends only
// on the bytes. Never throws.
std::string extract_text_from_bytes(std::string_view pdf_bytes);

// The text extract_text_from_bytes gives, and where its characters stand
// on the pages when the table-aware engine gave it (positions.known); for
// every document that opens, the size of each page. Never throws.
struct PlacedText {
  std::string text;
  TextPositions positions;
};
PlacedText extract_text_with_positions(std::string_view pdf_bytes);
// How scanned pages are read: Tesseract's language names (as "eng", "deu")
// and the resolution pages are drawn at.
struct OcrOptions {
  std::vector<std::string> languages = {"eng"};
  int dpi = 300;
  // The dpi was asked for: every page is drawn at it. Otherwise dpi is the
  // finest a page is drawn at (see ocr_drawing_dpi).
  bool exact_dpi = false;
};
inline constexpr int kMinOcrDpi = 70;
inline constexpr int kMaxOcrDpi = 600;
// Scans at least this fine are drawn at their own resolution when it is
// below the options' dpi; coarser ones are drawn finer, at the dpi, which
// the engine reads better than their own pixels.
inline constexpr int kMinOwnOcrDpi = 200;

// The resolution a page is drawn at for OCR when the image covering most of
// it has `scanned_dpi` pixels per inch (0 when unknown): the options' dpi,
// or the scan's own when the dpi was not asked for and the scan is between
// kMinOwnOcrDpi and the dpi. Drawing a scan finer than it was made only
// interpolates between its pixels, and every later step costs by the pixel.
int ocr_drawing_dpi(const OcrOptions& options, double scanned_dpi);

// The OCR asked for by a rules document's member "ocr": nothing when it is
// not set (no OCR); true stands for the defaults, a text for its languages
// ("eng+deu"), an object for {"languages": list or text, "dpi": number}.
// A member that ocr_rules_problem refuses reads as the defaults where it
// cannot be read. Never throws.
std::optional<OcrOptions> read_ocr_options(const Json& rules);
// Why the rules' member "ocr" cannot be used, in words for the user (a
// language not installed names its Debian package); nothing when it is not
// set or can be used. Never throws.
std::optional<std::string> ocr_rules_problem(const Json& rules);
// The options of the preview's form: languages joined by "+" or listed with
// commas or spaces, and a dpi text ("" for the default). Nothing when
// `languages` is empty (no OCR). Throws std::invalid_argument with a message
// for the user when they cannot be used.
std::optional<OcrOptions> ocr_options_from_form(std::string_view languages, std::string_view dpi);

// A document's text and what it owes to OCR.
struct ExtractedText {
  std::string text;
  OcrText ocr;  // the pages read by OCR; none without OCR options
};

// extract_text_from_bytes's text, and with `ocr` the low-text pages that
// show images read by OCR: a page whose text would mark it low-text and
// whose images cover a good part of it is drawn (at ocr_drawing_dpi), turned
// upright, straightened and recognised, and its recognised text stands in
// for its own. The scan test then counts the pages as they read now, so a
// scan whose pages were read is a text; a mixed document keeps the text of
// its other pages. A page whose OCR fails or runs out of time keeps its own
// text, with a log line. Without `ocr` exactly extract_text_from_bytes.
// Never throws.
ExtractedText extract_document_text(std::string_view pdf_bytes, const OcrOptions* ocr);

// A failure to read a PDF's structure; what() is a readable message.
class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A page drawn for display.
struct PagePicture {
  int width = 0, height = 0;  // pixels
  std::string png;
};
// The most pixels one picture holds: a page so tall that the width asked
// for would pass it is drawn narrower.
inline constexpr long kMaxPagePixels = 12'000'000;

// The document has no page of that number.
class PageNotFound : public PdfError {
 public:
  PageNotFound(int page, int page_count);
  int page_count() const { return page_count_; }

 private:
  int page_count_;
};

// Page `page` (counting from 1) as displayed, with its annotations, drawn
// `width` pixels wide (1 or more) on white, as PNG. Throws PageNotFound, or
// PdfError when the document cannot be opened or the page not drawn (a
// MupdfError of kind "TimeLimitError" after 10 seconds).
PagePicture render_page_png(std::string_view pdf_bytes, int page, int width);

enum class DigitalSignature {
  None,        // no signature field or widget
  Field,       // an AcroForm field of type /Sig
  Annotation,  // a page widget annotation of type /Sig
};
// What one opening of the document tells, each answer only when asked: the
// number of pages MuPDF finds, and the signature found through the PDF
// object structure (first the AcroForm fields, then each page's widget
// annotations). Each answer is the message of the failure instead when the
// content is empty or no PDF, or (for the signature) its pages cannot be
// read.
struct PdfStructure {
  std::variant<int, std::string> pages;
  std::variant<DigitalSignature, std::string> signature;
};
// The answers read_pdf_structure gives; the others stay empty.
struct StructureWanted {
  bool pages = false;      // the page count
  bool signature = false;  // the digital signature
};
PdfStructure read_pdf_structure(std::string_view pdf_bytes, StructureWanted wanted);

// is_valid_pdf's answer (with its log lines) and, for a valid document, the
// structure read_pdf_structure gives with the pages and, when `signature` is
// set, the signature, from the same opening of the document. Never throws.
struct PdfCheck {
  bool valid = false;
  std::optional<PdfStructure> structure;  // for a valid document only
};
struct CheckWanted {
  bool signature = false;  // also the digital signature
};
PdfCheck check_pdf(std::string_view pdf_bytes, CheckWanted wanted);

}  // namespace norvex
