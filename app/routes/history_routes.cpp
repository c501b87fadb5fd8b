/*
 * Serves the result history by reading folders on disk instead of keeping a list of its own. A
 * request first rebuilds the set of roots from the context and the database, then looks for result
 * folders under them; the handlers for one result turn an unknown id into a 404. A folder
 * reference carries the index of its root, so a summary must be given the same roots vector the
 * reference was found with. Listing filters on the brief of each folder and builds full summaries
 * for the requested page alone. Live state comes from the worker, which is also what keeps a
 * running batch from being deleted.
 */
#include "app/routes/history_routes.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/service_context.h"
#include "app/tasks/result_history.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

auto& logger = get_logger(logger_names::kHistoryRoutes);

// Upper bound of the limit parameter: a request for 500 results gets at most 200.
constexpr std::int64_t kMaxPage = 200;

// The roots result folders lie in: the results root, then every output path
// a watch folder or one of their runs names. A database that cannot be read
// leaves the results root alone.
std::vector<ResultRoot> result_roots(ServiceContext& ctx) {
  const fs::path& results_root = ctx.paths().results_root;
  // The results root comes first, at index 0, and is the one root whose folders are taken without
  // needing result files.
  std::vector<ResultRoot> roots = {{results_root, Json{{"kind", "batch"}}, false}};
  // Paths are compared in normal form, so /data/x/../out and /data/out count as one root and its
  // folders are not listed twice.
  std::set<fs::path> seen = {fs::absolute(results_root).lexically_normal()};
  const auto add = [&](const std::string& path, Json origin) {
    const fs::path p = path;
    // The order of the two tests matters: a relative path is skipped before it can enter the set.
    // For an absolute one, insert reports whether the path is new.
    if (!p.is_absolute() || !seen.insert(p.lexically_normal()).second) return;
    roots.push_back({p, std::move(origin), /*needs_result_files=*/true});
  };
  // The edge of the history: without the database, the results root is still listed.
  try {
    Session session = ctx.database().get_session(Access::Read);
    // Watch folders go before the runs because the first entry for a path wins: a path both name
    // keeps the watch folder's name, while one known from a run alone gets a null name.
    for (const WatchFolder& w : all_records<WatchFolder>(session)) {
      add(w.output_path,
          Json{{"kind", "watch_folder"}, {"watch_folder_id", w.id}, {"watch_folder_name", w.name}});
    }
    // Runs add the output paths they recorded themselves, so results stay reachable where no watch
    // folder names that path now.
    for (const JobRun& run : all_records<JobRun>(session)) {
      if (run.output_path) {
        add(*run.output_path, Json{{"kind", "watch_folder"},
                                   {"watch_folder_id", run.watch_folder_id},
                                   {"watch_folder_name", Json()}});
      }
    }
  } catch (const std::exception& e) {
    // Roots added before the exception stay in the list.
    logger.warning(std::string("Watch folders left out of the history: ") + e.what());
  }
  return roots;
}

// The summary with what only the service knows: the folder's place, and the
// progress of a batch still running here.
Json full_summary(ServiceContext& ctx, const ResultFolderRef& ref,
                  const std::vector<ResultRoot>& roots) {
  // ref.root indexes into roots, which must be the vector the folder was found with; with another
  // one the origin would belong to a different root.
  Json s = result_folder_summary(ctx.run_records(), ref, roots[ref.root].origin);
  s["path"] = ref.path.string();
  if (s["state"] == "running" || s["state"] == "incomplete") {
    // An uploaded batch's task id is its folder's name.
    if (const std::optional<TaskRecord> task = ctx.worker().get_task_status(ref.id)) {
      // A revoked task counts as running here as well, so delete_result refuses its folder with a
      // 409 while the worker reports that status. Both statuses rely on the worker having set a
      // result, which is read next.
      if (task->status == "PROGRESS" || task->status == "REVOKED") {
        s["state"] = "running";
        const Json& p = *task->result;
        // A counter the task has not reported becomes null instead of being left out.
        s["progress"] = Json{{"processed", member_or_null(p, "processed")},
                             {"total", member_or_null(p, "total")},
                             {"percent", member_or_null(p, "percent")}};
      }
    }
  }
  return s;
}

// Looks the id up under the given roots and throws the 404 itself, so callers can use the
// reference without a test.
ResultFolderRef folder_or_refuse(const ServiceContext& ctx, const std::vector<ResultRoot>& roots,
                                 const std::string& id) {
  std::optional<ResultFolderRef> ref = find_result_folder(ctx.run_records(), roots, id);
  if (!ref) throw HttpError(404, "Result not found");
  return std::move(*ref);
}

// A brief without an origin, or whose kind is not text, counts as a batch.
std::string origin_kind(const Json& brief) {
  const Json& kind = member_or_null(member_or_null(brief, "origin"), "kind");
  return kind.is_string() ? kind.get<std::string>() : "batch";
}

// GET /api/v1/results/?offset=0&limit=25&q=...&origin=...
Response list_results(ServiceContext& ctx, const Request& req) {
  // Reading the optionals directly relies on the defaults "0" and "25" given at registration. A
  // negative offset becomes 0, and a limit of 0 becomes 1.
  const std::int64_t offset = std::max<std::int64_t>(0, *req.query_int("offset"));
  const std::int64_t limit = std::clamp<std::int64_t>(*req.query_int("limit"), 1, kMaxPage);
  const std::string query = req.query_text("q").value_or("");
  // Without an origin asked for, rule samples stay out: they are trials, not results.
  const std::string origin = req.query_text("origin").value_or("");
  logger.info("Listing results (offset " + std::to_string(offset) + ", limit " +
              std::to_string(limit) + ")");
  const std::vector<ResultRoot> roots = result_roots(ctx);
  std::vector<ResultFolderRef> matching;
  // Filters every folder on its brief, so the full summary, which also asks the worker, is built
  // for the requested page and not for the whole history.
  for (ResultFolderRef& ref : find_result_folders(ctx.run_records(), roots)) {
    const Json brief = result_folder_brief(ctx.run_records(), ref, roots[ref.root].origin);
    const std::string kind = origin_kind(brief);
    // Three cases: no origin skips samples, "all" skips nothing, and another value keeps just the
    // folders of that kind.
    if (origin.empty() ? kind == "sample" : (origin != "all" && kind != origin)) continue;
    if (!query.empty() && !summary_matches(brief, query)) continue;
    matching.push_back(std::move(ref));
  }
  Json page = Json::array();
  // With 60 matches, offset 50 and limit 25 the page holds entries 50 to 59. An offset past the
  // end gives an empty page, still with the total of 60.
  for (std::size_t i = static_cast<std::size_t>(offset);
       i < matching.size() && i < static_cast<std::size_t>(offset + limit); ++i) {
    page.push_back(full_summary(ctx, matching[i], roots));
  }
  return json_response(Json{{"total", matching.size()},
                            {"offset", offset},
                            {"limit", limit},
                            {"results", std::move(page)}});
}

// GET /api/v1/results/{result_id}
Response get_result(ServiceContext& ctx, const Request& req) {
  const std::vector<ResultRoot> roots = result_roots(ctx);
  return json_response(
      full_summary(ctx, folder_or_refuse(ctx, roots, req.path_text("result_id")), roots));
}

// GET /api/v1/results/{result_id}/table
Response get_result_table(ServiceContext& ctx, const Request& req) {
  // The roots may be a temporary here because only the path of the reference is used afterwards,
  // not its root index.
  const ResultFolderRef ref = folder_or_refuse(ctx, result_roots(ctx), req.path_text("result_id"));
  const std::shared_ptr<const FoldedTable> table = load_folded_table(ref.path);
  if (!table) throw HttpError(404, "This result has no report yet");
  return json_response(folded_table_json(*table));
}

// GET /api/v1/results/{result_id}/documents/{index}
Response get_result_document(ServiceContext& ctx, const Request& req) {
  const ResultFolderRef ref = folder_or_refuse(ctx, result_roots(ctx), req.path_text("result_id"));
  const std::int64_t index = req.path_int("index");
  std::optional<Json> row;
  // A negative index is kept from the cast, which would turn it into a huge unsigned number, and
  // ends in the same 404 as an index without a row.
  if (index >= 0) row = find_document_row(ref.path, static_cast<std::size_t>(index));
  if (!row) throw HttpError(404, "Document not found");
  return json_response(*row);
}

// The last return stands for "zip": download_result_file lets no kind through that is not in its
// set.
const char* media_type_of(std::string_view kind) {
  if (kind == "csv") return "text/csv";
  if (kind == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (kind == "pdf") return "application/pdf";
  if (kind == "json") return "application/json";
  if (kind == "log") return "text/plain; charset=utf-8";
  return "application/zip";
}

// GET /api/v1/results/{result_id}/files/{kind}
Response download_result_file(ServiceContext& ctx, const Request& req) {
  const std::string& kind = req.path_text("kind");
  static const std::set<std::string> kKinds = {"csv", "xlsx", "pdf", "json", "log", "zip"};
  // An unknown kind is refused before the database and the folders are read.
  if (!kKinds.contains(kind)) throw HttpError(404, "No such result file");
  const ResultFolderRef ref = folder_or_refuse(ctx, result_roots(ctx), req.path_text("result_id"));
  const auto file = find_result_file(ref.path, kind);
  if (!file) throw HttpError(404, "This result has no such file");
  logger.info("Result file download: " + ref.id + " " + kind);
  return file_response(file->first, media_type_of(kind), file->second);
}

// DELETE /api/v1/results/{result_id}
Response delete_result(ServiceContext& ctx, const Request& req) {
  const std::vector<ResultRoot> roots = result_roots(ctx);
  const ResultFolderRef ref = folder_or_refuse(ctx, roots, req.path_text("result_id"));
  logger.info("Deleting result " + ref.id + ": " + ref.path.string());
  // The state is taken from the full summary because it includes the worker's view: a folder that
  // looks incomplete on disk may belong to a batch still being processed.
  if (full_summary(ctx, ref, roots)["state"] == "running") {
    logger.warning("Result still running: " + ref.id);
    throw HttpError(409, "This batch is still running: wait for it to end");
  }
  try {
    remove_result_folder(ctx.run_records(), ref.path);
  } catch (const std::exception& e) {
    logger.warning("Result not deleted: " + ref.id + ": " + e.what());
    // A failed removal is answered as a 409 with its reason; uncaught, it would become the
    // dispatcher's generic 500.
    throw HttpError(409, std::string("The result was not deleted: ") + e.what());
  }
  logger.info("Result deleted: " + ref.id);
  return json_response(Json{{"deleted", ref.id}});
}

}  // namespace

void register_history_routes(HttpApp& app, ServiceContext& ctx) {
  // The base ends in a slash, so the list route has an empty last segment. A placeholder does not
  // match an empty segment, which keeps the list apart from the routes for one result.
  const std::string base = "/api/v1/results/";
  const ParamSpec id = path_param("result_id", ParamType::Text);
  app.add_route({"GET",
                 base,
                 "list_results",
                 {query_param("offset", ParamType::Int, Presence::optional, "0"),
                  query_param("limit", ParamType::Int, Presence::optional, "25"),
                  query_param("q", ParamType::Text, Presence::optional),
                  query_param("origin", ParamType::Text, Presence::optional)},
                 with_context(ctx, list_results)});
  app.add_route({"GET", base + "{result_id}", "get_result", {id}, with_context(ctx, get_result)});
  app.add_route({"GET",
                 base + "{result_id}/table",
                 "get_result_table",
                 {id},
                 with_context(ctx, get_result_table)});
  app.add_route({"GET",
                 base + "{result_id}/documents/{index}",
                 "get_result_document",
                 {id, path_param("index", ParamType::Int)},
                 with_context(ctx, get_result_document)});
  app.add_route({"GET",
                 base + "{result_id}/files/{kind}",
                 "download_result_file",
                 {id, path_param("kind", ParamType::Text)},
                 with_context(ctx, download_result_file)});
  app.add_route(
      {"DELETE", base + "{result_id}", "delete_result", {id}, with_context(ctx, delete_result)});
}

}  // namespace norvex
