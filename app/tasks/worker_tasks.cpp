#include "app/tasks/worker_tasks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <tuple>

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/services/parser.h"
#include "app/services/validator.h"
#include "app/tasks/batch_duplicates.h"
#include "app/tasks/report_generator.h"
#include "app/tasks/result_files.h"
#include "app/tasks/result_history.h"
#include "app/tasks/result_packager.h"
#include "app/tasks/result_table.h"
#include "app/tasks/zip_archive.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/memory_budget.h"
#include "app/utils/shared_work.h"
#include "app/utils/text.h"
#include "app/utils/time_format.h"

namespace norvex {

namespace fs = std::filesystem;

namespace {

auto& logger = get_logger(logger_names::kWorkerTasks);

// Standard output is the process's: one line at a time, whichever batch
// prints it.
std::mutex console_mutex;

// One console line, written whole: several batches print at once. Outside
// text is printed with its control characters escaped.
void print_line(const ConsoleLines& console, const std::string& line) {
  std::lock_guard lock(console_mutex);
  if (console) {
    console(line);
    return;
  }
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string shown(const std::optional<std::string>& filename) {
  return filename ? escape_controls(*filename) : "None";
}

Json name_json(const std::optional<std::string>& filename) {
  return filename ? Json(*filename) : Json();
}

// Bytes as a printable literal: b'%PDF-1.4\n%\xe2'.
std::string bytes_literal(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "b'";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out + "'";
}

bool is_pdf_name(std::string_view name) { return ends_with_ci(name, ".pdf"); }

// The bytes of a document's "First 20 bytes: " console line.
constexpr std::size_t kHeadBytes = 20;

bool is_archive_name(const FileItem& f) {
  return f.filename && !f.filename->empty() && ends_with_ci(*f.filename, ".zip");
}

bool is_archive_content(std::string_view head) { return head.rfind("PK\x03\x04", 0) == 0; }

// The first `limit` bytes of a file on disk, and its size. Throws
// FileReadError with the reason.
std::pair<std::string, std::uint64_t> read_file_head(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileReadError("cannot open " + path.string() + ": " + std::strerror(errno));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw FileReadError("cannot read " + path.string() + ": " + ec.message());
  std::string head(std::min<std::uintmax_t>(limit, size), '\0');
  if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) {
    throw FileReadError("cannot read " + path.string());
  }
  return {std::move(head), size};
}

// The whole file, which must still have `size` bytes. Throws FileReadError.
std::string read_whole_file(const fs::path& path, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileReadError("cannot open " + path.string() + ": " + std::strerror(errno));
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      in.peek() != std::ifstream::traits_type::eof()) {
    throw FileReadError(path.string() + " changed while the batch ran (it had " +
                        std::to_string(size) + " bytes)");
  }
  return bytes;
}

using Outcome = BatchEntry;

void send_progress(const ProgressCallback& progress, std::int64_t processed, std::int64_t total,
                   const Json& current_file) {
  if (!progress) return;
  // A failing callback never ends the run.
  try {
    progress("PROGRESS", Json{{"processed", processed},
                              {"total", total},
                              {"current_file", current_file},
                              {"percent", progress_percent(processed, total)}});
  } catch (...) {
  }
}

std::optional<std::int64_t> whole_member(const Json& object, std::string_view key) {
  const Json& v = member_or_null(object, key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>()) &&
      v.get<double>() == std::trunc(v.get<double>())) {
    return static_cast<std::int64_t>(v.get<double>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> job_run_id_of(const Json& job_metadata) {
  if (!is_set(job_metadata, "job_run_id")) return std::nullopt;
  return whole_member(job_metadata, "job_run_id");
}

struct Counts {
  std::int64_t processed = 0;
  std::int64_t succeeded = 0;  // entries with a report
  std::int64_t failed = 0;     // entries with an error, failed archives included
};

// A change of a watch-folder run's record that must land: while the database
// stays locked past its wait (the companion agent or a long request holds
// it), the change is tried again with growing pauses for a few minutes, one
// log line per retry, so the record tells what happened to the run. Other
// failures, and a lock that outlasts the retries, are thrown.
void change_job_run(const Database& db, std::int64_t id,
                    const std::function<void(Session&, JobRun&)>& change) {
  write_until_unlocked(
      [&] {
        Session session = db.get_session();
        std::optional<JobRun> run = find_record<JobRun>(session, id);
        if (!run) return;
        change(session, *run);
      },
      LockedRetry{},
      [id](int retry_number, std::chrono::milliseconds pause, const DatabaseLockedError& e) {
        logger.warning("JobRun " + std::to_string(id) + " not updated yet (" + e.what() +
                       "): retry " + std::to_string(retry_number) + " in " +
                       std::to_string((pause.count() + 999) / 1000) + " s");
      });
}

// Completes the watch-folder run's record, and stores its verdict counts
// when it has some and `also` (what the folder remembers of the run) in the
// same unit of work; a failure is printed and ignored.
void complete_job_run(const BatchServices& services, std::int64_t id, const Counts& counts,
                      std::int64_t unreadable, const std::optional<JobRunVerdicts>& verdicts,
                      const std::function<void(Session&)>& also) {
  // The run ended now, however long its record takes to land.
  const WallClock completed_at = local_wall_clock(now());
  // The completion's edge: the run's result is returned whatever happens here.
  try {
    change_job_run(*services.db, id, [&](Session& session, JobRun& run) {
      run.completed_at = completed_at;
      run.files_processed = counts.processed;
      run.files_succeeded = counts.succeeded;
      // Files the watch-folder run could not read failed too.
      run.files_failed = counts.failed + unreadable;
      if (run.files_failed == 0) {
        run.status = "success";
      } else if (run.files_succeeded > 0) {
        run.status = "partial";
      } else {
        run.status = "failed";
        run.error_message = "All files failed to process";
      }
      update_record(session, run);
      if (verdicts) save_job_run_verdicts(session, *verdicts);
      if (also) also(session);
      session.commit();
      print_line(services.console, "Updated JobRun " + std::to_string(id) + ": " + run.status +
                                       ", " + std::to_string(run.files_succeeded) + " succeeded, " +
                                       std::to_string(run.files_failed) + " failed");
    });
  } catch (const std::exception& e) {
    print_line(services.console, std::string("Failed to update JobRun: ") + e.what());
  }
}

// Closes the run's record of a batch that failed, so the history does not
// show it running forever.
void fail_job_run(const BatchServices& services, std::int64_t id, const std::string& message) {
  const WallClock completed_at = local_wall_clock(now());
  // The failure path's edge: the batch's own failure is what the task reports.
  try {
    change_job_run(*services.db, id, [&](Session& session, JobRun& run) {
      run.completed_at = completed_at;
      run.status = "failed";
      run.error_message = message;
      update_record(session, run);
      session.commit();
      print_line(services.console, "Updated JobRun " + std::to_string(id) + ": failed, " + message);
    });
  } catch (const std::exception& e) {
    print_line(services.console, std::string("Failed to update JobRun: ") + e.what());
  }
}

// One document's part of the batch: its check, extraction and validation,
// and its rows of the result table (split, as the table's rows are).
struct Processed {
  std::optional<std::string> check_line;  // the console line of a failed check
  Outcome outcome;
  ResultTable rows;
  std::string json_rows, log_rows;  // the rows' texts in report.json and the extraction log
};

// Writes nothing to the console and changes nothing the batch shares:
// several run at once, and the batch prints and reports them in order.
Processed process_document_once(const BatchDocument& doc, std::string_view content,
                                const Json& rules, const TableSettings& settings,
                                const OcrOptions* ocr, RowTexts texts) {
  Processed p;
  const Json name = name_json(doc.filename);
  bool valid = false;
  std::optional<PdfStructure> structure;
  // The per-document edge: a failing check counts as not valid.
  try {
    // is_valid_pdf's check; the opened document also answers the table's
    // page count and signature questions.
    PdfCheck check = check_pdf(content, {.signature = settings.signature_check});
    valid = check.valid;
    structure = std::move(check.structure);
    if (!valid) {
      p.check_line =
          "PDF validation failed for " + shown(doc.filename) + ": is_valid_pdf returned False";
    }
  } catch (const MemoryBudgetExceeded&) {
    throw;  // the document waits its turn and is processed again
  } catch (const std::exception& e) {
    p.check_line = "PDF validation exception for " + shown(doc.filename) + ": " +
                   current_exception_kind() + ": " + e.what();
  }
  std::string text;
  std::optional<OcrText> ocr_text;
  if (!valid) {
    p.outcome.entry = Json{{"filename", name}, {"error", "invalid or corrupted pdf"}};
    structure.reset();
    // Its row shows the text extraction gives for its bytes.
    text = extract_text_from_bytes(content);
  } else {
    // The per-document edge: a failure becomes this document's entry.
    try {
      if (ocr != nullptr) {
        ExtractedText extracted = extract_document_text(content, ocr);
        text = std::move(extracted.text);
        ocr_text = std::move(extracted.ocr);
        p.outcome.report = std::make_shared<Json>(validate_text(text, rules, &*ocr_text));
      } else {
        text = extract_text_from_bytes(content);
        p.outcome.report = std::make_shared<Json>(validate_text(text, rules));
      }
      p.outcome.entry = Json{{"filename", name}};
    } catch (const MemoryBudgetExceeded&) {
      throw;  // the document waits its turn and is processed again
    } catch (const std::exception& e) {
      p.outcome.report = nullptr;
      p.outcome.entry =
          Json{{"filename", name}, {"error", std::string("processing error: ") + e.what()}};
    }
  }
  add_result_row(p.rows, p.outcome.entry, p.outcome.report, content, text, settings,
                 structure ? &*structure : nullptr, ocr_text ? &*ocr_text : nullptr);
  p.rows = split_multiline_rows(std::move(p.rows));
  if (texts == RowTexts::kMade) {
    p.json_rows = report_json_rows(p.rows);
    p.log_rows = extraction_log_rows(p.rows);
  }
  return p;
}

// One piece of document work: when the memory budget runs dry under it, the
// document waits its turn and is processed again from its bytes, with room
// of its own (an archive's entry is decompressed again).
Processed process_document(const BatchDocument& doc, const Json& rules,
                           const TableSettings& settings, const OcrOptions* ocr, RowTexts texts) {
  return run_document_work(
      [&] {
        std::string entry;
        std::string_view content;
        // The per-document edge: an entry that no longer decompresses, or a
        // file that can no longer be read, is this document's failure.
        std::optional<std::string> unreadable;
        try {
          content = document_bytes(doc, entry);
        } catch (const ZipError& e) {
          unreadable = e.what();
        } catch (const FileReadError& e) {
          unreadable = e.what();
        }
        if (unreadable) {
          Processed p;
          p.outcome.entry = Json{{"filename", name_json(doc.filename)},
                                 {"error", "processing error: " + *unreadable}};
          p.outcome.file = doc.file;
          add_result_row(p.rows, p.outcome.entry, nullptr, {}, {}, settings);
          p.rows = split_multiline_rows(std::move(p.rows));
          if (texts == RowTexts::kMade) {
            p.json_rows = report_json_rows(p.rows);
            p.log_rows = extraction_log_rows(p.rows);
          }
          return p;
        }
        Processed p = process_document_once(doc, content, rules, settings, ocr, texts);
        p.outcome.file = doc.file;
        return p;
      },
      doc.archive != nullptr || doc.path != nullptr ? static_cast<std::size_t>(doc.size) : 0);
}

}  // namespace

BatchCounts validate_batch_each(const ConsoleLines& console, const std::vector<FileItem>& files,
                                const Json& rules, const ProgressCallback& progress, RowTexts texts,
                                const std::function<void(EntryResult)>& sink) {
  // ---- stage one: expansion, check, extraction and validation ----
  const Expansion expansion = expand_batch_files(files);
  const TableSettings settings = read_table_settings(rules);
  const std::optional<OcrOptions> ocr = read_ocr_options(rules);
  const auto total = static_cast<std::int64_t>(expansion.documents.size());
  // The failed archives' rows come first in the table.
  for (std::size_t k = 0; k < expansion.archive_failures.size(); ++k) {
    const Json& failure = expansion.archive_failures[k];
    EntryResult r;
    r.entry = {failure, nullptr, expansion.archive_failure_files[k]};
    r.failed_archive = true;
    add_result_row(r.rows, failure, nullptr, {}, {}, settings);
    r.rows = split_multiline_rows(std::move(r.rows));
    if (texts == RowTexts::kMade) {
      r.json_rows = report_json_rows(r.rows);
      r.log_rows = extraction_log_rows(r.rows);
    }
    sink(std::move(r));
  }
  // Each document's check, extraction, validation and rows, shared with the
  // runner's idle workers; what the batch prints and reports for a document
  // is still done here, in order, once its unit has run.
  std::vector<Processed> done(expansion.documents.size());
  SharedWork processing(expansion.documents.size(), [&](std::size_t i) {
    done[i] =
        process_document(expansion.documents[i], rules, settings, ocr ? &*ocr : nullptr, texts);
  });
  std::int64_t processed = 0;
  send_progress(progress, 0, total, "");
  for (std::size_t i = 0; i < expansion.documents.size(); ++i) {
    const BatchDocument& doc = expansion.documents[i];
    const Json name = name_json(doc.filename);
    send_progress(progress, processed, total, name);
    print_line(console, "Processing " + shown(doc.filename) + ": received " +
                            std::to_string(doc.size) + " bytes");
    if (doc.size > 0) print_line(console, "First 20 bytes: " + bytes_literal(doc.head));
    processing.wait_for(i);
    Processed p = std::move(done[i]);
    if (p.check_line) print_line(console, *p.check_line);
    ++processed;
    send_progress(progress, processed, total, name);
    sink(EntryResult{std::move(p.outcome), false, std::move(p.rows), std::move(p.json_rows),
                     std::move(p.log_rows)});
  }
  return {total, processed};
}

ValidatedBatch validate_batch(const ConsoleLines& console, const std::vector<FileItem>& files,
                              const Json& rules, const ProgressCallback& progress, RowTexts texts) {
  // ---- stage two: the result table, the failed archives' rows first ----
  ValidatedBatch batch;
  const bool made = texts == RowTexts::kMade;
  const BatchCounts counts =
      validate_batch_each(console, files, rules, progress, texts, [&](EntryResult r) {
        if (r.failed_archive) ++batch.failed_archives;
        append_table(batch.table, std::move(r.rows));
        batch.entries.push_back(std::move(r.entry));
        // The rows' texts in report.json and the extraction log, in table order.
        if (made) {
          batch.json_rows.push_back(std::move(r.json_rows));
          batch.log_rows.push_back(std::move(r.log_rows));
        }
      });
  batch.total = counts.total;
  batch.processed = counts.processed;
  return batch;
}

Json finish_batch(const BatchServices& services, ValidatedBatch batch,
                  const std::string& results_dir, const Json& rules, const Json& job_metadata) {
  // Made absolute with "." and ".." resolved, so "out/." names the folder "out".
  const fs::path folder = fs::absolute(results_dir).lexically_normal();
  fs::create_directories(folder);
  const Database& db = *services.db;

  const std::int64_t total = batch.total;
  const std::int64_t processed = batch.processed;
  std::vector<Outcome>& outcomes = batch.entries;
  ResultTable& table = batch.table;
  std::vector<std::string>& json_rows = batch.json_rows;
  std::vector<std::string>& log_rows = batch.log_rows;
  // A watch-folder run of a folder with settings: its duplicates, and the
  // files its end remembers.
  std::optional<RunMemory> memory;
  DuplicatesFound duplicates;
  if (const std::optional<std::int64_t> id = job_run_id_of(job_metadata)) {
    memory = load_run_memory(db, *id);
  }
  if (memory && memory->intake.report_duplicates) {
    duplicates = mark_duplicates(table, *memory, rules, [&](const std::vector<std::string>& keys) {
      Session session = db.get_session(Access::Read);
      return checked_keys(session, memory->intake.watch_folder_id, keys);
    });
    // Every row has a new column: report.json is written from the table.
    json_rows = {report_json_rows(table)};
  }
  Counts counts;
  counts.processed = processed;
  for (const Outcome& o : outcomes) {
    if (o.report || o.report_stored) {
      ++counts.succeeded;
    } else {
      ++counts.failed;
    }
  }

  // ---- stage three: the result files ----
  const std::string timestamp = format_utc(now(), "%Y%m%d_%H%M%S");
  const std::string csv_name = "norvex_results_" + timestamp + ".csv";
  // The texts just written, with their deflate for the package.
  struct Text {
    std::string bytes;
    std::shared_ptr<const DeflatedBytes> deflated;
    // Written and deflated side by side when workers help.
    void write(const fs::path& path) {
      SharedWork(2, [&](std::size_t k) {
        if (k == 0) {
          write_file_aside(path, bytes);
        } else {
          deflated = std::make_shared<const DeflatedBytes>(deflate_member_bytes(bytes));
        }
      }).finish();
    }
  };
  Text csv, report_json, extraction_log;
  std::optional<std::string> excel_name, pdf_name;
  // The five files are made side by side (idle workers help), the longest
  // first; a failure is the one the first failing file of this list gives.
  const std::function<void()> makers[] = {
      [&] {
        csv.bytes = csv_text(table.rows);
        csv.write(folder / csv_name);
      },
      [&] { excel_name = generate_excel_report(table, folder, timestamp); },
      [&] { pdf_name = generate_pdf_summary(table, folder, timestamp, rules, job_metadata); },
      [&] {
        if (!batch.stored_json_rows.empty()) {
          report_json.deflated = std::make_shared<const DeflatedBytes>(write_report_json(
              folder / "report.json", json_rows, batch.stored_json_rows, total, processed, now()));
          return;
        }
        report_json.bytes = report_json_text(json_rows, total, processed, now());
        std::vector<std::string>().swap(json_rows);
        report_json.write(folder / "report.json");
      },
      [&] {
        if (!batch.stored_log_rows.empty()) {
          extraction_log.deflated = std::make_shared<const DeflatedBytes>(
              write_extraction_log(folder / "extraction_log.txt", log_rows, batch.stored_log_rows,
                                   total, processed, now()));
          return;
        }
        extraction_log.bytes = extraction_log_text(log_rows, total, processed, now());
        std::vector<std::string>().swap(log_rows);
        extraction_log.write(folder / "extraction_log.txt");
      },
  };
  constexpr std::size_t kLongestFirst[] = {1, 3, 4, 2, 0};
  std::exception_ptr failures[std::size(makers)];
  SharedWork(std::size(makers), [&](std::size_t k) {
    const std::size_t i = kLongestFirst[k];
    try {
      makers[i]();
    } catch (...) {
      failures[i] = std::current_exception();
    }
  }).finish();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  // The package takes the texts just written from memory, not from the folder.
  const std::string zip_name = create_results_zip(
      folder, timestamp, csv_name, excel_name, pdf_name, "extraction_log.txt", "report.json",
      {{csv_name, {csv.bytes, csv.deflated}},
       {"extraction_log.txt", {extraction_log.bytes, extraction_log.deflated}},
       {"report.json", {report_json.bytes, report_json.deflated}}});
  // The record's edge: it helps find the batch again, the result files stand without it.
  try {
    write_run_end(services.run_records, folder,
                  {&table, timestamp, csv_name, excel_name, pdf_name, zip_name, job_metadata});
  } catch (const std::exception& e) {
    logger.warning("Run record not written in " + folder.string() + ": " + e.what());
  }

  if (const std::optional<std::int64_t> id = job_run_id_of(job_metadata)) {
    std::optional<JobRunVerdicts> verdicts;
    if (table.verdicts) {
      // Documents, not rows: a document whose row was split counts once.
      const std::vector<const Json*> documents = document_rows(table);
      verdicts = JobRunVerdicts{*id};
      for (const Json* row : documents) {
        const Json& v = member_or_null(*row, "Verdict");
        if (v == "Pass") ++verdicts->passed;
        if (v == "Warn") ++verdicts->warned;
        if (v == "Fail") ++verdicts->failed;
      }
    }
    std::function<void(Session&)> remember;
    if (memory) {
      remember = [&](Session& session) { remember_checked(session, *memory, duplicates); };
    }
    complete_job_run(services, *id, counts,
                     whole_member(job_metadata, "files_unreadable").value_or(0), verdicts,
                     remember);
  }

  table = ResultTable();  // its rows' hold on the reports goes
  Json entries = Json::array();
  for (Outcome& o : outcomes) {
    if (o.report) o.entry["report"] = std::move(*o.report);
    entries.push_back(std::move(o.entry));
  }
  return Json{
      {"status", "completed"},
      {"message", counts.succeeded == total ? Json("All files processed successfully") : Json()},
      {"total", total},
      {"processed", processed},
      {"files_succeeded", counts.succeeded},
      {"files_skipped", 0},
      {"files", std::move(entries)},
  };
}

int progress_percent(std::int64_t processed, std::int64_t total) {
  if (total == 0) return 0;
  return static_cast<int>(
      std::trunc(static_cast<double>(processed) / static_cast<double>(total) * 100.0));
}

std::string_view document_bytes(const BatchDocument& doc, std::string& entry) {
  if (doc.archive != nullptr) {
    entry = doc.archive->read_entry(doc.entry_index, doc.size);
    return entry;
  }
  if (doc.path != nullptr) {
    entry = read_whole_file(*doc.path, doc.size);
    return entry;
  }
  return doc.content;
}

FileItem file_on_disk(std::optional<std::string> name, std::filesystem::path path) {
  FileItem f(std::move(name), {});
  f.path = std::move(path);
  return f;
}

Expansion expand_batch_files(const std::vector<FileItem>& files, const ExpansionLimits& limits) {
  Expansion out;
  std::uint64_t budget = limits.max_batch_expanded_bytes;
  const ZipReadLimits zip_limits{limits.max_entry_bytes, limits.max_archive_entries,
                                 limits.max_archive_bytes};
  for (std::size_t index = 0; index < files.size(); ++index) {
    const FileItem& f = files[index];
    auto fail_archive = [&](const std::string& reason) {
      logger.warning("Failed to extract zip " + shown(f.filename) + ": " + reason);
      out.archive_failures.push_back(
          Json{{"filename", name_json(f.filename)}, {"error", "failed to extract zip"}});
      out.archive_failure_files.push_back(index);
    };
    std::string_view content = f.content;
    std::string head;
    std::uint64_t size = f.content.size();
    bool readable = true;
    if (f.path) {
      // The expansion's edge for a file on disk: one that cannot be read
      // fails as an archive (by name) or when its document is processed.
      try {
        std::tie(head, size) = read_file_head(*f.path, kHeadBytes);
      } catch (const FileReadError& e) {
        if (is_archive_name(f)) {
          fail_archive(e.what());
          continue;
        }
        readable = false;
        size = 0;
      }
    } else {
      head = f.content.substr(0, kHeadBytes);
    }
    if (!is_archive_name(f) && (!readable || !is_archive_content(head))) {
      BatchDocument doc;
      doc.filename = f.filename;
      if (f.path) {
        doc.path = &*f.path;
      } else {
        doc.content = f.content;
      }
      doc.size = size;
      doc.head = std::move(head);
      doc.file = index;
      out.documents.push_back(std::move(doc));
      continue;
    }
    if (f.path) {
      // An archive on disk is held for the run, as an uploaded one is.
      if (size > limits.max_archive_bytes) {
        fail_archive("the archive is larger than " + std::to_string(limits.max_archive_bytes) +
                     " bytes");
        continue;
      }
      try {
        out.archive_bytes.push_back(read_whole_file(*f.path, size));
      } catch (const FileReadError& e) {
        fail_archive(e.what());
        continue;
      }
      content = out.archive_bytes.back();
    }
    // Each entry is checked whole and only its first bytes kept: it is
    // decompressed again when its document is processed.
    ZipReadResult r = read_zip_entries(content, is_pdf_name, zip_limits, budget, kHeadBytes);
    if (!r.entries.empty()) out.archives.emplace_back(content);
    for (ZipEntry& e : r.entries) {
      BatchDocument doc;
      doc.filename = std::move(e.name);
      doc.archive = &out.archives.back();
      doc.entry_index = e.index;
      doc.size = e.size;
      doc.head = std::move(e.content);
      doc.file = index;
      out.documents.push_back(std::move(doc));
    }
    if (r.failure) fail_archive(*r.failure);
  }
  return out;
}

Json process_pdfs_sync(const BatchServices& services, const std::vector<FileItem>& files,
                       const Json& rules, const Json& /*username*/, const std::string& results_dir,
                       const ProgressCallback& progress_callback, const Json& job_metadata) {
  try {
    return finish_batch(services, validate_batch(services.console, files, rules, progress_callback),
                        results_dir, rules, job_metadata);
  } catch (const std::exception& e) {
    // The task runner records the failure; the run's record must not stay
    // "running" for ever.
    if (const std::optional<std::int64_t> id = job_run_id_of(job_metadata)) {
      fail_job_run(services, *id, e.what());
    }
    std::error_code ec;
    const fs::path folder = fs::absolute(results_dir, ec).lexically_normal();
    if (!ec && fs::is_directory(folder, ec))
      write_run_failure(services.run_records, folder, e.what());
    throw;
  }
}

}  // namespace norvex
