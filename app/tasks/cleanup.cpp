/*
 * Deletes result folders past an age limit, and the hidden temporary files that interrupted writes
 * leave inside such folders. Both sweeps pass over names that fail is_canonical_task_id, because
 * the roots they walk can hold unrelated folders. cleanup_old_results settles the roots and the
 * clock reading; cleanup_old_results_in then removes whole folders first and has
 * remove_unfinished_writes tidy the ones that stay. The start-up sweep uses the same helper on the
 * results root and the watch folders' output paths, without an age limit. Failures met during a
 * sweep cost an entry or a root, and the sweep carries on.
 */
#include "app/tasks/cleanup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/utils/json.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"

namespace norvex {

namespace fs = std::filesystem;

namespace {

auto& logger = get_logger(logger_names::kCleanup);

// A whole number of days loses its decimals, so 7.0 gives "7", while 0.5 goes to format_real. The
// finite check and the bound of 1e15 keep the cast to long long in range.
std::string days_text(double days) {
  if (std::isfinite(days) && days == std::trunc(days) && std::fabs(days) < 1e15) {
    return std::to_string(static_cast<long long>(days));
  }
  return format_real(days);
}

// An unfinished write unchanged for this long was abandoned: the sweep may
// run while batches write their files.
constexpr std::chrono::hours kAbandonedAfter{1};

// Follows a link, so the time is that of its target. A failure, such as a file that vanished after
// it was listed, comes back as nullopt, and the callers pass the entry over.
std::optional<TimePoint> modification_time(const fs::path& p) {
  std::error_code ec;
  const auto ft = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::file_clock::to_sys(ft));
}

// The unfinished writes removed from one result folder (see
// remove_unfinished_writes); failures are passed over.
void remove_unfinished_in(const fs::path& folder, TimePoint changed_before,
                          std::vector<fs::path>& removed) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_unfinished_write(p.filename().string())) continue;
    std::error_code kind;
    // symlink_status looks at the entry itself, so a link or a folder with a matching name stays.
    if (!fs::is_regular_file(fs::symlink_status(p, kind))) continue;
    const std::optional<TimePoint> mtime = modification_time(p);
    // A file changed exactly at the bound stays. With TimePoint::max() as the bound, age holds
    // nothing back.
    if (!mtime || *mtime >= changed_before) continue;
    std::error_code rm;
    if (fs::remove(p, rm)) {
      removed.push_back(p);
      logger.info("Removed unfinished file: " + p.string());
    }
  }
}

}  // namespace

bool is_unfinished_write(std::string_view name) {
  // At least one character must stand between the leading dot and the suffix: ".a.part" has 7
  // characters and matches, while ".part" alone has 5 and does not, although it both starts with a
  // dot and ends in ".part".
  return name.size() > 6 && name.front() == '.' && name.ends_with(".part");
}

std::vector<fs::path> remove_unfinished_writes(const std::vector<fs::path>& parents,
                                               TimePoint changed_before) {
  std::vector<fs::path> removed;
  for (const fs::path& parent : parents) {
    std::error_code ec;
    // An error ends the walk of this parent alone: a missing one yields no entries and the next
    // parent follows.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (!is_canonical_task_id(it->path().filename().string()) ||
          !fs::is_directory(it->symlink_status(kind))) {
        continue;
      }
      remove_unfinished_in(it->path(), changed_before, removed);
    }
  }
  return removed;
}

void remove_unfinished_writes_at_startup(const Database& db, const fs::path& results_root) {
  // The results root goes in before the database is touched, so a failure below still leaves it,
  // and the outputs gathered so far, to be swept.
  std::vector<fs::path> parents = {results_root};
  // The edge of the start-up sweep: without the watch folders, the results
  // root is still swept.
  try {
    Session session = db.get_session(Access::Read);
    for (const WatchFolder& w : all_records<WatchFolder>(session)) {
      const fs::path output = w.output_path;
      // A relative output path is left out, as it would resolve against whatever the working
      // directory happens to be.
      if (output.is_absolute() &&
          std::find(parents.begin(), parents.end(), output) == parents.end()) {
        parents.push_back(output);
      }
    }
  } catch (const std::exception& e) {
    logger.warning(std::string("Watch folders not swept for unfinished files: ") + e.what());
  }
  (void)remove_unfinished_writes(parents, TimePoint::max());
}

bool is_canonical_task_id(std::string_view name) {
  // 32 hex digits and 4 hyphens make 36. The hyphens fall at indexes 8, 13, 18 and 23; the version
  // and variant digits are not checked. No dot or slash can pass, so an accepted name is a single
  // path component, which DocumentStore::read relies on.
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::vector<fs::path> cleanup_roots(const fs::path& working_dir, const fs::path& results_root) {
  fs::path wd = fs::absolute(working_dir).lexically_normal();
  // With the slash left on, parent_path() of "/srv/app/bin/" would give "/srv/app/bin" again and
  // the parent and grandparent roots would each sit one level too low. The root "/" has no
  // relative part and stays as it is.
  if (wd.has_relative_path() && !wd.has_filename()) wd = wd.parent_path();  // no trailing "/"
  std::vector<fs::path> candidates = {
      wd / "results",
      wd.parent_path() / "results",
      wd.parent_path().parent_path() / "results",
      fs::absolute(results_root).lexically_normal(),
  };
  std::vector<fs::path> roots;
  for (fs::path p : candidates) {
    p = p.lexically_normal();
    if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // no trailing "/"
    if (std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(p);
  }
  return roots;
}

Json cleanup_old_results(const fs::path& results_root, double days) {
  std::error_code ec;
  fs::path wd = fs::current_path(ec);
  if (ec) wd = results_root.parent_path();
  return cleanup_old_results_in(cleanup_roots(wd, results_root), days, now());
}

Json cleanup_old_results_in(const std::vector<fs::path>& roots, double days, TimePoint now) {
  logger.info("Starting cleanup of results older than " + days_text(days) + " days");
  // Fractions of a day count: 0.5 becomes 43200 seconds before the cast to clock ticks.
  const auto age = std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::duration<double>(days * 86400.0));
  const TimePoint cutoff = now - age;
  Json removed = Json::array();
  Json errors = Json::array();

  for (const fs::path& root : roots) {
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    // The edge of one root: a failure skips the rest of this root only.
    try {
      for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        // Only the folders this service makes: a results folder beside the
        // working directory may hold anything else.
        if (!is_canonical_task_id(name)) continue;
        const std::optional<TimePoint> mtime = modification_time(entry.path());
        if (!mtime) continue;
        // A folder dated exactly at the cutoff is kept. is_directory follows links, so a link to
        // an old folder gets past this line and is caught by the symlink check below; a link to a
        // file stops here.
        if (*mtime >= cutoff || !entry.is_directory(ec)) continue;
        const std::string path = entry.path().string();
        if (entry.is_symlink(ec)) {
          // Never followed: a link to a folder is not removed.
          errors.push_back(path);
          logger.warning("Failed to remove directory: " + path);
          continue;
        }
        std::error_code rm;
        fs::remove_all(entry.path(), rm);
        if (rm) {
          errors.push_back(path);
          logger.warning("Failed to remove directory: " + path);
        } else {
          removed.push_back(path);
          logger.info("Removed old result directory: " + path);
        }
      }
    } catch (const std::exception& e) {
      // Reached, for instance, when the root is a plain file and the iterator cannot open it.
      // Folders already removed from this root stay in the removed list.
      errors.push_back("root-error:" + root.string() + ":" + e.what());
      logger.error("Error processing results root " + root.string() + ": " + e.what());
    }
  }
  (void)remove_unfinished_writes(roots, now - kAbandonedAfter);
  // The counts are read here because the return below moves both arrays away.
  logger.info("Cleanup completed: " + std::to_string(removed.size()) + " removed, " +
              std::to_string(errors.size()) + " errors");
  return Json{
      {"removed", std::move(removed)}, {"errors", std::move(errors)}, {"cutoff", iso_utc(cutoff)}};
}

}  // namespace norvex
