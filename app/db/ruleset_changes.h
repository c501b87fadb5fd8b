// When each rule set was last created or changed through the service: a
// small file of its own beside the database file ("{database
// file}.ruleset_changes.json"), since the rule set's record holds no time. Rule sets
// changed before the file existed, or directly in the database, have no
// time. Thread-safe; never throws: the times are a help, the rule set's
// change stands without them.
#pragma once

#include <cstdint>
#include <filesystem>

#include "app/db/database.h"
#include "app/utils/json.h"

namespace norvex {

// The times are those of the rule sets of `db`, kept beside its file; a
// database that is no file (or not opened yet) keeps none: nothing is
// written or read.

// Notes that rule set `id` was created or changed now (UTC).
void note_ruleset_changed(const Database& db, std::int64_t id) noexcept;

// Forgets the time of a deleted rule set.
void forget_ruleset_change(const Database& db, std::int64_t id) noexcept;

// {"{id}": "UTC ISO time", ...}; the empty object when none is kept.
Json ruleset_change_times(const Database& db) noexcept;

}  // namespace norvex
