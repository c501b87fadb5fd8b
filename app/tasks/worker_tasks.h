// The batch run: from the files of one batch to its result folder and the
// run's result. Three stages on one worker thread:
//   1. expansion of PDF files and ZIP archives into documents, and the check,
//      text extraction and validation of each document (with progress);
//   2. the result table (result_table.h);
//   3. the result files (result_files.h), the package (result_packager.h),
//      the completion of a watch-folder run's JobRun, and the run's result.
//
// Per-document and per-archive failures become report entries; any other
// failure (the result folder cannot be made or written) is thrown to the task
// runner, which records the task as failed. Stateless: several runs may go at
// once, each writing only its own result folder. Console lines (the per-file
// lines, the JobRun line) are printed to standard output (or where the
// run's BatchServices send them); log lines go to the logger "worker_tasks".
//
// The stages are also callable one by one (validate_batch, finish_batch), so
// that a batch spread over several processes validates its share in each and
// writes the result files once from all the shares (app/tasks/batch_parts.h).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/db/database.h"
#include "app/tasks/result_files.h"
#include "app/tasks/result_history.h"
#include "app/tasks/result_table.h"
#include "app/tasks/zip_archive.h"
#include "app/utils/json.h"

namespace norvex {

// One file handed to a batch: an upload, a file of a watch folder, or a
// document taken from an archive (then `filename` is its entry name, folder
// part included).
struct FileItem {
  FileItem() = default;
  FileItem(std::optional<std::string> name, std::string bytes)
      : filename(std::move(name)), content(std::move(bytes)) {}

  std::optional<std::string> filename;  // nothing: the file had no name (null)
  std::string content;                  // the complete bytes; empty when missing
  // When set, the bytes are not held here but lie in this file, read when the
  // batch needs them: an archive's during expansion, a PDF's when its
  // document is processed (a batch of files on disk holds only the documents
  // being processed). `content` is then unused.
  std::optional<std::filesystem::path> path;
};

// A file of the batch whose bytes lie on disk at `path`.
FileItem file_on_disk(std::optional<std::string> name, std::filesystem::path path);

// The runner's progress callback: (state, meta). `state` may be empty; `meta`
// is merged into the task's progress map. Never throws towards the run.
using ProgressCallback = std::function<void(const std::string& state, const Json& meta)>;

// The limits of archive expansion. An archive that passes one of them fails as
// a whole ("failed to extract zip", the reason in the log).
struct ExpansionLimits {
  std::uint64_t max_entry_bytes = 256ull << 20;         // one decompressed entry
  std::uint64_t max_archive_entries = 10000;            // entries in one central directory
  std::uint64_t max_archive_bytes = 1ull << 30;         // decompressed PDFs of one archive
  std::uint64_t max_batch_expanded_bytes = 2ull << 30;  // decompressed PDFs of the batch
};

// A document of the expanded list. Its content lies in the batch's own file
// (an upload that is no archive), or is an entry of an archive, checked
// whole during expansion and decompressed again when the document is
// processed (a batch holds only the entries being processed, whatever its
// archives expand to).
struct BatchDocument {
  std::optional<std::string> filename;
  std::string_view content;                 // an upload's bytes; empty for an entry
  const ZipEntryReader* archive = nullptr;  // the entry's archive, or none
  std::uint64_t entry_index = 0;
  const std::filesystem::path* path = nullptr;  // a file read when processed, or none
  std::uint64_t size = 0;                       // of the content, in bytes
  std::string head;                             // the content's first bytes (up to 20)
  std::size_t file = 0;                         // the index of the batch's file it came from
};

// The document's bytes: the upload's, the entry decompressed again, or the
// file read from disk. Throws ZipError when the entry cannot be read again,
// FileReadError when the file cannot be read (or is no longer of the size it
// had during expansion).
std::string_view document_bytes(const BatchDocument& doc, std::string& entry);

class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The outcome of expansion: the documents in order, and one report entry
// {"filename", "error": "failed to extract zip"} per archive that failed, in
// input order. Movable; the documents stay valid while `archives` and the
// files expanded live.
struct Expansion {
  std::vector<BatchDocument> documents;
  std::vector<Json> archive_failures;
  std::vector<std::size_t> archive_failure_files;  // the index of each failed archive's file
  std::deque<ZipEntryReader> archives;             // of the documents taken from archives
  std::deque<std::string> archive_bytes;           // of archives read from disk
};

// Stage one's first half. `files` are taken in order; an archive is a file
// whose name ends with ".zip" (any case) or whose content starts with
// "PK\x03\x04". Its entries ending with ".pdf" (any case) become documents in
// central-directory order. The reason an archive failed is logged. Never
// throws. The result refers to `files`' contents and paths: keep them alive.
// A file on disk is read here when it is an archive (by name, or by its first
// bytes), else only its size and first bytes are; a file that cannot be read
// becomes a document whose processing fails (or a failed archive, by name).
Expansion expand_batch_files(const std::vector<FileItem>& files,
                             const ExpansionLimits& limits = {});

// The whole-number percentage of the progress map: trunc(processed / total *
// 100) computed in doubles (29 of 100 gives 28), 0 when total is 0.
int progress_percent(std::int64_t processed, std::int64_t total);

// Where a batch run's console lines go: each call gets one line without its
// line end. Empty: standard output. Lines of batches running at once are
// handed over one at a time.
using ConsoleLines = std::function<void(const std::string& line)>;

// What a batch run reaches besides its files and its result folder, handed
// in by whoever runs it (the service's task runner, norvex-batch, a test).
struct BatchServices {
  explicit BatchServices(const Database& database, RunRecords records = RunRecords(),
                         ConsoleLines console_lines = {})
      : db(&database), run_records(std::move(records)), console(std::move(console_lines)) {}

  const Database* db;      // the JobRun records of watch-folder runs
  RunRecords run_records;  // where the run's record for the history goes
  ConsoleLines console;    // the per-file lines and the JobRun line
};

// The batch run (task type "process_pdfs"). `services.db` holds the JobRun
// records of watch-folder runs (untouched for any other batch); the run's
// record for the history goes to `services.run_records`. `rules` is the batch's rules
// document or null; `username` is accepted and not used; `results_dir` is the
// result folder (made absolute and created when missing); `job_metadata` is
// the description of a watch-folder run or null. Its member "job_run_id" names
// the JobRun to complete; its member "files_unreadable" (a whole number) counts
// files the watch-folder run could not read, which count as failures when the
// run's status is chosen.
//
// Returns the run's result {"status", "message", "total", "processed",
// "files_succeeded", "files_skipped", "files"}. Throws (with a
// readable message) when the result folder cannot be made or a result file
// cannot be written; a JobRun named by job_metadata is then marked "failed"
// with that message. A JobRun write that finds the database locked past its
// wait is tried again, with growing pauses, for up to five minutes (a log line
// per retry), before "Failed to update JobRun: ..." is printed.
Json process_pdfs_sync(const BatchServices& services, const std::vector<FileItem>& files,
                       const Json& rules, const Json& username, const std::string& results_dir,
                       const ProgressCallback& progress_callback, const Json& job_metadata);

// ---- the stages one by one ----

// A report entry of the batch: {"filename"} beside its report, or
// {"filename", "error"} (then no report).
struct BatchEntry {
  Json entry;
  // The report, shared with the result table's rows until the result files
  // are written; then it goes back into the entry.
  std::shared_ptr<Json> report;
  std::size_t file = 0;  // the index of the batch's file it came from
  // The entry has a report that is not held here: its texts lie in the
  // batch's stored rows (a part's, batch_parts.h).
  bool report_stored = false;
};

// A batch after stages one and two: its report entries (failed archives
// first, then the documents in order), the result table (one TableDocument
// per entry, in the same order), the table's rows as report.json and the
// extraction log write them (texts of consecutive parts of the table, in
// order: report_json_rows and extraction_log_rows), and the counts.
struct ValidatedBatch {
  std::vector<BatchEntry> entries;
  std::size_t failed_archives = 0;  // the first entries are the failed archives'
  ResultTable table;
  std::vector<std::string> json_rows, log_rows;
  // Texts of the rows that follow those of json_rows and log_rows, lying in
  // files (the parts of a spread batch): the result files are written from
  // them without holding them.
  std::vector<StoredRows> stored_json_rows, stored_log_rows;
  std::int64_t total = 0;      // documents after expansion
  std::int64_t processed = 0;  // documents handled
};

// Whether validate_batch makes the rows' texts (json_rows, log_rows): a
// batch whose result files are written elsewhere from its entries and table
// (a part, batch_parts.h) holds less without them.
enum class RowTexts { kMade, kSkipped };

// Stages one and two: expansion, each document's check, extraction,
// validation and rows (the per-file lines to `console` and progress updates
// as the batch run sends them), then the table. Per-document failures are
// entries; throws only what the batch run would end on. With
// RowTexts::kSkipped, json_rows and log_rows are left empty.
ValidatedBatch validate_batch(const ConsoleLines& console, const std::vector<FileItem>& files,
                              const Json& rules, const ProgressCallback& progress_callback,
                              RowTexts texts = RowTexts::kMade);

// One report entry as validate_batch_each hands it on: the entry, its rows
// (split, as the table holds them) and, unless RowTexts::kSkipped, the rows'
// texts in report.json and the extraction log.
struct EntryResult {
  BatchEntry entry;
  bool failed_archive = false;  // an archive that failed (no document)
  ResultTable rows;
  std::string json_rows, log_rows;
};

// The counts of a batch whose entries were handed on one by one.
struct BatchCounts {
  std::int64_t total = 0;      // documents after expansion
  std::int64_t processed = 0;  // documents handled
};

// validate_batch handing on each entry as soon as it is done, in the
// batch's order (the failed archives first), instead of keeping them all:
// a batch whose entries are written as they come holds only the documents
// being processed. `sink` runs on the calling thread; what it throws ends
// the batch.
BatchCounts validate_batch_each(const ConsoleLines& console, const std::vector<FileItem>& files,
                                const Json& rules, const ProgressCallback& progress_callback,
                                RowTexts texts, const std::function<void(EntryResult)>& sink);

// Stage three: the result folder (made absolute and created when missing),
// the result files and the package, the run's record, the completion of the
// watch-folder run named by `job_metadata` (its record in `services.db`),
// and the run's result (see process_pdfs_sync). Throws when the folder or a
// result file cannot be written; the JobRun is then left to the caller.
Json finish_batch(const BatchServices& services, ValidatedBatch batch,
                  const std::string& results_dir, const Json& rules, const Json& job_metadata);

}  // namespace norvex
