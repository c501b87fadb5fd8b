// The batch's printable summary, "norvex_summary_{timestamp}.pdf": title,
// the watch-folder run's description, counts and percentages, the signature
// and date results, per-file details for small batches and the files that
// need attention, on pages with a light-blue background and a footer.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "app/tasks/report_generator.h"
#include "app/tasks/report_layout.h"
#include "app/tasks/result_files.h"
#include "app/tasks/result_table.h"
#include "app/utils/logger.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

using layout::Align;
using layout::Cell;
using layout::CellStyle;
using layout::DrawingGroup;
using layout::Flowable;
using layout::FontStyle;
using layout::GridLines;
using layout::hex_rgb;
using layout::Paragraph;
using layout::ParagraphStyle;
using layout::Rgb;
using layout::Spacer;
using layout::Table;
using layout::TextRun;
using layout::VAlign;

// Points to the inch. The layout works in points, so table widths are written as multiples of
// this. The tables here come to 6 inches, 432 points, which fits the 512-point frame of the
// default page (612 less two margins of 50).
constexpr double kInch = 72;
// An inclusive limit on the whole section, not on its rows: 20 documents get their details listed,
// 21 get no details section at all.
constexpr std::size_t kMaxDetailedRows = 20;
// The note under the attention table spells this number out in its text, so the two have to change
// together.
constexpr std::size_t kMaxAttentionRows = 20;

const Rgb kBlack{0, 0, 0};
const Rgb kWhite{1, 1, 1};
const Rgb kLightGrey{0.95, 0.95, 0.95};
const Rgb kGridGrey{0.8, 0.8, 0.8};

// ---- paragraph styles ----

ParagraphStyle custom_title() {
  // Designated initialisers have to follow the order in which ParagraphStyle declares its fields.
  // Fields left out keep their defaults, here no indent and no keep_with_next.
  return {.font = {.size = 28, .bold = true},
          .leading = 34,
          .colour = hex_rgb("#5DADE2"),
          .space_before = 0,
          .space_after = 10,
          .align = Align::Center};
}
ParagraphStyle custom_subtitle() {
  return {.font = {.size = 12, .italic = true},
          .leading = 14.4,
          .colour = hex_rgb("#666666"),
          .space_before = 6,
          .space_after = 30,
          .align = Align::Center};
}
// keep_with_next carries the heading to the next page when the start of what follows does not fit,
// so push a heading directly before its content.
ParagraphStyle custom_heading() {
  return {.font = {.size = 16, .bold = true},
          .leading = 19.2,
          .colour = hex_rgb("#5DADE2"),
          .space_before = 20,
          .space_after = 12,
          .keep_with_next = true};
}
ParagraphStyle custom_normal() {
  return {.font = {.size = 11}, .leading = 16, .colour = kBlack, .space_before = 6};
}
// Kept with the details paragraph that follows, so a file name does not end a page with its
// details on the next.
ParagraphStyle file_header() {
  return {.font = {.size = 12, .bold = true},
          .leading = 14.4,
          .colour = hex_rgb("#2874A6"),
          .space_before = 12,
          .space_after = 8,
          .keep_with_next = true};
}
// The indent sets the details in under their file_header line. add_verdicts starts from this style
// too and overrides the indent and the space after, so a change here shows in both sections.
ParagraphStyle file_details() {
  return {.font = {.size = 10},
          .leading = 14,
          .colour = kBlack,
          .space_before = 6,
          .space_after = 10,
          .left_indent = 20};
}

Paragraph paragraph(std::string text, ParagraphStyle style) {
  return Paragraph{{TextRun{std::move(text)}}, style};
}
// Works on its own copy, and the style functions return a fresh style per call, so other
// paragraphs of the same style stay upright.
Paragraph italic(Paragraph p) {
  p.style.font.italic = true;
  return p;
}

// ---- table stylings ----

CellStyle cell(FontStyle font, Rgb colour, std::optional<Rgb> background, Align align,
               VAlign valign) {
  // Padding keeps the CellStyle defaults (6 at the sides, 3 above and below). Tables that want
  // other padding change the returned style before putting it into cells.
  CellStyle s;
  s.font = font;
  s.colour = colour;
  s.background = background;
  s.align = align;
  s.valign = valign;
  return s;
}

// There is no header row, so nothing ties the first rows together when the table splits between
// pages. The value column leaves 268 points for text (288 less 20 of padding); a longer path is
// shrunk, then narrowed, then clipped by the layout rather than wrapped.
Table job_information_table(const std::vector<std::pair<std::string, std::string>>& rows) {
  Table t{{2 * kInch, 4 * kInch}, {}, 0, GridLines{0.5, kGridGrey}};
  for (const auto& [label, value] : rows) {
    CellStyle left = cell({.size = 10, .bold = true}, kBlack, kLightGrey, Align::Left, VAlign::Top);
    CellStyle right = cell({.size = 10}, kBlack, std::nullopt, Align::Left, VAlign::Top);
    for (CellStyle* s : {&left, &right}) {
      s->pad_left = 10, s->pad_right = 10, s->pad_top = 8, s->pad_bottom = 8;
    }
    t.rows.push_back({{label, left}, {value, right}});
  }
  return t;
}

// Executive Summary and Validation Details: a blue header row over rows of
// alternating white and light grey, the first of them white.
Table summary_table(std::vector<double> widths, const std::vector<std::vector<std::string>>& rows,
                    Align align) {
  // The 1 marks the first entry of `rows` as the header, which keeps it on the same page as the
  // first body row. Each entry needs as many texts as there are widths, because Table expects one
  // cell per column.
  Table t{std::move(widths), {}, 1, GridLines{0.5, kGridGrey}};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // r counts the header as 0, so the first body row is r == 1: odd rows are white, even ones
    // grey.
    CellStyle s =
        r == 0
            ? cell({.size = 12, .bold = true}, kWhite, hex_rgb("#5DADE2"), align, VAlign::Bottom)
            : cell({.size = 10}, kBlack, r % 2 == 1 ? kWhite : kLightGrey, align, VAlign::Bottom);
    if (r == 0) s.pad_bottom = 12;
    std::vector<Cell> cells;
    for (const std::string& text : rows[r]) cells.push_back({text, s});
    t.rows.push_back(std::move(cells));
  }
  return t;
}

// Differs from summary_table in its plain white body rows, darker grid and top alignment. The
// widths add up to the same 6 inches, so the centred tables line up at both edges.
Table attention_table(const std::vector<std::vector<std::string>>& rows) {
  Table t{{2.5 * kInch, 1.5 * kInch, 2 * kInch}, {}, 1, GridLines{0.5, hex_rgb("#808080")}};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    CellStyle s = r == 0 ? cell({.size = 11, .bold = true}, kWhite, hex_rgb("#DC143C"), Align::Left,
                                VAlign::Top)
                         : cell({.size = 9}, kBlack, kWhite, Align::Left, VAlign::Top);
    if (r == 0) s.pad_bottom = 12;
    std::vector<Cell> cells;
    for (const std::string& text : rows[r]) cells.push_back({text, s});
    t.rows.push_back(std::move(cells));
  }
  return t;
}

// ---- the content ----

bool has(const Json& row, std::string_view column) {
  // Asks only whether the column is there: a column holding null counts as present.
  return row.is_object() && row.find(column) != row.end();
}
// `absent` stands in only when the row is not an object or lacks the column. A value that is
// present, even null or empty, goes through plain_text instead.
std::string text_or(const Json& row, std::string_view column, std::string_view absent) {
  return has(row, column) ? plain_text(row.at(std::string(column))) : std::string(absent);
}

// Needs a total above zero, since 0 / 0 in floating point would be printed as a NaN. Each share is
// rounded by itself, so a column need not add up to 100: three counts of 1 out of 3 give 33.3%
// each, 99.9% together.
std::string percentage(std::size_t count, std::size_t total) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%",
                static_cast<double>(count) / static_cast<double>(total) * 100);
  return buf;
}

void add_job_information(std::vector<Flowable>& out, const Json& job_metadata) {
  out.push_back(paragraph("Job Information", custom_heading()));
  // The order here is the order of the table's rows. Members that is_set rejects are passed over,
  // so the table can be shorter than this list.
  static const std::pair<const char*, const char*> kMembers[] = {
      {"name", "Job Name"},
      {"input_path", "Input Folder"},
      {"output_path", "Output Folder"},
      {"execution_type", "Execution Type"},
      {"schedule_times", "Schedule"},
      {"ruleset_name", "Ruleset"},
  };
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [member, label] : kMembers) {
    if (is_set(job_metadata, member)) rows.emplace_back(label, plain_text(job_metadata.at(member)));
  }
  if (rows.empty()) return;
  out.push_back(job_information_table(rows));
  out.push_back(Spacer{20});
}

// The lines of one file's details, labels in bold.
Paragraph file_details_paragraph(const Json& row) {
  // Starts without runs, which is how `line` recognises the first line.
  Paragraph p{{}, file_details()};
  auto line = [&](std::string label, const std::string& value) {
    // The newline goes before a label rather than after a value, so the paragraph neither opens
    // nor ends with an empty line.
    if (!p.runs.empty()) p.runs.push_back({"\n"});
    p.runs.push_back({std::move(label), /*bold=*/true});
    p.runs.push_back({" " + value});
  };
  // Brings its own newline, so it must follow a call of `line`; as the first run it would leave an
  // empty line at the top.
  auto arrow_line = [&](const std::string& value) { p.runs.push_back({"\n  → " + value}); };

  // Written for every row, with "Unknown" when the column is missing, so the paragraph is never
  // empty.
  line("Status:", text_or(row, "Status", "Unknown"));
  if (is_set(row, "Signed")) {
    line("Text Signature:", text_or(row, "Signed", ""));
    if (is_set(row, "Signature Details")) {
      arrow_line(utf8_prefix(text_or(row, "Signature Details", ""), 80));
    }
  }
  if (is_set(row, "Digital Signed")) {
    line("Digital Signature:", text_or(row, "Digital Signed", ""));
  }
  if (is_set(row, "Dated")) {
    line("Date Found:", text_or(row, "Dated", ""));
    if (is_set(row, "Date Found")) arrow_line(text_or(row, "Date Found", ""));
  }
  // Columns the loop below must not print. Most have a line of their own above or below;
  // "Signature Type", "Digital Signature Details", "Actual Page Count" and "validation_report"
  // have none and so stay out of the details. A new column that gets its own line belongs here
  // too, or it appears twice.
  static const std::string_view kShownApart[] = {
      "Filename",
      "Status",
      "Signed",
      "Digital Signed",
      "Dated",
      "Signature Details",
      "Date Found",
      "Error Details",
      "Signature Type",
      "Digital Signature Details",
      "Actual Page Count",
      "validation_report",
  };
  if (row.is_object()) {
    for (const auto& [column, value] : row.items()) {
      if (std::find(std::begin(kShownApart), std::end(kShownApart), column) !=
          std::end(kShownApart)) {
        continue;
      }
      // The is_string test has to come before get_ref, which throws for a value of another type.
      // Only the exact text "N/A" is dropped.
      if (!is_set(value) || (value.is_string() && value.get_ref<const std::string&>() == "N/A")) {
        continue;
      }
      std::string text;
      // Joining the values with newlines sends them through the same several-line path below as a
      // text that holds newlines itself. Arrays in columns without the suffix are left to
      // plain_text.
      if (value.is_array() && column.ends_with(kNormalisedSuffix)) {
        // The normalised values of a field of several values, one a line.
        for (const Json& v : value) {
          if (!text.empty()) text += '\n';
          // A null entry keeps a line of its own, so the values after it do not move up and seem
          // to belong to an earlier place.
          text += v.is_null() ? std::string("unreadable") : plain_text(v);
        }
      } else {
        text = plain_text(value);
      }
      // A single value stays on the line of its label, also when it came from an array of one.
      if (text.find('\n') == std::string::npos) {
        line(column + ":", text);
        continue;
      }
      // A field with several values: each on a line of its own.
      line(column + ":", "");
      // The parts are copies because a carriage return may be cut off the end. "A\r\n\r\nB" splits
      // into "A\r", "\r" and "B"; the middle one is empty after the cut and is skipped, leaving
      // two arrow lines.
      for (std::string part : split(text, "\n")) {
        if (!part.empty() && part.back() == '\r') part.pop_back();
        if (!strip(part).empty()) arrow_line(part);
      }
    }
  }
  // Held back from the loop by kShownApart so that the error closes the details, after the other
  // columns.
  if (is_set(row, "Error Details")) {
    line("Error:", utf8_prefix(text_or(row, "Error Details", ""), 100));
  }
  return p;
}

// ---- the verdicts ----

constexpr std::size_t kMaxVerdictDocuments = 50;

// `name` serves both as the value looked for in the "Verdict" column and as the label printed in
// the table and the chart.
struct VerdictKind {
  const char* name = nullptr;
  Rgb bar;
};
// The index in this array is the index into the counts. The chart's height and the loops over the
// kinds use a literal 3, so adding a kind means changing those as well.
const VerdictKind kVerdictKinds[] = {
    {"Pass", hex_rgb("#2E9E4F")},
    {"Warn", hex_rgb("#E6A100")},
    {"Fail", hex_rgb("#D64541")},
};

// One bar per verdict, as long as its share of the largest count.
layout::Drawing verdict_chart(const std::vector<std::size_t>& counts, std::size_t total) {
  // Across the box, labels take 0 to 50, bars 50 to 350, and the figures start at 360, which
  // leaves them 72 of the 432 points.
  constexpr double kRow = 22, kBar = 14, kLabelWidth = 50, kBarsWidth = 300;
  layout::Drawing d{6 * kInch, kRow * 3 + 6, {}};
  // `counts` must not be empty, as the result of max_element is dereferenced. The floor of 1 keeps
  // the division below defined when no document has a verdict; the bars then have length 0.
  const std::size_t most =
      std::max<std::size_t>(1, *std::max_element(counts.begin(), counts.end()));
  const Rgb ink{0.2, 0.2, 0.2};
  for (std::size_t k = 0; k < 3; ++k) {
    // y runs upwards, so rows are measured down from the top: with a height of 72 the bases are
    // 50, 28 and 6.
    const double base = d.height - kRow * static_cast<double>(k + 1);
    d.shapes.push_back(layout::PlacedText{kVerdictKinds[k].name, 0, base + 4,
                                          FontStyle{.size = 10, .bold = true}, ink, Align::Left});
    // The full-length grey track goes in before the coloured bar, which is laid over it from the
    // same corner.
    d.shapes.push_back(layout::FilledRect{kLabelWidth, base, kBarsWidth, kBar, kLightGrey});
    // Bars scale with the largest count while the printed figures are shares of the total. Counts
    // of 8, 2 and 1 give bars of 300, 75 and 37.5 points, labelled 72.7%, 18.2% and 9.1%.
    const double length = kBarsWidth * static_cast<double>(counts[k]) / static_cast<double>(most);
    d.shapes.push_back(layout::FilledRect{kLabelWidth, base, length, kBar, kVerdictKinds[k].bar});
    d.shapes.push_back(layout::PlacedText{
        std::to_string(counts[k]) + " (" + percentage(counts[k], total) + ")",
        kLabelWidth + kBarsWidth + 10, base + 4, FontStyle{.size = 10}, ink, Align::Left});
  }
  return d;
}

// Counts and a bar chart of the verdicts, then the documents that did not
// pass with their failed rules, those that failed first.
void add_verdicts(std::vector<Flowable>& out, const std::vector<const Json*>& rows) {
  // Counts every document, also one whose verdict is none of the three kinds, so the percentages
  // can add up to less than 100.
  const std::size_t total = rows.size();
  std::vector<std::size_t> counts;
  for (const VerdictKind& v : kVerdictKinds)
    counts.push_back(count_rows_with(rows, "Verdict", v.name));
  out.push_back(paragraph("Verdicts", custom_heading()));
  std::vector<std::vector<std::string>> table{{"Verdict", "Documents", "Percentage"}};
  for (std::size_t k = 0; k < 3; ++k) {
    table.push_back(
        {kVerdictKinds[k].name, std::to_string(counts[k]), percentage(counts[k], total)});
  }
  out.push_back(summary_table({3 * kInch, 1.5 * kInch, 1.5 * kInch}, table, Align::Center));
  out.push_back(Spacer{12});
  out.push_back(verdict_chart(counts, total));
  out.push_back(Spacer{20});

  std::vector<const Json*> listed;
  // One pass over the rows per verdict puts the failures before the warnings and keeps the row
  // order within each.
  for (const char* verdict : {"Fail", "Warn"}) {
    for (const Json* row : rows) {
      if (member_or_null(*row, "Verdict") == verdict) listed.push_back(row);
    }
  }
  if (listed.empty()) return;
  out.push_back(paragraph("Documents That Did Not Pass", custom_heading()));
  // As failures come first, the limit cuts warnings before it cuts failures: with 30 failures and
  // 40 warnings, all 30 failures and the first 20 warnings are shown, and the note says 50 of 70.
  for (std::size_t i = 0; i < listed.size() && i < kMaxVerdictDocuments; ++i) {
    const Json& row = *listed[i];
    Paragraph p{{}, file_details()};
    // No file header stands above these entries, so they start at the frame's edge and sit closer
    // together than the per-file details.
    p.style.left_indent = 0;
    p.style.space_after = 6;
    p.runs.push_back({text_or(row, "Verdict", "") + ": ", /*bold=*/true});
    p.runs.push_back({text_or(row, "Filename", "Unknown")});
    const std::string reasons = text_or(row, "Failed Rules", "");
    // The separator is a semicolon with a space, so "A; B" gives two arrow lines. The empty check
    // keeps a document without failed rules from getting a bare arrow.
    for (const std::string& reason : split(reasons, "; ")) {
      if (!reason.empty()) p.runs.push_back({"\n  → " + reason});
    }
    out.push_back(std::move(p));
  }
  if (listed.size() > kMaxVerdictDocuments) {
    out.push_back(italic(paragraph("Note: Showing first " + std::to_string(kMaxVerdictDocuments) +
                                       " of " + std::to_string(listed.size()) +
                                       " documents that did not pass. See Excel file for "
                                       "complete details.",
                                   custom_normal())));
  }
  out.push_back(Spacer{10});
}

// `rows`: one per document.
std::vector<Flowable> summary_content(const std::vector<const Json*>& rows,
                                      const Json& job_metadata, bool verdicts,
                                      TimePoint generated) {
  // The sections are appended in reading order. Job information, verdicts, per-file details and
  // the attention list are conditional; the title, the two summary tables and the closing note are
  // not. `rows` must not be empty, because the percentages divide by its size.
  std::vector<Flowable> out;
  out.push_back(paragraph("Norvex Validation Report", custom_title()));
  out.push_back(paragraph("Generated on " + format_utc(generated, "%B %d, %Y at %I:%M %p UTC"),
                          custom_subtitle()));
  if (is_set(job_metadata)) add_job_information(out, job_metadata);

  const std::size_t total = rows.size();
  // Only these three statuses get a line. A document with another status still counts in the
  // total, so the shares below it need not reach 100%.
  const std::size_t success = count_rows_with(rows, "Status", "Success");
  const std::size_t errors = count_rows_with(rows, "Status", "Error");
  const std::size_t scanned = count_rows_with(rows, "Status", "Scanned PDF");
  out.push_back(paragraph("Executive Summary", custom_heading()));
  out.push_back(summary_table(
      {3 * kInch, 1.5 * kInch, 1.5 * kInch},
      {
          {"Metric", "Count", "Percentage"},
          {"Total Files Processed", std::to_string(total), "100%"},
          {"Successfully Validated", std::to_string(success), percentage(success, total)},
          {"Errors", std::to_string(errors), percentage(errors, total)},
          {"Scanned PDFs (Not Supported)", std::to_string(scanned), percentage(scanned, total)},
      },
      Align::Center));
  out.push_back(Spacer{20});

  auto of_total = [&](std::size_t n) { return std::to_string(n) + " of " + std::to_string(total); };
  out.push_back(paragraph("Validation Details", custom_heading()));
  out.push_back(summary_table(
      {3.5 * kInch, 2.5 * kInch},
      {
          {"Validation Check", "Results"},
          {"Documents with Text Signature", of_total(count_rows_with(rows, "Signed", "Yes"))},
          {"Documents with Digital Signature",
           of_total(count_rows_with(rows, "Digital Signed", "Yes"))},
          {"Documents with Date", of_total(count_rows_with(rows, "Dated", "Yes"))},
      },
      Align::Left));
  out.push_back(Spacer{20});
  if (verdicts) add_verdicts(out, rows);

  if (total <= kMaxDetailedRows) {
    out.push_back(paragraph("Detailed Results by File", custom_heading()));
    for (std::size_t i = 0; i < total; ++i) {
      out.push_back(paragraph(
          std::to_string(i + 1) + ". " + text_or(*rows[i], "Filename", "Unknown"), file_header()));
      out.push_back(file_details_paragraph(*rows[i]));
    }
    out.push_back(Spacer{10});
  }

  // These are the two statuses the loop below picks out, so the table has at least one row under
  // its header.
  if (errors > 0 || scanned > 0) {
    out.push_back(paragraph("Files Requiring Attention", custom_heading()));
    std::vector<std::vector<std::string>> table{{"Filename", "Status", "Details"}};
    std::size_t problems = 0;
    for (const Json* document : rows) {
      const Json& row = *document;
      const Json& status = member_or_null(row, "Status");
      if (status != "Error" && status != "Scanned PDF") continue;
      // Goes on counting instead of leaving the loop, because the note needs the full number: 25
      // such files give 20 rows and "first 20 of 25".
      if (++problems > kMaxAttentionRows) continue;
      // Details are cut shorter here than in the per-file section, since the cell holds one line
      // in a 2-inch column and longer text would be set smaller or clipped.
      table.push_back({text_or(row, "Filename", "Unknown"), plain_text(status),
                       has(row, "Error Details")
                           ? utf8_prefix(plain_text(row.at("Error Details")), 50)
                           : std::string("N/A")});
    }
    out.push_back(attention_table(table));
    if (problems > kMaxAttentionRows) {
      out.push_back(Spacer{10});
      out.push_back(italic(paragraph("Note: Showing first 20 of " + std::to_string(problems) +
                                         " files requiring attention. See Excel file for "
                                         "complete details.",
                                     custom_normal())));
    }
  }

  out.push_back(Spacer{30});
  out.push_back(
      italic(paragraph("This report was automatically generated by Norvex. For "
                       "detailed results, please refer to "
                       "the Excel file included in this package.",
                       custom_normal())));
  return out;
}

// ---- every page: background, then footer ----

DrawingGroup elegant_background(double w, double h) {
  // The boxes reach past the left and right page edges, so only the middle of each ellipse shows,
  // as a band with curved edges. On a 612 by 792 page the first spans x from -244.8 to 734.4 and y
  // from 39.6 to 554.4. The second, darker one follows so that it lies over the first.
  return {{
      layout::FilledEllipse{-0.4 * w, 0.05 * h, 1.2 * w, 0.7 * h, {0.85, 0.93, 0.98}},
      layout::FilledEllipse{-0.3 * w, 0.2 * h, 1.1 * w, 0.8 * h, {0.7, 0.85, 0.95}},
  }};
}

// Line and text sit at y 30 and 18, inside the default bottom margin of 70 and so clear of the
// content. The 50 at either side equals PageSetup's default side margins but is not read from the
// setup; changing those margins means changing it here too.
DrawingGroup norvex_footer(double w, int page_number, TimePoint today) {
  const Rgb ink{0.3, 0.3, 0.3};
  return {{
      layout::StrokedLine{50, 30, w - 50, 30, 0.5, {0.7, 0.7, 0.7}},
      layout::PlacedText{"Validated by Norvex™", 50, 18, FontStyle{.size = 8, .bold = true}, ink,
                         Align::Left},
      layout::PlacedText{format_utc(today, "%B %d, %Y") + " | Page " + std::to_string(page_number),
                         w - 50, 18, FontStyle{.size = 8}, ink, Align::Right},
  }};
}

}  // namespace

std::string render_pdf_summary(const ResultTable& table, const Json& job_metadata,
                               const std::function<TimePoint()>& clock) {
  layout::PageSetup setup;
  setup.title = "Norvex Validation Report";
  setup.creator = "Norvex";
  // Captures `setup` and `clock` by reference, which holds because render_pdf makes its calls
  // before this function returns. The clock is read anew for each footer, apart from the reading
  // used for the subtitle.
  setup.page_drawing = [&](int page_number) {
    return std::vector<DrawingGroup>{elegant_background(setup.width, setup.height),
                                     norvex_footer(setup.width, page_number, clock())};
  };
  return layout::render_pdf(
             summary_content(document_rows(table), job_metadata, table.verdicts, clock()), setup)
      .bytes;
}

// Returns the bare file name, not the path, once the file is written; nullopt means there is no
// summary, either because the table is empty or because something failed.
std::optional<std::string> generate_pdf_summary(const ResultTable& table,
                                                const std::filesystem::path& output_path,
                                                const std::string& timestamp,
                                                const Json& /*rules: not read*/,
                                                const Json& job_metadata) {
  // Besides sparing an empty report, this keeps percentage() from being given a total of zero for
  // a table without rows.
  if (table.rows.empty()) return std::nullopt;
  try {
    const std::string name = "norvex_summary_" + timestamp + ".pdf";
    // Written aside and renamed: a crash never leaves part of a summary.
    write_file_aside(output_path / name, render_pdf_summary(table, job_metadata));
    return name;
  } catch (const std::exception& e) {  // edge: an optional output; the batch goes on without it
    // Any std::exception ends up here, among them LayoutError and std::bad_alloc from the layout
    // as well as errors from writing the file.
    std::cout << "Error generating PDF summary: " << e.what() << std::endl;
    // Has to be called inside the handler, since there is no current exception to describe once it
    // has ended.
    std::cerr << "Traceback: " << current_exception_description() << std::endl;
    return std::nullopt;
  }
}

}  // namespace norvex
