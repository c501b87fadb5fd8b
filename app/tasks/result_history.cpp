/*
 * Tells what the result folder of a batch run holds, from two sources: a JSON record per run in a
 * separate records folder, and the result files themselves where the record is absent or silent. A
 * run writes its record at the start and updates it when it ends or fails; lookups turn roots and
 * records into folder references, from which summaries and tables are read. The table folds the
 * rows of report.json back into one row per document. Summaries and tables are cached per folder,
 * each cache under its own mutex, and checked against file sizes and times; removing a folder
 * clears both.
 */
#include "app/tasks/result_history.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "app/tasks/cleanup.h"
#include "app/tasks/result_files.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"
#include "app/utils/text.h"

namespace norvex {

namespace fs = std::filesystem;

namespace {

auto& logger = get_logger(logger_names::kResultHistory);

// A record larger than this is no record of ours: it is not read.
constexpr std::uintmax_t kMaxRecordBytes = 4u << 20;
// Folded tables kept in memory at once (a 10,000-document table takes a few
// megabytes); the least recently used goes first.
constexpr std::size_t kKeptTables = 6;

// ---- files and their identity ----

// Size and modification time: a file rewritten (renamed over) changes both
// or at least the time.
struct FileIdentity {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = -1;  // -1: the file does not exist
  bool operator==(const FileIdentity&) const = default;
};

// A missing file and one that is not regular both give the default identity. Two looks at an
// absent file therefore compare equal, and a summary cached without a record holds until a record
// appears.
FileIdentity identity_of(const fs::path& p) {
  const std::optional<FileStamp> stamp = find_file_stamp(p);
  if (!stamp || !stamp->regular) return {};
  return {static_cast<std::uintmax_t>(stamp->size), stamp->mtime_ns};
}

// A folder's time changes when entries are added, removed or renamed, but not when a file's
// content is rewritten in place. That is why summaries also compare the identities of the record
// and the report.
std::int64_t folder_mtime_ns(const fs::path& p) {
  const std::optional<FileStamp> stamp = find_file_stamp(p);
  return stamp ? stamp->mtime_ns : -1;
}

// Looks at the entry itself and does not follow a symbolic link, so a link to a regular file is
// refused. A failed look gives no file type and so also false.
bool is_regular_no_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool is_folder_no_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

std::optional<std::string> read_whole(const fs::path& p, std::uintmax_t max_bytes) {
  if (!is_regular_no_link(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buffer[1 << 16];
  // The last read usually comes up short and sets the stream's fail state, but gcount still tells
  // how many bytes arrived: 100,000 bytes come as 65,536 and then 34,464. The limit is checked on
  // what was really read, so a file that grows meanwhile is caught too.
  while (in) {
    in.read(buffer, sizeof buffer);
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (out.size() > max_bytes) return std::nullopt;
  }
  // Reaching the end also leaves the stream failed; bad() singles out a real read error, after
  // which the text would be incomplete.
  if (in.bad()) return std::nullopt;
  return out;
}

std::optional<std::string> read_span(const fs::path& p, std::uint64_t offset,
                                     std::uint64_t length) {
  if (!is_regular_no_link(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  // A short read means the file ends before the span does, for instance because a shorter one
  // replaced it since the offsets were taken.
  if (static_cast<std::uint64_t>(in.gcount()) != length) return std::nullopt;
  return out;
}

// ---- time ----

std::optional<TimePoint> parse_utc_iso(const Json& text) {
  if (!text.is_string()) return std::nullopt;
  WallClock w;
  if (!parse_wall_clock(text.get<std::string>(), w)) return std::nullopt;
  return utc_time_point(w);
}

// The time stamp "%Y%m%d_%H%M%S" of a result file name.
std::optional<WallClock> parse_stamp(std::string_view stamp) {
  if (stamp.size() != 15 || stamp[8] != '_') return std::nullopt;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(stamp[i]))) return std::nullopt;
  }
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (stamp[i] - '0');
    return v;
  };
  WallClock w;
  // For "20240301_120000" this reads 2024 at 0, 03 at 4, 01 at 6, and after the underscore 12 at
  // 9, 00 at 11 and 00 at 13. The characters are known to be digits here, so no value can be
  // negative and only the upper bounds of the time need checking.
  w.year = num(0, 4);
  w.month = num(4, 2);
  w.day = num(6, 2);
  w.hour = num(9, 2);
  w.minute = num(11, 2);
  w.second = num(13, 2);
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > 31 || w.hour > 23 || w.minute > 59 ||
      w.second > 60) {
    return std::nullopt;
  }
  return w;
}

// ---- result files ----

struct FileKind {
  const char* kind;
  const char* prefix;  // a name starting so and ending in `suffix`; exact when no suffix
  const char* suffix;
};
// The order of this table is the order in which result_files_of lists the files. The csv, xlsx and
// zip kinds share one prefix and are told apart by their suffix alone.
constexpr FileKind kFileKinds[] = {
    {"csv", "norvex_results_", ".csv"},     {"xlsx", "norvex_results_", ".xlsx"},
    {"pdf", "norvex_summary_", ".pdf"},     {"json", "report.json", nullptr},
    {"log", "extraction_log.txt", nullptr}, {"zip", "norvex_results_", ".zip"},
};

bool name_fits(std::string_view name, const FileKind& k) {
  if (!k.suffix) return name == k.prefix;
  const std::string_view prefix = k.prefix;
  const std::string_view suffix = k.suffix;
  // The strict comparison asks for at least one character between prefix and suffix, so
  // "norvex_results_.csv" does not fit. It also keeps the two from overlapping in a short name.
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

// The time stamp in a time-stamped result file name.
std::optional<std::string> stamp_of(std::string_view name, const FileKind& k) {
  if (!k.suffix) return std::nullopt;
  const std::string_view prefix = k.prefix;
  const std::string_view suffix = k.suffix;
  // The name must already fit `k`, or the length would wrap around.
  // "norvex_results_20240301_120000.csv" has 34 characters; less 15 for the prefix and 4 for the
  // suffix, the 15 of the stamp remain.
  std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!parse_stamp(stamp)) return std::nullopt;
  return std::string(stamp);
}

struct FoundFile {
  fs::path path;
  std::string name;
  TimePoint created{};
};

// Per kind, the file created last (ties: the later name), as the download
// endpoints choose.
std::map<std::string, FoundFile> files_by_kind(const fs::path& folder) {
  std::map<std::string, FoundFile> out;
  std::error_code ec;
  // An error while listing ends the loop, and the files found up to then are returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const FileKind& k : kFileKinds) {
      if (!name_fits(name, k) || !is_regular_no_link(it->path())) continue;
      // A file whose creation time is unknown counts as created at the epoch, so one with a known
      // later time wins over it.
      const TimePoint created = file_creation_time(it->path()).value_or(TimePoint{});
      auto found = out.find(k.kind);
      // With equal times the greater name wins. As the stamps have a fixed width, that is the
      // later stamp: "..._20240301_130000.csv" beats "..._20240301_120000.csv".
      if (found == out.end() || created > found->second.created ||
          (created == found->second.created && name > found->second.name)) {
        out[k.kind] = {it->path(), name, created};
      }
    }
  }
  return out;
}

std::optional<std::string> folder_stamp(const std::map<std::string, FoundFile>& files) {
  // The report and the log have fixed names and so no stamp to offer. The first of these four
  // kinds whose name holds a valid stamp gives it for the whole folder.
  for (const char* kind : {"csv", "zip", "xlsx", "pdf"}) {
    auto it = files.find(kind);
    if (it == files.end()) continue;
    for (const FileKind& k : kFileKinds) {
      // Comparing through a string_view compares the characters; two plain char pointers would be
      // compared by address.
      if (k.kind == std::string_view(kind)) {
        if (std::optional<std::string> s = stamp_of(it->second.name, k)) return s;
      }
    }
  }
  return std::nullopt;
}

std::string download_name(std::string_view kind, const std::string& name,
                          const std::optional<std::string>& stamp) {
  // The two files with fixed names borrow the folder's stamp, so that downloads of several runs
  // can be told apart: "report.json" becomes "norvex_report_20240301_120000.json". The other kinds
  // go out under the names they have on disk.
  if (!stamp) return name;
  if (kind == "json") return "norvex_report_" + *stamp + ".json";
  if (kind == "log") return "norvex_extraction_log_" + *stamp + ".txt";
  return name;
}

// ---- the record ----

fs::path normal_folder(const fs::path& folder) { return fs::absolute(folder).lexically_normal(); }

// The record file of a result folder: "{folder name}.json" in the records
// folder; nothing for records without a folder.
std::optional<fs::path> record_path(const RunRecords& records, const fs::path& folder) {
  const std::optional<fs::path>& dir = records.dir();
  if (!dir) return std::nullopt;
  const std::string name = normal_folder(folder).filename().string();
  if (!is_canonical_task_id(name)) return std::nullopt;
  return *dir / (name + ".json");
}

void write_record(const RunRecords& records, const fs::path& folder, Json record) {
  const std::optional<fs::path> path = record_path(records, folder);
  if (!path) return;
  // Set after the caller's members, so a `folder` among them cannot point the record elsewhere;
  // find_run_record ignores a record whose folder is not the one asked for.
  record["folder"] = normal_folder(folder).string();
  fs::create_directories(path->parent_path());
  JsonStyle style;
  style.indent = 2;
  write_file_aside(*path, dump_json(record, style) + "\n");
}

// A record as read, whatever folder it names.
std::optional<Json> read_record_file(const fs::path& path) {
  const std::optional<std::string> text = read_whole(path, kMaxRecordBytes);
  if (!text) return std::nullopt;
  std::optional<Json> record = parse_json_bounded(*text);
  // Callers read `folder` as a string without a check of their own, so a record lacking it is
  // refused here.
  if (!record || !record->is_object() || !member_or_null(*record, "folder").is_string()) {
    return std::nullopt;
  }
  return record;
}

// ---- JSON structure of report.json ----

void skip_ws(std::string_view t, std::size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
}

// Past the string starting at t[i] == '"'; false when it does not end.
bool skip_string(std::string_view t, std::size_t& i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// Past the value starting at t[i], without recursion; false when it does not
// end. Only the brackets outside strings are counted: the value's own parse
// tells whether it is well formed.
bool skip_value(std::string_view t, std::size_t& i) {
  if (i >= t.size()) return false;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Brackets inside a string must not count. skip_string already leaves `i` behind the string,
      // so the loop goes on without another step.
      if (c == '"') {
        if (!skip_string(t, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // The value's first character has raised the depth to 1, and the loop returns as soon as
        // it is back at 0, so the unsigned count cannot fall below zero.
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  const std::size_t start = i;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\n' &&
         t[i] != '\r' && t[i] != '\t') {
    ++i;
  }
  // An empty run is no value, which is what makes a list such as [1,] or [,1] fail.
  return i > start;
}

// The spans of the elements of the array that is member `member` of the
// top-level object; nothing when the text has no such shape.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> member_array_spans(
    std::string_view t, std::string_view member) {
  std::size_t i = 0;
  // The byte-order mark is skipped but still counted: offsets start at the first byte of the text,
  // so read_span can use them on the file itself.
  if (t.starts_with("\xEF\xBB\xBF")) i = 3;
  skip_ws(t, i);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    skip_ws(t, i);
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t key_start = i + 1;
    if (!skip_string(t, i)) return std::nullopt;
    // The key is compared as written, without resolving escapes; `i` is already behind the closing
    // quote, hence the 1 taken off.
    const std::string_view key = t.substr(key_start, i - 1 - key_start);
    skip_ws(t, i);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    skip_ws(t, i);
    if (key == member) {
      if (i >= t.size() || t[i] != '[') return std::nullopt;
      ++i;
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      skip_ws(t, i);
      if (i < t.size() && t[i] == ']') return spans;
      for (;;) {
        skip_ws(t, i);
        const std::size_t start = i;
        if (!skip_value(t, i)) return std::nullopt;
        // In {"results":[{"a":1},{}]} the spans are (12, 7) and (20, 2). Whatever follows the
        // array's closing bracket is not looked at.
        spans.emplace_back(start, i - start);
        skip_ws(t, i);
        if (i < t.size() && t[i] == ',') {
          ++i;
          continue;
        }
        if (i < t.size() && t[i] == ']') return spans;
        return std::nullopt;
      }
    }
    if (!skip_value(t, i)) return std::nullopt;
    skip_ws(t, i);
    if (i < t.size() && t[i] == ',') {
      ++i;
      continue;
    }
    return std::nullopt;  // the object ended without the member, or broke off
  }
}

// A cell as the CSV writes it: "" for null, a text as is, else plain text.
std::string cell_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return plain_text(v);
}

// The row without its report, for telling split parts from copies.
std::string row_signature(const Json& row) {
  Json rest = Json::object();
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (it.key() != "validation_report") rest[it.key()] = it.value();
  }
  return dump_json(rest);
}

// ---- caches ----

struct KeptTable {
  // The table is valid while report.json still has this identity. `used` is the value of
  // table_clock at the last use, and the smallest goes first when room is needed; the shared
  // pointer keeps a dropped table alive for callers still reading it.
  FileIdentity report;
  std::shared_ptr<const FoldedTable> table;
  std::uint64_t used = 0;
};

std::mutex table_mutex;
std::map<fs::path, KeptTable> kept_tables;  // guarded by table_mutex
std::uint64_t table_clock = 0;              // guarded by table_mutex

struct KeptSummary {
  // The folder's time covers files coming and going, the two identities cover the record and the
  // report. A summary is reused only while all three are unchanged.
  std::int64_t folder_mtime = -1;
  FileIdentity record, report;
  Json summary;
};
std::mutex summary_mutex;
std::map<fs::path, KeptSummary> kept_summaries;  // guarded by summary_mutex

void forget_folder(const fs::path& folder) {
  {
    // The first lock ends with its block, so the two mutexes are not held together and need no
    // fixed order.
    std::lock_guard lock(table_mutex);
    kept_tables.erase(folder);
  }
  std::lock_guard lock(summary_mutex);
  kept_summaries.erase(folder);
}

// Per value of `column`, the number of documents, in order of first appearance.
Json count_column(const FoldedTable& table, std::string_view column) {
  const auto at = std::find(table.columns.begin(), table.columns.end(), column);
  // Null says that the table has no such column; a column holding only empty cells gives an empty
  // object. Cells of "Success", "Error" and "Success" give {"Success": 2, "Error": 1}.
  if (at == table.columns.end()) return Json();
  const std::size_t c = static_cast<std::size_t>(at - table.columns.begin());
  Json counts = Json::object();
  for (const std::vector<std::string>& doc : table.cells) {
    const std::string& v = doc[c];
    if (v.empty()) continue;
    // The right side of the assignment is evaluated first, so contains() still tells whether the
    // value was met before counts[v] creates its member.
    counts[v] = counts.contains(v) ? counts[v].get<std::int64_t>() + 1 : 1;
  }
  return counts;
}

Json count_rows(const std::vector<const Json*>& rows, std::string_view column) {
  Json counts = Json::object();
  bool any = false;
  for (const Json* row : rows) {
    const Json& v = member_or_null(*row, column);
    if (v.is_null()) continue;
    // Set before the test for empty text: a column of empty strings gives an empty object, while
    // one that is null or absent in all the rows gives null.
    any = true;
    const std::string text = cell_text(v);
    if (text.empty()) continue;
    counts[text] = counts.contains(text) ? counts[text].get<std::int64_t>() + 1 : 1;
  }
  return any ? counts : Json();
}

// Lower-case ASCII letters (enough for matching names typed in a search box).
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const std::string& service_instance_id() {
  // Made once per process, on first use. A record still "running" under another id was therefore
  // left by an earlier process, which is how result_folder_summary recognises an interrupted
  // batch.
  static const std::string id = uuid4();
  return id;
}

RunRecords::RunRecords(const fs::path& dir) {
  // An empty path leaves the folder unset. Without a records folder record_path gives nothing, and
  // the writes return without doing anything.
  if (!dir.empty()) dir_ = fs::absolute(dir).lexically_normal();
}

std::optional<Json> find_run_record(const RunRecords& records, const fs::path& folder) {
  const std::optional<fs::path> path = record_path(records, folder);
  if (!path) return std::nullopt;
  std::optional<Json> record = read_record_file(*path);
  // The record file is named by the last part of the folder's path alone, so folders of the same
  // name under two roots share one file. Only the folder named inside the record may use it.
  if (!record || fs::path(record->at("folder").get<std::string>()) != normal_folder(folder)) {
    return std::nullopt;
  }
  return record;
}

void write_run_start(const RunRecords& records, const fs::path& folder, const Json& record) {
  Json out = Json::object();
  out["folder"] = normal_folder(folder).string();
  out["state"] = "running";
  out["started_at"] = iso_utc(now());
  out["service_instance"] = service_instance_id();
  // The caller's members come last and may replace the defaults above, such as the state.
  for (auto it = record.begin(); it != record.end(); ++it) out[it.key()] = it.value();
  write_record(records, folder, out);
}

void write_run_end(const RunRecords& records, const fs::path& folder, const FinishedRun& run) {
  // Builds on the record written at the start, so started_at, input_files and the like stay;
  // without one a new record begins here.
  Json record = find_run_record(records, folder).value_or(Json::object());
  // An origin recorded at the start is kept. The watch folder's id is not known here and is stored
  // as null, for merged_origin to fill in from the root when the record is read.
  if (!record.contains("origin") && run.job_metadata.is_object()) {
    record["origin"] = Json{{"kind", "watch_folder"},
                            {"watch_folder_id", Json()},
                            {"watch_folder_name", member_or_null(run.job_metadata, "name")},
                            {"job_run_id", member_or_null(run.job_metadata, "job_run_id")}};
    if (const Json& r = member_or_null(run.job_metadata, "ruleset_name"); r.is_string()) {
      record["ruleset_name"] = r;
    }
  }
  record["state"] = "finished";
  record["finished_at"] = iso_utc(now());
  // An earlier failure of the same folder may have left its message, which a finished run must not
  // show.
  record.erase("error");
  const std::vector<const Json*> rows =
      run.table ? document_rows(*run.table) : std::vector<const Json*>{};
  record["documents"] = rows.size();
  Json outcomes = count_rows(rows, "Status");
  record["outcomes"] = outcomes.is_null() ? Json::object() : outcomes;
  // Without verdicts the member is left out altogether, so a reader can tell "no verdicts" from
  // "none counted".
  if (Json verdicts = count_rows(rows, "Verdict"); !verdicts.is_null()) {
    record["verdicts"] = std::move(verdicts);
  } else {
    record.erase("verdicts");
  }
  record["timestamp"] = run.timestamp;
  const auto name_or_null = [](const std::optional<std::string>& n) {
    return n ? Json(*n) : Json();
  };
  record["result_files"] = Json{{"csv", run.csv_name},
                                {"xlsx", name_or_null(run.xlsx_name)},
                                {"pdf", name_or_null(run.pdf_name)},
                                {"json", "report.json"},
                                {"log", "extraction_log.txt"},
                                {"zip", run.zip_name}};
  write_record(records, folder, record);
}

void write_run_failure(const RunRecords& records, const fs::path& folder,
                       const std::string& message) noexcept {
  // The failure path's edge: the record is a help, the task's failure stands.
  try {
    // What the start recorded is kept. If the record has no `documents`, a summary counts them
    // from report.json, provided the folder has a readable one.
    Json record = find_run_record(records, folder).value_or(Json::object());
    record["state"] = "failed";
    record["finished_at"] = iso_utc(now());
    record["error"] = message;
    write_record(records, folder, record);
  } catch (const std::exception& e) {
    logger.warning("Run record not written in " + folder.string() + ": " + e.what());
  }
}

// ---- finding folders ----

namespace {

TimePoint folder_time(const RunRecords& records, const fs::path& folder) {
  // The sources go from the most to the least exact: the recorded start, the stamp in a file name,
  // the folder's modification time. With none of them the epoch is returned, which sorts the
  // folder last.
  if (std::optional<Json> record = find_run_record(records, folder)) {
    if (std::optional<TimePoint> t = parse_utc_iso(member_or_null(*record, "started_at"))) {
      return *t;
    }
  }
  if (std::optional<std::string> stamp = folder_stamp(files_by_kind(folder))) {
    // folder_stamp returns only stamps that parse_stamp accepted, so the inner optional holds a
    // value. The conversion can still refuse the date, and then the folder's own time decides.
    if (std::optional<TimePoint> t = utc_time_point(*parse_stamp(*stamp))) return *t;
  }
  std::error_code ec;
  const auto ft = fs::last_write_time(folder, ec);
  if (ec) return TimePoint{};
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::file_clock::to_sys(ft));
}

bool holds_result_files(const RunRecords& records, const fs::path& folder) {
  // A record is enough, so a run that has only just started counts before its first file is
  // written.
  if (find_run_record(records, folder)) return true;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const FileKind& k : kFileKinds) {
      if (name_fits(name, k)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<ResultFolderRef> find_result_folders(const RunRecords& records,
                                                 const std::vector<ResultRoot>& roots) {
  std::vector<ResultFolderRef> out;
  // Normalised paths already listed. A folder that two roots or a root and a record lead to
  // appears once, with the index of the root that found it first.
  std::set<fs::path> seen;
  std::vector<fs::path> normal_roots;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    const fs::path root = normal_folder(roots[r].path);
    normal_roots.push_back(root);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_canonical_task_id(name) || !is_folder_no_link(it->path())) continue;
      const fs::path path = root / name;
      if (seen.contains(path)) continue;
      // Such a root may hold folders that have nothing to do with batches, so a fitting name alone
      // is not enough.
      if (roots[r].needs_result_files && !holds_result_files(records, path)) continue;
      seen.insert(path);
      out.push_back({name, path, r, folder_time(records, path)});
    }
  }
  // The folders only records name: runs whose watch folder now writes elsewhere.
  if (const std::optional<fs::path>& dir = records.dir()) {
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      // 41 characters are the 36 of the id and the 5 of ".json".
      if (file.size() != 41 || !file.ends_with(".json")) continue;
      const std::string name = file.substr(0, 36);
      if (!is_canonical_task_id(name)) continue;
      const std::optional<Json> record = read_record_file(it->path());
      if (!record) continue;
      const fs::path path = normal_folder(record->at("folder").get<std::string>());
      // A record counts only under its own folder's name, so a copy saved under another id is
      // passed over.
      if (path.filename() != name || seen.contains(path)) continue;
      if (!is_folder_no_link(path)) {
        // Removed (by the retention sweep, or by hand) from a place that is
        // still there: its record goes too. An absent drive keeps it.
        std::error_code gone;
        if (!fs::exists(fs::symlink_status(path, gone)) && is_folder_no_link(path.parent_path())) {
          fs::remove(it->path(), gone);
        }
        continue;
      }
      seen.insert(path);
      const auto root = std::find(normal_roots.begin(), normal_roots.end(), path.parent_path());
      // A folder whose parent is none of the given roots is listed with index 0.
      out.push_back(
          {name, path,
           root == normal_roots.end() ? 0 : static_cast<std::size_t>(root - normal_roots.begin()),
           folder_time(records, path)});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ResultFolderRef& a, const ResultFolderRef& b) {
    // Newest first; folders of the same time are ordered by id, so the list does not depend on the
    // order in which directories are read.
    return a.time != b.time ? a.time > b.time : a.id < b.id;
  });
  return out;
}

std::optional<ResultFolderRef> find_result_folder(const RunRecords& records,
                                                  const std::vector<ResultRoot>& roots,
                                                  std::string_view id) {
  // The id becomes part of file paths below, so nothing but its canonical form goes further.
  if (!is_canonical_task_id(id)) return std::nullopt;
  std::vector<fs::path> normal_roots;
  normal_roots.reserve(roots.size());
  for (const ResultRoot& root : roots) normal_roots.push_back(normal_folder(root.path));
  // The record is asked first because it can name a folder that lies under none of the roots. If
  // it leads nowhere, the roots are tried in order and the first one holding the folder wins.
  if (const std::optional<fs::path>& dir = records.dir()) {
    if (std::optional<Json> record = read_record_file(*dir / (std::string(id) + ".json"))) {
      const fs::path path = normal_folder(record->at("folder").get<std::string>());
      if (path.filename() == id && is_folder_no_link(path)) {
        const auto root = std::find(normal_roots.begin(), normal_roots.end(), path.parent_path());
        return ResultFolderRef{
            std::string(id), path,
            root == normal_roots.end() ? 0 : static_cast<std::size_t>(root - normal_roots.begin()),
            folder_time(records, path)};
      }
    }
  }
  for (std::size_t r = 0; r < roots.size(); ++r) {
    const fs::path path = normal_roots[r] / std::string(id);
    if (!is_folder_no_link(path)) continue;
    if (roots[r].needs_result_files && !holds_result_files(records, path)) continue;
    return ResultFolderRef{std::string(id), path, r, folder_time(records, path)};
  }
  return std::nullopt;
}

// ---- what a folder holds ----

Json result_files_of(const fs::path& folder) {
  const std::map<std::string, FoundFile> files = files_by_kind(folder);
  const std::optional<std::string> stamp = folder_stamp(files);
  Json out = Json::array();
  for (const FileKind& k : kFileKinds) {
    auto it = files.find(k.kind);
    if (it == files.end()) continue;
    std::error_code ec;
    // The file may vanish between the listing and this call; its size is then null and the entry
    // stays.
    const std::uintmax_t size = fs::file_size(it->second.path, ec);
    out.push_back(Json{{"kind", k.kind},
                       {"name", it->second.name},
                       {"size", ec ? Json() : Json(size)},
                       {"download_name", download_name(k.kind, it->second.name, stamp)}});
  }
  return out;
}

std::optional<std::pair<fs::path, std::string>> find_result_file(const fs::path& folder,
                                                                 std::string_view kind) {
  const std::map<std::string, FoundFile> files = files_by_kind(folder);
  auto it = files.find(std::string(kind));
  if (it == files.end()) return std::nullopt;
  return std::make_pair(it->second.path, download_name(kind, it->second.name, folder_stamp(files)));
}

namespace {

// The record's origin, its unknown members taken from the root's where both
// name the same kind (a run's record may not know its watch folder's id).
Json merged_origin(const Json& recorded, const Json& root) {
  if (!recorded.is_object()) return root.is_object() ? root : Json::object();
  Json out = recorded;
  // Recorded values win and only null or absent ones are filled. A record with watch_folder_id
  // null and a root of the same kind with id 7 give 7, while a root of another kind adds nothing.
  if (root.is_object() && member_or_null(root, "kind") == member_or_null(recorded, "kind")) {
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (member_or_null(out, it.key()).is_null()) out[it.key()] = it.value();
    }
  }
  return out;
}

}  // namespace

Json result_folder_summary(const RunRecords& records, const ResultFolderRef& ref,
                           const Json& origin) {
  const fs::path& folder = ref.path;
  // The time and identities are taken before anything is read. If a file changes during the work,
  // the summary is stored under the old marks and the next call builds it again instead of serving
  // a mixture.
  const std::int64_t mtime = folder_mtime_ns(folder);
  const std::optional<fs::path> record_file = record_path(records, folder);
  const FileIdentity record_id = record_file ? identity_of(*record_file) : FileIdentity{};
  const FileIdentity report_id = identity_of(folder / "report.json");
  {
    std::lock_guard lock(summary_mutex);
    auto it = kept_summaries.find(folder);
    if (it != kept_summaries.end() && it->second.folder_mtime == mtime &&
        it->second.record == record_id && it->second.report == report_id) {
      // A copy, so the caller can use it after the lock is gone and the id can be set without
      // touching the cache.
      Json kept = it->second.summary;
      kept["id"] = ref.id;
      return kept;
    }
  }

  const std::optional<Json> record = find_run_record(records, folder);
  const Json files = result_files_of(folder);
  const auto has_file = [&](std::string_view kind) {
    return std::any_of(files.begin(), files.end(),
                       [&](const Json& f) { return f.at("kind") == kind; });
  };
  Json s = Json::object();
  s["id"] = ref.id;
  s["time"] = iso_utc(ref.time);
  s["finished_at"] = Json();
  s["origin"] = origin.is_object() ? origin : Json::object();
  s["state"] = "incomplete";
  s["error"] = Json();
  s["documents"] = Json();
  s["outcomes"] = Json();
  s["verdicts"] = Json();
  s["rules"] = Json();
  s["input_files"] = Json::array();
  if (record) {
    const Json& r = *record;
    s["origin"] = merged_origin(member_or_null(r, "origin"), origin);
    if (const Json& state = member_or_null(r, "state"); state.is_string()) s["state"] = state;
    // A batch of an earlier run of the service never ends now.
    if (s["state"] == "running" && member_or_null(r, "service_instance") != service_instance_id()) {
      s["state"] = "interrupted";
    }
    for (const char* m : {"finished_at", "error", "documents", "outcomes", "verdicts"}) {
      // Null members are skipped, so the defaults above stand, and a null `documents` leads on to
      // counting from the report.
      if (const Json& v = member_or_null(r, m); !v.is_null()) s[m] = v;
    }
    if (const Json& v = member_or_null(r, "ruleset_name"); v.is_string()) {
      s["rules"] = v;
    } else if (const Json& given = member_or_null(r, "has_rules"); given.is_boolean()) {
      s["rules"] = given.get<bool>() ? "rules given with the batch" : "no rules";
    }
    if (const Json& v = member_or_null(r, "input_files"); v.is_array()) s["input_files"] = v;
  }
  // A record that is silent about its documents, such as that of a running or failed batch, is
  // completed from the report. Its state stays as recorded: the state is derived from files only
  // where there is no record.
  if (!record || s["documents"].is_null()) {
    // Read from the result files: the report's rows.
    if (std::shared_ptr<const FoldedTable> table = load_folded_table(folder)) {
      s["documents"] = table->cells.size();
      Json outcomes = count_column(*table, "Status");
      s["outcomes"] = outcomes.is_null() ? Json::object() : outcomes;
      s["verdicts"] = count_column(*table, "Verdict");
      if (!record && has_file("csv")) s["state"] = "finished";
    }
  }
  // Reached without a record when the report gave no table. The CSV and the package together are
  // then taken as the sign of a complete run.
  if (!record && s["state"] == "incomplete" && has_file("csv") && has_file("zip")) {
    s["state"] = "finished";
  }
  s["files"] = files;

  std::lock_guard lock(summary_mutex);
  kept_summaries[folder] = {mtime, record_id, report_id, s};
  return s;
}

Json result_folder_brief(const RunRecords& records, const ResultFolderRef& ref,
                         const Json& origin) {
  Json b = {{"id", ref.id},
            {"origin", origin.is_object() ? origin : Json::object()},
            {"rules", Json()},
            {"input_files", Json::array()}};
  // Reads the record alone and opens none of the result files, which makes this much cheaper than
  // a full summary.
  if (std::optional<Json> record = find_run_record(records, ref.path)) {
    b["origin"] = merged_origin(member_or_null(*record, "origin"), origin);
    if (const Json& v = member_or_null(*record, "ruleset_name"); v.is_string()) b["rules"] = v;
    if (const Json& v = member_or_null(*record, "input_files"); v.is_array()) b["input_files"] = v;
  }
  return b;
}

bool summary_matches(const Json& summary, std::string_view query) {
  std::string haystack =
      member_or_null(summary, "id").is_string() ? summary["id"].get<std::string>() : std::string();
  const auto add = [&](const Json& v) {
    if (v.is_string()) {
      // Query words contain no white space, so the line break keeps a word from matching across
      // the border of two values.
      haystack += '\n';
      haystack += v.get<std::string>();
    }
  };
  const Json& origin = member_or_null(summary, "origin");
  if (origin.is_object()) {
    for (auto it = origin.begin(); it != origin.end(); ++it) add(it.value());
  }
  add(member_or_null(summary, "rules"));
  const Json& inputs = member_or_null(summary, "input_files");
  if (inputs.is_array()) {
    for (const Json& f : inputs) add(f);
  }
  haystack = lowered(haystack);
  const std::string q = lowered(query);
  std::size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && std::isspace(static_cast<unsigned char>(q[i]))) ++i;
    std::size_t j = i;
    while (j < q.size() && !std::isspace(static_cast<unsigned char>(q[j]))) ++j;
    // All the words must occur, in any order and in any of the values, also inside longer words. A
    // query that is empty or just spaces has no word to fail on and matches.
    if (j > i && haystack.find(q.substr(i, j - i)) == std::string::npos) return false;
    i = j;
  }
  return true;
}

// ---- the result table ----

std::optional<FoldedTable> fold_report_rows(std::string_view report_json) {
  const auto spans = member_array_spans(report_json, "results");
  if (!spans) return std::nullopt;
  FoldedTable out;
  // Gives each column its number in order of first appearance over the whole report, as the CSV
  // header does.
  std::map<std::string, std::size_t> column_index;
  // The document being folded: its first row's name and report, the parts
  // of each cell, and the signatures of its rows.
  struct Open {
    Json filename;
    Json report;
    std::vector<std::vector<std::string>> parts;  // per column index
    std::vector<std::string> signatures;
  };
  std::optional<Open> open;
  // Finished documents as pairs of column number and text. Later rows may still bring new columns,
  // so the full-width rows are made at the end.
  std::vector<std::vector<std::pair<std::size_t, std::string>>> docs;
  const auto close = [&] {
    if (!open) return;
    std::vector<std::pair<std::size_t, std::string>> cells;
    for (std::size_t c = 0; c < open->parts.size(); ++c) {
      const std::vector<std::string>& parts = open->parts[c];
      if (parts.empty()) continue;
      // A value repeated on every part is kept once, differing parts are joined by line breaks.
      // "a.pdf" twice gives "a.pdf", "one" and "two" give two lines, and "x" with an empty part
      // gives "x" once the trailing break is cut. Empty parts before or between texts stay as
      // blank lines.
      const bool same = std::all_of(parts.begin(), parts.end(),
                                    [&](const std::string& p) { return p == parts.front(); });
      if (same) {
        cells.emplace_back(c, parts.front());
        continue;
      }
      std::string joined;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) joined += '\n';
        joined += parts[k];
      }
      while (!joined.empty() && joined.back() == '\n') joined.pop_back();
      cells.emplace_back(c, std::move(joined));
    }
    docs.push_back(std::move(cells));
    open.reset();
  };
  for (const auto& [offset, length] : *spans) {
    std::optional<Json> row = parse_json_bounded(report_json.substr(offset, length));
    // One unreadable row rejects the whole report, so a table with documents silently left out is
    // not shown.
    if (!row || !row->is_object()) return std::nullopt;
    const Json& filename = member_or_null(*row, "Filename");
    const Json& report = member_or_null(*row, "validation_report");
    std::string signature = row_signature(*row);
    // Parts of one document share name and report but differ in some cell. A row whose signature
    // was already seen is therefore a second copy of the same document and starts a new one.
    const bool continues = open && open->filename == filename && open->report == report &&
                           std::find(open->signatures.begin(), open->signatures.end(), signature) ==
                               open->signatures.end();
    if (!continues) {
      close();
      open = Open{filename, report, {}, {}};
      out.row_counts.push_back(0);
      // Where the document's first row lies in the report, for find_document_row to read it alone
      // later.
      out.first_rows.emplace_back(offset, length);
    }
    ++out.row_counts.back();
    const std::size_t row_number = out.row_counts.back();
    open->signatures.push_back(std::move(signature));
    for (auto it = row->begin(); it != row->end(); ++it) {
      if (it.key() == "validation_report") continue;
      auto [at, added] = column_index.try_emplace(it.key(), out.columns.size());
      if (added) out.columns.push_back(it.key());
      if (open->parts.size() <= at->second) open->parts.resize(at->second + 1);
      std::vector<std::string>& parts = open->parts[at->second];
      // A column the document's earlier rows lacked counts as empty there.
      while (parts.size() + 1 < row_number) parts.emplace_back();
      parts.push_back(cell_text(it.value()));
    }
    // After each row, a column the document has used holds exactly one part per row so far. If the
    // first row lacks Note and the second has "n", the parts are "" and "n"; in a third row
    // without it another "" is added here. Columns the document has not used stay without parts
    // and are skipped on closing.
    for (std::vector<std::string>& parts : open->parts) {
      if (!parts.empty() && parts.size() < row_number) parts.emplace_back();
    }
  }
  close();
  if (out.columns.empty()) out.columns = {"Filename", "Status"};
  out.cells.reserve(docs.size());
  for (auto& doc : docs) {
    std::vector<std::string> cells(out.columns.size());
    // Columns a document has no pair for keep the empty text, so all rows are as wide as the
    // header.
    for (auto& [c, text] : doc) cells[c] = std::move(text);
    out.cells.push_back(std::move(cells));
  }
  return out;
}

std::shared_ptr<const FoldedTable> load_folded_table(const fs::path& folder) {
  const fs::path report = folder / "report.json";
  // Taken before the file is read: a report replaced meanwhile is stored under its old identity
  // and folded anew on the next call.
  const FileIdentity id = identity_of(report);
  if (id.mtime_ns < 0) return nullptr;
  {
    std::lock_guard lock(table_mutex);
    auto it = kept_tables.find(folder);
    if (it != kept_tables.end() && it->second.report == id) {
      it->second.used = ++table_clock;
      return it->second.table;
    }
  }
  // Reading and folding run without the lock, so a large report does not hold up other folders.
  // Two callers may then fold the same one, and the later result replaces the equal earlier one.
  const std::optional<std::string> text = read_whole(report, UINTMAX_MAX);
  if (!text) return nullptr;
  std::optional<FoldedTable> folded = fold_report_rows(*text);
  if (!folded) {
    logger.warning("Result report not readable: " + report.string());
    return nullptr;
  }
  auto table = std::make_shared<const FoldedTable>(std::move(*folded));
  std::lock_guard lock(table_mutex);
  // Makes room only when another folder is to be added; refolding one already kept pushes nothing
  // out. With uses numbered 3 to 8 in six entries, number 3 goes.
  if (kept_tables.size() >= kKeptTables && !kept_tables.contains(folder)) {
    auto oldest = std::min_element(
        kept_tables.begin(), kept_tables.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    kept_tables.erase(oldest);
  }
  kept_tables[folder] = {id, table, ++table_clock};
  return table;
}

Json folded_table_json(const FoldedTable& table) {
  Json documents = Json::array();
  for (const std::vector<std::string>& cells : table.cells) documents.push_back(cells);
  // `documents` and `row_counts` run in parallel: the same index means the same document in both.
  return Json{{"columns", table.columns},
              {"documents", std::move(documents)},
              {"row_counts", table.row_counts}};
}

std::optional<Json> find_document_row(const fs::path& folder, std::size_t index) {
  const std::shared_ptr<const FoldedTable> table = load_folded_table(folder);
  if (!table || index >= table->first_rows.size()) return std::nullopt;
  const auto [offset, length] = table->first_rows[index];
  // Reads just the document's first row, with the validation report that the folded table leaves
  // out. The parse below refuses a span that no longer matches a row because the report was
  // replaced.
  const std::optional<std::string> text = read_span(folder / "report.json", offset, length);
  if (!text) return std::nullopt;
  std::optional<Json> row = parse_json_bounded(*text);
  if (!row || !row->is_object()) return std::nullopt;
  return row;
}

// ---- removal ----

bool is_result_folder_file(std::string_view name) {
  if (name == "results.csv" || is_unfinished_write(name)) return true;
  return std::any_of(std::begin(kFileKinds), std::end(kFileKinds),
                     [&](const FileKind& k) { return name_fits(name, k); });
}

void remove_result_folder(const RunRecords& records, const fs::path& folder) {
  if (!is_folder_no_link(folder)) throw std::runtime_error("not a result folder");
  std::vector<std::string> others;
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // Links and subfolders count as foreign even under a fitting name. The whole folder is
    // examined before anything is deleted, so a single foreign entry leaves it as it was.
    if (is_result_folder_file(name) && is_regular_no_link(e.path())) {
      files.push_back(e.path());
    } else {
      others.push_back(name);
    }
  }
  if (!others.empty()) {
    // Directory order is not fixed; sorting gives the same message for the same content.
    std::sort(others.begin(), others.end());
    std::string list;
    for (const std::string& n : others) list += (list.empty() ? "" : ", ") + n;
    throw std::runtime_error("the folder holds files the service did not write: " + list);
  }
  // The path is used only if the record names this very folder, so the record of a folder of the
  // same name elsewhere is not deleted.
  const std::optional<fs::path> record =
      find_run_record(records, folder) ? record_path(records, folder) : std::nullopt;
  forget_folder(folder);
  for (const fs::path& f : files) fs::remove(f);
  // Removes an empty folder only. A file that arrived since the listing makes this throw, and the
  // record, which goes last, is still there.
  fs::remove(folder);
  if (record) fs::remove(*record);
  // Forgotten a second time because a request running during the deletion may have stored the
  // folder again.
  forget_folder(folder);
}

}  // namespace norvex
