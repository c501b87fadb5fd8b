// Named loggers and their writers: the console and three files in the log
// folder ("norvex.log" size-rotated, "errors.log" and "validation.log" rotated
// daily). Every module takes its logger once, at file scope:
//
//   auto& logger = get_logger("Scheduler");
//   logger.info("Job scheduler started");
//
// Messages are finished texts. Control characters in them are escaped on
// output, so a file name holding a line feed cannot forge a line.
// Thread-safe: any thread may log; each record is written as whole lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "app/utils/json.h"

namespace norvex {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

struct LogSettings {
  std::filesystem::path log_dir;  // created when logging is set up
  bool console = true;            // also write INFO and above to standard output
};

// Sets up the log folder and writers. Called once at start-up, before the
// first record; records logged before it go to the console only.
void configure_logging(const LogSettings& settings);
// The log folder set up by configure_logging (empty before).
std::filesystem::path log_dir();

class NorvexLogger {
 public:
  explicit NorvexLogger(std::string name);

  const std::string& name() const { return name_; }

  void debug(std::string_view msg, const Json& context = Json(),
             std::source_location loc = std::source_location::current());
  void info(std::string_view msg, const Json& context = Json(),
            std::source_location loc = std::source_location::current());
  void warning(std::string_view msg, const Json& context = Json(),
               std::source_location loc = std::source_location::current());
  // With exc_info, called inside a catch block, the caught exception's trace
  // follows the line; outside any catch the flag has no effect.
  void error(std::string_view msg, bool exc_info = false, const Json& context = Json(),
             std::source_location loc = std::source_location::current());
  void critical(std::string_view msg, const Json& context = Json(),
                std::source_location loc = std::source_location::current());

  // Merges entries into the logger's shared context; returns *this.
  NorvexLogger& with_context(const Json& entries);
  void clear_context();

  void log(LogLevel level, std::string_view msg, const Json& context, bool exc_info,
           std::source_location loc);

 private:
  std::string name_;
  std::mutex mutex_;  // guards context_
  Json context_ = Json::object();
};

// The logger registered under `name`, created on first request. The reference
// stays valid for the life of the process.
NorvexLogger& get_logger(std::string_view name);

// Times a piece of work: logs "Starting operation: {name}" on entry and
// "Completed operation: {name} in {s:.3f}s" on normal exit, or
// "Failed operation: ..." with the trace when unwinding by an exception.
class LogOperation {
 public:
  LogOperation(NorvexLogger& logger, std::string operation_name, Json context = Json::object());
  ~LogOperation();
  LogOperation(const LogOperation&) = delete;
  LogOperation& operator=(const LogOperation&) = delete;

  const std::string& operation_id() const { return operation_id_; }

 private:
  NorvexLogger& logger_;
  std::string name_;
  Json context_;
  std::string operation_id_;
  std::chrono::steady_clock::time_point start_;
  int uncaught_at_start_;
};

// "{kind}: {message}" of the exception being handled, with the kind
// demangled; "" outside a catch block.
std::string current_exception_description();
// The kind (demangled type name) of the exception being handled.
std::string current_exception_kind();

}  // namespace norvex
