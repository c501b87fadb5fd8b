// norvex-batch, the batch run without the service: the same batch the
// service runs (expansion of PDF and ZIP files, validation, result table,
// every result file and the package) over files and folders on disk, whole
// or spread over the nodes of a cluster as shards that a merge puts back
// together.
//
//   norvex-batch run --rules FILE --out DIR [--shard K/N] [--run-id NAME]
//                    [--workers N] [--force] [--log-dir DIR] INPUT...
//   norvex-batch merge --out DIR [--workers N] [--force] [--log-dir DIR] PART...
//
// Every folder it writes is built under a hidden name beside DIR and renamed
// into place when complete, so DIR holds a finished result or nothing (or,
// with --force, what it held before). Progress goes to standard error (a bar
// on a terminal, plain lines otherwise), the closing summary to standard
// output, refusals and failures to standard error with the exit code below.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace norvex {

// The exit codes of norvex-batch.
enum class BatchExit : int {
  kDone = 0,           // the result folder (or the part) is complete
  kFailed = 1,         // the run failed while working (a result file could not be written, ...)
  kUsage = 2,          // the command line is wrong
  kBadInput = 3,       // an input or the rules file is missing, unreadable or does not parse
  kOutputRefused = 4,  // the output folder exists and is not empty (no --force), or is no folder
  kPartsRefused = 5,   // merge: a part is missing, damaged, given twice or of another run
  kInterrupted = 130,  // stopped by a signal (128 + its number; 130 for SIGINT, 143 SIGTERM)
};

struct BatchConsole {
  std::ostream& out;      // the closing summary
  std::ostream& err;      // progress, refusals and failures
  bool terminal = false;  // err is a terminal: a progress bar instead of lines
};

// Runs the command (`args` without the program's name) and returns its exit
// code. Never throws.
int run_batch_command(const std::vector<std::string>& args, const BatchConsole& console);

// Removes the hidden folder the command is writing, if any: for a signal
// handler, before the process ends. Safe from any thread.
void remove_unfinished_output();

}  // namespace norvex
