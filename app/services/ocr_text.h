// What a document's text owes to OCR: which pages were read from their
// images, where their text stands in the document's text, and how sure the
// engine was of each word. The text extraction (parser.h) makes it when the
// rules ask for OCR; the rule engine reads it (matching that tolerates OCR's
// confusions, the confidence of each field's value) and so does the result
// table (its "OCR Pages" column). Plain data and small helpers; no library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

// One recognised word: its bytes in the document's text and the engine's
// confidence in it, from 0 to 100.
struct OcrWordSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  float confidence = 0;
};

// One page the extraction read by OCR.
struct OcrPage {
  int page = 0;                // 1-based
  std::size_t begin = 0;       // its text's bytes in the document's text:
  std::size_t end = 0;         // begin == end when it gave none
  double mean_confidence = 0;  // the mean of its words' confidences; 0 without words
  std::vector<OcrWordSpan> words;
  std::string failure;  // why it has no text (a failure, a budget run out); empty when read
};

struct OcrText {
  std::vector<OcrPage> pages;  // in page order
};

// The mean confidence of the OCR words that overlap bytes [begin, end) of the
// document's text; nothing when none does.
inline std::optional<double> ocr_confidence_of(const OcrText& ocr, std::size_t begin,
                                               std::size_t end) {
  double sum = 0;
  std::size_t n = 0;
  for (const OcrPage& page : ocr.pages) {
    if (page.end <= begin || page.begin >= end) continue;
    for (const OcrWordSpan& w : page.words) {
      if (w.end <= begin || w.begin >= end) continue;
      sum += w.confidence;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

// The texts of the OCR pages, in page order, and where each stands in the
// document's text.
struct OcrSegment {
  std::string_view text;
  std::size_t offset = 0;
};
inline std::vector<OcrSegment> ocr_segments(const OcrText& ocr, std::string_view text) {
  std::vector<OcrSegment> out;
  for (const OcrPage& page : ocr.pages) {
    if (page.begin >= page.end || page.end > text.size()) continue;
    out.push_back({text.substr(page.begin, page.end - page.begin), page.begin});
  }
  return out;
}

}  // namespace norvex
