/*
 * Serves the prebuilt agent programs for Windows and macOS over HTTP and reports which of them are
 * present. The handlers look the files up on disk at each request, so a build that appears while
 * the service runs is found without a restart. A missing build is a 404 for a download but an
 * ordinary answer for the info route.
 */
#include "app/routes/agent_routes.h"

#include "app/utils/logger.h"
#include "app/utils/logger_names.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kAgentRoutes);

struct AgentBuild {
  const char* file_name;
};
constexpr AgentBuild kWindows{"norvex-agent.exe"};
constexpr AgentBuild kMac{"norvex-agent"};

// The path starts from the process's working directory, so the service must be started in the
// directory that contains agent/dist.
std::filesystem::path build_path(const AgentBuild& build) {
  return std::filesystem::current_path() / "agent" / "dist" / build.file_name;
}

Json build_info(const AgentBuild& build) {
  std::error_code ec;
  const std::filesystem::path path = build_path(build);
  // With the error_code overload a failing lookup does not throw; it counts as not available.
  const bool available = std::filesystem::exists(path, ec);
  std::uintmax_t size = 0;
  if (available) {
    size = std::filesystem::file_size(path, ec);
    // On failure file_size returns the largest uintmax_t value, which must not reach the answer as
    // a size. This can happen when the file disappears after the check above.
    if (ec) size = 0;
  }
  Json info = Json::object();
  info["available"] = available;
  info["size"] = static_cast<std::uint64_t>(size);
  return info;
}

// GET /api/v1/agent/download/windows
Response download_windows_agent(const Request&) {
  logger.info("Downloading Windows agent");
  const std::filesystem::path path = build_path(kWindows);
  std::error_code ec;
  // Checked before file_response so that a missing build gets a message saying what to do.
  if (!std::filesystem::exists(path, ec)) {
    logger.warning("Windows agent not built yet");
    throw HttpError(404,
                    "Windows agent not built yet. Please build the agent first using: cd agent && "
                    "build.ps1");
  }
  logger.info("Serving Windows agent: " + path.string());
  return file_response(path, "application/octet-stream", kWindows.file_name);
}

// GET /api/v1/agent/download/mac
Response download_mac_agent(const Request&) {
  logger.info("Downloading macOS agent");
  const std::filesystem::path path = build_path(kMac);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    logger.warning("macOS agent not built yet");
    throw HttpError(404, "macOS agent not built yet. Please build the agent first.");
  }
  logger.info("Serving macOS agent: " + path.string());
  return file_response(path, "application/octet-stream", kMac.file_name);
}

// GET /api/v1/agent/info
Response agent_info(const Request&) {
  logger.info("Getting agent info");
  Json info = Json::object();
  // build_info gives a missing build as available false and size 0.
  info["windows"] = build_info(kWindows);
  info["mac"] = build_info(kMac);
  logger.info("Agent info: " + plain_text(info));
  return json_response(info);
}

}  // namespace

void register_agent_routes(HttpApp& app) {
  app.add_route({"GET",
                 "/api/v1/agent/download/windows",
                 "download_windows_agent",
                 {},
                 download_windows_agent});
  app.add_route(
      {"GET", "/api/v1/agent/download/mac", "download_mac_agent", {}, download_mac_agent});
  app.add_route({"GET", "/api/v1/agent/info", "agent_info", {}, agent_info});
}

}  // namespace norvex
