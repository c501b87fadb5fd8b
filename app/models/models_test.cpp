/*
 * Checks the record operations of the models against a real SQLite file, from the stored cell to
 * the JSON text. Records go in through insert_record, or through raw SQL where the test needs a
 * value that insert_record would not write, and come back through the typed queries or as bare
 * cells. The fixed wall-clock times of the small builders make stored and printed text comparable
 * character by character. Tests that look at a cell commit first, because the cell is read in a
 * session of its own. Expected ids follow from the empty tables each test starts with: the first
 * record inserted with id 0 gets 1.
 */
#include "app/models/models.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "tests/test_support.h"

namespace norvex {
namespace {

using testing::TempDir;

// Each test gets a fresh database file with the tables as the engine.
class Records : public ::testing::Test {
 protected:
  // The capture around the table creation keeps anything it prints out of the test report; the
  // captured text is dropped.
  void SetUp() override {
    db_.open("sqlite:///" + (dir_.path() / "norvex.db").string());
    ::testing::internal::CaptureStdout();
    create_db_and_tables(db_);
    ::testing::internal::GetCapturedStdout();
  }

  // The stored text of one cell, as another program reading the file sees it.
  SqlValue stored(const std::string& sql) {
    // Reads in a session of its own, so callers commit their writes first. Only the first cell of
    // the first row is returned, and the query has to yield a row.
    Session s = db_.get_session(Access::Read);
    return s.query(sql).at(0).at(0);
  }

  // Declared before db_ on purpose: members are destroyed in reverse order, so the database goes
  // first and the directory holding its file after it.
  TempDir dir_;
  Database db_;
};

// The last argument is in microseconds: 250000 is a quarter of a second and is stored as
// ".250000".
WallClock wall(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  return WallClock{y, mo, d, h, mi, s, us};
}

// The id stays 0, so insert_record chooses one unless the test sets it. ruleset_id 3 names no rule
// set in these tests, which the table accepts because the column is not a foreign key. created_at
// is fixed, as the default would be the current time.
WatchFolder invoices_folder() {
  WatchFolder w;
  w.name = "Invoices";
  w.input_path = "/data/in";
  w.output_path = "/data/out";
  w.ruleset_id = 3;
  w.created_at = wall(2024, 3, 5, 7, 8, 9);
  return w;
}

// Leaves the id at 0 and the status at its default "running"; a test that needs a finished run
// sets the status itself.
JobRun run_of(std::int64_t watch_folder_id, WallClock started_at) {
  JobRun j;
  j.watch_folder_id = watch_folder_id;
  j.started_at = started_at;
  return j;
}

TEST_F(Records, RulesetStoresBooleanAsNumberAndRulesAsJsonText) {
  Ruleset r;
  r.name = "Invoices";
  r.rules = Json::parse(R"({"fields": {"total": {"label": "Total"}}, "signed": true})");
  r.is_active = true;
  {
    Session s = db_.get_session();
    insert_record(s, r);
    s.commit();
  }
  // insert_record writes the assigned id back into the caller's record.
  EXPECT_EQ(r.id, 1);
  // std::get throws when the cell holds another type, so this line checks that the value is stored
  // as an integer as well as that it is 1.
  EXPECT_EQ(std::get<std::int64_t>(stored("SELECT is_active FROM ruleset")), 1);
  EXPECT_EQ(std::get<std::string>(stored("SELECT rules FROM ruleset")),
            R"({"fields":{"total":{"label":"Total"}},"signed":true})")
      << "member order kept";
  Session s = db_.get_session(Access::Read);
  const std::optional<Ruleset> back = find_record<Ruleset>(s, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(dump_json(to_json(*back)),
            R"({"id":1,"name":"Invoices","rules":{"fields":{"total":{"label":"Total"}},)"
            R"("signed":true},"is_active":true})");
}

TEST_F(Records, WatchFolderRoundTripsEveryColumnInItsStorageForm) {
  WatchFolder w = invoices_folder();
  w.schedule_times = "08:00, 17:30";
  w.processed_path = "/data/done";
  w.last_run = wall(2024, 3, 6, 23, 59, 58, 250000);
  w.files_processed_total = 12;
  {
    Session s = db_.get_session();
    insert_record(s, w);
    s.commit();
  }
  // The fraction is stored even when it is zero, while the JSON form further down leaves it out:
  // the same created_at ends in "07:08:09.000000" here and in "07:08:09" there.
  EXPECT_EQ(std::get<std::string>(stored("SELECT created_at FROM watchfolder")),
            "2024-03-05 07:08:09.000000")
      << "six fractional digits, blank between date and time";
  EXPECT_EQ(std::get<std::string>(stored("SELECT last_run FROM watchfolder")),
            "2024-03-06 23:59:58.250000");
  EXPECT_EQ(std::get<std::int64_t>(stored("SELECT move_processed FROM watchfolder")), 1);
  EXPECT_EQ(std::get<std::int64_t>(stored("SELECT delete_after FROM watchfolder")), 0);

  Session s = db_.get_session(Access::Read);
  const std::optional<WatchFolder> back = find_record<WatchFolder>(s, w.id);
  ASSERT_TRUE(back);
  // The comparison is on the whole text, so it fixes the order of the members too. The id is 1
  // because the run history is empty as well as the folder table.
  EXPECT_EQ(dump_json(to_json(*back)),
            R"({"id":1,"name":"Invoices","input_path":"/data/in","output_path":"/data/out",)"
            R"("ruleset_id":3,"schedule_times":"08:00, 17:30","move_processed":true,)"
            R"("processed_path":"/data/done","delete_after":false,"enabled":true,)"
            R"("last_run":"2024-03-06T23:59:58.250000","files_processed_total":12,)"
            R"("created_at":"2024-03-05T07:08:09"})");
}

TEST_F(Records, NewRecordsCarryTheCreationDefaults) {
  WatchFolder w;
  JobRun j;
  const Json folder = to_json(w);
  // Comparing with nullptr asks for a JSON null: an absent value stays a member of the object
  // instead of being left out, which the size checks of 13 confirm.
  EXPECT_EQ(folder["schedule_times"], nullptr);
  EXPECT_EQ(folder["move_processed"], true);
  EXPECT_EQ(folder["processed_path"], nullptr);
  EXPECT_EQ(folder["delete_after"], false);
  EXPECT_EQ(folder["enabled"], true);
  EXPECT_EQ(folder["last_run"], nullptr);
  EXPECT_EQ(folder["files_processed_total"], 0);
  EXPECT_EQ(folder.size(), 13u);
  const Json run = to_json(j);
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["completed_at"], nullptr);
  EXPECT_EQ(run["files_found"], 0);
  EXPECT_EQ(run["details"], nullptr);
  EXPECT_EQ(run.size(), 13u);
  EXPECT_EQ(w.created_at.year, utc_wall_clock(now()).year);
}

// Minutes since the epoch of a wall-clock reading, taken as if it were UTC.
std::int64_t minutes_of(const WallClock& w) {
  using namespace std::chrono;
  // Counts whole days first, so that readings on different dates can be subtracted. For 1970-01-02
  // 00:01 the day gives 1440 minutes and the result is 1441. Seconds are dropped.
  const sys_days day = year{w.year} / w.month / w.day;
  return duration_cast<minutes>(day.time_since_epoch()).count() + w.hour * 60 + w.minute;
}

// The computer's zone set to UTC+14 for one test: the two clocks then differ
// by fourteen hours, whatever the machine's own zone is.
class FarEastZone {
 public:
  FarEastZone() {
    const char* old = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    if (old) old_ = old;
    setenv("TZ", "XYZ-14", 1);  // POSIX form: XYZ is 14 hours ahead of UTC
    // TZ belongs to the whole process, and tzset makes the C library take up the new value.
    tzset();
  }
  // Runs however the test ends, so the later tests in this process see the zone they would have
  // seen without it.
  ~FarEastZone() {
    // An unset TZ and an empty one are different states; the optional keeps them apart, and a
    // variable that was not there is removed again.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(Records, WatchFolderTimesAreUtcAndRunTimesLocal) {
  // Has to stand before the two records: their default member initializers read the clock while
  // they are constructed.
  const FarEastZone zone;
  const WatchFolder w;
  const JobRun j;
  // The expected gap is 840 minutes. The tolerance of 1 covers a minute that turns between the two
  // clock readings: created_at 10:00:59 and started_at 00:01:00 of the next day give 841, since
  // minutes_of drops the seconds.
  EXPECT_NEAR(static_cast<double>(minutes_of(j.started_at) - minutes_of(w.created_at)), 14 * 60, 1)
      << "created_at in UTC, started_at in the computer's local time";
}

TEST_F(Records, JobRunDetailsReadAsNullWhetherSqlNullOrJsonNull) {
  {
    Session s = db_.get_session();
    // Raw SQL is needed here, as insert_record stores an absent value as SQL NULL and would never
    // produce the text null of the second row.
    const char* insert =
        "INSERT INTO jobrun (id, watch_folder_id, started_at, status, files_found, "
        "files_processed, files_succeeded, files_failed, details) "
        "VALUES (?, 1, '2024-01-02 03:04:05.000000', 'running', 0, 0, 0, 0, ?)";
    // std::monostate is bound as SQL NULL.
    s.execute(insert, {std::int64_t{1}, std::monostate{}});
    s.execute(insert, {std::int64_t{2}, std::string("null")});
    s.commit();
  }
  Session s = db_.get_session(Access::Read);
  for (std::int64_t id : {1, 2}) {
    SCOPED_TRACE(id);
    const std::optional<JobRun> run = find_record<JobRun>(s, id);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->details.has_value());
    EXPECT_EQ(to_json(*run)["details"], nullptr);
  }
}

TEST_F(Records, JobRunRoundTripsLocalTimesAndCounts) {
  // One microsecond checks the padding of the fraction: it must be stored as ".000001", not ".1".
  // The run also crosses the turn of the year, so the start and the end differ in every date part.
  JobRun j = run_of(4, wall(2024, 12, 31, 23, 0, 0, 1));
  j.completed_at = wall(2025, 1, 1, 0, 0, 5);
  j.status = "partial";
  j.pc_name = "desk-7";
  j.output_path = "/data/out";
  j.files_found = 3;
  j.files_processed = 3;
  j.files_succeeded = 2;
  j.files_failed = 1;
  {
    Session s = db_.get_session();
    insert_record(s, j);
    s.commit();
  }
  EXPECT_EQ(std::get<std::string>(stored("SELECT started_at FROM jobrun")),
            "2024-12-31 23:00:00.000001");
  Session s = db_.get_session(Access::Read);
  EXPECT_EQ(dump_json(to_json(*find_record<JobRun>(s, j.id))),
            R"({"id":1,"watch_folder_id":4,"started_at":"2024-12-31T23:00:00.000001",)"
            R"("completed_at":"2025-01-01T00:00:05","status":"partial","pc_name":"desk-7",)"
            R"("output_path":"/data/out","files_found":3,"files_processed":3,)"
            R"("files_succeeded":2,"files_failed":1,"error_message":null,"details":null})");
}

TEST_F(Records, StoredDateTimesWrittenByOthersAreRead) {
  {
    Session s = db_.get_session();
    // The optional columns are left out and so become NULL. The times are given as plain text, the
    // way another program might write them.
    const char* insert =
        "INSERT INTO watchfolder (id, name, input_path, output_path, ruleset_id, move_processed, "
        "delete_after, enabled, files_processed_total, created_at) "
        "VALUES (?, 'w', '/i', '/o', 1, 1, 0, 1, 0, ?)";
    s.execute(insert, {std::int64_t{1}, std::string("2024-03-05 07:08:09")});
    // SQLite takes any text in a DATETIME column, so this insert succeeds and the bad value shows
    // only when the row is read.
    s.execute(insert, {std::int64_t{2}, std::string("yesterday")});
    s.commit();
  }
  Session s = db_.get_session(Access::Read);
  EXPECT_EQ(to_json(*find_record<WatchFolder>(s, 1))["created_at"], "2024-03-05T07:08:09")
      << "no fraction is read as zero";
  // The error comes from the row being read: row 1 of the same table was read without trouble just
  // above.
  EXPECT_THROW(find_record<WatchFolder>(s, 2), DatabaseError) << "not a date-time";
}

TEST_F(Records, AllRecordsComeInIdOrderAndMissingIdsAreAbsent) {
  Session s = db_.get_session();
  // Inserted out of order with ids of their own, so the ascending result cannot simply be the
  // order of insertion.
  for (std::int64_t id : {3, 1, 2}) {
    User u;
    u.id = id;
    u.username = "u" + std::to_string(id);
    insert_record(s, u);
  }
  s.commit();
  std::vector<std::int64_t> ids;
  for (const User& u : all_records<User>(s)) ids.push_back(u.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(count_records<User>(s), 3);
  EXPECT_EQ(count_records<Ruleset>(s), 0);
  EXPECT_FALSE(find_record<User>(s, 4));
  // On insert, id 0 asks for a new id, so no user was stored under it.
  EXPECT_FALSE(find_record<User>(s, 0));
}

TEST_F(Records, IdOfTheDeletedMaximumIsGivenAgain) {
  Session s = db_.get_session();
  for (const char* name : {"a", "b", "c"}) {
    Ruleset r;
    r.name = name;
    insert_record(s, r);
  }
  // Rows 1, 2 and 3 exist. The first call removes row 3, and the second finds nothing to delete
  // and says so without throwing.
  EXPECT_TRUE(delete_record<Ruleset>(s, 3));
  EXPECT_FALSE(delete_record<Ruleset>(s, 3));
  Ruleset again;
  again.name = "d";
  insert_record(s, again);
  s.commit();
  // The largest remaining id is 2, so the new row gets 2 + 1 = 3.
  EXPECT_EQ(again.id, 3);
}

TEST_F(Records, InsertWithAnIdInUseFails) {
  Session s = db_.get_session();
  Ruleset r;
  r.name = "a";
  insert_record(s, r);
  Ruleset clash;
  // r.id was filled in by the insert above, so this asks for an id that is already taken, even
  // though the session has not been committed.
  clash.id = r.id;
  clash.name = "b";
  EXPECT_THROW(insert_record(s, clash), DatabaseError);
}

// A new watch folder must not take over the run history of a deleted one.
TEST_F(Records, NewWatchFolderIdIsNamedByNoRunRow) {
  struct Case {
    const char* why;
    std::vector<std::int64_t> folder_ids;   // watch folders present
    std::vector<std::int64_t> run_folders;  // watch_folder_id of each run row
    std::int64_t expected;
  };
  // Each expected id is the larger of the two maxima plus one. With folder 1 and runs of folders
  // 1, 2 and 2 that is max(1, 2) + 1 = 3; with folder 5 and runs of 1 and 2 it is 5 + 1 = 6. An
  // empty side counts as 0.
  const Case cases[] = {
      {"empty database", {}, {}, 1},
      {"runs of a deleted highest folder", {1}, {1, 2, 2}, 3},
      {"runs name a folder above every existing one", {1, 2}, {7}, 8},
      {"highest folder above every run", {5}, {1, 2}, 6},
      {"every folder deleted, runs left", {}, {4}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Session s = db_.get_session();
    // The cases share one database, so both tables are emptied first; a leftover row in either
    // would raise the next id.
    s.execute("DELETE FROM watchfolder");
    s.execute("DELETE FROM jobrun");
    for (std::int64_t id : c.folder_ids) {
      WatchFolder w = invoices_folder();
      w.id = id;
      insert_record(s, w);
    }
    for (std::int64_t folder : c.run_folders) {
      JobRun j = run_of(folder, wall(2024, 1, 1, 0, 0, 0));
      insert_record(s, j);
    }
    WatchFolder fresh = invoices_folder();
    insert_record(s, fresh);
    EXPECT_EQ(fresh.id, c.expected);
    // The purpose of the rule: under its new id the folder finds no earlier runs. The limit of -1
    // asks for all of them.
    EXPECT_TRUE(job_runs_of_watch_folder(s, fresh.id, -1).empty());
    s.commit();
  }
}

TEST_F(Records, WatchFolderCreatedWithItsOwnIdKeepsIt) {
  Session s = db_.get_session();
  // A run of folder 9 makes 10 the next id to be assigned, so an id of 2 or 0 afterwards shows
  // that nothing was assigned.
  JobRun j = run_of(9, wall(2024, 1, 1, 0, 0, 0));
  insert_record(s, j);
  WatchFolder named = invoices_folder();
  named.id = 2;
  insert_record(s, named);
  WatchFolder zero = invoices_folder();
  // With the default rule this record would get max(2, 9) + 1 = 10; AsGiven stores the 0 itself.
  insert_record(s, zero, WatchFolderId::AsGiven);
  s.commit();
  EXPECT_EQ(named.id, 2);
  EXPECT_EQ(zero.id, 0);
  EXPECT_TRUE(find_record<WatchFolder>(s, 2));
  EXPECT_TRUE(find_record<WatchFolder>(s, 0));
}

TEST_F(Records, UpdateWritesEveryColumnAndDeleteLeavesTheRuns) {
  Session s = db_.get_session();
  WatchFolder w = invoices_folder();
  insert_record(s, w);
  JobRun j = run_of(w.id, wall(2024, 1, 1, 0, 0, 0));
  insert_record(s, j);
  w.name = "Receipts";
  w.schedule_times = std::nullopt;
  w.enabled = false;
  // The whole row is written from the record, so a caller changing one field must start from a
  // complete record, or the other columns are overwritten with defaults.
  EXPECT_TRUE(update_record(s, w));
  s.commit();
  const WatchFolder back = *find_record<WatchFolder>(s, w.id);
  EXPECT_EQ(back.name, "Receipts");
  EXPECT_FALSE(back.enabled);
  EXPECT_TRUE(delete_record<WatchFolder>(s, w.id));
  s.commit();
  // Deleting a folder does not cascade to its runs, which is why next_watch_folder_id has to look
  // at the run history too.
  EXPECT_EQ(job_runs_of_watch_folder(s, w.id, -1).size(), 1u);
  WatchFolder gone = invoices_folder();
  gone.id = 99;
  // An update never inserts: for an id without a row it returns false.
  EXPECT_FALSE(update_record(s, gone));
}

TEST_F(Records, JobRunsOfAFolderComeNewestFirstWithinTheLimit) {
  {
    Session s = db_.get_session();
    // The runs get ids 1, 2 and 3 but start on 1, 3 and 2 May, so newest first means 2, 3, 1,
    // which is neither ascending nor descending id order.
    for (const WallClock& when :
         {wall(2024, 5, 1, 9, 0, 0), wall(2024, 5, 3, 9, 0, 0), wall(2024, 5, 2, 9, 0, 0, 500)}) {
      JobRun j = run_of(1, when);
      insert_record(s, j);
    }
    // The newest run of all, but of another folder: it would come first in the results if the
    // folder filter were missing.
    JobRun other = run_of(2, wall(2024, 6, 1, 0, 0, 0));
    insert_record(s, other);
    s.commit();
  }
  struct Case {
    const char* why;
    std::int64_t limit;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"limit below the count", 2, {2, 3}},
      {"zero gives none", 0, {}},
      {"negative gives every run", -1, {2, 3, 1}},
      {"limit above the count", 20, {2, 3, 1}},
  };
  Session s = db_.get_session(Access::Read);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::int64_t> ids;
    for (const JobRun& j : job_runs_of_watch_folder(s, 1, c.limit)) ids.push_back(j.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(Records, ActivationLeavesExactlyOneActive) {
  Session s = db_.get_session();
  for (int i = 0; i < 3; ++i) {
    Ruleset r;
    r.name = "r" + std::to_string(i);
    // The rule sets get ids 1, 2 and 3, and only the first starts out active.
    r.is_active = i == 0;  // as left by an earlier activation
    insert_record(s, r);
  }
  set_active_ruleset(s, 2);
  // The second activation has to clear the flag that the first one set on rule set 2, not only the
  // one present from the start.
  set_active_ruleset(s, 3);
  s.commit();
  std::vector<bool> active;
  for (const Ruleset& r : all_records<Ruleset>(s)) active.push_back(r.is_active);
  EXPECT_EQ(active, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(find_active_ruleset(s)->id, 3);
}

TEST_F(Records, LookupsByNameAreExact) {
  Session s = db_.get_session();
  Ruleset r;
  r.name = "Invoices";
  insert_record(s, r);
  User u;
  u.username = "Ann";
  insert_record(s, u);
  s.commit();
  EXPECT_TRUE(find_ruleset_by_name(s, "Invoices"));
  EXPECT_FALSE(find_ruleset_by_name(s, "invoices")) << "case-sensitive";
  EXPECT_FALSE(find_ruleset_by_name(s, "Invoices ")) << "untrimmed";
  EXPECT_TRUE(find_user_by_username(s, "Ann"));
  EXPECT_FALSE(find_user_by_username(s, "ann"));
  // The rule set above was inserted with is_active at its default of false, so there is none to
  // find.
  EXPECT_FALSE(find_active_ruleset(s));
}

TEST_F(Records, EnabledWatchFoldersSkipsDisabledOnes) {
  Session s = db_.get_session();
  for (bool enabled : {true, false, true}) {
    WatchFolder w = invoices_folder();
    w.enabled = enabled;
    insert_record(s, w);
  }
  s.commit();
  std::vector<std::int64_t> ids;
  for (const WatchFolder& w : enabled_watch_folders(s)) ids.push_back(w.id);
  // The folders get ids 1, 2 and 3, and the second is the disabled one.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3}));
}

// Eight threads make 25 updates of 2 files each, so the total must be 8 * 25 * 2 = 400. Reading
// the total and writing it back in separate steps could let two threads start from the same number
// and lose one addition.
TEST_F(Records, ConcurrentStatisticsUpdatesLoseNoIncrement) {
  {
    // The block ends this session before the threads start, so the folder is committed and no unit
    // of work of the main thread is open beside theirs.
    Session s = db_.get_session();
    WatchFolder w = invoices_folder();
    insert_record(s, w);
    s.commit();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 25; ++i) {
        // A new session for each increment, so that the threads' transactions interleave instead
        // of each thread doing its 25 updates in one.
        Session s = db_.get_session();
        add_files_processed(s, 1, 2, wall(2024, 1, 1, 0, 0, 0));
        s.commit();
      }
    });
  }
  // All threads must have finished before the total is read; destroying a thread that is still
  // joinable would also end the program.
  for (std::thread& t : threads) t.join();
  Session s = db_.get_session(Access::Read);
  const WatchFolder w = *find_record<WatchFolder>(s, 1);
  EXPECT_EQ(w.files_processed_total, 400);
  EXPECT_EQ(to_json(w)["last_run"], "2024-01-01T00:00:00");
}

TEST_F(Records, RunsLeftRunningAreClosedAsFailed) {
  Session s = db_.get_session();
  JobRun running = run_of(1, wall(2024, 1, 1, 0, 0, 0));
  insert_record(s, running);
  JobRun done = run_of(1, wall(2024, 1, 1, 0, 0, 0));
  done.status = "success";
  insert_record(s, done);
  // Two runs exist but only one is still "running", so the count is 1. The finished run keeps its
  // status, as the last check shows.
  EXPECT_EQ(fail_running_job_runs(s, "Interrupted", wall(2024, 1, 2, 8, 0, 0)), 1);
  s.commit();
  const JobRun closed = *find_record<JobRun>(s, running.id);
  EXPECT_EQ(closed.status, "failed");
  EXPECT_EQ(closed.error_message, "Interrupted");
  EXPECT_EQ(to_json(closed)["completed_at"], "2024-01-02T08:00:00");
  EXPECT_EQ(find_record<JobRun>(s, done.id)->status, "success");
}

}  // namespace
}  // namespace norvex

namespace norvex {
namespace {

// The verdict table appears only when the first counts are saved. Reading before that must give an
// empty list without failing and without creating the table, which the count of four tables after
// the read confirms.
TEST_F(Records, VerdictCountsGetATableOfTheirOwnOnFirstUse) {
  const auto tables = [this] {
    return std::get<std::int64_t>(
        stored("SELECT count(*) FROM sqlite_master WHERE type = 'table'"));
  };
  Session s = db_.get_session();
  JobRun first = run_of(1, wall(2024, 1, 1, 8, 0, 0));
  JobRun second = run_of(1, wall(2024, 1, 2, 8, 0, 0));
  insert_record(s, first);
  insert_record(s, second);
  // tables() looks through another session, so the writes are committed before it is called.
  s.commit();
  EXPECT_TRUE(verdicts_of_job_runs(s, {first, second}).empty());
  EXPECT_EQ(tables(), 4) << "no verdicts yet: the four tables only";

  save_job_run_verdicts(s, {second.id, 3, 1, 2});
  // The same run id as the line before: a second row for it would make the result below two
  // entries long.
  save_job_run_verdicts(s, {second.id, 4, 0, 2});  // replaces the run's counts
  s.commit();
  EXPECT_EQ(tables(), 5);
  // The first run has no counts and is left out rather than reported with zeros, so entries must
  // be matched to runs by job_run_id and not by position.
  const std::vector<JobRunVerdicts> got = verdicts_of_job_runs(s, {first, second});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].job_run_id, second.id);
  EXPECT_EQ(to_json(got[0]), Json::parse(R"({"pass": 4, "warn": 0, "fail": 2})"));
  // The run history itself is as it was.
  EXPECT_EQ(to_json(*find_record<JobRun>(s, second.id)), to_json(second));
}

}  // namespace
}  // namespace norvex
