// The two optional reports of a batch, written into its result folder: the
// styled PDF summary and the XLSX workbook. Both catch their own failures
// (printing "Error generating ...") and then write no file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/json.h"

namespace norvex {

// `rows` are the batch's result rows (ordered objects, column name -> value),
// after the splitting of multi-line cells.

// Writes "norvex_summary_{timestamp}.pdf" into `output_path` and returns its
// file name; nothing when rows is empty or the summary failed.
std::optional<std::string> generate_pdf_summary(const std::vector<Json>& rows,
                                                const std::filesystem::path& output_path,
                                                const std::string& timestamp, const Json& rules,
                                                const Json& job_metadata);

// Writes "norvex_results_{timestamp}.xlsx" into `output_path` and returns its
// file name; nothing when rows is empty or the workbook failed.
std::optional<std::string> generate_excel_report(const std::vector<Json>& rows,
                                                 const std::filesystem::path& output_path,
                                                 const std::string& timestamp);

}  // namespace norvex
