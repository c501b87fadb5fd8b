// The result package: the batch's result files in one ZIP archive
// "norvex_results_{timestamp}.zip" in its result folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/tasks/zip_archive.h"

namespace norvex {

// A result file as the caller has just written it: its bytes and, when the
// caller deflated them already (deflate_member_bytes), that deflate.
struct HeldFile {
  HeldFile(std::string_view held_bytes) : bytes(held_bytes) {}    // NOLINT: converts
  HeldFile(const std::string& held_bytes) : bytes(held_bytes) {}  // NOLINT: converts
  HeldFile(const char* held_bytes) : bytes(held_bytes) {}         // NOLINT: converts
  HeldFile(std::string_view held_bytes, std::shared_ptr<const DeflatedBytes> held_deflated)
      : bytes(held_bytes), deflated(std::move(held_deflated)) {}
  std::string_view bytes;
  std::shared_ptr<const DeflatedBytes> deflated;
};

// Packs, in this order and each only when named and present in `results_dir`:
// the CSV, the spreadsheet, the PDF summary, the extraction log and the JSON
// report; deflate at level 6, bare names, each file's modification time. The
// archive is written under a temporary name and renamed over any earlier
// package of the same name; with no member it is the 22-byte empty archive.
// Returns the package's file name. Throws ZipError or
// std::filesystem::filesystem_error when the archive cannot be written.
// `held` may give the bytes of some of the named files as the caller has just
// written them, by file name; those are not read back from the folder (nor
// deflated again when their deflate is given).
std::string create_results_zip(const std::filesystem::path& results_dir,
                               const std::string& timestamp,
                               const std::optional<std::string>& csv_filename,
                               const std::optional<std::string>& excel_filename,
                               const std::optional<std::string>& pdf_filename,
                               const std::string& log_filename, const std::string& json_filename,
                               const std::map<std::string, HeldFile>& held = {});

}  // namespace norvex
