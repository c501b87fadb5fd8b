// The two optional reports of a batch, written into its result folder: the
// styled PDF summary and the XLSX workbook. Both catch their own failures
// (printing "Error generating ...") and then write no file.
//
// The summary's page layout is report_layout.h's; this module decides what
// the reports say. Both are thread-safe: batches run side by side.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tasks/result_table.h"
#include "app/utils/json.h"
#include "app/utils/time_format.h"

namespace norvex {

// `table` is the batch's result table, after the splitting of multi-line
// cells. Both reports count documents, not rows: a document whose row was
// split into several rows counts once. The PDF summary lists each document
// once, with its row as it was before the split; the workbook's "Details"
// sheet holds the rows, as the CSV does.

// Writes "norvex_summary_{timestamp}.pdf" into `output_path` and returns its
// file name; nothing when the table is empty or the summary failed.
std::optional<std::string> generate_pdf_summary(const ResultTable& table,
                                                const std::filesystem::path& output_path,
                                                const std::string& timestamp, const Json& rules,
                                                const Json& job_metadata);

// Writes "norvex_results_{timestamp}.xlsx" into `output_path` and returns its
// file name; nothing when the table is empty or the workbook failed.
std::optional<std::string> generate_excel_report(const ResultTable& table,
                                                 const std::filesystem::path& output_path,
                                                 const std::string& timestamp);

// ---- parts of the two reports, for their tests and the benchmark ----

// The summary's PDF bytes. `clock` gives the UTC time of the "Generated on"
// line (read once) and of each page's footer date (read as the page is
// drawn). Throws std::exception subclasses on failure.
std::string render_pdf_summary(const ResultTable& table, const Json& job_metadata,
                               const std::function<TimePoint()>& clock = now);

// How many of the documents' rows hold exactly the text `value` in `column`.
std::size_t count_rows_with(const std::vector<const Json*>& rows, std::string_view column,
                            std::string_view value);

// A cell text as the workbook can hold it: invalid UTF-8 sequences become
// U+FFFD; control characters other than tab, line feed and carriage return,
// and the non-characters U+FFFE and U+FFFF, are dropped; an underscore that
// would start an "_xHHHH_" escape is written as "_x005F_" so the text reads
// back as written; the result is cut to 32767 UTF-16 units, the most a cell
// holds.
std::string xlsx_cell_text(std::string_view text);

// The version of libxlsxwriter the service is built with, e.g. "1.1.4".
std::string xlsxwriter_version();

}  // namespace norvex
