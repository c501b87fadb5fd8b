/*
 * Stores in SQLite the intake settings of each watch folder, its memory of files, contents and
 * keys, and the counts and file list of each job run. Writers make the tables when first needed,
 * while reads and deletes treat missing tables as empty. A run's files wait in a list of their own
 * until `remember_run_files` moves them into the folder's memory or `drop_stale_run_files` removes
 * them. Nothing here begins or commits a transaction, so whether several statements hold together
 * rests with the session and its caller.
 */
#include "app/models/folder_intake.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace norvex {
namespace {

// How many values one IN (...) list binds: well under SQLite's limit of
// bound parameters, large enough that few statements are needed.
constexpr std::size_t kInListSize = 500;

// Order matters: `jobrun_intake_file` stays last, because `tables_exist` looks for it alone and
// takes it as proof that the tables before it were made. IF NOT EXISTS leaves a table that is
// already there as it is, so a column added here does not reach existing databases.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS watchfolder_intake (\n"
    "  watch_folder_id INTEGER NOT NULL,\n"
    "  only_new_files BOOLEAN NOT NULL,\n"
    "  wait_for_writes BOOLEAN NOT NULL,\n"
    "  include_subfolders BOOLEAN NOT NULL,\n"
    "  subfolder_depth INTEGER NOT NULL,\n"
    "  report_duplicates BOOLEAN NOT NULL,\n"
    "  PRIMARY KEY (watch_folder_id)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS watchfolder_file (\n"
    "  watch_folder_id INTEGER NOT NULL,\n"
    "  path VARCHAR NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  mtime_ns INTEGER NOT NULL,\n"
    "  sha256 VARCHAR NOT NULL,\n"
    "  PRIMARY KEY (watch_folder_id, path)\n"
    ") WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS watchfolder_content (\n"
    "  watch_folder_id INTEGER NOT NULL,\n"
    "  sha256 VARCHAR NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  first_path VARCHAR NOT NULL,\n"
    "  job_run_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (watch_folder_id, sha256)\n"
    ") WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS watchfolder_key (\n"
    "  watch_folder_id INTEGER NOT NULL,\n"
    "  key_sha256 VARCHAR NOT NULL,\n"
    "  first_path VARCHAR NOT NULL,\n"
    "  job_run_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (watch_folder_id, key_sha256)\n"
    ") WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS jobrun_intake (\n"
    "  job_run_id INTEGER NOT NULL,\n"
    "  watch_folder_id INTEGER NOT NULL,\n"
    "  files_skipped INTEGER NOT NULL,\n"
    "  files_not_ready INTEGER NOT NULL,\n"
    "  files_duplicate INTEGER NOT NULL,\n"
    "  remembers BOOLEAN NOT NULL,\n"
    "  report_duplicates BOOLEAN NOT NULL,\n"
    "  PRIMARY KEY (job_run_id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS ix_jobrun_intake_watch_folder_id ON jobrun_intake "
    "(watch_folder_id)",
    "CREATE TABLE IF NOT EXISTS jobrun_intake_file (\n"
    "  job_run_id INTEGER NOT NULL,\n"
    "  seq INTEGER NOT NULL,\n"
    "  path VARCHAR NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  mtime_ns INTEGER NOT NULL,\n"
    "  sha256 VARCHAR NOT NULL,\n"
    "  duplicate_of_path VARCHAR,\n"
    "  duplicate_of_run INTEGER,\n"
    "  PRIMARY KEY (job_run_id, seq)\n"
    ") WITHOUT ROWID",
};

// The tables exist once anything was written; before that every read is
// empty. (One query on the schema, which SQLite keeps in memory.)
bool tables_exist(Session& session) {
  const std::vector<SqlRow> rows = session.query(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'jobrun_intake_file'");
  return !rows.empty() && std::get<std::int64_t>(rows[0][0]) > 0;
}

// Called before each write that needs the tables; once they exist, the statements change nothing.
void make_tables(Session& session) {
  for (const char* statement : kSchema) session.execute(statement);
}

// Being [[noreturn]], it lets the readers below end with this call and no return value.
[[noreturn]] void unreadable(std::string_view table) {
  throw DatabaseError("Unreadable value in " + std::string(table));
}

// SQLite does not hold an ordinary column to its declared type, so an INTEGER column can contain
// text. Such a value, or NULL, throws here instead of being taken as 0.
std::int64_t integer(const SqlValue& v, std::string_view table) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  unreadable(table);
}

// NULL throws as well; columns that may be NULL are read through `opt_text`.
std::string text(const SqlValue& v, std::string_view table) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  unreadable(table);
}

// NULL alone becomes nullopt: an empty string stays a value, and a number still throws.
std::optional<std::string> opt_text(const SqlValue& v, std::string_view table) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return text(v, table);
}

// A stored 0 is a value here, distinct from NULL.
std::optional<std::int64_t> opt_integer(const SqlValue& v, std::string_view table) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return integer(v, table);
}

// SQLite has no boolean type, so flags are bound as 0 or 1 and read back with `!= 0`.
SqlValue sql_bool(bool b) { return std::int64_t{b ? 1 : 0}; }

// Writes what `opt_text` and `opt_integer` read back: an empty optional is bound as NULL.
template <class T>
SqlValue sql_optional(const std::optional<T>& v) {
  return v ? SqlValue(*v) : SqlValue(std::monostate{});
}

// "?, ?, ..., ?" for `n` values.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The rows of `select_prefix` " IN (?, ...)" with `leading` bound first and
// then `values`, asked in pages of kInListSize values.
std::vector<SqlRow> query_in_pages(Session& session, const std::string& select_prefix,
                                   const std::vector<SqlValue>& leading,
                                   const std::vector<SqlValue>& values) {
  std::vector<SqlRow> out;
  // With 1200 values this asks three times, for 500, 500 and 200; with none it asks nothing. Rows
  // come page by page, not in the order of `values`, and a value repeated on two pages can bring
  // its row twice.
  for (std::size_t start = 0; start < values.size(); start += kInListSize) {
    const std::size_t n = std::min(kInListSize, values.size() - start);
    // Each page is a statement of its own, so the leading values are bound anew every time. They
    // count towards the parameter limit too: a folder id and a full page make 501.
    std::vector<SqlValue> params = leading;
    params.insert(params.end(), values.begin() + static_cast<std::ptrdiff_t>(start),
                  values.begin() + static_cast<std::ptrdiff_t>(start + n));
    for (SqlRow& row : session.query(select_prefix + " IN (" + placeholders(n) + ")", params)) {
      out.push_back(std::move(row));
    }
  }
  return out;
}

// The rows of `select_prefix` "... IN (hashes)" for the folder; each row is
// (hash, path, job_run_id).
std::vector<FirstChecked> first_checked(Session& session, const std::string& select_prefix,
                                        std::int64_t watch_folder_id,
                                        const std::vector<std::string>& hashes) {
  std::vector<FirstChecked> out;
  // The empty list is tested first, which saves the query on the schema.
  if (hashes.empty() || !tables_exist(session)) return out;
  const std::vector<SqlValue> values(hashes.begin(), hashes.end());
  // The prefix must hold exactly one "?" for the folder id and end with the column name that " IN
  // (...)" is attached to.
  for (const SqlRow& row : query_in_pages(session, select_prefix, {watch_folder_id}, values)) {
    out.push_back(
        {text(row.at(0), "memory"), text(row.at(1), "memory"), integer(row.at(2), "memory")});
  }
  return out;
}

}  // namespace

// ---- settings ----

std::optional<FolderIntake> find_folder_intake(Session& session, std::int64_t watch_folder_id) {
  // Missing tables and a missing row give the same answer: no settings saved for this folder.
  if (!tables_exist(session)) return std::nullopt;
  const std::vector<SqlRow> rows = session.query(
      "SELECT watch_folder_id, only_new_files, wait_for_writes, include_subfolders, "
      "subfolder_depth, report_duplicates FROM watchfolder_intake WHERE watch_folder_id = ?",
      {watch_folder_id});
  if (rows.empty()) return std::nullopt;
  const SqlRow& row = rows[0];
  constexpr std::string_view kTable = "watchfolder_intake";
  FolderIntake intake;
  intake.watch_folder_id = integer(row.at(0), kTable);
  intake.only_new_files = integer(row.at(1), kTable) != 0;
  intake.wait_for_writes = integer(row.at(2), kTable) != 0;
  intake.include_subfolders = integer(row.at(3), kTable) != 0;
  // The depth is brought into range on reading, as `save_folder_intake` stores it unchecked: a
  // stored 0 is read as 1, and anything above `kMaxSubfolderDepth` as that limit.
  intake.subfolder_depth =
      std::clamp<std::int64_t>(integer(row.at(4), kTable), 1, kMaxSubfolderDepth);
  intake.report_duplicates = integer(row.at(5), kTable) != 0;
  return intake;
}

// Replaces the folder's whole row, so the caller must fill in every setting, not just the changed
// ones.
void save_folder_intake(Session& session, const FolderIntake& intake) {
  make_tables(session);
  session.execute(
      "INSERT OR REPLACE INTO watchfolder_intake (watch_folder_id, only_new_files, "
      "wait_for_writes, include_subfolders, subfolder_depth, report_duplicates) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {intake.watch_folder_id, sql_bool(intake.only_new_files), sql_bool(intake.wait_for_writes),
       sql_bool(intake.include_subfolders), intake.subfolder_depth,
       sql_bool(intake.report_duplicates)});
}

// Removes the settings only; the folder's memory goes through `forget_folder_memory_page`.
void delete_folder_intake(Session& session, std::int64_t watch_folder_id) {
  if (!tables_exist(session)) return;
  session.execute("DELETE FROM watchfolder_intake WHERE watch_folder_id = ?", {watch_folder_id});
}

// ---- memory ----

std::vector<RememberedFile> remembered_files(Session& session, std::int64_t watch_folder_id,
                                             std::int64_t page_rows) {
  std::vector<RememberedFile> out;
  if (!tables_exist(session)) return out;
  constexpr std::string_view kTable = "watchfolder_file";
  // Pages follow the key (folder, path), so each starts where the last ended.
  std::string after;
  // `page_rows` must be at least 1, because a page shorter than that marks the end. With 2 and the
  // paths a, b, c, the first page gives a and b, the second asks for paths after b, gets c alone
  // and stops. On the first page the flag switches the comparison off, so even an empty path would
  // be included.
  for (bool first = true;; first = false) {
    const std::vector<SqlRow> rows = session.query(
        "SELECT path, size, mtime_ns, sha256 FROM watchfolder_file "
        "WHERE watch_folder_id = ? AND (? OR path > ?) ORDER BY path LIMIT ?",
        {watch_folder_id, sql_bool(first), after, page_rows});
    for (const SqlRow& row : rows) {
      out.push_back({text(row.at(0), kTable), integer(row.at(1), kTable),
                     integer(row.at(2), kTable), text(row.at(3), kTable)});
    }
    // A full page may still be the last one; the next query then returns no rows and ends the loop
    // here.
    if (static_cast<std::int64_t>(rows.size()) < page_rows) break;
    // `out` cannot be empty at this point, since the page just read was full.
    after = out.back().path;
  }
  return out;
}

// One row is kept per path: a file seen again overwrites its old size, time and hash, and if a
// path is listed twice the later entry wins.
void remember_files(Session& session, std::int64_t watch_folder_id,
                    const std::vector<RememberedFile>& files) {
  if (files.empty()) return;
  make_tables(session);
  for (const RememberedFile& f : files) {
    session.execute(
        "INSERT OR REPLACE INTO watchfolder_file (watch_folder_id, path, size, mtime_ns, sha256) "
        "VALUES (?, ?, ?, ?, ?)",
        {watch_folder_id, f.path, f.size, f.mtime_ns, f.sha256});
  }
}

// Only the rows by path go. The contents stay remembered, so `checked_contents` still finds a
// forgotten file's hash.
void forget_file_paths(Session& session, std::int64_t watch_folder_id,
                       const std::vector<std::string>& paths) {
  if (paths.empty() || !tables_exist(session)) return;
  for (const std::string& path : paths) {
    session.execute("DELETE FROM watchfolder_file WHERE watch_folder_id = ? AND path = ?",
                    {watch_folder_id, path});
  }
}

// Hashes not yet remembered have no entry in the result, which is in no promised order; match
// entries by their hash, not by position.
std::vector<FirstChecked> checked_contents(Session& session, std::int64_t watch_folder_id,
                                           const std::vector<std::string>& hashes) {
  return first_checked(session,
                       "SELECT sha256, first_path, job_run_id FROM watchfolder_content "
                       "WHERE watch_folder_id = ? AND sha256",
                       watch_folder_id, hashes);
}

// The same lookup as for contents, over the separate table of key hashes that `remember_keys`
// fills.
std::vector<FirstChecked> checked_keys(Session& session, std::int64_t watch_folder_id,
                                       const std::vector<std::string>& hashes) {
  return first_checked(session,
                       "SELECT key_sha256, first_path, job_run_id FROM watchfolder_key "
                       "WHERE watch_folder_id = ? AND key_sha256",
                       watch_folder_id, hashes);
}

// IGNORE keeps the first entry of a key: if run 5 stored it and run 8 brings it again, the path
// and run of 5 remain.
void remember_keys(Session& session, std::int64_t watch_folder_id,
                   const std::vector<FirstChecked>& keys) {
  if (keys.empty()) return;
  make_tables(session);
  for (const FirstChecked& k : keys) {
    session.execute(
        "INSERT OR IGNORE INTO watchfolder_key (watch_folder_id, key_sha256, first_path, "
        "job_run_id) VALUES (?, ?, ?, ?)",
        {watch_folder_id, k.hash, k.path, k.job_run_id});
  }
}

// Counts distinct contents, not files: the table has one row per folder and hash, so three copies
// of one file count once.
std::int64_t count_checked_contents(Session& session, std::int64_t watch_folder_id) {
  if (!tables_exist(session)) return 0;
  const std::vector<SqlRow> rows = session.query(
      "SELECT count(*) FROM watchfolder_content WHERE watch_folder_id = ?", {watch_folder_id});
  return integer(rows.at(0).at(0), "watchfolder_content");
}

// The limit applies to each table separately, so a call with 100 can remove up to 300 rows. Work
// goes in pages to keep single calls short; a caller emptying the memory repeats the call until
// nothing more is forgotten. Settings and run records are left alone.
std::int64_t forget_folder_memory_page(Session& session, std::int64_t watch_folder_id,
                                       std::int64_t page_rows) {
  if (!tables_exist(session)) return 0;
  std::int64_t forgotten = 0;
  // The subselect carries the limit, because DELETE itself takes LIMIT only in specially built
  // SQLite libraries. The folder is named outside it as well, since another folder may remember
  // the same path.
  forgotten += session.execute(
      "DELETE FROM watchfolder_file WHERE watch_folder_id = ? AND path IN "
      "(SELECT path FROM watchfolder_file WHERE watch_folder_id = ? LIMIT ?)",
      {watch_folder_id, watch_folder_id, page_rows});
  forgotten += session.execute(
      "DELETE FROM watchfolder_content WHERE watch_folder_id = ? AND sha256 IN "
      "(SELECT sha256 FROM watchfolder_content WHERE watch_folder_id = ? LIMIT ?)",
      {watch_folder_id, watch_folder_id, page_rows});
  forgotten += session.execute(
      "DELETE FROM watchfolder_key WHERE watch_folder_id = ? AND key_sha256 IN "
      "(SELECT key_sha256 FROM watchfolder_key WHERE watch_folder_id = ? LIMIT ?)",
      {watch_folder_id, watch_folder_id, page_rows});
  return forgotten;
}

// ---- runs ----

void save_run_intake(Session& session, const RunIntake& run) {
  make_tables(session);
  // Keyed by the run, so saving it again replaces the earlier counts; they are not added up, and
  // the caller passes totals.
  session.execute(
      "INSERT OR REPLACE INTO jobrun_intake (job_run_id, watch_folder_id, files_skipped, "
      "files_not_ready, files_duplicate, remembers, report_duplicates) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {run.job_run_id, run.watch_folder_id, run.files_skipped, run.files_not_ready,
       run.files_duplicate, sql_bool(run.remembers), sql_bool(run.report_duplicates)});
}

namespace {

// `read_run_intake` reads these columns by position, so the two must change together. There is no
// WHERE, as each caller appends its own.
constexpr const char* kRunIntakeSelect =
    "SELECT job_run_id, watch_folder_id, files_skipped, files_not_ready, files_duplicate, "
    "remembers, report_duplicates FROM jobrun_intake";

RunIntake read_run_intake(const SqlRow& row) {
  constexpr std::string_view kTable = "jobrun_intake";
  RunIntake r;
  r.job_run_id = integer(row.at(0), kTable);
  r.watch_folder_id = integer(row.at(1), kTable);
  r.files_skipped = integer(row.at(2), kTable);
  r.files_not_ready = integer(row.at(3), kTable);
  r.files_duplicate = integer(row.at(4), kTable);
  r.remembers = integer(row.at(5), kTable) != 0;
  r.report_duplicates = integer(row.at(6), kTable) != 0;
  return r;
}

}  // namespace

std::optional<RunIntake> find_run_intake(Session& session, std::int64_t job_run_id) {
  if (!tables_exist(session)) return std::nullopt;
  const std::vector<SqlRow> rows =
      session.query(std::string(kRunIntakeSelect) + " WHERE job_run_id = ?", {job_run_id});
  if (rows.empty()) return std::nullopt;
  return read_run_intake(rows[0]);
}

// Runs without an intake row are left out, so the result can be shorter than `runs` and positions
// need not match; go by `job_run_id`.
std::vector<RunIntake> intakes_of_job_runs(Session& session, const std::vector<JobRun>& runs) {
  std::vector<RunIntake> out;
  if (runs.empty() || !tables_exist(session)) return out;
  std::vector<SqlValue> ids;
  for (const JobRun& run : runs) ids.emplace_back(run.id);
  for (const SqlRow& row :
       query_in_pages(session, std::string(kRunIntakeSelect) + " WHERE job_run_id", {}, ids)) {
    out.push_back(read_run_intake(row));
  }
  // In the order of `runs`.
  std::unordered_map<std::int64_t, const RunIntake*> by_run;
  // The map points into `out`, which must not grow or be moved from until the ordered copy is
  // done.
  for (const RunIntake& r : out) by_run[r.job_run_id] = &r;
  std::vector<RunIntake> ordered;
  for (const JobRun& run : runs) {
    // For runs 7, 3, 9 with rows for 3 and 7 only, this yields 7, then 3.
    if (auto it = by_run.find(run.id); it != by_run.end()) ordered.push_back(*it->second);
  }
  return ordered;
}

// Sets just the three counts and leaves the other members of `run_json` alone; the two flags of
// the run are not put out.
void add_run_intake_members(Json& run_json, const RunIntake& run) {
  run_json["files_skipped"] = run.files_skipped;
  run_json["files_not_ready"] = run.files_not_ready;
  run_json["files_duplicate"] = run.files_duplicate;
}

// The caller numbers the files: `seq` must be unique within a run, since a repeated number
// replaces the earlier row. It also decides which of two equal files counts as first in
// `remember_run_files`.
void add_run_files(Session& session, const std::vector<RunFile>& files) {
  if (files.empty()) return;
  make_tables(session);
  for (const RunFile& f : files) {
    session.execute(
        "INSERT OR REPLACE INTO jobrun_intake_file (job_run_id, seq, path, size, mtime_ns, "
        "sha256, duplicate_of_path, duplicate_of_run) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {f.job_run_id, f.seq, f.path, f.size, f.mtime_ns, f.sha256,
         sql_optional(f.duplicate_of_path), sql_optional(f.duplicate_of_run)});
  }
}

// Returns the files in batch order. The list is empty once `remember_run_files` has moved them, so
// it has to be read before that.
std::vector<RunFile> run_files(Session& session, std::int64_t job_run_id) {
  std::vector<RunFile> out;
  if (!tables_exist(session)) return out;
  constexpr std::string_view kTable = "jobrun_intake_file";
  for (const SqlRow& row :
       session.query("SELECT job_run_id, seq, path, size, mtime_ns, sha256, duplicate_of_path, "
                     "duplicate_of_run FROM jobrun_intake_file WHERE job_run_id = ? ORDER BY seq",
                     {job_run_id})) {
    RunFile f;
    f.job_run_id = integer(row.at(0), kTable);
    f.seq = integer(row.at(1), kTable);
    f.path = text(row.at(2), kTable);
    f.size = integer(row.at(3), kTable);
    f.mtime_ns = integer(row.at(4), kTable);
    f.sha256 = text(row.at(5), kTable);
    // Both members are nullopt where the columns are NULL, as `add_run_files` writes them for a
    // file without a noted duplicate.
    f.duplicate_of_path = opt_text(row.at(6), kTable);
    f.duplicate_of_run = opt_integer(row.at(7), kTable);
    out.push_back(std::move(f));
  }
  return out;
}

// Moves the run's list into the folder's memory. If a.txt (seq 1) and b.txt (seq 2) have the same
// new hash, one content row is made with a.txt as its first path, while both paths get a file row.
// `run.remembers` is not looked at here, so that choice is the caller's. A second call for the
// same run finds no rows and changes nothing.
void remember_run_files(Session& session, const RunIntake& run) {
  make_tables(session);
  // In batch order, so the first file of a content is the one remembered.
  session.execute(
      "INSERT OR IGNORE INTO watchfolder_content (watch_folder_id, sha256, size, first_path, "
      "job_run_id) SELECT ?, sha256, size, path, job_run_id FROM jobrun_intake_file "
      "WHERE job_run_id = ? ORDER BY seq",
      {run.watch_folder_id, run.job_run_id});
  // REPLACE here, unlike the contents above: a path must carry its latest size, time and hash,
  // whereas a content keeps the file and run that first brought it.
  session.execute(
      "INSERT OR REPLACE INTO watchfolder_file (watch_folder_id, path, size, mtime_ns, sha256) "
      "SELECT ?, path, size, mtime_ns, sha256 FROM jobrun_intake_file WHERE job_run_id = ? "
      "ORDER BY seq",
      {run.watch_folder_id, run.job_run_id});
  // Has to come last, as both inserts read from these rows.
  session.execute("DELETE FROM jobrun_intake_file WHERE job_run_id = ?", {run.job_run_id});
}

// Clears the lists of runs that ended without their files being moved to memory. A run still
// marked 'running' keeps its list, which it may yet need. Files are found through the run's
// `jobrun_intake` row and its `jobrun` record, so both must exist for a list to be dropped. The
// counts in `jobrun_intake` stay.
void drop_stale_run_files(Session& session, std::int64_t watch_folder_id) {
  if (!tables_exist(session)) return;
  session.execute(
      "DELETE FROM jobrun_intake_file WHERE job_run_id IN (SELECT i.job_run_id FROM "
      "jobrun_intake AS i JOIN jobrun AS r ON r.id = i.job_run_id "
      "WHERE i.watch_folder_id = ? AND r.status != 'running')",
      {watch_folder_id});
}

}  // namespace norvex
