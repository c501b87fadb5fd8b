// norvex-batch: the batch run from the command line (app/cli/batch_command.h).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/batch_command.h"
#include "app/utils/platform.h"

int main(int argc, char** argv) {
  // SIGINT, SIGTERM (a cluster's cancel or time limit) and SIGHUP are taken
  // by one watcher thread: the hidden folder being written goes, then the
  // process ends. Every thread started from here inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::thread([stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    norvex::remove_unfinished_output();
    std::cerr << "\nnorvex-batch: stopped by signal " << signal_number
              << "; nothing was left under the output folder's name" << std::endl;
    _exit(128 + signal_number);
  }).detach();

  const std::vector<std::string> args(argv + 1, argv + argc);
  const norvex::BatchConsole console{std::cout, std::cerr, norvex::standard_error_is_terminal()};
  const int code = norvex::run_batch_command(args, console);
  std::cout.flush();
  std::cerr.flush();
  // The runner's threads have ended; the watcher is still waiting.
  _exit(code);
}
