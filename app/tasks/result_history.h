// Result folders read back from disk: the batches, watch-folder runs and
// single validations whose result folders lie under the results root or a
// watch folder's output path, listed newest first; each folder's summary
// (time, origin, documents, outcomes, files), its result table folded to one
// line per document, one document's report, and its removal.
//
// Everything is read from the files a result folder holds. A batch also
// leaves a small record of its own (who started it, when, from where, and
// once it ends its counts and files) in the service's history folder, one
// file per result folder, "{folder name}.json", naming the folder; result
// folders keep exactly their result files. Folders written before such
// records existed, or whose record is gone, are read from their result files
// alone.
//
// Parsing a large "report.json" is the slow part: tables and summaries are
// kept in memory, each under the identity (size and modification time) of
// the files it was read from, so a changed folder is read again. Every
// function is thread-safe. Database records (watch folders, runs) are the
// caller's: the roots come in as arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tasks/result_table.h"
#include "app/utils/json.h"
#include "app/utils/time_format.h"

namespace norvex {

// Where the records live: one folder, the service's history folder
// (data/history beside the database's default place), which the service
// context holds. Records without a folder write and read nothing. A value:
// copies name the same folder.
class RunRecords {
 public:
  // No folder: nothing is written or read.
  RunRecords() = default;
  // Records in `dir` (made absolute and normalised); the empty path: none.
  explicit RunRecords(const std::filesystem::path& dir);
  // The folder, or nothing for records without one.
  const std::optional<std::filesystem::path>& dir() const { return dir_; }

 private:
  std::optional<std::filesystem::path> dir_;
};

// An id of this process, fresh at every start: a record that says "running"
// under another id was left by a process that stopped before the batch ended.
const std::string& service_instance_id();

// The folder's record, or nothing when it has none (or it is no JSON object,
// or it names another folder).
std::optional<Json> find_run_record(const RunRecords& records, const std::filesystem::path& folder);

// Writes the record of a batch that is about to run: "folder" (its absolute
// path), "state": "running", "started_at" (UTC, ISO without zone),
// "service_instance", then `record`'s members (origin, files, ...). Replaces
// any record. Throws std::filesystem::filesystem_error or std::runtime_error
// when it cannot be written.
void write_run_start(const RunRecords& records, const std::filesystem::path& folder,
                     const Json& record);

// Adds the end of a finished batch to its record (made when it has none):
// "state": "finished", "finished_at", "documents", "outcomes" (the number of
// documents per Status, in order of first appearance), "verdicts" (per
// Verdict, only when the table has that column), "timestamp" and
// "result_files" (kind -> file name, null for a file not written). Throws
// like write_run_start.
struct FinishedRun {
  const ResultTable* table = nullptr;
  std::string timestamp;  // the result files' "%Y%m%d_%H%M%S"
  std::string csv_name;
  std::optional<std::string> xlsx_name, pdf_name;
  std::string zip_name;
  // The origin of a batch that has no record yet: a watch-folder run's
  // description (job_metadata) names its watch folder and run.
  Json job_metadata;
};
void write_run_end(const RunRecords& records, const std::filesystem::path& folder,
                   const FinishedRun& run);

// Adds "state": "failed", "finished_at" and "error" to the folder's record.
// Never throws (the batch's own failure is what its task reports).
void write_run_failure(const RunRecords& records, const std::filesystem::path& folder,
                       const std::string& message) noexcept;

// ---- finding folders ----

// A folder under which result folders lie: the results root, or the output
// path of a watch folder (`origin` then names it, for folders without a
// record: {"kind": "watch_folder", "watch_folder_id", "watch_folder_name"}).
struct ResultRoot {
  std::filesystem::path path;
  Json origin;  // the origin of a folder without a record here
  // Only folders holding a record or a result file count (an output path may
  // hold other folders with UUID names); under the results root, every
  // task-id folder does.
  bool needs_result_files = false;
};

// One result folder found: its id (the folder's name, a canonical UUID),
// where it lies and the root it was found under.
struct ResultFolderRef {
  std::string id;
  std::filesystem::path path;
  std::size_t root = 0;  // index into the roots given
  TimePoint time{};      // when it ran: the record's start, else its files' time stamp
};

// Every result folder directly in `roots` (canonical-UUID names, real
// folders, never links), and every folder a record names, newest first; a
// folder reached twice counts once (a record's folder counts under the
// root it lies in, or under the first root). Roots that do not exist are
// passed over; the record of a folder that is gone from a parent that is
// still there is removed. Never throws.
std::vector<ResultFolderRef> find_result_folders(const RunRecords& records,
                                                 const std::vector<ResultRoot>& roots);

// The folder named `id`: the one its record names, else the one in the first
// root that has it; nothing when `id` is no canonical UUID or there is no
// such folder (a link never counts).
std::optional<ResultFolderRef> find_result_folder(const RunRecords& records,
                                                  const std::vector<ResultRoot>& roots,
                                                  std::string_view id);

// ---- what a folder holds ----

// The result files present, in the order csv, xlsx, pdf, json, log, zip:
// {"kind", "name", "size", "download_name"}. The download name carries the
// batch's time stamp ("norvex_report_{timestamp}.json",
// "norvex_extraction_log_{timestamp}.txt"; the others already do). Of
// several files of a kind, the one created last.
Json result_files_of(const std::filesystem::path& folder);
// The file of `kind` ("csv", "xlsx", "pdf", "json", "log", "zip") and its
// download name; nothing when the folder holds none.
std::optional<std::pair<std::filesystem::path, std::string>> find_result_file(
    const std::filesystem::path& folder, std::string_view kind);

// The summary of a result folder for the history: {"id", "time" (UTC ISO),
// "finished_at", "origin", "state" ("running", "finished", "failed",
// "interrupted" or "incomplete"), "error", "documents", "outcomes",
// "verdicts", "rules", "input_files", "files"}. Counts come from the record,
// or for a folder without one from its report.json (null when it has none).
// `origin` stands in for a folder without a record. Never throws: an
// unreadable folder gives what could be read.
Json result_folder_summary(const RunRecords& records, const ResultFolderRef& ref,
                           const Json& origin);

// What a search looks at, read from the record alone (fast for any folder):
// {"id", "origin", "rules", "input_files"}.
Json result_folder_brief(const RunRecords& records, const ResultFolderRef& ref, const Json& origin);

// Whether the summary's (or brief's) folder matches a search: every word of `query`
// (case-insensitive) occurs in its id, origin, rules or input file names.
bool summary_matches(const Json& summary, std::string_view query);

// ---- the result table ----

// A result table folded back to one line per document: the rows a
// multi-line row was split into become one line again, their differing
// cells joined by line feeds. Cells are the CSV's text forms ("" for null).
struct FoldedTable {
  std::vector<std::string> columns;             // every row's keys, first seen first
  std::vector<std::vector<std::string>> cells;  // per document, one per column
  std::vector<std::uint32_t> row_counts;        // per document: its rows in report.json
  // Per document: where its first row lies in report.json (offset, length).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> first_rows;
};

// Folds the rows of report.json text. Rows of one document are consecutive
// rows with the same Filename and report, none a copy of an earlier one of
// the document (two identical documents stay two). Nothing when the text is
// no report (no top-level object with a "results" array of objects). Never
// throws.
std::optional<FoldedTable> fold_report_rows(std::string_view report_json);

// The folded table of the folder's report.json, kept while the file stays
// the same. Nothing when the folder holds no readable report.
std::shared_ptr<const FoldedTable> load_folded_table(const std::filesystem::path& folder);

// {"columns", "documents": [[cell, ...], ...], "row_counts"}.
Json folded_table_json(const FoldedTable& table);

// The first row (with its "validation_report") of document `index` of the
// folder's report; nothing when there is no such document.
std::optional<Json> find_document_row(const std::filesystem::path& folder, std::size_t index);

// ---- removal ----

// Whether `name` is one the service writes into a result folder: the result
// files, "results.csv" and unfinished writes.
bool is_result_folder_file(std::string_view name);

// Removes the folder and its record when it holds nothing but such files;
// otherwise throws std::runtime_error naming what else it holds, and removes
// nothing. Never follows a link. Forgets what was kept of the folder.
void remove_result_folder(const RunRecords& records, const std::filesystem::path& folder);

}  // namespace norvex
