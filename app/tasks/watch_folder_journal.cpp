#include "app/tasks/watch_folder_journal.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/tasks/result_files.h"
#include "app/tasks/result_history.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

auto& logger = get_logger(logger_names::kWatchFolderJournal);

constexpr std::uintmax_t kMaxJournalBytes = 8u << 20;

// One writer at a time: an entry is read, added to and written back whole.
// For the process, as the files are: every RunRecords of one folder shares them.
std::mutex journal_mutex;

std::optional<fs::path> journal_path(const RunRecords& records, std::int64_t watch_folder_id) {
  const std::optional<fs::path>& dir = records.dir();
  if (!dir) return std::nullopt;
  return *dir / ("watch_folder_" + std::to_string(watch_folder_id) + ".json");
}

// The entries on disk; none when the file is missing, too large or unreadable.
Json read_entries(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return Json::array();
  if (fs::file_size(path, ec) > kMaxJournalBytes || ec) return Json::array();
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<Json> doc = parse_json_bounded(text);
  if (!doc || !doc->is_object()) return Json::array();
  const Json& entries = member_or_null(*doc, "entries");
  if (!entries.is_array()) return Json::array();
  Json kept = Json::array();
  for (const Json& e : entries) {
    if (e.is_object()) kept.push_back(e);
  }
  return kept;
}

void add_entry(const RunRecords& records, std::int64_t watch_folder_id, Json entry) noexcept {
  // The journal's edge: a run is answered whether or not its entry is kept.
  try {
    const std::optional<fs::path> path = journal_path(records, watch_folder_id);
    if (!path) return;
    std::lock_guard lock(journal_mutex);
    Json entries = read_entries(*path);
    entries.push_back(std::move(entry));
    if (entries.size() > kJournalEntriesKept) {
      entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(
                                                           entries.size() - kJournalEntriesKept));
    }
    Json doc = Json::object();
    doc["watch_folder_id"] = watch_folder_id;
    doc["entries"] = std::move(entries);
    fs::create_directories(path->parent_path());
    write_file_aside(*path, dump_json(doc) + "\n");
  } catch (const std::exception& e) {
    logger.warning("Run of watch folder " + std::to_string(watch_folder_id) +
                   " not noted in its journal: " + e.what());
  }
}

Json entry_head(const RunStart& start) {
  Json entry = Json::object();
  entry["at"] = start.at;
  entry["trigger"] = start.trigger;
  return entry;
}

}  // namespace

void note_run_started(const RunRecords& records, std::int64_t watch_folder_id,
                      const RunStart& start, std::int64_t job_run_id, const std::string& task_id,
                      const std::string& result_id) noexcept {
  try {
    Json entry = entry_head(start);
    entry["job_run_id"] = job_run_id;
    // A run with nothing new to check has neither.
    entry["task_id"] = task_id.empty() ? Json() : Json(task_id);
    entry["result_id"] = result_id.empty() ? Json() : Json(result_id);
    add_entry(records, watch_folder_id, std::move(entry));
  } catch (const std::exception&) {
    // Only building the entry can throw here (out of memory): nothing is noted.
  }
}

void note_run_refused(const RunRecords& records, std::int64_t watch_folder_id,
                      const RunStart& start, int status, const std::string& reason) noexcept {
  try {
    Json entry = entry_head(start);
    entry["refused"] = true;
    entry["status"] = status;
    entry["reason"] = reason;
    add_entry(records, watch_folder_id, std::move(entry));
  } catch (const std::exception&) {
    // As above.
  }
}

std::vector<Json> journal_of_watch_folder(const RunRecords& records,
                                          std::int64_t watch_folder_id) noexcept {
  std::vector<Json> out;
  try {
    const std::optional<fs::path> path = journal_path(records, watch_folder_id);
    if (!path) return out;
    std::lock_guard lock(journal_mutex);
    for (Json& e : read_entries(*path)) out.push_back(std::move(e));
  } catch (const std::exception& e) {
    logger.warning("Journal of watch folder " + std::to_string(watch_folder_id) +
                   " not read: " + e.what());
    out.clear();
  }
  return out;
}

}  // namespace norvex
