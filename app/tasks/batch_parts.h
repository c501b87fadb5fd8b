// A batch spread over several processes (the nodes of a cluster): each one
// validates a share of the batch's files (validate_batch) and writes what it
// found as a part folder; the merge reads every part of the run and puts
// their entries back in the order one run over all the files would give, so
// that finish_batch writes the same result files from them.
//
// A part folder holds two files:
//   "norvex_part_entries.jsonl"  one line per report entry of the share, in
//                                the share's order: the entry, its report,
//                                its unsplit row and the index of its file
//                                among the run's files;
//   "norvex_part.json"           what run and share the part belongs to
//                                (written last: a part without it is not
//                                complete).
// Failed archives come first in a run's entries, in file order, then the
// documents in file order; since every file lies in exactly one share, the
// merge restores that order from the file indices alone.
//
// Thread-safe; the writer and the merge share their work with the helpers of
// the calling thread (app/utils/shared_work.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tasks/worker_tasks.h"
#include "app/utils/json.h"

namespace norvex {

inline constexpr const char* kPartManifestName = "norvex_part.json";
inline constexpr const char* kPartEntriesName = "norvex_part_entries.jsonl";

// What run a part belongs to and which share of it it holds. Two parts are of
// the same run when everything but `shard` is equal.
struct PartIdentity {
  std::string run_id;        // the name the run was given; empty: none
  std::int64_t shard = 1;    // this share, from 1
  std::int64_t shards = 1;   // the number of shares of the run
  std::int64_t files = 0;    // the run's files, all shares together
  std::string files_digest;  // of the run's file list, in order
  Json rules;                // the run's rules document (null: none)
};

// A part that cannot be merged: missing, damaged, of another run, given
// twice, or a run with shares missing. The message says which and why.
class PartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the part of `batch` (the share's files validated in order) into
// `folder`, which must exist: the entries, then the manifest. `file_indices`
// gives the run-wide index of each of the share's files (the batch's entries
// name their file by its index in the share). Throws
// std::filesystem::filesystem_error or std::runtime_error when a file cannot
// be written.
void write_batch_part(const std::filesystem::path& folder, const ValidatedBatch& batch,
                      const std::vector<std::size_t>& file_indices, const PartIdentity& identity);

// The identity of the part in `folder`. Throws PartError when the folder is
// no complete part.
PartIdentity read_part_identity(const std::filesystem::path& folder);

// The run's batch from all its parts (any order): entries, table, the texts
// of report.json and the extraction log, and the counts, as validate_batch
// gives them for one run over all the files. `rules` receives the run's
// rules. Throws PartError when a part is missing, damaged, given twice or of
// another run than the first.
ValidatedBatch merge_batch_parts(const std::vector<std::filesystem::path>& parts, Json& rules);

}  // namespace norvex
