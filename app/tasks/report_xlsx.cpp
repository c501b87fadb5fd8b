// The batch's workbook, "norvex_results_{timestamp}.xlsx": a "Summary" sheet
// of counts and a "Details" sheet with the result table, one coloured row per
// result row. This file owns the libxlsxwriter handles.
#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/tasks/report_generator.h"
#include "app/tasks/result_files.h"
#include "app/tasks/result_table.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

class XlsxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WorkbookFree {
  void operator()(lxw_workbook* w) const { lxw_workbook_free(w); }
};
using WorkbookPtr = std::unique_ptr<lxw_workbook, WorkbookFree>;

constexpr std::size_t kMaxCellUnits = 32767;  // UTF-16 units in one cell
constexpr std::size_t kMaxColumnWidth = 50;

void check(lxw_error err) {
  if (err != LXW_NO_ERROR) throw XlsxError(lxw_strerror(err));
}

bool is_hex_digit(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "_xHHHH_" starting at i: spreadsheet readers decode it as one character.
bool starts_escape(const std::u32string& s, std::size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || (s[i + 1] != 'x' && s[i + 1] != 'X') || s[i + 6] != '_') {
    return false;
  }
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i + 2),
                     s.begin() + static_cast<std::ptrdiff_t>(i + 6), is_hex_digit);
}

bool storable(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF;
}

// Sets a column's width as stored in the file. libxlsxwriter adds Excel's
// cell padding (5 pixels of a 7-pixel digit) to what it is given, so it gets
// the width less that padding.
void set_column_width(lxw_worksheet* ws, lxw_col_t col, double width) {
  constexpr double kPadding = 5.0 / 7.0;
  check(
      worksheet_set_column(ws, col, col, width > 1 + kPadding ? width - kPadding : width, nullptr));
}

lxw_format* details_data_format(lxw_workbook* wb, std::optional<lxw_color_t> fill,
                                const char* number_format = nullptr) {
  lxw_format* f = workbook_add_format(wb);
  if (number_format != nullptr) format_set_num_format(f, number_format);
  format_set_border(f, LXW_BORDER_THIN);
  format_set_border_color(f, 0xCCCCCC);
  format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
  format_set_text_wrap(f);
  if (fill) {
    format_set_pattern(f, LXW_PATTERN_SOLID);
    format_set_bg_color(f, *fill);
  }
  return f;
}

// One cell's value; the text form (for the column width) is returned.
std::string write_value(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const Json& value,
                        lxw_format* format) {
  if (value.is_null()) {
    check(worksheet_write_blank(ws, row, col, format));
    return "";
  }
  if (value.is_boolean()) {
    check(worksheet_write_boolean(ws, row, col, value.get<bool>() ? 1 : 0, format));
    return plain_text(value);
  }
  if (value.is_number() && std::isfinite(value.get<double>())) {
    check(worksheet_write_number(ws, row, col, value.get<double>(), format));
    return plain_text(value);
  }
  std::string text = xlsx_cell_text(plain_text(value));
  check(worksheet_write_string(ws, row, col, text.c_str(), format));
  return text;
}

// `documents`: one row per document.
void write_summary_sheet(lxw_workbook* wb, lxw_worksheet* ws,
                         const std::vector<const Json*>& documents, bool verdicts) {
  lxw_format* title = workbook_add_format(wb);
  format_set_bold(title);
  format_set_font_size(title, 18);
  format_set_font_color(title, 0x0066CC);
  lxw_format* label = workbook_add_format(wb);
  format_set_bold(label);
  format_set_pattern(label, LXW_PATTERN_SOLID);
  format_set_bg_color(label, 0xE7E6E6);

  check(worksheet_merge_range(ws, 0, 0, 0, 1, "Norvex Validation Report", title));
  const std::string report_date = format_utc(now(), "%B %d, %Y at %I:%M %p UTC");
  check(worksheet_write_string(ws, 2, 0, "Report Date:", label));
  check(worksheet_write_string(ws, 2, 1, report_date.c_str(), nullptr));

  struct Count {
    lxw_row_t row;
    const char* label;
    double value;
  };
  const Count counts[] = {
      {3, "Total Files Processed:", static_cast<double>(documents.size())},
      {4, "Successful:", static_cast<double>(count_rows_with(documents, "Status", "Success"))},
      {5, "Errors:", static_cast<double>(count_rows_with(documents, "Status", "Error"))},
      {6,
       "Scanned PDFs:", static_cast<double>(count_rows_with(documents, "Status", "Scanned PDF"))},
      {8, "Documents with Text Signature:",
       static_cast<double>(count_rows_with(documents, "Signed", "Yes"))},
      {9, "Documents with Digital Signature:",
       static_cast<double>(count_rows_with(documents, "Digital Signed", "Yes"))},
  };
  for (const Count& c : counts) {
    check(worksheet_write_string(ws, c.row, 0, c.label, label));
    check(worksheet_write_number(ws, c.row, 1, c.value, nullptr));
  }
  check(worksheet_write_blank(ws, 7, 0,
                              label));  // A8 keeps the label style while empty
  if (verdicts) {
    // Below the counts, after an empty row: the documents by verdict.
    const Count by_verdict[] = {
        {11, "Verdict Pass:", static_cast<double>(count_rows_with(documents, "Verdict", "Pass"))},
        {12, "Verdict Warn:", static_cast<double>(count_rows_with(documents, "Verdict", "Warn"))},
        {13, "Verdict Fail:", static_cast<double>(count_rows_with(documents, "Verdict", "Fail"))},
    };
    for (const Count& c : by_verdict) {
      check(worksheet_write_string(ws, c.row, 0, c.label, label));
      check(worksheet_write_number(ws, c.row, 1, c.value, nullptr));
    }
  }
  set_column_width(ws, 0, 30);
  set_column_width(ws, 1, 40);
}

// The cell formats of one row's fill: text and numbers as they are, and the
// normalised values of fields as numbers with two decimals and as dates.
struct RowFormats {
  lxw_format* plain;
  lxw_format* amount;
  lxw_format* date;
};
RowFormats row_formats(lxw_workbook* wb, std::optional<lxw_color_t> fill) {
  return {details_data_format(wb, fill), details_data_format(wb, fill, "#,##0.00"),
          details_data_format(wb, fill, "yyyy-mm-dd")};
}

// A normalised date ("2024-05-12") as a date cell; false for any other value.
bool write_date(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const Json& value,
                lxw_format* format) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  lxw_datetime when = {};
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d", &when.year, &when.month, &when.day) != 3) return false;
  check(worksheet_write_datetime(ws, row, col, &when, format));
  return true;
}

bool is_normalised_column(std::string_view name) { return name.ends_with(kNormalisedSuffix); }

// The Verdict cell's fill: green, amber or red.
std::optional<lxw_color_t> verdict_fill(const Json& verdict) {
  if (verdict == "Pass") return 0xC6EFCE;
  if (verdict == "Warn") return 0xFFEB9C;
  if (verdict == "Fail") return 0xFFC7CE;
  return std::nullopt;
}

void write_details_sheet(lxw_workbook* wb, lxw_worksheet* ws, const std::vector<Json>& rows,
                         bool verdicts) {
  const std::vector<std::string> columns = result_columns(rows);
  if (columns.size() > LXW_COL_MAX) throw XlsxError("too many columns for a worksheet");
  if (rows.size() >= LXW_ROW_MAX) throw XlsxError("too many rows for a worksheet");

  lxw_format* header = workbook_add_format(wb);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0x0066CC);
  format_set_bold(header);
  format_set_font_color(header, 0xFFFFFF);
  format_set_font_size(header, 14);
  format_set_align(header, LXW_ALIGN_CENTER);
  format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
  format_set_text_wrap(header);
  const RowFormats error_row = row_formats(wb, 0xFFCCCC);
  const RowFormats scanned_row = row_formats(wb, 0xFFF4CC);
  const RowFormats success_row = row_formats(wb, 0xE8F5E9);
  const RowFormats other_row = row_formats(wb, std::nullopt);
  std::vector<bool> normalised(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) normalised[c] = is_normalised_column(columns[c]);
  lxw_format* verdict_formats[3] = {};  // Pass, Warn, Fail
  std::size_t verdict_column = columns.size();
  if (verdicts) {
    const char* kVerdicts[] = {"Pass", "Warn", "Fail"};
    for (int k = 0; k < 3; ++k) {
      verdict_formats[k] = details_data_format(wb, verdict_fill(kVerdicts[k]));
      format_set_bold(verdict_formats[k]);
    }
    verdict_column = static_cast<std::size_t>(std::find(columns.begin(), columns.end(), "Verdict") -
                                              columns.begin());
  }

  std::vector<std::size_t> widths(columns.size(), 0);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::string text = xlsx_cell_text(columns[c]);
    check(worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), text.c_str(), header));
    widths[c] = count_code_points(text);
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Json& row = rows[r];
    const Json& status = member_or_null(row, "Status");
    const RowFormats& formats = status == "Error"         ? error_row
                                : status == "Scanned PDF" ? scanned_row
                                : status == "Success"     ? success_row
                                                          : other_row;
    lxw_format* format = formats.plain;
    const auto sheet_row = static_cast<lxw_row_t>(r + 1);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto sheet_col = static_cast<lxw_col_t>(c);
      const auto found = row.is_object() ? row.find(columns[c]) : row.end();
      if (found != row.end() && normalised[c] &&
          write_date(ws, sheet_row, sheet_col, *found, formats.date)) {
        widths[c] = std::max<std::size_t>(widths[c], 10);
        continue;
      }
      lxw_format* cell =
          found != row.end() && normalised[c] && found->is_number() ? formats.amount : format;
      if (c == verdict_column && found != row.end()) {
        const Json& v = *found;
        cell = v == "Pass"   ? verdict_formats[0]
               : v == "Warn" ? verdict_formats[1]
               : v == "Fail" ? verdict_formats[2]
                             : cell;
      }
      const std::string shown = found == row.end()
                                    ? write_value(ws, sheet_row, sheet_col, Json(""), format)
                                    : write_value(ws, sheet_row, sheet_col, *found, cell);
      widths[c] = std::max(widths[c], count_code_points(shown));
    }
  }
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto col = static_cast<lxw_col_t>(c);
    const double width = static_cast<double>(std::min(widths[c] + 2, kMaxColumnWidth));
    set_column_width(ws, col, width);
  }
  worksheet_freeze_panes(ws, 1, 0);
}

// libxlsxwriter writes a workbook's creation time through gmtime(), whose
// result lies in one buffer for the whole process: two workbooks closed at
// once (the batches of two workers) would fill it together. Closing is the
// only step that calls it, so closings take turns.
std::mutex g_workbook_close_mutex;

// Writes the workbook under its part_path and renames it when complete: a
// crash while libxlsxwriter writes never leaves part of a workbook under its
// name.
void write_workbook(const ResultTable& table, const std::filesystem::path& path) {
  const std::filesystem::path part = part_path(path);
  auto remove_part = [&] {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  };
  WorkbookPtr wb(workbook_new(part.string().c_str()));
  if (!wb) throw XlsxError("cannot create the workbook");
  lxw_worksheet* summary = workbook_add_worksheet(wb.get(), "Summary");
  lxw_worksheet* details = workbook_add_worksheet(wb.get(), "Details");
  if (summary == nullptr || details == nullptr) throw XlsxError("cannot add the worksheets");
  write_summary_sheet(wb.get(), summary, document_rows(table), table.verdicts);
  write_details_sheet(wb.get(), details, table.rows, table.verdicts);
  // workbook_close frees the workbook whatever its result; a file it left
  // half written is no workbook.
  lxw_error closed = LXW_NO_ERROR;
  {
    const std::lock_guard lock(g_workbook_close_mutex);
    closed = workbook_close(wb.release());
  }
  if (closed != LXW_NO_ERROR) {
    remove_part();
    check(closed);
  }
  std::error_code renamed;
  std::filesystem::rename(part, path, renamed);
  if (renamed) {
    remove_part();
    throw XlsxError("cannot rename the workbook to " + path.string() + ": " + renamed.message());
  }
}

}  // namespace

std::string xlsx_cell_text(std::string_view text) {
  // Most cells: storable ASCII without an underscore, short enough, kept as they are.
  if (text.size() <= kMaxCellUnits && std::all_of(text.begin(), text.end(), [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return b < 0x80 && b != '_' && (b >= 0x20 || b == '\t' || b == '\n' || b == '\r');
      })) {
    return std::string(text);
  }
  const std::u32string cps = to_u32(text);  // invalid sequences read as U+FFFD
  std::string out;
  std::size_t units = 0;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (!storable(c)) continue;
    std::string piece;
    std::size_t cost = c >= 0x10000 ? 2 : 1;
    if (starts_escape(cps, i)) {
      piece = "_x005F_";  // the underscore itself, escaped
      cost = piece.size();
    } else {
      append_utf8(piece, c);
    }
    if (units + cost > kMaxCellUnits) break;
    out += piece;
    units += cost;
  }
  return out;
}

std::optional<std::string> generate_excel_report(const ResultTable& table,
                                                 const std::filesystem::path& output_path,
                                                 const std::string& timestamp) {
  if (table.rows.empty()) return std::nullopt;
  const std::string name = "norvex_results_" + timestamp + ".xlsx";
  try {
    write_workbook(table, output_path / name);
    return name;
  } catch (const std::exception& e) {  // edge: an optional output; the batch goes on without it
    std::cout << "Error generating Excel report: " << e.what() << std::endl;
    return std::nullopt;
  }
}

std::string xlsxwriter_version() { return LXW_VERSION; }

}  // namespace norvex
