#include "app/db/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/utils/json.h"
#include "app/utils/logger.h"

namespace norvex {
namespace {

constexpr std::string_view kFilePrefix = "sqlite:///";
constexpr std::chrono::seconds kBusyTimeout{5};
constexpr std::size_t kMaxIdleConnections = 16;

// The schema. Types, NOT NULL and the indexes are part of the file format that
// the companion agent shares; ids are row ids (no AUTOINCREMENT), so the id of
// a deleted maximum is given out again.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS ruleset (\n"
    "  id INTEGER NOT NULL,\n"
    "  name VARCHAR NOT NULL,\n"
    "  rules JSON,\n"
    "  is_active BOOLEAN NOT NULL,\n"
    "  PRIMARY KEY (id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS ix_ruleset_name ON ruleset (name)",
    "CREATE TABLE IF NOT EXISTS user (\n"
    "  id INTEGER NOT NULL,\n"
    "  username VARCHAR NOT NULL,\n"
    "  PRIMARY KEY (id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS ix_user_username ON user (username)",
    "CREATE TABLE IF NOT EXISTS watchfolder (\n"
    "  id INTEGER NOT NULL,\n"
    "  name VARCHAR NOT NULL,\n"
    "  input_path VARCHAR NOT NULL,\n"
    "  output_path VARCHAR NOT NULL,\n"
    "  ruleset_id INTEGER NOT NULL,\n"
    "  schedule_times VARCHAR,\n"
    "  move_processed BOOLEAN NOT NULL,\n"
    "  processed_path VARCHAR,\n"
    "  delete_after BOOLEAN NOT NULL,\n"
    "  enabled BOOLEAN NOT NULL,\n"
    "  last_run DATETIME,\n"
    "  files_processed_total INTEGER NOT NULL,\n"
    "  created_at DATETIME NOT NULL,\n"
    "  PRIMARY KEY (id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS ix_watchfolder_name ON watchfolder (name)",
    "CREATE TABLE IF NOT EXISTS jobrun (\n"
    "  id INTEGER NOT NULL,\n"
    "  watch_folder_id INTEGER NOT NULL,\n"
    "  started_at DATETIME NOT NULL,\n"
    "  completed_at DATETIME,\n"
    "  status VARCHAR NOT NULL,\n"
    "  pc_name VARCHAR,\n"
    "  output_path VARCHAR,\n"
    "  files_found INTEGER NOT NULL,\n"
    "  files_processed INTEGER NOT NULL,\n"
    "  files_succeeded INTEGER NOT NULL,\n"
    "  files_failed INTEGER NOT NULL,\n"
    "  error_message VARCHAR,\n"
    "  details JSON,\n"
    "  PRIMARY KEY (id),\n"
    "  FOREIGN KEY (watch_folder_id) REFERENCES watchfolder (id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS ix_jobrun_watch_folder_id ON jobrun (watch_folder_id)",
};

// Not among the four tables of the shared file format: made on first use.
constexpr const char* kVerdictSchema =
    "CREATE TABLE IF NOT EXISTS jobrun_verdict (\n"
    "  job_run_id INTEGER NOT NULL,\n"
    "  passed INTEGER NOT NULL,\n"
    "  warned INTEGER NOT NULL,\n"
    "  failed INTEGER NOT NULL,\n"
    "  PRIMARY KEY (job_run_id),\n"
    "  FOREIGN KEY (job_run_id) REFERENCES jobrun (id)\n"
    ")";

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Called by SQLite while another connection holds the lock it needs: asks
// again every millisecond, for up to kBusyTimeout in all. (SQLite's own busy
// timeout sleeps ever longer between tries, up to 100 ms, so under a steady
// stream of writers it could sleep through every moment the lock was free.)
int wait_for_lock(void*, int tries_so_far) {
  thread_local std::chrono::steady_clock::time_point first_try;
  const auto now = std::chrono::steady_clock::now();
  if (tries_so_far == 0) first_try = now;
  if (now - first_try >= kBusyTimeout) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

// Runs SQL text that takes no parameters and returns no rows we need.
int exec_plain(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

}  // namespace

// The engine: the URL and a pool of idle connections, each used by one unit
// of work at a time.
struct DatabaseEngine {
 public:
  explicit DatabaseEngine(std::string url) : url_(std::move(url)), path_(sqlite_file_path(url_)) {}

  const std::string& url() const { return url_; }

  // An idle connection, or a new one. Throws DatabaseError.
  Connection acquire() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        Connection c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return open();
  }

  // Takes back a connection with no open transaction.
  void release(Connection c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
  }

 private:
  Connection open() const {
    if (path_.empty()) throw DatabaseError("Unsupported database URL: " + url_);
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path_.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) {
      throw DatabaseError(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    }
    sqlite3_busy_handler(db.get(), wait_for_lock, nullptr);
    // The foreign key of jobrun is declared for readers of the schema only:
    // run rows outlive their watch folder.
    exec_plain(db.get(), "PRAGMA foreign_keys = OFF");
    // WAL lets readers go on while a writer holds the lock. It is a property
    // of the file, kept once set; a file that cannot take it (read-only) is
    // used in its own journal mode.
    exec_plain(db.get(), "PRAGMA journal_mode = WAL");
    return db;
  }

  std::string url_;
  std::string path_;
  std::mutex mutex_;  // guards idle_
  std::vector<Connection> idle_;
};

namespace {

std::optional<std::string> configured_sqlite_url(const std::filesystem::path& base_dir) {
  std::ifstream in(base_dir / "agent" / "agent_config.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::optional<Json> config = parse_json_bounded(text.str());
  if (!config || !config->is_object()) return std::nullopt;
  const Json& url = member_or_null(*config, "database_url");
  if (!url.is_string() || url.get_ref<const std::string&>().empty()) return std::nullopt;
  return url.get<std::string>();
}

std::filesystem::path default_data_dir(const std::filesystem::path& base_dir) {
  return std::filesystem::absolute(base_dir / "data").lexically_normal();
}

std::string default_sqlite_url(const std::filesystem::path& base_dir) {
  return std::string(kFilePrefix) + (default_data_dir(base_dir) / "norvex.db").string();
}

}  // namespace

// ---- Session ----

struct Session::Impl {
  std::shared_ptr<DatabaseEngine> engine;
  Connection db;
  Access access = Access::Write;
  bool in_transaction = false;  // a BEGIN of ours awaits COMMIT or ROLLBACK

  [[noreturn]] void fail() const {
    const int code = sqlite3_errcode(db.get()) & 0xFF;  // the primary result code
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      throw DatabaseLockedError(sqlite3_errmsg(db.get()));
    }
    throw DatabaseError(sqlite3_errmsg(db.get()));
  }

  void begin_if_needed() {
    if (in_transaction) {
      // SQLite rolls a transaction back by itself after some failures (a full
      // disk, for one); going on would commit only the later half.
      if (sqlite3_get_autocommit(db.get())) {
        throw DatabaseError("The transaction was rolled back after an earlier failure");
      }
      return;
    }
    const char* begin = access == Access::Write ? "BEGIN IMMEDIATE" : "BEGIN";
    if (exec_plain(db.get(), begin) != SQLITE_OK) fail();
    in_transaction = true;
  }

  Statement prepare(std::string_view sql, const std::vector<SqlValue>& params) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      fail();
    }
    Statement stmt(raw);
    assert(stmt && "empty SQL text");
    assert((access == Access::Write || sqlite3_stmt_readonly(stmt.get())) &&
           "a read-only unit of work must not write");
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt.get())) {
      throw DatabaseError("Wrong number of parameters for: " + std::string(sql));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(stmt.get(), at, *n);
      } else if (const auto* d = std::get_if<double>(&params[i])) {
        rc = sqlite3_bind_double(stmt.get(), at, *d);
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        rc = sqlite3_bind_text64(stmt.get(), at, s->data(), s->size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(stmt.get(), at);
      }
      if (rc != SQLITE_OK) fail();
    }
    return stmt;
  }

  std::vector<SqlRow> run(std::string_view sql, const std::vector<SqlValue>& params) {
    begin_if_needed();
    Statement stmt = prepare(sql, params);
    std::vector<SqlRow> rows;
    const int columns = sqlite3_column_count(stmt.get());
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail();
      SqlRow row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(stmt.get(), c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt.get(), c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(stmt.get(), c));
            break;
          case SQLITE_NULL:
            row.emplace_back(std::monostate{});
            break;
          default: {
            const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt.get(), c));
            const int size = sqlite3_column_bytes(stmt.get(), c);
            row.emplace_back(text ? std::string(text, static_cast<std::size_t>(size))
                                  : std::string());
          }
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void rollback() noexcept {
    if (!in_transaction) return;
    in_transaction = false;
    if (!sqlite3_get_autocommit(db.get())) exec_plain(db.get(), "ROLLBACK");
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    Session discarded(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Session::~Session() {
  if (!impl_) return;
  impl_->rollback();
  // A connection still inside a transaction (its ROLLBACK failed) is closed,
  // not handed to the next unit of work.
  if (impl_->db && sqlite3_get_autocommit(impl_->db.get())) {
    impl_->engine->release(std::move(impl_->db));
  }
}

std::vector<SqlRow> Session::query(std::string_view sql, const std::vector<SqlValue>& params) {
  return impl_->run(sql, params);
}

std::int64_t Session::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  impl_->run(sql, params);
  return sqlite3_changes64(impl_->db.get());
}

std::int64_t Session::last_insert_id() const { return sqlite3_last_insert_rowid(impl_->db.get()); }

void Session::commit() {
  if (!impl_->in_transaction) return;
  if (sqlite3_get_autocommit(impl_->db.get())) {
    impl_->in_transaction = false;
    throw DatabaseError("The transaction was rolled back after an earlier failure");
  }
  if (exec_plain(impl_->db.get(), "COMMIT") != SQLITE_OK) impl_->fail();
  impl_->in_transaction = false;
}

void Session::rollback() { impl_->rollback(); }

// ---- Database ----

Database::Database() = default;
Database::Database(const std::string& url) { open(url); }
Database::~Database() = default;

std::shared_ptr<DatabaseEngine> Database::engine_or_throw() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!engine_) throw DatabaseError("The database is not configured");
  return engine_;
}

void Database::open(const std::string& url) {
  auto engine = std::make_shared<DatabaseEngine>(url);
  std::lock_guard<std::mutex> lock(mutex_);
  engine_ = std::move(engine);
}

std::string Database::url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_ ? engine_->url() : std::string();
}

Session Database::get_session(Access access) const {
  auto impl = std::make_unique<Session::Impl>();
  impl->engine = engine_or_throw();
  impl->db = impl->engine->acquire();
  impl->access = access;
  return Session(std::move(impl));
}

// ---- location and engine ----

std::string resolve_sqlite_url(const std::filesystem::path& base_dir) {
  if (std::optional<std::string> configured = configured_sqlite_url(base_dir)) return *configured;
  std::filesystem::create_directories(default_data_dir(base_dir));
  return default_sqlite_url(base_dir);
}

std::string sqlite_file_path(std::string_view url) {
  if (url.substr(0, kFilePrefix.size()) != kFilePrefix) return "";
  return std::string(url.substr(kFilePrefix.size()));
}

void create_db_and_tables(Database& db) {
  const std::string url = db.url();
  {
    Session session = db.get_session(Access::Write);
    for (const char* statement : kSchema) session.execute(statement);
    session.commit();
    // Move the new pages from the write-ahead log into the file, so that its
    // size below is the size of what it holds.
    sqlite3_wal_checkpoint_v2(session.impl_->db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                              nullptr);
  }
  const std::string db_path = sqlite_file_path(url);
  std::error_code ec;
  if (db_path.empty() || !std::filesystem::is_regular_file(db_path, ec)) return;
  const std::uintmax_t size = std::filesystem::file_size(db_path, ec);
  if (ec) return;
  print_line("✓ Database file created: " + db_path + " (" + std::to_string(size) + " bytes)");
}

void create_verdict_table(Session& session) { session.execute(kVerdictSchema); }

void initialize_storage(Database& db, const std::filesystem::path& base_dir) {
  const std::optional<std::string> configured = configured_sqlite_url(base_dir);
  const std::string url = configured ? *configured : default_sqlite_url(base_dir);
  db.open(url);
  print_line("🔧 Auto-initializing database on import: " + url);
  try {
    if (!configured) std::filesystem::create_directories(default_data_dir(base_dir));
    create_db_and_tables(db);
    print_line("✓ Database tables created successfully on import");
  } catch (const std::exception& e) {
    // Edge of start-up: the service runs on without a database; every unit of
    // work then fails on its own.
    // The failure and its trace go to standard error, in that order.
    std::fflush(stdout);
    const std::string report = std::string("✗ Failed to auto-initialize database: ") + e.what() +
                               "\n" + current_exception_description() + "\n";
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
  }
}

void write_until_unlocked(const std::function<void()>& write, const LockedRetry& retry,
                          const std::function<void(int, std::chrono::milliseconds,
                                                   const DatabaseLockedError&)>& on_retry) {
  const auto first_try = std::chrono::steady_clock::now();
  std::chrono::milliseconds pause = retry.first_pause;
  for (int retry_number = 1;; ++retry_number) {
    try {
      write();
      return;
    } catch (const DatabaseLockedError& locked) {
      const auto waited = std::chrono::steady_clock::now() - first_try;
      if (waited + pause > retry.give_up_after) throw;
      if (on_retry) on_retry(retry_number, pause, locked);
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, retry.longest_pause);
    }
  }
}

std::string sqlite_version() { return sqlite3_libversion(); }

}  // namespace norvex
