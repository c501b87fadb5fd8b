// The watch folder group under /api/v1/watch-folders: the registry of watch
// folders (list, read, create, update, delete, toggle, the agent's statistics
// update), a run of a watch folder's input folder as one batch of the task
// runner, the task status view and cancel mark, and a folder's run history.
//
// Every registry change is committed first; the daily schedule
// (app/scheduler) follows afterwards, and its failures are logged, never
// answered. A run reads the input folder without holding a unit of work open,
// reads regular files only (at most 512 MiB each) and records every file it
// cannot read in the run's files_failed and in job_metadata's
// "files_unreadable", which the batch's completion adds to its own failures.
// Logs to "WatchFolderRoutes".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/routes/http.h"
#include "app/service_context.h"

namespace norvex {

// Registers, in this order: list_watch_folders, get_watch_folder,
// create_watch_folder, update_watch_folder, delete_watch_folder,
// toggle_watch_folder, update_stats, run_watch_folder_now, get_task_status,
// cancel_task and get_job_runs.
void register_watch_folder_routes(HttpApp& app, ServiceContext& ctx);

// The largest file a watch-folder run reads; larger ones count as failed.
inline constexpr std::uint64_t kMaxWatchFolderFileBytes = 512ull << 20;

// The whole content of the regular file at `path`, opened without blocking
// (a FIFO or device is refused before any read). Throws std::runtime_error
// with a readable message when the path names no regular file, cannot be
// opened or read, or holds more than `max_bytes`.
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace norvex
