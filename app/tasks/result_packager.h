// The result package: the batch's result files in one ZIP archive
// "norvex_results_{timestamp}.zip" in its result folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norvex {

// Packs, in this order and each only when named and present in `results_dir`:
// the CSV, the spreadsheet, the PDF summary, the extraction log and the JSON
// report; deflate at level 6, bare names, each file's modification time. The
// archive is written under a temporary name and renamed over any earlier
// package of the same name; with no member it is the 22-byte empty archive.
// Returns the package's file name. Throws ZipError or
// std::filesystem::filesystem_error when the archive cannot be written.
// `held` may give the bytes of some of the named files as the caller has just
// written them, by file name; those are not read back from the folder.
std::string create_results_zip(const std::filesystem::path& results_dir,
                               const std::string& timestamp,
                               const std::optional<std::string>& csv_filename,
                               const std::optional<std::string>& excel_filename,
                               const std::optional<std::string>& pdf_filename,
                               const std::string& log_filename, const std::string& json_filename,
                               const std::map<std::string, std::string_view>& held = {});

}  // namespace norvex
