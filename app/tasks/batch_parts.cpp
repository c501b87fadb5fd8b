/*
 * Stores the results of one shard of a batch in a folder and joins the folders of all shards into
 * one batch again. PartWriter appends each entry to an entries file and its report and log rows to
 * texts that are also kept deflated; finish closes these and writes the manifest last, as the sign
 * of a complete part. merge_batch_parts reads the parts, checks that they belong to one run and
 * cover its files without gap or overlap, then parses the entries in parallel. The order of files
 * is kept throughout, since the stored texts are handed on as they are and not sorted again.
 */
#include "app/tasks/batch_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/tasks/result_files.h"
#include "app/tasks/result_table.h"
#include "app/tasks/zip_archive.h"
#include "app/utils/platform.h"
#include "app/utils/shared_work.h"

namespace norvex {

namespace fs = std::filesystem;

namespace {

// The layout of the part files; a part of another layout is refused.
constexpr int kPartFormat = 2;
// Reports nest a few levels; rules documents a few more.
constexpr int kMaxPartDepth = 256;

// Entries are parsed in groups of this many, shared with helpers.
constexpr std::size_t kEntriesPerUnit = 64;

// The part's texts are written and deflated in pieces of about this size:
// the writer holds one piece of each, whatever the share's size.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// The manifest records sizes but not these names, so PartWriter and read_part must share them; a
// part written under other names cannot be read.
constexpr const char* kReportRowsName = "norvex_part_report_rows.txt";
constexpr const char* kReportDeflateName = "norvex_part_report_rows.deflate";
constexpr const char* kLogRowsName = "norvex_part_log_rows.txt";
constexpr const char* kLogDeflateName = "norvex_part_log_rows.deflate";

// Sets no practical size limit, and turns a failed read into a PartError so that callers see one
// kind of error for a bad part.
std::string read_all(const fs::path& path) {
  try {
    return read_regular_file(path, std::numeric_limits<std::uint64_t>::max());
  } catch (const std::runtime_error& e) {
    throw PartError("cannot read " + path.string() + ": " + e.what());
  }
}

// Reads errno, so call it straight after the failed operation, before anything else can change it.
[[noreturn]] void cannot_write(const fs::path& path) {
  throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

// A file of the part, written under its part_path and renamed when complete.
class PartFile {
 public:
  // aside_ is built from path_, which works because path_ is declared first; keep that order of
  // members.
  explicit PartFile(fs::path path) : path_(std::move(path)), aside_(part_path(path_)) {
    out_.open(aside_, std::ios::binary | std::ios::trunc);
    if (!out_) cannot_write(path_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Without a completed finish() the unfinished file is removed. The error code keeps remove from
  // throwing inside a destructor.
  ~PartFile() {
    if (!done_) {
      out_.close();
      std::error_code ec;
      fs::remove(aside_, ec);
    }
  }
  // A failed write is not reported here: the stream keeps its error state and finish() throws on
  // it. size_ counts the bytes handed over.
  void write(std::string_view bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    size_ += bytes.size();
  }
  void finish() {
    // Closing flushes the last buffered bytes, so the stream is tested after it; a full disk may
    // show up only here.
    out_.close();
    if (!out_) cannot_write(path_);
    fs::rename(aside_, path_);
    // Set after the rename, so that a rename that throws still lets the destructor remove the
    // file.
    done_ = true;
  }
  std::uint64_t size() const { return size_; }

 private:
  fs::path path_, aside_;
  std::ofstream out_;
  std::uint64_t size_ = 0;
  bool done_ = false;
};

// A text of the part and its deflate in continuable pieces.
class PiecedText {
 public:
  PiecedText(const fs::path& folder, const char* text_name, const char* deflate_name)
      : text_(folder / text_name), deflated_(folder / deflate_name) {}
  // Collects small texts until a piece is full. An added text is not split, so a piece can be
  // larger than kPieceBytes.
  void add(std::string_view text) {
    pending_ += text;
    if (pending_.size() >= kPieceBytes) flush();
  }
  void finish() {
    flush();
    text_.finish();
    deflated_.finish();
  }
  // Right only after finish(): text still pending is in none of the three numbers.
  Json sizes() const {
    return Json{{"bytes", whole_.size}, {"crc", whole_.crc}, {"deflated_bytes", deflated_.size()}};
  }

 private:
  void flush() {
    // Skips an empty piece, so a share without rows leaves two empty files and sizes of 0.
    if (pending_.empty()) return;
    const DeflatedBytes piece = deflate_member_piece(pending_);
    text_.write(pending_);
    // The text and its deflate get the same pieces in the same order, so both files describe the
    // same bytes.
    deflated_.write(piece.deflated);
    append_deflated_piece(whole_, {}, piece.size, piece.crc);  // the size and CRC only
    pending_.clear();
  }

  PartFile text_, deflated_;
  std::string pending_;
  DeflatedBytes whole_;
};

// One line of the entries file: the entry without its report, and its rows.
std::string entry_line(EntryResult& r, std::size_t file_index) {
  Json line = Json::object();
  line["file"] = file_index;
  if (r.failed_archive) {
    line["failed_archive"] = true;
    // The merge makes a failed archive's texts: its row's report goes with
    // it (an empty one, shown as the row's "validation_report").
    if (!r.rows.reports.empty() && r.rows.reports.front().value != nullptr) {
      line["report_at"] = r.rows.reports.front().at;
      line["row_report"] = *r.rows.reports.front().value;
    }
  }
  line["entry"] = std::move(r.entry.entry);
  // Keeps only the fact that there was a report. parse_entry turns it into report_stored, and the
  // report's text is in the stored rows.
  if (r.entry.report != nullptr) line["reported"] = true;
  Json rows = Json::array();
  for (Json& row : r.rows.rows) rows.push_back(std::move(row));
  line["rows"] = std::move(rows);
  // An entry holds one document, so the first one's unsplit value is the entry's.
  if (!r.rows.documents.empty() && r.rows.documents.front().unsplit != nullptr) {
    line["unsplit"] = *r.rows.documents.front().unsplit;
  }
  std::string text = dump_json(line);
  // read_part splits the file at line ends, so the JSON before this one must stay on a single
  // line.
  text += '\n';
  return text;
}

// read_part looks these members up by the same names; a change on one side needs the other side
// and kPartFormat changed too.
Json identity_json(const PartIdentity& id) {
  return Json{{"norvex_batch_part", kPartFormat},
              {"run_id", id.run_id},
              {"shard", id.shard},
              {"shards", id.shards},
              {"files", id.files},
              {"files_digest", id.files_digest},
              {"rules", id.rules},
              {"first_file", id.first_file},
              {"end_file", id.end_file}};
}

// One part as the merge reads it.
struct Part {
  fs::path folder;
  PartIdentity identity;
  std::int64_t total = 0;
  std::int64_t processed = 0;
  bool verdicts = false;
  StoredRows report_rows, log_rows;
  std::string entries;  // the entries file
  // Where each of its lines begins and how long it is, without its line end.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  // The view points into `entries`, so it lasts as long as this Part stays in place and unchanged.
  std::string_view line(std::size_t k) const {
    return std::string_view(entries).substr(lines[k].first, lines[k].second);
  }
};

std::string where(const fs::path& folder) { return folder.string(); }

// Reads the manifest and checks it against itself; with `with_entries` it also loads the entries
// and compares the files with the recorded sizes. Each failure is thrown as a PartError that names
// the folder.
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
  // Tested before the other members, since a part of another layout may lack them and would then
  // be called damaged instead of being refused for its format.
  if (!format.is_number_integer()) throw damaged("it names no part format");
  if (format.get<int>() != kPartFormat) {
    throw PartError(where(folder) + " is a part of another format (" + format.dump() +
                    ", this program reads " + std::to_string(kPartFormat) +
                    "): run that shard again with this program");
  }
  // The catch below takes JSON errors, such as a missing member or a wrong type; the damaged()
  // errors thrown in here pass it with their own message.
  try {
    PartIdentity& id = part.identity;
    id.run_id = m.at("run_id").get<std::string>();
    id.shard = m.at("shard").get<std::int64_t>();
    id.shards = m.at("shards").get<std::int64_t>();
    id.files = m.at("files").get<std::int64_t>();
    id.files_digest = m.at("files_digest").get<std::string>();
    id.rules = m.at("rules");
    id.first_file = m.at("first_file").get<std::int64_t>();
    id.end_file = m.at("end_file").get<std::int64_t>();
    part.total = m.at("total").get<std::int64_t>();
    part.processed = m.at("processed").get<std::int64_t>();
    part.verdicts = m.at("verdicts").get<bool>();
    const auto entries = m.at("entries").get<std::int64_t>();
    const auto bytes = m.at("entries_bytes").get<std::int64_t>();
    if (id.shards < 1 || id.shard < 1 || id.shard > id.shards || id.files < 0) {
      throw damaged("its shard " + std::to_string(id.shard) + "/" + std::to_string(id.shards) +
                    " is out of range");
    }
    // A share runs from first_file up to but not including end_file, counted from 0. In a run of 9
    // files, 0 to 5 and 5 to 9 are two valid shares; 5 to 5 is an empty one and also allowed.
    if (id.first_file < 0 || id.first_file > id.end_file || id.end_file > id.files) {
      throw damaged("its share, files " + std::to_string(id.first_file) + " to " +
                    std::to_string(id.end_file) + ", is not within the run's " +
                    std::to_string(id.files));
    }
    if (!with_entries) return part;
    part.entries = read_all(folder / kPartEntriesName);
    const std::string& text = part.entries;
    if (static_cast<std::int64_t>(text.size()) != bytes) {
      throw damaged(std::string(kPartEntriesName) + " holds " + std::to_string(text.size()) +
                    " bytes, not " + std::to_string(bytes));
    }
    // Builds the description of one text and its deflate and compares both file sizes. The
    // contents are not read here; the CRC is passed on in the result.
    auto stored = [&](const char* member, const char* text_name, const char* deflate_name) {
      const Json& sizes = m.at(member);
      StoredRows rows{folder / text_name, folder / deflate_name,
                      sizes.at("bytes").get<std::uint64_t>(), sizes.at("crc").get<std::uint32_t>(),
                      sizes.at("deflated_bytes").get<std::uint64_t>()};
      for (const auto& [path, size] :
           {std::pair{rows.text, rows.size}, std::pair{rows.deflated, rows.deflated_size}}) {
        std::error_code size_error;
        const std::uintmax_t on_disk = fs::file_size(path, size_error);
        if (size_error) {
          throw damaged("cannot read " + path.filename().string() + ": " + size_error.message());
        }
        if (on_disk != size) {
          throw damaged(path.filename().string() + " holds " + std::to_string(on_disk) +
                        " bytes, not " + std::to_string(size));
        }
      }
      return rows;
    };
    part.report_rows = stored("report_rows", kReportRowsName, kReportDeflateName);
    part.log_rows = stored("log_rows", kLogRowsName, kLogDeflateName);
    std::size_t start = 0;
    // Records each line without its line end: "ab\ncd\n" gives (0, 2) and (3, 2), and start then
    // equals the size, 6, which ends the loop.
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string::npos) throw damaged("its last entry has no line end");
      part.lines.emplace_back(start, end - start);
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
  bool failed_archive = false;
  BatchEntry entry;
  ResultTable rows;
};

// Rebuilds what entry_line wrote. It only reads the Part, so several threads can parse different
// entries of the same part.
MergedEntry parse_entry(const Part& part, std::size_t k) {
  std::optional<Json> parsed = parse_json_bounded(part.line(k), kMaxPartDepth);
  auto damaged = [&](const std::string& why) {
    // Entries are counted from 0 in the code but from 1 in the message, which makes the number the
    // line in the entries file.
    return PartError(where(part.folder) + " is a damaged part: entry " + std::to_string(k + 1) +
                     " " + why);
  };
  if (!parsed || !parsed->is_object()) throw damaged("is no JSON object");
  Json& line = *parsed;
  MergedEntry m;
  std::size_t file = 0;
  try {
    file = line.at("file").get<std::size_t>();
    // entry_line writes these flags only when they are true, so being present is enough.
    m.failed_archive = line.contains("failed_archive");
    m.entry.entry = std::move(line.at("entry"));
    m.entry.file = file;
    m.entry.report_stored = line.contains("reported");
    Json& rows = line.at("rows");
    if (!rows.is_array() || rows.empty()) throw damaged("has no row");
    TableDocument document{rows.size(), nullptr};
    if (line.contains("unsplit")) {
      document.unsplit = std::make_shared<const Json>(std::move(line["unsplit"]));
    }
    for (Json& row : rows) {
      if (!row.is_object()) throw damaged("has a row that is no JSON object");
      m.rows.rows.push_back(std::move(row));
    }
    TableReport report;
    if (line.contains("row_report")) {
      report.value = std::make_shared<const Json>(std::move(line["row_report"]));
      report.at = line.at("report_at").get<std::size_t>();
    }
    // The rows share one report through the pointer. Without a "row_report" they get a null one,
    // but the list still has one element per row.
    m.rows.reports.assign(m.rows.rows.size(), report);
    m.rows.documents.push_back(std::move(document));
  } catch (const Json::exception& e) {
    throw damaged(std::string("is incomplete: ") + e.what());
  }
  const PartIdentity& id = part.identity;
  // read_part has made sure that first_file is not negative, so the casts keep their values. A
  // share of 5 to 9 accepts files 5, 6, 7 and 8.
  if (file < static_cast<std::size_t>(id.first_file) ||
      file >= static_cast<std::size_t>(id.end_file)) {
    throw damaged("names file " + std::to_string(file) + ", which is not of its share");
  }
  return m;
}

}  // namespace

// Opens its files when constructed. If the writer is destroyed before finish, each PartFile
// removes its unfinished file and no manifest is written, so the folder is not taken for a part.
struct PartWriter::Files {
  Files(const fs::path& folder, PartIdentity part)
      : at(folder),
        identity(std::move(part)),
        entries(folder / kPartEntriesName),
        report_rows(folder, kReportRowsName, kReportDeflateName),
        log_rows(folder, kLogRowsName, kLogDeflateName) {}
  fs::path at;
  PartIdentity identity;
  PartFile entries;
  PiecedText report_rows, log_rows;
  std::int64_t entry_count = 0, succeeded = 0;
  bool verdicts = false;
  // Whether the report text has its first row yet, and so whether the next row needs its comma.
  bool any_report_row = false;
};

PartWriter::PartWriter(const fs::path& folder, PartIdentity identity)
    : files_(std::make_unique<Files>(folder, std::move(identity))) {}

// Defined here because unique_ptr needs the complete type Files to delete it.
PartWriter::~PartWriter() = default;

// Entries must be added in file order, as the merge relies on the order within a part. The entry
// line comes last because entry_line moves the entry and rows out of `r`.
void PartWriter::add(EntryResult r) {
  Files& f = *files_;
  ++f.entry_count;
  if (r.entry.report != nullptr) ++f.succeeded;
  f.verdicts = f.verdicts || r.rows.verdicts;
  if (!r.failed_archive) {
    // The failed archives' texts are made by the merge, which puts them first.
    std::string_view json = r.json_rows;
    // Texts ",{a}" and ",{b}" are stored as "{a},{b}". An empty text does not count as the first
    // row, so the comma is dropped from the first text that has one.
    if (!json.empty() && !f.any_report_row) {
      json.remove_prefix(1);  // the comma before the first row
      f.any_report_row = true;
    }
    f.report_rows.add(json);
    // Invalid bytes are replaced before the text is deflated and its CRC taken, so the stored
    // sizes describe the repaired text.
    if (!is_valid_utf8(r.log_rows)) r.log_rows = sanitize_utf8(r.log_rows);
    f.log_rows.add(r.log_rows);
  }
  // The entry's file number counts from the start of the share, the stored one from the start of
  // the run: file 2 of a share that begins at 5 is stored as 7.
  const std::size_t file = static_cast<std::size_t>(f.identity.first_file) + r.entry.file;
  f.entries.write(entry_line(r, file));
}

// Call it once, after the last add. The data files are closed first, because their sizes are final
// only then and the manifest must not exist before the files it describes.
Json PartWriter::finish(const BatchCounts& counts) {
  Files& f = *files_;
  f.entries.finish();
  f.report_rows.finish();
  f.log_rows.finish();
  Json manifest = identity_json(f.identity);
  manifest["total"] = counts.total;
  manifest["processed"] = counts.processed;
  manifest["entries"] = f.entry_count;
  manifest["entries_bytes"] = f.entries.size();
  manifest["verdicts"] = f.verdicts;
  manifest["report_rows"] = f.report_rows.sizes();
  manifest["log_rows"] = f.log_rows.sizes();
  write_file_aside(f.at / kPartManifestName, dump_json(manifest, JsonStyle{.indent = 2}) + "\n");
  return Json{{"total", counts.total},
              {"processed", counts.processed},
              {"files_succeeded", f.succeeded},
              {"entries", f.entry_count}};
}

// Reads the manifest alone, so it is quick on a large part, but it does not tell whether the
// entries and texts are intact.
PartIdentity read_part_identity(const fs::path& folder) {
  return read_part(folder, /*with_entries=*/false).identity;
}

// The folders may come in any order. `rules` is set at the very end, so a merge that throws leaves
// it unchanged.
ValidatedBatch merge_batch_parts(const std::vector<fs::path>& folders, Json& rules) {
  if (folders.empty()) throw PartError("no parts to merge");
  // Read side by side; the first part that cannot be read is the one named.
  std::vector<Part> parts(folders.size());
  SharedWork(folders.size(), [&](std::size_t i) {
    parts[i] = read_part(folders[i], /*with_entries=*/true);
  }).finish();

  const PartIdentity& first = parts.front().identity;
  std::map<std::int64_t, const Part*> by_shard;
  for (const Part& p : parts) {
    if (const std::optional<std::string> diff = identity_difference(first, p.identity)) {
      throw PartError(where(p.folder) + " is not of the same run as " +
                      where(parts.front().folder) + ": " + *diff);
    }
    const auto [it, fresh] = by_shard.emplace(p.identity.shard, &p);
    // emplace leaves the earlier part in the map, so `it` still gives the folder that came first.
    if (!fresh) {
      throw PartError("shard " + std::to_string(p.identity.shard) + "/" +
                      std::to_string(first.shards) +
                      " is given twice: " + where(it->second->folder) + " and " + where(p.folder));
    }
  }
  std::vector<std::string> missing;
  // read_part has limited each shard number to 1 up to shards. With parts 1 and 3 of 4, the
  // message names shards 2 and 4.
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
  // The shares follow one another and cover the run's files.
  std::int64_t next_file = 0;
  // The map goes by shard number, so each share must begin where the one before it ended: 0 to 5,
  // then 5 to 9. A gap or an overlap shows up as a wrong begin.
  for (const auto& [shard, p] : by_shard) {
    if (p->identity.first_file != next_file) {
      throw PartError(where(p->folder) + " is a damaged part: its share begins at file " +
                      std::to_string(p->identity.first_file) + ", not at " +
                      std::to_string(next_file));
    }
    next_file = p->identity.end_file;
  }
  if (next_file != first.files) {
    throw PartError(where(by_shard.rbegin()->second->folder) +
                    " is a damaged part: its share ends at file " + std::to_string(next_file) +
                    ", not at the run's last, " + std::to_string(first.files));
  }

  // Every entry of every part, parsed side by side.
  struct Unit {
    const Part* part;
    std::size_t from, to;
  };
  std::vector<Unit> units;
  for (const auto& [shard, p] : by_shard) {
    for (std::size_t k = 0; k < p->lines.size(); k += kEntriesPerUnit) {
      units.push_back({p, k, std::min(p->lines.size(), k + kEntriesPerUnit)});
    }
  }
  // Each unit has its own slot, so the results stay in shard and entry order whichever thread
  // finishes first.
  std::vector<std::vector<MergedEntry>> parsed(units.size());
  SharedWork(units.size(), [&](std::size_t u) {
    const Unit& unit = units[u];
    parsed[u].reserve(unit.to - unit.from);
    for (std::size_t k = unit.from; k < unit.to; ++k) {
      parsed[u].push_back(parse_entry(*unit.part, k));
    }
  }).finish();

  // The failed archives first, then the documents, each in file order: the
  // shares follow one another, and each part holds its entries in order.
  ValidatedBatch batch;
  // Sums and flags do not depend on order, so the parts are taken as given.
  for (const Part& p : parts) {
    batch.total += p.total;
    batch.processed += p.processed;
    batch.table.verdicts = batch.table.verdicts || p.verdicts;
  }
  // Each pass moves out the entries of its own kind. The failed_archive flag is not touched by
  // that, so the second pass can still read it and skip the ones already moved.
  for (int pass = 0; pass < 2; ++pass) {
    const bool archives = pass == 0;
    for (std::vector<MergedEntry>& group : parsed) {
      for (MergedEntry& m : group) {
        if (m.failed_archive != archives) continue;
        batch.entries.push_back(std::move(m.entry));
        append_table(batch.table, std::move(m.rows));
      }
    }
    // The table holds the failed archives alone: their texts, made here.
    if (archives && !batch.table.rows.empty()) {
      // Only failed archives have been appended at this point, so the size is their number. Made
      // after the second pass, these texts would take in the documents' rows too.
      batch.failed_archives = batch.entries.size();
      batch.json_rows.push_back(report_json_rows(batch.table));
      batch.log_rows.push_back(extraction_log_rows(batch.table));
    }
  }
  parsed.clear();
  // Shard order again, to match the entries. StoredRows holds paths into the part folders, so the
  // folders must remain until the texts have been used.
  for (const auto& [shard, p] : by_shard) {
    batch.stored_json_rows.push_back(p->report_rows);
    batch.stored_log_rows.push_back(p->log_rows);
  }
  // The parts were found to have equal rules above, so the first one's stand for all.
  rules = first.rules;
  return batch;
}

}  // namespace norvex
