// The retention sweep: removes result folders older than a number of days
// from the result roots (the folder "results" in the working directory, its
// parent and grandparent, and beside the executable). Only folders whose
// names are task ids in canonical form (lower-case hyphenated UUIDs, the
// folders this service makes) are removed; links are never followed. Logs to
// the logger "app.tasks.cleanup".
#pragma once

#include <filesystem>
#include <vector>

#include "app/db/database.h"
#include "app/utils/json.h"
#include "app/utils/time_format.h"

namespace norvex {

// The roots in sweep order: "results" in `working_dir`, in its parent and in
// its grandparent, then `results_root`; absolute and normalised, each once.
std::vector<std::filesystem::path> cleanup_roots(const std::filesystem::path& working_dir,
                                                 const std::filesystem::path& results_root);

// Removes, from each root, the task-id folders whose own modification time is
// before now - days (UTC), and from the folders it keeps, the unfinished
// writes not changed for an hour (a write in progress changes its file all
// the time). A link to a folder is never followed nor removed:
// it is listed in errors. Returns {"removed": [paths], "errors": [paths and
// "root-error:{root}:{message}" texts], "cutoff": ISO UTC text}. Never throws.
// The roots are those of cleanup_roots for the working directory (the parent
// of `results_root` when it cannot be read) and `results_root`, the service's
// results root.
Json cleanup_old_results(const std::filesystem::path& results_root, double days = 7);
// The same over the given roots and clock reading (for tests).
Json cleanup_old_results_in(const std::vector<std::filesystem::path>& roots, double days,
                            TimePoint now);

// Whether `name` is a UUID in canonical text form: 8-4-4-4-12 lower-case hex
// digits with hyphens.
bool is_canonical_task_id(std::string_view name);

// ---- unfinished writes ----
//
// Result files are written under a hidden temporary name and renamed when
// complete (result_files.h, part_path). A process that dies while writing
// leaves that file behind; nothing else ever will.

// Whether `name` is such a temporary name: hidden (".") and ending ".part".
bool is_unfinished_write(std::string_view name);

// Removes the unfinished writes last changed before `changed_before` that lie
// directly in the result folders (the task-id folders) directly inside each
// of `parents`. Links are never followed. Logs each removal on
// "app.tasks.cleanup" and returns the removed paths. Never throws.
std::vector<std::filesystem::path> remove_unfinished_writes(
    const std::vector<std::filesystem::path>& parents, TimePoint changed_before);

// The start-up sweep, before the service takes requests (so before any batch
// of its own runs): every unfinished write in the result folders of
// `results_root` and of each watch folder's output path, whatever its age.
// A database that cannot be read leaves the watch folders out. Never throws.
void remove_unfinished_writes_at_startup(const Database& db,
                                         const std::filesystem::path& results_root);

}  // namespace norvex
