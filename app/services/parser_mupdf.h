// MuPDF behind one file: this thread's context (one of its own per thread,
// with a memory limit, its memory drawn from the process's document budget,
// and MuPDF's messages kept off standard error),
// documents opened from memory, and what the engines read from a page. Every MuPDF error becomes a
// MupdfError here. Besides this file only parser_advances.cpp, which
// stands in front of MuPDF's glyph work, includes MuPDF's headers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/parser.h"
#include "app/services/parser_layout.h"
#include "app/services/parser_tesseract.h"

struct fz_context;
struct pdf_document;

namespace norvex {

// A MuPDF failure: kind() names it ("MuPDFSyntaxError", "MemoryLimitError",
// "TimeLimitError", ...), what() says what went wrong.
class MupdfError : public PdfError {
 public:
  MupdfError(std::string kind, const std::string& message)
      : PdfError(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

using Deadline = std::chrono::steady_clock::time_point;

// A page drawn as pixels on white, row by row from the top.
struct PagePixels {
  int width = 0, height = 0;
  int components = 0;                  // 1: grey, 3: RGB
  std::vector<unsigned char> samples;  // width * components bytes a row
};
enum class PixelColor { grey, rgb };

// The pixels as a PNG file. Throws MupdfError.
std::string encode_png(const PagePixels& pixels);

// The most memory one thread's MuPDF context may hold at once.
inline constexpr std::size_t kMupdfMemoryLimit = std::size_t{512} << 20;

// Lowers (or restores) the limit for every context, for the fuzz target,
// whose inputs should fail in a fraction of the time. Thread-safe. For the
// whole process, as MuPDF's allocator callbacks of every thread's context
// read it and they get no argument of ours but the context's account.
void set_mupdf_memory_limit(std::size_t bytes);

// The images of a page: the share of it (0 to 1, by area) they cover, as far
// as they lie on the page, and the resolution of the one that covers most,
// in pixels per inch along its finer side (0 without images).
struct PageImages {
  double cover = 0;
  double dpi = 0;
};

// A PDF document opened from bytes that must outlive it, on the calling
// thread's context. Use it on that thread only. Every operation throws
// MemoryBudgetExceeded when the context found the document budget dry
// during the thread's document work (run_document_work).
class MupdfDocument {
 public:
  // Throws MupdfError when MuPDF cannot open the bytes as a PDF. Pages read
  // after `deadline`, or still running when it passes, fail with a
  // MupdfError of kind "TimeLimitError".
  explicit MupdfDocument(std::string_view bytes, Deadline deadline = Deadline::max());
  ~MupdfDocument();
  MupdfDocument(const MupdfDocument&) = delete;
  MupdfDocument& operator=(const MupdfDocument&) = delete;

  // Throws MupdfError.
  int page_count() const;
  // True when the document is encrypted with a user password (MuPDF then
  // opens it but reads no text).
  bool needs_password() const;

  // What the table-aware engine needs of page `index`: characters and the
  // straight pieces of painted paths. Throws MupdfError.
  PageContent read_page(int index) const;
  // MuPDF's plain text of page `index` with its default options.
  std::string plain_text(int index) const;

  // The width and height of page `index` in points, as displayed (its
  // /Rotate applied). Throws MupdfError.
  std::pair<float, float> page_size(int index) const;
  // Page `index` as displayed, with its annotations, drawn at `scale`
  // pixels per point. The caller bounds the size. Throws MupdfError (kind
  // "TimeLimitError" past the deadline).
  PagePixels render_page(int index, float scale, PixelColor color) const;

  // Throws MupdfError when the trailer or the page tree cannot be read.
  DigitalSignature find_signature() const;

  // Page `index` drawn in grey at `dpi` with its annotations (a stamp or a
  // signature is part of a scan), made smaller when it would pass
  // `max_pixels` pixels or `max_side` pixels a side (its `dpi` then says the
  // resolution drawn at); 0 x 0 when the page is too small for a pixel.
  // Throws MupdfError.
  GrayImage render_gray(int index, int dpi, std::size_t max_pixels, int max_side) const;
  // The images of page `index`: how much of it they cover, and how fine the
  // one that covers most is. Throws MupdfError.
  PageImages page_images(int index) const;

 private:
  class Watch;  // aborts a running page when the deadline passes

  fz_context* ctx_;
  pdf_document* doc_ = nullptr;
  Deadline deadline_;
  std::unique_ptr<Watch> watch_;
};

// The version of MuPDF the service is built with, e.g. "1.21.1".
std::string mupdf_version();

}  // namespace norvex
