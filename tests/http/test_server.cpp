// The service on a port and base folder chosen by the HTTP tests:
//   norvex_test_server BASE_DIR PORT [RESOURCE_DIR] [--document-memory MIB]
//                      [--hold-batches FILE] [--document-lifetime SECONDS]
//                      [--document-sweep-ms MS]
// RESOURCE_DIR (holding frontend/) defaults to BASE_DIR. --document-memory
// sets the memory budget of document work (default: a share of the
// computer's memory). --hold-batches: while FILE exists, every batch waits
// before it starts (it holds its worker), so a test can tell a queued batch
// from a running one without timing anything. --document-lifetime and
// --document-sweep-ms: how long a document kept for its pages lives and how
// often the expired ones are swept (defaults: an hour, a minute). No browser
// is opened.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/service.h"
#include "app/utils/memory_budget.h"
#include "local_worker.h"

namespace {

// The service's task types, with the batch run waiting while `hold` exists.
void hold_batches(norvex::WorkerSettings& settings, const std::filesystem::path& hold) {
  norvex::TaskOperation batch = std::move(settings.task_types.at("process_pdfs"));
  settings.task_types["process_pdfs"] = [hold, batch](const norvex::TaskArguments& a,
                                                      const norvex::ProgressCallback& progress) {
    std::error_code ec;
    while (std::filesystem::exists(hold, ec)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return batch(a, progress);
  };
}

}  // namespace

int main(int argc, char** argv) {
  norvex::ServiceOptions options;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--document-memory" && i + 1 < argc) {
      norvex::document_memory().set_capacity(std::strtoull(argv[++i], nullptr, 10) * norvex::kMiB);
    } else if (a == "--hold-batches" && i + 1 < argc) {
      const std::filesystem::path hold = argv[++i];
      options.adjust_worker = [hold](norvex::WorkerSettings& s) { hold_batches(s, hold); };
    } else if (a == "--document-lifetime" && i + 1 < argc) {
      options.document_lifetime = std::chrono::seconds(std::strtoll(argv[++i], nullptr, 10));
    } else if (a == "--document-sweep-ms" && i + 1 < argc) {
      options.document_sweep_interval =
          std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10));
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 2) {
    std::fprintf(stderr,
                 "usage: %s BASE_DIR PORT [RESOURCE_DIR] [--document-memory MIB] "
                 "[--hold-batches FILE] [--document-lifetime SECONDS] [--document-sweep-ms MS]\n",
                 argv[0]);
    return 2;
  }
  options.base_dir = args[0];
  options.port = std::atoi(args[1].c_str());
  options.resource_dir = args.size() > 2 ? std::filesystem::path(args[2]) : options.base_dir;
  options.open_browser = false;
  return norvex::run_service(options);
}
