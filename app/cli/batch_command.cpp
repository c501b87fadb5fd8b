/*
 * Parses a command line into options, carries out a batch run or a merge of part folders, and
 * turns the outcome into an exit code. Control goes from parse_options to run_command or
 * merge_command, which make their cheaper checks before an OutputFolder creates a hidden folder,
 * then hand one task to a BatchContext and poll it in run_task. The task writes into the hidden
 * folder, and commit renames that into place once the task has succeeded. Refusals travel as
 * exceptions up to run_batch_command. The path being written is also kept in a mutex-guarded
 * global, which remove_unfinished_output reads.
 */
#include "app/cli/batch_command.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "app/cli/batch_inputs.h"
#include "app/cli/progress_display.h"
#include "app/db/database.h"
#include "app/services/rules_parser.h"
#include "app/services/validator.h"
#include "app/tasks/batch_parts.h"
#include "app/tasks/worker_tasks.h"
#include "app/utils/logger.h"
#include "app/utils/platform.h"
#include "local_worker.h"

namespace norvex {

namespace fs = std::filesystem;

namespace {

// The command's own task types, beside the service's (local_worker.h).
constexpr std::string_view kPartTask = "process_pdfs_part";  // one shard of a batch
constexpr std::string_view kMergeTask = "merge_parts";       // the shards' results as one

constexpr const char* kUsage =
    "usage: norvex-batch run --rules FILE --out DIR [--shard K/N] [--run-id NAME]\n"
    "                        [--workers N] [--force] [--log-dir DIR] INPUT...\n"
    "       norvex-batch merge --out DIR [--workers N] [--force] [--log-dir DIR] PART...\n"
    "\n"
    "run    validates the PDF and ZIP files INPUT (files, or folders searched for them)\n"
    "       and writes every result file into DIR; with --shard K/N only the K-th of\n"
    "       N shares of the inputs, as a part folder for merge\n"
    "merge  writes the result files of a run from all its part folders\n"
    "\n"
    "  --rules FILE    the rules document (JSON, or the lenient forms the service reads)\n"
    "  --out DIR       the result folder; refused when it exists and is not empty\n"
    "  --force         replace a result folder that exists and is not empty\n"
    "  --shard K/N     take the K-th of N runs of consecutive inputs (in path order)\n"
    "  --run-id NAME   a name for a sharded run; merge refuses parts of other names\n"
    "  --workers N     worker threads (default: the processors this process may use)\n"
    "  --log-dir DIR   write the log files there (default: none)\n"
    "\n"
    "exit codes: 0 done, 1 failed while working, 2 wrong command line, 3 an input\n"
    "or the rules file cannot be read or does not parse, 4 output folder refused,\n"
    "5 merge refused its parts, 128+N stopped by signal N\n";

// A refusal before any work: the message and the exit code.
struct Refusal : std::runtime_error {
  Refusal(BatchExit exit_code, const std::string& message)
      : std::runtime_error(message), code(exit_code) {}
  BatchExit code;
};

// An empty optional means the option was absent, which is not the same as an empty value: an
// absent --run-id later becomes the empty name, an absent --workers falls back to the processor
// count, and an absent --shard means a whole run.
struct Options {
  std::string command;
  std::optional<std::string> rules, out, shard, run_id, log_dir;
  std::optional<int> workers;
  bool force = false;
  std::vector<std::string> operands;
};

// Takes the first argument as the command, then walks the rest once from left to right. Options
// and operands may be mixed, and an option given twice keeps its last value. Required options are
// checked after the loop, so an unknown option is reported ahead of a missing --out.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  if (args.empty()) throw Refusal(BatchExit::kUsage, "a command is needed: run or merge");
  o.command = args[0];
  if (o.command != "run" && o.command != "merge") {
    throw Refusal(BatchExit::kUsage, "unknown command \"" + o.command + "\": run or merge");
  }
  // Set by a bare --, after which an argument such as -old.pdf counts as an operand.
  bool options_end = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument and a lone - are kept as operands rather than looked up as options.
    if (options_end || a.empty() || a[0] != '-' || a == "-") {
      o.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    std::string name = a, value;
    bool has_value = false;
    // Splits at the first =, so --out=a=b gives the name --out and the value a=b. With --out= the
    // value is empty but has_value is set, so the next argument is not consumed in its place.
    if (const std::size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name == "--force") {
      if (has_value) throw Refusal(BatchExit::kUsage, "--force takes no value");
      o.force = true;
      continue;
    }
    // Known separately from the shared options, so that merge can say the option belongs to run
    // instead of calling it unknown.
    const bool run_only = name == "--rules" || name == "--shard" || name == "--run-id";
    if (name != "--out" && name != "--workers" && name != "--log-dir" && !run_only) {
      throw Refusal(BatchExit::kUsage, "unknown option " + name);
    }
    if (run_only && o.command != "run") {
      throw Refusal(BatchExit::kUsage, name + " belongs to run, not to " + o.command);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) throw Refusal(BatchExit::kUsage, name + " needs a value");
      // Moves i past the value so that the loop does not read it again as an operand. The value is
      // taken as it stands, even when it begins with a dash.
      value = args[++i];
    }
    if (name == "--rules") o.rules = value;
    if (name == "--out") o.out = value;
    if (name == "--shard") o.shard = value;
    if (name == "--run-id") o.run_id = value;
    if (name == "--log-dir") o.log_dir = value;
    if (name == "--workers") {
      try {
        std::size_t used = 0;
        const int n = std::stoi(value, &used);
        // stoi stops at the first character that does not belong to the number: "8x" gives 8 with
        // used at 1, not the size 2, and is refused. Text without a number throws invalid_argument
        // and a number too large for int throws out_of_range; both are logic_error, so the one
        // handler gives the same message for each case.
        if (used != value.size() || n < 1 || n > 1024) throw std::invalid_argument(value);
        o.workers = n;
      } catch (const std::logic_error&) {
        throw Refusal(BatchExit::kUsage,
                      "--workers needs a whole number from 1 to 1024, not \"" + value + "\"");
      }
    }
  }
  if (!o.out || o.out->empty()) throw Refusal(BatchExit::kUsage, "--out DIR is needed");
  if (o.command == "run" && !o.rules) throw Refusal(BatchExit::kUsage, "--rules FILE is needed");
  if (o.operands.empty()) {
    throw Refusal(BatchExit::kUsage, o.command == "run" ? "no INPUT given: name PDF or ZIP "
                                                          "files or folders"
                                                        : "no PART given: name the part folders");
  }
  return o;
}

// The rules document of FILE, as the service reads a batch's rules text.
Json read_rules_or_refuse(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  // On Linux a folder opens for reading without an error, so the stream check below would let it
  // pass. Asking first also gives a clearer message.
  if (fs::is_directory(file, ec)) {
    throw Refusal(BatchExit::kBadInput, "cannot read rules file " + file + ": it is a folder");
  }
  if (!in) {
    throw Refusal(BatchExit::kBadInput,
                  "cannot read rules file " + file + ": " + std::strerror(errno));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // A file of nothing but whitespace is accepted and yields an empty document; it returns here so
  // that the parser's verdict on blank text cannot turn it into a refusal.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Json();  // no rules
  std::optional<Json> rules = parse_rules_text(text);
  if (!rules) {
    throw Refusal(BatchExit::kBadInput,
                  "rules file " + file +
                      " does not parse: it is neither JSON nor one of the "
                      "lenient forms (bare keys, single quotes, True/False/None)");
  }
  if (const std::optional<std::string> problem = rules_locale_problem(*rules)) {
    throw Refusal(BatchExit::kBadInput, "rules file " + file + ": " + *problem);
  }
  return std::move(*rules);
}

// ---- the output folder, written under a hidden name and renamed ----

// For the process: the stop-request handler (remove_unfinished_output) has
// nothing else to find the folder by.
std::mutex unfinished_mutex;
std::optional<fs::path> unfinished;  // guarded by unfinished_mutex: the folder being written

// Swallows errors and tries up to three times, returning once nothing is found at the path. A path
// that was not there to begin with is fine, which commit relies on when no old folder was moved
// aside.
void remove_quietly(const fs::path& path) {
  // A file a worker makes while the folder goes is caught by the next try.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!fs::exists(path, ec)) return;
  }
}

// Owns the hidden folder for the length of one command: the constructor refuses the output or
// creates the folder, commit moves it into place, and the destructor removes it if commit did not
// complete. Copying is off because two owners would both remove the same folder.
class OutputFolder {
 public:
  OutputFolder(const std::string& out, bool force)
      : final_(fs::absolute(fs::path(out)).lexically_normal()) {
    // A trailing slash leaves the filename empty: /work/out/ becomes /work/out here. Without this
    // step the hidden names below would be built from an empty name and lie inside the output
    // folder instead of beside it.
    if (final_.filename().empty()) final_ = final_.parent_path();  // "out/"
    std::error_code ec;
    const fs::file_status status = fs::status(final_, ec);
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) {
        throw Refusal(BatchExit::kOutputRefused, "output " + out + " exists and is not a folder");
      }
      // An existing but empty folder passes without --force. Nothing in it is touched until
      // commit, so a run that fails later leaves the old content as it was.
      if (!fs::is_empty(final_, ec) && !force) {
        throw Refusal(BatchExit::kOutputRefused,
                      "output folder " + out +
                          " exists and is not empty: give --force to replace it, or name "
                          "another folder");
      }
    }
    // Makes missing parents, as for parts/1 when parts does not exist yet. An existing parent is
    // no error.
    fs::create_directories(final_.parent_path(), ec);
    if (ec) {
      throw Refusal(BatchExit::kOutputRefused,
                    "cannot make output folder " + out + ": " + ec.message());
    }
    // Process numbers repeat between machines, so the host name is added for nodes that write into
    // one shared parent. For output /data/parts/2 on host node7 in process 4242, the hidden folder
    // is /data/parts/.2.writing-node7-4242. It has the same parent as the output, so moving it
    // into place is a plain rename and not a copy.
    const std::string tag = host_name() + "-" + std::to_string(current_process_id());
    staging_ = final_.parent_path() / ("." + final_.filename().string() + ".writing-" + tag);
    aside_ = final_.parent_path() / ("." + final_.filename().string() + ".replaced-" + tag);
    // Clears what an earlier process with the same host name and number may have left, since
    // create_directory accepts a folder that already exists and its old files would end up in the
    // result.
    remove_quietly(staging_);
    // Named as unfinished before it exists: a signal in between finds it.
    {
      std::lock_guard lock(unfinished_mutex);
      unfinished = staging_;
    }
    fs::create_directory(staging_, ec);
    if (ec) {
      {
        std::lock_guard lock(unfinished_mutex);
        unfinished.reset();
      }
      throw Refusal(BatchExit::kOutputRefused,
                    "cannot write beside output folder " + out + ": " + ec.message());
    }
  }
  // Forgets the path first, then deletes. After a successful commit the hidden name no longer
  // exists, and committed_ skips the removal.
  ~OutputFolder() {
    {
      std::lock_guard lock(unfinished_mutex);
      unfinished.reset();
    }
    if (!committed_) remove_quietly(staging_);
  }
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  const fs::path& staging() const { return staging_; }
  const fs::path& final_path() const { return final_; }

  // Puts the finished folder in place of DIR (an empty DIR, or with --force
  // one that held something, goes).
  void commit() {
    // An old folder with content is renamed aside rather than deleted here, because deleting can
    // take long and the new folder should be in place before the old content goes. The renames
    // throw on failure; committed_ is then still false, so the destructor removes the hidden
    // folder and the command ends with kFailed.
    std::error_code ec;
    if (fs::exists(final_, ec)) {
      if (fs::is_empty(final_, ec)) {
        fs::remove(final_);
      } else {
        fs::rename(final_, aside_);
      }
    }
    {
      // Under the lock a signal waits for the rename: it finds the folder
      // either still unfinished or in place.
      std::lock_guard lock(unfinished_mutex);
      fs::rename(staging_, final_);
      unfinished.reset();
    }
    committed_ = true;
    remove_quietly(aside_);
  }

 private:
  // Absolute paths with the same parent: the output itself, the hidden folder being filled, and
  // the name an old output gets while it is replaced.
  fs::path final_, staging_, aside_;
  bool committed_ = false;
};

// ---- the runner of the command's own process ----

// What the command's batches reach: a database never opened, as they
// complete no watch-folder run, no run records, and a console that takes the
// per-file lines away (they are the service's console output; the command
// shows its progress instead).
const BatchServices& command_batch_services() {
  // Declared ahead of services, which is built from it: statics in a function are created in this
  // order and destroyed in reverse, so the database outlives its user.
  static const Database unopened;
  static const BatchServices services(unopened, RunRecords(), [](const std::string&) {});
  return services;
}

// What the command runs on: a task runner of its own, with the service's
// task types and the command's, and no HTTP, database or schedule.
class BatchContext {
 public:
  BatchContext(int workers, std::map<std::string, TaskOperation> own_types) {
    WorkerSettings settings;
    settings.max_workers = workers;
    settings.task_types = standard_task_types(command_batch_services(), fs::path());
    // Assigning by key means a type of the command's own would replace a standard one of the same
    // name.
    for (auto& entry : own_types) settings.task_types[entry.first] = std::move(entry.second);
    worker_ = std::make_unique<LocalWorker>(std::move(settings));
  }
  LocalWorker& worker() { return *worker_; }

 private:
  std::unique_ptr<LocalWorker> worker_;
};

// Runs one task on the context's runner and shows its progress until it ends.
TaskRecord run_task(BatchContext& context, const std::string& type, TaskArguments arguments,
                    ProgressDisplay* display) {
  const std::string id = context.worker().submit_task(type, std::nullopt, std::move(arguments));
  for (;;) {
    std::optional<TaskRecord> rec = context.worker().get_task_status(id);
    if (!rec) throw std::runtime_error("the batch's task was lost");
    const Json& result = *rec->result;
    if (rec->status == "SUCCESS" || rec->status == "FAILURE") {
      // The record returned is read again after the runner has gone idle, not the copy that ended
      // the loop. The callers rename the folder next, so the task should have finished with it by
      // then.
      context.worker().wait_idle();
      return *context.worker().get_task_status(id);
    }
    // Until the batch's first update the record holds the empty progress map.
    if (display != nullptr && result.is_object() && result.value("total", 0) > 0) {
      display->update(result.value("processed", std::int64_t{0}),
                      result.value("total", std::int64_t{0}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int workers_of(const Options& o) {
  if (o.workers) return *o.workers;
  // Falls back to 4 workers when the processor count cannot be determined.
  return static_cast<int>(usable_cpu_count().value_or(4));
}

// "2400 documents, 2398 with a report, 3 with an error": the entries with an
// error are the documents that failed and the archives that could not be read.
std::string counts_text(const Json& result) {
  // Entries count failed archives too, so they can outnumber the documents. With 12 documents, 11
  // reports and 2 unreadable archives there are 14 entries, and 14 - 11 = 3 are reported as
  // errors. The entries are counted from the files list when the result has one, otherwise taken
  // from its entries number.
  const auto total = result.value("total", std::int64_t{0});
  const auto succeeded = result.value("files_succeeded", std::int64_t{0});
  const std::size_t entries =
      result.contains("files") ? result["files"].size() : result.value("entries", std::size_t{0});
  const auto failed = static_cast<std::int64_t>(entries) - succeeded;
  return std::to_string(total) + (total == 1 ? " document, " : " documents, ") +
         std::to_string(succeeded) + " with a report, " + std::to_string(failed) +
         (failed == 1 ? " with an error" : " with errors");
}

std::string mebibytes(std::uint64_t bytes) {
  // The largest 64-bit size prints as 17592186044416.0 MiB, 20 characters, so 32 bytes are enough.
  // As an example, 1572864 bytes print as 1.5 MiB.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// " (48.1 MiB of input, peak memory 85.2 MiB)": what a cluster job needs to
// be given.
std::string footprint_text(std::uint64_t input_bytes) {
  // The peak is left out of the text where the platform gives no figure.
  const std::optional<std::uint64_t> peak = peak_resident_bytes();
  return " (" + mebibytes(input_bytes) + " of input" +
         (peak ? ", peak memory " + mebibytes(*peak) : std::string()) + ")";
}

// Checks in a fixed order: rules, input list, shard, readability, output folder. The output comes
// last so that a refusal on the inputs leaves nothing on disk. A failed task returns before
// commit, and the destructor of output then removes the hidden folder.
int run_command(const Options& o, const BatchConsole& console) {
  const Json rules = read_rules_or_refuse(*o.rules);
  std::vector<BatchInput> inputs;
  try {
    inputs = list_batch_inputs(o.operands);
  } catch (const InputError& e) {
    throw Refusal(BatchExit::kBadInput, e.what());
  }
  std::optional<Shard> shard;
  if (o.shard) {
    shard = parse_shard(*o.shard);
    if (!shard) {
      throw Refusal(BatchExit::kUsage,
                    "--shard needs K/N with 1 <= K <= N, not \"" + *o.shard + "\"");
    }
  }
  // Holds indices into inputs, not the inputs themselves. A run without --shard takes the same
  // path with a default Shard.
  const std::vector<std::size_t> share = shard_share(inputs.size(), shard.value_or(Shard{}));
  const std::vector<std::string> unreadable = unreadable_inputs(inputs, share);
  if (!unreadable.empty()) {
    std::string list;
    // Names at most ten files: with 13 unreadable inputs, ten are listed and the last line says
    // "and 3 more".
    for (std::size_t i = 0; i < unreadable.size() && i < 10; ++i) list += "\n  " + unreadable[i];
    if (unreadable.size() > 10) {
      list += "\n  and " + std::to_string(unreadable.size() - 10) + " more";
    }
    throw Refusal(
        BatchExit::kBadInput,
        std::to_string(unreadable.size()) +
            (unreadable.size() == 1 ? " input cannot be read:" : " inputs cannot be read:") + list);
  }
  // Declared before the context below, so on the way out the runner is destroyed first and the
  // folder is removed after it.
  OutputFolder output(*o.out, o.force);

  TaskArguments arguments;
  arguments.rules = rules;
  arguments.results_dir = output.staging().string();
  arguments.files.reserve(share.size());
  std::uint64_t input_bytes = 0;
  for (std::size_t i : share) {
    arguments.files.push_back(file_on_disk(inputs[i].name, inputs[i].path));
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(inputs[i].path, ec);
    // The total serves the closing summary alone, so a file whose size cannot be read adds nothing
    // and does not stop the run.
    if (!ec) input_bytes += size;
  }

  std::map<std::string, TaskOperation> own;
  std::string type(kProcessPdfsTask);
  if (shard) {
    // Describes the run as a whole beside this share: the count and the digest cover the full
    // input list, so shards started on different inputs can be told apart at the merge.
    PartIdentity identity;
    identity.run_id = o.run_id.value_or("");
    identity.shard = static_cast<std::int64_t>(shard->k);
    identity.shards = static_cast<std::int64_t>(shard->n);
    identity.files = static_cast<std::int64_t>(inputs.size());
    identity.files_digest = inputs_digest(inputs);
    identity.rules = rules;
    const ShareRange range = shard_range(inputs.size(), *shard);
    identity.first_file = static_cast<std::int64_t>(range.first);
    identity.end_file = static_cast<std::int64_t>(range.end);
    type = kPartTask;
    // Captures identity by value because the block that declares it ends before the task runs.
    own[type] = [identity](const TaskArguments& a, const ProgressCallback& progress) {
      // Each entry goes into the part as soon as it is done.
      PartWriter part(a.results_dir, identity);
      const BatchCounts counts =
          validate_batch_each(command_batch_services().console, a.files, a.rules, progress,
                              RowTexts::kMade, [&](EntryResult r) { part.add(std::move(r)); });
      return part.finish(counts);
    };
  }
  BatchContext context(workers_of(o), std::move(own));
  ProgressDisplay display(console.terminal,
                          [&](const std::string& text) { console.err << text << std::flush; });
  const TaskRecord rec = run_task(context, type, std::move(arguments), &display);
  if (rec.status != "SUCCESS") {
    // Leaves the line of the progress bar, so that the message starts on a line of its own.
    if (console.terminal) console.err << "\n";
    console.err << "norvex-batch: the batch failed: " << rec.error.value_or("unknown failure")
                << "\n";
    return static_cast<int>(BatchExit::kFailed);
  }
  const Json& result = *rec.result;
  display.finish(result.value("processed", std::int64_t{0}),
                 result.value("total", std::int64_t{0}));
  output.commit();
  if (shard) {
    console.out << "norvex-batch: shard " << shard->k << "/" << shard->n << " (" << share.size()
                << " of " << inputs.size() << " files): " << counts_text(result) << "; part in "
                << *o.out << footprint_text(input_bytes) << "\n";
  } else {
    console.out << "norvex-batch: " << counts_text(result) << "; results in " << *o.out
                << footprint_text(input_bytes) << "\n";
  }
  return static_cast<int>(BatchExit::kDone);
}

// Checks that each manifest can be read, then merges inside a task like a run does. Whether the
// parts fit together is found out in the task, when the output's hidden folder already exists; a
// refusal there still removes it through the destructor.
int merge_command(const Options& o, const BatchConsole& console) {
  std::vector<fs::path> parts(o.operands.begin(), o.operands.end());
  // The parts' manifests first: a refusal needs no output folder.
  for (const fs::path& p : parts) {
    try {
      read_part_identity(p);
    } catch (const PartError& e) {
      throw Refusal(BatchExit::kPartsRefused, e.what());
    }
  }
  OutputFolder output(*o.out, o.force);
  // A task's failure comes back as a status and a text, which would lose the fact that it was a
  // PartError. The message is passed through this shared slot instead, which stays the same one
  // however often the task function is copied.
  auto refused = std::make_shared<std::optional<std::string>>();
  std::map<std::string, TaskOperation> own;
  own[std::string(kMergeTask)] = [parts, refused](const TaskArguments& a, const ProgressCallback&) {
    // Filled by merge_batch_parts from the parts, since merge takes no --rules, and then handed to
    // finish_batch.
    Json rules;
    ValidatedBatch batch;
    try {
      batch = merge_batch_parts(parts, rules);
    } catch (const PartError& e) {
      *refused = e.what();
      throw;
    }
    return finish_batch(command_batch_services(), std::move(batch), a.results_dir, rules, Json());
  };
  BatchContext context(workers_of(o), std::move(own));
  TaskArguments arguments;
  arguments.results_dir = output.staging().string();
  const TaskRecord rec = run_task(context, std::string(kMergeTask), std::move(arguments), nullptr);
  // Looked at before the status, because a refused merge is also a failed task: in the other order
  // it would exit with kFailed instead of kPartsRefused.
  if (*refused) throw Refusal(BatchExit::kPartsRefused, **refused);
  if (rec.status != "SUCCESS") {
    console.err << "norvex-batch: the merge failed: " << rec.error.value_or("unknown failure")
                << "\n";
    return static_cast<int>(BatchExit::kFailed);
  }
  output.commit();
  console.out << "norvex-batch: merged " << parts.size() << (parts.size() == 1 ? " part" : " parts")
              << ": " << counts_text(*rec.result) << "; results in " << *o.out << "\n";
  return static_cast<int>(BatchExit::kDone);
}

}  // namespace

int run_batch_command(const std::vector<std::string>& args, const BatchConsole& console) {
  // Help is recognised as the first argument only, ahead of parsing, so it needs neither --out nor
  // an input.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    console.out << kUsage;
    return static_cast<int>(BatchExit::kDone);
  }
  // The command's edge: every refusal and failure ends in a message and its
  // exit code.
  try {
    const Options o = parse_options(args);
    // Set up after parsing, so a wrong command line creates no log files. Console logging is off
    // to keep log lines out of the progress display.
    configure_logging(LogSettings{o.log_dir ? fs::path(*o.log_dir) : fs::path(),
                                  /*console=*/false});
    return o.command == "run" ? run_command(o, console) : merge_command(o, console);
  } catch (const Refusal& r) {
    console.err << "norvex-batch: " << r.what() << "\n";
    if (r.code == BatchExit::kUsage) console.err << "\n" << kUsage;
    return static_cast<int>(r.code);
  } catch (const std::exception& e) {
    console.err << "norvex-batch: " << e.what() << "\n";
    return static_cast<int>(BatchExit::kFailed);
  }
}

void remove_unfinished_output() {
  std::optional<fs::path> folder;
  {
    // Holds the lock just long enough to copy the path, since the removal may take a while. Once
    // commit has renamed the folder the optional is empty, and a finished result is left alone.
    std::lock_guard lock(unfinished_mutex);
    folder = unfinished;
  }
  if (folder) remove_quietly(*folder);
}

}  // namespace norvex
