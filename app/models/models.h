// The four records of the database (rule sets, users, watch folders and the
// run history of watch folders), their JSON forms in HTTP answers, and the
// queries the rest of the service makes on them. Every operation works inside
// a unit of work that the caller opens (app/db/database.h) and commits.
//
// Storage forms: BOOLEAN as 1 or 0; DATETIME as "YYYY-MM-DD HH:MM:SS.ffffff"
// text without zone (UTC for WatchFolder, the computer's local time for
// JobRun); JSON as JSON text, where SQL NULL and the text null both read as
// null (std::nullopt), and null is written as SQL NULL.
//
// Every operation throws DatabaseError when the database fails or holds a
// value that cannot be read as its column's type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/db/database.h"
#include "app/utils/json.h"
#include "app/utils/time_format.h"

namespace norvex {

struct Ruleset {        // one row of table `ruleset`
  std::int64_t id = 0;  // 0: assigned by the database on insert
  std::string name;
  std::optional<Json> rules;  // the rules document, stored exactly as received
  bool is_active = false;     // at most one rule set is active
};

struct User {           // one row of table `user`
  std::int64_t id = 0;  // 0: assigned by the database on insert
  std::string username;
};

struct WatchFolder {    // one row of table `watchfolder`
  std::int64_t id = 0;  // 0: assigned on insert (see insert_record)
  std::string name;
  std::string input_path;
  std::string output_path;
  std::int64_t ruleset_id = 0;                // not a foreign key: may name no rule set
  std::optional<std::string> schedule_times;  // "HH:MM" entries separated by commas
  bool move_processed = true;                 // stored, never acted on
  std::optional<std::string> processed_path;  // stored, never acted on
  bool delete_after = false;                  // stored, never acted on
  bool enabled = true;                        // whether the daily schedule runs it
  std::optional<WallClock> last_run;          // UTC
  std::int64_t files_processed_total = 0;
  WallClock created_at = utc_wall_clock(now());  // UTC
};

struct JobRun {         // one row of table `jobrun`: one watch-folder run
  std::int64_t id = 0;  // 0: assigned by the database on insert
  std::int64_t watch_folder_id = 0;
  WallClock started_at = local_wall_clock(now());  // local time
  std::optional<WallClock> completed_at;           // local time
  std::string status = "running";                  // "running", "success", "partial", "failed"
  std::optional<std::string> pc_name;
  std::optional<std::string> output_path;
  std::int64_t files_found = 0;
  std::int64_t files_processed = 0;
  std::int64_t files_succeeded = 0;
  std::int64_t files_failed = 0;
  std::optional<std::string> error_message;
  std::optional<Json> details;  // never written by the service
};

// The verdict counts of one watch-folder run whose rules ask for verdicts
// (one row of table `jobrun_verdict`, which the first such run creates):
// how many of its documents passed, were warned about and failed.
struct JobRunVerdicts {
  std::int64_t job_run_id = 0;
  std::int64_t passed = 0;
  std::int64_t warned = 0;
  std::int64_t failed = 0;
};
// {"pass", "warn", "fail"}: the counts.
Json to_json(const JobRunVerdicts& v);

// ---- JSON forms: members named and ordered like the columns; absent values
// null; date-times ISO 8601 without zone, the fraction only when not zero ----

Json to_json(const Ruleset& r);      // id, name, rules, is_active
Json to_json(const User& u);         // id, username
Json to_json(const WatchFolder& w);  // the 13 columns, id to created_at
Json to_json(const JobRun& j);       // the 13 columns, id to details
template <class Record>
Json to_json(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const Record& r : records) out.push_back(to_json(r));
  return out;
}

// ---- every table: Record is Ruleset, User, WatchFolder or JobRun ----

// The row with that id; nothing when there is none.
template <class Record>
std::optional<Record> find_record(Session& session, std::int64_t id);
// Every row, in ascending id order.
template <class Record>
std::vector<Record> all_records(Session& session);
template <class Record>
std::int64_t count_records(Session& session);
// Deletes the row with that id; whether there was one.
template <class Record>
bool delete_record(Session& session, std::int64_t id);

// Inserts the record and sets its id to the one stored. A record with id 0
// gets one more than the largest id in its table (SQLite's row id rule, so a
// deleted maximum is given again); any other id is kept, and an id already in
// use fails with DatabaseError.
void insert_record(Session& session, Ruleset& r);
void insert_record(Session& session, User& u);
void insert_record(Session& session, JobRun& j);

// How a new watch folder gets its id.
enum class WatchFolderId {
  AssignWhenZero,  // id 0: next_watch_folder_id(); any other id is kept
  AsGiven,         // the record's id as it stands, 0 included
};
// Inserts the watch folder, choosing its id in the same transaction so that
// no concurrent insert takes the same one.
void insert_record(Session& session, WatchFolder& w,
                   WatchFolderId rule = WatchFolderId::AssignWhenZero);

// Writes every column of the row with the record's id; whether there was one.
bool update_record(Session& session, const Ruleset& r);
bool update_record(Session& session, const User& u);
bool update_record(Session& session, const WatchFolder& w);
bool update_record(Session& session, const JobRun& j);

// ---- rule sets ----

// The first rule set (ascending id) whose name equals `name` exactly.
std::optional<Ruleset> find_ruleset_by_name(Session& session, const std::string& name);
// The first rule set (ascending id) that is active.
std::optional<Ruleset> find_active_ruleset(Session& session);
// Clears is_active on every other rule set and sets it on this one.
void set_active_ruleset(Session& session, std::int64_t id);

// ---- users ----

// The first user (ascending id) whose username equals `username` exactly.
std::optional<User> find_user_by_username(Session& session, const std::string& username);

// ---- watch folders ----

// Every watch folder whose enabled is set, ascending id.
std::vector<WatchFolder> enabled_watch_folders(Session& session);
// The id a new watch folder gets: one more than the largest of the highest
// watch-folder id and the highest watch_folder_id of the run history, so that
// a new folder never takes over the runs of a deleted one; 1 on an empty
// database.
std::int64_t next_watch_folder_id(Session& session);
// Adds `files` to files_processed_total in one statement (no lost increments
// between concurrent callers) and sets last_run; whether the folder exists.
bool add_files_processed(Session& session, std::int64_t watch_folder_id, std::int64_t files,
                         const WallClock& last_run);

// ---- run history ----

// Runs of one watch folder, newest first by started_at (then by id), at most
// `limit` of them: 0 gives none, a negative limit every run.
std::vector<JobRun> job_runs_of_watch_folder(Session& session, std::int64_t watch_folder_id,
                                             std::int64_t limit);
// Closes every run still "running" (their batch can no longer finish, as after
// a restart): status "failed", the error message and completed_at. The number
// of runs closed.
std::int64_t fail_running_job_runs(Session& session, const std::string& error_message,
                                   const WallClock& completed_at);

// Stores the verdict counts of a run, replacing any it had; creates their
// table first when the database has none.
void save_job_run_verdicts(Session& session, const JobRunVerdicts& verdicts);
// The verdict counts of those of `runs` that have some, in the order of
// `runs`; none when the database has no such table.
std::vector<JobRunVerdicts> verdicts_of_job_runs(Session& session, const std::vector<JobRun>& runs);

}  // namespace norvex
