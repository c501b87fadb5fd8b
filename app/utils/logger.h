// Named loggers and their writers: the console and three files in the log
// folder ("norvex.log" size-rotated, "errors.log" and "validation.log" rotated
// daily). Every module takes its logger once, at file scope, by a name from
// the table in logger_names.h:
//
//   auto& logger = get_logger(logger_names::kScheduler);
//   logger.info("Job scheduler started");
//
// Messages are finished texts. Control characters in them are escaped on
// output, so a file name holding a line feed cannot forge a line.
// Thread-safe: any thread may log; each record is written as whole lines.
// All loggers share one set of writers, so every record reaches each file
// exactly once. Logging never throws and never stops the caller: a record
// that cannot be written is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "app/utils/json.h"
#include "app/utils/time_format.h"

namespace norvex {

// Where a logging call was made; the default argument of every call below.
#if defined(__cpp_lib_source_location)
using LogLocation = std::source_location;
#else
// Stand-in where the standard library has no std::source_location (clang 14
// with libstdc++ 12, the fuzz build): the same calls, from the compiler's
// builtins, whose function name is already the bare name.
class LogLocation {
 public:
  static constexpr LogLocation current(const char* file = __builtin_FILE(),
                                       const char* function = __builtin_FUNCTION(),
                                       unsigned line = __builtin_LINE()) noexcept {
    LogLocation loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

struct LogSettings {
  std::filesystem::path log_dir;  // created when logging is set up; empty: no log files
  bool console = true;            // also write INFO and above to standard output
};

// Sets up the log folder (missing parents created) and the writers. Called
// once at start-up, before the first record; records logged before it go to
// the console only. A later call replaces the writers (tests use this).
void configure_logging(const LogSettings& settings);
// The log folder set up by configure_logging (empty before).
std::filesystem::path log_dir();

// Size limit of "norvex.log": a line that would make the file reach it is
// written to a fresh file after the rotation.
inline constexpr std::uintmax_t kMainLogMaxBytes = 10485760;

class LogOperation;

class NorvexLogger {
 public:
  explicit NorvexLogger(std::string name);

  const std::string& name() const { return name_; }

  // Each call takes an optional context object, merged over the logger's own
  // (the call's entry wins); anything but an object counts as no context.
  void debug(std::string_view msg, const Json& context = Json(),
             LogLocation loc = LogLocation::current());
  void info(std::string_view msg, const Json& context = Json(),
            LogLocation loc = LogLocation::current());
  void warning(std::string_view msg, const Json& context = Json(),
               LogLocation loc = LogLocation::current());
  // With exc_info, called inside a catch block, the caught exception's trace
  // follows the line; outside any catch the flag has no effect.
  void error(std::string_view msg, bool exc_info = false, const Json& context = Json(),
             LogLocation loc = LogLocation::current());
  void critical(std::string_view msg, const Json& context = Json(),
                LogLocation loc = LogLocation::current());

  // Merges entries into the logger's shared context; returns *this.
  NorvexLogger& with_context(const Json& entries);
  void clear_context();

  // A timed scope for a piece of work; see LogOperation.
  [[nodiscard]] LogOperation operation(std::string operation_name, Json context = Json::object(),
                                       LogLocation loc = LogLocation::current());

  void log(LogLevel level, std::string_view msg, const Json& context, bool exc_info,
           LogLocation loc);

 private:
  std::string name_;
  bool in_validation_log_;  // lower-cased name holds "validator" or "worker"
  std::mutex mutex_;        // guards context_
  Json context_ = Json::object();
};

// The logger registered under `name`, created on first request (once, even
// when threads ask at the same moment). The reference stays valid for the
// life of the process.
NorvexLogger& get_logger(std::string_view name);

// Times a piece of work. On entry logs "Starting operation: {name}" with the
// context plus operation_id ("{name}_{epoch milliseconds}"); on normal exit
// "Completed operation: {name} in {s:.3f}s" with operation_id and
// duration_seconds added. When the work fails it logs ERROR
// "Failed operation: {name} after {s:.3f}s: {kind}: {message}" with the trace
// and lets the exception continue. The failing exception can only be named
// while it is being handled, so run the work through run(); a scope left by
// an exception without run() logs the failure with the kind "unknown".
class LogOperation {
 public:
  LogOperation(NorvexLogger& logger, std::string operation_name, Json context = Json::object(),
               LogLocation loc = LogLocation::current());
  ~LogOperation();
  LogOperation(const LogOperation&) = delete;
  LogOperation& operator=(const LogOperation&) = delete;

  const std::string& operation_id() const { return operation_id_; }

  // Calls work(); on an exception logs the failure and rethrows it.
  template <class F>
  decltype(auto) run(F&& work) {
    try {
      return std::forward<F>(work)();
    } catch (...) {  // edge of the timed operation: log it, then let it continue
      log_failure();
      throw;
    }
  }

 private:
  void log_failure();  // inside a catch block
  double elapsed_seconds() const;
  Json members(bool with_duration) const;

  NorvexLogger& logger_;
  std::string name_;
  Json context_;
  LogLocation loc_;
  std::string operation_id_;
  std::chrono::steady_clock::time_point start_;
  int uncaught_at_start_;
  bool failure_logged_ = false;
};

// "{kind}: {message}" of the exception being handled, with the kind
// demangled; "" outside a catch block.
std::string current_exception_description();
// The kind (demangled type name) of the exception being handled; "" outside
// a catch block.
std::string current_exception_kind();

// The bare name of a function from its compiler signature
// (std::source_location::function_name): "get_ruleset" for
// "norvex::Response norvex::get_ruleset(const norvex::Request&)"; a lambda
// gives the function that holds it.
std::string bare_function_name(std::string_view signature);

// ---- for tests only ----
struct LogTestHooks {
  std::function<TimePoint()> clock;                      // empty: the system clock
  std::function<void(std::string_view)> console;         // empty: standard output
  std::function<void(std::string_view)> standard_error;  // empty: standard error
};
// configure_logging with the clock, console and standard error replaced.
void configure_logging_for_testing(const LogSettings& settings, LogTestHooks hooks);
// Back to the state before configure_logging: console only, no log folder;
// the files are closed.
void reset_logging_for_testing();

// The version of fmt, which formats the log lines, e.g. "9.1.0".
std::string fmt_version();

}  // namespace norvex
