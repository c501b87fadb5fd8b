// norvex-batch: the batch run from the command line (app/cli/batch_command.h).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli/batch_command.h"
#include "app/utils/platform.h"

int main(int argc, char** argv) {
  // SIGINT, SIGTERM (a cluster's cancel or time limit) and SIGHUP are taken
  // by one watcher thread: the hidden folder being written goes, then the
  // process ends. Every thread started from here holds them back.
  norvex::hold_stop_requests(norvex::StopRequests::kAlsoHangup);
  norvex::ignore_broken_pipes();
  const norvex::StopRequestWatch stop_watch = norvex::on_stop_request([](int signal_number) {
    norvex::remove_unfinished_output();
    std::cerr << "\nnorvex-batch: stopped by signal " << signal_number
              << "; nothing was left under the output folder's name" << std::endl;
    std::_Exit(128 + signal_number);
  });

  const std::vector<std::string> args(argv + 1, argv + argc);
  const norvex::BatchConsole console{std::cout, std::cerr, norvex::standard_error_is_terminal()};
  const int code = norvex::run_batch_command(args, console);
  std::cout.flush();
  std::cerr.flush();
  // The runner's threads have ended; the watcher is still waiting.
  std::_Exit(code);
}
