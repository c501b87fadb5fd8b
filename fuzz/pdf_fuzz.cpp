// libFuzzer target for the PDF side: the check and the text extraction on
// arbitrary bytes. Only a crash, a sanitizer report or a hang fails; two
// extractions of the same bytes must also give the same text, with its
// positions kept or not, and every position must lie in the text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/services/parser.h"
#include "app/services/parser_mupdf.h"
#include "app/utils/logger.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Every extraction logs: keep the console quiet.
  norvex::configure_logging(
      {std::filesystem::temp_directory_path() / "norvex-pdf-fuzz-logs", /*console=*/false});
  // A runaway document fails at the limit; a lower one keeps each such
  // input well inside the fuzzer's time-out.
  norvex::set_mupdf_memory_limit(std::size_t{64} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  norvex::is_valid_pdf(bytes);
  const std::string first = norvex::extract_text_from_bytes(bytes);
  const std::string second = norvex::extract_text_from_bytes(bytes);
  if (first != second) __builtin_trap();  // the text must depend on the bytes only
  // Keeping the positions changes nothing of the text.
  const norvex::PlacedText placed = norvex::extract_text_with_positions(bytes);
  if (placed.text != first) __builtin_trap();
  for (const norvex::PlacedChar& c : placed.positions.chars) {
    if (c.offset >= placed.text.size() || c.page >= placed.positions.pages.size()) __builtin_trap();
  }
  return 0;
}
