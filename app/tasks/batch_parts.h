// A batch spread over several processes (the nodes of a cluster): each one
// validates a share of the batch's files (validate_batch) and writes what it
// found as a part folder; the merge reads every part of the run and puts
// their entries back in the order one run over all the files would give, so
// that finish_batch writes the same result files from them.
//
// A part folder holds these files:
//   "norvex_part_entries.jsonl"     one line per report entry of the share, in
//                                   the share's order: the entry (without its
//                                   report), whether it has a report, its
//                                   rows' cells as the table holds them and
//                                   the index of its file among the run's;
//   "norvex_part_report_rows.txt"   the documents' rows as report.json writes
//                                   them, without the comma before the first;
//   "norvex_part_log_rows.txt"      the documents' rows as the extraction log
//                                   writes them;
//   "norvex_part_report_rows.deflate", "norvex_part_log_rows.deflate"
//                                   the two texts deflated in continuable
//                                   pieces, joined by the merge as they are;
//   "norvex_part.json"              what run and share the part belongs to,
//                                   the counts and the texts' sizes (written
//                                   last: a part without it is not complete).
// A share is a run of consecutive files of the run, so the merge writes the
// parts' texts one after the other, without reading them into memory, and
// reads only the entries' cells for the table, the workbook and the summary.
// Failed archives come first in a run's entries, in file order, then the
// documents in file order: the merge takes the parts' failed archives first
// (their texts are made from their cells), then their documents.
//
// Thread-safe; the merge shares its reading of the entries with the helpers
// of the calling thread (app/utils/shared_work.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tasks/worker_tasks.h"
#include "app/utils/json.h"

namespace norvex {

inline constexpr const char* kPartManifestName = "norvex_part.json";
inline constexpr const char* kPartEntriesName = "norvex_part_entries.jsonl";

// What run a part belongs to and which share of it it holds. Two parts are of
// the same run when everything but `shard` and the share's files is equal.
struct PartIdentity {
  std::string run_id;        // the name the run was given; empty: none
  std::int64_t shard = 1;    // this share, from 1
  std::int64_t shards = 1;   // the number of shares of the run
  std::int64_t files = 0;    // the run's files, all shares together
  std::string files_digest;  // of the run's file list, in order
  Json rules;                // the run's rules document (null: none)
  // The share: the run's files [first_file, end_file).
  std::int64_t first_file = 0;
  std::int64_t end_file = 0;
};

// A part that cannot be merged: missing, damaged, of another run, given
// twice, or a run with shares missing. The message says which and why.
class PartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes a part into `folder` (which must exist) entry by entry as the
// share's batch hands them on (validate_batch_each, with the rows' texts
// made), holding only a piece of the texts at a time. The entries name their
// file by its index in the share. Throws std::runtime_error (or
// std::filesystem::filesystem_error) when a file cannot be written.
class PartWriter {
 public:
  PartWriter(const std::filesystem::path& folder, PartIdentity identity);
  ~PartWriter();
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  void add(EntryResult entry);
  // The texts' last pieces, then the manifest. Returns the part's counts
  // {"total", "processed", "files_succeeded", "entries"}.
  Json finish(const BatchCounts& counts);

 private:
  struct Files;
  std::unique_ptr<Files> files_;
};

// The identity of the part in `folder`. Throws PartError when the folder is
// no complete part.
PartIdentity read_part_identity(const std::filesystem::path& folder);

// The run's batch from all its parts (any order), as finish_batch writes
// the result files of one run over all the files from it: the entries
// (without their reports), the table, the failed archives' row texts, and
// the documents' texts as the parts' stored rows. `rules` receives the run's
// rules. Throws PartError when a part is missing, damaged, given twice or of
// another run than the first.
ValidatedBatch merge_batch_parts(const std::vector<std::filesystem::path>& folders, Json& rules);

}  // namespace norvex
