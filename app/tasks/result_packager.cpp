/*
 * Collects the result files that exist, in a fixed order, and writes them as one archive into
 * their own folder. Bytes the caller still holds replace reading a file back, but the file must be
 * on disk to be packed at all.
 */
#include "app/tasks/result_packager.h"

#include <system_error>
#include <vector>

#include "app/tasks/result_files.h"
#include "app/tasks/zip_archive.h"

namespace norvex {

namespace fs = std::filesystem;

std::string create_results_zip(const fs::path& results_dir, const std::string& timestamp,
                               const std::optional<std::string>& csv_filename,
                               const std::optional<std::string>& excel_filename,
                               const std::optional<std::string>& pdf_filename,
                               const std::string& log_filename, const std::string& json_filename,
                               const std::map<std::string, HeldFile>& held) {
  std::string zip_name = "norvex_results_" + timestamp + ".zip";
  std::vector<ZipMember> members;
  auto add = [&](const std::optional<std::string>& name) {
    if (!name) return;
    const fs::path p = results_dir / *name;
    std::error_code ec;
    // With an error_code, a failed query counts as absent instead of throwing.
    if (!fs::is_regular_file(p, ec)) return;
    ZipMember m{fs::path(*name).filename().string(), p};
    // Held bytes are a view, so the caller's buffer must live until this call returns.
    if (auto it = held.find(*name); it != held.end()) {
      m.bytes = it->second.bytes;
      m.deflated = it->second.deflated;
    }
    members.push_back(std::move(m));
  };
  add(csv_filename);
  add(excel_filename);
  add(pdf_filename);
  add(log_filename);
  add(json_filename);
  // Written aside and renamed, so a download never meets a half-written package.
  const fs::path part = part_path(results_dir / zip_name);
  try {
    write_zip_file(part, members);
    fs::rename(part, results_dir / zip_name);
  } catch (...) {
    // A failed clean-up must not replace the exception being rethrown.
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
  return zip_name;
}

}  // namespace norvex
