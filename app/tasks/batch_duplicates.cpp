/*
 * Finds the documents of a batch that repeat an earlier one and writes the first file and its run
 * into each of their rows. load_run_memory fetches what the run knows of its files.
 * mark_duplicates then tests each document by its file's content link, and after that by a hash of
 * the business key the rules name. It changes the table and returns a count and the new keys, but
 * stores nothing itself. remember_checked takes that result and stores it in the caller's session.
 */
#include "app/tasks/batch_duplicates.h"

#include <unordered_map>
#include <utility>

#include "app/services/validator.h"
#include "app/utils/sha256.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

// A value of a business key as it is compared; nothing for no value.
std::optional<Json> key_value(const Json& report, const std::string& field) {
  const Json& extractions = member_or_null(report, "extractions");
  const Json& normalised = member_or_null(report, "normalised");
  std::string name = display_name(field);
  if (!extractions.contains(name)) name = field;
  if (!extractions.contains(name)) return std::nullopt;
  // A normalised value is taken as it stands, without trimming or lower case: "1.234,50" and
  // "1,234.50", both normalised to 1234.5, compare as equal.
  if (const Json& n = member_or_null(normalised, name); !n.is_null()) return n;
  const Json& v = extractions.at(name);
  if (v.is_string()) {
    // Blanks and case are how a document is written, not what it says.
    std::u32string text = to_lower(strip(to_u32(v.get<std::string>())));
    std::u32string collapsed;
    bool blank = false;
    // A blank is held back until the next character arrives, so a run of blanks becomes one and
    // none can end the text: "acme", a no-break space, a space and "ltd" give "acme ltd".
    for (const char32_t c : text) {
      if (is_unicode_space(c)) {
        blank = true;
        continue;
      }
      if (blank && !collapsed.empty()) collapsed.push_back(U' ');
      blank = false;
      collapsed.push_back(c);
    }
    if (collapsed.empty()) return std::nullopt;
    return Json(to_utf8(collapsed));
  }
  // Zero and false count as values; null and an empty list or object do not.
  if (v.is_null() || ((v.is_array() || v.is_object()) && v.empty())) return std::nullopt;
  return v;
}

// "A", "A and B", "A, B and C".
std::string joined_names(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += i + 1 == fields.size() ? " and " : ", ";
    out += display_name(fields[i]);
  }
  return out;
}

std::string first_file_text(const std::string& path, std::int64_t run_id) {
  return path + " (run " + std::to_string(run_id) + ")";
}

}  // namespace

std::optional<RunMemory> load_run_memory(const Database& db, std::int64_t job_run_id) {
  Session session = db.get_session(Access::Read);
  std::optional<RunIntake> intake = find_run_intake(session, job_run_id);
  if (!intake) return std::nullopt;
  RunMemory memory{*intake, {}};
  // When the list stays empty, mark_duplicates finds no duplicates by content, but it still
  // compares business keys.
  if (intake->remembers) memory.files = run_files(session, job_run_id);
  return memory;
}

std::vector<std::string> duplicate_key_fields(const Json& rules) {
  const Json& key = member_or_null(rules, "duplicate_key");
  std::vector<std::string> out;
  if (key.is_string() && !key.get<std::string>().empty()) out.push_back(key.get<std::string>());
  if (key.is_array()) {
    for (const Json& f : key) {
      if (f.is_string() && !f.get<std::string>().empty()) out.push_back(f.get<std::string>());
    }
  }
  return out;
}

std::optional<std::string> business_key_hash(const Json& report,
                                             const std::vector<std::string>& fields) {
  if (fields.empty()) return std::nullopt;
  Json values = Json::array();
  for (const std::string& field : fields) {
    std::optional<Json> v = key_value(report, field);
    // One field without a value leaves the document without a key, so two invoices lacking a
    // number are not matched on their supplier alone.
    if (!v) return std::nullopt;
    values.push_back(std::move(*v));
  }
  // The names belong to the key: another choice of fields never matches.
  return sha256_hex(dump_json(Json{{"fields", fields}, {"values", std::move(values)}}));
}

DuplicatesFound mark_duplicates(
    ResultTable& table, const RunMemory& memory, const Json& rules,
    const std::function<std::vector<FirstChecked>(const std::vector<std::string>& hashes)>&
        checked_keys) {
  DuplicatesFound found;
  // Points into memory.files, which must not change while the map is in use. A path listed twice
  // keeps its first entry.
  std::unordered_map<std::string, const RunFile*> file_at;
  for (const RunFile& f : memory.files) file_at.emplace(f.path, &f);
  const std::vector<std::string> fields = duplicate_key_fields(rules);
  const std::int64_t this_run = memory.intake.job_run_id;

  // Each document: its first row, its name and its business key.
  struct Document {
    std::size_t first_row = 0;
    std::size_t rows = 0;
    std::string path;
    std::optional<std::string> key;
    std::string duplicate_of;
  };
  std::vector<Document> documents;
  // The documents' rows lie one after another, so a running sum gives each first row: row counts
  // 2, 1 and 3 start at rows 0, 2 and 3.
  std::size_t row = 0;
  for (const TableDocument& d : table.documents) {
    Document doc;
    doc.first_row = row;
    doc.rows = d.rows;
    const Json& name = member_or_null(table.rows.at(row), "Filename");
    if (name.is_string()) doc.path = name.get<std::string>();
    // The first row's report stands for the whole document; without a report there is no key.
    const std::shared_ptr<const Json>& report = table.reports.at(row).value;
    if (report && !fields.empty()) doc.key = business_key_hash(*report, fields);
    documents.push_back(std::move(doc));
    row += d.rows;
  }

  std::unordered_map<std::string, FirstChecked> first_key;
  if (!fields.empty()) {
    std::vector<std::string> hashes;
    for (const Document& d : documents) {
      // Two documents of the batch with equal keys send the same hash twice, so the lookup must
      // cope with repeats.
      if (d.key) hashes.push_back(*d.key);
    }
    if (!hashes.empty()) {
      for (FirstChecked& k : checked_keys(hashes)) first_key.emplace(k.hash, std::move(k));
    }
  }

  for (Document& d : documents) {
    auto file = file_at.find(d.path);
    // Content is tested before the key, so a document that matches both ways names the file with
    // the same bytes.
    if (file != file_at.end() && file->second->duplicate_of_path) {
      const RunFile& f = *file->second;
      d.duplicate_of = first_file_text(*f.duplicate_of_path, f.duplicate_of_run.value_or(this_run));
      continue;  // its key is the first file's too
    }
    if (!d.key) continue;
    auto known = first_key.find(*d.key);
    if (known == first_key.end()) {
      // Entered at once so that later documents of this batch find it: with Ref 1 in a.pdf and
      // then in b.pdf, b.pdf becomes a duplicate of a.pdf in this same run.
      FirstChecked first{*d.key, d.path, this_run};
      found.new_keys.push_back(first);
      first_key.emplace(*d.key, std::move(first));
    } else if (known->second.path != d.path) {
      // A file checked again under its own name keeps its key.
      d.duplicate_of = first_file_text(known->second.path, known->second.job_run_id) + ", same " +
                       joined_names(fields);
    }
  }

  for (const Document& d : documents) {
    // Counts documents, not rows: a duplicate with three rows adds one.
    if (!d.duplicate_of.empty()) ++found.documents;
    for (std::size_t r = d.first_row; r < d.first_row + d.rows; ++r) {
      table.rows[r][std::string(kDuplicateOfColumn)] = d.duplicate_of;
    }
  }
  // Rows no document covers.
  for (std::size_t r = row; r < table.rows.size(); ++r) {
    table.rows[r][std::string(kDuplicateOfColumn)] = "";
  }
  return found;
}

void remember_checked(Session& session, const RunMemory& memory, const DuplicatesFound& found) {
  if (memory.intake.remembers) {
    remember_run_files(session, memory.intake);
    remember_keys(session, memory.intake.watch_folder_id, found.new_keys);
  }
  if (memory.intake.report_duplicates) {
    // The intake is const here, so the count goes into a copy and the whole record is saved again.
    RunIntake counts = memory.intake;
    counts.files_duplicate = found.documents;
    save_run_intake(session, counts);
  }
}

}  // namespace norvex
