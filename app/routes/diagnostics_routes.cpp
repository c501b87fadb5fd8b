#include "app/routes/diagnostics_routes.h"

#include <mupdf/fitz/version.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sqlite3.h>
#include <unicode/uvernum.h>
#include <xlsxwriter.h>
#include <zipconf.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/tasks/zip_archive.h"
#include "app/utils/logger.h"
#include "app/utils/platform.h"
#include "app/utils/text.h"
#include "app/utils/time_format.h"

namespace norvex {
namespace {

auto& logger = get_logger("DiagnosticsRoutes");

std::mutex g_root_mutex;
std::optional<std::string> g_results_root;  // guarded by g_root_mutex

std::optional<std::string> results_root() {
  std::lock_guard lock(g_root_mutex);
  return g_results_root;
}

std::string runtime_version() {
  return std::string("C++20, GCC ") + __VERSION__;
}

Json number_or_na(const std::optional<std::uint64_t>& v) {
  return v ? Json(*v) : Json("N/A");
}

Json system_map() {
  Json system = Json::object();
  system["platform"] = os_description();
  system["runtime_version"] = runtime_version();
  const auto cpus = logical_cpu_count();
  const auto memory = physical_memory();
  const auto disk = disk_free_bytes("/");
  system["cpu_count"] = cpus ? Json(*cpus) : Json("N/A");
  system["memory_total"] = number_or_na(memory ? std::optional(memory->total) : std::nullopt);
  system["memory_available"] =
      number_or_na(memory ? std::optional(memory->available) : std::nullopt);
  system["disk_free"] = number_or_na(disk);
  return system;
}

Json application_map() {
  Json app = Json::object();
  const auto root = results_root();
  std::error_code ec;
  const bool exists = root && std::filesystem::is_directory(*root, ec);
  std::int64_t count = 0;
  if (exists) {
    for (auto it = std::filesystem::directory_iterator(*root, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++count;
    }
  }
  app["results_dir_exists"] = exists;
  app["results_files_count"] = count;
  app["uptime"] = "N/A";
  return app;
}

JsonStyle package_json_style() {
  JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  return style;
}

Json database_info() {
  Session session = get_session(Access::Read);
  Json info = Json::object();
  Json users = Json::array();
  for (const User& u : all_records<User>(session)) {
    Json e = Json::object();
    e["username"] = u.username;
    // The records keep no count of processed files per user.
    e["total_processed"] = 0;
    users.push_back(std::move(e));
  }
  Json rulesets = Json::array();
  for (const Ruleset& r : all_records<Ruleset>(session)) {
    Json e = Json::object();
    e["id"] = r.id;
    e["name"] = r.name;
    rulesets.push_back(std::move(e));
  }
  Json folders = Json::array();
  for (const WatchFolder& w : all_records<WatchFolder>(session)) {
    Json e = Json::object();
    e["id"] = w.id;
    e["path"] = w.input_path;
    e["active"] = w.enabled;
    folders.push_back(std::move(e));
  }
  info["users"] = std::move(users);
  info["rulesets"] = std::move(rulesets);
  info["watch_folders"] = std::move(folders);
  return info;
}

// The last 1000 lines of a log file, decoded as UTF-8 with undecodable bytes
// dropped, line ends kept.
std::optional<std::string> log_tail(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string raw = buffer.str();
  std::string text;
  if (is_valid_utf8(raw)) {
    text = raw;
  } else {
    // Keep every valid sequence; drop the bytes that decode to nothing.
    const std::u32string decoded = to_u32(raw);
    text.reserve(raw.size());
    std::size_t r = 0;
    for (char32_t c : decoded) {
      std::string one;
      append_utf8(one, c);
      if (c == U'\uFFFD' && raw.compare(r, 3, "\xEF\xBF\xBD") != 0) {
        ++r;
        continue;
      }
      text += one;
      r += one.size();
    }
  }
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 < text.size()) line_starts.push_back(i + 1);
  }
  if (line_starts.size() <= 1000) return text;
  return text.substr(line_starts[line_starts.size() - 1000]);
}

std::vector<std::string> component_directories() {
  std::set<std::string> seen;
  std::vector<std::string> dirs;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::filesystem::path p(line.substr(slash));
    if (p.filename().string().find(".so") == std::string::npos &&
        p != executable_path()) {
      continue;
    }
    const std::string dir = p.parent_path().string();
    if (seen.insert(dir).second) dirs.push_back(dir);
  }
  return dirs;
}

Json environment_info() {
  Json env = Json::object();
  env["executable_path"] = executable_path().string();
  env["runtime_version"] = runtime_version() + ", libstdc++ " + std::to_string(__GLIBCXX__) +
                           ", built " + __DATE__ + " " + __TIME__;
  Json paths = Json::array();
  for (const std::string& d : component_directories()) paths.push_back(d);
  env["component_path"] = std::move(paths);
  Json packages = Json::array();
  packages.push_back(std::string("mupdf==") + FZ_VERSION);
  packages.push_back(std::string("sqlite==") + sqlite3_libversion());
  packages.push_back("pcre2==" + std::to_string(PCRE2_MAJOR) + "." + std::to_string(PCRE2_MINOR));
  packages.push_back(std::string("icu==") + U_ICU_VERSION);
  packages.push_back(std::string("libzip==") + LIBZIP_VERSION);
  packages.push_back(std::string("libxlsxwriter==") + LXW_VERSION);
  packages.push_back(std::string("nlohmann-json==") + std::to_string(NLOHMANN_JSON_VERSION_MAJOR) +
                     "." + std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
                     std::to_string(NLOHMANN_JSON_VERSION_PATCH));
  env["installed_packages"] = std::move(packages);
  return env;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Writes the diagnostic package at `zip_path`, staging its members in a
// folder of their own beside it.
void write_diagnostic_package(const std::filesystem::path& zip_path) {
  const std::filesystem::path staging =
      zip_path.parent_path() / (".staging-" + zip_path.stem().string() + "-" + uuid4());
  std::vector<ZipMember> members;
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{staging};

  Json summary;
  try {
    summary = diagnostics_summary();
  } catch (const std::exception& e) {
    summary = Json::object({{"error", e.what()}});
  }
  write_text(staging / "system_info.json", dump_json(summary, package_json_style()));
  members.push_back({"system_info.json", staging / "system_info.json"});

  try {
    const Json info = database_info();
    write_text(staging / "database_info.json", dump_json(info, package_json_style()));
    members.push_back({"database_info.json", staging / "database_info.json"});
  } catch (const std::exception& e) {
    write_text(staging / "database_error.txt", std::string("Error reading database: ") + e.what());
    members.push_back({"database_error.txt", staging / "database_error.txt"});
  }

  const std::filesystem::path logs = log_dir();
  std::error_code ec;
  if (!logs.empty() && std::filesystem::is_directory(logs, ec)) {
    for (auto it = std::filesystem::directory_iterator(logs, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".log")) continue;
      const std::optional<std::string> tail = log_tail(it->path());
      if (!tail) continue;
      write_text(staging / "logs" / name, *tail);
      members.push_back({"logs/" + name, staging / "logs" / name});
    }
  }

  write_text(staging / "environment.json", dump_json(environment_info(), package_json_style()));
  members.push_back({"environment.json", staging / "environment.json"});
  write_zip_file(zip_path, members);
}

// GET /api/v1/healthz
Response healthz(const Request&) { return json_response(Json::object({{"status", "ok"}})); }

// GET /api/v1/diagnostics
Response get_diagnostics(const Request&) {
  try {
    return json_response(diagnostics_summary());
  } catch (const std::exception& e) {
    // Edge: the diagnostics answer their own failures.
    logger.error(std::string("Diagnostics error: ") + e.what(), /*exc_info=*/true);
    return json_response(Json::object({{"error", e.what()}}));
  }
}

// GET /api/v1/diagnostics/export
Response export_diagnostics(const Request&) {
  logger.info("Diagnostic export request");
  try {
    const std::string diag_filename =
        "norvex_diagnostics_" + format_utc(now(), "%Y%m%d_%H%M%S") + ".zip";
    const auto root = results_root();
    if (!root) {
      return json_response(Json::object({{"error", "Results directory not configured"}}), 500);
    }
    const std::filesystem::path zip_path = std::filesystem::path(*root) / diag_filename;
    write_diagnostic_package(zip_path);
    Response r = file_response(zip_path, "application/zip", diag_filename);
    r.headers.clear();
    r.headers.emplace_back("Content-Disposition", "attachment; filename=" + diag_filename);
    return r;
  } catch (const std::exception& e) {
    // Edge: the diagnostics answer their own failures.
    logger.error(std::string("Diagnostic export error: ") + e.what(), /*exc_info=*/true);
    return json_response(
        Json::object({{"error", std::string("Failed to create diagnostic package: ") + e.what()}}),
        500);
  }
}

// GET /api/v1/network-info
Response get_network_info(const Request&) {
  const std::string ip = outbound_ipv4_address().value_or("192.168.1.100");
  Json body = Json::object();
  body["localhost"] = "http://localhost:8000";
  body["network"] = "http://" + ip + ":8000";
  return json_response(body);
}

// GET /api/v1/results-path
Response get_results_path(const Request&) {
  const auto root = results_root();
  std::error_code ec;
  Json body = Json::object();
  body["results_directory"] = root ? Json(*root) : Json();
  body["exists"] = root && std::filesystem::exists(*root, ec);
  return json_response(body);
}

}  // namespace

namespace diagnostics {
void set_results_root(const std::string& path) {
  std::lock_guard lock(g_root_mutex);
  g_results_root = path;
}
}  // namespace diagnostics

Json diagnostics_summary() {
  logger.info("Diagnostics request");
  Json summary = Json::object();
  summary["system"] = system_map();
  Json database = Json::object();
  {
    Session session = get_session(Access::Read);
    database["users_count"] = count_records<User>(session);
    database["rulesets_count"] = count_records<Ruleset>(session);
    database["watch_folders_count"] = count_records<WatchFolder>(session);
  }
  summary["database"] = std::move(database);
  summary["application"] = application_map();
  summary["timestamp"] = epoch_seconds(now());
  return summary;
}

void register_diagnostics_routes(HttpApp& app) {
  app.add_route({"GET", "/api/v1/healthz", "healthz", {}, healthz});
  app.add_route({"GET", "/api/v1/diagnostics", "diagnostics", {}, get_diagnostics});
  app.add_route({"GET", "/api/v1/diagnostics/export", "export_diagnostics", {},
                 export_diagnostics});
  app.add_route({"GET", "/api/v1/network-info", "get_network_info", {}, get_network_info});
  app.add_route({"GET", "/api/v1/results-path", "get_results_path", {}, get_results_path});
}

}  // namespace norvex
