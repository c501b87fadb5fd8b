/*
 * Tests a watch folder's settings, its memory of checked files and its runs' counts against a
 * database file in a temporary directory. The fixture opens the database and creates its tables
 * before each test. The tests then write in one committed session and check through another, so
 * what they see has been stored. Run files go in with add_run_files and reach the folder's memory
 * through remember_run_files, and the lookups are checked from there. The last test asks SQLite
 * for its query plans instead of reading results.
 */
#include "app/models/folder_intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace norvex {
namespace {

class FolderMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.open("sqlite:///" + (dir_.path() / "norvex.db").string());
    ::testing::internal::CaptureStdout();
    // Whatever this call prints is captured and dropped, which keeps it out of the test log.
    create_db_and_tables(db_);
    ::testing::internal::GetCapturedStdout();
  }

  // Counts every table in the SQLite schema through a read session of its own, so it can be called
  // while the test's own read session is open.
  std::int64_t tables() {
    Session s = db_.get_session(Access::Read);
    return std::get<std::int64_t>(
        s.query("SELECT count(*) FROM sqlite_master WHERE type = 'table'").at(0).at(0));
  }

  // Declared before db_, so it is destroyed after it: the database closes before its directory
  // goes.
  testing::TempDir dir_;
  Database db_;
};

// Stands in for a SHA-256 value: the decimal digits of n, padded with zeros to 64 characters, so
// 12 gives 62 zeros and then "12". With equal lengths, text order is number order for n from 0 up,
// which sorting by hash below relies on.
std::string hash_of(int n) {
  std::string h = std::to_string(n);
  return std::string(64 - h.size(), '0') + h;
}

// Size and hash both come from `content`, so two files given the same number count as the same
// content. The modification time comes from the place in the batch: seq 1 with content 2 gives
// size 102 and time 1000.
RunFile run_file(std::int64_t run, std::int64_t seq, const std::string& path, int content) {
  RunFile f;
  f.job_run_id = run;
  f.seq = seq;
  f.path = path;
  f.size = 100 + content;
  f.mtime_ns = 1000 * seq;
  f.sha256 = hash_of(content);
  return f;
}

TEST_F(FolderMemory, ADatabaseWithoutSettingsKeepsItsFourTablesAndReadsEmpty) {
  Session s = db_.get_session(Access::Read);
  EXPECT_FALSE(find_folder_intake(s, 1));
  EXPECT_TRUE(remembered_files(s, 1).empty());
  EXPECT_TRUE(checked_contents(s, 1, {hash_of(1)}).empty());
  EXPECT_TRUE(checked_keys(s, 1, {hash_of(1)}).empty());
  EXPECT_EQ(count_checked_contents(s, 1), 0);
  EXPECT_FALSE(find_run_intake(s, 1));
  JobRun run;
  run.id = 1;
  EXPECT_TRUE(intakes_of_job_runs(s, {run}).empty());
  EXPECT_TRUE(run_files(s, 1).empty());
  // Asked last, after every read above: a read that created its missing table would raise the
  // count above four.
  EXPECT_EQ(tables(), 4);
}

TEST_F(FolderMemory, SettingsAreStoredPerFolderAndReplaced) {
  {
    Session s = db_.get_session();
    // The values follow the struct's order: folder, only new files, wait for writes, subfolders,
    // depth, report duplicates.
    save_folder_intake(s, {7, true, false, true, 3, false});
    save_folder_intake(s, {8, false, true, false, 1, true});
    save_folder_intake(s, {7, true, true, true, 4, true});  // replaces folder 7's
    s.commit();
  }
  Session s = db_.get_session(Access::Read);
  const std::optional<FolderIntake> seven = find_folder_intake(s, 7);
  ASSERT_TRUE(seven);
  EXPECT_TRUE(seven->only_new_files && seven->wait_for_writes && seven->report_duplicates);
  EXPECT_EQ(seven->depth(), 4);
  const std::optional<FolderIntake> eight = find_folder_intake(s, 8);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->depth(), 0) << "subfolders off: the input folder only";
  EXPECT_TRUE(eight->remembers()) << "duplicates need the memory";
  EXPECT_FALSE(find_folder_intake(s, 9));
}

TEST_F(FolderMemory, RemembersFilesInPagesByPath) {
  std::vector<RememberedFile> files;
  // Deliberately out of order. In byte order a space comes before a dot, so "a b.pdf" has to be
  // returned ahead of "a.pdf".
  for (const char* path :
       {"b.pdf", "a.pdf", "sub/c.pdf", "a b.pdf", "z.pdf", "sub/a.pdf", "c.pdf"}) {
    files.push_back({path, 10, 20, hash_of(1)});
  }
  {
    Session s = db_.get_session();
    remember_files(s, 1, files);
    // Another folder's file, which must not turn up in folder 1's list.
    remember_files(s, 2, {{"other.pdf", 1, 2, hash_of(2)}});
    remember_files(s, 1, {{"b.pdf", 11, 21, hash_of(3)}});  // a changed file replaces its state
    s.commit();
  }
  Session s = db_.get_session(Access::Read);
  // Seven files are read as pages of 3, 3 and 1, as one page that is exactly full, and as one that
  // is far from full. No page border may lose or repeat a path.
  for (std::int64_t page : {3, 7, 50000}) {
    SCOPED_TRACE(page);
    std::vector<std::string> paths;
    for (const RememberedFile& f : remembered_files(s, 1, page)) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a b.pdf", "a.pdf", "b.pdf", "c.pdf", "sub/a.pdf",
                                               "sub/c.pdf", "z.pdf"}));
  }
  // Index 2 is "b.pdf" in path order, the file whose state was stored twice.
  EXPECT_EQ(remembered_files(s, 1)[2].sha256, hash_of(3));
  EXPECT_EQ(remembered_files(s, 1)[2].size, 11);
}

TEST_F(FolderMemory, ARunsFilesAreRememberedUnderTheFirstFileOfEachContent) {
  {
    Session s = db_.get_session();
    save_run_intake(s, {1, 5, 0, 0, 0, true, true});
    // a.pdf and copy.pdf share content 1, so a.pdf, earlier in the batch, has to be the one its
    // content is remembered under.
    add_run_files(
        s, {run_file(1, 0, "a.pdf", 1), run_file(1, 1, "copy.pdf", 1), run_file(1, 2, "b.pdf", 2)});
    remember_run_files(s, {1, 5, 0, 0, 0, true, true});
    // A later run: b.pdf's content is remembered under b.pdf already.
    save_run_intake(s, {2, 5, 0, 0, 0, true, true});
    add_run_files(s, {run_file(2, 0, "b2.pdf", 2), run_file(2, 1, "c.pdf", 3)});
    remember_run_files(s, {2, 5, 0, 0, 0, true, true});
    s.commit();
  }
  Session s = db_.get_session(Access::Read);
  // Content 4 was never in a run, so three of the four hashes asked for come back.
  std::vector<FirstChecked> got =
      checked_contents(s, 5, {hash_of(1), hash_of(2), hash_of(3), hash_of(4)});
  // The lookup promises no order, so the results are sorted before they are compared by index.
  std::sort(got.begin(), got.end(),
            [](const FirstChecked& a, const FirstChecked& b) { return a.hash < b.hash; });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ((std::pair{got[0].path, got[0].job_run_id}), (std::pair{std::string("a.pdf"), 1L}));
  EXPECT_EQ((std::pair{got[1].path, got[1].job_run_id}), (std::pair{std::string("b.pdf"), 1L}));
  EXPECT_EQ((std::pair{got[2].path, got[2].job_run_id}), (std::pair{std::string("c.pdf"), 2L}));
  EXPECT_EQ(count_checked_contents(s, 5), 3);
  EXPECT_EQ(remembered_files(s, 5).size(), 5u) << "every file's state, copies included";
  EXPECT_TRUE(run_files(s, 1).empty() && run_files(s, 2).empty());
  EXPECT_TRUE(checked_contents(s, 6, {hash_of(1)}).empty()) << "memory is per folder";
}

TEST_F(FolderMemory, AsksForManyHashesInPages) {
  std::vector<std::string> asked;
  // Far more hashes than one page of a lookup holds. The stored contents 3, 777 and 1233 lie near
  // the start, in the middle and at the very end, so a page that is skipped or cut short shows as
  // a missing result.
  for (int n = 0; n < 1234; ++n) asked.push_back(hash_of(n));
  {
    Session s = db_.get_session();
    save_run_intake(s, {1, 5, 0, 0, 0, true, false});
    add_run_files(s, {run_file(1, 0, "a.pdf", 3), run_file(1, 1, "b.pdf", 777),
                      run_file(1, 2, "c.pdf", 1233)});
    remember_run_files(s, {1, 5, 0, 0, 0, true, false});
    // The same key twice within one call: the later entry must not displace the earlier one.
    remember_keys(s, 5, {{hash_of(1000), "a.pdf", 1}, {hash_of(1000), "later.pdf", 2}});
    s.commit();
  }
  Session s = db_.get_session(Access::Read);
  EXPECT_EQ(checked_contents(s, 5, asked).size(), 3u);
  const std::vector<FirstChecked> keys = checked_keys(s, 5, asked);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].path, "a.pdf") << "a key keeps its first file";
}

TEST_F(FolderMemory, ForgettingGoesPageByPageAndTouchesOneFolder) {
  {
    Session s = db_.get_session();
    for (std::int64_t folder : {5, 6}) {
      // Folder 5 gets run 50 and folder 6 run 60, with equal contents and keys, so only the folder
      // id tells their memories apart.
      const std::int64_t run = folder * 10;
      save_run_intake(s, {run, folder, 0, 0, 0, true, true});
      std::vector<RunFile> files;
      for (int n = 0; n < 5; ++n) files.push_back(run_file(run, n, std::to_string(n) + ".pdf", n));
      add_run_files(s, files);
      remember_run_files(s, {run, folder, 0, 0, 0, true, true});
      remember_keys(s, folder, {{hash_of(9), "0.pdf", run}});
    }
    s.commit();
  }
  int pages = 0;
  std::int64_t forgotten = 0;
  for (;;) {
    Session s = db_.get_session();
    // The page size applies to each memory table. The calls forget 2+2+1, then 2+2, then 1+1 rows,
    // which makes 11 in three pages, and the fourth call returns 0 and ends the loop.
    const std::int64_t n = forget_folder_memory_page(s, 5, 2);
    s.commit();
    if (n == 0) break;
    forgotten += n;
    ++pages;
  }
  EXPECT_EQ(forgotten, 11) << "5 files, 5 contents, 1 key";
  EXPECT_EQ(pages, 3);
  Session s = db_.get_session(Access::Read);
  EXPECT_EQ(count_checked_contents(s, 5), 0);
  EXPECT_TRUE(remembered_files(s, 5).empty());
  EXPECT_EQ(count_checked_contents(s, 6), 5);
  EXPECT_EQ(checked_keys(s, 6, {hash_of(9)}).size(), 1u);
}

TEST_F(FolderMemory, RunCountsJoinTheRunHistoryAndStaleFilesGo) {
  std::vector<JobRun> runs(3);
  {
    Session s = db_.get_session();
    // By reference, because insert_record writes the new row id back into the record and the ids
    // are used below.
    for (JobRun& r : runs) {
      r.watch_folder_id = 5;
      insert_record(s, r);
    }
    // Only this run leaves the "running" state, so only its file rows may be dropped.
    runs[0].status = "success";
    update_record(s, runs[0]);
    save_run_intake(s, {runs[0].id, 5, 4, 1, 2, true, true});
    save_run_intake(s, {runs[2].id, 5, 0, 3, 0, false, false});
    add_run_files(s, {run_file(runs[0].id, 0, "a.pdf", 1)});  // its batch never ended
    add_run_files(s, {run_file(runs[2].id, 0, "b.pdf", 2)});  // still running
    drop_stale_run_files(s, 5);
    s.commit();
  }
  Session s = db_.get_session(Access::Read);
  // Asked in reverse order. runs[1] has no counts and is left out, so got[1] belongs to runs[0].
  const std::vector<RunIntake> got = intakes_of_job_runs(s, {runs[2], runs[1], runs[0]});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].job_run_id, runs[2].id);
  Json shown = to_json(runs[0]);
  add_run_intake_members(shown, got[1]);
  EXPECT_EQ(shown["files_skipped"], 4);
  EXPECT_EQ(shown["files_not_ready"], 1);
  EXPECT_EQ(shown["files_duplicate"], 2);
  EXPECT_TRUE(run_files(s, runs[0].id).empty());
  EXPECT_EQ(run_files(s, runs[2].id).size(), 1u);
}

TEST_F(FolderMemory, LookupsFollowTheKeysHoweverLargeTheMemoryGrows) {
  {
    Session s = db_.get_session();
    // The tables have to exist before the statements below can be planned, and this write is what
    // creates them.
    save_folder_intake(s, {1, true, false, false, 1, true});
    s.commit();
  }
  // Every statement a run makes on the memory searches a key; none scans a table.
  const char* statements[] = {
      "SELECT path, size, mtime_ns, sha256 FROM watchfolder_file "
      "WHERE watch_folder_id = 1 AND (0 OR path > 'a') ORDER BY path LIMIT 50000",
      "SELECT sha256, first_path, job_run_id FROM watchfolder_content "
      "WHERE watch_folder_id = 1 AND sha256 IN ('a', 'b')",
      "SELECT key_sha256, first_path, job_run_id FROM watchfolder_key "
      "WHERE watch_folder_id = 1 AND key_sha256 IN ('a', 'b')",
      "SELECT job_run_id FROM jobrun_intake_file WHERE job_run_id = 1 ORDER BY seq",
      "DELETE FROM watchfolder_content WHERE watch_folder_id = 1 AND sha256 IN "
      "(SELECT sha256 FROM watchfolder_content WHERE watch_folder_id = 1 LIMIT 10)",
  };
  // A writing unit of work: the plan of a DELETE counts as a write.
  Session s = db_.get_session();
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    std::string plan;
    for (const SqlRow& row : s.query(std::string("EXPLAIN QUERY PLAN ") + sql)) {
      // Column 3 of SQLite's plan output is the text that describes the step.
      plan += std::get<std::string>(row.at(3)) + "\n";
    }
    // SQLite writes SCAN for a step that walks a whole table or index, and SEARCH for one that
    // goes through a key.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    EXPECT_NE(plan.find("SEARCH"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace norvex
