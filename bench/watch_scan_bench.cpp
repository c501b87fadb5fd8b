// A watch folder of 10,000 files its runs have all checked, scanned for
// changes when nothing changed: the whole start of such a run (memory read,
// listing, decisions, the run's record), which then has nothing to check.
// The reference, measured in the same run, is the scan without memory, which
// reads and hashes every file as a folder would that did not remember them.
// A second figure has 100 of the files changed, with the folder's memory of
// checked contents grown to a million rows (and as many of other folders):
// the lookups stay on their keys.
//
//   build/watch_scan_bench [files] [kilobytes per file] [memory rows]
//
// Target: under 2 s for the 10,000 unchanged files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/models/folder_intake.h"
#include "app/models/models.h"
#include "app/tasks/folder_scan.h"
#include "app/tasks/result_history.h"
#include "app/tasks/watch_folder_run.h"
#include "app/utils/logger.h"
#include "app/utils/platform.h"
#include "local_worker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace norvex;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A file of `bytes` bytes that no other file equals.
std::string file_bytes(int n, std::size_t bytes) {
  std::string out = "%PDF-1.4\n% document " + std::to_string(n) + "\n";
  while (out.size() < bytes) out += "0123456789abcdef stream of page content ";
  out.resize(bytes);
  return out;
}

void set_hour_ago(const fs::path& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// What a finished run of every file leaves: the files' states and contents.
void remember_all(Database& db, std::int64_t folder_id, const FolderScan& scan) {
  Session session = db.get_session();
  JobRun run;
  run.watch_folder_id = folder_id;
  run.status = "success";
  insert_record(session, run);
  RunIntake intake{run.id, folder_id, 0, 0, 0, true, false};
  save_run_intake(session, intake);
  add_run_files(session, run_files_of(scan, run.id));
  remember_run_files(session, intake);
  session.commit();
}

// Grows the memory of checked contents by `rows` rows of this folder's past
// and as many of another folder's, in one statement.
void grow_memory(Database& db, std::int64_t folder_id, std::int64_t rows) {
  Session session = db.get_session();
  for (const std::int64_t folder : {folder_id, folder_id + 1}) {
    session.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT OR IGNORE INTO watchfolder_content (watch_folder_id, sha256, size, first_path, "
        "job_run_id) SELECT ?, printf('%064x', i * 2654435761 + ?), 1000, "
        "'old/' || i || '.pdf', 1 FROM n",
        {rows, folder, folder});
  }
  session.commit();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t kilobytes = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 30;
  const std::int64_t memory_rows = argc > 3 ? std::atoll(argv[3]) : 1000000;
  const fs::path base = fs::temp_directory_path() / ("norvex-watch-bench-" + uuid4());
  // The run's log lines go to a log folder of the bench's own, not the console.
  configure_logging({base / "logs", /*console=*/false});
  // Each run notes in its watch folder's journal who started it.
  const RunRecords records(base / "history");
  const fs::path input = base / "in";
  fs::create_directories(input / "2025");
  for (int n = 0; n < files; ++n) {
    // A tenth of them in a subfolder, as a year's archive would be.
    const fs::path path =
        (n % 10 == 0 ? input / "2025" : input) / ("doc" + std::to_string(n) + ".pdf");
    FILE* f = std::fopen(path.c_str(), "wb");
    const std::string bytes = file_bytes(n, kilobytes * 1024);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    set_hour_ago(path);
  }

  Database db("sqlite:///" + (base / "norvex.db").string());
  create_db_and_tables(db);
  WatchFolder folder;
  Ruleset rules;
  rules.name = "bench";
  {
    Session session = db.get_session();
    insert_record(session, rules);
    folder.name = "bench";
    folder.input_path = input.string();
    folder.output_path = (base / "out").string();
    folder.ruleset_id = rules.id;
    insert_record(session, folder);
    save_folder_intake(session, {folder.id, true, true, true, 1, true});
    session.commit();
  }
  FolderIntake intake{folder.id, true, true, true, 1, true};

  // The reference: every file read and hashed, nothing remembered.
  auto start = Clock::now();
  const FolderScan first = scan_watch_folder(input, intake, {}, now());
  const double full_ms = ms_since(start);
  remember_all(db, folder.id, first);

  start = Clock::now();
  const FolderTree tree = list_folder_tree(input, 1, [](std::string_view) { return true; });
  const double listing_ms = ms_since(start);

  // The start of a run with nothing new, as POST .../run makes it.
  LocalWorker worker;
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    start = Clock::now();
    const WatchFolderRunOutcome outcome = start_watch_folder_run(
        db, worker, records, folder.id, RunStart{"schedule", iso_utc(now())});
    runs.push_back(ms_since(start));
    const auto* started = std::get_if<WatchFolderRunStarted>(&outcome);
    if (!started || !started->task_id.empty() || !started->left ||
        started->left->skipped != files) {
      std::fprintf(stderr, "unexpected run outcome\n");
      return 1;
    }
  }
  std::sort(runs.begin(), runs.end());
  start = Clock::now();
  {
    Session session = db.get_session(Access::Read);
    (void)remembered_files(session, folder.id);
  }
  const double memory_ms = ms_since(start);

  // 100 changed files, with a memory of checked contents of a million rows.
  grow_memory(db, folder.id, memory_rows);
  for (int n = 0; n < std::min(files, 100); ++n) {
    const fs::path path =
        (n % 10 == 0 ? input / "2025" : input) / ("doc" + std::to_string(n) + ".pdf");
    FILE* f = std::fopen(path.c_str(), "r+b");
    std::fputs("%PDF-1.4 changed", f);
    std::fclose(f);
    set_hour_ago(path);
  }
  FolderMemoryView memory;
  start = Clock::now();
  {
    Session session = db.get_session(Access::Read);
    memory.files = remembered_files(session, folder.id);
  }
  memory.contents = [&](const std::vector<std::string>& hashes) {
    Session session = db.get_session(Access::Read);
    return checked_contents(session, folder.id, hashes);
  };
  const FolderScan changed = scan_watch_folder(input, intake, memory, now());
  const double changed_ms = ms_since(start);

  std::printf("watch folder of %d files of %zu KiB (%zu entries listed)\n", files, kilobytes,
              tree.files.size());
  std::printf("  run start, nothing changed (median of 5): %8.1f ms  [target < 2000 ms]\n",
              runs[runs.size() / 2]);
  std::printf("    of which the memory, one query:        %8.1f ms\n", memory_ms);
  std::printf("    listing alone:                          %8.1f ms\n", listing_ms);
  std::printf("  reference, every file read and hashed:   %8.1f ms  (ratio %.3f)\n", full_ms,
              runs[runs.size() / 2] / full_ms);
  std::printf(
      "  100 changed, memory of %lld + %lld contents: %8.1f ms  (%zu to check, %lld skipped)\n",
      static_cast<long long>(memory_rows), static_cast<long long>(memory_rows), changed_ms,
      changed.to_check.size(), static_cast<long long>(changed.skipped));
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
