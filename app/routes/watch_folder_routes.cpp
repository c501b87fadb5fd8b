/*
 * Serves the watch folder registry, its runs, task control and file settings as HTTP handlers,
 * nearly all of which work on one shared ServiceContext. A changing handler tests its input, then
 * does lookup and write in one writing session, commits, and only after that calls the scheduler,
 * whose failures are logged and leave the stored record as it is. Runs are started through the
 * task worker, and progress and cancellation go through it too. History and status combine the
 * stored job runs with the run journal, matched by job run id, and add refused runs that have no
 * job run of their own.
 */
#include "app/routes/watch_folder_routes.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "app/db/database.h"
#include "app/models/folder_intake.h"
#include "app/models/models.h"
#include "app/scheduler/scheduler.h"
#include "app/tasks/folder_scan.h"
#include "app/tasks/watch_folder_journal.h"
#include "app/tasks/watch_folder_run.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"
#include "app/utils/text.h"
#include "app/utils/time_format.h"
#include "local_worker.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

auto& logger = get_logger(logger_names::kWatchFolderRoutes);

// Spells a flag for the log lines; the JSON answers carry real booleans instead.
const char* python_bool(bool b) { return b ? "True" : "False"; }

// ---- the WatchFolder body of creation and update ----

ParamSpec watch_folder_body() {
  // Creation and update share this schema, so an update must also send the name, both paths and
  // the rule set id. The flags and the file count may be left out but are not marked nullable,
  // while the id, the times, the processed path and the date-times also accept an explicit null.
  // folder_of treats null and absent alike.
  return json_body(BodySchema{{
      {"id", JsonKind::Integer, /*required=*/false, /*nullable=*/true},
      {"name", JsonKind::String, /*required=*/true},
      {"input_path", JsonKind::String, /*required=*/true},
      {"output_path", JsonKind::String, /*required=*/true},
      {"ruleset_id", JsonKind::Integer, /*required=*/true},
      {"schedule_times", JsonKind::String, /*required=*/false, /*nullable=*/true},
      {"move_processed", JsonKind::Boolean},
      {"processed_path", JsonKind::String, /*required=*/false, /*nullable=*/true},
      {"delete_after", JsonKind::Boolean},
      {"enabled", JsonKind::Boolean},
      {"last_run", JsonKind::String, /*required=*/false, /*nullable=*/true},
      {"files_processed_total", JsonKind::Integer},
      {"created_at", JsonKind::String, /*required=*/false, /*nullable=*/true},
  }});
}

// Pairs the parsed folder with the one fact its members cannot show, namely whether the id came
// from the body. Creation uses that to choose between storing the id as given and having one
// assigned; update reads the folder alone.
struct BodyFolder {
  WatchFolder folder;     // members as received, defaults for those absent or null
  bool id_given = false;  // the body named its own id
};

// An absent member, a null and a non-text value all give an empty optional. An empty text is still
// a value, which is why runs_on_schedule tests for it separately.
std::optional<std::string> optional_text(const Json& body, const char* member) {
  const Json& v = member_or_null(body, member);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// The body as a watch folder. Date-times that cannot be read are refused
// like every other mistyped member: 422 with one entry each.
BodyFolder folder_of(const Request& req) {
  const Json& body = req.body();
  BodyFolder out;
  WatchFolder& w = out.folder;
  // Any integer counts as a given id, 0 and negative numbers included. With null or no id the
  // member keeps its default and id_given stays false.
  if (const Json& id = member_or_null(body, "id"); id.is_number_integer()) {
    w.id = id.get<std::int64_t>();
    out.id_given = true;
  }
  // at() throws when the member is missing, so these four reads depend on the schema marking them
  // as required. Making one of them optional there means changing its read here too.
  w.name = body.at("name").get<std::string>();
  w.input_path = body.at("input_path").get<std::string>();
  w.output_path = body.at("output_path").get<std::string>();
  w.ruleset_id = body.at("ruleset_id").get<std::int64_t>();
  w.schedule_times = optional_text(body, "schedule_times");
  // An absent flag keeps the default of WatchFolder, which need not be false. Update copies the
  // flags from this result, so a PUT that leaves one out stores that default and not the value the
  // folder had before.
  if (const Json& v = member_or_null(body, "move_processed"); v.is_boolean()) {
    w.move_processed = v.get<bool>();
  }
  w.processed_path = optional_text(body, "processed_path");
  if (const Json& v = member_or_null(body, "delete_after"); v.is_boolean()) {
    w.delete_after = v.get<bool>();
  }
  if (const Json& v = member_or_null(body, "enabled"); v.is_boolean()) w.enabled = v.get<bool>();
  if (const Json& v = member_or_null(body, "files_processed_total"); v.is_number_integer()) {
    w.files_processed_total = v.get<std::int64_t>();
  }

  // Problems are collected and thrown together, so a body with an unreadable last_run and an
  // unreadable created_at gets one 422 with two entries.
  Json errors = Json::array();
  // An empty result means either that the member was absent or that it could not be read; only the
  // second case adds to errors. The results may therefore be used only once errors is known to be
  // empty.
  const auto read_date_time = [&](const char* member) -> std::optional<WallClock> {
    const std::optional<std::string> text = optional_text(body, member);
    if (!text) return std::nullopt;
    WallClock value;
    if (parse_wall_clock(*text, value)) return value;
    Json e = Json::object();
    e["type"] = "datetime_parsing";
    e["loc"] = Json::array({"body", member});
    e["msg"] = "Input should be a valid datetime";
    e["input"] = *text;
    errors.push_back(std::move(e));
    return std::nullopt;
  };
  w.last_run = read_date_time("last_run");
  // created_at always holds a value in the record, so it is overwritten only when the body gave a
  // readable one. last_run is optional and can take the empty result directly.
  if (std::optional<WallClock> created = read_date_time("created_at")) w.created_at = *created;
  if (!errors.empty()) throw HttpError(422, errors);
  return out;
}

// ---- shared steps ----

void refuse_invalid_id(std::int64_t watch_folder_id) {
  // Handlers call this before they open a session or start a run, so 0 or -5 costs no database
  // work and gives 400. A positive id that names no folder passes here and gets its 404 from the
  // later lookup.
  if (watch_folder_id <= 0) {
    logger.warning("Invalid watch folder ID: " + std::to_string(watch_folder_id));
    throw HttpError(400, "Invalid watch folder ID");
  }
}

// The input path is tested first, so a body with two relative paths is told about the input path
// alone. Creation and update call this before opening their session, so a refusal leaves the
// database untouched.
void refuse_relative_paths(const WatchFolder& w) {
  if (!is_host_absolute_path(w.input_path)) {
    logger.warning("Input path not absolute: " + w.input_path);
    throw HttpError(400, "Input path must be absolute");
  }
  if (!is_host_absolute_path(w.output_path)) {
    logger.warning("Output path not absolute: " + w.output_path);
    throw HttpError(400, "Output path must be absolute");
  }
}

// The record after a commit, read back.
WatchFolder reload(Session& session, std::int64_t id) {
  // Callers pass the session they have just committed, so the row is expected to be there. Its
  // absence is therefore a DatabaseError and not a 404. Answers and scheduling use this copy, and
  // so show what was stored and not what was sent.
  std::optional<WatchFolder> stored = find_record<WatchFolder>(session, id);
  if (!stored) throw DatabaseError("Watch folder " + std::to_string(id) + " vanished");
  return std::move(*stored);
}

// Whether the folder's daily jobs should exist: enabled with non-empty times.
bool runs_on_schedule(const WatchFolder& w) {
  // The order of the tests matters: the times are dereferenced only once they are known to be
  // present. An enabled folder with "08:00" gives true, one with "" or no times gives false.
  return w.enabled && w.schedule_times && !w.schedule_times->empty();
}

// Forgets everything the folder remembers of its files, a page per unit of
// work so that the lock is never held for long; the rows forgotten.
std::int64_t forget_memory(const Database& db, std::int64_t watch_folder_id) {
  // Each turn opens its own session, commits one page and lets the session end before the next
  // turn. The loop stops at a page that removed nothing: if a page held 100 rows, 250 rows would
  // take turns of 100, 100, 50 and 0. An exception midway leaves the earlier pages forgotten,
  // since they are already committed, so a repeated call carries on with the rest.
  std::int64_t forgotten = 0;
  for (;;) {
    Session session = db.get_session();
    const std::int64_t page = forget_folder_memory_page(session, watch_folder_id);
    session.commit();
    if (page == 0) return forgotten;
    forgotten += page;
  }
}

// ---- the registry ----

// GET /api/v1/watch-folders/
Response list_watch_folders(ServiceContext& ctx, const Request& /*req*/) {
  logger.info("Listing watch folders");
  Session session = ctx.database().get_session(Access::Read);
  const std::vector<WatchFolder> folders = all_records<WatchFolder>(session);
  logger.info("Found " + std::to_string(folders.size()) + " watch folders");
  return json_response(to_json(folders));
}

// GET /api/v1/watch-folders/{watch_folder_id}
Response get_watch_folder(ServiceContext& ctx, const Request& req) {
  const std::int64_t id = req.path_int("watch_folder_id");
  logger.info("Getting watch folder: " + std::to_string(id));
  refuse_invalid_id(id);
  Session session = ctx.database().get_session(Access::Read);
  const std::optional<WatchFolder> folder = find_record<WatchFolder>(session, id);
  if (!folder) {
    logger.warning("Watch folder not found: " + std::to_string(id));
    throw HttpError(404, "Watch folder not found");
  }
  return json_response(to_json(*folder));
}

// POST /api/v1/watch-folders/
Response create_watch_folder(ServiceContext& ctx, const Request& req) {
  BodyFolder body = folder_of(req);
  // This reference is not const because the insert writes an assigned id into it. received.id is
  // what the record is read back by below, so reading it before the insert would miss an assigned
  // id.
  WatchFolder& received = body.folder;
  logger.info("Creating watch folder: " + received.name);
  refuse_relative_paths(received);
  WatchFolder folder;
  {
    // The inner block ends the session before the scheduler is called, so the database is not held
    // while jobs are set up. The rule set lookup and the insert share this session, and folder is
    // declared outside to carry the stored row out.
    Session session = ctx.database().get_session();
    if (!find_record<Ruleset>(session, received.ruleset_id)) {
      logger.warning("Ruleset not found: " + std::to_string(received.ruleset_id));
      throw HttpError(404, "Ruleset not found");
    }
    // A body without an id gets one that no run of the history names, so a
    // new folder never shows the runs of a deleted one.
    insert_record(session, received,
                  body.id_given ? WatchFolderId::AsGiven : WatchFolderId::AssignWhenZero);
    session.commit();
    folder = reload(session, received.id);
  }
  const std::string id = std::to_string(folder.id);
  logger.info("Watch folder created: " + id);
  // A folder created disabled or without times is left alone here. Update and toggle need a
  // remove_job branch because their folder may already have jobs.
  if (runs_on_schedule(folder)) {
    // The schedule follows the committed record; its failure fails nothing.
    try {
      ctx.get_scheduler().schedule_job(folder.id, folder.schedule_times);
      logger.info("Scheduled watch folder " + id);
    } catch (const std::exception& e) {
      logger.error("Failed to schedule watch folder " + id + ": " + e.what());
    }
  }
  return json_response(to_json(folder));
}

// PUT /api/v1/watch-folders/{watch_folder_id}
Response update_watch_folder(ServiceContext& ctx, const Request& req) {
  const std::int64_t watch_folder_id = req.path_int("watch_folder_id");
  // The body is read before the id is tested, so an unreadable date-time is answered with 422 even
  // when the id is 0 and would otherwise give 400.
  const WatchFolder updated = folder_of(req).folder;
  logger.info("Updating watch folder: " + std::to_string(watch_folder_id));
  refuse_invalid_id(watch_folder_id);
  refuse_relative_paths(updated);
  WatchFolder folder;
  {
    Session session = ctx.database().get_session();
    std::optional<WatchFolder> found = find_record<WatchFolder>(session, watch_folder_id);
    if (!found) {
      logger.warning("Watch folder not found for update: " + std::to_string(watch_folder_id));
      throw HttpError(404, "Watch folder not found");
    }
    // The body's id, last_run, files_processed_total and created_at are not
    // taken; ruleset_id is not tested against the rule sets.
    found->name = updated.name;
    found->input_path = updated.input_path;
    found->output_path = updated.output_path;
    found->ruleset_id = updated.ruleset_id;
    // This is a full replacement: absent or null times arrive as an empty optional and clear the
    // stored ones. The folder then no longer runs on a schedule, and its jobs are removed below.
    found->schedule_times = updated.schedule_times;
    found->move_processed = updated.move_processed;
    found->processed_path = updated.processed_path;
    found->delete_after = updated.delete_after;
    found->enabled = updated.enabled;
    update_record(session, *found);
    session.commit();
    folder = reload(session, watch_folder_id);
  }
  logger.info("Watch folder updated: " + std::to_string(watch_folder_id));
  const std::string id = std::to_string(folder.id);
  // The schedule follows the committed record; its failure fails nothing.
  try {
    // Both branches are needed, since the folder may have had jobs before this change. New times
    // must reach the scheduler, and disabling the folder or clearing its times must take the old
    // jobs away, or they would go on firing.
    if (runs_on_schedule(folder)) {
      ctx.get_scheduler().schedule_job(folder.id, folder.schedule_times);
      logger.info("Updated schedule for watch folder " + id);
    } else {
      ctx.get_scheduler().remove_job(folder.id);
      logger.info("Removed schedule for watch folder " + id);
    }
  } catch (const std::exception& e) {
    logger.error("Failed to update schedule for watch folder " + id + ": " + e.what());
  }
  return json_response(to_json(folder));
}

// DELETE /api/v1/watch-folders/{watch_folder_id}
Response delete_watch_folder(ServiceContext& ctx, const Request& req) {
  const std::int64_t watch_folder_id = req.path_int("watch_folder_id");
  const std::string id = std::to_string(watch_folder_id);
  logger.info("Deleting watch folder: " + id);
  refuse_invalid_id(watch_folder_id);
  {
    Session session = ctx.database().get_session();
    if (!find_record<WatchFolder>(session, watch_folder_id)) {
      logger.warning("Watch folder not found for delete: " + id);
      throw HttpError(404, "Watch folder not found");
    }
    // The folder's runs stay in the history; its settings go with it.
    delete_record<WatchFolder>(session, watch_folder_id);
    // Deleted in the same unit of work as the folder, so a failure before the commit keeps both
    // and a successful commit removes both.
    delete_folder_intake(session, watch_folder_id);
    session.commit();
  }
  logger.info("Watch folder deleted: " + id);
  // What it remembered goes too, so a folder that later gets its id starts
  // afresh; a failure here leaves rows no folder reads.
  try {
    // This has to wait until the block above has closed its writing session, because forget_memory
    // opens writing sessions of its own.
    forget_memory(ctx.database(), watch_folder_id);
  } catch (const std::exception& e) {
    logger.error("Failed to forget the files of deleted watch folder " + id + ": " + e.what());
  }
  // The schedule follows the committed deletion; its failure fails nothing.
  try {
    // It has its own try block so that a failure to forget the files does not skip the removal of
    // the jobs, which would leave a schedule for a folder that no longer exists.
    ctx.get_scheduler().remove_job(watch_folder_id);
    logger.info("Removed schedule for deleted watch folder " + id);
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to remove schedule: ") + e.what());
  }
  Json body = Json::object();
  // The answer reports the committed deletion. It is the same when forgetting the files or
  // removing the jobs failed, which shows in the log alone.
  body["ok"] = true;
  return json_response(body);
}

// POST /api/v1/watch-folders/{watch_folder_id}/toggle
Response toggle_watch_folder(ServiceContext& ctx, const Request& req) {
  const std::int64_t watch_folder_id = req.path_int("watch_folder_id");
  logger.info("Toggling watch folder: " + std::to_string(watch_folder_id));
  refuse_invalid_id(watch_folder_id);
  WatchFolder folder;
  {
    // A writing unit of work takes the lock before the read: two toggles at
    // once invert twice.
    Session session = ctx.database().get_session();
    std::optional<WatchFolder> found = find_record<WatchFolder>(session, watch_folder_id);
    if (!found) {
      logger.warning("Watch folder not found for toggle: " + std::to_string(watch_folder_id));
      throw HttpError(404, "Watch folder not found");
    }
    // The new state comes from the stored one and not from the request, so sending the same
    // request twice brings the folder back to where it was. A client that needs a definite state
    // has to read enabled from the answer.
    found->enabled = !found->enabled;
    update_record(session, *found);
    session.commit();
    folder = reload(session, watch_folder_id);
  }
  logger.info("Watch folder " + std::to_string(watch_folder_id) +
              " enabled: " + python_bool(folder.enabled));
  const std::string id = std::to_string(folder.id);
  // The schedule follows the committed record; its failure fails nothing.
  try {
    // A folder switched on without times also takes the else branch: enabled is true, yet there is
    // nothing to schedule, and the log speaks of a disabled schedule.
    if (runs_on_schedule(folder)) {
      ctx.get_scheduler().schedule_job(folder.id, folder.schedule_times);
      logger.info("Enabled schedule for watch folder " + id);
    } else {
      ctx.get_scheduler().remove_job(folder.id);
      logger.info("Disabled schedule for watch folder " + id);
    }
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to update schedule: ") + e.what());
  }
  return json_response(to_json(folder));
}

// POST /api/v1/watch-folders/{watch_folder_id}/update-stats?files_processed=N
Response update_stats(ServiceContext& ctx, const Request& req) {
  const std::int64_t watch_folder_id = req.path_int("watch_folder_id");
  // Dereferenced without a test because the route declares files_processed as required. Making it
  // optional there without a default would leave an empty optional here.
  const std::int64_t files_processed = *req.query_int("files_processed");
  const std::string id = std::to_string(watch_folder_id);
  logger.info("Updating stats for watch folder " + id + ": +" + std::to_string(files_processed) +
              " files");
  refuse_invalid_id(watch_folder_id);
  // Only negative counts are refused. A count of 0 is accepted and still passes the current time
  // on to the update.
  if (files_processed < 0) {
    logger.warning("Negative files_processed: " + std::to_string(files_processed));
    throw HttpError(400, "Files processed cannot be negative");
  }
  Session session = ctx.database().get_session();
  if (!find_record<WatchFolder>(session, watch_folder_id)) {
    logger.warning("Watch folder not found for stats update: " + id);
    throw HttpError(404, "Watch folder not found");
  }
  // The sum is made by the database, so overlapping updates lose nothing.
  add_files_processed(session, watch_folder_id, files_processed, utc_wall_clock(now()));
  session.commit();
  // Read back after the commit, because the new total is computed in the database and is not known
  // here.
  const WatchFolder folder = reload(session, watch_folder_id);
  logger.info("Stats updated for watch folder " + id);
  return json_response(to_json(folder));
}

// ---- runs ----

// The answer to a run that did not start.
HttpError run_refusal(WatchFolderRunRefusal refusal) {
  // The mapping from refusal to status and text lives in refusal_answer, so this function adds no
  // wording of its own. The error is returned and not thrown, which leaves the throw visible in
  // the caller.
  const RunRefusalAnswer answer = refusal_answer(refusal);
  return HttpError(answer.status, answer.reason);
}

// POST /api/v1/watch-folders/{watch_folder_id}/run
Response run_watch_folder_now(ServiceContext& ctx, const Request& req) {
  const std::int64_t watch_folder_id = req.path_int("watch_folder_id");
  logger.info("Running watch folder now: " + std::to_string(watch_folder_id));
  refuse_invalid_id(watch_folder_id);
  // Who asked: the schedule says so; everyone else started it by hand.
  const RunStart start{req.header(kTriggerHeader) == "schedule" ? "schedule" : "manual",
                       iso_utc(now())};
  const WatchFolderRunOutcome outcome = start_watch_folder_run(
      ctx.database(), ctx.worker(), ctx.run_records(), watch_folder_id, start);
  // get_if gives a null pointer when the outcome is not a refusal. From there on the code counts
  // on a started run: std::get would throw if the variant held anything else.
  if (const auto* refusal = std::get_if<WatchFolderRunRefusal>(&outcome)) {
    throw run_refusal(*refusal);
  }
  const WatchFolderRunStarted& run = std::get<WatchFolderRunStarted>(outcome);
  Json body = Json::object();
  // No task: a folder with settings found nothing new, and its run is done.
  body["task_id"] = run.task_id.empty() ? Json() : Json(run.task_id);
  body["watch_folder_id"] = watch_folder_id;
  body["job_run_id"] = run.job_run_id;
  body["files_count"] = run.files_count;
  // The wording depends on both values. With settings and no files it says that nothing is new;
  // with 3 files it reads "Processing 3 PDF files", whether the folder has settings or not. A
  // count of 0 without settings would read "Processing 0 PDF files".
  body["message"] = run.files_count == 0 && run.left
                        ? std::string("No new PDF files to check")
                        : "Processing " + std::to_string(run.files_count) + " PDF files";
  // These three members are missing, not null, when the run carries no such counts, so a client
  // has to test for their presence.
  if (run.left) {
    body["files_skipped"] = run.left->skipped;
    body["files_not_ready"] = run.left->not_ready;
    body["files_failed"] = run.left->failed;
  }
  return json_response(body);
}

// ---- task control ----

// The status view's result: the progress members when the record's result is
// a map holding processed or total, else the empty map.
Json reduced_result(const Json& result) {
  // One of the two keys is enough. {"processed": 3} becomes processed 3, total 0, an empty
  // current_file and percent 0, while a map with neither key becomes {}. Any other members of the
  // result are dropped from the view.
  if (!result.is_object() || (!result.contains("processed") && !result.contains("total"))) {
    return Json::object();
  }
  // Returns a copy, which matters because the fallback is a temporary built from 0 or "" and is
  // gone after the call. A member that is present but null is passed on as null; the fallback
  // stands in for a missing one only.
  const auto member = [&](const char* key, const Json& fallback) {
    auto it = result.find(key);
    return it == result.end() ? fallback : *it;
  };
  Json view = Json::object();
  view["processed"] = member("processed", 0);
  view["total"] = member("total", 0);
  view["current_file"] = member("current_file", "");
  view["percent"] = member("percent", 0);
  return view;
}

// GET /api/v1/watch-folders/tasks/{task_id}
Response get_task_status_route(ServiceContext& ctx, const Request& req) {
  const std::string& task_id = req.path_text("task_id");
  logger.info("Getting task status: " + task_id);
  const std::optional<TaskRecord> record = ctx.worker().get_task_status(task_id);
  if (!record) {
    logger.warning("Task not found: " + task_id);
    throw HttpError(404, "Task not found");
  }
  Json view = Json::object();
  view["id"] = record->id;
  view["type"] = record->type;
  view["status"] = record->status;
  // The error member is present in every status answer, as null when the record holds none, so
  // clients can read it without testing for the key.
  view["error"] = record->error ? Json(*record->error) : Json();
  view["created_at"] = record->created_at;
  view["updated_at"] = record->updated_at;
  view["result"] = reduced_result(*record->result);
  return json_response(view);
}

// POST /api/v1/watch-folders/tasks/{task_id}/cancel
Response cancel_task(ServiceContext& ctx, const Request& req) {
  const std::string& task_id = req.path_text("task_id");
  logger.info("Canceling task: " + task_id);
  // The runner's check-and-set: the status found, REVOKED set only over PROGRESS.
  const std::optional<std::string> status = ctx.worker().revoke_task(task_id);
  if (!status) {
    logger.warning("Task not found: " + task_id);
    throw HttpError(404, "Task not found");
  }
  Json body = Json::object();
  // The status is the one found before the change, so PROGRESS means that this very call revoked
  // the task. A second cancel that finds REVOKED takes the other branch and reports the task as
  // finished with that status. Neither branch is an error to the client.
  if (*status == "PROGRESS") {
    logger.info("Task " + task_id + " marked as REVOKED");
    body["message"] = "Task cancelled";
    body["task_id"] = task_id;
  } else {
    logger.info("Task " + task_id + " already finished with status " + *status);
    body["message"] = "Task already finished";
    body["status"] = *status;
  }
  return json_response(body);
}

// GET /api/v1/watch-folders/{watch_folder_id}/runs?limit=N
Response get_job_runs(ServiceContext& ctx, const Request& req) {
  const std::int64_t watch_folder_id = req.path_int("watch_folder_id");
  // The route gives limit a default of 20, so the optional holds a value even when the query
  // leaves it out.
  const std::int64_t limit = *req.query_int("limit");
  const std::string id = std::to_string(watch_folder_id);
  logger.info("Getting job runs for watch folder " + id);
  refuse_invalid_id(watch_folder_id);
  Session session = ctx.database().get_session(Access::Read);
  if (!find_record<WatchFolder>(session, watch_folder_id)) {
    logger.warning("Watch folder not found: " + id);
    throw HttpError(404, "Watch folder not found");
  }
  // 0 gives none, a negative limit every run.
  const std::vector<JobRun> runs = job_runs_of_watch_folder(session, watch_folder_id, limit);
  logger.info("Found " + std::to_string(runs.size()) + " job runs for watch folder " + id);
  // answer[i] belongs to runs[i], and the two merges below add members by that shared index.
  // Reordering or filtering either list before them would attach counts to the wrong run.
  Json answer = to_json(runs);
  // A run whose rules asked for verdicts shows their counts after its columns.
  const std::vector<JobRunVerdicts> verdicts = verdicts_of_job_runs(session, runs);
  // Walks both lists once, which works because the verdicts follow the order of the runs and may
  // skip some. With runs 9, 8, 7 and verdicts for 9 and 7, k moves on at 9, waits at 8 and matches
  // at 7. In another order k would stick at one entry and the rest would be lost.
  for (std::size_t i = 0, k = 0; i < runs.size() && k < verdicts.size(); ++i) {
    if (runs[i].id != verdicts[k].job_run_id) continue;
    answer[i]["verdicts"] = to_json(verdicts[k++]);
  }
  // A run of a folder with settings shows what it skipped, left and found twice.
  const std::vector<RunIntake> counts = intakes_of_job_runs(session, runs);
  // The same single pass as for the verdicts, with its own index k, since a run can have intake
  // counts without verdicts or the reverse.
  for (std::size_t i = 0, k = 0; i < runs.size() && k < counts.size(); ++i) {
    if (runs[i].id == counts[k].job_run_id) add_run_intake_members(answer[i], counts[k++]);
  }
  return json_response(answer);
}

// ---- history, status and the input folder ----

// A local wall-clock reading as UTC ISO text (the computer's time zone).
std::string local_to_utc_iso(const WallClock& w) { return iso_utc(local_time_point(w)); }

// The input folder as a run would find it: {"path", "exists", "is_folder",
// "readable", "pdf_files" (null unless it could be listed), "problem" (why a
// run would be refused, or null), "warning" (what a run may still find, or
// null)}. `depth` levels of subfolders count too, as a run of a folder that
// includes them lists them.
Json input_folder_check(const std::string& path, int depth = 0) {
  // All seven members are set up front to the answer for a folder that could not be found. Each
  // early return below then gives a complete object and has to change only what it has learned by
  // then.
  Json answer = Json::object();
  answer["path"] = path;
  answer["exists"] = false;
  answer["is_folder"] = false;
  answer["readable"] = false;
  answer["pdf_files"] = Json();
  answer["problem"] = Json();
  answer["warning"] = Json();
  const fs::path p = path;
  if (path.empty() || !p.is_absolute()) {
    answer["problem"] = "Enter the full path of the folder, such as /home/anna/invoices";
    return answer;
  }
  std::error_code ec;
  // The error_code form reports trouble through ec and does not throw. It follows symbolic links,
  // so a link to a folder counts as a folder, and the one status read here serves both the
  // existence and the folder test.
  const fs::file_status st = fs::status(p, ec);
  if (!fs::exists(st)) {
    // A missing folder is told apart from one that cannot be looked at. Denied permission, for
    // example, sets ec to another error, and its system text goes into the answer.
    answer["problem"] = ec && ec != std::errc::no_such_file_or_directory
                            ? "The folder cannot be reached: " + ec.message()
                            : std::string("The folder does not exist");
    return answer;
  }
  answer["exists"] = true;
  if (!fs::is_directory(st)) {
    answer["problem"] = "This is a file, not a folder";
    return answer;
  }
  answer["is_folder"] = true;
  try {
    // With a depth, unusable entries count too: 4 listed files and 1 problem give 5. Without one,
    // only the PDF names directly in the folder are counted.
    if (depth > 0) {
      // What a run counts as found: the files listed and those it cannot take.
      const FolderTree tree = list_folder_tree(
          p, depth, [](std::string_view name) { return ends_with_ci(name, ".pdf"); });
      answer["pdf_files"] = tree.files.size() + tree.problems.size();
    } else {
      answer["pdf_files"] = pdf_names_in(p).size();
    }
    // Reached only when the listing returned. If it throws, readable stays false and pdf_files
    // stays null, so a failed listing cannot be mistaken for an empty folder.
    answer["readable"] = true;
  } catch (const fs::filesystem_error& e) {
    // filesystem_error is itself a runtime_error, so its handler must come first or the general
    // one would take it. The message of the code is used because what() can also contain paths.
    answer["problem"] = "The folder cannot be read: " + e.code().message();
    return answer;
  } catch (const std::runtime_error& e) {
    answer["problem"] = std::string("The folder cannot be read: ") + e.what();
    return answer;
  }
  // An empty folder is a warning and not a problem: it exists and can be read, and files may still
  // arrive before the next run.
  if (answer["pdf_files"] == 0) {
    answer["warning"] = "The folder holds no PDF files yet: a run now would be refused";
  }
  return answer;
}

// POST /api/v1/watch-folders/check-input {"path": text, "subfolder_depth":
// levels of subfolders to count too (optional, none when absent)}
Response check_input_folder(const Request& req) {
  const std::string path = req.body().at("path").get<std::string>();
  const Json& depth = member_or_null(req.body(), "subfolder_depth");
  // An absent or null depth counts as 0, which checks the folder itself and no subfolders.
  const std::int64_t levels = depth.is_number_integer() ? depth.get<std::int64_t>() : 0;
  // Clamping is done in 64 bits and before the cast to int, so a huge number cannot wrap. A depth
  // of -3 becomes 0 and one above the maximum becomes the maximum; neither is refused, unlike in
  // the settings update.
  return json_response(input_folder_check(
      path, static_cast<int>(std::clamp<std::int64_t>(levels, 0, kMaxSubfolderDepth))));
}

// For callers that need the folder's fields as well as the 404. The record is moved out of the
// optional, so it stays valid after the lookup's result is gone.
WatchFolder folder_or_refuse(Session& session, std::int64_t watch_folder_id) {
  std::optional<WatchFolder> folder = find_record<WatchFolder>(session, watch_folder_id);
  if (!folder) {
    logger.warning("Watch folder not found: " + std::to_string(watch_folder_id));
    throw HttpError(404, "Watch folder not found");
  }
  return std::move(*folder);
}

// The folder's runs and refused runs, newest first, at most `limit` (a
// negative limit: every one): {"kind": "run", "at" (UTC), "trigger" (null for
// a run from before triggers were noted), "run" (the run record, with its
// counts of skipped, not ready and duplicate files and its verdicts when it
// has them), "result_id", "result_available"} or {"kind":
// "refused", "at", "trigger", "status", "reason"}.
Json folder_history(const RunRecords& records, Session& session, std::int64_t watch_folder_id,
                    std::int64_t limit) {
  const std::vector<JobRun> runs = job_runs_of_watch_folder(session, watch_folder_id, limit);
  const std::vector<JobRunVerdicts> verdicts = verdicts_of_job_runs(session, runs);
  const std::vector<RunIntake> counts = intakes_of_job_runs(session, runs);
  const std::vector<Json> journal = journal_of_watch_folder(records, watch_folder_id);
  // The map points into journal, so that vector must stay unchanged for as long as the map is
  // used. Entries without an integer job_run_id are left out, and if two entries name the same
  // run, the later one counts.
  std::map<std::int64_t, const Json*> started;  // job run id -> its journal entry
  for (const Json& e : journal) {
    if (const Json& id = member_or_null(e, "job_run_id"); id.is_number_integer()) {
      started[id.get<std::int64_t>()] = &e;
    }
  }
  std::vector<Json> entries;
  // Three positions advance together: i over the runs, k over the verdicts and c over the intake
  // counts. k and c move only on a match, so both lists have to follow the order of the runs.
  for (std::size_t i = 0, k = 0, c = 0; i < runs.size(); ++i) {
    const JobRun& run = runs[i];
    Json entry = Json::object();
    entry["kind"] = "run";
    const auto found = started.find(run.id);
    const Json* noted = found == started.end() ? nullptr : found->second;
    // The journal's own time is preferred. Without an entry the local start time is converted, so
    // a start at 09:00 in a zone two hours ahead of UTC is given as 07:00. Both forms must be UTC,
    // since the entries are sorted by this text.
    entry["at"] = noted ? member_or_null(*noted, "at") : Json(local_to_utc_iso(run.started_at));
    entry["trigger"] = noted ? member_or_null(*noted, "trigger") : Json();
    Json record = to_json(run);
    if (c < counts.size() && counts[c].job_run_id == run.id) {
      add_run_intake_members(record, counts[c++]);
    }
    if (k < verdicts.size() && verdicts[k].job_run_id == run.id) {
      record["verdicts"] = to_json(verdicts[k++]);
    }
    entry["run"] = std::move(record);
    const Json& result_id = noted ? member_or_null(*noted, "result_id") : Json();
    entry["result_id"] = result_id;
    std::error_code ec;
    // Asks the disk on each call, so a result folder deleted since the run shows as unavailable.
    // The tests before the lookup guard the dereference and the text conversion, and the ec form
    // turns an unreachable path into false where the other form would throw. For output path /out
    // and result r7 it looks for /out/r7.
    entry["result_available"] =
        result_id.is_string() && run.output_path &&
        fs::is_directory(fs::path(*run.output_path) / result_id.get<std::string>(), ec);
    entries.push_back(std::move(entry));
  }
  for (const Json& e : journal) {
    // Entries that lack the member compare as null and are skipped. Started runs are already
    // covered by the loop above, so taking them here as well would list them twice.
    if (member_or_null(e, "refused") != true) continue;
    Json entry = Json::object();
    entry["kind"] = "refused";
    entry["at"] = member_or_null(e, "at");
    entry["trigger"] = member_or_null(e, "trigger");
    entry["status"] = member_or_null(e, "status");
    entry["reason"] = member_or_null(e, "reason");
    entries.push_back(std::move(entry));
  }
  // ISO UTC texts of one form sort by time; newest first, a run before a
  // refusal of the same instant.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    // An entry without a time is compared as an empty text, which is smaller than any other, so it
    // ends up last in this descending order.
    const std::string ta = a["at"].is_string() ? a["at"].get<std::string>() : "";
    const std::string tb = b["at"].is_string() ? b["at"].get<std::string>() : "";
    return ta > tb;
  });
  // The runs were already limited, but every refusal was added, so the merged list can be longer:
  // limit 2 with 2 runs and 3 refusals gives five entries, cut to the newest two. Cutting before
  // the sort would drop the wrong ones. A limit of 0 empties the list, and a negative one skips
  // the cut.
  if (limit >= 0 && entries.size() > static_cast<std::size_t>(limit)) {
    entries.resize(static_cast<std::size_t>(limit));
  }
  Json answer = Json::array();
  for (Json& e : entries) answer.push_back(std::move(e));
  return answer;
}

// GET /api/v1/watch-folders/{watch_folder_id}/history?limit=N
Response get_watch_folder_history(ServiceContext& ctx, const Request& req) {
  const std::int64_t watch_folder_id = req.path_int("watch_folder_id");
  refuse_invalid_id(watch_folder_id);
  Session session = ctx.database().get_session(Access::Read);
  // Called for its 404 alone; the record it returns is not needed. Without it an unknown folder
  // would not be told apart from one that has never run.
  folder_or_refuse(session, watch_folder_id);
  return json_response(
      folder_history(ctx.run_records(), session, watch_folder_id, *req.query_int("limit")));
}

// GET /api/v1/watch-folders/{watch_folder_id}/status: {"watch_folder_id",
// "enabled", "schedule_times", "scheduled_times" (the times the schedule
// holds), "next_run" (UTC, null when none is scheduled), "latest" (the newest
// history entry, or null), "input_folder" (as the check gives it)}.
Response get_watch_folder_status(ServiceContext& ctx, const Request& req) {
  const std::int64_t watch_folder_id = req.path_int("watch_folder_id");
  refuse_invalid_id(watch_folder_id);
  // The folder, its newest history entry and its settings are all read through this one session.
  Session session = ctx.database().get_session(Access::Read);
  const WatchFolder folder = folder_or_refuse(session, watch_folder_id);
  Json answer = Json::object();
  answer["watch_folder_id"] = watch_folder_id;
  answer["enabled"] = folder.enabled;
  answer["schedule_times"] = folder.schedule_times ? Json(*folder.schedule_times) : Json();
  Json times = Json::array();
  std::optional<std::chrono::system_clock::time_point> next;
  // The scheduler lists the jobs of all folders, so the others are filtered out. These times can
  // differ from schedule_times, because a failure to schedule is only logged after the record is
  // committed; showing both makes that visible.
  for (const JobScheduler::JobInfo& job : ctx.get_scheduler().jobs()) {
    if (job.watch_folder_id != watch_folder_id) continue;
    // "08:05" needs six bytes with its terminator, and snprintf never writes beyond the buffer.
    char hhmm[8];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", job.hour, job.minute);
    times.push_back(hhmm);
    // Keeps the earliest of the folder's jobs: with next runs at 17:30 today and 08:00 tomorrow,
    // 17:30 today is kept whatever order the jobs come in.
    if (!next || job.next_run < *next) next = job.next_run;
  }
  answer["scheduled_times"] = std::move(times);
  answer["next_run"] = next ? Json(iso_utc(*next)) : Json();
  // A limit of 1 gives the newer of the last run and the last refusal, so a refused attempt can be
  // the latest entry. An empty history becomes null.
  Json latest = folder_history(ctx.run_records(), session, watch_folder_id, 1);
  answer["latest"] = latest.empty() ? Json() : latest[0];
  // A folder whose settings were never saved has no row, and the defaults stand in for it.
  const FolderIntake intake = find_folder_intake(session, watch_folder_id).value_or(FolderIntake{});
  answer["input_folder"] = input_folder_check(folder.input_path, intake.depth());
  return json_response(answer);
}

// ---- how a folder takes in its files ----

Json intake_json(const FolderIntake& intake, std::int64_t remembered) {
  // Reading and saving the settings both answer through this function, so the two have the same
  // shape. The remembered count is passed in because it comes from the database and not from the
  // settings.
  Json out = Json::object();
  out["watch_folder_id"] = intake.watch_folder_id;
  out["only_new_files"] = intake.only_new_files;
  out["wait_for_writes"] = intake.wait_for_writes;
  out["include_subfolders"] = intake.include_subfolders;
  out["subfolder_depth"] = intake.subfolder_depth;
  out["report_duplicates"] = intake.report_duplicates;
  // Fixed by the service, shown with the settings.
  out["quiet_seconds"] = kQuietPeriod.count();
  out["max_subfolder_depth"] = kMaxSubfolderDepth;
  out["remembered_contents"] = remembered;
  return out;
}

// No member is marked as required, so even an empty object fits. What an absent member then means
// is decided in update_watch_folder_intake.
ParamSpec intake_body() {
  return json_body(BodySchema{{
      {"only_new_files", JsonKind::Boolean},
      {"wait_for_writes", JsonKind::Boolean},
      {"include_subfolders", JsonKind::Boolean},
      {"subfolder_depth", JsonKind::Integer},
      {"report_duplicates", JsonKind::Boolean},
  }});
}

// Like folder_or_refuse, but for callers that need only the existence test. It runs in the
// caller's session, so that within a writing session the test and the write that follows form one
// unit of work.
void refuse_missing_folder(Session& session, std::int64_t watch_folder_id) {
  if (!find_record<WatchFolder>(session, watch_folder_id)) {
    logger.warning("Watch folder not found: " + std::to_string(watch_folder_id));
    throw HttpError(404, "Watch folder not found");
  }
}

// GET /api/v1/watch-folders/{watch_folder_id}/intake
Response get_watch_folder_intake(ServiceContext& ctx, const Request& req) {
  const std::int64_t watch_folder_id = req.path_int("watch_folder_id");
  logger.info("Getting file settings of watch folder " + std::to_string(watch_folder_id));
  refuse_invalid_id(watch_folder_id);
  Session session = ctx.database().get_session(Access::Read);
  refuse_missing_folder(session, watch_folder_id);
  FolderIntake intake = find_folder_intake(session, watch_folder_id).value_or(FolderIntake{});
  // The default settings know nothing of this folder, so the id is filled in here; otherwise the
  // answer for a folder without saved settings would carry the default id.
  intake.watch_folder_id = watch_folder_id;
  return json_response(intake_json(intake, count_checked_contents(session, watch_folder_id)));
}

// PUT /api/v1/watch-folders/{watch_folder_id}/intake
Response update_watch_folder_intake(ServiceContext& ctx, const Request& req) {
  const std::int64_t watch_folder_id = req.path_int("watch_folder_id");
  const std::string id = std::to_string(watch_folder_id);
  logger.info("Updating file settings of watch folder " + id);
  refuse_invalid_id(watch_folder_id);
  const Json& body = req.body();
  // An absent or null member is not equal to true, so it reads as false.
  const auto flag = [&](const char* member) { return member_or_null(body, member) == true; };
  // Starts from the defaults and not from the saved settings, so the request replaces them as a
  // whole: a body of {"only_new_files": true} alone turns the other three flags off and puts the
  // depth back to its default.
  FolderIntake intake;
  intake.watch_folder_id = watch_folder_id;
  intake.only_new_files = flag("only_new_files");
  intake.wait_for_writes = flag("wait_for_writes");
  intake.include_subfolders = flag("include_subfolders");
  intake.report_duplicates = flag("report_duplicates");
  // Any JSON number is taken, so 3.0 is stored as 3. The range is tested on the double before the
  // cast, which keeps huge values away from the conversion; 0 is refused with 400. When the depth
  // is left out, the default stays.
  if (const Json& depth = member_or_null(body, "subfolder_depth"); depth.is_number()) {
    const double value = depth.get<double>();
    if (value < 1 || value > static_cast<double>(kMaxSubfolderDepth)) {
      logger.warning("Subfolder depth out of range: " + dump_json(depth));
      throw HttpError(400,
                      "Subfolder depth must be from 1 to " + std::to_string(kMaxSubfolderDepth));
    }
    intake.subfolder_depth = static_cast<std::int64_t>(value);
  }
  Session session = ctx.database().get_session();
  refuse_missing_folder(session, watch_folder_id);
  // Saved in the session that found the folder, so a deletion cannot come in between and leave
  // settings behind for a folder that is gone.
  save_folder_intake(session, intake);
  session.commit();
  logger.info(
      "File settings of watch folder " + id + ": only new " + python_bool(intake.only_new_files) +
      ", wait for writes " + python_bool(intake.wait_for_writes) + ", subfolders " +
      std::to_string(intake.depth()) + ", duplicates " + python_bool(intake.report_duplicates));
  return json_response(intake_json(intake, count_checked_contents(session, watch_folder_id)));
}

// DELETE /api/v1/watch-folders/{watch_folder_id}/memory: "check everything again"
Response forget_watch_folder_memory(ServiceContext& ctx, const Request& req) {
  const std::int64_t watch_folder_id = req.path_int("watch_folder_id");
  const std::string id = std::to_string(watch_folder_id);
  logger.info("Forgetting the checked files of watch folder " + id);
  refuse_invalid_id(watch_folder_id);
  std::int64_t contents = 0;
  {
    // The count has to be taken before the rows are deleted. The block closes this read session
    // before forget_memory opens its writing ones, and contents is declared outside so that it
    // outlives the block.
    Session session = ctx.database().get_session(Access::Read);
    refuse_missing_folder(session, watch_folder_id);
    contents = count_checked_contents(session, watch_folder_id);
  }
  // The returned number of rows is not used: the answer gives the count of remembered contents
  // taken above, the same figure the settings show as remembered_contents.
  forget_memory(ctx.database(), watch_folder_id);
  logger.info("Watch folder " + id + " forgot " + std::to_string(contents) +
              " checked files: its next run checks every file again");
  Json body = Json::object();
  body["forgotten_contents"] = contents;
  return json_response(body);
}

}  // namespace

// The id and task id specs are built once and reused by the routes below. The parameters a route
// declares must match what its handler reads, by name and by type: path_int("watch_folder_id")
// relies on the Int spec here.
void register_watch_folder_routes(HttpApp& app, ServiceContext& ctx) {
  const ParamSpec id = path_param("watch_folder_id", ParamType::Int);
  const ParamSpec task_id = path_param("task_id", ParamType::Text);
  const std::string base = "/api/v1/watch-folders/";
  app.add_route({"GET", base, "list_watch_folders", {}, with_context(ctx, list_watch_folders)});
  app.add_route({"GET",
                 base + "{watch_folder_id}",
                 "get_watch_folder",
                 {id},
                 with_context(ctx, get_watch_folder)});
  app.add_route({"POST",
                 base,
                 "create_watch_folder",
                 {watch_folder_body()},
                 with_context(ctx, create_watch_folder)});
  app.add_route({"PUT",
                 base + "{watch_folder_id}",
                 "update_watch_folder",
                 {id, watch_folder_body()},
                 with_context(ctx, update_watch_folder)});
  app.add_route({"DELETE",
                 base + "{watch_folder_id}",
                 "delete_watch_folder",
                 {id},
                 with_context(ctx, delete_watch_folder)});
  app.add_route({"POST",
                 base + "{watch_folder_id}/toggle",
                 "toggle_watch_folder",
                 {id},
                 with_context(ctx, toggle_watch_folder)});
  app.add_route({"POST",
                 base + "{watch_folder_id}/update-stats",
                 "update_stats",
                 {id, query_param("files_processed", ParamType::Int, Presence::required)},
                 with_context(ctx, update_stats)});
  app.add_route({"POST",
                 base + "{watch_folder_id}/run",
                 "run_watch_folder_now",
                 {id},
                 with_context(ctx, run_watch_folder_now)});
  // A GET of tasks/status fits the shape of this path and also that of {watch_folder_id}/status.
  // This route is added before the history, status, runs and intake ones, and a new GET route of
  // the same shape should keep that order in mind.
  app.add_route({"GET",
                 base + "tasks/{task_id}",
                 "get_task_status",
                 {task_id},
                 with_context(ctx, get_task_status_route)});
  app.add_route({"POST",
                 base + "tasks/{task_id}/cancel",
                 "cancel_task",
                 {task_id},
                 with_context(ctx, cancel_task)});
  // The handler takes only the request, since checking a path needs neither the database nor the
  // scheduler, so it is added without with_context.
  app.add_route({"POST",
                 base + "check-input",
                 "check_input_folder",
                 {json_body(BodySchema{{{"path", JsonKind::String, /*required=*/true},
                                        {"subfolder_depth", JsonKind::Integer}}})},
                 check_input_folder});
  // The default is given as text, just as a query would deliver it. The handler dereferences the
  // value without a test and so depends on this default.
  app.add_route({"GET",
                 base + "{watch_folder_id}/history",
                 "get_watch_folder_history",
                 {id, query_param("limit", ParamType::Int, Presence::optional, "20")},
                 with_context(ctx, get_watch_folder_history)});
  app.add_route({"GET",
                 base + "{watch_folder_id}/status",
                 "get_watch_folder_status",
                 {id},
                 with_context(ctx, get_watch_folder_status)});
  app.add_route({"GET",
                 base + "{watch_folder_id}/runs",
                 "get_job_runs",
                 {id, query_param("limit", ParamType::Int, Presence::optional, "20")},
                 with_context(ctx, get_job_runs)});
  app.add_route({"GET",
                 base + "{watch_folder_id}/intake",
                 "get_watch_folder_intake",
                 {id},
                 with_context(ctx, get_watch_folder_intake)});
  // The body schema checks the types of the members; the range of the depth is left to the
  // handler, which answers with 400.
  app.add_route({"PUT",
                 base + "{watch_folder_id}/intake",
                 "update_watch_folder_intake",
                 {id, intake_body()},
                 with_context(ctx, update_watch_folder_intake)});
  app.add_route({"DELETE",
                 base + "{watch_folder_id}/memory",
                 "forget_watch_folder_memory",
                 {id},
                 with_context(ctx, forget_watch_folder_memory)});
}

}  // namespace norvex
