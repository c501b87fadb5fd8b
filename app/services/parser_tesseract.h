// Tesseract and Leptonica behind one file: the recognition of one page image
// (its orientation found and turned upright, its skew straightened, then its
// words read with their confidences), and where the language models live.
// Nothing else in the service includes Tesseract's or Leptonica's headers.
//
// Each thread keeps its own engines, one per set of languages, with their
// models loaded once and reused for every later page (a few sets at most per
// thread), and one orientation engine. Tesseract's own threads are switched
// off: the service runs one page per worker thread, and nested threads only
// make every page slower. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

// A page drawn in shades of grey: one byte per pixel, 0 black to 255 white,
// rows from the top, `width` bytes each.
struct GrayImage {
  int width = 0;
  int height = 0;
  int dpi = 300;  // the resolution it was drawn at
  std::vector<unsigned char> pixels;
};

// One recognised word: its bytes in OcrPageResult::text and how sure the
// engine was of it, from 0 to 100.
struct OcrWord {
  std::size_t begin = 0;
  std::size_t end = 0;
  float confidence = 0;
};

struct OcrPageResult {
  std::string text;  // words by single spaces (two across a wide gap), lines by "\n"
  std::vector<OcrWord> words;
  double mean_confidence = 0;  // the mean of the words' confidences; 0 without words
  int rotation = 0;            // degrees the page was turned clockwise to stand upright
  double skew = 0;             // degrees of skew straightened
};

// A failure of recognition; kind() is "TimeLimitError", "OcrModelError" or
// "OcrError".
class OcrError : public std::runtime_error {
 public:
  OcrError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

using OcrDeadline = std::chrono::steady_clock::time_point;

// The words of `image` in `languages` (Tesseract's names joined by "+", as
// "eng" or "eng+deu"). An image too small to hold a line of text gives no
// words. Throws OcrError: "OcrModelError" when a model cannot be loaded,
// "TimeLimitError" when `deadline` passes first.
OcrPageResult recognise_page(const GrayImage& image, const std::string& languages,
                             OcrDeadline deadline);

// The folder of the installed language models, or "" when none is found.
std::string ocr_model_folder();
// True when the model of `language` (as "deu") is installed.
bool ocr_model_installed(std::string_view language);

}  // namespace norvex
