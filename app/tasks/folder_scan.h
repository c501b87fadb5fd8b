// The scan of a watch folder whose settings ask for more than today's run
// (app/models/folder_intake.h): which PDF files of its input folder (and its
// subfolders, down to the depth set) a run hands to its batch, which it
// skips as already checked, which it leaves for the next run because they
// are still being written, and which duplicate one checked before.
//
// A file is read at most once, and not at all when the folder remembers it
// at the same path with the same size and modification time. Every file
// that is not taken is counted and logged (logger "WatchFolderRoutes", as
// every line of a run); none is remembered unless a batch checked it or its
// content was checked before, so a file left out is looked at again by the
// next run. The scan writes nothing: the run stores what it found.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/folder_intake.h"
#include "app/utils/time_format.h"

namespace norvex {

// A file whose size or modification time changed this recently (in either
// direction: a clock a little ahead counts too) may still be being written;
// a run that waits for writes leaves it for the next run.
inline constexpr std::chrono::seconds kQuietPeriod{10};

// The largest file a watch-folder run reads; larger ones count as failed.
inline constexpr std::uint64_t kMaxWatchFolderFileBytes = 512ull << 20;

// What the folder remembers, as the scan needs it: the state of each file as
// last seen (remembered_files), and a lookup of checked contents by hash
// (checked_contents). Empty for a folder that remembers nothing.
struct FolderMemoryView {
  std::vector<RememberedFile> files;
  std::function<std::vector<FirstChecked>(const std::vector<std::string>& hashes)> contents;
};

// A file handed to the batch.
struct ScannedFile {
  std::string path;  // relative to the input folder: the document's name
  std::string content;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;  // empty when the folder remembers nothing
  // A duplicate by content: the first file with that content and its run
  // (job_run_id 0: an earlier file of this run).
  std::optional<FirstChecked> duplicate_of;
};

struct FolderScan {
  std::vector<ScannedFile> to_check;  // in path order
  // Files skipped after being read (renamed, moved, touched, copies): their
  // states, so that the next run skips them without reading.
  std::vector<RememberedFile> seen_again;
  // Remembered paths that are no longer in the folder.
  std::vector<std::string> gone;
  std::int64_t found = 0;       // PDF files met: listed, and those that could not be taken
  std::int64_t skipped = 0;     // already checked with that content
  std::int64_t not_ready = 0;   // left for the next run
  std::int64_t unreadable = 0;  // could not be read (no permission, no regular file, a
                                // link out of the folder, a subfolder that cannot be listed)
  std::int64_t duplicates = 0;  // of to_check, duplicates by content
};

// Scans the input folder `root` under `intake`'s settings against `memory`
// at the time `now`. Throws std::runtime_error when `root` itself cannot be
// listed (it is no folder, or cannot be read).
FolderScan scan_watch_folder(const std::filesystem::path& root, const FolderIntake& intake,
                             const FolderMemoryView& memory, TimePoint now);

// The files of `scan` to check as the rows of run `job_run_id`'s batch, in
// batch order; a duplicate of an earlier file of this run names this run.
std::vector<RunFile> run_files_of(const FolderScan& scan, std::int64_t job_run_id);

}  // namespace norvex
