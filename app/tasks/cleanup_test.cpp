#include "app/tasks/cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "app/tasks/report_generator.h"
#include "app/tasks/result_files.h"
#include "app/tasks/result_table.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kOld = "0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c";
constexpr const char* kRecent = "1c8f0b3d-2e4a-4f6b-9c7d-8e9f0a1b2c3d";

void age(const fs::path& p, std::chrono::hours by) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

fs::path folder(const fs::path& root, const std::string& name, std::chrono::hours old) {
  fs::create_directories(root / name);
  testing::write_file(root / name / "report.json", "{}");  // new content: only the folder counts
  age(root / name, old);
  return root / name;
}

TEST(CleanupOldResults, RemovesOnlyOldTaskFoldersAndLeavesEverythingElse) {
  TempDir tmp;
  const fs::path root = tmp.path() / "results";
  const fs::path old_one = folder(root, kOld, 8 * 24h);
  const fs::path recent = folder(root, kRecent, 6 * 24h);
  // A folder beside the working directory may hold anything: names that are
  // no canonical task id are never touched, however old.
  const fs::path upper = folder(root, "0B7E9A2C-1D3F-4E5A-8B6C-7D8E9F0A1B2C", 30 * 24h);
  const fs::path project = folder(root, "quarterly-reports", 30 * 24h);
  testing::write_file(root / "9d9e9f0a-1b2c-4d3e-8f4a-5b6c7d8e9f0a", "a file, not a folder");
  age(root / "9d9e9f0a-1b2c-4d3e-8f4a-5b6c7d8e9f0a", 30 * 24h);
  // A link is never followed: its target survives and the link is an error.
  const fs::path target = folder(tmp.path(), "elsewhere", 30 * 24h);
  fs::create_directory_symlink(target, root / "2d9a1c4e-3f5b-4a7c-8d8e-9f0a1b2c3d4e");

  const auto t = std::chrono::system_clock::now();
  const Json r = cleanup_old_results_in({root, tmp.path() / "missing"}, 7, t);

  EXPECT_EQ(r["removed"], Json::array({old_one.string()}));
  EXPECT_EQ(r["errors"], Json::array({(root / "2d9a1c4e-3f5b-4a7c-8d8e-9f0a1b2c3d4e").string()}));
  EXPECT_EQ(r["cutoff"], iso_utc(t - 7 * 24h));
  EXPECT_FALSE(fs::exists(old_one));
  for (const fs::path& p : {recent, upper, project, target / "report.json"}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(fs::exists(root / "9d9e9f0a-1b2c-4d3e-8f4a-5b6c7d8e9f0a"));
  // Members in their order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"removed", "errors", "cutoff"}));
}

TEST(CleanupOldResults, AnUnreadableRootIsAnErrorAndTheSweepGoesOn) {
  TempDir tmp;
  testing::write_file(tmp.path() / "not_a_folder", "x");
  const fs::path good = tmp.path() / "results";
  const fs::path old_one = folder(good, kOld, 8 * 24h);
  const Json r = cleanup_old_results_in({tmp.path() / "not_a_folder", good}, 7,
                                        std::chrono::system_clock::now());
  ASSERT_EQ(r["errors"].size(), 1u);
  const std::string e = r["errors"][0];
  EXPECT_EQ(e.rfind("root-error:" + (tmp.path() / "not_a_folder").string() + ":", 0), 0u) << e;
  EXPECT_EQ(r["removed"], Json::array({old_one.string()}));
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RemoveUnfinishedWrites, RemovesOnlyHiddenPartFilesOfResultFolders) {
  TempDir tmp;
  const fs::path root = tmp.path() / "results";
  const fs::path run = folder(root, kOld, 1h);
  for (const char* name :
       {".norvex_results_20240301_120000.xlsx.part", ".report.json.part",
        "norvex_results_20240301_120000.csv", "notes.part", ".part", ".hidden.txt"}) {
    testing::write_file(run / name, "x");
  }
  fs::create_directory(run / ".folder.part");
  // Not result folders: a name that is no task id, and the root itself.
  const fs::path project = folder(root, "quarterly-reports", 1h);
  testing::write_file(project / ".draft.docx.part", "x");
  testing::write_file(root / ".stray.part", "x");
  // A link to a folder elsewhere is not followed.
  const fs::path elsewhere = folder(tmp.path(), "elsewhere", 1h);
  testing::write_file(elsewhere / ".report.json.part", "x");
  fs::create_directory_symlink(elsewhere, root / kRecent);

  std::vector<fs::path> removed =
      remove_unfinished_writes({root, tmp.path() / "missing"}, TimePoint::max());

  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{run / ".norvex_results_20240301_120000.xlsx.part",
                                            run / ".report.json.part"}));
  EXPECT_EQ(names_in(run), (std::vector<std::string>{".folder.part", ".hidden.txt", ".part",
                                                     "norvex_results_20240301_120000.csv",
                                                     "notes.part", "report.json"}));
  EXPECT_TRUE(fs::exists(project / ".draft.docx.part"));
  EXPECT_TRUE(fs::exists(root / ".stray.part"));
  EXPECT_TRUE(fs::exists(elsewhere / ".report.json.part"));
}

TEST(CleanupOldResults, RemovesPartFilesAbandonedForAnHourFromTheFoldersItKeeps) {
  TempDir tmp;
  const fs::path root = tmp.path() / "results";
  const fs::path kept = folder(root, kRecent, 1 * 24h);
  testing::write_file(kept / ".abandoned.csv.part", "x");
  age(kept / ".abandoned.csv.part", 2h);
  testing::write_file(kept / ".being_written.xlsx.part", "x");  // a batch writing it now
  const Json r = cleanup_old_results_in({root}, 7, std::chrono::system_clock::now());
  EXPECT_EQ(r["removed"], Json::array());
  EXPECT_EQ(r["errors"], Json::array());
  EXPECT_EQ(names_in(kept), (std::vector<std::string>{".being_written.xlsx.part", "report.json"}));
}

// Runs `write` in a child process that the system kills (SIGXFSZ) as soon as
// a file it writes passes `limit` bytes: a crash in the middle of a write, at
// a point that does not depend on timing. Returns the signal that ended it,
// or 0 when it ended on its own.
int killed_while_writing(const std::function<void()>& write, rlim_t limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const rlimit size{limit, limit};
    setrlimit(RLIMIT_FSIZE, &size);
    signal(SIGXFSZ, SIG_DFL);
    write();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A crash while a report is written (kill -9 during the workbook's write
// once left a 1.5 kB workbook under its name) leaves no report under its
// name, only the hidden file written aside, which the start-up sweep then
// removes.
TEST(UnfinishedWrites, ACrashWhileAReportIsWrittenLeavesNoReportUnderItsName) {
  ResultTable table;
  for (int i = 0; i < 20; ++i) {
    table.rows.push_back(Json{{"Filename", "document_" + std::to_string(i) + ".pdf"},
                              {"Status", i % 3 == 0 ? "Error" : "Success"},
                              {"Error Details", std::string(40, 'a' + static_cast<char>(i))}});
  }
  struct Case {
    const char* why;
    std::string name;
    std::function<void(const fs::path&)> write;
  };
  const Case cases[] = {
      {"the workbook", "norvex_results_20240301_120000.xlsx",
       [&](const fs::path& dir) { generate_excel_report(table, dir, "20240301_120000"); }},
      {"the PDF summary", "norvex_summary_20240301_120000.pdf",
       [&](const fs::path& dir) {
         generate_pdf_summary(table, dir, "20240301_120000", Json(), Json());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir tmp;
    // A whole report first, for its size (and any font cache the writer
    // keeps, so that the child spends its writes on the report).
    const fs::path whole = tmp.path() / "whole";
    fs::create_directories(whole);
    c.write(whole);
    const std::uintmax_t size = fs::file_size(whole / c.name);
    ASSERT_GT(size, 2000u);

    const fs::path run = tmp.path() / "results" / kOld;
    fs::create_directories(run);
    EXPECT_EQ(killed_while_writing([&] { c.write(run); }, size / 2), SIGXFSZ);
    EXPECT_FALSE(fs::exists(run / c.name)) << "a part of the report under its name";
    EXPECT_TRUE(fs::exists(part_path(run / c.name))) << "killed before the report's write";

    remove_unfinished_writes({tmp.path() / "results"}, TimePoint::max());
    EXPECT_TRUE(fs::is_empty(run));
  }
}

TEST(CleanupRoots, ResolvesAndDropsRepeatedRoots) {
  // Run from the base folder: roots 1 and 4 are one folder, swept once.
  EXPECT_EQ(cleanup_roots("/srv/app/./bin/", "/srv/app/bin/results"),
            (std::vector<fs::path>{"/srv/app/bin/results", "/srv/app/results", "/srv/results"}));
  EXPECT_EQ(cleanup_roots("/srv/app/x/..", "/opt/norvex/results"),
            (std::vector<fs::path>{"/srv/app/results", "/srv/results", "/results",
                                   "/opt/norvex/results"}));
}

TEST(IsCanonicalTaskId, AcceptsOnlyTheFormThisServiceMakes) {
  EXPECT_TRUE(is_canonical_task_id(kOld));
  for (const char* bad :
       {"0B7E9A2C-1D3F-4E5A-8B6C-7D8E9F0A1B2C",  // capitals
        "0b7e9a2c1d3f4e5a8b6c7d8e9f0a1b2c",      // no hyphens
        "{0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c}", "0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2g",
        "0b7e9a2c-1d3f4-e5a-8b6c-7d8e9f0a1b2c", ".."}) {
    EXPECT_FALSE(is_canonical_task_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvex
