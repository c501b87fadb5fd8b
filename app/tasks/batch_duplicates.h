// The batch of a watch-folder run whose folder has settings
// (app/models/folder_intake.h): the "Duplicate Of" column of a run that
// reports duplicates, and what the batch's end remembers of the files it
// checked. A batch of any other kind never comes here.
//
// A document is a duplicate by content when the run's scan found that an
// earlier file had the same bytes (folder_scan.h), and a duplicate by its
// business key when the rules name fields in `duplicate_key` (a field name
// or a list of them) and every one of them has a value equal to that of an
// earlier document, of this batch or of the folder's earlier runs, that was
// another file. Values are compared as the report normalises them (amounts,
// dates) and otherwise as text trimmed, with its runs of white space as one
// blank and in lower case.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/database.h"
#include "app/models/folder_intake.h"
#include "app/tasks/result_table.h"
#include "app/utils/json.h"

namespace norvex {

inline constexpr std::string_view kDuplicateOfColumn = "Duplicate Of";

// What the batch of a run with settings knows of its files.
struct RunMemory {
  RunIntake intake;
  std::vector<RunFile> files;  // as the run stored them, in batch order
};

// The memory of run `job_run_id`; nothing for a run of a folder without
// settings (and for any batch that is no watch-folder run). Throws
// DatabaseError.
std::optional<RunMemory> load_run_memory(const Database& db, std::int64_t job_run_id);

// The field names of the rules' `duplicate_key`: a text names one field, an
// array its text elements; anything else names none.
std::vector<std::string> duplicate_key_fields(const Json& rules);

// The hash of a report's business key over `fields`, or nothing when one of
// them has no value (absent, null or empty) in the report's extractions. A
// field is looked up under its display name, then under its name as given.
std::optional<std::string> business_key_hash(const Json& report,
                                             const std::vector<std::string>& fields);

struct DuplicatesFound {
  std::int64_t documents = 0;          // documents marked as duplicates
  std::vector<FirstChecked> new_keys;  // business keys first met in this batch
};

// Adds the column "Duplicate Of" at the end of every row of `table`: for a
// duplicate, its first file and run ("invoice.pdf (run 12)", with ", same
// Invoice Number and Supplier" for a duplicate by business key); empty for
// any other row. `checked_keys` looks up the folder's remembered keys.
DuplicatesFound mark_duplicates(
    ResultTable& table, const RunMemory& memory, const Json& rules,
    const std::function<std::vector<FirstChecked>(const std::vector<std::string>& hashes)>&
        checked_keys);

// In the unit of work that completes the run: remembers the files the batch
// checked and the business keys it met first, and stores the run's count of
// duplicates. Throws DatabaseError.
void remember_checked(Session& session, const RunMemory& memory, const DuplicatesFound& found);

}  // namespace norvex
