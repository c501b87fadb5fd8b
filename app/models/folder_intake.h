// How a watch folder takes in its files (only new or changed ones, none that
// is still being written, subfolders, duplicates reported), what it remembers
// of the files its runs checked, and what each such run counted. Every
// operation works inside a unit of work that the caller opens and commits.
//
// None of this lives in the four tables that the companion agent shares:
// these tables are made by the first write that needs them, so a database
// whose folders never had such settings keeps its four tables, and every read
// of a table that does not exist yet reads as empty.
//
//   watchfolder_intake   the settings, one row per watch folder that has some
//   watchfolder_file     each file of a folder as a run last saw it: path,
//                        size, modification time and content hash (so that an
//                        unchanged file is not read again)
//   watchfolder_content  each content the folder's runs checked: its hash,
//                        size, and the first file and run that had it
//   watchfolder_key      each business key the folder's runs checked (a hash
//                        of the named fields' values), its first file and run
//   jobrun_intake        a run's counts (skipped, not ready, duplicates) and
//                        the settings it ran with
//   jobrun_intake_file   the files handed to a run's batch, until the batch's
//                        end remembers them (a run that never ends leaves
//                        them, and they are remembered by no one)
//
// Hashes are SHA-256 in lower-case hexadecimal; paths are relative to the
// folder's input path, components joined by "/". Throws DatabaseError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/utils/json.h"

namespace norvex {

// The deepest subfolder level a watch folder may take its files from.
inline constexpr std::int64_t kMaxSubfolderDepth = 20;

struct FolderIntake {  // one row of watchfolder_intake
  std::int64_t watch_folder_id = 0;
  bool only_new_files = false;   // skip files already checked with that content
  bool wait_for_writes = false;  // leave files still being written for the next run
  bool include_subfolders = false;
  std::int64_t subfolder_depth = 1;  // levels below the input folder, 1 to kMaxSubfolderDepth
  bool report_duplicates = false;

  // Whether a run of the folder differs in anything from one without settings.
  bool any() const {
    return only_new_files || wait_for_writes || include_subfolders || report_duplicates;
  }
  // Whether runs remember the files they check.
  bool remembers() const { return only_new_files || report_duplicates; }
  // How many levels below the input folder a run looks: 0 without subfolders.
  int depth() const { return include_subfolders ? static_cast<int>(subfolder_depth) : 0; }
};

// The folder's settings; nothing when it has none stored.
std::optional<FolderIntake> find_folder_intake(Session& session, std::int64_t watch_folder_id);
// Stores the settings, replacing the folder's earlier ones.
void save_folder_intake(Session& session, const FolderIntake& intake);

// ---- what a folder remembers ----

struct RememberedFile {  // one row of watchfolder_file
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the Unix epoch
  std::string sha256;
};
// Every file the folder remembers, by path in byte order. Read in pages of
// `page_rows` rows (one query for a folder of fewer files).
std::vector<RememberedFile> remembered_files(Session& session, std::int64_t watch_folder_id,
                                             std::int64_t page_rows = 50000);
// Stores each file's state, replacing what was remembered at its path.
void remember_files(Session& session, std::int64_t watch_folder_id,
                    const std::vector<RememberedFile>& files);
// Forgets the state of the files at `paths` (files that are gone).
void forget_file_paths(Session& session, std::int64_t watch_folder_id,
                       const std::vector<std::string>& paths);

// The first file and run that had a content (or a business key).
struct FirstChecked {
  std::string hash;
  std::string path;
  std::int64_t job_run_id = 0;
};
// Those of `hashes` that the folder's runs checked, with their first file,
// asked in pages of a few hundred; in no particular order.
std::vector<FirstChecked> checked_contents(Session& session, std::int64_t watch_folder_id,
                                           const std::vector<std::string>& hashes);
std::vector<FirstChecked> checked_keys(Session& session, std::int64_t watch_folder_id,
                                       const std::vector<std::string>& hashes);
// Remembers business keys; a key remembered already keeps its first file.
void remember_keys(Session& session, std::int64_t watch_folder_id,
                   const std::vector<FirstChecked>& keys);
// How many contents the folder remembers.
std::int64_t count_checked_contents(Session& session, std::int64_t watch_folder_id);

// Forgets up to `page_rows` rows of each of the folder's memory tables; the
// number of rows forgotten (0 once nothing is left). Call again, committing
// in between, so that no single transaction holds the lock for long.
std::int64_t forget_folder_memory_page(Session& session, std::int64_t watch_folder_id,
                                       std::int64_t page_rows = 20000);
// Drops the folder's settings (its memory goes page by page, as above).
void delete_folder_intake(Session& session, std::int64_t watch_folder_id);

// ---- runs ----

struct RunIntake {  // one row of jobrun_intake
  std::int64_t job_run_id = 0;
  std::int64_t watch_folder_id = 0;
  std::int64_t files_skipped = 0;    // already checked with that content
  std::int64_t files_not_ready = 0;  // still being written, or changed while read: left
  std::int64_t files_duplicate = 0;  // checked and reported as duplicates
  bool remembers = false;            // the run remembers the files its batch checks
  bool report_duplicates = false;    // its batch reports duplicates
};
void save_run_intake(Session& session, const RunIntake& run);
std::optional<RunIntake> find_run_intake(Session& session, std::int64_t job_run_id);
// The counts of those of `runs` that have some, in the order of `runs`.
std::vector<RunIntake> intakes_of_job_runs(Session& session, const std::vector<JobRun>& runs);
// The members a run with counts adds to its record in the run history:
// files_skipped, files_not_ready, files_duplicate.
void add_run_intake_members(Json& run_json, const RunIntake& run);

struct RunFile {  // one row of jobrun_intake_file: a file handed to a run's batch
  std::int64_t job_run_id = 0;
  std::int64_t seq = 0;  // its place in the batch, from 0
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;
  // A duplicate by content: the first file and run that had it.
  std::optional<std::string> duplicate_of_path;
  std::optional<std::int64_t> duplicate_of_run;
};
void add_run_files(Session& session, const std::vector<RunFile>& files);
// The run's files, in batch order.
std::vector<RunFile> run_files(Session& session, std::int64_t job_run_id);
// The batch of `run` checked its files: their contents are remembered (each
// under its first file, a content remembered already keeps its own), their
// states replace the remembered ones, and the run's file rows go.
void remember_run_files(Session& session, const RunIntake& run);
// Drops the file rows of the folder's runs that are no longer "running" and
// whose batch therefore never remembered them.
void drop_stale_run_files(Session& session, std::int64_t watch_folder_id);

}  // namespace norvex
