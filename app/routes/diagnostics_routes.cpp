/*
 * Answers questions about the running service: health, addresses, results folder, a JSON summary
 * of its state and a ZIP package for support. diagnostics_answer builds the summary from the
 * system, the database and the results folder, and serves both its own route and the package's
 * first member. The export stages each member as a file, zips them into the results root and then
 * removes the staging folder. Failures in the summary and the export become JSON error answers
 * instead of leaving the handler.
 */
#include "app/routes/diagnostics_routes.h"

#include <fstream>
#include <set>
#include <sstream>

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/services/locale_data.h"
#include "app/services/parser_mupdf.h"
#include "app/services/parser_poppler.h"
#include "app/services/regex.h"
#include "app/tasks/report_generator.h"
#include "app/tasks/report_layout.h"
#include "app/tasks/zip_archive.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"
#include "app/utils/time_format.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kDiagnosticsRoutes);

// The service's results root; nothing when the context names none.
std::optional<std::string> results_root(const ServiceContext& ctx) {
  if (ctx.paths().results_root.empty()) return std::nullopt;
  return ctx.paths().results_root.string();
}

std::string runtime_version() {
#if defined(__clang__)
  // Clang has to be tested first, since it defines __VERSION__ as well and would pass for GCC.
  return std::string("C++20, Clang ") + __clang_version__;
#else
  return std::string("C++20, GCC ") + __VERSION__;
#endif
}

// Keeps the member in the answer when the system gives no figure, so its type is either a number
// or the text "N/A".
Json number_or_na(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json("N/A"); }

Json system_map() {
  Json system = Json::object();
  system["platform"] = os_description();
  system["runtime_version"] = runtime_version();
  const auto cpus = logical_cpu_count();
  // Read once, so total and available memory come from the same reading.
  const auto memory = physical_memory();
  const auto disk = disk_free_bytes(system_drive_root());
  system["cpu_count"] = cpus ? Json(*cpus) : Json("N/A");
  system["memory_total"] = number_or_na(memory ? std::optional(memory->total) : std::nullopt);
  system["memory_available"] =
      number_or_na(memory ? std::optional(memory->available) : std::nullopt);
  system["disk_free"] = number_or_na(disk);
  return system;
}

Json application_map(const ServiceContext& ctx) {
  Json app = Json::object();
  const auto root = results_root(ctx);
  std::error_code ec;
  const bool exists = root && std::filesystem::is_directory(*root, ec);
  std::int64_t count = 0;
  if (exists) {
    // Counts direct entries of any kind without descending: two batch folders and one exported
    // package give 3. A failing read ends the count early and does not throw.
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
  // Everything beyond ASCII is written as escapes, so the package's JSON files read the same under
  // any ASCII-based encoding.
  style.ensure_ascii = true;
  return style;
}

Json database_info(const Database& db) {
  // One read session serves all three lists. Nothing is caught here; the package writer turns a
  // failure into a member of its own.
  Session session = db.get_session(Access::Read);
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

// Length of the valid UTF-8 sequence that starts `s` (a strict decoder's
// rules: no overlong forms, no surrogates, nothing above U+10FFFF); 0 when
// the first byte starts none.
std::size_t valid_utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // `s` must not be empty; the caller's loop condition sees to that.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 followed by less than A0 would be overlong, and ED followed by more than 9F a surrogate:
    // U+D800 would be ED A0 80.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // The same for four bytes: F0 needs at least 90 to avoid an overlong form, and F4 at most 8F,
    // as F4 90 80 80 would be U+110000.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size test has to come first, as a sequence cut off by the end of the text has no byte to
  // look at.
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// The bytes that read as UTF-8, each undecodable byte dropped.
std::string drop_undecodable_bytes(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = valid_utf8_sequence(bytes.substr(i));
    // Only one byte is skipped, so a good character after a broken sequence survives: in E2 82 41,
    // E2 and 82 are dropped in turn and "A" is kept.
    if (length == 0) {
      ++i;
      continue;
    }
    text.append(bytes.substr(i, length));
    i += length;
  }
  return text;
}

// The file's bytes; nothing when it is not a regular file or cannot be read.
std::optional<std::string> read_log_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

std::vector<std::string> component_directories() {
  std::set<std::string> seen;
  std::vector<std::string> dirs;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // Anonymous mappings and names such as [heap] have no slash. In the other lines the first
    // slash starts the path, as the fields before it hold none.
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::filesystem::path p(line.substr(slash));
    // The search is for ".so" anywhere in the name, because versioned libraries end in forms like
    // ".so.6". The executable is let in by its path.
    if (p.filename().string().find(".so") == std::string::npos && p != executable_path()) {
      continue;
    }
    const std::string dir = p.parent_path().string();
    // A library is mapped in several pieces and many share a folder; the set drops repeats while
    // the vector keeps the order of first sight.
    if (seen.insert(dir).second) dirs.push_back(dir);
  }
  return dirs;
}

Json environment_info() {
  Json env = Json::object();
  env["executable_path"] = executable_path().string();
  // The build time is when this source was compiled, which need not be when the program was
  // linked.
  env["runtime_version"] = runtime_version() + ", libstdc++ " + std::to_string(__GLIBCXX__) +
                           ", built " + __DATE__ + " " + __TIME__;
  Json paths = Json::array();
  for (const std::string& d : component_directories()) paths.push_back(d);
  env["component_path"] = std::move(paths);
  Json packages = Json::array();
  packages.push_back("mupdf==" + mupdf_version());
  packages.push_back("sqlite==" + sqlite_version());
  packages.push_back("pcre2==" + pcre2_version());
  packages.push_back("icu==" + icu_version());
  packages.push_back("libzip==" + libzip_version());
  packages.push_back("libxlsxwriter==" + xlsxwriter_version());
  packages.push_back("nlohmann-json==" + json_library_version());
  packages.push_back("cpp-httplib==" + http_library_version());
  packages.push_back("poppler==" + poppler_version());
  packages.push_back("cairo==" + layout::cairo_version());
  packages.push_back("pango==" + layout::pango_version());
  packages.push_back("harfbuzz==" + layout::harfbuzz_version());
  packages.push_back("fmt==" + fmt_version());
  env["installed_packages"] = std::move(packages);
  return env;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // Creates the staging folder on the first write and its "logs" folder when the first log is
  // written.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Writes the diagnostic package at `zip_path`, staging its members in a
// folder of their own under the system's temporary folder, so that nothing
// but the package ever appears in the results folder.
void write_diagnostic_package(ServiceContext& ctx, const std::filesystem::path& zip_path) {
  // The random part gives each export its own folder, so exports running side by side do not
  // remove each other's files.
  const std::filesystem::path staging =
      std::filesystem::temp_directory_path() / ("norvex-diagnostics-" + uuid4());
  std::vector<ZipMember> members;
  // NOLINTNEXTLINE(cppcoreguidelines-special-member-functions): a scope guard, never copied
  struct Cleanup {
    std::filesystem::path dir;
    // Runs on a normal return and on an exception alike. The error code form is used because an
    // exception leaving a destructor would end the program.
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{staging};

  // diagnostics_answer catches its own failures, so when the database cannot be read this member
  // holds just an "error" text and the export goes on.
  write_text(staging / "system_info.json",
             dump_json(diagnostics_answer(ctx), package_json_style()));
  members.push_back({"system_info.json", staging / "system_info.json"});

  std::optional<Json> info;
  std::string database_failure;
  try {
    info = database_info(ctx.database());
  } catch (const std::exception& e) {
    // Edge of an optional member: the package reports the database's failure.
    database_failure = e.what();
  }
  if (info) {
    write_text(staging / "database_info.json", dump_json(*info, package_json_style()));
    members.push_back({"database_info.json", staging / "database_info.json"});
  } else {
    write_text(staging / "database_error.txt", "Error reading database: " + database_failure);
    members.push_back({"database_error.txt", staging / "database_error.txt"});
  }

  const std::filesystem::path& logs = ctx.paths().log_dir;
  std::error_code ec;
  if (!logs.empty() && std::filesystem::is_directory(logs, ec)) {
    for (auto it = std::filesystem::directory_iterator(logs, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Takes names that end in exactly ".log", directly in the folder: "app.log.1" and "app.LOG"
      // stay out.
      if (!name.ends_with(".log")) continue;
      const std::optional<std::string> bytes = read_log_file(it->path());
      if (!bytes) continue;  // left out without a message
      // Staged as a shortened copy, which keeps a long log from swelling the package; the log
      // itself is only read.
      write_text(staging / "logs" / name, log_file_tail(*bytes));
      members.push_back({"logs/" + name, staging / "logs" / name});
    }
  }

  write_text(staging / "environment.json", dump_json(environment_info(), package_json_style()));
  members.push_back({"environment.json", staging / "environment.json"});
  // Comes last because `members` refers to the staged files by path, and they exist only until
  // this function ends.
  write_zip_file(zip_path, members);
}

// GET /api/v1/healthz
Response healthz(const Request&) { return json_response(Json::object({{"status", "ok"}})); }

// GET /api/v1/diagnostics
Response get_diagnostics(ServiceContext& ctx, const Request&) {
  return json_response(diagnostics_answer(ctx));
}

// GET /api/v1/diagnostics/export
Response export_diagnostics(ServiceContext& ctx, const Request&) {
  logger.info("Diagnostic export request");
  try {
    const std::string diag_filename =
        "norvex_diagnostics_" + format_utc(now(), "%Y%m%d_%H%M%S") + ".zip";
    const auto root = results_root(ctx);
    // Checked before anything is staged, since the package is written into the results root.
    if (!root) {
      return json_response(Json::object({{"error", "Results directory not configured"}}), 500);
    }
    const std::filesystem::path zip_path = std::filesystem::path(*root) / diag_filename;
    write_diagnostic_package(ctx, zip_path);
    Response r = file_response(zip_path, "application/zip", diag_filename);
    // Drops the headers set by file_response, so that the one added next is the only
    // Content-Disposition. The name needs no quotes there: it is made of letters, digits,
    // underscores and a dot.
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
  // The "network" member is present even when no outbound address is found, with a fixed one in
  // its place. The port in both URLs is fixed text too, not read from the service's settings.
  const std::string ip = outbound_ipv4_address().value_or("192.168.1.100");
  Json body = Json::object();
  body["localhost"] = "http://localhost:8000";
  body["network"] = "http://" + ip + ":8000";
  return json_response(body);
}

// GET /api/v1/results-path
Response get_results_path(ServiceContext& ctx, const Request&) {
  const auto root = results_root(ctx);
  std::error_code ec;
  Json body = Json::object();
  body["results_directory"] = root ? Json(*root) : Json();
  // True for anything at that path, a plain file included, whereas application_map asks for a
  // folder. An unset root gives null and false.
  body["exists"] = root && std::filesystem::exists(*root, ec);
  return json_response(body);
}

}  // namespace

Json diagnostics_answer(ServiceContext& ctx) {
  logger.info("Diagnostics request");
  try {
    Json summary = Json::object();
    summary["system"] = system_map();
    Json database = Json::object();
    {
      // The inner block closes the session before the results folder is scanned, so a large folder
      // does not keep it open.
      Session session = ctx.database().get_session(Access::Read);
      database["users_count"] = count_records<User>(session);
      database["rulesets_count"] = count_records<Ruleset>(session);
      database["watch_folders_count"] = count_records<WatchFolder>(session);
    }
    summary["database"] = std::move(database);
    summary["application"] = application_map(ctx);
    summary["timestamp"] = epoch_seconds(now());
    return summary;
  } catch (const std::exception& e) {
    // Edge: the diagnostics answer their own failures.
    logger.error(std::string("Diagnostics error: ") + e.what(), /*exc_info=*/true);
    // Replaces the whole summary: parts gathered before the failure are not answered.
    return Json::object({{"error", e.what()}});
  }
}

std::string log_file_tail(std::string_view bytes) {
  constexpr std::size_t kMaxLines = 1000;
  // Cleaning comes first, so the cut below falls on text that is already valid UTF-8.
  std::string text = drop_undecodable_bytes(bytes);
  // Walk back from the end: the start of the last kMaxLines lines is just
  // after the (kMaxLines)th line end before the last line's own.
  std::size_t end = text.size();
  // The last line's own end is passed over, or it would count as one more, empty line.
  if (end > 0 && text[end - 1] == '\n') --end;
  // Starts at 1 for the last line. With a limit of 2, "a\nb\nc\n" raises it to 2 at the end of "b"
  // and cuts after "a", giving "b\nc\n".
  std::size_t lines = 1;
  for (std::size_t i = end; i > 0; --i) {
    if (text[i - 1] != '\n') continue;
    if (lines == kMaxLines) return text.substr(i);
    ++lines;
  }
  // Reached when the text has no more than kMaxLines lines, or is empty; it is returned whole.
  return text;
}

void register_diagnostics_routes(HttpApp& app, ServiceContext& ctx) {
  // Bound without the context, so the health check touches neither database nor disk and says only
  // that requests are being answered.
  app.add_route({"GET", "/api/v1/healthz", "healthz", {}, healthz});
  app.add_route(
      {"GET", "/api/v1/diagnostics", "diagnostics", {}, with_context(ctx, get_diagnostics)});
  app.add_route({"GET",
                 "/api/v1/diagnostics/export",
                 "export_diagnostics",
                 {},
                 with_context(ctx, export_diagnostics)});
  app.add_route({"GET", "/api/v1/network-info", "get_network_info", {}, get_network_info});
  app.add_route(
      {"GET", "/api/v1/results-path", "get_results_path", {}, with_context(ctx, get_results_path)});
}

}  // namespace norvex
