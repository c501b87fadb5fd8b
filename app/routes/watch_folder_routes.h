// The watch folder group under /api/v1/watch-folders: the registry of watch
// folders (list, read, create, update, delete, toggle, the agent's statistics
// update), the start of a run of a watch folder (app/tasks/watch_folder_run.h),
// the task status view and cancel mark, and a folder's run history.
//
// Every registry change is committed first; the daily schedule
// (app/scheduler) follows afterwards, and its failures are logged, never
// answered. Logs to "WatchFolderRoutes".
#pragma once

#include "app/routes/http.h"
#include "app/service_context.h"

namespace norvex {

// Registers, in this order: list_watch_folders, get_watch_folder,
// create_watch_folder, update_watch_folder, delete_watch_folder,
// toggle_watch_folder, update_stats, run_watch_folder_now, get_task_status,
// cancel_task and get_job_runs.
void register_watch_folder_routes(HttpApp& app, ServiceContext& ctx);

}  // namespace norvex
