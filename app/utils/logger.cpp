// Provisional logger: console only. The full writers replace this file.
#include "app/utils/logger.h"

#include <cxxabi.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <typeinfo>

#include "app/utils/text.h"

namespace norvex {
namespace {

std::mutex g_registry_mutex;
std::filesystem::path g_log_dir;

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  return "INFO";
}

}  // namespace

void configure_logging(const LogSettings& settings) {
  std::lock_guard lock(g_registry_mutex);
  g_log_dir = settings.log_dir;
  std::error_code ec;
  std::filesystem::create_directories(g_log_dir, ec);
}

std::filesystem::path log_dir() {
  std::lock_guard lock(g_registry_mutex);
  return g_log_dir;
}

NorvexLogger::NorvexLogger(std::string name) : name_(std::move(name)) {}

void NorvexLogger::debug(std::string_view msg, const Json& context, std::source_location loc) {
  log(LogLevel::Debug, msg, context, false, loc);
}
void NorvexLogger::info(std::string_view msg, const Json& context, std::source_location loc) {
  log(LogLevel::Info, msg, context, false, loc);
}
void NorvexLogger::warning(std::string_view msg, const Json& context, std::source_location loc) {
  log(LogLevel::Warning, msg, context, false, loc);
}
void NorvexLogger::error(std::string_view msg, bool exc_info, const Json& context,
                         std::source_location loc) {
  log(LogLevel::Error, msg, context, exc_info, loc);
}
void NorvexLogger::critical(std::string_view msg, const Json& context, std::source_location loc) {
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

void NorvexLogger::log(LogLevel level, std::string_view msg, const Json& context, bool exc_info,
                       std::source_location loc) {
  (void)exc_info;
  (void)loc;
  if (level < LogLevel::Info) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " [" + level_name(level) + "] " + name_ + " - " +
                     escape_controls(msg) + " ";
  if (context.is_object() && !context.empty()) line += dump_json(context);
  line += "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

NorvexLogger& get_logger(std::string_view name) {
  static std::map<std::string, std::unique_ptr<NorvexLogger>, std::less<>> registry;
  std::lock_guard lock(g_registry_mutex);
  auto it = registry.find(name);
  if (it == registry.end()) {
    it = registry.emplace(std::string(name), std::make_unique<NorvexLogger>(std::string(name)))
             .first;
  }
  return *it->second;
}

LogOperation::LogOperation(NorvexLogger& logger, std::string operation_name, Json context)
    : logger_(logger),
      name_(std::move(operation_name)),
      context_(std::move(context)),
      start_(std::chrono::steady_clock::now()),
      uncaught_at_start_(std::uncaught_exceptions()) {
  operation_id_ = name_ + "_0";
  logger_.info("Starting operation: " + name_, context_);
}

LogOperation::~LogOperation() { logger_.info("Completed operation: " + name_, context_); }

std::string current_exception_kind() {
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string kind = status == 0 && demangled != nullptr ? demangled : type->name();
  std::free(demangled);
  return kind;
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

}  // namespace norvex
