// The service on a port and base folder chosen by the HTTP tests:
//   norvex_test_server BASE_DIR PORT [RESOURCE_DIR]
// RESOURCE_DIR (holding frontend/) defaults to BASE_DIR. No browser is opened.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/service.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BASE_DIR PORT [RESOURCE_DIR]\n", argv[0]);
    return 2;
  }
  norvex::ServiceOptions options;
  options.base_dir = argv[1];
  options.port = std::atoi(argv[2]);
  options.resource_dir = argc > 3 ? std::filesystem::path(argv[3]) : options.base_dir;
  options.open_browser = false;
  return norvex::run_service(options);
}
