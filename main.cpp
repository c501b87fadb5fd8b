// The Norvex service: one process on 127.0.0.1:8000. It reads no arguments
// and no environment; every path comes from the executable's own folder.
#include "app/service.h"
#include "app/utils/platform.h"

int main() {
  norvex::ServiceOptions options;
  options.base_dir = norvex::executable_path().parent_path();
  options.resource_dir = options.base_dir;
  options.port = 8000;
  options.open_browser = true;
  return norvex::run_service(options);
}
