// What a watch folder's runs leave besides their run records: every run the
// service refused before it began (no run record is made for those: a
// missing or empty input folder, a rule set that is gone), with its reason,
// and for every run that began, who started it (the schedule or a person)
// and the result folder it writes into.
//
// One file per watch folder, "watch_folder_{id}.json" in the service's
// history folder (the folder of the run records, result_history.h), holding
// the latest entries oldest first. Nothing is written or read for records
// without a folder. Every
// function is thread-safe and never throws: the journal is a help, the run
// and its answer stand without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/tasks/result_history.h"
#include "app/utils/json.h"

namespace norvex {

// At most this many entries are kept per watch folder; the oldest go first.
inline constexpr std::size_t kJournalEntriesKept = 500;

// Who asked for a run: "schedule" or "manual".
struct RunStart {
  std::string trigger = "manual";
  std::string at;  // UTC, ISO without zone
};

// A run that began: its run record, task and result folder (by id; an empty
// text, for a run that started no batch, is kept as null).
void note_run_started(const RunRecords& records, std::int64_t watch_folder_id,
                      const RunStart& start, std::int64_t job_run_id, const std::string& task_id,
                      const std::string& result_id) noexcept;

// A run the service refused: the status it answered and its reason.
void note_run_refused(const RunRecords& records, std::int64_t watch_folder_id,
                      const RunStart& start, int status, const std::string& reason) noexcept;

// The folder's entries, oldest first: {"at", "trigger", "job_run_id",
// "task_id", "result_id"} for a run that began, {"at", "trigger", "refused":
// true, "status", "reason"} for one refused. Empty when there are none.
std::vector<Json> journal_of_watch_folder(const RunRecords& records,
                                          std::int64_t watch_folder_id) noexcept;

}  // namespace norvex
