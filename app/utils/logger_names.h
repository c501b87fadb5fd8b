// Every logger name of the service, in one table.
//
// The names are part of the log format, not a matter of style: each line
// prints its logger's name, support reads the files by them, and
// validation.log takes exactly the records of the names that hold
// "validator" or "worker" (lower-cased). So the names the log files have
// always carried keep their spellings, in the four styles they came in
// ("NorvexMain", "local_worker", "app.tasks.cleanup", "extractor"); the
// names added since are CamelCase, as most of those are, and none of them
// reaches validation.log.
#pragma once

#include <string_view>

namespace norvex::logger_names {

// ---- fixed by the log format ----
inline constexpr std::string_view kMain = "NorvexMain";  // start-up and the HTTP layer
inline constexpr std::string_view kParser = "NorvexParser";
inline constexpr std::string_view kPreview = "PreviewAPI";
inline constexpr std::string_view kValidator = "NorvexValidator";  // in validation.log
inline constexpr std::string_view kExtractor = "NorvexExtractor";  // column selection
inline constexpr std::string_view kBetweenMarkers = "extractor";   // between-markers warnings
inline constexpr std::string_view kValidationRoutes = "ValidationRoutes";  // rules text too
inline constexpr std::string_view kLocalWorker = "local_worker";           // in validation.log
inline constexpr std::string_view kWorkerTasks = "worker_tasks";           // in validation.log
inline constexpr std::string_view kCleanup = "app.tasks.cleanup";
inline constexpr std::string_view kRulesetRoutes = "RulesetRoutes";
inline constexpr std::string_view kUserRoutes = "UserRoutes";
inline constexpr std::string_view kWatchFolderRoutes = "WatchFolderRoutes";  // and its runs
inline constexpr std::string_view kScheduler = "Scheduler";
inline constexpr std::string_view kDiagnosticsRoutes = "DiagnosticsRoutes";
inline constexpr std::string_view kAgentRoutes = "app.routes.agent_routes";

// ---- the service's own since ----
inline constexpr std::string_view kDocumentRoutes = "DocumentRoutes";
inline constexpr std::string_view kDocumentStore = "DocumentStore";
inline constexpr std::string_view kHistoryRoutes = "HistoryRoutes";
inline constexpr std::string_view kResultHistory = "ResultHistory";
inline constexpr std::string_view kRulesetChanges = "RulesetChanges";
inline constexpr std::string_view kWatchFolderJournal = "WatchFolderJournal";

}  // namespace norvex::logger_names
