#include "app/tasks/result_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace norvex {

namespace fs = std::filesystem;

namespace {

// The platform's text line end, as text files are written on this host.
#if defined(_WIN32)
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

std::string cell_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return sanitize_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  return sanitize_utf8(plain_text(v));
}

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
  if (!object.is_object() || !object.contains(key)) return std::string(absent);
  return plain_text(object[std::string(key)]);
}

// Text whose line feeds become the platform's line ends.
std::string with_line_ends(std::string_view text) {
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
  style.newline = kLineEnd.data();
  return style;
}

}  // namespace

std::string csv_text(const std::vector<Json>& rows) {
  std::vector<std::string> columns = result_columns(rows);
  if (rows.empty()) columns = {"Filename", "Status"};
  std::string out = "\xEF\xBB\xBF";
  auto line = [&](auto&& field_of) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ',';
      append_field(out, field_of(columns[i]));
    }
    out += "\r\n";
  };
  line([](const std::string& column) { return sanitize_utf8(column); });
  for (const Json& row : rows) {
    line([&](const std::string& column) {
      return row.contains(column) ? cell_text(row[column]) : std::string();
    });
  }
  return out;
}

std::string report_json_rows(const ResultTable& table) {
  // Each row after a comma and its line break (the first row's comma is
  // dropped when the rows are joined).
  const JsonStyle style = report_style();
  std::string out;
  const std::vector<Json>& rows = table.rows;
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
    const TableReport report = i < table.reports.size() ? table.reports[i] : TableReport{};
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
      if (report.value.get() == last_report) {
        out += last_report_text;
        return;
      }
      const std::size_t at = out.size();
      append_json(out, *report.value, style, 3);
      last_report = report.value.get();
      last_report_text.assign(out, at);
    };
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

std::string report_json_text(const std::vector<std::string>& row_texts, std::int64_t total,
                             std::int64_t processed, TimePoint generated_at) {
  const JsonStyle style = report_style();
  // The head as a whole, then the rows' texts: the rows are large, and
  // copying them into one document first would double the work.
  const Json head = {{"generated_at", iso_utc(generated_at)},
                     {"total_files", total},
                     {"processed", processed},
                     {"results", Json::array()}};
  std::string out = dump_json(head, style);
  std::size_t size = 0;
  for (const std::string& text : row_texts) size += text.size();
  if (size == 0) return out;
  const std::string tail = "[]" + std::string(kLineEnd) + "}";
  out.erase(out.size() - tail.size());  // reopen the empty "results" array
  out.reserve(out.size() + size + 16);
  out += "[";
  bool first = true;
  for (const std::string& text : row_texts) {
    if (text.empty()) continue;
    // The first row follows the bracket without a comma.
    out.append(text, first ? 1 : 0);
    first = false;
  }
  out += std::string(kLineEnd) + "  ]" + std::string(kLineEnd) + "}";
  return out;
}

std::string report_json_text(const ResultTable& table, std::int64_t total, std::int64_t processed,
                             TimePoint generated_at) {
  return report_json_text({report_json_rows(table)}, total, processed, generated_at);
}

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
    if (shared != nullptr && shared == last_report) {
      out += last_sections;
      line("");
      continue;
    }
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
    last_sections.assign(out, sections_at);
    line("");
  }
  return out;
}

std::string extraction_log_text(const std::vector<std::string>& row_texts, std::int64_t total,
                                std::int64_t processed, TimePoint generated_at) {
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
  std::size_t size = out.size();
  for (const std::string& text : row_texts) size += text.size();
  out.reserve(size);
  for (const std::string& text : row_texts) out += text;
  if (is_valid_utf8(out)) return out;
  return sanitize_utf8(out);
}

std::string extraction_log_text(const ResultTable& table, std::int64_t total,
                                std::int64_t processed, TimePoint generated_at) {
  return extraction_log_text({extraction_log_rows(table)}, total, processed, generated_at);
}

fs::path part_path(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".part");
}

void write_file_aside(const fs::path& path, std::string_view bytes) {
  const fs::path part = part_path(path);
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) {
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
