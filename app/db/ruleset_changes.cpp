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

constexpr std::uintmax_t kMaxBytes = 4u << 20;

std::mutex changes_mutex;
std::optional<fs::path> changes_file;  // guarded by changes_mutex

Json read_times_locked() {
  if (!changes_file) return Json::object();
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(*changes_file, ec))) return Json::object();
  if (fs::file_size(*changes_file, ec) > kMaxBytes || ec) return Json::object();
  std::ifstream in(*changes_file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<Json> doc = parse_json_bounded(text);
  if (!doc || !doc->is_object()) return Json::object();
  Json times = Json::object();
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it.value().is_string()) times[it.key()] = it.value();
  }
  return times;
}

// Written beside, then renamed over: a reader never sees half a file.
void write_times_locked(const Json& times) {
  if (!changes_file) return;
  fs::create_directories(changes_file->parent_path());
  fs::path part = *changes_file;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << dump_json(times) << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + part.string());
  }
  fs::rename(part, *changes_file);
}

template <typename Change>
void change(std::int64_t id, Change&& apply) noexcept {
  try {
    std::lock_guard lock(changes_mutex);
    if (!changes_file) return;
    Json times = read_times_locked();
    apply(times, std::to_string(id));
    write_times_locked(times);
  } catch (const std::exception& e) {
    logger.warning("Change time of rule set " + std::to_string(id) + " not kept: " + e.what());
  }
}

}  // namespace

void set_ruleset_changes_file(const fs::path& path) {
  std::lock_guard lock(changes_mutex);
  if (path.empty()) {
    changes_file.reset();
  } else {
    changes_file = fs::absolute(path).lexically_normal();
  }
}

void note_ruleset_changed(std::int64_t id) noexcept {
  change(id, [](Json& times, const std::string& key) { times[key] = iso_utc(now()); });
}

void forget_ruleset_change(std::int64_t id) noexcept {
  change(id, [](Json& times, const std::string& key) { times.erase(key); });
}

Json ruleset_change_times() noexcept {
  try {
    std::lock_guard lock(changes_mutex);
    return read_times_locked();
  } catch (const std::exception& e) {
    logger.warning(std::string("Change times of rule sets not read: ") + e.what());
    return Json::object();
  }
}

}  // namespace norvex
