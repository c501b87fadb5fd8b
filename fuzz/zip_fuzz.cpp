// ZIP expansion of untrusted uploads: the archive reader with its limits, and
// the central-directory walk behind the overlap check. Only a crash, a
// sanitizer report or a hang counts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/tasks/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small limits keep each run fast; the logic is the same at any size.
  const norvex::ZipReadLimits limits{1u << 20, 1000, 4u << 20};
  std::uint64_t budget = 8u << 20;
  const norvex::ZipReadResult r = norvex::read_zip_entries(
      bytes, [](std::string_view) { return true; }, limits, budget);
  std::uint64_t taken = 0;
  for (const norvex::ZipEntry& e : r.entries) taken += e.content.size();
  if (taken > limits.max_archive_bytes || budget != (8u << 20) - taken) __builtin_trap();
  try {
    (void)norvex::zip_data_ranges(bytes);
  } catch (const norvex::ZipError&) {
  }
  return 0;
}
