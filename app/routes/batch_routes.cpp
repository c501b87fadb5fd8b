/*
 * Takes uploads in, hands them to the task runner and serves what a run leaves on disk. A
 * submission is checked in full before a task id is drawn; then its folder is made, its history
 * record written and its arguments moved into the runner, in that order. Later requests meet it
 * only through the id: the status comes from the runner's record, while the downloads look in the
 * folder named by the id. Bad input leaves a handler as an HttpError, whereas runner failures are
 * logged and become an ordinary JSON answer.
 */
#include "app/routes/batch_routes.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/routes/validation_routes.h"
#include "app/tasks/result_history.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"
#include "app/utils/text.h"
#include "local_worker.h"

namespace norvex {

namespace fs = std::filesystem;

namespace {

auto& logger = get_logger(logger_names::kValidationRoutes);

// Counts uploads, not documents: a ZIP is one. The refusal in submit_files repeats the number as
// plain text, so both have to change together.
constexpr std::size_t kMaxFiles = 500;

// RESULTS_ROOT/{task_id}, created with any missing parents.
fs::path ensure_results_dir(const fs::path& results_root, const std::string& task_id) {
  // An empty root would make the folder relative to the working directory, so it is refused before
  // anything is created.
  if (results_root.empty()) throw std::runtime_error("RESULTS_ROOT not configured");
  fs::path dir = results_root / task_id;
  fs::create_directories(dir);
  return dir;
}

// Whether `inner` lies inside `outer`, compared on the components of both
// paths made absolute and normal (so "results-x" is not inside "results").
bool inside(const fs::path& inner, const fs::path& outer) {
  const fs::path a = fs::absolute(inner).lexically_normal();
  const fs::path b = fs::absolute(outer).lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    // The end test has to come first: `inner` may have fewer components than `outer`, and its end
    // iterator must not be dereferenced.
    if (ai == a.end() || *ai != *bi) return false;
  }
  return ai != a.end();
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  // Looks at the entry itself, so a link whose target is gone still counts. A missing path gives
  // false instead of throwing, which leaves the not-found answer to the callers.
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// The result folder of a download: RESULTS_ROOT/{canonical id}, refused when
// it lies outside the root or is a link.
fs::path result_folder_or_refuse(const fs::path& root, const std::string& canonical,
                                 bool log_refusal) {
  fs::path dir = root / canonical;
  // The folder need not exist to pass: for an unknown id the path is returned and the caller's
  // file lookup ends in a 404.
  if (root.empty() || !inside(dir, root) || is_link(dir)) {
    if (log_refusal) logger.error("Path traversal attempt: " + dir.string());
    throw HttpError(403, "Access denied");
  }
  return dir;
}

// The regular file (no link) matching "{prefix}*{suffix}" created last;
// nothing when none.
std::optional<fs::path> latest_result_file(const fs::path& dir, std::string_view prefix,
                                           std::string_view suffix) {
  std::optional<fs::path> best;
  TimePoint best_time{};
  std::error_code ec;
  // Opening and stepping both report through `ec`, so a missing folder or a failing read ends the
  // search with what was found so far instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test keeps prefix and suffix from sharing characters: "abc" starts with "ab" and
    // ends with "bc", yet is too short to hold both.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    std::error_code st;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), st))) continue;
    // A file without a known creation time counts as the default TimePoint; `!best` still lets it
    // win when it is the first match.
    const TimePoint created = file_creation_time(it->path()).value_or(TimePoint{});
    // Ties go to the later name: the time stamp in the name orders them too.
    if (!best || created > best_time || (created == best_time && it->path() > *best)) {
      best = it->path();
      best_time = created;
    }
  }
  return best;
}

// POST /api/v1/submit
Response submit_files(ServiceContext& ctx, Request& req) {
  // The batch holds every upload in memory until it ends: take the contents
  // over instead of copying them.
  std::vector<UploadedFile> uploads = req.take_files("files");
  const std::optional<std::string> username = req.form_text("username");
  logger.info("Submit request with " + std::to_string(uploads.size()) +
              " files, username: " + username.value_or("None"));
  if (uploads.size() > kMaxFiles) {
    logger.warning("Too many files: " + std::to_string(uploads.size()));
    throw HttpError(400,
                    "Maximum 500 files allowed per batch. Please split your upload into "
                    "smaller batches.");
  }
  // One bad name refuses the whole batch, before a task folder exists. Only names are checked
  // here, not contents.
  for (const UploadedFile& f : uploads) {
    if (f.filename.empty()) {
      logger.warning("File without filename");
      throw HttpError(400, "File must have a filename");
    }
    if (!ends_with_ci(f.filename, ".pdf") && !ends_with_ci(f.filename, ".zip")) {
      logger.warning("Invalid file type: " + f.filename);
      throw HttpError(400, "Only PDF and ZIP files allowed: " + f.filename);
    }
  }
  const std::optional<std::string> raw_rules = req.form_text("rules");
  Json rules;
  // A missing and an empty field both leave `rules` null, which has_rules then records as false.
  if (raw_rules && !raw_rules->empty()) rules = parse_rules_or_refuse(*raw_rules);

  // What the history shows of the batch: where it was started, with which rules.
  Json record = Json::object();
  const std::string origin = req.form_text("origin").value_or("batch");
  // Any origin other than "single" or "sample" is recorded as "batch". It goes into the history
  // only; the task arguments do not carry it.
  record["origin"] =
      Json{{"kind", origin == "single" || origin == "sample" ? origin : std::string("batch")}};
  record["username"] = username ? Json(*username) : Json();
  // Has to be read before `rules` is moved into the task arguments below.
  record["has_rules"] = !rules.is_null();
  if (const std::optional<std::string> name = req.form_text("ruleset_name");
      name && !name->empty()) {
    record["ruleset_name"] = *name;
  }
  Json input_files = Json::array();
  for (const UploadedFile& f : uploads) input_files.push_back(f.filename);
  record["input_files"] = std::move(input_files);

  TaskArguments args;
  args.files.reserve(uploads.size());
  // Names are copied and contents moved, so nothing after this loop may read the contents from
  // `uploads`.
  for (UploadedFile& f : uploads) args.files.push_back({f.filename, std::move(f.content)});
  args.rules = std::move(rules);
  args.username = username ? Json(*username) : Json();

  // The folder takes this id as it is, while the downloads look under the canonical form, so uuid4
  // has to give lower-case hyphenated text.
  const std::string task_id = uuid4();
  const fs::path results_dir = ensure_results_dir(ctx.paths().results_root, task_id);
  logger.info("Task " + task_id + " created, results dir: " + results_dir.string());
  args.results_dir = results_dir.string();
  record["task_id"] = task_id;
  // The record's edge: the batch runs without it, only the history knows less.
  try {
    // Written before the submission, so the start is recorded before the runner knows of the task.
    write_run_start(ctx.run_records(), results_dir, record);
  } catch (const std::exception& e) {
    logger.warning("Run record not written for " + task_id + ": " + e.what());
  }
  // The submission's edge: a refusal of the runner is answered, not raised.
  try {
    ctx.worker().submit_task(std::string(kProcessPdfsTask), task_id, std::move(args));
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to submit task to local worker: ") + e.what());
    // The id is answered even so; a client tells a refused batch from an accepted one by the
    // "error" member.
    return json_response(Json{{"task_id", task_id}, {"error", "Failed to submit task"}});
  }
  logger.info("Task " + task_id + " submitted to local worker");
  return json_response(Json{{"task_id", task_id}});
}

// GET /api/v1/tasks/{task_id}
Response get_task_status_route(ServiceContext& ctx, const Request& req) {
  const std::string& task_id = req.path_text("task_id");
  logger.info("Task status request for " + task_id);
  const std::optional<std::string> canonical = canonical_uuid(task_id);
  if (!canonical) {
    logger.warning("Invalid task_id format: " + task_id);
    throw HttpError(400, "Invalid task ID format");
  }
  // Serves two cases: the runner knows no such task, or asking it failed. Only the second is
  // logged as an error.
  const Json unknown = {{"task_id", task_id}, {"state", "UNKNOWN"}, {"info", nullptr}};
  // The status edge: a failure reading the record answers UNKNOWN.
  try {
    const std::optional<TaskRecord> rec = ctx.worker().get_task_status(task_id);
    if (!rec) return json_response(unknown);
    Json extra = Json::object();
    // A finished batch's answer carries its download links after its result.
    if (rec->type == kProcessPdfsTask && rec->status == "SUCCESS" && rec->arguments) {
      extra["result_files"] = download_links(rec->arguments->results_dir);
    }
    extra["error"] = rec->error ? Json(*rec->error) : Json();
    const fs::path& root = ctx.paths().results_root;
    if (rec->status == "SUCCESS" && !root.empty()) {
      // Built from the canonical id, so it names the folder the downloads read even when the
      // request spelled the id differently.
      extra["results_path"] = fs::absolute(root / *canonical).string();
    }
    Response r;
    r.body = status_body(task_id, rec->status, *rec->result, extra);
    return r;
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to get task status from worker: ") + e.what());
    return json_response(unknown);
  }
}

// GET /api/v1/tasks/{task_id}/result.csv
Response download_task_csv(ServiceContext& ctx, const Request& req) {
  const std::string& task_id = req.path_text("task_id");
  logger.info("CSV download request for " + task_id);
  const std::optional<std::string> canonical = canonical_uuid(task_id);
  if (!canonical) {
    logger.warning("Invalid task_id for CSV: " + task_id);
    throw HttpError(400, "Invalid task ID");
  }
  const fs::path dir =
      result_folder_or_refuse(ctx.paths().results_root, *canonical, /*log_refusal=*/true);
  if (const std::optional<fs::path> csv = latest_result_file(dir, "norvex_results_", ".csv")) {
    return file_response(*csv, "text/csv", csv->filename().string());
  }
  const fs::path fallback = dir / "results.csv";
  std::error_code ec;
  // A link of this name is no regular file to symlink_status and ends in the 404 below.
  if (fs::is_regular_file(fs::symlink_status(fallback, ec))) {
    return file_response(fallback, "text/csv", *canonical + "-results.csv");
  }
  logger.warning("CSV not found for " + task_id);
  throw HttpError(404, "CSV result not found");
}

// GET /api/v1/tasks/{task_id}/report.json
Response download_task_report(ServiceContext& ctx, const Request& req) {
  const std::optional<std::string> canonical = canonical_uuid(req.path_text("task_id"));
  if (!canonical) throw HttpError(400, "Invalid task ID");
  const fs::path report =
      result_folder_or_refuse(ctx.paths().results_root, *canonical, /*log_refusal=*/false) /
      "report.json";
  // Has to come before is_regular_file, which follows links and would accept one pointing to a
  // file elsewhere.
  if (is_link(report)) throw HttpError(403, "Access denied");
  std::error_code ec;
  if (!fs::is_regular_file(report, ec)) throw HttpError(404, "Report not found");
  return file_response(report, "application/json", *canonical + "-report.json");
}

// GET /api/v1/tasks/{task_id}/results.zip
Response download_task_zip(ServiceContext& ctx, const Request& req) {
  const std::string& task_id = req.path_text("task_id");
  logger.info("ZIP download request for " + task_id);
  const std::optional<std::string> canonical = canonical_uuid(task_id);
  if (!canonical) {
    logger.warning("Invalid task_id for ZIP: " + task_id);
    throw HttpError(400, "Invalid task ID");
  }
  const fs::path dir =
      result_folder_or_refuse(ctx.paths().results_root, *canonical, /*log_refusal=*/true);
  const std::optional<fs::path> zip = latest_result_file(dir, "norvex_results_", ".zip");
  if (!zip) {
    logger.warning("ZIP not found for " + task_id);
    throw HttpError(404, "ZIP result not found");
  }
  return file_response(*zip, "application/zip", zip->filename().string());
}

}  // namespace

std::string status_body(const std::string& task_id, const std::string& state, const Json& result,
                        const Json& extra) {
  bool clash = false;
  // A shared name rules out writing the members straight through, since it would appear twice.
  // `contains` is false for a value that is no object, so no type test is needed first.
  for (auto it = extra.begin(); it != extra.end(); ++it) clash = clash || result.contains(it.key());
  if (!result.is_object() || clash) {
    // This path copies the result so that members can be replaced: {"error":"old","total":2} with
    // extra {"error":null} becomes {"error":null,"total":2}.
    Json info = result.is_object() ? result : Json{{"result", result}};
    for (auto it = extra.begin(); it != extra.end(); ++it) info[it.key()] = it.value();
    return dump_json(Json{{"task_id", task_id}, {"state", state}, {"info", std::move(info)}});
  }
  const JsonStyle style;
  std::string out = R"({"task_id":)";
  append_json_string(out, task_id, style);
  out += R"(,"state":)";
  append_json_string(out, state, style);
  out += R"(,"info":{)";
  // Shared by both calls of `members`, so a comma joins the result's last member to the first
  // extra one, and none follows the brace when the result is empty.
  bool first = true;
  auto members = [&](const Json& object) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, it.key(), style);
      out += ':';
      append_json(out, it.value(), style, 2);
    }
  };
  members(result);
  members(extra);
  out += "}}";
  return out;
}

Json download_links(const std::string& results_dir) {
  // Made absolute with "." and ".." resolved, so "out/." names the folder "out".
  std::string folder = fs::absolute(results_dir).lexically_normal().string();
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  // The normal form of "/tmp/x/run/." is "/tmp/x/run/"; without the strip above, the text after
  // the last separator would be empty instead of "run".
  const std::size_t cut = folder.find_last_of("/\\");
  const std::string task_id = cut == std::string::npos ? folder : folder.substr(cut + 1);
  return Json{{"csv", "/api/v1/tasks/" + task_id + "/result.csv"},
              {"zip", "/api/v1/tasks/" + task_id + "/results.zip"}};
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  // The prefix comes off before the braces, so "urn:uuid:{...}" is accepted while "{urn:uuid:...}"
  // fails at its "u".
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  // The size test also guards front() and back(), which must not be called on empty text. An
  // unmatched brace stays and is refused in the loop.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // A 33rd digit ends the scan, so `hex` never outgrows 32 however long the text is.
    if (!digit || hex.size() == 32) return std::nullopt;
    // Without folding the case, one id could name two folders on a case-sensitive file system.
    hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

void register_batch_routes(HttpApp& app, ServiceContext& ctx) {
  app.add_route(
      {"POST",
       "/api/v1/submit",
       "submit_files",
       {files_param("files"), form_param("rules", Presence::optional),
        form_param("username", Presence::optional), form_param("origin", Presence::optional),
        form_param("ruleset_name", Presence::optional)},
       with_context(ctx, submit_files)});
  // The id is declared as plain text in this and the download routes; the handlers check it with
  // canonical_uuid and answer 400 themselves.
  app.add_route({"GET",
                 "/api/v1/tasks/{task_id}",
                 "get_task_status",
                 {path_param("task_id", ParamType::Text)},
                 with_context(ctx, get_task_status_route)});
  app.add_route({"GET",
                 "/api/v1/tasks/{task_id}/result.csv",
                 "download_task_csv",
                 {path_param("task_id", ParamType::Text)},
                 with_context(ctx, download_task_csv)});
  app.add_route({"GET",
                 "/api/v1/tasks/{task_id}/report.json",
                 "download_task_report",
                 {path_param("task_id", ParamType::Text)},
                 with_context(ctx, download_task_report)});
  app.add_route({"GET",
                 "/api/v1/tasks/{task_id}/results.zip",
                 "download_task_zip",
                 {path_param("task_id", ParamType::Text)},
                 with_context(ctx, download_task_zip)});
}

}  // namespace norvex
