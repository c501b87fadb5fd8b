#include "app/tasks/watch_folder_run.h"

#include <cassert>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "app/models/folder_intake.h"
#include "app/models/models.h"
#include "app/tasks/result_history.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"
#include "app/utils/text.h"
#include "app/utils/time_format.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

// The run's log lines carry the name of the endpoint group that starts it.
auto& logger = get_logger(logger_names::kWatchFolderRoutes);

// Each step of a run's record opens a short unit of work of its own, so that
// no lock is held while the files are read.
void count_unreadable_file(const Database& db, std::int64_t run_id) {
  Session session = db.get_session();
  std::optional<JobRun> run = find_record<JobRun>(session, run_id);
  if (!run) return;
  run->files_failed += 1;
  update_record(session, *run);
  session.commit();
}

void set_files_processed(const Database& db, std::int64_t run_id, std::int64_t files_processed) {
  Session session = db.get_session();
  std::optional<JobRun> run = find_record<JobRun>(session, run_id);
  if (!run) return;
  run->files_processed = files_processed;
  update_record(session, *run);
  session.commit();
}

void close_run_as_failed(const Database& db, std::int64_t run_id, const std::string& message) {
  Session session = db.get_session();
  std::optional<JobRun> run = find_record<JobRun>(session, run_id);
  if (!run) return;
  run->status = "failed";
  run->completed_at = local_wall_clock(now());
  run->error_message = message;
  update_record(session, *run);
  session.commit();
}

// The run's record must not stay "running" when the run stops before its
// batch is queued; a failure to close it is logged, and the run's own
// failure is what the request answers.
void try_close_run_as_failed(const Database& db, std::int64_t run_id, const std::string& message) {
  // Edge: a secondary failure while a failure is being answered.
  try {
    close_run_as_failed(db, run_id, message);
  } catch (const std::exception& e) {
    logger.error("Failed to close job run " + std::to_string(run_id) + ": " + e.what());
  }
}

void set_last_run(const Database& db, std::int64_t watch_folder_id) {
  // Read and write in one writing unit of work: a concurrent statistics
  // update is not overwritten with an older total.
  Session session = db.get_session();
  std::optional<WatchFolder> folder = find_record<WatchFolder>(session, watch_folder_id);
  if (!folder) return;
  folder->last_run = utc_wall_clock(now());
  update_record(session, *folder);
  session.commit();
}

// A refusal of a run of a folder that exists: kept in the folder's journal
// with its reason.
WatchFolderRunRefusal note_refusal(const RunRecords& records, std::int64_t watch_folder_id,
                                   const RunStart& start, WatchFolderRunRefusal refusal) {
  const RunRefusalAnswer answer = refusal_answer(refusal);
  note_run_refused(records, watch_folder_id, start, answer.status, answer.reason);
  return refusal;
}

// What the history shows of a run: its watch folder, who started it, its
// rules and files. The batch runs without it: a failure only leaves less to
// show.
void write_run_record(const RunRecords& records, const fs::path& results_dir,
                      const WatchFolder& folder, const Ruleset& ruleset, std::int64_t job_run_id,
                      const RunStart& start, const std::vector<FileItem>& files) {
  try {
    Json record = Json::object();
    record["origin"] = Json{{"kind", "watch_folder"},
                            {"watch_folder_id", folder.id},
                            {"watch_folder_name", folder.name},
                            {"job_run_id", job_run_id},
                            {"trigger", start.trigger}};
    record["has_rules"] = ruleset.rules.has_value() && !ruleset.rules->is_null();
    record["ruleset_name"] = ruleset.name;
    Json input_files = Json::array();
    for (const FileItem& f : files) input_files.push_back(f.filename ? Json(*f.filename) : Json());
    record["input_files"] = std::move(input_files);
    write_run_start(records, results_dir, record);
  } catch (const std::exception& e) {
    logger.warning("Run record not written for " + results_dir.string() + ": " + e.what());
  }
}

// The run's result folder (by id) and its batch's task.
struct QueuedBatch {
  std::string task_id;
  std::string result_id;
};

// Makes the run's result folder, with the run's record for the history, and
// queues its batch of `files`: the part of a run after its files are read.
// Throws what the result folder or the submission throws, once the result
// folder's record says the run failed.
QueuedBatch queue_batch(LocalWorker& worker, const RunRecords& records, const WatchFolder& folder,
                        const Ruleset& ruleset, std::int64_t run_id, const RunStart& start,
                        std::vector<FileItem> files, std::int64_t unreadable) {
  QueuedBatch queued;
  // Named by a fresh UUID, which is not the task id.
  queued.result_id = uuid4();
  const fs::path results_dir = fs::path(folder.output_path) / queued.result_id;
  try {
    fs::create_directories(results_dir);

    Json job_metadata = Json::object();
    job_metadata["name"] = folder.name;
    job_metadata["input_path"] = folder.input_path;
    job_metadata["output_path"] = folder.output_path;
    job_metadata["execution_type"] = "Manual Trigger";
    job_metadata["schedule_times"] = folder.schedule_times && !folder.schedule_times->empty()
                                         ? *folder.schedule_times
                                         : std::string("Not scheduled");
    job_metadata["ruleset_name"] = ruleset.name;
    job_metadata["job_run_id"] = run_id;
    // The batch's completion adds these to its own failures.
    job_metadata["files_unreadable"] = unreadable;

    TaskArguments arguments;
    arguments.files = std::move(files);
    arguments.rules = ruleset.rules ? *ruleset.rules : Json();
    arguments.results_dir = results_dir.string();
    arguments.job_metadata = std::move(job_metadata);
    write_run_record(records, results_dir, folder, ruleset, run_id, start, arguments.files);
    queued.task_id =
        worker.submit_task(std::string(kProcessPdfsTask), std::nullopt, std::move(arguments));
  } catch (const std::exception& e) {
    write_run_failure(records, results_dir, e.what());
    throw;
  }
  return queued;
}

// The run of a folder whose settings ask for more than reading every PDF
// file of its input folder: scanned first, recorded with its counts.
WatchFolderRunOutcome start_scanned_run(const Database& db, LocalWorker& worker,
                                        const RunRecords& records, const WatchFolder& folder,
                                        const Ruleset& ruleset, const FolderIntake& intake,
                                        const RunStart& start) {
  const std::string id = std::to_string(folder.id);
  const WallClock started_at = local_wall_clock(now());
  FolderMemoryView memory;
  if (intake.remembers()) {
    Session session = db.get_session(Access::Read);
    memory.files = remembered_files(session, folder.id);
    memory.contents = [&db, &folder](const std::vector<std::string>& hashes) {
      Session contents = db.get_session(Access::Read);
      return checked_contents(contents, folder.id, hashes);
    };
  }
  FolderScan scan;
  try {
    scan = scan_watch_folder(folder.input_path, intake, memory, now());
  } catch (const std::runtime_error& e) {
    // Still the internal error it always was; the journal says why.
    note_run_refused(records, folder.id, start, 500,
                     std::string("Input folder cannot be read: ") + e.what());
    throw;
  }
  if (scan.found == 0) {
    logger.info("No PDF files found in " + folder.input_path);
    return note_refusal(records, folder.id, start, WatchFolderRunRefusal::NoPdfFiles);
  }
  if (scan.skipped > 0) {
    logger.info("Skipped " + std::to_string(scan.skipped) + " files already checked in " +
                folder.input_path);
  }

  const bool nothing_to_check = scan.to_check.empty();
  JobRun run;
  run.watch_folder_id = folder.id;
  run.status = "running";
  run.files_found = scan.found;
  run.files_processed = static_cast<std::int64_t>(scan.to_check.size());
  run.files_failed = scan.unreadable;
  run.pc_name = host_name();
  run.output_path = folder.output_path;
  run.started_at = started_at;
  // Nothing could be read, and nothing was left out as checked or not ready:
  // the run failed. Files left out beside unreadable ones (a link that leads
  // nowhere, day after day) make it partial, not failed.
  const bool nothing_readable =
      nothing_to_check && scan.unreadable > 0 && scan.skipped == 0 && scan.not_ready == 0;
  if (nothing_to_check) {
    run.completed_at = local_wall_clock(now());
    if (nothing_readable) {
      run.status = "failed";
      run.error_message = "Failed to read any PDF files";
    } else {
      run.status = scan.unreadable > 0 ? "partial" : "success";
    }
  }
  RunIntake counts;
  counts.watch_folder_id = folder.id;
  counts.files_skipped = scan.skipped;
  counts.files_not_ready = scan.not_ready;
  counts.files_duplicate = scan.duplicates;
  counts.remembers = intake.remembers();
  counts.report_duplicates = intake.report_duplicates;
  {
    // The record, its counts, the files its batch will check and what the
    // scan saw land together, or (the database failing) not at all.
    Session session = db.get_session();
    if (intake.remembers()) drop_stale_run_files(session, folder.id);
    insert_record(session, run);
    counts.job_run_id = run.id;
    save_run_intake(session, counts);
    if (intake.remembers()) {
      add_run_files(session, run_files_of(scan, run.id));
      remember_files(session, folder.id, scan.seen_again);
      forget_file_paths(session, folder.id, scan.gone);
    }
    session.commit();
  }
  logger.info("Created job run " + std::to_string(run.id) + " for watch folder " + id);

  const WatchFolderRunStarted::Left left{scan.skipped, scan.not_ready, scan.unreadable};
  if (nothing_to_check) {
    if (nothing_readable) {
      logger.error("Failed to read any PDF files from " + folder.input_path);
      return WatchFolderRunRefusal::NoFileReadable;
    }
    logger.info("Nothing new to check in " + folder.input_path + ": " +
                std::to_string(scan.skipped) + " already checked, " +
                std::to_string(scan.not_ready) + " not ready" +
                (scan.unreadable > 0 ? ", " + std::to_string(scan.unreadable) + " unreadable"
                                     : std::string()));
    // No task and no result folder: the journal says who started it.
    note_run_started(records, folder.id, start, run.id, "", "");
    try {
      set_last_run(db, folder.id);
    } catch (const std::exception& e) {
      // The run is recorded complete: its last run time is no reason to fail it.
      logger.error("Failed to set the last run of watch folder " + id + ": " + e.what());
    }
    return WatchFolderRunStarted{"", run.id, 0, left};
  }

  std::vector<FileItem> files;
  files.reserve(scan.to_check.size());
  for (ScannedFile& f : scan.to_check) files.push_back({f.path, std::move(f.content)});
  const std::size_t files_count = files.size();
  QueuedBatch queued;
  // The run's edge: a failure before the batch is queued closes the record
  // (its files stay unremembered, for the next run), then goes on to the
  // caller.
  try {
    queued = queue_batch(worker, records, folder, ruleset, run.id, start, std::move(files),
                         scan.unreadable);
  } catch (const std::exception& e) {
    try_close_run_as_failed(db, run.id, e.what());
    throw;
  }
  note_run_started(records, folder.id, start, run.id, queued.task_id, queued.result_id);
  logger.info("Submitted watch folder " + id + " as task " + queued.task_id + " with " +
              std::to_string(files_count) + " files");
  // The batch is queued: a folder whose last run time cannot be written now
  // still answers its run.
  try {
    set_last_run(db, folder.id);
  } catch (const std::exception& e) {
    logger.error("Failed to set the last run of watch folder " + id + ": " + e.what());
  }
  return WatchFolderRunStarted{queued.task_id, run.id, files_count, left};
}

}  // namespace

RunRefusalAnswer refusal_answer(WatchFolderRunRefusal refusal) {
  switch (refusal) {
    case WatchFolderRunRefusal::FolderNotFound:
      return {404, "Watch folder not found"};
    case WatchFolderRunRefusal::RulesetNotFound:
      return {404, "Ruleset not found"};
    case WatchFolderRunRefusal::InputFolderMissing:
      return {400, "Input folder does not exist"};
    case WatchFolderRunRefusal::NoPdfFiles:
      return {400, "No PDF files found in input folder"};
    case WatchFolderRunRefusal::NoFileReadable:
      return {500, "Failed to read PDF files"};
  }
  assert(false && "a refusal without an answer");
  return {500, "Internal Server Error"};
}

std::vector<std::string> pdf_names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (ends_with_ci(name, ".pdf")) names.push_back(std::move(name));
  }
  return names;
}

WatchFolderRunOutcome start_watch_folder_run(const Database& db, LocalWorker& worker,
                                             const RunRecords& records,
                                             std::int64_t watch_folder_id, const RunStart& start) {
  const std::string id = std::to_string(watch_folder_id);
  WatchFolder folder;
  Ruleset ruleset;
  std::optional<FolderIntake> intake;
  {
    Session session = db.get_session(Access::Read);
    std::optional<WatchFolder> found = find_record<WatchFolder>(session, watch_folder_id);
    if (!found) {
      logger.warning("Watch folder not found: " + id);
      return WatchFolderRunRefusal::FolderNotFound;
    }
    folder = std::move(*found);
    std::optional<Ruleset> rules = find_record<Ruleset>(session, folder.ruleset_id);
    if (!rules) {
      logger.warning("Ruleset not found: " + std::to_string(folder.ruleset_id));
      return note_refusal(records, watch_folder_id, start, WatchFolderRunRefusal::RulesetNotFound);
    }
    ruleset = std::move(*rules);
    intake = find_folder_intake(session, watch_folder_id);
  }

  const fs::path input_dir = folder.input_path;
  std::error_code ec;
  if (folder.input_path.empty() || !fs::exists(input_dir, ec)) {
    logger.warning("Input folder does not exist: " + folder.input_path);
    return note_refusal(records, watch_folder_id, start, WatchFolderRunRefusal::InputFolderMissing);
  }
  if (intake && intake->any()) {
    return start_scanned_run(db, worker, records, folder, ruleset, *intake, start);
  }
  std::vector<std::string> names;
  try {
    names = pdf_names_in(input_dir);
  } catch (const fs::filesystem_error& e) {
    // Still the internal error it always was; the journal says why.
    note_run_refused(records, watch_folder_id, start, 500,
                     "Input folder cannot be read: " + e.code().message());
    throw;
  }
  if (names.empty()) {
    logger.info("No PDF files found in " + folder.input_path);
    return note_refusal(records, watch_folder_id, start, WatchFolderRunRefusal::NoPdfFiles);
  }

  JobRun run;
  run.watch_folder_id = watch_folder_id;
  run.status = "running";
  run.files_found = static_cast<std::int64_t>(names.size());
  run.pc_name = host_name();
  run.output_path = folder.output_path;
  run.started_at = local_wall_clock(now());
  {
    Session session = db.get_session();
    insert_record(session, run);
    session.commit();
    std::optional<JobRun> stored = find_record<JobRun>(session, run.id);
    if (!stored) throw DatabaseError("Job run " + std::to_string(run.id) + " vanished");
    run = std::move(*stored);
  }
  logger.info("Created job run " + std::to_string(run.id) + " for watch folder " + id);

  std::vector<FileItem> files;
  std::int64_t unreadable = 0;
  std::size_t files_count = 0;
  QueuedBatch queued;
  // The run's edge: any failure before the batch is queued (the database, the
  // result folder, the submission) closes the record, then goes on to the
  // caller.
  try {
    for (const std::string& name : names) {
      const std::string filepath = (input_dir / name).string();
      // Per file: an unreadable file costs only itself.
      try {
        files.push_back({name, read_regular_file(filepath, kMaxWatchFolderFileBytes)});
      } catch (const std::runtime_error& e) {
        logger.error("Failed to read " + filepath + ": " + e.what());
        ++unreadable;
        count_unreadable_file(db, run.id);
      }
    }
    if (files.empty()) {
      close_run_as_failed(db, run.id, "Failed to read any PDF files");
      logger.error("Failed to read any PDF files from " + folder.input_path);
      return WatchFolderRunRefusal::NoFileReadable;
    }
    files_count = files.size();
    set_files_processed(db, run.id, static_cast<std::int64_t>(files_count));

    queued =
        queue_batch(worker, records, folder, ruleset, run.id, start, std::move(files), unreadable);
  } catch (const std::exception& e) {
    try_close_run_as_failed(db, run.id, e.what());
    throw;
  }
  note_run_started(records, watch_folder_id, start, run.id, queued.task_id, queued.result_id);
  logger.info("Submitted watch folder " + id + " as task " + queued.task_id + " with " +
              std::to_string(files_count) + " files");

  set_last_run(db, watch_folder_id);
  return WatchFolderRunStarted{queued.task_id, run.id, files_count, std::nullopt};
}

}  // namespace norvex
