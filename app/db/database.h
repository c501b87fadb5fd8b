// The storage layer: where the database file lies (`resolve_sqlite_url`), the
// service's handle on it (`Database`: the engine and its units of work,
// `get_session()`) and the schema (`create_db_and_tables()`). The service
// context (app/service_context.h) owns the one Database of the process; tests
// make their own.
//
// Only database.cpp sees SQLite. Statements are constant SQL text with `?`
// placeholders; every value travels as a bound parameter. The records and their
// queries live in app/models.
//
// A unit of work is used by one thread; any number of them may be open at once
// on any threads. SQLite's file lock orders writers: a writer waits up to
// 5 seconds for it, then its statement fails with DatabaseLockedError
// ("database is locked"); write_until_unlocked retries a write that must
// land. The database runs in WAL mode, so readers never wait for writers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvex {

// A failure of the database: it cannot be opened, written or read, or a
// writer gave up waiting for the lock. what() is SQLite's own message.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database stayed locked by another connection for the whole wait
// ("database is locked"): the same operation may succeed later.
class DatabaseLockedError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// ---- location ----

// The database URL for a service whose base folder is `base_dir`: the
// non-empty text member `database_url` of `base_dir`/agent/agent_config.json
// when that file parses as a JSON object holding one; otherwise
// "sqlite:///{absolute path of base_dir/data/norvex.db}", after creating the
// folder data/ (with parents). A missing or unreadable file, another top-level
// kind, and a database_url that is absent, null, false, "" or not text all
// give the default, without a message. Throws std::filesystem::filesystem_error
// when data/ cannot be created.
std::string resolve_sqlite_url(const std::filesystem::path& base_dir);

// The file path of a "sqlite:///" URL (the text after the prefix); "" for any
// other URL.
std::string sqlite_file_path(std::string_view url);

// ---- units of work ----

// A value bound to a statement or read from a column: NULL, an integer, a
// real or a text (blobs are read as text).
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

enum class Access {
  Write,  // transactions begin with BEGIN IMMEDIATE: the lock is taken (waiting
          // up to 5 s) before the first read, so read-then-write never fails at once
  Read,   // transactions begin with BEGIN: never waits for writers; must not write
};

class Database;

// One unit of work: a connection of the engine's and the transaction open on
// it. A transaction begins with the first statement after opening or after
// commit(); commit() makes it durable; leaving the scope rolls back whatever
// was not committed. Movable, not copyable; one thread at a time.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Runs one statement with `params` bound to its `?` placeholders in order
  // and returns its rows. Throws DatabaseError.
  std::vector<SqlRow> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs one statement that returns no rows; the number of rows it changed.
  // Throws DatabaseError.
  std::int64_t execute(std::string_view sql, const std::vector<SqlValue>& params = {});
  // The row id of the latest insert on this unit of work.
  std::int64_t last_insert_id() const;

  // Commits the open transaction (nothing to do when none is open). Throws
  // DatabaseError; the transaction is then rolled back when the scope ends.
  void commit();
  // Discards the open transaction (nothing to do when none is open).
  void rollback();

  struct Impl;

 private:
  friend class Database;
  friend void create_db_and_tables(Database&);  // checkpoints its connection after the commit
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The pool of connections to one database file (defined in database.cpp).
struct DatabaseEngine;

// The service's database: the URL it is opened on and the engine, a pool of
// connections, each used by one unit of work at a time. Thread-safe: any
// number of threads open units of work at once.
class Database {
 public:
  // Not set up: every unit of work fails with DatabaseError until open().
  Database();
  // The same as open(url) on a new Database.
  explicit Database(const std::string& url);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Points the engine at `url` (replacing any earlier engine; units of work
  // already open keep the old one). Opens nothing yet: a database that cannot
  // be opened fails at the first unit of work.
  void open(const std::string& url);

  // The URL (`SQLITE_URL`); "" before open().
  std::string url() const;

  // A new unit of work on the engine. Throws DatabaseError when the engine is
  // not set up or its database cannot be opened.
  Session get_session(Access access = Access::Write) const;

 private:
  std::shared_ptr<DatabaseEngine> engine_or_throw() const;

  mutable std::mutex mutex_;  // guards engine_
  std::shared_ptr<DatabaseEngine> engine_;
};

// The first initialisation of the storage layer, made once while the HTTP
// application is assembled: resolves the URL for `base_dir`, opens `db` on
// it, prints "🔧 Auto-initializing database on import: {url}", calls
// create_db_and_tables() and prints "✓ Database tables created successfully on
// import". A failure prints "✗ Failed to auto-initialize database: {e}" and
// its description to standard error, and returns: the service goes on, and
// every unit of work then fails with DatabaseError. Never throws.
void initialize_storage(Database& db, const std::filesystem::path& base_dir);

// Creates the tables ruleset, user, watchfolder and jobrun and their indexes
// where they do not exist yet, leaving existing tables and rows untouched,
// then prints "✓ Database file created: {db_path} ({size} bytes)" when the
// URL names a file that exists. Throws DatabaseError.
void create_db_and_tables(Database& db);

// Creates the table jobrun_verdict (the verdict counts of watch-folder runs
// whose rules ask for verdicts, beside the run history rather than in it)
// where it does not exist yet, in the unit of work given. Called by the first
// write of such counts, so that a database whose runs never had verdicts
// keeps its four tables. Throws DatabaseError.
void create_verdict_table(Session& session);

// ---- writes that must land ----

// How long a write that must land goes on asking while the database stays
// locked: after each locked try it pauses, first `first_pause`, then twice
// as long each time up to `longest_pause`, and gives up once `give_up_after`
// has passed since the first try.
struct LockedRetry {
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds longest_pause{30000};
  std::chrono::milliseconds give_up_after{5 * 60 * 1000};
};

// Runs `write` (a whole unit of work, committed inside) and runs it again,
// after a pause, each time it fails with DatabaseLockedError, until it
// lands or `retry` gives up. `on_retry(retry_number, pause, failure)` is
// called before each pause (for a log line). Throws the last
// DatabaseLockedError when giving up, and any other failure at once.
void write_until_unlocked(
    const std::function<void()>& write, const LockedRetry& retry,
    const std::function<void(int retry_number, std::chrono::milliseconds pause,
                             const DatabaseLockedError& failure)>& on_retry);

// The version of the SQLite library in use, e.g. "3.40.1".
std::string sqlite_version();

}  // namespace norvex
