#include "app/tasks/batch_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "app/tasks/result_files.h"
#include "app/tasks/result_table.h"
#include "app/utils/shared_work.h"

namespace norvex {

namespace fs = std::filesystem;

namespace {

// The layout of the part files; a part of another layout is refused.
constexpr int kPartFormat = 1;
// Reports nest a few levels; rules documents a few more.
constexpr int kMaxPartDepth = 256;

// Entries are dumped and parsed in groups of this many, shared with helpers.
constexpr std::size_t kEntriesPerUnit = 64;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PartError("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One line of the entries file for entry `i` of `batch`, whose rows start at
// `first_row` of the table.
std::string entry_line(const ValidatedBatch& batch, std::size_t i, std::size_t first_row,
                       std::size_t file_index, bool failed_archive) {
  const BatchEntry& e = batch.entries[i];
  const TableDocument& doc = batch.table.documents[i];
  const Json& cells = doc.unsplit != nullptr ? *doc.unsplit : batch.table.rows[first_row];
  const TableReport& row_report = batch.table.reports[first_row];
  Json line = Json::object();
  line["file"] = file_index;
  if (failed_archive) line["failed_archive"] = true;
  line["entry"] = e.entry;
  line["report"] = e.report != nullptr ? *e.report : Json();
  line["cells"] = cells;
  line["report_at"] = row_report.at;
  // Most rows show their entry's own report: it is written once.
  if (row_report.value.get() != e.report.get()) {
    line["row_report"] = row_report.value != nullptr ? *row_report.value : Json();
  }
  return dump_json(line);
}

Json identity_json(const PartIdentity& id) {
  return Json{{"norvex_batch_part", kPartFormat},
              {"run_id", id.run_id},
              {"shard", id.shard},
              {"shards", id.shards},
              {"files", id.files},
              {"files_digest", id.files_digest},
              {"rules", id.rules}};
}

// One part as the merge reads it.
struct Part {
  fs::path folder;
  PartIdentity identity;
  std::int64_t total = 0;
  std::int64_t processed = 0;
  std::vector<std::string> lines;  // of the entries file
};

std::string where(const fs::path& folder) { return folder.string(); }

Part read_part(const fs::path& folder, bool with_entries) {
  Part part;
  part.folder = folder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw PartError(where(folder) + ": no such part folder");
  }
  const fs::path manifest_path = folder / kPartManifestName;
  if (!fs::is_regular_file(manifest_path, ec)) {
    throw PartError(where(folder) + " is not a complete part: it holds no " + kPartManifestName +
                    " (the shard did not finish: run it again)");
  }
  const std::optional<Json> manifest = parse_json_bounded(read_all(manifest_path), kMaxPartDepth);
  auto damaged = [&](const std::string& why) {
    return PartError(where(folder) + " is a damaged part: " + why);
  };
  if (!manifest || !manifest->is_object())
    throw damaged(std::string(kPartManifestName) + " is no JSON object");
  const Json& m = *manifest;
  const Json& format = member_or_null(m, "norvex_batch_part");
  if (!format.is_number_integer()) throw damaged("it names no part format");
  if (format.get<int>() != kPartFormat) {
    throw PartError(where(folder) + " is a part of another format (" + format.dump() +
                    ", this program reads " + std::to_string(kPartFormat) +
                    "): run that shard again with this program");
  }
  try {
    PartIdentity& id = part.identity;
    id.run_id = m.at("run_id").get<std::string>();
    id.shard = m.at("shard").get<std::int64_t>();
    id.shards = m.at("shards").get<std::int64_t>();
    id.files = m.at("files").get<std::int64_t>();
    id.files_digest = m.at("files_digest").get<std::string>();
    id.rules = m.at("rules");
    part.total = m.at("total").get<std::int64_t>();
    part.processed = m.at("processed").get<std::int64_t>();
    const auto entries = m.at("entries").get<std::int64_t>();
    const auto bytes = m.at("entries_bytes").get<std::int64_t>();
    if (id.shards < 1 || id.shard < 1 || id.shard > id.shards || id.files < 0) {
      throw damaged("its shard " + std::to_string(id.shard) + "/" + std::to_string(id.shards) +
                    " is out of range");
    }
    if (!with_entries) return part;
    std::string text = read_all(folder / kPartEntriesName);
    if (static_cast<std::int64_t>(text.size()) != bytes) {
      throw damaged(std::string(kPartEntriesName) + " holds " + std::to_string(text.size()) +
                    " bytes, not " + std::to_string(bytes));
    }
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string::npos) throw damaged("its last entry has no line end");
      part.lines.emplace_back(text, start, end - start);
      start = end + 1;
    }
    if (static_cast<std::int64_t>(part.lines.size()) != entries) {
      throw damaged(std::string(kPartEntriesName) + " holds " + std::to_string(part.lines.size()) +
                    " entries, not " + std::to_string(entries));
    }
  } catch (const Json::exception& e) {
    throw damaged(std::string(kPartManifestName) + ": " + e.what());
  }
  return part;
}

// How `b`'s identity differs from `a`'s, or nothing when they are of one run.
std::optional<std::string> identity_difference(const PartIdentity& a, const PartIdentity& b) {
  if (a.run_id != b.run_id) {
    return "its run is named \"" + b.run_id + "\", not \"" + a.run_id + "\"";
  }
  if (a.shards != b.shards) {
    return "it is one of " + std::to_string(b.shards) + " shards, not of " +
           std::to_string(a.shards);
  }
  if (a.rules != b.rules) return "its rules differ";
  if (a.files != b.files || a.files_digest != b.files_digest) {
    return "its input files differ (" + std::to_string(b.files) + " files against " +
           std::to_string(a.files) + ")";
  }
  return std::nullopt;
}

// One entry read back, with its one-document table.
struct MergedEntry {
  std::size_t file = 0;
  bool failed_archive = false;
  BatchEntry entry;
  ResultTable rows;
  std::string json_rows, log_rows;
};

MergedEntry parse_entry(const Part& part, std::size_t k) {
  std::optional<Json> parsed = parse_json_bounded(part.lines[k], kMaxPartDepth);
  auto damaged = [&](const std::string& why) {
    return PartError(where(part.folder) + " is a damaged part: entry " + std::to_string(k + 1) +
                     " " + why);
  };
  if (!parsed || !parsed->is_object()) throw damaged("is no JSON object");
  Json& line = *parsed;
  MergedEntry m;
  try {
    m.file = line.at("file").get<std::size_t>();
    m.failed_archive = line.contains("failed_archive");
    m.entry.entry = std::move(line.at("entry"));
    Json& report = line.at("report");
    if (!report.is_null()) m.entry.report = std::make_shared<Json>(std::move(report));
    const auto at = line.at("report_at").get<std::size_t>();
    std::shared_ptr<const Json> row_report = m.entry.report;
    if (line.contains("row_report")) {
      row_report = std::make_shared<const Json>(std::move(line["row_report"]));
    }
    if (!line.at("cells").is_object()) throw damaged("has no row");
    // As add_result_row leaves it, then split as the batch splits it.
    m.rows.rows.push_back(std::move(line["cells"]));
    m.rows.reports.push_back({std::move(row_report), at});
    m.rows.documents.emplace_back();
  } catch (const Json::exception& e) {
    throw damaged(std::string("is incomplete: ") + e.what());
  }
  const PartIdentity& id = part.identity;
  if (m.file >= static_cast<std::size_t>(id.files) ||
      static_cast<std::int64_t>(m.file % static_cast<std::size_t>(id.shards)) != id.shard - 1) {
    throw damaged("names file " + std::to_string(m.file) + ", which is not of its share");
  }
  m.rows = split_multiline_rows(std::move(m.rows));
  m.json_rows = report_json_rows(m.rows);
  m.log_rows = extraction_log_rows(m.rows);
  return m;
}

}  // namespace

void write_batch_part(const fs::path& folder, const ValidatedBatch& batch,
                      const std::vector<std::size_t>& file_indices, const PartIdentity& identity) {
  const std::size_t n = batch.entries.size();
  if (batch.table.documents.size() != n) {
    throw std::runtime_error("the batch's table does not hold one document per entry");
  }
  std::vector<std::size_t> first_rows(n);
  std::size_t row = 0;
  for (std::size_t i = 0; i < n; ++i) {
    first_rows[i] = row;
    row += std::max<std::size_t>(batch.table.documents[i].rows, 1);
  }
  std::vector<std::string> texts((n + kEntriesPerUnit - 1) / kEntriesPerUnit);
  SharedWork(texts.size(), [&](std::size_t unit) {
    const std::size_t end = std::min(n, (unit + 1) * kEntriesPerUnit);
    for (std::size_t i = unit * kEntriesPerUnit; i < end; ++i) {
      const std::size_t file = batch.entries[i].file;
      const std::size_t index = file < file_indices.size() ? file_indices[file] : file;
      texts[unit] += entry_line(batch, i, first_rows[i], index, i < batch.failed_archives);
      texts[unit] += '\n';
    }
  }).finish();
  // Written piece by piece: the entries are held once, not joined again.
  std::size_t entries_bytes = 0;
  {
    const fs::path path = folder / kPartEntriesName;
    const fs::path aside = part_path(path);
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    for (std::string& t : texts) {
      out.write(t.data(), static_cast<std::streamsize>(t.size()));
      entries_bytes += t.size();
      std::string().swap(t);
    }
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(aside, ec);
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    fs::rename(aside, path);
  }

  Json manifest = identity_json(identity);
  manifest["total"] = batch.total;
  manifest["processed"] = batch.processed;
  manifest["entries"] = n;
  manifest["entries_bytes"] = entries_bytes;
  write_file_aside(folder / kPartManifestName, dump_json(manifest, JsonStyle{.indent = 2}) + "\n");
}

PartIdentity read_part_identity(const fs::path& folder) {
  return read_part(folder, /*with_entries=*/false).identity;
}

ValidatedBatch merge_batch_parts(const std::vector<fs::path>& folders, Json& rules) {
  if (folders.empty()) throw PartError("no parts to merge");
  std::vector<Part> parts;
  parts.reserve(folders.size());
  for (const fs::path& folder : folders) parts.push_back(read_part(folder, /*with_entries=*/true));

  const PartIdentity& first = parts.front().identity;
  std::map<std::int64_t, const Part*> by_shard;
  for (const Part& p : parts) {
    if (const std::optional<std::string> diff = identity_difference(first, p.identity)) {
      throw PartError(where(p.folder) + " is not of the same run as " +
                      where(parts.front().folder) + ": " + *diff);
    }
    const auto [it, fresh] = by_shard.emplace(p.identity.shard, &p);
    if (!fresh) {
      throw PartError("shard " + std::to_string(p.identity.shard) + "/" +
                      std::to_string(first.shards) +
                      " is given twice: " + where(it->second->folder) + " and " + where(p.folder));
    }
  }
  std::vector<std::string> missing;
  for (std::int64_t k = 1; k <= first.shards; ++k) {
    if (!by_shard.contains(k)) missing.push_back(std::to_string(k));
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& k : missing) list += (list.empty() ? "" : ", ") + k;
    throw PartError(std::string(missing.size() == 1 ? "shard " : "shards ") + list + " of " +
                    std::to_string(first.shards) + " " + (missing.size() == 1 ? "is" : "are") +
                    " missing: run " + (missing.size() == 1 ? "it" : "them") + " (--shard K/" +
                    std::to_string(first.shards) + "), then merge all the parts");
  }

  // Every entry of every part, parsed side by side.
  struct Unit {
    const Part* part;
    std::size_t from, to;
  };
  std::vector<Unit> units;
  std::size_t count = 0;
  for (const auto& [shard, p] : by_shard) {
    for (std::size_t k = 0; k < p->lines.size(); k += kEntriesPerUnit) {
      units.push_back({p, k, std::min(p->lines.size(), k + kEntriesPerUnit)});
    }
    count += p->lines.size();
  }
  std::vector<std::vector<MergedEntry>> parsed(units.size());
  SharedWork(units.size(), [&](std::size_t u) {
    const Unit& unit = units[u];
    parsed[u].reserve(unit.to - unit.from);
    for (std::size_t k = unit.from; k < unit.to; ++k) {
      parsed[u].push_back(parse_entry(*unit.part, k));
    }
  }).finish();
  std::vector<MergedEntry> all;
  all.reserve(count);
  for (std::vector<MergedEntry>& group : parsed) {
    std::move(group.begin(), group.end(), std::back_inserter(all));
  }
  parsed.clear();

  // The failed archives first, then the documents, each in file order; a
  // file's entries keep their order within its part.
  std::stable_sort(all.begin(), all.end(), [](const MergedEntry& a, const MergedEntry& b) {
    if (a.failed_archive != b.failed_archive) return a.failed_archive;
    return a.file < b.file;
  });

  ValidatedBatch batch;
  for (const Part& p : parts) {
    batch.total += p.total;
    batch.processed += p.processed;
  }
  batch.entries.reserve(all.size());
  batch.json_rows.reserve(all.size());
  batch.log_rows.reserve(all.size());
  for (MergedEntry& m : all) {
    if (m.failed_archive) ++batch.failed_archives;
    m.entry.file = m.file;
    batch.entries.push_back(std::move(m.entry));
    append_table(batch.table, std::move(m.rows));
    batch.json_rows.push_back(std::move(m.json_rows));
    batch.log_rows.push_back(std::move(m.log_rows));
  }
  rules = first.rules;
  return batch;
}

}  // namespace norvex
