// The batch's own result files, built from the split rows of the result
// table: the CSV table, "report.json" and "extraction_log.txt". Each is built
// as bytes first and written under a temporary name, then renamed, so a
// download never meets a half-written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/tasks/result_table.h"
#include "app/tasks/zip_archive.h"
#include "app/utils/json.h"
#include "app/utils/time_format.h"

namespace norvex {

// The CSV bytes: a UTF-8 byte-order mark, then the header line (the table's
// result_columns; "Filename,Status" with no rows) and
// one line per row, CRLF after every line. A field holding a comma, a double
// quote, CR or LF is quoted with inner quotes doubled; null is empty; other
// values in their plain text form.
std::string csv_text(const std::vector<Json>& rows);

// "report.json": {"generated_at", "total_files", "processed", "results"} with
// two-space indentation and non-ASCII characters as they are; each result is
// a row with its validation report back in its place. Throws JsonWriteError
// for a value JSON cannot hold.
std::string report_json_text(const ResultTable& table, std::int64_t total, std::int64_t processed,
                             TimePoint generated_at);

// The same file from the texts of its rows, written in parts: `row_texts`
// holds report_json_rows of consecutive parts of the table, in order (the
// batch writes each document's rows as soon as it is validated).
std::string report_json_rows(const ResultTable& table);
std::string report_json_text(const std::vector<std::string>& row_texts, std::int64_t total,
                             std::int64_t processed, TimePoint generated_at);

// "extraction_log.txt": a header, then per row its file, status (and verdict,
// when the table has verdicts), and from its report the text preview, field
// extraction details, validation checks and assertions.
std::string extraction_log_text(const ResultTable& table, std::int64_t total,
                                std::int64_t processed, TimePoint generated_at);

// The same file from the texts of its rows, written in parts, as for
// report.json.
std::string extraction_log_rows(const ResultTable& table);
std::string extraction_log_text(const std::vector<std::string>& row_texts, std::int64_t total,
                                std::int64_t processed, TimePoint generated_at);

// Rows' texts of report.json or the extraction log lying in a file, with
// their deflate beside them (pieces made continuable, zip_archive.h): the
// texts a shard of a spread batch wrote (batch_parts.h). Those of report.json
// begin without the comma before their first row.
struct StoredRows {
  std::filesystem::path text, deflated;
  std::uint64_t size = 0;           // of the text
  std::uint32_t crc = 0;            // the text's CRC-32
  std::uint64_t deflated_size = 0;  // of the deflate
};

// report.json and the extraction log from `held` row texts (as the functions
// above take them) followed by `stored` ones: the bytes those functions give
// for all the rows, written to `path` (by way of its part_path) without the
// stored texts being held, and returned deflated for the package, made from
// the stored deflates without deflating their texts again. Throws
// std::runtime_error when a file cannot be read or written, ZipError when a
// deflate cannot be made.
DeflatedBytes write_report_json(const std::filesystem::path& path,
                                const std::vector<std::string>& held,
                                const std::vector<StoredRows>& stored, std::int64_t total,
                                std::int64_t processed, TimePoint generated_at);
DeflatedBytes write_extraction_log(const std::filesystem::path& path,
                                   const std::vector<std::string>& held,
                                   const std::vector<StoredRows>& stored, std::int64_t total,
                                   std::int64_t processed, TimePoint generated_at);

// The temporary name a result file is written under until it is complete:
// the hidden ".{name}.part" beside it. A crash while writing leaves only
// that file (cleanup.h removes it), never a part of the file under its name.
std::filesystem::path part_path(const std::filesystem::path& path);

// Writes `bytes` to `path` by way of its part_path, renamed when complete. Throws
// std::filesystem::filesystem_error (or std::runtime_error for a short write) with a readable
// message.
void write_file_aside(const std::filesystem::path& path, std::string_view bytes);

}  // namespace norvex
