/*
 * Turns database rows into records and back, and records into JSON. Each record type has a Table
 * specialization with its constant SQL, a read function that goes through RowReader, and a values
 * function that goes through the sql_ converters. The templates for finding, inserting, updating,
 * counting and deleting are built on these, and the queries for single tables add their own
 * conditions to the same SELECT text. Column order is the contract between the parts: the SELECT
 * list, the read calls, the placeholders and the values must agree. Nothing here commits, so
 * changes last only once the session's owner commits them.
 */
#include "app/models/models.h"

#include <string_view>

namespace norvex {
namespace {

// JSON columns are parsed back allowing far deeper nesting than request bodies
// may have, so that whatever was stored can be read again.
constexpr int kMaxStoredJsonDepth = 512;

// ---- storage forms, one pair of converters per column type ----

[[noreturn]] void unreadable(std::string_view table, std::string_view column) {
  // The message names the table and column but leaves out the value itself.
  throw DatabaseError("Unreadable value in " + std::string(table) + "." + std::string(column));
}

// Reads one row from left to right. Each typed getter takes the next column, so the getters must
// be called in the order of the SELECT list, once per column. The row is held by reference and
// must outlive the reader.
struct RowReader {
  const SqlRow& row;
  std::string_view table;
  // Names for error messages, in SELECT order. The widest tables here use 13 of the 16 places, and
  // a table with more than 16 columns needs a larger array.
  std::string_view columns[16];
  std::size_t next = 0;

  const SqlValue& take(std::string_view& column) {
    // The name is handed out before the position moves on, so that the caller can report the
    // column it has just read.
    column = columns[next];
    return row.at(next++);
  }

  std::optional<std::int64_t> opt_int() {
    std::string_view column;
    const SqlValue& v = take(column);
    // NULL is a valid answer here, while a value of another type is an error. SQLite can hold text
    // in an integer column, so the type is checked for every value.
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
    unreadable(table, column);
  }
  std::int64_t integer() {
    std::optional<std::int64_t> v = opt_int();
    // opt_int has already moved past the column, so its name is one place back. The other getters
    // that build on an optional one do the same.
    if (!v) unreadable(table, columns[next - 1]);
    return *v;
  }
  // Any number other than 0 counts as true, and NULL throws, as for any required integer.
  bool boolean() { return integer() != 0; }

  std::optional<std::string> opt_text() {
    std::string_view column;
    const SqlValue& v = take(column);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    unreadable(table, column);
  }
  std::string text() {
    std::optional<std::string> v = opt_text();
    if (!v) unreadable(table, columns[next - 1]);
    return *v;
  }

  std::optional<WallClock> opt_datetime() {
    std::optional<std::string> v = opt_text();
    if (!v) return std::nullopt;
    WallClock w;
    // Text that is there but is no valid time throws, so a damaged value is not mistaken for a
    // time that was never set.
    if (!parse_wall_clock(*v, w)) unreadable(table, columns[next - 1]);
    return w;
  }
  WallClock datetime() {
    std::optional<WallClock> v = opt_datetime();
    if (!v) unreadable(table, columns[next - 1]);
    return *v;
  }

  // Three outcomes: NULL and a stored JSON null both give nothing, text that does not parse within
  // the depth limit throws, and anything else is returned parsed.
  std::optional<Json> opt_json() {
    std::optional<std::string> v = opt_text();
    if (!v) return std::nullopt;
    std::optional<Json> parsed = parse_json_bounded(*v, kMaxStoredJsonDepth);
    if (!parsed) unreadable(table, columns[next - 1]);
    if (parsed->is_null()) return std::nullopt;
    return parsed;
  }
};

SqlValue sql_int(std::int64_t v) { return v; }
// Stored as 0 or 1, which is what the bare conditions "WHERE is_active" and "WHERE enabled" test.
SqlValue sql_bool(bool v) { return std::int64_t{v ? 1 : 0}; }
SqlValue sql_text(const std::string& v) { return v; }
// An empty optional becomes NULL, while an empty string stays an empty string, so the two remain
// distinct in the database.
SqlValue sql_text(const std::optional<std::string>& v) {
  return v ? SqlValue(*v) : SqlValue(std::monostate{});
}
// Must write the form that parse_wall_clock reads back in RowReader. The JSON output uses
// wall_clock_iso instead.
SqlValue sql_datetime(const WallClock& w) { return wall_clock_db(w); }
SqlValue sql_datetime(const std::optional<WallClock>& w) {
  return w ? sql_datetime(*w) : SqlValue(std::monostate{});
}
// A missing value and a JSON null are both stored as NULL, which matches opt_json: either one
// reads back as no value.
SqlValue sql_json(const std::optional<Json>& v) {
  if (!v || v->is_null()) return std::monostate{};
  return dump_json(*v);
}
// The id column of an insert: NULL lets SQLite choose the row id.
SqlValue sql_new_id(std::int64_t id) { return id == 0 ? SqlValue(std::monostate{}) : id; }

Json json_datetime(const std::optional<WallClock>& w) {
  return w ? Json(wall_clock_iso(*w)) : Json(nullptr);
}
// An absent value is written as null, so the member is present in the output either way.
Json json_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json json_value(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }

// ---- tables: constant SQL text per record; values travel as parameters ----

template <class Record>
struct Table;

template <>
struct Table<Ruleset> {
  static constexpr const char* kName = "ruleset";
  static constexpr const char* kSelect = "SELECT id, name, rules, is_active FROM ruleset";
  // Four placeholders for three values: insert_row puts the id in front of what values returns.
  static constexpr const char* kInsert =
      "INSERT INTO ruleset (id, name, rules, is_active) VALUES (?, ?, ?, ?)";
  // The id comes last here, because update_row appends it after the values.
  static constexpr const char* kUpdate =
      "UPDATE ruleset SET name = ?, rules = ?, is_active = ? WHERE id = ?";

  // The calls follow the column list one by one. Swapping two of the same type would compile and
  // run, and silently exchange their values.
  static Ruleset read(const SqlRow& row) {
    RowReader in{row, kName, {"id", "name", "rules", "is_active"}};
    Ruleset r;
    r.id = in.integer();
    r.name = in.text();
    r.rules = in.opt_json();
    r.is_active = in.boolean();
    return r;
  }
  // Every column except the id, in the order that both the INSERT and the UPDATE name them. A new
  // column has to go into the same place in all of them, and into the SELECT list and read as
  // well.
  static std::vector<SqlValue> values(const Ruleset& r) {
    return {sql_text(r.name), sql_json(r.rules), sql_bool(r.is_active)};
  }
};

template <>
struct Table<User> {
  static constexpr const char* kName = "user";
  static constexpr const char* kSelect = "SELECT id, username FROM user";
  static constexpr const char* kInsert = "INSERT INTO user (id, username) VALUES (?, ?)";
  static constexpr const char* kUpdate = "UPDATE user SET username = ? WHERE id = ?";

  static User read(const SqlRow& row) {
    RowReader in{row, kName, {"id", "username"}};
    User u;
    u.id = in.integer();
    u.username = in.text();
    return u;
  }
  static std::vector<SqlValue> values(const User& u) { return {sql_text(u.username)}; }
};

template <>
struct Table<WatchFolder> {
  static constexpr const char* kName = "watchfolder";
  static constexpr const char* kSelect =
      "SELECT id, name, input_path, output_path, ruleset_id, schedule_times, move_processed, "
      "processed_path, delete_after, enabled, last_run, files_processed_total, created_at "
      "FROM watchfolder";
  static constexpr const char* kInsert =
      "INSERT INTO watchfolder (id, name, input_path, output_path, ruleset_id, schedule_times, "
      "move_processed, processed_path, delete_after, enabled, last_run, files_processed_total, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  static constexpr const char* kUpdate =
      "UPDATE watchfolder SET name = ?, input_path = ?, output_path = ?, ruleset_id = ?, "
      "schedule_times = ?, move_processed = ?, processed_path = ?, delete_after = ?, "
      "enabled = ?, last_run = ?, files_processed_total = ?, created_at = ? WHERE id = ?";

  // A NULL is accepted for the schedule, the processed path and the last run. In any other column
  // it makes the whole read throw.
  static WatchFolder read(const SqlRow& row) {
    RowReader in{row,
                 kName,
                 {"id", "name", "input_path", "output_path", "ruleset_id", "schedule_times",
                  "move_processed", "processed_path", "delete_after", "enabled", "last_run",
                  "files_processed_total", "created_at"}};
    WatchFolder w;
    w.id = in.integer();
    w.name = in.text();
    w.input_path = in.text();
    w.output_path = in.text();
    w.ruleset_id = in.integer();
    w.schedule_times = in.opt_text();
    w.move_processed = in.boolean();
    w.processed_path = in.opt_text();
    w.delete_after = in.boolean();
    w.enabled = in.boolean();
    w.last_run = in.opt_datetime();
    w.files_processed_total = in.integer();
    w.created_at = in.datetime();
    return w;
  }
  // Twelve values, and with the id they fill the 13 placeholders of the INSERT.
  static std::vector<SqlValue> values(const WatchFolder& w) {
    return {
        sql_text(w.name),           sql_text(w.input_path),           sql_text(w.output_path),
        sql_int(w.ruleset_id),      sql_text(w.schedule_times),       sql_bool(w.move_processed),
        sql_text(w.processed_path), sql_bool(w.delete_after),         sql_bool(w.enabled),
        sql_datetime(w.last_run),   sql_int(w.files_processed_total), sql_datetime(w.created_at)};
  }
};

template <>
struct Table<JobRun> {
  static constexpr const char* kName = "jobrun";
  static constexpr const char* kSelect =
      "SELECT id, watch_folder_id, started_at, completed_at, status, pc_name, output_path, "
      "files_found, files_processed, files_succeeded, files_failed, error_message, details "
      "FROM jobrun";
  static constexpr const char* kInsert =
      "INSERT INTO jobrun (id, watch_folder_id, started_at, completed_at, status, pc_name, "
      "output_path, files_found, files_processed, files_succeeded, files_failed, error_message, "
      "details) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  static constexpr const char* kUpdate =
      "UPDATE jobrun SET watch_folder_id = ?, started_at = ?, completed_at = ?, status = ?, "
      "pc_name = ?, output_path = ?, files_found = ?, files_processed = ?, files_succeeded = ?, "
      "files_failed = ?, error_message = ?, details = ? WHERE id = ?";

  // A run that has not ended has no completion time, so that column may be NULL while started_at
  // may not.
  static JobRun read(const SqlRow& row) {
    RowReader in{row,
                 kName,
                 {"id", "watch_folder_id", "started_at", "completed_at", "status", "pc_name",
                  "output_path", "files_found", "files_processed", "files_succeeded",
                  "files_failed", "error_message", "details"}};
    JobRun j;
    j.id = in.integer();
    j.watch_folder_id = in.integer();
    j.started_at = in.datetime();
    j.completed_at = in.opt_datetime();
    j.status = in.text();
    j.pc_name = in.opt_text();
    j.output_path = in.opt_text();
    j.files_found = in.integer();
    j.files_processed = in.integer();
    j.files_succeeded = in.integer();
    j.files_failed = in.integer();
    j.error_message = in.opt_text();
    j.details = in.opt_json();
    return j;
  }
  static std::vector<SqlValue> values(const JobRun& j) {
    return {sql_int(j.watch_folder_id), sql_datetime(j.started_at), sql_datetime(j.completed_at),
            sql_text(j.status),         sql_text(j.pc_name),        sql_text(j.output_path),
            sql_int(j.files_found),     sql_int(j.files_processed), sql_int(j.files_succeeded),
            sql_int(j.files_failed),    sql_text(j.error_message),  sql_json(j.details)};
  }
};

// The SQL must select exactly the columns of the record's kSelect, in that order. One unreadable
// row throws, so the caller gets the complete list or none of it.
template <class Record>
std::vector<Record> read_rows(Session& session, const std::string& sql,
                              const std::vector<SqlValue>& params = {}) {
  std::vector<Record> out;
  for (const SqlRow& row : session.query(sql, params)) out.push_back(Table<Record>::read(row));
  return out;
}

// Reads every row the statement yields and keeps the first, so a query that can match several rows
// should carry its own LIMIT 1.
template <class Record>
std::optional<Record> first_row(Session& session, const std::string& sql,
                                const std::vector<SqlValue>& params) {
  std::vector<Record> rows = read_rows<Record>(session, sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// An id of 0 asks SQLite to choose one, and any other id is inserted as given. Either way the
// record holds the row's id afterwards.
template <class Record>
void insert_row(Session& session, Record& r) {
  std::vector<SqlValue> params = Table<Record>::values(r);
  params.insert(params.begin(), sql_new_id(r.id));
  session.execute(Table<Record>::kInsert, params);
  // Has to come straight after the insert, because another insert in the same session would change
  // the answer.
  r.id = session.last_insert_id();
}

// Writes every column of the record, not just changed ones, so the record should be read in full
// before it is altered. Returns false when no row has its id.
template <class Record>
bool update_row(Session& session, const Record& r) {
  std::vector<SqlValue> params = Table<Record>::values(r);
  params.push_back(r.id);
  return session.execute(Table<Record>::kUpdate, params) > 0;
}

// For statements that must answer with one row of one integer. A NULL, as max gives over an empty
// table, is refused too, so such queries need a coalesce.
std::int64_t single_integer(Session& session, const std::string& sql,
                            const std::vector<SqlValue>& params = {}) {
  const std::vector<SqlRow> rows = session.query(sql, params);
  if (rows.size() != 1 || rows[0].size() != 1 ||
      !std::holds_alternative<std::int64_t>(rows[0][0])) {
    throw DatabaseError("Unexpected answer to: " + sql);
  }
  return std::get<std::int64_t>(rows[0][0]);
}

}  // namespace

// ---- JSON forms ----

Json to_json(const Ruleset& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["name"] = r.name;
  // Stored as text but put in as parsed JSON, so the rules appear as a nested value and not as a
  // quoted string.
  out["rules"] = json_value(r.rules);
  out["is_active"] = r.is_active;
  return out;
}

Json to_json(const User& u) {
  Json out = Json::object();
  out["id"] = u.id;
  out["username"] = u.username;
  return out;
}

Json to_json(const WatchFolder& w) {
  Json out = Json::object();
  out["id"] = w.id;
  out["name"] = w.name;
  out["input_path"] = w.input_path;
  out["output_path"] = w.output_path;
  out["ruleset_id"] = w.ruleset_id;
  out["schedule_times"] = json_text(w.schedule_times);
  out["move_processed"] = w.move_processed;
  out["processed_path"] = json_text(w.processed_path);
  out["delete_after"] = w.delete_after;
  out["enabled"] = w.enabled;
  // Null until the folder has a last run, unlike created_at, which is required and so is converted
  // directly.
  out["last_run"] = json_datetime(w.last_run);
  out["files_processed_total"] = w.files_processed_total;
  out["created_at"] = wall_clock_iso(w.created_at);
  return out;
}

// Holds only what the jobrun table stores. Verdict counts live in a table of their own and have
// their own JSON form below.
Json to_json(const JobRun& j) {
  Json out = Json::object();
  out["id"] = j.id;
  out["watch_folder_id"] = j.watch_folder_id;
  out["started_at"] = wall_clock_iso(j.started_at);
  out["completed_at"] = json_datetime(j.completed_at);
  out["status"] = j.status;
  out["pc_name"] = json_text(j.pc_name);
  out["output_path"] = json_text(j.output_path);
  out["files_found"] = j.files_found;
  out["files_processed"] = j.files_processed;
  out["files_succeeded"] = j.files_succeeded;
  out["files_failed"] = j.files_failed;
  out["error_message"] = json_text(j.error_message);
  out["details"] = json_value(j.details);
  return out;
}

// ---- every table ----

template <class Record>
std::optional<Record> find_record(Session& session, std::int64_t id) {
  // kSelect ends after the table name, so that each query can add its own WHERE or ORDER BY.
  return first_row<Record>(session, std::string(Table<Record>::kSelect) + " WHERE id = ?", {id});
}

template <class Record>
std::vector<Record> all_records(Session& session) {
  return read_rows<Record>(session, std::string(Table<Record>::kSelect) + " ORDER BY id");
}

template <class Record>
std::int64_t count_records(Session& session) {
  // A table name cannot be a bound parameter in SQL, so it is joined into the text. It comes from
  // the constant kName, not from a caller.
  return single_integer(session, std::string("SELECT count(*) FROM ") + Table<Record>::kName);
}

template <class Record>
bool delete_record(Session& session, std::int64_t id) {
  // The count of deleted rows becomes the answer: false means that no row had this id.
  return session.execute(std::string("DELETE FROM ") + Table<Record>::kName + " WHERE id = ?",
                         {id}) > 0;
}

// The templates are defined in this source file, so other files can link only against the
// instantiations made here. A new record type needs a Table specialization and a line in this
// list.
#define NORVEX_RECORD_OPERATIONS(Record)                                      \
  template std::optional<Record> find_record<Record>(Session&, std::int64_t); \
  template std::vector<Record> all_records<Record>(Session&);                 \
  template std::int64_t count_records<Record>(Session&);                      \
  template bool delete_record<Record>(Session&, std::int64_t);
NORVEX_RECORD_OPERATIONS(Ruleset)
NORVEX_RECORD_OPERATIONS(User)
NORVEX_RECORD_OPERATIONS(WatchFolder)
NORVEX_RECORD_OPERATIONS(JobRun)
#undef NORVEX_RECORD_OPERATIONS

void insert_record(Session& session, Ruleset& r) { insert_row(session, r); }
void insert_record(Session& session, User& u) { insert_row(session, u); }
void insert_record(Session& session, JobRun& j) { insert_row(session, j); }

// Unlike the other records, a watch folder's id is never left to SQLite. With AssignWhenZero an id
// of 0 is replaced by the next free one, and the caller sees it in `w`. Under any other rule, 0 is
// stored as a real id.
void insert_record(Session& session, WatchFolder& w, WatchFolderId rule) {
  if (rule == WatchFolderId::AssignWhenZero && w.id == 0) {
    w.id = next_watch_folder_id(session);
  }
  std::vector<SqlValue> params = Table<WatchFolder>::values(w);
  // Passed directly and not through sql_new_id, which would turn an id of 0 into NULL.
  params.insert(params.begin(), w.id);
  session.execute(Table<WatchFolder>::kInsert, params);
}

bool update_record(Session& session, const Ruleset& r) { return update_row(session, r); }
bool update_record(Session& session, const User& u) { return update_row(session, u); }
bool update_record(Session& session, const WatchFolder& w) { return update_row(session, w); }
bool update_record(Session& session, const JobRun& j) { return update_row(session, j); }

// ---- rule sets ----

std::optional<Ruleset> find_ruleset_by_name(Session& session, const std::string& name) {
  // If several rule sets share the name, the one with the lowest id is returned each time.
  return first_row<Ruleset>(
      session, std::string(Table<Ruleset>::kSelect) + " WHERE name = ? ORDER BY id LIMIT 1",
      {name});
}

std::optional<Ruleset> find_active_ruleset(Session& session) {
  // Should more than one row be marked active, the lowest id decides.
  return first_row<Ruleset>(
      session, std::string(Table<Ruleset>::kSelect) + " WHERE is_active ORDER BY id LIMIT 1", {});
}

void set_active_ruleset(Session& session, std::int64_t id) {
  // The first statement writes only rows that are active and not the chosen one. Both run in the
  // caller's unit of work, so a commit after the call stores them together. An id that no row has
  // leaves no rule set active.
  session.execute("UPDATE ruleset SET is_active = 0 WHERE is_active AND id <> ?", {id});
  session.execute("UPDATE ruleset SET is_active = 1 WHERE id = ?", {id});
}

// ---- users ----

std::optional<User> find_user_by_username(Session& session, const std::string& username) {
  return first_row<User>(
      session, std::string(Table<User>::kSelect) + " WHERE username = ? ORDER BY id LIMIT 1",
      {username});
}

// ---- watch folders ----

std::vector<WatchFolder> enabled_watch_folders(Session& session) {
  return read_rows<WatchFolder>(
      session, std::string(Table<WatchFolder>::kSelect) + " WHERE enabled ORDER BY id");
}

std::int64_t next_watch_folder_id(Session& session) {
  // Looks at the run history as well, so a new folder does not get the id of a deleted one whose
  // runs remain. With folders up to 3 and a run that names folder 5, the answer is 6; with both
  // tables empty it is 1. Each coalesce is needed because SQLite's max of two values is NULL if
  // either is NULL.
  return single_integer(session,
                        "SELECT max(coalesce((SELECT max(id) FROM watchfolder), 0), "
                        "coalesce((SELECT max(watch_folder_id) FROM jobrun), 0)) + 1");
}

bool add_files_processed(Session& session, std::int64_t watch_folder_id, std::int64_t files,
                         const WallClock& last_run) {
  // The sum is made inside the statement, so the stored total is never replaced by one computed
  // from an older copy: 10 stored and 3 given makes 13. Returns false when the folder no longer
  // exists.
  return session.execute(
             "UPDATE watchfolder SET files_processed_total = files_processed_total + ?, "
             "last_run = ? WHERE id = ?",
             {files, sql_datetime(last_run), watch_folder_id}) > 0;
}

// ---- run history ----

std::vector<JobRun> job_runs_of_watch_folder(Session& session, std::int64_t watch_folder_id,
                                             std::int64_t limit) {
  // Newest first, and runs that started at the same time are ordered by id, so the order is stable
  // and the limit cuts at a definite place.
  return read_rows<JobRun>(session,
                           std::string(Table<JobRun>::kSelect) +
                               " WHERE watch_folder_id = ? ORDER BY started_at DESC, id DESC "
                               "LIMIT ?",
                           {watch_folder_id, limit});
}

std::int64_t fail_running_job_runs(Session& session, const std::string& error_message,
                                   const WallClock& completed_at) {
  // Covers the running runs of every folder, gives them all the same message and completion time,
  // and returns how many there were.
  return session.execute(
      "UPDATE jobrun SET status = 'failed', error_message = ?, completed_at = ? "
      "WHERE status = 'running'",
      {error_message, sql_datetime(completed_at)});
}

// ---- verdict counts of runs ----

Json to_json(const JobRunVerdicts& v) {
  // The run's id is not part of this form, so the caller has to know which run the counts belong
  // to.
  return Json{{"pass", v.passed}, {"warn", v.warned}, {"fail", v.failed}};
}

void save_job_run_verdicts(Session& session, const JobRunVerdicts& verdicts) {
  // The table is made by the first save that needs it, which is why the read below has to allow
  // for its absence.
  create_verdict_table(session);
  session.execute(
      "INSERT OR REPLACE INTO jobrun_verdict (job_run_id, passed, warned, failed) "
      "VALUES (?, ?, ?, ?)",
      {verdicts.job_run_id, verdicts.passed, verdicts.warned, verdicts.failed});
}

std::vector<JobRunVerdicts> verdicts_of_job_runs(Session& session,
                                                 const std::vector<JobRun>& runs) {
  std::vector<JobRunVerdicts> out;
  // With no runs nothing is asked at all. Otherwise the schema is checked first, because a SELECT
  // on a table that does not exist would be an error and not an empty result.
  if (runs.empty() || single_integer(session,
                                     "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                     "name = 'jobrun_verdict'") == 0) {
    return out;
  }
  // One lookup per run keeps the order of `runs`. Runs without counts are skipped, so the result
  // can be shorter, and callers must match entries by job_run_id and not by position.
  for (const JobRun& run : runs) {
    const std::vector<SqlRow> rows = session.query(
        "SELECT job_run_id, passed, warned, failed FROM jobrun_verdict WHERE job_run_id = ?",
        {run.id});
    if (rows.empty()) continue;
    // This table has no Table specialization, so its names are given here, in the order of the
    // SELECT above.
    RowReader in{rows[0], "jobrun_verdict", {"job_run_id", "passed", "warned", "failed"}};
    JobRunVerdicts v;
    v.job_run_id = in.integer();
    v.passed = in.integer();
    v.warned = in.integer();
    v.failed = in.integer();
    out.push_back(v);
  }
  return out;
}

}  // namespace norvex
