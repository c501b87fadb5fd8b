// A run of a watch folder: its record in the run history (JobRun), the
// reading of the PDF files in its input folder, its result folder under the
// output path, and its batch on the task runner. POST
// /api/v1/watch-folders/{id}/run starts every run here, those of the daily
// schedule included (the schedule posts to that route on the service
// itself).
//
// The input folder is read without holding a unit of work open; only regular
// files are read (at most kMaxWatchFolderFileBytes each), and every file that
// cannot be read is counted in the run's files_failed and in job_metadata's
// "files_unreadable", which the batch's completion adds to its own failures.
// Logs to "WatchFolderRoutes", the name a run's log lines carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/db/database.h"
#include "app/tasks/folder_scan.h"
#include "app/tasks/watch_folder_journal.h"
#include "local_worker.h"

namespace norvex {

// Why a run did not start. No run record is made for the first four (the
// folder's journal keeps the refusals of RulesetNotFound, InputFolderMissing
// and NoPdfFiles with their reasons); for NoFileReadable the run's record is
// closed as failed.
enum class WatchFolderRunRefusal {
  FolderNotFound,      // no watch folder has the id
  RulesetNotFound,     // the folder's rule set does not exist
  InputFolderMissing,  // nothing exists at the input path
  NoPdfFiles,          // no entry of the input folder ends in ".pdf"
  NoFileReadable,      // not one of those files could be read
};

// What the service answers to a refusal (and the journal keeps of it).
struct RunRefusalAnswer {
  int status;
  const char* reason;
};
RunRefusalAnswer refusal_answer(WatchFolderRunRefusal refusal);

// A run whose batch is queued, or, for a folder whose settings skip files,
// a run that found nothing new to check (then it is complete already).
struct WatchFolderRunStarted {
  std::string task_id;          // the batch's task, chosen by the runner; "" when none
  std::int64_t job_run_id = 0;  // the run's record
  std::size_t files_count = 0;  // the files read and handed to the batch
  // What a folder with settings (app/models/folder_intake.h) left out.
  struct Left {
    std::int64_t skipped = 0;    // already checked
    std::int64_t not_ready = 0;  // left for the next run
    std::int64_t failed = 0;     // could not be read
  };
  std::optional<Left> left;  // nothing: a folder without settings
};

using WatchFolderRunOutcome = std::variant<WatchFolderRunStarted, WatchFolderRunRefusal>;

// Starts a run of watch folder `watch_folder_id` (a positive id) that
// `start` asked for: records it, reads its PDF files, makes its result folder
// (a fresh UUID under the output path, not the task id) with the run's record
// for the history in `records`, queues its batch ("process_pdfs") on `worker`
// and notes in the folder's journal who started it. A folder with settings is scanned
// first (folder_scan.h): the run is recorded with what it skipped and left
// for later, only the files to check go to the batch, and a run with nothing
// to check is complete at once ("success"; "partial" when files could not be
// read beside those left out; NoFileReadable when nothing could be read and
// nothing was left out). Throws (DatabaseError,
// std::filesystem::filesystem_error, SubmitError) when the run cannot be
// recorded or queued; a record made before the failure is closed as failed
// with the failure's message first (an input folder that cannot be listed is
// noted in the journal as a refusal with status 500, the internal error the
// service answers).
WatchFolderRunOutcome start_watch_folder_run(const Database& db, LocalWorker& worker,
                                             const RunRecords& records,
                                             std::int64_t watch_folder_id, const RunStart& start);

// The names directly in `dir` that end in ".pdf" in any case, entries of
// every kind, in the listing's order. Throws std::filesystem::filesystem_error
// when `dir` cannot be listed (it is no folder).
std::vector<std::string> pdf_names_in(const std::filesystem::path& dir);

}  // namespace norvex
