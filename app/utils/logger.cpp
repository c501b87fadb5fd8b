#include "app/utils/logger.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define NORVEX_HAVE_CXXABI 1
#endif

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/utils/text.h"

namespace norvex {
namespace fs = std::filesystem;

namespace {

constexpr int kMainLogBackups = 10;
constexpr int kErrorLogDays = 30;
constexpr int kValidationLogDays = 7;
constexpr const char* kRotationWarning =
    "[WARNING] Log rotation skipped (file in use). Continuing with current file.\n";

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARNING";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Critical:
      return "CRITICAL";
  }
  return "INFO";
}

using TextSink = std::function<void(std::string_view)>;

void write_to_stream(std::FILE* stream, std::string_view text) {
  if (stream == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Warns on standard error at the first failed rotation of a streak; a
// successful rotation ends the streak.
class RotationStreak {
 public:
  explicit RotationStreak(TextSink standard_error) : standard_error_(std::move(standard_error)) {}
  void failed() {
    if (failing_) return;
    failing_ = true;
    if (standard_error_) {
      standard_error_(kRotationWarning);
    } else {
      write_to_stream(stderr, kRotationWarning);
    }
  }
  void succeeded() { failing_ = false; }

 private:
  TextSink standard_error_;
  bool failing_ = false;
};

// The lock of a log writer, held for one write and flush of a line. Every
// worker logs through the same writers, so it is often found taken; a thread
// that finds it taken spins a little before it sleeps (glibc's adaptive
// mutex), as being put to sleep and woken costs more than the write waited for.
class WriterLock {
 public:
  WriterLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~WriterLock() { pthread_mutex_destroy(&mutex_); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_{};
};

// One log file opened for appending; it knows its size. Not thread-safe: its
// writer holds the lock.
class LogFile {
 public:
  explicit LogFile(fs::path path) : path_(std::move(path)) {}

  const fs::path& path() const { return path_; }
  bool is_open() const { return out_.is_open(); }
  std::uintmax_t size() const { return size_; }

  // Opens (creating when missing) and continues the file; false when it
  // cannot be opened.
  bool open() {
    close();
    out_.open(path_, std::ios::binary | std::ios::app);
    if (!out_.is_open()) return false;
    std::error_code ec;
    const std::uintmax_t existing = fs::file_size(path_, ec);
    size_ = ec ? 0 : existing;
    return true;
  }
  void close() {
    if (out_.is_open()) out_.close();
    out_.clear();
    size_ = 0;
  }
  // Writes and flushes; on failure the text is lost and the next write tries
  // again.
  void write(std::string_view text) {
    if (!is_open() && !open()) return;
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
    if (out_.good()) {
      size_ += text.size();
    } else {
      close();  // reopened at the next record
    }
  }

 private:
  fs::path path_;
  std::ofstream out_;
  std::uintmax_t size_ = 0;
};

fs::path numbered(const fs::path& base, int n) {
  fs::path p = base;
  p += "." + std::to_string(n);
  return p;
}

// "norvex.log": moved aside to norvex.log.1 (older copies moving up, the
// eleventh deleted) before a line that would make it reach the size limit.
class SizeRotatingWriter {
 public:
  SizeRotatingWriter(fs::path path, std::uintmax_t max_bytes, TextSink standard_error)
      : file_(std::move(path)), max_bytes_(max_bytes), streak_(std::move(standard_error)) {
    file_.open();
  }

  void write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!file_.is_open()) file_.open();
    // An empty file is never rotated: a line longer than the limit goes in whole.
    if (file_.is_open() && file_.size() > 0 && file_.size() + text.size() >= max_bytes_) {
      rotate();
    }
    file_.write(text);
  }

 private:
  void rotate() {
    if (move_aside()) {
      streak_.succeeded();
    } else {
      streak_.failed();  // writing goes on in the current file
    }
    file_.open();
  }

  // Moves the copies up into the first free number (only when all ten are
  // taken is the oldest deleted), then the file to norvex.log.1. Stops at the
  // first step that fails, so a failing rotation retried at every record
  // loses no copy.
  bool move_aside() {
    const fs::path& base = file_.path();
    file_.close();
    std::error_code ec;
    int free_slot = 1;
    while (free_slot <= kMainLogBackups && fs::exists(numbered(base, free_slot), ec)) ++free_slot;
    if (free_slot > kMainLogBackups) {
      if (!fs::remove(numbered(base, kMainLogBackups), ec) || ec) return false;
      free_slot = kMainLogBackups;
    }
    for (int n = free_slot - 1; n >= 1; --n) {
      fs::rename(numbered(base, n), numbered(base, n + 1), ec);
      if (ec) return false;
    }
    fs::rename(base, numbered(base, 1), ec);
    return !ec;
  }

  WriterLock mutex_;  // guards file_, streak_
  LogFile file_;
  const std::uintmax_t max_bytes_;
  RotationStreak streak_;
};

struct LocalDay {
  int year = 1970, month = 1, day = 1;
};

LocalDay local_day(TimePoint t) {
  const WallClock w = local_wall_clock(t);
  return LocalDay{w.year, w.month, w.day};
}

// Local midnight at the start of the day after `d`.
TimePoint midnight_after(LocalDay d) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day + 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string day_text(LocalDay d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

bool is_day_suffix(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::optional<TimePoint> modification_time(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::file_clock::to_sys(t));
}

// SafeTimedRotatingFileHandler: "errors.log" and "validation.log". Before the
// first record of a later local day the file is moved to NAME.YYYY-MM-DD (the
// day it covered); a move that fails leaves it in place, writing goes on, and
// the move is tried again at the next record.
class DailyRotatingWriter {
 public:
  DailyRotatingWriter(fs::path path, int days_kept, TimePoint now, TextSink standard_error)
      : file_(std::move(path)), days_kept_(days_kept), streak_(std::move(standard_error)) {
    // A file left from an earlier run covers the day it was last written.
    start_period(local_day(modification_time(file_.path()).value_or(now)));
    file_.open();
  }

  void write(std::string_view text, TimePoint now) {
    std::lock_guard lock(mutex_);
    if (now >= rollover_at_) rotate(now);
    file_.write(text);
  }

 private:
  void start_period(LocalDay day) {
    period_ = day;
    rollover_at_ = midnight_after(day);
  }

  void rotate(TimePoint now) {
    const fs::path& base = file_.path();
    fs::path dated = base;
    dated += "." + day_text(period_);
    file_.close();
    std::error_code ec;
    if (fs::exists(base, ec)) fs::rename(base, dated, ec);
    if (ec) {
      streak_.failed();
      file_.open();
      return;
    }
    streak_.succeeded();
    delete_old_days();
    start_period(local_day(now));
    file_.open();
  }

  void delete_old_days() {
    const fs::path& base = file_.path();
    const std::string prefix = base.filename().string() + ".";
    std::vector<fs::path> dated;
    std::error_code ec;
    for (fs::directory_iterator it(base.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() == prefix.size() + 10 && name.starts_with(prefix) &&
          is_day_suffix(std::string_view(name).substr(prefix.size())) && it->is_regular_file(ec)) {
        dated.push_back(it->path());
      }
    }
    if (dated.size() <= static_cast<std::size_t>(days_kept_)) return;
    std::sort(dated.begin(), dated.end());  // oldest first: the dates sort as text
    for (std::size_t i = 0; i + days_kept_ < dated.size(); ++i) fs::remove(dated[i], ec);
  }

  WriterLock mutex_;  // guards everything below
  LogFile file_;
  const int days_kept_;
  RotationStreak streak_;
  LocalDay period_;
  TimePoint rollover_at_;
};

class ConsoleWriter {
 public:
  explicit ConsoleWriter(TextSink sink) : sink_(std::move(sink)) {}
  void write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (sink_) {
      sink_(text);
    } else {
      write_to_stream(stdout, text);
    }
  }

 private:
  WriterLock mutex_;  // orders whole lines on the console
  TextSink sink_;
};

// The console's local date and time of a line, to the second. Lines come
// many to the second: the text is kept per thread for its second and for the
// time zone the C library has set (tzset).
const std::string& console_time(TimePoint t) {
  struct Kept {
    std::chrono::sys_seconds second = std::chrono::sys_seconds::min();
    long zone = 0;
    int daylight = 0;
    const char* names[2] = {nullptr, nullptr};
    std::string text;
  };
  thread_local Kept kept;
  const auto second = std::chrono::floor<std::chrono::seconds>(t);
  if (second != kept.second || kept.zone != timezone || kept.daylight != daylight ||
      kept.names[0] != tzname[0] || kept.names[1] != tzname[1]) {
    kept.text = format_local(t, "%Y-%m-%d %H:%M:%S");
    kept.second = second;
    kept.zone = timezone;
    kept.daylight = daylight;
    kept.names[0] = tzname[0];
    kept.names[1] = tzname[1];
  }
  return kept.text;
}

// The one set of writers every logger writes through.
struct Writers {
  fs::path dir;
  std::function<TimePoint()> clock;
  std::unique_ptr<ConsoleWriter> console;  // null: no console
  std::unique_ptr<SizeRotatingWriter> main_log;
  std::unique_ptr<DailyRotatingWriter> error_log;
  std::unique_ptr<DailyRotatingWriter> validation_log;
};

struct LogState {
  std::mutex mutex;  // guards writers (the pointer; each writer locks itself)
  std::shared_ptr<const Writers> writers;
};

std::shared_ptr<const Writers> console_only() {
  auto w = std::make_shared<Writers>();
  w->clock = [] { return now(); };
  w->console = std::make_unique<ConsoleWriter>(nullptr);
  return w;
}

// Never destroyed: loggers held at file scope may log while the process exits.
LogState& state() {
  static LogState* s = [] {
    auto* fresh = new LogState;
    fresh->writers = console_only();
    return fresh;
  }();
  return *s;
}

std::shared_ptr<const Writers> current_writers() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return s.writers;
}

void install(std::shared_ptr<const Writers> writers) {
  std::shared_ptr<const Writers> old;
  {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    old = std::exchange(s.writers, std::move(writers));
  }
  // `old` closes its files here, after the last record that still holds it.
}

void set_up(const LogSettings& settings, LogTestHooks hooks) {
  auto w = std::make_shared<Writers>();
  w->dir = settings.log_dir;
  w->clock =
      hooks.clock ? std::move(hooks.clock) : std::function<TimePoint()>([] { return now(); });
  if (settings.console) w->console = std::make_unique<ConsoleWriter>(std::move(hooks.console));
  if (settings.log_dir.empty()) {
    install(std::move(w));
    return;
  }
  std::error_code ec;
  fs::create_directories(settings.log_dir, ec);
  const TimePoint start = w->clock();
  w->main_log = std::make_unique<SizeRotatingWriter>(settings.log_dir / "norvex.log",
                                                     kMainLogMaxBytes, hooks.standard_error);
  w->error_log = std::make_unique<DailyRotatingWriter>(settings.log_dir / "errors.log",
                                                       kErrorLogDays, start, hooks.standard_error);
  w->validation_log = std::make_unique<DailyRotatingWriter>(
      settings.log_dir / "validation.log", kValidationLogDays, start, hooks.standard_error);
  install(std::move(w));
}

// A copy with every NaN and infinity replaced by null, for a context the
// writer refuses.
Json without_non_finite(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return Json();
  if (value.is_object() || value.is_array()) {
    Json copy = value;
    for (auto& member : copy) member = without_non_finite(member);
    return copy;
  }
  return value;
}

std::string context_text(const Json& context) {
  const JsonStyle style{.ensure_ascii = true, .spaced = true};
  try {
    return dump_json(context, style);
  } catch (const JsonWriteError&) {
    return dump_json(without_non_finite(context), style);
  }
}

std::string file_base_name(const char* path) {
  const std::string_view p(path);
  const std::size_t slash = p.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The chain of the exception being handled, innermost cause first; call
// inside a catch block only.
void collect_chain(std::vector<std::string>& outer_first, int depth) {
  outer_first.push_back(escape_controls(sanitize_utf8(current_exception_description())));
  if (depth >= 8) return;
  try {
    throw;
  } catch (const std::nested_exception& nested) {
    if (nested.nested_ptr()) {
      try {
        nested.rethrow_nested();
      } catch (...) {  // the cause, read and dropped
        collect_chain(outer_first, depth + 1);
      }
    }
  } catch (...) {  // not a nested exception: the chain ends
  }
}

// The trace of the exception being handled, ending in a line break; "" when
// none is being handled.
std::string exception_trace(const LogLocation& loc) {
  if (!std::current_exception()) return "";
  std::vector<std::string> chain;
  collect_chain(chain, 0);
  std::string out = "Exception trace:\n";
  out += fmt::format("  handled in {} ({}:{})\n", bare_function_name(loc.function_name()),
                     file_base_name(loc.file_name()), loc.line());
  for (std::size_t i = chain.size(); i-- > 1;) out += "  from " + chain[i] + "\n";
  out += chain.front() + "\n";
  return out;
}

// bare_function_name of a call site's function, worked out once per thread:
// the names come from std::source_location, one static text per function.
const std::string& call_site_name(const char* function_name) {
  thread_local std::unordered_map<const char*, std::string> names;
  auto it = names.find(function_name);
  if (it == names.end()) it = names.emplace(function_name, bare_function_name(function_name)).first;
  return it->second;
}

// Whether a logger's records also go to "validation.log".
bool takes_validation_records(const std::string& logger_name) {
  const std::string lowered = to_lower(logger_name);
  return lowered.find("validator") != std::string::npos ||
         lowered.find("worker") != std::string::npos;
}

}  // namespace

void configure_logging(const LogSettings& settings) { set_up(settings, LogTestHooks{}); }

void configure_logging_for_testing(const LogSettings& settings, LogTestHooks hooks) {
  set_up(settings, std::move(hooks));
}

void reset_logging_for_testing() { install(console_only()); }

fs::path log_dir() { return current_writers()->dir; }

NorvexLogger::NorvexLogger(std::string name)
    : name_(std::move(name)), in_validation_log_(takes_validation_records(name_)) {}

void NorvexLogger::debug(std::string_view msg, const Json& context, LogLocation loc) {
  log(LogLevel::Debug, msg, context, false, loc);
}
void NorvexLogger::info(std::string_view msg, const Json& context, LogLocation loc) {
  log(LogLevel::Info, msg, context, false, loc);
}
void NorvexLogger::warning(std::string_view msg, const Json& context, LogLocation loc) {
  log(LogLevel::Warning, msg, context, false, loc);
}
void NorvexLogger::error(std::string_view msg, bool exc_info, const Json& context,
                         LogLocation loc) {
  log(LogLevel::Error, msg, context, exc_info, loc);
}
void NorvexLogger::critical(std::string_view msg, const Json& context, LogLocation loc) {
  log(LogLevel::Critical, msg, context, false, loc);
}

NorvexLogger& NorvexLogger::with_context(const Json& entries) {
  std::lock_guard lock(mutex_);
  if (entries.is_object()) {
    for (auto it = entries.begin(); it != entries.end(); ++it) context_[it.key()] = it.value();
  }
  return *this;
}

void NorvexLogger::clear_context() {
  std::lock_guard lock(mutex_);
  context_ = Json::object();
}

LogOperation NorvexLogger::operation(std::string operation_name, Json context, LogLocation loc) {
  return LogOperation(*this, std::move(operation_name), std::move(context), loc);
}

void NorvexLogger::log(LogLevel level, std::string_view msg, const Json& context, bool exc_info,
                       LogLocation loc) {
  if (level < LogLevel::Info) return;
  try {
    const std::shared_ptr<const Writers> writers = current_writers();
    const TimePoint time = writers->clock();

    Json merged;
    {
      std::lock_guard lock(mutex_);
      if (!context_.empty()) merged = context_;
    }
    if (context.is_object()) {
      for (auto it = context.begin(); it != context.end(); ++it) merged[it.key()] = it.value();
    }
    const std::string context_part = merged.empty() ? "" : context_text(merged);
    const std::string message = escape_controls(sanitize_utf8(msg));
    std::string trace = exc_info ? exception_trace(loc) : "";
    if (!trace.empty()) trace += "\n";  // the record's own line break: an empty line follows
    const char* level_text = level_name(level);

    if (writers->console) {
      writers->console->write(fmt::format("{} [{}] {} - {} {}\n{}", console_time(time), level_text,
                                          name_, message, context_part, trace));
    }
    if (!writers->main_log) return;  // not configured yet: console only
    const std::string line =
        fmt::format("{} [{}] {} {}:{} - {} {}\n{}", iso_utc(time), level_text, name_,
                    call_site_name(loc.function_name()), loc.line(), message, context_part, trace);
    writers->main_log->write(line);
    if (level >= LogLevel::Error) writers->error_log->write(line, time);
    if (in_validation_log_) writers->validation_log->write(line, time);
  } catch (...) {  // edge of logging: the record is lost, the caller goes on
  }
}

NorvexLogger& get_logger(std::string_view name) {
  // Never destroyed, as the loggers held at file scope outlive static destruction.
  static auto* registry = new std::map<std::string, std::unique_ptr<NorvexLogger>, std::less<>>;
  static auto* registry_mutex = new std::mutex;  // guards registry
  std::lock_guard lock(*registry_mutex);
  auto it = registry->find(name);
  if (it == registry->end()) {
    it = registry->emplace(std::string(name), std::make_unique<NorvexLogger>(std::string(name)))
             .first;
  }
  return *it->second;
}

LogOperation::LogOperation(NorvexLogger& logger, std::string operation_name, Json context,
                           LogLocation loc)
    : logger_(logger),
      name_(std::move(operation_name)),
      context_(context.is_object() ? std::move(context) : Json::object()),
      loc_(loc),
      start_(std::chrono::steady_clock::now()),
      uncaught_at_start_(std::uncaught_exceptions()) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      current_writers()->clock().time_since_epoch())
                      .count();
  operation_id_ = name_ + "_" + std::to_string(ms);
  logger_.info("Starting operation: " + name_, members(/*with_duration=*/false), loc_);
}

LogOperation::~LogOperation() {
  if (failure_logged_) return;
  try {
    const double seconds = elapsed_seconds();
    if (std::uncaught_exceptions() > uncaught_at_start_) {
      logger_.error(fmt::format("Failed operation: {} after {:.3f}s: unknown: the exception "
                                "left the operation unseen",
                                name_, seconds),
                    false, members(/*with_duration=*/true), loc_);
    } else {
      logger_.info(fmt::format("Completed operation: {} in {:.3f}s", name_, seconds),
                   members(/*with_duration=*/true), loc_);
    }
  } catch (...) {  // edge of logging: never throw from a destructor
  }
}

void LogOperation::log_failure() {
  failure_logged_ = true;
  logger_.error(fmt::format("Failed operation: {} after {:.3f}s: {}", name_, elapsed_seconds(),
                            current_exception_description()),
                /*exc_info=*/true, members(/*with_duration=*/true), loc_);
}

double LogOperation::elapsed_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

Json LogOperation::members(bool with_duration) const {
  Json out = context_;
  out["operation_id"] = operation_id_;
  if (with_duration) out["duration_seconds"] = elapsed_seconds();
  return out;
}

std::string current_exception_kind() {
#ifdef NORVEX_HAVE_CXXABI
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string kind = status == 0 && demangled != nullptr ? demangled : type->name();
  std::free(demangled);
  // std::throw_with_nested wraps the thrown type; the reader wants that type.
  constexpr std::string_view kNestedWrapper = "std::_Nested_exception<";
  if (kind.starts_with(kNestedWrapper) && kind.ends_with('>')) {
    kind = kind.substr(kNestedWrapper.size(), kind.size() - kNestedWrapper.size() - 1);
  }
  return kind;
#else
  std::exception_ptr current = std::current_exception();
  if (!current) return "";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return typeid(e).name();
  } catch (...) {
    return "unknown";
  }
#endif
}

std::string current_exception_description() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return current_exception_kind() + ": " + e.what();
  } catch (...) {
    return current_exception_kind() + ": unknown failure";
  }
}

std::string bare_function_name(std::string_view signature) {
  std::string s(signature);
  // Names without parentheses of their own, so that the first "(" opens the
  // parameter list.
  for (std::string_view anonymous : {"(anonymous namespace)", "(anonymous class)"}) {
    for (std::size_t at = 0; (at = s.find(anonymous)) != std::string::npos;) {
      s.replace(at, anonymous.size(), "anonymous");
    }
  }
  std::size_t end = s.find('(');
  if (end == std::string::npos) end = s.size();
  const bool call_operator = std::string_view(s).substr(0, end).ends_with("operator") &&
                             std::string_view(s).substr(end).starts_with("()");
  s.resize(end);
  // Template arguments after the name.
  if (!s.empty() && s.back() == '>') {
    int depth = 0;
    std::size_t i = s.size();
    while (i-- > 0) {
      if (s[i] == '>') ++depth;
      if (s[i] == '<' && --depth == 0) break;
    }
    if (i != std::string::npos) s.resize(i);
  }
  // The last "::" or space outside template arguments ends the qualifiers
  // and the return type.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    const char c = s[i];
    if (c == '>') ++depth;
    if (c == '<') --depth;
    if (depth == 0 && (c == ' ' || (c == ':' && i > 0 && s[i - 1] == ':'))) {
      start = i + 1;
      break;
    }
  }
  std::string name = s.substr(start);
  if (call_operator) name += "()";
  return name.empty() ? std::string(signature) : name;
}

std::string fmt_version() {
  return std::to_string(FMT_VERSION / 10000) + "." + std::to_string(FMT_VERSION / 100 % 100) + "." +
         std::to_string(FMT_VERSION % 100);
}

}  // namespace norvex
