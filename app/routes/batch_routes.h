// The batch endpoints: submission of PDF and ZIP files with optional rules
// (POST /api/v1/submit), the task status (GET /api/v1/tasks/{task_id}) and the
// downloads of a finished batch's CSV, JSON report and ZIP package. The work
// itself is the task runner's (local_worker.h) and the batch run's
// (app/tasks/worker_tasks.h); this file checks, refuses, submits and answers.
// Logs to "ValidationRoutes".
//
// Task ids in paths are any UUID text (32 hex digits of either case, hyphens
// anywhere, optional braces, optional "urn:uuid:" prefix). The task runner is
// asked with the id as written; the result folder is always named from the
// id's canonical form, checked to lie inside the results root component by
// component, and never followed through a symbolic link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/routes/http.h"
#include "app/service_context.h"
#include "app/utils/json.h"

namespace norvex {

// The canonical form (lower-case, hyphenated 8-4-4-4-12) of a UUID text;
// nothing when `text` is no UUID text.
std::optional<std::string> canonical_uuid(std::string_view text);

// The task status answer {"task_id", "state", "info"}: `info` holds the
// record's result (a mapping's members in their order, any other value under
// "result"), then `extra`'s members, each replacing a member of the same name
// in its place. The bytes are those of dump_json of that document; a mapping
// result is written where it lies, not copied.
std::string status_body(const std::string& task_id, const std::string& state, const Json& result,
                        const Json& extra);

// The download links of a finished batch whose result folder is
// `results_dir`: {"csv": "/api/v1/tasks/{id}/result.csv", "zip":
// "/api/v1/tasks/{id}/results.zip"}, id being the last component of the
// folder made absolute and normal.
Json download_links(const std::string& results_dir);

// Registers routes 3 to 7: submit_files, get_task_status, download_task_csv,
// download_task_report, download_task_zip. Batches run on the context's
// runner, in folders under its results root.
void register_batch_routes(HttpApp& app, ServiceContext& ctx);

}  // namespace norvex
