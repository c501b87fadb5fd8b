/*
 * Turns a table of result rows into CSV, a JSON report and a readable log, and writes result files
 * to disk. The report and the log are built in two steps: the rows become text first, and a
 * heading with the totals is put in front when the texts are joined, so batches rendered apart can
 * share one file. Texts held in memory come before stored rows, which are copied from disk while
 * their ready-made deflate is joined to that of the text around them. Files are written under a
 * temporary name in the target's directory and renamed only after a successful close.
 */
#include "app/tasks/result_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace norvex {

namespace fs = std::filesystem;

namespace {

// The platform's text line end, as text files are written on this host.
#if defined(_WIN32)
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

// Binary values are taken as raw text bytes rather than through plain_text. Both routes end in
// sanitize_utf8, while a null becomes an empty cell.
std::string cell_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return sanitize_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  return sanitize_utf8(plain_text(v));
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside. For example, say "hi", bye becomes "say ""hi"", bye", while plain words are appended
// unchanged.
void append_field(std::string& out, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The member's plain text form, or `absent` when the key is missing.
std::string value_or(const Json& object, std::string_view key, std::string_view absent) {
  // The fallback covers a missing key and a value that is not an object. A key that is present
  // with a null value still goes through plain_text.
  if (!object.is_object() || !object.contains(key)) return std::string(absent);
  return plain_text(object[std::string(key)]);
}

// Text whose line feeds become the platform's line ends.
std::string with_line_ends(std::string_view text) {
  // The output streams here are opened in binary mode, which does no line-end translation, so the
  // conversion has to happen in the text itself.
  if (kLineEnd == "\n") return std::string(text);
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += kLineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

// report.json's layout: two-space indentation, the platform's line ends.
JsonStyle report_style() {
  JsonStyle style;
  style.indent = 2;
  // kLineEnd views a string literal, so data() is null-terminated and stays valid for the whole
  // run.
  style.newline = kLineEnd.data();
  return style;
}

}  // namespace

// Builds the CSV with one column list for the header and the rows, so a row lacking a column gets
// an empty field and later fields stay aligned. Lines end in CR LF on every platform, unlike the
// other outputs, which use kLineEnd.
std::string csv_text(const std::vector<Json>& rows) {
  std::vector<std::string> columns = result_columns(rows);
  // With no rows there are no keys to take columns from, so a fixed header is written instead of
  // an empty line.
  if (rows.empty()) columns = {"Filename", "Status"};
  // These three bytes are the UTF-8 byte order mark, which lets spreadsheet programs recognise the
  // encoding. They must stay at the very start of the text.
  std::string out = "\xEF\xBB\xBF";
  auto line = [&](auto&& field_of) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ',';
      append_field(out, field_of(columns[i]));
    }
    out += "\r\n";
  };
  // Only the printed name is sanitized; the rows are looked up below with the original column
  // name, which is the key they hold.
  line([](const std::string& column) { return sanitize_utf8(column); });
  for (const Json& row : rows) {
    line([&](const std::string& column) {
      return row.contains(column) ? cell_text(row[column]) : std::string();
    });
  }
  return out;
}

// Renders the rows without the enclosing array. Every row, the first included, starts with a
// comma, so texts from several tables can be put end to end and only the joiner has to drop one
// character. An empty table gives an empty string, which the joiners skip.
std::string report_json_rows(const ResultTable& table) {
  // Each row after a comma and its line break (the first row's comma is
  // dropped when the rows are joined).
  const JsonStyle style = report_style();
  std::string out;
  const std::vector<Json>& rows = table.rows;
  // Four and six spaces are levels 2 and 3 of the two-space layout: a row sits inside "results",
  // its members inside the row. The depths 2 and 3 passed to append_json have to agree with these
  // strings.
  const std::string row_indent = std::string(kLineEnd) + "    ";
  const std::string member_indent = std::string(kLineEnd) + "      ";
  // The rows a multi-line row was split into share one report: it is
  // written once and its text repeated.
  const Json* last_report = nullptr;
  std::string last_report_text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += ",";
    out += row_indent;
    const Json& row = rows[i];
    // The reports list may be shorter than the rows; a row past its end has no report.
    const TableReport report = i < table.reports.size() ? table.reports[i] : TableReport{};
    // A row that is not an object has no place for a report member and is written as it stands. An
    // empty object takes this way only when it has no report to carry.
    if (!row.is_object() || (row.empty() && report.value == nullptr)) {
      append_json(out, row, style, 2);
      continue;
    }
    out += '{';
    bool first = true;
    auto key = [&](std::string_view name) {
      out += first ? member_indent : "," + member_indent;
      first = false;
      append_json_string(out, name, style);
      out += ": ";
    };
    auto write_report = [&] {
      key("validation_report");
      // Sharing is recognised by the pointer, not by comparing contents. Only the latest report is
      // remembered, so rows that share one but are not adjacent come out the same, with the report
      // serialized again.
      if (report.value.get() == last_report) {
        out += last_report_text;
        return;
      }
      const std::size_t at = out.size();
      append_json(out, *report.value, style, 3);
      last_report = report.value.get();
      last_report_text.assign(out, at);
    };
    // The report goes in front of the member at this index. In a row of three members, 1 puts it
    // between the first and second, while 5 is clamped to 3 and is written after the loop, as is
    // the report of an empty row.
    const std::size_t report_at = std::min(report.at, row.size());
    std::size_t index = 0;
    for (auto it = row.begin(); it != row.end(); ++it, ++index) {
      if (report.value != nullptr && index == report_at) write_report();
      key(it.key());
      append_json(out, it.value(), style, 3);
    }
    if (report.value != nullptr && report_at == row.size()) write_report();
    out += row_indent;
    out += '}';
  }
  return out;
}

namespace {

// report.json up to the bracket that opens its rows, and after them.
std::string report_json_opening(std::int64_t total, std::int64_t processed,
                                TimePoint generated_at) {
  // "results" has to be dumped last and empty, because the end of the dump is cut off by its exact
  // text below. With "\n" line ends the dump closes with "[]", a line feed and "}", so four
  // characters go and a single "[" comes back.
  const Json head = {{"generated_at", iso_utc(generated_at)},
                     {"total_files", total},
                     {"processed", processed},
                     {"results", Json::array()}};
  std::string out = dump_json(head, report_style());
  const std::string tail = "[]" + std::string(kLineEnd) + "}";
  out.erase(out.size() - tail.size());  // reopen the empty "results" array
  out += "[";
  return out;
}

std::string report_json_closing() {
  return std::string(kLineEnd) + "  ]" + std::string(kLineEnd) + "}";
}

std::string extraction_log_heading(std::int64_t total, std::int64_t processed,
                                   TimePoint generated_at) {
  const std::string rule80(80, '=');
  std::string out;
  auto line = [&](std::string_view text) {
    out += with_line_ends(text);
    out += kLineEnd;
  };
  line(rule80);
  line("NORVEX EXTRACTION LOG");
  line("Generated: " + iso_utc(generated_at));
  line("Total Files: " + std::to_string(total));
  line("Processed: " + std::to_string(processed));
  line(rule80);
  line("");
  return out;
}

}  // namespace

std::string report_json_text(const std::vector<std::string>& row_texts, std::int64_t total,
                             std::int64_t processed, TimePoint generated_at) {
  // The head as a whole, then the rows' texts: the rows are large, and
  // copying them into one document first would double the work.
  std::size_t size = 0;
  for (const std::string& text : row_texts) size += text.size();
  // Without rows the bracket is closed at once, giving "results": [] on one line;
  // report_json_closing would put the closing bracket on a line of its own.
  if (size == 0) {
    return report_json_opening(total, processed, generated_at) + "]" + std::string(kLineEnd) + "}";
  }
  std::string out = report_json_opening(total, processed, generated_at);
  // The extra 16 bytes leave room for the closing, which takes at most 8 with two-character line
  // ends.
  out.reserve(out.size() + size + 16);
  bool first = true;
  for (const std::string& text : row_texts) {
    if (text.empty()) continue;
    // The first row follows the bracket without a comma.
    out.append(text, first ? 1 : 0);
    first = false;
  }
  out += report_json_closing();
  return out;
}

std::string report_json_text(const ResultTable& table, std::int64_t total, std::int64_t processed,
                             TimePoint generated_at) {
  return report_json_text({report_json_rows(table)}, total, processed, generated_at);
}

// Writes one block per row: a heading of the row's own values, then the sections taken from its
// report. Values missing from the row or from a log entry are shown by a default such as "Unknown"
// or "-1", so the lines keep their places.
std::string extraction_log_rows(const ResultTable& table) {
  static const Json kNoReport;
  std::string out;
  const std::string rule80(80, '='), dash80(80, '-'), dash40(40, '-');
  auto line = [&](std::string_view text) {
    out += with_line_ends(text);
    out += kLineEnd;
  };
  // The rows a split gives share their report: its sections are written
  // once and repeated.
  const Json* last_report = nullptr;
  std::string last_sections;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const Json& row = table.rows[i];
    line("");
    line(rule80);
    line("FILE: " + value_or(row, "Filename", "Unknown"));
    line("STATUS: " + value_or(row, "Status", "Unknown"));
    if (table.verdicts && row.is_object() && row.contains("Verdict")) {
      line("VERDICT: " + value_or(row, "Verdict", ""));
      const std::string failed = value_or(row, "Failed Rules", "");
      if (!failed.empty()) line("FAILED RULES: " + failed);
    }
    line(rule80);
    const Json* shared = i < table.reports.size() ? table.reports[i].value.get() : nullptr;
    const Json& report = shared != nullptr ? *shared : kNoReport;
    // The null test keeps rows without a report out of this branch, since last_report is also null
    // at the start and after such a row.
    if (shared != nullptr && shared == last_report) {
      out += last_sections;
      line("");
      continue;
    }
    // Taken after the row's heading, so the kept text holds only what depends on the report. Rows
    // split from one report still show their own file name, status and verdict.
    const std::size_t sections_at = out.size();
    if (report.is_object() && report.contains("pdf_text_preview")) {
      line("");
      line("--- PDF TEXT PREVIEW (First 1000 chars) ---");
      line(plain_text(report["pdf_text_preview"]));
      line(dash80);
    }
    const Json& log = member_or_null(report, "extraction_log");
    if (is_set(log)) {
      line("");
      line("--- FIELD EXTRACTION DETAILS ---");
      // A log that is a single value instead of a list is treated as a list of one entry.
      for (const Json& e : log.is_array() ? log : Json::array({log})) {
        line("");
        line("Field: " + value_or(e, "field_name", "Unknown"));
        line("  Looking for: '" + value_or(e, "look_for_text", "") + "'");
        line("  Strategy: " + value_or(e, "strategy", "first"));
        line("  Found: " + value_or(e, "found", "False"));
        line("  Extracted Value: '" + value_or(e, "extracted_value", "") + "'");
        if (e.is_object() && e.contains("normalised_value")) {
          line("  Normalised Value: " + value_or(e, "normalised_value", ""));
        }
        if (e.is_object() && e.contains("unreadable_reason")) {
          line("  Unreadable: " + value_or(e, "unreadable_reason", ""));
        }
        line("  Match Position: " + value_or(e, "match_position", "-1"));
        if (e.is_object() && e.contains("column_step")) {
          line("  Column Step: " + plain_text(e["column_step"]));
        }
        if (e.is_object() && e.contains("ocr_confidence")) {
          line("  OCR Confidence: " + plain_text(e["ocr_confidence"]));
        }
        if (e.is_object() && is_set(e, "ocr_tolerant_match")) {
          line("  OCR Tolerance: the label matched only as OCR misread it");
        }
        if (e.is_object() && e.contains("context")) {
          line("  Context:");
          line("    " + plain_text(e["context"]));
        }
        line(dash40);
      }
    }
    const Json& validations = member_or_null(report, "validations");
    if (is_set(validations)) {
      line("");
      line("--- VALIDATION CHECKS ---");
      if (validations.is_object()) {
        for (const auto& [key, value] : validations.items()) line(key + ": " + plain_text(value));
      }
    }
    const Json& assertions = member_or_null(report, "assertions");
    if (assertions.is_array()) {
      line("");
      line("--- ASSERTIONS ---");
      for (const Json& a : assertions) {
        line(value_or(a, "name", "Unknown") + ": " + value_or(a, "result", "Unknown") + " (" +
             value_or(a, "severity", "error") + ")");
        if (is_set(a, "message")) line("  " + plain_text(a["message"]));
      }
    }
    last_report = shared;
    // The copy is made before the closing blank line, which is why the branch that repeats the
    // sections adds that line itself.
    last_sections.assign(out, sections_at);
    line("");
  }
  return out;
}

std::string extraction_log_text(const std::vector<std::string>& row_texts, std::int64_t total,
                                std::int64_t processed, TimePoint generated_at) {
  std::string out = extraction_log_heading(total, processed, generated_at);
  std::size_t size = out.size();
  for (const std::string& text : row_texts) size += text.size();
  out.reserve(size);
  for (const std::string& text : row_texts) out += text;
  // The check runs over the heading and all row texts together, and the sanitized copy is made
  // only when it finds invalid bytes.
  if (is_valid_utf8(out)) return out;
  return sanitize_utf8(out);
}

std::string extraction_log_text(const ResultTable& table, std::int64_t total,
                                std::int64_t processed, TimePoint generated_at) {
  return extraction_log_text({extraction_log_rows(table)}, total, processed, generated_at);
}

namespace {

// A result file written from held texts and stored rows, and its deflate
// made on the way: the held texts are deflated as pieces where they meet the
// stored ones, whose deflates are joined as they are.
class JoinedFile {
 public:
  explicit JoinedFile(const fs::path& path) : path_(path), part_(part_path(path)) {
    out_.open(part_, std::ios::binary | std::ios::trunc);
    if (!out_) fail(path_);
  }
  JoinedFile(const JoinedFile&) = delete;
  JoinedFile& operator=(const JoinedFile&) = delete;
  // An unfinished file is removed when an exception leaves the scope. The stream is closed first
  // because Windows does not remove an open file, and the error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~JoinedFile() {
    if (!done_) {
      out_.close();
      std::error_code ec;
      fs::remove(part_, ec);
    }
  }

  // The text goes to the file at once but is only collected for the deflate, so that many small
  // additions become one piece. A failed write stays recorded in the stream and is reported by
  // finish().
  void add(std::string_view text) {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    pending_ += text;
  }

  void add(const StoredRows& rows) {
    // Collected text precedes these rows in the file, so its piece must be joined first to keep
    // the deflate in the same order.
    flush();
    std::ifstream in(rows.text, std::ios::binary);
    if (!in) fail(rows.text);
    std::uint64_t copied = 0;
    std::string buffer(std::size_t{4} << 20, '\0');
    // The last read comes up short and ends the loop, but gcount() still gives the bytes it
    // delivered and they are written before the condition is tested again.
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      out_.write(buffer.data(), static_cast<std::streamsize>(n));
      copied += n;
    }
    // The recorded size and CRC are passed on with the deflate, so the text copied to the file
    // must have exactly that length.
    if (in.bad() || copied != rows.size) {
      throw std::runtime_error("cannot read " + rows.text.string() + ": it holds " +
                               std::to_string(copied) + " bytes, not " + std::to_string(rows.size));
    }
    std::ifstream deflated(rows.deflated, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(rows.deflated_size), '\0');
    // The deflate must have exactly the recorded length: a shorter file fails the read, and a
    // longer one still has a byte to peek at.
    if (!deflated.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
        deflated.peek() != std::char_traits<char>::eof()) {
      throw std::runtime_error("cannot read " + rows.deflated.string() + ": it does not hold " +
                               std::to_string(rows.deflated_size) + " bytes");
    }
    append_deflated_piece(deflated_, bytes, rows.size, rows.crc);
  }

  // Completes both the deflate and the file, then hands the deflate over by move, so it is called
  // once, as the last step. done_ is set only after the rename, so an error in any earlier step
  // still lets the destructor remove the partial file.
  DeflatedBytes finish() {
    flush();
    finish_deflated_pieces(deflated_);
    // Closing writes out what the stream still buffers, so the state is tested after it; a full
    // disk may show up only here.
    out_.close();
    if (!out_) fail(path_);
    fs::rename(part_, path_);
    done_ = true;
    return std::move(deflated_);
  }

 private:
  // Nothing collected means no piece, as when stored rows follow each other directly.
  void flush() {
    if (pending_.empty()) return;
    const DeflatedBytes piece = deflate_member_piece(pending_);
    append_deflated_piece(deflated_, piece.deflated, piece.size, piece.crc);
    pending_.clear();
  }
  [[noreturn]] static void fail(const fs::path& path) {
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  }

  fs::path path_, part_;
  std::ofstream out_;
  std::string pending_;
  DeflatedBytes deflated_;
  bool done_ = false;
};

}  // namespace

// Joins the same layout as report_json_text, but straight into the file. Held texts each begin
// with a comma, while stored rows are copied whole and so must begin without one; the comma before
// them is added here. Two held texts and one stored file thus give the first text minus its comma,
// the second as it is, then a comma and the stored rows.
DeflatedBytes write_report_json(const fs::path& path, const std::vector<std::string>& held,
                                const std::vector<StoredRows>& stored, std::int64_t total,
                                std::int64_t processed, TimePoint generated_at) {
  std::uint64_t size = 0;
  for (const std::string& text : held) size += text.size();
  for (const StoredRows& rows : stored) size += rows.size;
  JoinedFile file(path);
  if (size == 0) {
    file.add(report_json_text(std::vector<std::string>(), total, processed, generated_at));
    return file.finish();
  }
  file.add(report_json_opening(total, processed, generated_at));
  bool first = true;
  for (const std::string& text : held) {
    if (text.empty()) continue;
    // The first row follows the bracket without a comma.
    file.add(std::string_view(text).substr(first ? 1 : 0));
    first = false;
  }
  for (const StoredRows& rows : stored) {
    if (rows.size == 0) continue;
    // When no held text came before, the first stored rows follow the opening bracket directly.
    if (!first) file.add(",");
    file.add(rows);
    first = false;
  }
  file.add(report_json_closing());
  return file.finish();
}

// The heading and the held texts are built and checked as one string, then the stored rows follow
// in the order given. Log blocks need no separator between them.
DeflatedBytes write_extraction_log(const fs::path& path, const std::vector<std::string>& held,
                                   const std::vector<StoredRows>& stored, std::int64_t total,
                                   std::int64_t processed, TimePoint generated_at) {
  JoinedFile file(path);
  // The stored rows were made valid UTF-8 where they were written.
  file.add(extraction_log_text(held, total, processed, generated_at));
  for (const StoredRows& rows : stored) {
    if (rows.size > 0) file.add(rows);
  }
  return file.finish();
}

// For out/report.json this gives out/.report.json.part. Staying in the same directory keeps the
// later rename within one file system.
fs::path part_path(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".part");
}

// Replaces a file as a whole: until the rename, a file already at the path keeps its old content,
// and a failed write removes the partial file and throws.
void write_file_aside(const fs::path& path, std::string_view bytes) {
  const fs::path part = part_path(path);
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) {
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed by hand rather than by the destructor, so that errors from the final flush can be
    // tested and the file is no longer open when it is removed or renamed.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(part, ec);
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
  }
  fs::rename(part, path);
}

}  // namespace norvex
