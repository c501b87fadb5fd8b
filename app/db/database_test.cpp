/*
 * Checks the storage layer against real SQLite files, each test in temporary folders of its own.
 * It first covers where the database lies and how set-up reports its outcome, then the schema as
 * SQLite itself describes it, and last the units of work under rollback, failure and competing
 * threads. Most of the later tests get their file from fresh_database() and open their own
 * Database on the URL it returns. What was stored is usually read back through a second unit of
 * work, which sees only committed rows. Several concurrency tests depend on real sleeps and on the
 * 5 second lock wait, so their timings are part of what they check.
 */
#include "app/db/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "tests/test_support.h"

namespace norvex {
namespace {

using testing::TempDir;
using testing::write_file;

// The URL of a fresh database file with the tables.
std::string fresh_database(const TempDir& dir) {
  // The temporary path starts with a slash, so the URL gets four in a row: three from the prefix
  // and one from the path.
  const std::string url = "sqlite:///" + (dir.path() / "norvex.db").string();
  Database db(url);
  ::testing::internal::CaptureStdout();
  // Prints the line about the created file; the capture around the call swallows it, so that
  // callers can capture output of their own without finding it there.
  create_db_and_tables(db);
  ::testing::internal::GetCapturedStdout();
  // Only the URL outlives this function. The file stays as long as the caller's TempDir, which
  // must therefore outlive every Database opened on it.
  return url;
}

// Reads the first column of the first row. A query without rows throws from at(), and a value that
// is not an integer throws from std::get, so a wrong query ends the test instead of yielding 0.
std::int64_t integer_of(Session& s, const std::string& sql) {
  return std::get<std::int64_t>(s.query(sql).at(0).at(0));
}

// Each configuration gets an empty base folder of its own, so the data folder found at the end can
// only come from the call under test.
TEST(ResolveSqliteUrl, FallsBackToDataFolderForUnusableConfigurations) {
  struct Case {
    const char* why;
    const char* config;  // nullptr: no agent_config.json at all
  };
  const Case cases[] = {
      {"no configuration file", nullptr},
      {"database_url empty", R"({"database_url": ""})"},
      {"database_url null", R"({"database_url": null})"},
      {"database_url false", R"({"database_url": false})"},
      {"database_url missing", R"({"agent_name": "x"})"},
      {"a number is not a location", R"({"database_url": 5})"},
      {"top-level array, even one holding the member", R"([{"database_url": "sqlite:///x"}])"},
      {"not JSON at all", "database_url = sqlite:///x"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir base;
    // A null pointer means no file is written, while "" writes an empty one; the two cases reach
    // the fallback by different ways.
    if (c.config) write_file(base.path() / "agent" / "agent_config.json", c.config);
    const std::string url = resolve_sqlite_url(base.path());
    EXPECT_EQ(url, "sqlite:///" + base.path().string() + "/data/norvex.db");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(url.rfind("sqlite:////", 0), 0u) << "an absolute POSIX path gives four slashes";
    EXPECT_TRUE(std::filesystem::is_directory(base.path() / "data"));
  }
}

// The configured URL comes back as text: its folder need not exist, and the default folder must
// not appear as a side effect.
TEST(ResolveSqliteUrl, TakesConfiguredUrlWithoutCreatingDataFolder) {
  TempDir base;
  write_file(base.path() / "agent" / "agent_config.json",
             R"({"agent_name": "pc-1", "database_url": "sqlite:////srv/shared/norvex.db"})");
  EXPECT_EQ(resolve_sqlite_url(base.path()), "sqlite:////srv/shared/norvex.db");
  EXPECT_FALSE(std::filesystem::exists(base.path() / "data"));
}

TEST(ResolveSqliteUrl, RelativeBaseGivesAbsolutePath) {
  TempDir base;
  // The working directory belongs to the whole process, so it is put back before the expectation
  // runs and before the temporary folder goes away.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(base.path());
  const std::string url = resolve_sqlite_url(".");
  std::filesystem::current_path(previous);
  EXPECT_EQ(url, "sqlite:///" + base.path().string() + "/data/norvex.db");
}

TEST(InitializeStorage, PrintsItsLinesAndCreatesTheDefaultFile) {
  TempDir base;
  ::testing::internal::CaptureStdout();
  Database db;
  initialize_storage(db, base.path());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string db_path = base.path().string() + "/data/norvex.db";
  ASSERT_TRUE(std::filesystem::exists(db_path));
  // The size is read from the file after the call and must equal the printed one. In WAL mode new
  // pages first go to a separate log, so the two agree only if the tables have reached the main
  // file by the time the line is printed.
  EXPECT_EQ(out, "🔧 Auto-initializing database on import: sqlite:///" + db_path + "\n" +
                     "✓ Database file created: " + db_path + " (" +
                     std::to_string(std::filesystem::file_size(db_path)) + " bytes)\n" +
                     "✓ Database tables created successfully on import\n");
  EXPECT_EQ(db.url(), "sqlite:///" + db_path);
}

TEST(InitializeStorage, UsesTheDatabaseTheAgentConfigurationNames) {
  TempDir base;
  TempDir shared;
  const std::string db_path = (shared.path() / "agent.db").string();
  // The raw strings are joined around the path, which supplies the fourth slash itself; a path
  // holding a quote or backslash would break this JSON.
  write_file(base.path() / "agent" / "agent_config.json",
             R"({"database_url": "sqlite:///)" + db_path + R"("})");
  ::testing::internal::CaptureStdout();
  Database db;
  initialize_storage(db, base.path());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::filesystem::exists(db_path));
  EXPECT_FALSE(std::filesystem::exists(base.path() / "data"));
  Session s = db.get_session(Access::Read);
  // The tables must be in the configured file itself; its mere existence would not show that the
  // schema was created there.
  EXPECT_EQ(integer_of(s, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 4);
}

TEST(InitializeStorage, ReportsAnUnopenableDatabaseAndGoesOn) {
  TempDir base;
  write_file(base.path() / "agent" / "agent_config.json",
             R"({"database_url": "sqlite:////nonexistent-folder/norvex.db"})");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Database db;
  initialize_storage(db, base.path());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the opening line may reach standard output: neither the file line nor the success line
  // follows a failed opening.
  EXPECT_EQ(out,
            "🔧 Auto-initializing database on import: sqlite:////nonexistent-folder/norvex.db\n");
  // The failure and its trace go to standard error, the failure first.
  EXPECT_TRUE(
      err.starts_with("✗ Failed to auto-initialize database: unable to open database "
                      "file\n"))
      << err;
  EXPECT_NE(err.find("DatabaseError"), std::string::npos) << err;
  // The URL stays set although opening failed, and a new unit of work tries that same location and
  // throws again.
  EXPECT_EQ(db.url(), "sqlite:////nonexistent-folder/norvex.db");
  EXPECT_THROW(db.get_session(), DatabaseError) << "every unit of work fails afterwards";
}

TEST(GetSession, RefusesUrlsThatNameNoFile) {
  // Three ways to name no file: another scheme, the right prefix with an empty path, and a prefix
  // that is one slash short. Constructing the Database succeeds for each of them; the error comes
  // with the first unit of work.
  for (const char* url : {"postgresql://localhost/norvex", "sqlite:///", "sqlite://"}) {
    SCOPED_TRACE(url);
    Database db(url);
    EXPECT_THROW(db.get_session(), DatabaseError);
  }
}

TEST(CreateDbAndTables, CreatesExactlyTheFourTablesWithTheirColumns) {
  TempDir dir;
  Database db(fresh_database(dir));
  Session s = db.get_session(Access::Read);
  struct Column {
    const char* name;
    const char* type;
    bool not_null;
  };
  struct TableCase {
    const char* table;
    std::vector<Column> columns;
  };
  // Columns are listed in table order, since the rows are compared with them by position; adding
  // or moving a column in the schema means changing the same place here.
  const TableCase tables[] = {
      {"ruleset",
       {{"id", "INTEGER", true},
        {"name", "VARCHAR", true},
        {"rules", "JSON", false},
        {"is_active", "BOOLEAN", true}}},
      {"user", {{"id", "INTEGER", true}, {"username", "VARCHAR", true}}},
      {"watchfolder",
       {{"id", "INTEGER", true},
        {"name", "VARCHAR", true},
        {"input_path", "VARCHAR", true},
        {"output_path", "VARCHAR", true},
        {"ruleset_id", "INTEGER", true},
        {"schedule_times", "VARCHAR", false},
        {"move_processed", "BOOLEAN", true},
        {"processed_path", "VARCHAR", false},
        {"delete_after", "BOOLEAN", true},
        {"enabled", "BOOLEAN", true},
        {"last_run", "DATETIME", false},
        {"files_processed_total", "INTEGER", true},
        {"created_at", "DATETIME", true}}},
      {"jobrun",
       {{"id", "INTEGER", true},
        {"watch_folder_id", "INTEGER", true},
        {"started_at", "DATETIME", true},
        {"completed_at", "DATETIME", false},
        {"status", "VARCHAR", true},
        {"pc_name", "VARCHAR", false},
        {"output_path", "VARCHAR", false},
        {"files_found", "INTEGER", true},
        {"files_processed", "INTEGER", true},
        {"files_succeeded", "INTEGER", true},
        {"files_failed", "INTEGER", true},
        {"error_message", "VARCHAR", false},
        {"details", "JSON", false}}},
  };
  for (const TableCase& t : tables) {
    SCOPED_TRACE(t.table);
    const std::vector<SqlRow> info =
        s.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                {std::string(t.table)});
    // Stops the test on a different column count, as the loop below indexes both lists with the
    // same counter.
    ASSERT_EQ(info.size(), t.columns.size());
    for (std::size_t i = 0; i < info.size(); ++i) {
      SCOPED_TRACE(t.columns[i].name);
      EXPECT_EQ(std::get<std::string>(info[i][0]), t.columns[i].name);
      EXPECT_EQ(std::get<std::string>(info[i][1]), t.columns[i].type);
      EXPECT_EQ(std::get<std::int64_t>(info[i][2]), t.columns[i].not_null ? 1 : 0);
      EXPECT_TRUE(std::holds_alternative<std::monostate>(info[i][3])) << "no DEFAULT clause";
      // SQLite reports the column's position within the primary key, counted from 1, and 0 for
      // columns outside it. So 1 for the first column and 0 for the others means a key of one
      // column.
      EXPECT_EQ(std::get<std::int64_t>(info[i][4]), i == 0 ? 1 : 0) << "id is the only key";
    }
  }
  // An AUTOINCREMENT column would also raise this count, because SQLite then adds a bookkeeping
  // table of its own.
  EXPECT_EQ(integer_of(s, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 4);
  EXPECT_EQ(integer_of(s, "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%'"), 0)
      << "ids are plain row ids";
  // Searches the stored SQL text, so it would find both a UNIQUE constraint inside a table and a
  // separate unique index.
  EXPECT_EQ(integer_of(s, "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%UNIQUE%'"), 0);
}

TEST(CreateDbAndTables, CreatesThePlainIndexesAndTheDeclaredForeignKey) {
  TempDir dir;
  Database db(fresh_database(dir));
  Session s = db.get_session(Access::Read);
  // Yields one row per indexed column, not per index: an index over two columns would appear twice
  // and fail the size check below.
  const std::vector<SqlRow> indexes = s.query(
      "SELECT m.name, m.tbl_name, i.name, l.\"unique\" FROM sqlite_master m "
      "JOIN pragma_index_info(m.name) i JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
      "WHERE m.type = 'index' ORDER BY m.name");
  const std::vector<std::vector<std::string>> expected = {
      {"ix_jobrun_watch_folder_id", "jobrun", "watch_folder_id"},
      {"ix_ruleset_name", "ruleset", "name"},
      {"ix_user_username", "user", "username"},
      {"ix_watchfolder_name", "watchfolder", "name"},
  };
  ASSERT_EQ(indexes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::get<std::string>(indexes[i][0]), expected[i][0]);
    EXPECT_EQ(std::get<std::string>(indexes[i][1]), expected[i][1]);
    EXPECT_EQ(std::get<std::string>(indexes[i][2]), expected[i][2]);
    EXPECT_EQ(std::get<std::int64_t>(indexes[i][3]), 0) << "plain, not unique";
  }
  const std::vector<SqlRow> keys =
      s.query("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('jobrun')");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(std::get<std::string>(keys[0][0]), "watchfolder");
  EXPECT_EQ(std::get<std::string>(keys[0][1]), "watch_folder_id");
  EXPECT_EQ(std::get<std::string>(keys[0][2]), "id");
  Session pragmas = db.get_session();  // SQLite counts a PRAGMA as a possible write
  // This setting belongs to a connection, not to the file, so what is checked is how the engine
  // sets up the connections it hands out.
  EXPECT_EQ(integer_of(pragmas, "PRAGMA foreign_keys"), 0) << "declared, not enforced";
  // The journal mode, unlike the setting above, is stored in the database file and holds for later
  // connections too.
  EXPECT_EQ(std::get<std::string>(pragmas.query("PRAGMA journal_mode").at(0).at(0)), "wal");
}

TEST(CreateDbAndTables, SecondCallKeepsRowsAndSchemaAndPrintsTheLineAgain) {
  TempDir dir;
  Database db(fresh_database(dir));
  const std::string db_path = (dir.path() / "norvex.db").string();
  std::string schema_before;
  {
    Session s = db.get_session();
    s.execute("INSERT INTO user (username) VALUES (?)", {std::string("ann")});
    s.commit();
    // The commit ended the first transaction, so this query begins another, which takes the write
    // lock again. The block must close before create_db_and_tables() runs below, or that call
    // would wait for this unit of work and fail as locked.
    for (const SqlRow& r : s.query("SELECT sql FROM sqlite_master ORDER BY name")) {
      // Relies on every entry having SQL text. SQLite's automatic indexes, as made for a UNIQUE
      // constraint, have NULL there and would make std::get throw.
      schema_before += std::get<std::string>(r[0]) + "\n";
    }
  }
  ::testing::internal::CaptureStdout();
  create_db_and_tables(db);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "✓ Database file created: " + db_path + " (" +
                     std::to_string(std::filesystem::file_size(db_path)) + " bytes)\n");
  Session s = db.get_session(Access::Read);
  std::string schema_after;
  for (const SqlRow& r : s.query("SELECT sql FROM sqlite_master ORDER BY name")) {
    schema_after += std::get<std::string>(r[0]) + "\n";
  }
  EXPECT_EQ(schema_after, schema_before);
  EXPECT_EQ(integer_of(s, "SELECT count(*) FROM user"), 1);
}

TEST(Session, DiscardsWhatWasNotCommittedWhenTheScopeEnds) {
  TempDir dir;
  Database db(fresh_database(dir));
  {
    Session s = db.get_session();
    s.execute("INSERT INTO user (username) VALUES ('kept')");
    s.commit();
    // Begins a second transaction on the same unit of work; leaving the block without another
    // commit must drop this row and keep the first.
    s.execute("INSERT INTO user (username) VALUES ('discarded')");
  }
  Session s = db.get_session(Access::Read);
  const std::vector<SqlRow> rows = s.query("SELECT username FROM user");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "kept");
}

TEST(Session, BindsValuesAsDataNeverAsSql) {
  TempDir dir;
  Database db(fresh_database(dir));
  // Pasted into a quoted literal, this text would close the string and the statement and then drop
  // the table. Bound as a parameter, it must come back character for character.
  const std::string hostile = "x'); DROP TABLE user; --";
  Session s = db.get_session();
  s.execute("INSERT INTO user (username) VALUES (?)", {hostile});
  s.commit();
  EXPECT_EQ(std::get<std::string>(s.query("SELECT username FROM user").at(0).at(0)), hostile);
}

TEST(Session, ReaderIsNotBlockedByAnOpenWriter) {
  TempDir dir;
  Database db(fresh_database(dir));
  Session writer = db.get_session();
  // The insert stays uncommitted while both units of work are open. The reader must return at once
  // and count 0, the state before the writer's transaction.
  writer.execute("INSERT INTO user (username) VALUES ('pending')");
  Session reader = db.get_session(Access::Read);
  EXPECT_EQ(integer_of(reader, "SELECT count(*) FROM user"), 0);
}

// A writer whose first statement is a read must wait for the lock like any
// other writer: with a deferred BEGIN it would fail at once with "database is
// locked" when it tries to write.
TEST(Session, ReadThenWriteWaitsForTheOtherWriter) {
  TempDir dir;
  Database db(fresh_database(dir));
  {
    Session s = db.get_session();
    // The username column serves as a counter kept as text, starting at "0".
    s.execute("INSERT INTO user (id, username) VALUES (1, '0')");
    s.commit();
  }
  // A read, a pause and a write in one transaction. The lock is taken before the read, so no other
  // thread can read the old value in between.
  auto increment = [&db] {
    Session s = db.get_session();
    const std::string n =
        std::get<std::string>(s.query("SELECT username FROM user WHERE id = 1").at(0).at(0));
    // Widens the gap between read and write so that the four threads surely compete. Run one after
    // another they need about 200 ms, far below the 5 second wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.execute("UPDATE user SET username = ? WHERE id = 1", {std::to_string(std::stoi(n) + 1)});
    s.commit();
  };
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        // An exception leaving a thread function would end the whole process, so failures are
        // counted here and checked after the join.
        increment();
      } catch (const DatabaseError&) {
        ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Session s = db.get_session(Access::Read);
  // Four increments from 0 give 4; had two threads read the same value, one increment would vanish
  // and the result would be 3 or less.
  EXPECT_EQ(std::get<std::string>(s.query("SELECT username FROM user WHERE id = 1").at(0).at(0)),
            "4")
      << "no lost update";
}

TEST(Session, AWriterGivesUpWithTheBusyErrorAfterFiveSeconds) {
  TempDir dir;
  Database db(fresh_database(dir));
  // Declared outside the try block so that it keeps the lock until the test ends; the second
  // writer can never succeed by waiting longer.
  Session holder = db.get_session();
  holder.execute("INSERT INTO user (username) VALUES ('holder')");
  const auto start = std::chrono::steady_clock::now();
  try {
    Session writer = db.get_session();
    writer.execute("INSERT INTO user (username) VALUES ('writer')");
    ADD_FAILURE() << "the writer wrote while another held the lock";
  } catch (const DatabaseLockedError& e) {
    // The exact text matters as well as the type: it is SQLite's own message, handed on unchanged.
    EXPECT_STREQ(e.what(), "database is locked");
  }
  // Checks only the lower limit, that the writer waited its full time; an upper one would depend
  // on the load of the machine. The test therefore takes at least 5 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Another writer (the companion agent, say) that keeps the lock nearly all
// the time, letting go of it for about a millisecond between its transactions:
// a writer waiting for the lock must take it in one of those moments, not
// sleep through all of them until its 5 s are up.
TEST(Session, AWriterTakesTheLockInTheBriefMomentsItIsFree) {
  TempDir dir;
  Database db(fresh_database(dir));
  std::atomic<bool> holding{false};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    // A hundred rounds of about 100 ms make some 10 seconds, twice the writer's wait, so the
    // writer cannot pass just because the holder has finished. The flag ends the loop early once
    // the writer is through.
    for (int round = 0; round < 100 && !done; ++round) {
      Session s = db.get_session();
      s.execute("INSERT INTO user (username) VALUES ('holder')");
      // Set only after the insert, when the lock is surely held, so the main thread starts its
      // attempt against a busy database.
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s.commit();
      // A fresh unit of work holds no lock, since its transaction begins only with its first
      // statement.
      s = db.get_session();  // the lock is free until the next round's insert
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!holding) std::this_thread::yield();
  try {
    Session s = db.get_session();
    s.execute("INSERT INTO user (username) VALUES ('writer')");
    s.commit();
  } catch (const DatabaseError& e) {
    ADD_FAILURE() << "the writer never got the lock: " << e.what();
  }
  // Set whether the writer succeeded or failed, so that the join waits for the current round at
  // most and not for all hundred.
  done = true;
  holder.join();
}

TEST(WriteUntilUnlocked, RetriesOnlyWhileLockedAndWithinItsBound) {
  using std::chrono::milliseconds;
  struct Case {
    const char* why;
    int locked_tries;    // tries that fail locked before the write lands
    bool other_failure;  // the first try fails otherwise
    milliseconds give_up_after;
    int tries;                 // how often the write runs
    std::vector<long> pauses;  // announced before each retry, in ms
    bool throws_locked;
    bool throws_other;
  };
  // With a first pause of 20 ms and a longest of 50 ms, the pauses run 20, 40, 50, 50: the third
  // would double to 80 and is cut to 50. They are really slept, so the bounds are kept small.
  const Case cases[] = {
      {"lands at once", 0, false, milliseconds(10000), 1, {}, false, false},
      {"lands on the third try, the pause doubling",
       2,
       false,
       milliseconds(10000),
       3,
       {20, 40},
       false,
       false},
      {"the pause grows no longer than the longest",
       4,
       false,
       milliseconds(10000),
       5,
       {20, 40, 50, 50},
       false,
       false},
      // Tries at about 0, 20 and 60 ms; after the third, 60 + 50 passes 100.
      {"gives up when the next pause would pass the bound",
       100,
       false,
       milliseconds(100),
       3,
       {20, 40},
       true,
       false},
      {"another failure is thrown at once", 0, true, milliseconds(10000), 1, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int tries = 0;
    std::vector<long> pauses;
    std::vector<int> numbers;
    // Filled by position: first pause, longest pause, then the time after which to give up.
    const LockedRetry retry{milliseconds(20), milliseconds(50), c.give_up_after};
    auto write = [&] {
      ++tries;
      if (c.other_failure) throw DatabaseError("disk I/O error");
      // The counter has already been raised, so with 2 locked tries the runs numbered 1 and 2 fail
      // and the third one lands.
      if (tries <= c.locked_tries) throw DatabaseLockedError("database is locked");
    };
    auto on_retry = [&](int number, milliseconds pause, const DatabaseLockedError& e) {
      EXPECT_STREQ(e.what(), "database is locked");
      numbers.push_back(number);
      pauses.push_back(static_cast<long>(pause.count()));
    };
    bool locked = false, other = false;
    try {
      write_until_unlocked(write, retry, on_retry);
    } catch (const DatabaseLockedError&) {
      locked = true;
    } catch (const DatabaseError&) {
      other = true;
    }
    EXPECT_EQ(tries, c.tries);
    // One pause fewer than tries, also when giving up: the last failure is thrown without being
    // announced as a retry.
    EXPECT_EQ(pauses, c.pauses);
    // Retries are numbered from 1, so the first announced number belongs to the second run of the
    // write.
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
    EXPECT_EQ(locked, c.throws_locked);
    EXPECT_EQ(other, c.throws_other);
  }
}

TEST(Session, EightWritingThreadsLoseNoCommittedRow) {
  TempDir dir;
  Database db(fresh_database(dir));
  constexpr int kThreads = 8;
  constexpr int kRowsPerThread = 150;
  // Sized before the threads start, and each thread appends only to its own inner list, so no lock
  // is needed; the main thread reads the lists after the joins.
  std::vector<std::vector<std::int64_t>> committed(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; everything else
    // is shared by reference and lives until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRowsPerThread; ++i) {
        try {
          Session s = db.get_session();
          const std::string name = std::to_string(t) + ":" + std::to_string(i);
          s.execute("INSERT INTO user (username) VALUES (?)", {name});
          const std::int64_t id = s.last_insert_id();
          // Every third unit of work is abandoned: its row must not appear.
          if (i % 3 == 2) continue;
          s.commit();
          // Recorded only after the commit has returned, so the list holds just the ids that must
          // be found later. The id of an abandoned row may be given out again, as ids are plain
          // row ids.
          committed[t].push_back(id);
        } catch (const DatabaseError&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  Session s = db.get_session(Access::Read);
  std::map<std::int64_t, std::string> stored;
  for (const SqlRow& r : s.query("SELECT id, username FROM user")) {
    stored[std::get<std::int64_t>(r[0])] = std::get<std::string>(r[1]);
  }
  std::size_t expected_rows = 0;
  for (int t = 0; t < kThreads; ++t) {
    expected_rows += committed[t].size();
    for (std::int64_t id : committed[t]) {
      ASSERT_TRUE(stored.count(id)) << "committed row " << id << " is missing";
      // Names look like "3:17", thread before the colon and row after it. Comparing the part
      // before the colon shows that the id still belongs to the thread that committed it.
      EXPECT_EQ(stored[id].substr(0, stored[id].find(':')), std::to_string(t));
    }
  }
  // Of the 150 rows per thread, those with i = 2, 5, ... 149 are abandoned, which is 50; the other
  // 100 are committed, 800 over all eight threads.
  EXPECT_EQ(expected_rows, std::size_t{kThreads} * 100);
  // Every recorded id was found above, so equal counts leave no room for extra rows, nor for one
  // id recorded by two threads.
  EXPECT_EQ(stored.size(), expected_rows) << "no abandoned row was stored";
  EXPECT_EQ(std::get<std::string>(s.query("PRAGMA integrity_check").at(0).at(0)), "ok");
}

TEST(Session, FailedStatementLeavesNothingOfItsUnitOfWork) {
  TempDir dir;
  Database db(fresh_database(dir));
  {
    Session s = db.get_session();
    s.execute("INSERT INTO user (id, username) VALUES (1, 'first')");
    s.commit();
  }
  {
    Session s = db.get_session();
    s.execute("INSERT INTO user (id, username) VALUES (2, 'second')");
    // The clash on id 1 undoes only the failing statement; by default SQLite leaves the
    // transaction open with the second row in it. That row goes because the block ends without a
    // commit.
    EXPECT_THROW(s.execute("INSERT INTO user (id, username) VALUES (1, 'clash')"), DatabaseError);
  }
  Session s = db.get_session(Access::Read);
  EXPECT_EQ(integer_of(s, "SELECT count(*) FROM user"), 1);
}

}  // namespace
}  // namespace norvex
