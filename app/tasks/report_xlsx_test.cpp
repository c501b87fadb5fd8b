// The workbook, read back from its XML parts: sheets, cells, styles, widths
// and panes as a spreadsheet program reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/tasks/report_generator.h"
#include "app/tasks/zip_archive.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

using norvex::testing::read_file;
using norvex::testing::TempDir;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// "&amp;" is replaced last: done first, "&amp;lt;" would turn into "&lt;" and then into "<",
// though the text it stands for is "&lt;". Each search resumes one character after the
// replacement, so an ampersand just produced is not read again as the start of another entity.
std::string unescape_xml(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::char_traits<char>::length(from), to);
    }
  }
  return s;
}

// Matches come in text order and do not overlap; group 0 is the whole match. The regex is a named
// local because the iterators keep a pointer to it while they run.
std::vector<std::string> all_matches(const std::string& text, const std::string& pattern,
                                     int group = 0) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[group].str());
  }
  return out;
}

// The default group is 1, so a pattern needs a capturing group unless the caller passes 0. No
// match and an empty match both give an empty string.
std::string first_match(const std::string& text, const std::string& pattern, int group = 1) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[group].str() : std::string();
}

struct CellXml {
  // Tells a cell that is absent from the sheet from one written blank with a style; both have an
  // empty type and value.
  bool present = false;
  std::string type;   // "s" shared text, "b" boolean, "" number or empty
  std::string value;  // the text itself for a text cell
  int style = 0;
};

// A style as the cell's xf points to it: its font, fill and border elements
// and the xf's own alignment.
struct StyleXml {
  // Raw XML of each element, so that tests can look for attributes and child elements as
  // substrings.
  std::string font, fill, border, xf;
};

// Unpacks the whole workbook in the constructor and needs the file no longer after that. Each
// query then searches the XML text anew, which is slow but keeps no parsed state beyond the parts
// and the shared texts.
class Workbook {
 public:
  explicit Workbook(const std::filesystem::path& path) {
    std::uint64_t budget = 1ull << 30;
    const ZipReadResult zip = read_zip_entries(
        read_file(path), [](std::string_view) { return true; }, ZipReadLimits{}, budget);
    // Throwing from the constructor ends the test with this message, so no expectation runs
    // against a workbook that could not be read.
    if (zip.failure) throw std::runtime_error("not a ZIP: " + *zip.failure);
    for (const ZipEntry& e : zip.entries) parts_[e.name] = e.content;
    // Plain searches here: std::regex recurses per character and a cell can
    // hold 32767 of them.
    const std::string& sst = part("xl/sharedStrings.xml");
    for (std::size_t si = sst.find("<si>"); si != std::string::npos;
         si = sst.find("<si>", si + 1)) {
      const std::size_t end = sst.find("</si>", si);
      std::string text;
      // One shared text may be split over several <t> elements, whose contents are joined. The
      // search is for "<t" without the bracket because the tag can carry attributes such as
      // xml:space; the text starts after the next ">". Markup inside the text is escaped, so it
      // cannot be taken for a tag.
      for (std::size_t t = sst.find("<t", si); t < end; t = sst.find("<t", t + 1)) {
        const std::size_t open_end = sst.find('>', t) + 1;
        const std::size_t close = sst.find("</t>", open_end);
        text += sst.substr(open_end, close - open_end);
        t = close;
      }
      // Each <si> adds exactly one entry, even when its text is empty: text cells refer to these
      // by position, and a skipped one would shift all that follow.
      strings_.push_back(unescape_xml(text));
    }
  }

  // An absent part reads as empty text, so a test's expectation fails instead of the lookup. The
  // reference is either to the static string or into parts_, and the latter lives only as long as
  // this object.
  const std::string& part(const std::string& name) const {
    static const std::string none;
    const auto it = parts_.find(name);
    return it == parts_.end() ? none : it->second;
  }
  std::vector<std::string> sheet_names() const {
    std::vector<std::string> names;
    for (const std::string& n :
         all_matches(part("xl/workbook.xml"), "<sheet name=\"([^\"]*)\"", 1)) {
      names.push_back(unescape_xml(n));
    }
    return names;
  }
  // Sheet 1 is "Summary", sheet 2 "Details".
  const std::string& sheet(int n) const {
    return part("xl/worksheets/sheet" + std::to_string(n) + ".xml");
  }

  // The closing quote after the reference keeps "A1" from matching "A10". A cell is either
  // self-closed or has a body running to the first "</c>"; for a self-closed one the third group
  // is unset and the body reads as empty. [\s\S] is used because "." does not match line breaks.
  CellXml cell(int sheet_number, const std::string& ref) const {
    std::smatch m;
    const std::string& xml = sheet(sheet_number);
    CellXml c;
    if (!std::regex_search(xml, m,
                           std::regex("<c r=\"" + ref + "\"([^>]*?)(/>|>([\\s\\S]*?)</c>)"))) {
      return c;
    }
    c.present = true;
    const std::string attrs = m[1].str(), body = m[3].str();
    c.type = first_match(attrs, "t=\"(\\w+)\"");
    const std::string s = first_match(attrs, "s=\"(\\d+)\"");
    // A cell without an s attribute uses style 0, the workbook's default.
    c.style = s.empty() ? 0 : std::stoi(s);
    const std::string v = first_match(body, "<v>([\\s\\S]*?)</v>");
    // For a text cell <v> holds an index, not the text: type "s" with <v>3</v> yields strings_[3].
    // at() throws if the index lies beyond the table. Other types return <v> as written, so
    // numbers compare as their stored digits.
    c.value = c.type == "s" && !v.empty() ? strings_.at(std::stoul(v)) : v;
    return c;
  }

  // Follows two levels of indexes: the cell's style number selects an xf in cellXfs, and that xf's
  // fontId, fillId and borderId select entries by position in their own sections. An index out of
  // range or a missing id attribute throws.
  StyleXml style(int index) const {
    const std::string& styles = part("xl/styles.xml");
    auto section = [&](const std::string& name, const std::string& item) {
      const std::string inner =
          first_match(styles, "<" + name + "[^>]*>([\\s\\S]*?)</" + name + ">");
      // An element is either self-closed or runs to its own end tag, as an xf does when it holds
      // an alignment child. The attribute part excludes "/" so that a self-closed element is not
      // read on into its neighbour. After the name only a space, "/>" or ">" may follow, so a
      // longer element name does not match.
      return all_matches(inner, "<" + item + "(?: [^>/]*)?(?:/>|>[\\s\\S]*?</" + item + ">)");
    };
    const std::string xf = section("cellXfs", "xf").at(static_cast<std::size_t>(index));
    auto id = [&](const char* attr) {
      return static_cast<std::size_t>(
          std::stoi(first_match(xf, std::string(attr) + "=\"(\\d+)\"")));
    };
    return {section("fonts", "font").at(id("fontId")), section("fills", "fill").at(id("fillId")),
            section("borders", "border").at(id("borderId")), xf};
  }
  // An absent cell has style 0 and so yields the default style without complaint; where presence
  // matters, check it separately.
  StyleXml style_of(int sheet_number, const std::string& ref) const {
    return style(cell(sheet_number, ref).style);
  }

  // Stored widths by column number (from 1).
  std::map<int, std::string> widths(int sheet_number) const {
    // Keyed by the min attribute alone, so an element spanning several columns would appear once,
    // under its first. Widths stay strings to compare exactly what is stored.
    std::map<int, std::string> out;
    const std::regex re("<col min=\"(\\d+)\" max=\"\\d+\" width=\"([^\"]+)\"");
    const std::string& xml = sheet(sheet_number);
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator();
         ++it) {
      out[std::stoi((*it)[1].str())] = (*it)[2].str();
    }
    return out;
  }

 private:
  // Part name within the archive to its unescaped-as-yet XML.
  std::map<std::string, std::string> parts_;
  std::vector<std::string> strings_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A minimal result row. Filename and Status take columns A and B of "Details", so the first field
// a test adds lands in C. validation_report is there to show that it gets no column of its own.
Json row(const std::string& filename, const std::string& status) {
  Json r = Json::object();
  r["Filename"] = filename;
  r["Status"] = status;
  r["validation_report"] = Json{{"fields", Json::object()}};
  return r;
}

// Goes through the public function, which reports failure by an empty result, and turns that into
// an exception. The timestamp is fixed, so each call for the same directory writes to the same
// file name.
std::filesystem::path write_workbook(const TempDir& dir, const std::vector<Json>& rows) {
  const std::optional<std::string> name =
      generate_excel_report(result_table_of(rows), dir.path(), "20250307_140500");
  if (!name) throw std::runtime_error("no workbook written");
  return dir.path() / *name;
}

TEST(ExcelReport, OneSuccessfulRowGivesTheSummaryCounts) {
  TempDir dir;
  const Workbook wb(write_workbook(dir, {row("a.pdf", "Success")}));
  EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Summary", "Details"}));

  EXPECT_EQ(wb.cell(1, "A1").value, "Norvex Validation Report");
  EXPECT_TRUE(contains(wb.sheet(1), "<mergeCell ref=\"A1:B1\"/>"));
  const StyleXml title = wb.style_of(1, "A1");
  EXPECT_TRUE(contains(title.font, "<b/>"));
  EXPECT_TRUE(contains(title.font, "<sz val=\"18\"/>"));
  EXPECT_TRUE(contains(title.font, "<color rgb=\"FF0066CC\"/>"));

  struct Expected {
    const char* label_cell;
    const char* label;
    const char* value_cell;
    const char* count;
  };
  // The writer counts rows from 0 and cell references count from 1: its row 3 is "A4" here, and
  // its row 8 is "A9".
  const Expected expected[] = {
      {"A4", "Total Files Processed:", "B4", "1"},
      {"A5", "Successful:", "B5", "1"},
      {"A6", "Errors:", "B6", "0"},
      {"A7", "Scanned PDFs:", "B7", "0"},
      {"A9", "Documents with Text Signature:", "B9", "0"},
      {"A10", "Documents with Digital Signature:", "B10", "0"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.label);
    EXPECT_EQ(wb.cell(1, e.label_cell).value, e.label);
    const CellXml count = wb.cell(1, e.value_cell);
    EXPECT_EQ(count.type, "");  // a number, not a text
    EXPECT_EQ(count.value, e.count);
  }
  EXPECT_EQ(wb.cell(1, "A3").value, "Report Date:");
  const CellXml date = wb.cell(1, "B3");
  EXPECT_EQ(date.type, "s");
  // The date is the current time, so only its shape can be checked.
  EXPECT_TRUE(std::regex_match(date.value,
                               std::regex("[A-Z][a-z]+ \\d\\d, \\d{4} at \\d\\d:\\d\\d [AP]M UTC")))
      << date.value;

  for (const char* ref : {"A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10"}) {
    SCOPED_TRACE(ref);
    ASSERT_TRUE(wb.cell(1, ref).present);  // the empty A8 too
    const StyleXml label = wb.style_of(1, ref);
    EXPECT_TRUE(contains(label.font, "<b/>"));
    EXPECT_TRUE(contains(label.fill, "patternType=\"solid\""));
    // The writer sets this as a background colour, but in a solid fill the file stores the visible
    // colour as fgColor. The leading FF is the alpha byte before the RGB value E7E6E6.
    EXPECT_TRUE(contains(label.fill, "<fgColor rgb=\"FFE7E6E6\"/>"));
  }
  // The writer hands libxlsxwriter 30 less 5/7, about 29.29; the library's padding brings the
  // stored width back to exactly 30.
  EXPECT_EQ(wb.widths(1), (std::map<int, std::string>{{1, "30"}, {2, "40"}}));
}

Json verdict_row(const std::string& filename, const std::string& verdict) {
  Json r = row(filename, "Success");
  r["Verdict"] = verdict;
  return r;
}

TEST(ExcelReport, CountsAndFillsVerdictsOnlyWhenTheTableHasThem) {
  const std::vector<Json> rows{verdict_row("p.pdf", "Pass"), verdict_row("w.pdf", "Warn"),
                               verdict_row("f.pdf", "Fail"), verdict_row("g.pdf", "Fail")};
  TempDir dir;
  ResultTable table = result_table_of(rows);
  // The flag alone turns on the verdict counts and fills; the Verdict column in the rows is not
  // enough, as the second half of this test shows.
  table.verdicts = true;
  const Workbook wb(dir.path() / *generate_excel_report(table, dir.path(), "v"));
  const std::pair<const char*, const char*> counts[] = {
      {"Verdict Pass:", "1"}, {"Verdict Warn:", "1"}, {"Verdict Fail:", "2"}};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(counts[k].first);
    // The verdict rows are 11 to 13 counted from 0, hence A12 to A14.
    EXPECT_EQ(wb.cell(1, "A" + std::to_string(12 + k)).value, counts[k].first);
    EXPECT_EQ(wb.cell(1, "B" + std::to_string(12 + k)).value, counts[k].second);
    EXPECT_TRUE(contains(wb.style_of(1, "A" + std::to_string(12 + k)).fill, "FFE7E6E6"));
  }
  const std::pair<const char*, const char*> fills[] = {
      {"C2", "FFC6EFCE"}, {"C3", "FFFFEB9C"}, {"C4", "FFFFC7CE"}, {"C5", "FFFFC7CE"}};
  for (const auto& [ref, fill] : fills) {
    SCOPED_TRACE(ref);
    const StyleXml s = wb.style_of(2, ref);
    EXPECT_TRUE(contains(s.fill, std::string("<fgColor rgb=\"") + fill + "\"/>")) << s.fill;
    EXPECT_TRUE(contains(s.font, "<b/>"));
    EXPECT_TRUE(contains(s.border, "<left style=\"thin\"><color rgb=\"FFCCCCCC\"/>"));
  }
  // The rest of the row keeps its status's fill.
  EXPECT_TRUE(contains(wb.style_of(2, "B3").fill, "FFE8F5E9"));

  // A field that happens to be named Verdict is no verdict.
  TempDir plain_dir;
  // The same rows without the flag: the writer's verdict column stays one past the last column, so
  // no cell matches it and C4 keeps the green of its "Success" status.
  const Workbook plain(write_workbook(plain_dir, rows));
  EXPECT_FALSE(plain.cell(1, "A12").present);
  EXPECT_TRUE(contains(plain.style_of(2, "C4").fill, "FFE8F5E9"));
}

TEST(ExcelReport, SummaryCountsStatusesAndSignaturesExactly) {
  // The near misses are the point: "success", "YES" and a Digital Signed of "Error" must not be
  // counted. Row "e" therefore enters only the total, and the statuses add up to 4 of 5 rows.
  std::vector<Json> rows{row("a", "Success"), row("b", "Error"), row("c", "Error"),
                         row("d", "Scanned PDF"), row("e", "success")};
  rows[0]["Signed"] = "Yes";
  rows[1]["Signed"] = "YES";
  rows[0]["Digital Signed"] = "Yes";
  rows[2]["Digital Signed"] = "Yes";
  rows[3]["Digital Signed"] = "Error";
  TempDir dir;
  const Workbook wb(write_workbook(dir, rows));
  EXPECT_EQ(wb.cell(1, "B4").value, "5");
  EXPECT_EQ(wb.cell(1, "B5").value, "1");
  EXPECT_EQ(wb.cell(1, "B6").value, "2");
  EXPECT_EQ(wb.cell(1, "B7").value, "1");
  EXPECT_EQ(wb.cell(1, "B9").value, "1");
  EXPECT_EQ(wb.cell(1, "B10").value, "2");
}

TEST(ExcelReport, DetailsTakeEveryRowsColumnsInTheOrderTheyFirstAppear) {
  // A damaged first file lacks the fields of the others.
  Json first = row("a.pdf", "Error");
  first["Error Details"] = "invalid or corrupted pdf";
  Json later = row("b.pdf", "Success");
  later["Signature Type"] = "Text";
  later["Signed"] = "Yes";
  later["Invoice Number"] = "INV-1";
  TempDir dir;
  const Workbook wb(write_workbook(dir, {first, later}));
  const char* const expected[] = {"Filename",       "Status", "Error Details",
                                  "Signature Type", "Signed", "Invoice Number"};
  for (std::size_t c = 0; c < std::size(expected); ++c) {
    // Builds "A1" to "F1" from the index; one letter is enough for these six columns.
    EXPECT_EQ(wb.cell(2, std::string(1, static_cast<char>('A' + c)) + "1").value, expected[c]);
  }
  EXPECT_FALSE(wb.cell(2, "G1").present);  // no validation_report
  EXPECT_EQ(wb.cell(2, "F3").value, "INV-1");
  const CellXml lacking = wb.cell(2, "F2");  // the first row has no invoice number
  // A member the row lacks is still written, as an empty text in the row's format, so border and
  // fill run unbroken across the row.
  EXPECT_TRUE(lacking.present);
  EXPECT_EQ(lacking.value, "");
  EXPECT_EQ(wb.cell(2, "C3").value, "");
}

TEST(ExcelReport, StylesTheHeaderAndFillsRowsByStatus) {
  // "Pending" is none of the three known statuses and takes the fallback format, which has a
  // border but no fill.
  const std::vector<Json> rows{row("e.pdf", "Error"), row("s.pdf", "Scanned PDF"),
                               row("ok.pdf", "Success"), row("p.pdf", "Pending")};
  TempDir dir;
  const Workbook wb(write_workbook(dir, rows));

  const StyleXml header = wb.style_of(2, "A1");
  EXPECT_TRUE(contains(header.fill, "<fgColor rgb=\"FF0066CC\"/>"));
  EXPECT_TRUE(contains(header.font, "<b/>"));
  EXPECT_TRUE(contains(header.font, "<sz val=\"14\"/>"));
  EXPECT_TRUE(contains(header.font, "<color rgb=\"FFFFFFFF\"/>"));
  EXPECT_TRUE(contains(header.xf, "horizontal=\"center\""));
  EXPECT_TRUE(contains(header.xf, "vertical=\"center\""));
  EXPECT_TRUE(contains(header.xf, "wrapText=\"1\""));
  // An equal xf means equal font, fill, border and alignment ids, so the second header cell needs
  // no separate checks.
  EXPECT_EQ(wb.style_of(2, "B1").xf, header.xf);

  struct Case {
    const char* row;
    const char* fill;  // "" for none
  };
  const Case cases[] = {{"2", "FFFFCCCC"}, {"3", "FFFFF4CC"}, {"4", "FFE8F5E9"}, {"5", ""}};
  for (const Case& c : cases) {
    for (const char* column : {"A", "B"}) {
      const std::string ref = std::string(column) + c.row;
      SCOPED_TRACE(ref);
      const StyleXml s = wb.style_of(2, ref);
      if (*c.fill) {
        EXPECT_TRUE(contains(s.fill, "patternType=\"solid\""));
        EXPECT_TRUE(contains(s.fill, std::string("<fgColor rgb=\"") + c.fill + "\"/>"));
      } else {
        EXPECT_TRUE(contains(s.fill, "patternType=\"none\"")) << s.fill;
      }
      for (const char* side : {"left", "right", "top", "bottom"}) {
        EXPECT_TRUE(contains(s.border,
                             std::string("<") + side + " style=\"thin\"><color rgb=\"FFCCCCCC\"/>"))
            << side;
      }
      EXPECT_TRUE(contains(s.xf, "vertical=\"top\""));
      EXPECT_TRUE(contains(s.xf, "wrapText=\"1\""));
    }
  }
}

TEST(ExcelReport, KeepsTextsAsTextsAndNumbersAsNumbers) {
  Json r = row("=HYPERLINK(\"x\")", "Success");
  r["Formula"] = "=1+2";
  r["Digits"] = "123";
  r["Count"] = 42;
  r["Amount"] = 1.5;
  r["Paid"] = true;
  r["Nothing"] = nullptr;
  // Neither null, boolean nor number, so it falls through to the writer's text branch, where
  // plain_text gives the literal form.
  r["Parts"] = Json::array({"a", 1});
  TempDir dir;
  const Workbook wb(write_workbook(dir, {r}));
  struct Case {
    const char* why;
    const char* ref;
    const char* type;
    const char* value;
  };
  const Case cases[] = {
      {"a text that looks like a formula stays text", "A2", "s", "=HYPERLINK(\"x\")"},
      {"an extracted formula text stays text", "C2", "s", "=1+2"},
      {"a text of digits stays text", "D2", "s", "123"},
      {"an integer is a number", "E2", "", "42"},
      {"a real is a number", "F2", "", "1.5"},
      {"a boolean is a boolean", "G2", "b", "1"},
      {"null leaves the cell empty", "H2", "", ""},
      {"an array is its literal text", "I2", "s", "['a', 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const CellXml cell = wb.cell(2, c.ref);
    EXPECT_TRUE(cell.present);
    EXPECT_EQ(cell.type, c.type);
    EXPECT_EQ(cell.value, c.value);
  }
  EXPECT_FALSE(contains(wb.sheet(2), "<f>"));  // no formula anywhere
}

TEST(ExcelReport, WritesNormalisedValuesAsDateAndNumberCells) {
  Json first = row("a.pdf", "Success");
  first["Due"] = "12.05.2024";
  first["Due - Normalised"] = "2024-05-12";
  first["Total"] = "1.234,56 \u20AC";
  first["Total - Normalised"] = 1234.56;
  first["Notes"] = "2024-05-12";
  Json second = row("b.pdf", "Error");
  second["Due"] = "31.02.2024";
  second["Due - Normalised"] = nullptr;
  second["Total"] = "1,234,56";
  second["Total - Normalised"] = nullptr;
  TempDir dir;
  const Workbook wb(write_workbook(dir, {first, second}));
  // The xf holds only a number format id; the format code is looked up in the numFmt element with
  // that id. The result is empty if no such element exists.
  const auto number_format = [&](const std::string& ref) {
    const std::string id = first_match(wb.style_of(2, ref).xf, "numFmtId=\"(\\d+)\"");
    return first_match(wb.part("xl/styles.xml"),
                       "<numFmt numFmtId=\"" + id + "\" formatCode=\"([^\"]*)\"");
  };
  // 2024-05-12 is day 45424 of the spreadsheet's calendar.
  EXPECT_EQ(wb.cell(2, "D2").type, "");
  // Check by hand: 2024-01-01 is day 45292, and 12 May is 132 days later in a leap year (31 + 29 +
  // 31 + 30 + 11), giving 45424.
  EXPECT_EQ(wb.cell(2, "D2").value, "45424");
  EXPECT_EQ(number_format("D2"), "yyyy-mm-dd");
  EXPECT_EQ(wb.cell(2, "F2").value, "1234.56");
  EXPECT_EQ(number_format("F2"), "#,##0.00");
  // Only the normalised columns: a date written as text elsewhere stays text.
  EXPECT_EQ(wb.cell(2, "G2").type, "s");
  // An unreadable value leaves its normalised cell empty, in the row's fill.
  EXPECT_EQ(wb.cell(2, "D3").value, "");
  // A null is neither a date string nor a number, so the cell falls back to the plain format of
  // its row, here the red of "Error".
  EXPECT_TRUE(contains(wb.style_of(2, "D3").fill, "FFFFCCCC"));
}

TEST(ExcelReport, WidensColumnsToTheLongestTextUpToFifty) {
  Json first = row("a.pdf", "Scanned PDF");
  first["Note"] = std::string(200, 'x');
  first["Имя"] = "Жёлтый";
  first["Long header for a short value"] = "1";
  first["Amount"] = 1234567.5;
  first["Empty"] = nullptr;
  Json second = row("bb.pdf", "Success");
  TempDir dir;
  const Workbook wb(write_workbook(dir, {first, second}));
  // Each width is the longest header or cell text in code points plus 2, capped at 50. The
  // Cyrillic value takes 12 bytes in UTF-8 and would give 14 if bytes were counted. The long
  // header has 29 characters, hence 31.
  EXPECT_EQ(wb.widths(2), (std::map<int, std::string>{
                              {1, "10"},  // "Filename" over short names: 8 + 2
                              {2, "13"},  // "Scanned PDF"
                              {3, "50"},  // 200 characters, at most 50
                              {4, "8"},   // six Cyrillic characters count six
                              {5, "31"},  // the header is the longest text
                              {6, "11"},  // "1234567.5"
                              {7, "7"},   // "Empty" over empty cells
                          }));
}

TEST(ExcelReport, FixesThePanesBelowTheHeader) {
  TempDir dir;
  const Workbook wb(write_workbook(dir, {row("a.pdf", "Success")}));
  EXPECT_TRUE(contains(wb.sheet(2), "<pane ySplit=\"1\" topLeftCell=\"A2\""));
  EXPECT_TRUE(contains(wb.sheet(2), "state=\"frozen\""));
  EXPECT_FALSE(contains(wb.sheet(1), "<pane"));
}

TEST(ExcelReport, WritesTextsThatXlsxCannotHoldAsReadableCells) {
  // 0xC3 opens a two-byte sequence, but "(" cannot continue it, so only the 0xC3 is replaced and
  // the bracket survives. 0xFF occurs nowhere in UTF-8.
  Json r = row(std::string("bad\xC3(\xFF.pdf"), "Success");
  // The literal is split because \x takes every hex digit that follows: "\x01b" in one piece would
  // be the single character 0x1B. 0x7F is kept, since the writer drops control characters only
  // below 0x20.
  r["Controls"] = std::string(
      "a\x01"
      "b\x1F"
      "c\td\ne\rf\x7F");
  r["Escape look-alike"] = "_x0041_ stays";
  r["Huge"] = std::string(40000, 'y');
  r["Markup"] = "<b>&amp;</b>";
  TempDir dir;
  const Workbook wb(write_workbook(dir, {r}));
  EXPECT_TRUE(is_valid_utf8(wb.part("xl/sharedStrings.xml")));
  EXPECT_EQ(wb.cell(2, "A2").value, "bad\uFFFD(\uFFFD.pdf");
  // The carriage return is stored as the format's escape, which readers decode.
  EXPECT_EQ(wb.cell(2, "C2").value, "abc\td\ne_x000D_f\x7F");
  EXPECT_EQ(wb.cell(2, "D2").value, "_x005F_x0041_ stays");  // reads back as "_x0041_ stays"
  // The text is ASCII, so its size in bytes equals the UTF-16 units that the cell limit counts.
  EXPECT_EQ(wb.cell(2, "E2").value.size(), 32767u);
  // The value contains an entity of its own, so it comes back right only if the writer escapes it
  // and unescape_xml undoes exactly one level.
  EXPECT_EQ(wb.cell(2, "F2").value, "<b>&amp;</b>");
}

TEST(XlsxCellText, KeepsWhatACellCanHold) {
  struct Case {
    const char* why;
    std::string in, out;
  };
  // The two long ASCII cases sit on either side of the shortcut: 32767 characters are returned as
  // they are, 32768 go through the loop and are cut. In the last case 32766 units plus 2 for the
  // emoji would make 32768, so it is dropped whole and not split into half a surrogate pair. In
  // "_x0001_" only the first underscore is escaped; the rest follows unchanged.
  const Case cases[] = {
      {"plain text unchanged", "Invoice ₹ 請求書", "Invoice ₹ 請求書"},
      {"tab, line feed and carriage return kept", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"other control characters dropped", "a\x01z\x08\x0B\x1F", "az"},
      {"invalid UTF-8 replaced", "x\xFFy", "x\uFFFDy"},
      {"non-characters dropped", "a\uFFFEb\uFFFF", "ab"},
      {"an escape look-alike keeps its underscore", "_x0001_", "_x005F_x0001_"},
      {"an underscore without escape form stays", "_x00G1_ a_b", "_x00G1_ a_b"},
      {"ASCII up to the cell limit stays whole", std::string(32767, 'z'), std::string(32767, 'z')},
      {"a cut at the cell limit", std::string(32768, 'z'), std::string(32767, 'z')},
      {"characters beyond the BMP count two units",
       std::string(32766, 'z') + "\U0001F600\U0001F600", std::string(32766, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(xlsx_cell_text(c.in), c.out);
  }
}

TEST(GenerateExcelReport, ReturnsTheFileName) {
  TempDir dir;
  // The result is the bare file name; the caller joins it to the directory.
  EXPECT_EQ(generate_excel_report(result_table_of({row("a.pdf", "Success")}), dir.path(),
                                  "20250307_140500"),
            "norvex_results_20250307_140500.xlsx");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "norvex_results_20250307_140500.xlsx"));
}

TEST(GenerateExcelReport, WorkbooksWrittenAtOnceEachCarryTheirCreationTime) {
  // Workers write the workbooks of their batches at the same time.
  constexpr int kWorkbooks = 4;
  // Each writer needs a directory of its own because write_workbook gives every file the same
  // name. The array is declared before the threads that hold references into it.
  TempDir dirs[kWorkbooks];
  std::vector<std::thread> writers;
  for (TempDir& dir : dirs) {
    writers.emplace_back([&dir] { write_workbook(dir, {row("a.pdf", "Success")}); });
  }
  // All writers must be done before any file is read: a workbook gets its final name only once it
  // is closed.
  for (std::thread& t : writers) t.join();
  for (const TempDir& dir : dirs) {
    const Workbook wb(dir.path() / "norvex_results_20250307_140500.xlsx");
    // The creation time is what the writer's close lock protects, so each file must hold a
    // well-formed one.
    EXPECT_FALSE(first_match(wb.part("docProps/core.xml"),
                             "<dcterms:created xsi:type=\"dcterms:W3CDTF\">"
                             "(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)<")
                     .empty());
    EXPECT_EQ(wb.cell(2, "A2").value, "a.pdf");
  }
}

TEST(GenerateExcelReport, WritesNothingForNoRows) {
  TempDir dir;
  // The check for empty rows comes before the workbook is opened, so not even a temporary part
  // file may be left behind.
  EXPECT_FALSE(generate_excel_report(ResultTable(), dir.path(), "20250307_140500"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(GenerateExcelReport, PrintsAFailureAndReturnsNothing) {
  TempDir dir;
  CaptureStdout();
  // The directory does not exist, so the workbook cannot be created there. The exception stops
  // inside generate_excel_report, which prints it to stdout; capture must therefore start before
  // this call.
  const std::optional<std::string> name = generate_excel_report(
      result_table_of({row("a.pdf", "Success")}), dir.path() / "missing", "t");
  const std::string out = GetCapturedStdout();
  EXPECT_FALSE(name.has_value());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(out.rfind("Error generating Excel report: ", 0), 0u) << out;
}

}  // namespace
}  // namespace norvex
