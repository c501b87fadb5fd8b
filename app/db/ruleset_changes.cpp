/*
 * Keeps a JSON object of rule set id to UTC time beside the database. Noting and forgetting share
 * `change`, which runs their callback between reading and rewriting the file; the read call takes
 * the same lock. A failure ends as a warning in the log, so callers get no error.
 */
#include "app/db/ruleset_changes.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/time_format.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

auto& logger = get_logger(logger_names::kRulesetChanges);

// 4 MiB, 4194304 bytes; a file of exactly this size is still read.
constexpr std::uintmax_t kMaxBytes = 4u << 20;

// One change at a time: the file is read, changed and written back whole. For
// the process, as the files are.
std::mutex changes_mutex;

// "{database file}.ruleset_changes.json"; nothing for a database that is no file.
std::optional<fs::path> changes_file_of(const Database& db) {
  const std::string file = sqlite_file_path(db.url());
  if (file.empty()) return std::nullopt;
  return fs::absolute(file + ".ruleset_changes.json").lexically_normal();
}

// The caller holds `changes_mutex`. A file that is missing, too large or not a JSON object counts
// as empty.
Json read_times_locked(const std::optional<fs::path>& changes_file) {
  if (!changes_file) return Json::object();
  std::error_code ec;
  // `symlink_status` does not follow links, so a symbolic link at this path is not read.
  if (!fs::is_regular_file(fs::symlink_status(*changes_file, ec))) return Json::object();
  if (fs::file_size(*changes_file, ec) > kMaxBytes || ec) return Json::object();
  std::ifstream in(*changes_file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<Json> doc = parse_json_bounded(text);
  if (!doc || !doc->is_object()) return Json::object();
  Json times = Json::object();
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // Values that are not strings are dropped, and the next write makes that lasting.
    if (it.value().is_string()) times[it.key()] = it.value();
  }
  return times;
}

// Written beside, then renamed over: a reader never sees half a file.
void write_times_locked(const std::optional<fs::path>& changes_file, const Json& times) {
  if (!changes_file) return;
  fs::create_directories(changes_file->parent_path());
  fs::path part = *changes_file;
  // Appended to the full name, so both files share a directory and the rename stays within it.
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << dump_json(times) << "\n";
    // Buffered output may fail only here; throwing before the rename leaves the old file in place.
    if (!out.flush()) throw std::runtime_error("cannot write " + part.string());
  }
  fs::rename(part, *changes_file);
}

// The id becomes a decimal string, as JSON keys are strings: 42 is kept under "42".
template <typename Change>
void change(const Database& db, std::int64_t id, Change&& apply) noexcept {
  try {
    const std::optional<fs::path> changes_file = changes_file_of(db);
    if (!changes_file) return;
    std::lock_guard lock(changes_mutex);
    Json times = read_times_locked(changes_file);
    apply(times, std::to_string(id));
    write_times_locked(changes_file, times);
  } catch (const std::exception& e) {
    logger.warning("Change time of rule set " + std::to_string(id) + " not kept: " + e.what());
  }
}

}  // namespace

void note_ruleset_changed(const Database& db, std::int64_t id) noexcept {
  change(db, id, [](Json& times, const std::string& key) { times[key] = iso_utc(now()); });
}

void forget_ruleset_change(const Database& db, std::int64_t id) noexcept {
  change(db, id, [](Json& times, const std::string& key) { times.erase(key); });
}

Json ruleset_change_times(const Database& db) noexcept {
  try {
    const std::optional<fs::path> changes_file = changes_file_of(db);
    std::lock_guard lock(changes_mutex);
    return read_times_locked(changes_file);
  } catch (const std::exception& e) {
    logger.warning(std::string("Change times of rule sets not read: ") + e.what());
    return Json::object();
  }
}

}  // namespace norvex
