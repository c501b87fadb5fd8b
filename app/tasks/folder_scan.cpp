#include "app/tasks/folder_scan.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"
#include "app/utils/sha256.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

auto& logger = get_logger(logger_names::kWatchFolderRoutes);

bool is_pdf_name(std::string_view name) { return ends_with_ci(name, ".pdf"); }

std::int64_t epoch_ns(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A file read whole, waiting for the decision on it.
struct ReadFile {
  const TreeFile* listed;
  TreeFileContent read;
  std::string sha256;
};

}  // namespace

FolderScan scan_watch_folder(const fs::path& root, const FolderIntake& intake,
                             const FolderMemoryView& memory, TimePoint now) {
  const FolderTree tree = list_folder_tree(root, intake.depth(), is_pdf_name);
  FolderScan scan;
  scan.found = static_cast<std::int64_t>(tree.files.size() + tree.problems.size());
  for (const TreeSkip& p : tree.problems) {
    logger.error("Failed to read " + (root / p.path).string() + ": " + p.reason);
    ++scan.unreadable;
  }

  const bool remembers = intake.remembers();
  std::unordered_map<std::string, const RememberedFile*> remembered;
  for (const RememberedFile& f : memory.files) remembered.emplace(f.path, &f);
  // The content of each file of the folder, where it is known: read now, or
  // remembered for a file that has not changed.
  std::unordered_map<std::string, std::string> content_at;

  const std::int64_t now_ns = epoch_ns(now);
  const std::int64_t quiet_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kQuietPeriod).count();
  const auto leave = [&](const TreeFile& f, const std::string& why, bool surprising) {
    const std::string line =
        "Left for the next run: " + (root / f.path).string() + " (" + why + ")";
    if (surprising) {
      logger.warning(line);
    } else {
      logger.info(line);
    }
    ++scan.not_ready;
  };

  std::vector<ReadFile> read;
  for (const TreeFile& f : tree.files) {
    if (intake.wait_for_writes) {
      const std::int64_t age_ns = now_ns - f.mtime_ns;
      if (age_ns < quiet_ns && age_ns > -quiet_ns) {
        leave(f, "changed in the last " + std::to_string(kQuietPeriod.count()) + " seconds",
              /*surprising=*/false);
        continue;
      }
    }
    if (intake.only_new_files) {
      auto it = remembered.find(f.path);
      if (it != remembered.end() && it->second->size == static_cast<std::int64_t>(f.size) &&
          it->second->mtime_ns == f.mtime_ns) {
        // Unchanged since a run saw it: not read again.
        content_at[f.path] = it->second->sha256;
        ++scan.skipped;
        continue;
      }
    }
    // Per file: what cannot be read costs only this file.
    try {
      TreeFileContent content =
          read_tree_file(tree.root, f.target, kMaxWatchFolderFileBytes, intake.wait_for_writes);
      if (intake.wait_for_writes && (content.size != f.size || content.mtime_ns != f.mtime_ns)) {
        leave(f, "changed since the folder was listed", /*surprising=*/false);
        continue;
      }
      std::string hash = remembers ? sha256_hex(content.bytes) : std::string();
      if (remembers) content_at[f.path] = hash;
      read.push_back({&f, std::move(content), std::move(hash)});
    } catch (const TreeReadError& e) {
      if (e.failure() == TreeReadFailure::Unreadable) {
        logger.error("Failed to read " + (root / f.path).string() + ": " + e.what());
        ++scan.unreadable;
      } else {
        // Vanished, replaced by a link or a folder, locked or changing.
        leave(f, e.what(), e.failure() != TreeReadFailure::Locked);
      }
    }
  }

  // The first file and run of each content read, among the folder's memory.
  std::unordered_map<std::string, FirstChecked> first;
  if (remembers && memory.contents && !read.empty()) {
    std::vector<std::string> hashes;
    hashes.reserve(read.size());
    for (const ReadFile& r : read) hashes.push_back(r.sha256);
    for (FirstChecked& c : memory.contents(hashes)) first.emplace(c.hash, std::move(c));
  }

  for (ReadFile& r : read) {
    const std::string& path = r.listed->path;
    ScannedFile out{path,
                    std::move(r.read.bytes),
                    static_cast<std::int64_t>(r.read.size),
                    r.read.mtime_ns,
                    r.sha256,
                    std::nullopt};
    if (!remembers) {
      scan.to_check.push_back(std::move(out));
      continue;
    }
    auto known = first.find(r.sha256);
    if (known == first.end()) {
      // A content never checked: this file is its first, in this run.
      first.emplace(r.sha256, FirstChecked{r.sha256, path, 0});
      scan.to_check.push_back(std::move(out));
      continue;
    }
    const FirstChecked& original = known->second;
    const bool same_file = original.path == path;
    // A copy: the first file with this content is still in the folder
    // with it. Otherwise the content was renamed, moved, or its first
    // file is gone.
    auto there = content_at.find(original.path);
    const bool copy = !same_file && there != content_at.end() && there->second == r.sha256;
    if (intake.only_new_files) {
      if (intake.report_duplicates && copy) {
        out.duplicate_of = original;
        ++scan.duplicates;
        scan.to_check.push_back(std::move(out));
      } else {
        scan.seen_again.push_back({path, out.size, out.mtime_ns, r.sha256});
        ++scan.skipped;
      }
      continue;
    }
    // Every file is checked again; one that is not the first file of its
    // content is reported as a duplicate.
    if (intake.report_duplicates && !same_file) {
      out.duplicate_of = original;
      ++scan.duplicates;
    }
    scan.to_check.push_back(std::move(out));
  }

  if (remembers) {
    std::set<std::string> listed;
    for (const TreeFile& f : tree.files) listed.insert(f.path);
    // A file under a folder that could not be listed may still be there.
    std::vector<std::string> unseen;
    for (const TreeSkip& p : tree.problems) unseen.push_back(p.path + "/");
    for (const RememberedFile& f : memory.files) {
      if (listed.contains(f.path)) continue;
      const bool maybe_there = std::any_of(unseen.begin(), unseen.end(), [&](const std::string& u) {
        return f.path.compare(0, u.size(), u) == 0;
      });
      if (!maybe_there) scan.gone.push_back(f.path);
    }
  }
  return scan;
}

std::vector<RunFile> run_files_of(const FolderScan& scan, std::int64_t job_run_id) {
  std::vector<RunFile> files;
  files.reserve(scan.to_check.size());
  for (const ScannedFile& f : scan.to_check) {
    RunFile r;
    r.job_run_id = job_run_id;
    r.seq = static_cast<std::int64_t>(files.size());
    r.path = f.path;
    r.size = f.size;
    r.mtime_ns = f.mtime_ns;
    r.sha256 = f.sha256;
    if (f.duplicate_of) {
      r.duplicate_of_path = f.duplicate_of->path;
      // Run 0 is an earlier file of this very run.
      r.duplicate_of_run =
          f.duplicate_of->job_run_id == 0 ? job_run_id : f.duplicate_of->job_run_id;
    }
    files.push_back(std::move(r));
  }
  return files;
}

}  // namespace norvex
