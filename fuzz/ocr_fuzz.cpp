// libFuzzer target for the OCR engine: any page image (its size from the
// first two bytes, its pixels from the rest, repeated to fill it), and the
// OCR options of a rules document or a form. Only a crash, a sanitizer
// report or a hang fails.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/services/parser.h"
#include "app/services/parser_tesseract.h"
#include "app/utils/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  norvex::GrayImage image;
  image.width = 1 + data[0] * 3;
  image.height = 1 + data[1] * 3;
  image.dpi = 72 + data[2];
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  image.pixels.assign(n, 255);
  if (size > 3) {
    for (std::size_t i = 0; i < n; ++i) image.pixels[i] = data[3 + i % (size - 3)];
  }
  try {
    norvex::recognise_page(image, "eng",
                           std::chrono::steady_clock::now() + std::chrono::seconds(5));
  } catch (const norvex::OcrError&) {
    // a page that cannot be read: an ordinary outcome
  }
  // The same bytes as the languages and dpi of a form, and as rules.
  try {
    norvex::ocr_options_from_form(bytes.substr(3, 40), bytes.substr(0, 3));
  } catch (const std::invalid_argument&) {
  }
  const norvex::Json rules = norvex::Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  (void)norvex::ocr_rules_problem(rules);
  (void)norvex::read_ocr_options(rules);
  return 0;
}
