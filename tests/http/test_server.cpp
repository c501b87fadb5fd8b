// The service on a port and base folder chosen by the HTTP tests:
//   norvex_test_server BASE_DIR PORT [RESOURCE_DIR] [--document-memory MIB]
// RESOURCE_DIR (holding frontend/) defaults to BASE_DIR. --document-memory
// sets the memory budget of document work (default: a share of the
// computer's memory). No browser is opened.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/service.h"
#include "app/utils/memory_budget.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--document-memory" && i + 1 < argc) {
      norvex::document_memory().set_capacity(std::strtoull(argv[++i], nullptr, 10) * norvex::kMiB);
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: %s BASE_DIR PORT [RESOURCE_DIR] [--document-memory MIB]\n",
                 argv[0]);
    return 2;
  }
  norvex::ServiceOptions options;
  options.base_dir = args[0];
  options.port = std::atoi(args[1].c_str());
  options.resource_dir = args.size() > 2 ? std::filesystem::path(args[2]) : options.base_dir;
  options.open_browser = false;
  return norvex::run_service(options);
}
