/*
 * Feeds PDF fixtures and short hand-written byte strings to the parser and compares what comes
 * back with literal texts, log lines, page counts and signature kinds. The table-driven tests put
 * a name on each case, so a failure says which input broke. Because the expected strings hold the
 * exact spacing, tabs and table markers, a change in how the parser lays out text shows up here.
 * Later tests run the parser on threads of their own, under a small document memory budget or past
 * a deadline. They share the process-wide memory account and standard output, so budgets are
 * swapped and output is captured by one test at a time.
 */
#include "app/services/parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/services/parser_mupdf.h"
#include "app/utils/memory_budget.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

using testing::read_fixture;

// Fixture names are given relative to the pdf folder. The bytes come back as a string that may
// hold NULs, so pass it on whole and not as a C string.
std::string pdf(const std::string& name) { return read_fixture("pdf/" + name); }

// What the logger prints while `f` runs (the console is standard output
// until logging is configured, as in these tests).
template <typename F>
std::string log_of(F&& f) {
  ::testing::internal::CaptureStdout();
  // GoogleTest allows one capture of standard output at a time for the whole process, so calls to
  // log_of must not nest or overlap on two threads. `f` has to return normally, since the capture
  // is ended by the statement after it. Threads that `f` starts must be joined inside it, or their
  // lines are lost to the capture.
  f();
  return ::testing::internal::GetCapturedStdout();
}

// Named strings with static lifetime, so the case table further down can hold references to them
// and compare them directly with the parser's result.
const std::string kScanned(kScannedNotice);
const std::string kPlaceholder(kNoTextPlaceholder);

// ---------------------------------------------------------------------------
// The check

TEST(IsValidPdf, RejectsWhatIsNotAReadablePdf) {
  struct Case {
    const char* why;
    std::string bytes;
  };
  // The rows reach different stages of the check. The "junk" row is 5 + 9 + 6 = 20 bytes long, so
  // its length is no reason to refuse it: what counts is that text, and not just blanks, stands
  // before the header. The last row has a proper header at the very start, so only opening the
  // document can reveal that it is no PDF.
  const Case cases[] = {
      {"empty input", ""},
      {"nine bytes: shorter than ten", "%PDF-1.7\n"},
      {"text before the header", "junk\n%PDF-1.7\n%%EOF\n"},
      {"a text file", pdf("not_a_pdf.txt")},
      {"a real file with no pages", pdf("zero_pages.pdf")},
      {"a header and nothing MuPDF can open", "%PDF-1.4\nthis is not a PDF body at all\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(is_valid_pdf(c.bytes));
  }
}

TEST(IsValidPdf, AcceptsBlanksBeforeTheHeader) {
  const std::string doc = pdf("leading_whitespace.pdf");
  // Guards the fixture: three blank bytes followed by the six characters "%PDF-1" make the nine
  // compared. If an editor or a checkout stripped the blanks, the next expectation would still
  // pass but would prove nothing.
  ASSERT_EQ(doc.substr(0, 9), "\r\n %PDF-1");
  EXPECT_TRUE(is_valid_pdf(doc));
  // NUL bytes count as blanks too. The count constructor is needed because a literal "\0"
  // converted to a string would end at its first NUL. The prefix also shifts the whole file by
  // four bytes, so offsets counted from its original start no longer match the positions in the
  // buffer.
  EXPECT_TRUE(is_valid_pdf(std::string(4, '\0') + pdf("invoice_table.pdf")));
}

TEST(IsValidPdf, LogsWhyItRefused) {
  struct Case {
    const char* why;
    std::string bytes;
    const char* line;
  };
  // The expected lines are searched for as parts of the log, not compared whole. That lets the
  // last row stop after "MuPDFError: " and leave out the library's own wording, which may differ
  // from one MuPDF release to the next.
  const Case cases[] = {
      {"too short", "%PDF-1.7\n",
       "[WARNING] NorvexParser - PDF validation failed: empty or too-short bytes"},
      {"no header", "hello world, no pdf",
       "[WARNING] NorvexParser - PDF validation failed: missing %PDF- header"},
      {"no pages", pdf("zero_pages.pdf"),
       "[WARNING] NorvexParser - PDF validation failed: zero pages"},
      {"MuPDF fails", "%PDF-1.4\nthis is not a PDF body at all\n",
       "[ERROR] NorvexParser - PDF validation exception: MuPDFError: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_NE(log_of([&] { is_valid_pdf(c.bytes); }).find(c.line), std::string::npos);
  }
  // The missing end marker is noted below INFO only.
  const std::string no_eof =
      pdf("invoice_table.pdf").substr(0, pdf("invoice_table.pdf").size() - 7);
  // The end marker "%%EOF" has five characters, so cutting seven bytes also covers a line end of
  // up to two bytes after it. The inner check runs during the capture: if it fails, GoogleTest's
  // message goes to standard output, lands in the captured string and makes the outer comparison
  // fail and show it.
  EXPECT_EQ(log_of([&] { EXPECT_TRUE(is_valid_pdf(no_eof)); }), "");
}

// ---------------------------------------------------------------------------
// Sentinel texts and the low-text ratio

TEST(ExtractText, GivesTheFixedTextsForDocumentsWithoutText) {
  // The two fixed texts stand for different outcomes. The scanned notice means an engine read the
  // document but too many pages held too little text; the placeholder means no engine delivered a
  // text. A page-less file counts as scanned, because its ratio is taken as 1.0.
  struct Case {
    const char* why;
    std::string bytes;
    // A reference, so whatever a row names here must outlive the table. The two constants live at
    // namespace scope.
    const std::string& expected;
  };
  // Declared before the table that refers to it, so it is destroyed after it.
  const std::string empty;
  const Case cases[] = {
      {"no bytes at all", "", empty},
      {"one page of 9 characters: ratio 1.0", pdf("total_9_chars.pdf"), kScanned},
      {"seven of ten pages hold only a number: ratio 0.7", pdf("ratio_0_7.pdf"), kScanned},
      {"no pages: ratio 1.0 from the first engine", pdf("zero_pages.pdf"), kScanned},
      {"a text file: no engine reads it", pdf("not_a_pdf.txt"), kPlaceholder},
      {"a user password: MuPDF opens it but must not count it as text",
       pdf("encrypted_user_password.pdf"), kPlaceholder},
      {"a page tree that loops", pdf("page_tree_loop.pdf"), kPlaceholder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(extract_text_from_bytes(c.bytes), c.expected);
  }
}

// The ratio is the number of low-text pages divided by the number of pages, and only a value above
// 0.6 makes a document a scan. Here 4 of 10 gives 0.4 and 3 of 5 gives exactly 0.6, and both keep
// their text; the 7 of 10 in the test above gives 0.7 and is replaced by the notice. Turning the
// comparison into "at least" would break the second case.
TEST(ExtractText, KeepsDocumentsWithAtMostSixtyPercentLowTextPages) {
  const std::string page_one =
      "This page carries a full paragraph of ordinary running text,\n"
      "long enough that nobody would take it for a scanned page.\nPage 1\n";
  // Six of ten pages with a paragraph (0.4); the number-only pages still add
  // their chunks.
  const std::string forty = extract_text_from_bytes(pdf("ratio_0_4.pdf"));
  EXPECT_EQ(forty.substr(0, page_one.size()), page_one);
  // The tail shows how pages are joined: page 6 ends with its own number, pages 7 to 10 add one
  // line each, and no newline follows the last page. Low-text pages are therefore kept as they are
  // once the document as a whole passes.
  EXPECT_TRUE(forty.ends_with("scanned page.\nPage 6\n7\n8\n9\n10")) << forty;
  // Exactly three of five (0.6) is not more than 60%.
  const std::string sixty = extract_text_from_bytes(pdf("ratio_0_6.pdf"));
  EXPECT_TRUE(sixty.ends_with("scanned page.\nPage 2\n3\n4\n5")) << sixty;
}

TEST(ExtractText, LogsEachOutcome) {
  struct Case {
    const char* why;
    std::string bytes;
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {"no bytes", "", {"[WARNING] NorvexParser - extract_text_from_bytes: empty input bytes"}},
      {"scanned",
       pdf("total_9_chars.pdf"),
       {"[INFO] NorvexParser - PDF appears to be a scan/image-only (no extractable text)"}},
      {"table-aware success",
       pdf("invoice_table.pdf"),
       {"[INFO] NorvexParser - Table-aware extraction succeeded: 52 chars, 1 tables on the last "
        "page"}},
      {"every engine fails",
       pdf("not_a_pdf.txt"),
       {"[INFO] NorvexParser - Table-aware extraction failed, trying MuPDF: MuPDFError: ",
        "[WARNING] NorvexParser - MuPDF extraction failed: MuPDFError: ",
        "[WARNING] NorvexParser - Poppler layout extraction failed: PdfError: ",
        "[WARNING] NorvexParser - No text extracted from PDF; returning placeholder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string log = log_of([&] { extract_text_from_bytes(c.bytes); });
    // Each line is looked up from the start of the log, so this proves that the lines are present
    // but not in which order they came.
    for (const char* line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  // MuPDF's and Poppler's own complaints about damaged files stay off the
  // console and off standard error.
  for (const char* file : {"broken_xref.pdf", "page_tree_loop.pdf", "not_a_pdf.txt"}) {
    SCOPED_TRACE(file);
    ::testing::internal::CaptureStderr();
    // Standard error has a capturer of its own, so it can stay open around the capture of standard
    // output that log_of makes. It has to be collected in each round before the next one starts it
    // again.
    const std::string log = log_of([&] { extract_text_from_bytes(pdf(file)); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // MuPDF uses this word in the warnings it prints while rebuilding a damaged file, so its
    // absence shows that those warnings were kept away from the console.
    EXPECT_EQ(log.find("repair"), std::string::npos) << log;
  }
}

TEST(ExtractText, ReadsDamagedButRepairableFiles) {
  EXPECT_EQ(extract_text_from_bytes(pdf("broken_xref.pdf")),
            "This page carries a full paragraph of ordinary running text,\n"
            "long enough that nobody would take it for a scanned page.\nPage 1");
  // An owner password only restricts what may be done with a file, so it opens without one, unlike
  // the user-password file above that ends in the placeholder. Comparing it with the unencrypted
  // invoice instead of a literal keeps this check independent of the markup.
  EXPECT_EQ(extract_text_from_bytes(pdf("encrypted_owner_only.pdf")),
            extract_text_from_bytes(pdf("invoice_table.pdf")));
}

// ---------------------------------------------------------------------------
// Table markup

TEST(ExtractText, WritesEachTableAfterThePageText) {
  // A table's words appear twice: first in the page text, with two spaces at each wide gap, then
  // in a numbered block with one tab between cells and one line per row.
  EXPECT_EQ(extract_text_from_bytes(pdf("invoice_table.pdf")),
            "Invoice 42\nItem  Qty\nPen  3\n[TABLE_1]\nItem\tQty\nPen\t3");
}

// Numbers are given to tables as they are found and not to blocks as they are written. The empty
// grid uses up number 1, so the first marker in the text is [TABLE_2].
TEST(ExtractText, NumbersAnEmptyTableButWritesNoBlockForIt) {
  EXPECT_EQ(extract_text_from_bytes(pdf("two_tables_first_empty.pdf")),
            "Two tables follow; the first one is an empty grid.\nName  Amount\nRent  1200\n"
            "[TABLE_2]\nName\tAmount\nRent\t1200");
}

// Hand-made pages, each showing one rule of what a ruling or a table is.
TEST(TableFinder, FindsWhatIsDrawnAndNothingElse) {
  struct Case {
    const char* why;
    const char* file;
    const char* expected;
  };
  // The whole text is compared, so a table found where none belongs fails a row just as a missing
  // one does. In the bar case the page line "A2  0.20" does not show which column is empty, while
  // the table row "A2\t\t0.20" does: two tabs in a row stand for the blank cell.
  const Case cases[] = {
      {"white lines and clipped-away lines are no rulings", "invisible_rulings.pdf",
       "Only the middle grid is painted in ink inside the clip.\nwhite  grid\nis  invisible\n"
       "Ink  Grid\na  b\nclipped  grid\nnot  painted\n[TABLE_1]\nInk\tGrid\na\tb"},
      {"thin filled bars are one ruling each; diagonals are not verticals",
       "bar_rulings_diagonal.pdf",
       "Borders as thin filled bars, and a crossed-out cell.\nCode  Name  Price\nA1  Bolt  0.10\n"
       "A2  0.20\n[TABLE_1]\nCode\tName\tPrice\nA1\tBolt\t0.10\nA2\t\t0.20"},
      {"a box around a title and a frame around the page are no tables", "frames_no_table.pdf",
       "Annual Report of the Society\nA title in a box and a frame around the page are no "
       "tables.\nNeither is this sentence below them."},
      {"inner rulings only: the missing outer border is added", "open_border_table.pdf",
       "A table without its outer border.\nCity  Zone  Rate\nOslo  N  1.5\nRome  S  "
       "2.5\n[TABLE_1]\n"
       "City\tZone\tRate\nOslo\tN\t1.5\nRome\tS\t2.5"},
      {"a page with /Rotate 90 reads upright", "rotated_page.pdf",
       "Quarterly figures on a rotated page\nQuarter  Sales  Costs\nQ1  100  80\n[TABLE_1]\n"
       "Quarter\tSales\tCosts\nQ1\t100\t80"},
      {"content drawn turned on an upright page reads upright", "sideways_table.pdf",
       "Quarterly figures set sideways\nQuarter  Sales  Costs\nQ2  120  90\n[TABLE_1]\n"
       "Quarter\tSales\tCosts\nQ2\t120\t90"},
      {"superscripts and subscripts stay on their line", "superscripts.pdf",
       "Energy is E = mc2 and water is H2O in every footnote1\nThe next line stays below."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(extract_text_from_bytes(pdf(c.file)), c.expected);
  }
}

TEST(TableFinder, GivesTheExactTablesOfRealProducers) {
  // LibreOffice Writer: an empty cell, a cell of two lines, and a table that
  // runs over two pages (one table on each page).
  const std::string writer = extract_text_from_bytes(pdf("writer_tables.pdf"));
  // A line break does not always end a row: "Steel bracket\nwith bolts" is one cell of two lines,
  // and the tab before 12 continues the same row. Tables on one page are set apart by a blank
  // line.
  EXPECT_NE(writer.find("[TABLE_1]\nArticle\tDescription\tQuantity\n"
                        "A-100\tSteel bracket\nwith bolts\t12\nA-200\t\t4\nA-300\tHinge\t30\n\n"
                        "[TABLE_2]\nBin\tCount\nBin 1\t7\nBin 2\t14\n"),
            std::string::npos)
      << writer;
  // Bin 33 is the last row on the first page. What follows is already the second page's plain
  // text, recognisable by the two spaces in "Bin 34  238" where a table row has a tab.
  EXPECT_NE(writer.find("Bin 33\t231\nBin 34  238\n"), std::string::npos) << writer;
  // Numbering starts again at 1 on each page, so the part of the table that runs over is [TABLE_1]
  // once more and not [TABLE_3]. It holds the 22 rows from Bin 34 to Bin 55.
  EXPECT_TRUE(
      writer.ends_with("Bin 55  385\n[TABLE_1]\nBin 34\t238\nBin 35\t245\nBin 36\t252\n"
                       "Bin 37\t259\nBin 38\t266\nBin 39\t273\nBin 40\t280\nBin 41\t287\n"
                       "Bin 42\t294\nBin 43\t301\nBin 44\t308\nBin 45\t315\nBin 46\t322\n"
                       "Bin 47\t329\nBin 48\t336\nBin 49\t343\nBin 50\t350\nBin 51\t357\n"
                       "Bin 52\t364\nBin 53\t371\nBin 54\t378\nBin 55\t385"))
      << writer;

  // LibreOffice Calc: bordered cells, a shaded header, an empty cell.
  EXPECT_EQ(
      extract_text_from_bytes(pdf("calc_sheet.pdf")),
      "Budget\nMonth  Income  Spending\nJanuary  2500  1800\nFebruary  1650\nMarch  2700  2100\n"
      "Page 1\n[TABLE_1]\nMonth\tIncome\tSpending\nJanuary\t2500\t1800\nFebruary\t\t1650\n"
      "March\t2700\t2100");

  // Chromium's print of HTML: a bordered grid with a coloured header, and a
  // table with horizontal rules only.
  const std::string chromium = extract_text_from_bytes(pdf("chromium_tables.pdf"));
  EXPECT_TRUE(chromium.ends_with(
      "[TABLE_1]\nProduct\tSize\tPrice\nTea\t250 g\t4.20\nCoffee\t\t7.90\nCocoa\t500 g\t5.10\n\n"
      "[TABLE_2]\nDay\tOpens\tCloses\nMonday\t08:00\t18:00\nSaturday\t09:00\t13:00"))
      << chromium;

  // pdflatex: tabular with \hline and | rules (no rule between two rows),
  // booktabs, and a landscape page.
  const std::string latex = extract_text_from_bytes(pdf("latex_tables.pdf"));
  // An empty last cell keeps its tab, as in "S2\t7.25\t", so the rows of a table have the same
  // number of columns even when the final one is blank.
  EXPECT_NE(latex.find("[TABLE_1]\nSample\tMass\tVolume\nS1\t12.5\t3.1\nS2\t7.25\t\n\n"
                       "[TABLE_2]\nStation\tRain\tWind\nBergen\t221\t14\nTromso\t98\t22\n"
                       "Oslo\t64\t9\nWide table\n"),
            std::string::npos)
      << latex;
  EXPECT_TRUE(
      latex.ends_with("[TABLE_1]\nRegion\tNorth\tSouth\tEast\n"
                      "Output\t1,200\t980\t1,430"))
      << latex;
}

TEST(PageText, WritesTheSpacesTheContentHoldsAndAJumpAsTwo) {
  // Kerned before a space: MuPDF adds a space of its own in the gap, which
  // stands for no character; kerned before two spaces: both stay; a jump
  // past MuPDF's 0.8 em: two runs of text, a wide gap; a kern of 0.7 em
  // stays a word space.
  EXPECT_EQ(extract_text_from_bytes(pdf("kerned_spaces.pdf")),
            "Net Pay\nGross  Salary\nInvoice No: 123  Date: 2024-05-02\nstretched word space");
}

// Label-value pairs set side by side, a payslip's rows in unruled columns,
// spaces typed twice, and a justified paragraph, as LibreOffice Writer (tab
// stops) and Chromium (flex and grid boxes, white-space: pre) print them.
TEST(PageText, KeepsTheWideGapsAndTheSpacesOfRealProducers) {
  for (const char* file : {"writer_side_by_side.pdf", "chromium_side_by_side.pdf"}) {
    SCOPED_TRACE(file);
    const std::string text = extract_text_from_bytes(pdf(file));
    EXPECT_NE(text.find("Invoice No: 123  Date: 2024-05-02\n"
                        "Employee: Asha Rao  Department: Finance\n"
                        "Earnings  Month  Year\n"
                        "Gross Salary  \u20B9 1,800  \u20B9 21,600\n"
                        "Net Pay  \u20B9 1,650  \u20B9 19,800\n"
                        "Reference:  ABC-9  Branch:  North\n"
                        "The amounts above are stated in rupees and include every allowance of "
                        "the period.\nSalaries are paid on the last working day of each month"),
              std::string::npos)
        << text;
    // Justified lines stretch their word spaces: still one space each.
    const std::size_t justified = text.find("Salaries");
    // Needed before the search below: starting from npos, find() would report that nothing was
    // found and the check would pass without looking at any text.
    ASSERT_NE(justified, std::string::npos);
    // The search runs from the justified paragraph to the end of the document. The table block
    // printed after it does not disturb the result, because its cells are separated by tabs.
    EXPECT_EQ(text.find("  ", justified), std::string::npos) << text;
  }
}

// Tables drawn without a grid, from real producers: columns from the text's
// alignment, rows from the baselines, rules or shading.
TEST(TableFinder, GivesTheExactTablesDrawnWithoutAGrid) {
  struct Case {
    const char* why;
    const char* file;
    // Give each case at least one block, since the loop calls back() on this list. Some blocks
    // start with the words printed just before the marker, such as "Page 2\n[TABLE_1]": markers
    // repeat on each page, and the leading words tie the block to the right one and show that
    // nothing stands between.
    std::vector<const char*> blocks;  // each page's tables, in order; the last ends the text
  };
  const Case cases[] = {
      {"LibreOffice Writer: no borders, a cell of two lines centred beside one-line cells; then "
       "every other row shaded",
       "writer_borderless.pdf",
       {"[TABLE_1]\nPart\tDescription\tQty\tPrice\nP-10\tHex bolt M8\t40\t0.35\n"
        "P-11\tWasher, zinc plated\npack of fifty\t2\t3.10\nP-12\tWing nut M8\t\t0.60\n"
        "P-13\tThreaded rod, one metre\t5\t2.45\n\n"
        "[TABLE_2]\nWeek\tBoxes\tDriver\nWeek 1\t12\tAyla\nWeek 2\t9\tBen\nWeek 3\t15\tChloe\n"
        "Week 4\t11\tAyla"}},
      {"LibreOffice Calc: a sheet without borders (left-aligned text beside right-aligned "
       "figures, two points apart), and a sheet with every other row shaded",
       "calc_borderless.pdf",
       {"Page 1\n[TABLE_1]\nItem\tStore\tUnits\tValue\nLadder\tNorth\t4\t236.00\n"
        "Paint roller\tNorth\t25\t87.50\nSandpaper\tSouth\t\t14.20\nWheelbarrow\tSouth\t2\t118.00\n"
        "Drill bits\tEast\t40\t64.00\n",
        "Page 2\n[TABLE_1]\nMonth\tPayee\tAmount\nJanuary\tCity Water\t41.2\n"
        "February\tPower Co\t63.9\nMarch\tCity Water\t39.75\nApril\tPower Co\t58.1\n"
        "May\tBroadband Ltd\t30"}},
      {"Chromium: an HTML table without borders, a striped one, and a statement laid out as a "
       "grid of boxes with descriptions over several lines",
       "chromium_borderless.pdf",
       {"[TABLE_1]\nRoom\tBeds\tNight\tWeek\nGarden\t2\t85.00\t510.00\n"
        "Harbour view\t3\t120.00\t720.00\nAttic\t1\t60.00\t\nSuite\t4\t190.00\t1,140.00\n\n"
        "[TABLE_2]\nRoute\tDeparts\tArrives\nOban to Craignure\t07:15\t08:00\n"
        "Craignure to Oban\t08:45\t09:30\nOban to Lismore\t10:20\t11:10\n"
        "Lismore to Oban\t11:40\t12:30\n",
        "within 30 days.\n[TABLE_1]\nDate\tDetails\tAmount\tBalance\n"
        "01.03.2024\tOpening balance\t\t1,250.00\n"
        "02.03.2024\tCard payment Corner Bakery\nRef 55120 Bristol\t-4.80\t1,245.20\n"
        "05.03.2024\tSalary March\t2,310.00\t3,555.20\n"
        "07.03.2024\tStanding order rent\nFlat 3, Park Road\nMarch instalment\t-950.00\t2,605.20\n"
        "12.03.2024\tDirect debit Power Co\t-61.35\t2,543.85"}},
      {"Chromium: the browser's own narrow cell spacing; a statement in a typewriter face, where "
       "the heading below is no part of the last row; an invoice whose totals below are no rows; "
       "a payslip whose label-value lines above and net pay below are no rows, and whose two "
       "tables touch",
       "chromium_plain_tables.pdf",
       {"[TABLE_1]\nCode\tItem\tQty\tNet\nA1\tPaper A4 white\t10\t45.00\n"
        "B7\tToner black\t2\t118.40\nC3\tStapler\t1\t12.99\n\n"
        "[TABLE_2]\nDate\tDescription\tDebit\tCredit\n01.04.2024\tOpening balance\t\t1,000.00\n"
        "03.04.2024\tRent April\t750.00\t\n09.04.2024\tRefund, order 4471\t\t25.50\n"
        "15.04.2024\tGroceries\t62.35\t\n\n"
        "[TABLE_3]\nPos\tDescription\tQty\tUnit price\tAmount\n"
        "1\tConsulting, March\t12\t95.00\t1,140.00\n2\tTravel expenses\t1\t84.20\t84.20\n"
        "3\tReport printing\t3\t7.50\t22.50\n",
        "[TABLE_1]\nPayments\tUnits\tRate\tAmount\nBasic salary\t160.00\t15.50\t2,480.00\n"
        "Overtime\t6.00\t23.25\t139.50\nHoliday pay\t\t\t120.00\n\n"
        "[TABLE_2]\nDeductions\tThis period\tYear to date\nIncome tax\t412.20\t4,946.40\n"
        "National Insurance\t198.66\t2,383.92\nPension\t136.98\t1,643.76"}},
      {"Writer: a payslip's small table between label-value pairs set side by side, which are "
       "no rows",
       "writer_side_by_side.pdf",
       {"[TABLE_1]\nEarnings\tMonth\tYear\nGross Salary\t\u20B9 1,800\t\u20B9 21,600\n"
        "Net Pay\t\u20B9 1,650\t\u20B9 19,800"}},
      {"Chromium: the same payslip laid out as boxes",
       "chromium_side_by_side.pdf",
       {"[TABLE_1]\nEarnings\tMonth\tYear\nGross Salary\t\u20B9 1,800\t\u20B9 21,600\n"
        "Net Pay\t\u20B9 1,650\t\u20B9 19,800"}},
      {"pdflatex: tabular without rules, booktabs with a paragraph column, rows shaded with "
       "\\rowcolors",
       "latex_borderless.pdf",
       {"[TABLE_1]\nSite\tPlots\tTrees\tHeight\nKielder\t14\t312\t18.5\nGrizedale\t9\t204\t16.0\n"
        "Thetford\t21\t455\t12.75\nCoed y Brenin\t7\t\t20.1\n\n"
        "[TABLE_2]\nCode\tRemark\tCount\nK1\tYoung spruce on the north slope,\n"
        "thinned last year\t120\nG4\tMixed oak\t45\n"
        "T2\tPine plantation beside the road to\nthe visitor centre\t210\n\n"
        "[TABLE_3]\nSpecies\tFamily\tStatus\nRed squirrel\tSciuridae\tRare\n"
        "Pine marten\tMustelidae\tRecovering\nWildcat\tFelidae\tEndangered\n"
        "Otter\tMustelidae\tCommon"}},
      {"Writer: a statement in a table without borders, cells of two paragraphs; the closing "
       "balance and a note below start at the margin, left of the padded cells, and are no "
       "part of the last row",
       "writer_statement.pdf",
       {"[TABLE_1]\nDate\tDescription\tAmount\tBalance\n01/03/2024\tOpening balance\t\t1,250.00\n"
        "04/03/2024\tDirect debit, Power\nCo\nRef 44120\t-61.35\t1,188.65\n"
        "15/03/2024\tSalary\t2,310.00\t3,498.65\n"
        "28/03/2024\tCard payment,\nCorner Bakery\t-4.80\t3,493.85"}},
      {"pdflatex: an invoice's items with the totals below set flush with the table, at its "
       "line pitch, as labels and figures: no rows; then a second table",
       "latex_totals.pdf",
       {"[TABLE_1]\nDescription\tQty\tUnit price\tAmount\n"
        "Consulting services, May\t10\t120.00\t1,200.00\nTravel expenses\t1\t310.50\t310.50\n"
        "Software licence, annual\t2\t450.00\t900.00\nSupport hours\t4\t75.00\t300.00\n\n"
        "[TABLE_2]\nCode\tItem\tPrice\nA1\tPaper A4 white\t4.50\nB7\tToner black\t59.20\n"
        "C3\tStapler\t12.99"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string text = extract_text_from_bytes(pdf(c.file));
    std::size_t at = 0;
    for (const char* block : c.blocks) {
      const std::size_t found = text.find(block, at);
      EXPECT_NE(found, std::string::npos) << block << "\n--- in ---\n" << text;
      // Searching goes on behind the block just found, so the blocks have to appear in the listed
      // order and cannot overlap. After a miss the position stays where it was, so the remaining
      // blocks are still looked up and reported.
      if (found != std::string::npos) at = found + std::string(block).size();
    }
    // The last table ends the document: nothing that follows it joined it.
    EXPECT_TRUE(text.ends_with(c.blocks.back())) << text;
    // Finding the expected blocks would not reveal an additional table elsewhere, so the markers
    // are counted too. For chromium_borderless.pdf the blocks hold two markers and one, so the
    // text must contain exactly three.
    std::size_t markers = 0;
    for (std::size_t p = text.find("[TABLE_"); p != std::string::npos;
         p = text.find("[TABLE_", p + 1)) {
      ++markers;
    }
    std::size_t expected = 0;
    for (const char* block : c.blocks) {
      for (const char* p = std::strstr(block, "[TABLE_"); p != nullptr;
           p = std::strstr(p + 1, "[TABLE_")) {
        ++expected;
      }
    }
    EXPECT_EQ(markers, expected) << text;
  }
}

// Prose, two and three columns, lists, a table of contents with dot leaders,
// letters with addresses side by side, label-value forms (one laid out with a
// borderless table), a glossary, footnotes, a poem and a CV's dated entries
// (years of one width, a range's dash one space on): more than twenty pages
// from three producers, and no table on any of them.
TEST(TableFinder, FindsNoTableOnPagesWithoutOne) {
  int pages = 0;
  for (const char* file : {"latex_no_tables.pdf", "writer_no_tables.pdf", "chromium_no_tables.pdf",
                           "chromium_cv.pdf"}) {
    SCOPED_TRACE(file);
    const std::string bytes = pdf(file);
    // std::get throws if the structure read gave a message instead of a number, which fails the
    // test. The sum is checked at the end so that the fixtures cannot shrink to a few pages
    // unnoticed.
    pages += std::get<int>(read_pdf_structure(bytes, {.pages = true}).pages);
    const std::string text = extract_text_from_bytes(bytes);
    // Rules out an easy pass: a document that yielded hardly any text would contain no table
    // marker either.
    EXPECT_GT(text.size(), 1000u);
    EXPECT_EQ(text.find("[TABLE_"), std::string::npos) << text;
  }
  EXPECT_GE(pages, 20);
}

TEST(PageText, KeepsTheWordsOfEachLineTogether) {
  // Lines that stand side by side are not read across: the left column comes out complete before
  // the right one begins, and the pair is not taken for a table.
  EXPECT_EQ(extract_text_from_bytes(pdf("two_columns.pdf")),
            "The left column starts\nand carries on here\nuntil it ends.\n"
            "Meanwhile the right\ncolumn says other\nthings entirely.");
}

// ---------------------------------------------------------------------------
// Threads, limits, damaged input

TEST(ExtractText, GivesTheSameTextsOnManyThreadsAtOnce) {
  // The mix is deliberate: documents with tables, a scan, a text file, a looping page tree and a
  // damaged file make the threads run through failure and repair paths while others succeed.
  const std::vector<std::string> files = {
      "writer_tables.pdf", "calc_sheet.pdf",   "chromium_tables.pdf", "latex_tables.pdf",
      "invoice_table.pdf", "ratio_0_7.pdf",    "not_a_pdf.txt",       "page_tree_loop.pdf",
      "broken_xref.pdf",   "rotated_page.pdf", "sig_field_signed.pdf"};
  std::vector<std::string> bytes, expected;
  for (const std::string& f : files) {
    bytes.push_back(pdf(f));
    // The reference texts are made on this thread alone, before any other starts, so each threaded
    // result is measured against an undisturbed run.
    expected.push_back(extract_text_from_bytes(bytes.back()));
  }
  // One list per thread, all created up front. Each thread appends only to its own, so no lock is
  // needed and the outer vector does not move while they run.
  std::vector<std::vector<std::string>> got(8);
  log_of([&] {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          for (std::size_t i = 0; i < bytes.size(); ++i) {
            const std::size_t k = (i + t) % bytes.size();  // different files at the same time
            got[t].push_back(extract_text_from_bytes(bytes[k]) +
                             (is_valid_pdf(bytes[k]) ? "|valid" : "|invalid"));
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
  });
  for (std::size_t t = 0; t < got.size(); ++t) {
    for (std::size_t n = 0; n < got[t].size(); ++n) {
      // Recomputes which file the n-th result belongs to, mirroring the rotation in the thread.
      // With 11 files, result 21 of thread 2 came from i = 21 % 11 = 10, hence file (10 + 2) % 11
      // = 1, calc_sheet.pdf. Change both formulas together.
      const std::size_t k = (n % bytes.size() + t) % bytes.size();
      const std::string valid = is_valid_pdf(bytes[k]) ? "|valid" : "|invalid";
      EXPECT_EQ(got[t][n], expected[k] + valid) << files[k] << " on thread " << t;
    }
  }
}

TEST(ExtractText, StopsARunawayDocumentAtTheMemoryLimit) {
  // 93 bytes that make MuPDF's page loading grow without end: the memory
  // limit turns that into an ordinary engine failure.
  const std::string runaway = pdf("runaway_93_bytes.pdf");
  ASSERT_EQ(runaway.size(), 93u);
  std::string text;
  const std::string log = log_of([&] { text = extract_text_from_bytes(runaway); });
  EXPECT_EQ(text, kPlaceholder);
  EXPECT_NE(log.find("Table-aware extraction failed, trying MuPDF: MemoryLimitError: "),
            std::string::npos)
      << log;
}

// A thread of its own has no MuPDF context yet: its first document draws
// from the budget from the start.
template <typename F>
void on_new_thread(F&& f) {
  // An exception that leaves `f` would end the whole process, since it runs at the top of a
  // thread. Joining before returning lets `f` capture the caller's locals by reference and means
  // the thread's context is gone when the caller reads the budget.
  std::thread t(std::forward<F>(f));
  t.join();
}

TEST(DocumentMemory, ARefusingThreadGetsTheBudgetsRefusalInsteadOfAnEngineFailure) {
  const std::size_t before = document_memory().in_use();  // this thread's own context
  // The whole 64 MiB budget is marked as held, so there is no room left for a new context. The
  // figure in use is read beforehand because it already counts this thread's context, and the last
  // check has to add the held amount to it.
  const testing::DocumentMemoryForTest budget(64 * kMiB, /*held=*/64 * kMiB);
  const std::string bytes = pdf("invoice_table.pdf");
  on_new_thread([&] {
    // Threads wait for room unless told to refuse, as the next test shows. Here the room stays
    // held until the test ends, so a waiting thread would keep the join from returning.
    const MemoryPolicyScope refuse(WhenMemoryIsShort::Refuse);
    std::string log = log_of([&] {
      EXPECT_THROW(extract_text_from_bytes(bytes), MemoryBudgetExceeded);
      EXPECT_THROW(is_valid_pdf(bytes), MemoryBudgetExceeded);
      EXPECT_THROW(read_pdf_structure(bytes, {.pages = true, .signature = true}),
                   MemoryBudgetExceeded);
    });
    // The three engine-failure lines expected in LogsEachOutcome contain this word, so one search
    // covers them all.
    EXPECT_EQ(log.find("failed"), std::string::npos) << "no engine failure is logged: " << log;
  });
  EXPECT_EQ(document_memory().in_use(), before + 64 * kMiB) << "the refused work drew nothing";
}

TEST(DocumentMemory, AWaitingThreadReadsTheDocumentOnceRoomIsFree) {
  const std::string bytes = pdf("invoice_table.pdf");
  std::string expected;
  // Read on a thread of its own and before the budget is made small, so the reference needs no
  // waiting and leaves no context behind on this thread to change the figure taken next.
  on_new_thread([&] { expected = extract_text_from_bytes(bytes); });
  ASSERT_GT(expected.size(), 20u);

  const std::size_t before = document_memory().in_use();  // this thread's own context
  testing::DocumentMemoryForTest budget(64 * kMiB, /*held=*/64 * kMiB);
  std::string text, log;
  std::thread reader([&] { log = log_of([&] { text = extract_text_from_bytes(bytes); }); });
  // Releasing the memory earlier could let the reader start with room already free, and the test
  // would pass without any waiting. The join further down must come before `text` and `log` are
  // read, as the reader writes both.
  testing::until_waiting(document_memory(), 1);
  budget.let_go();
  reader.join();
  EXPECT_EQ(text, expected);
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  EXPECT_EQ(document_memory().in_use(), before) << "the thread's context gave everything back";
}

TEST(DocumentMemory, ARunawayDocumentStopsAtTheBudgetOfASmallComputer) {
  // Alone, with a budget below MuPDF's own limit: room of its own is half
  // the budget, and there the document fails as at its limit.
  const std::size_t before = document_memory().in_use();  // this thread's own context
  // With 96 MiB in total, the runaway document is stopped at 48 MiB. Nothing is marked as held, so
  // the amount in use must return exactly to where it began once the thread has ended.
  const testing::DocumentMemoryForTest budget(96 * kMiB);
  std::string text, log;
  on_new_thread(
      [&] { log = log_of([&] { text = extract_text_from_bytes(pdf("runaway_93_bytes.pdf")); }); });
  EXPECT_EQ(text, kPlaceholder);
  EXPECT_NE(log.find("Table-aware extraction failed, trying MuPDF: MemoryLimitError: "),
            std::string::npos)
      << log;
  EXPECT_EQ(document_memory().in_use(), before);
}

TEST(MupdfDocument, RefusesToReadPagesOnceTheDeadlineHasPassed) {
  const std::string bytes = pdf("ratio_0_4.pdf");
  // The deadline is already one second old. Opening the document still has to work, as it stands
  // outside the try block: the limit applies to the reading of pages. The file has ten pages, so
  // index 0 exists and the error cannot come from a bad page number.
  const MupdfDocument doc(bytes, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  try {
    doc.read_page(0);
    FAIL() << "read a page after the deadline";
  } catch (const MupdfError& e) {
    EXPECT_EQ(e.kind(), "TimeLimitError");
  }
  EXPECT_THROW(doc.plain_text(0), MupdfError);
}

// Every file the fuzzer saved is read twice without a crash and with the same
// text both times.
TEST(ExtractText, SurvivesEverySavedFuzzCrash) {
  const auto dir = std::filesystem::path(NORVEX_SOURCE_DIR) / "fuzz" / "crashes" / "pdf";
  std::size_t replayed = 0;
  log_of([&] {
    // Leaves only the lambda, so without the folder the test passes with a count of zero. The
    // count recorded at the end makes that visible in the test report.
    if (!std::filesystem::exists(dir)) return;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
      const std::string bytes = testing::read_file(entry.path());
      is_valid_pdf(bytes);
      const std::string first = extract_text_from_bytes(bytes);
      EXPECT_EQ(extract_text_from_bytes(bytes), first) << entry.path();
      ++replayed;
    }
  });
  RecordProperty("replayed", static_cast<int>(replayed));
}

// ---------------------------------------------------------------------------
// Page count and signatures

// The page count of read_pdf_structure, or the failure's message.
std::variant<int, std::string> pages_of(std::string_view bytes) {
  return read_pdf_structure(bytes, {.pages = true}).pages;
}

// The signature of read_pdf_structure, or the failure's message.
std::variant<DigitalSignature, std::string> signature_of(std::string_view bytes) {
  return read_pdf_structure(bytes, {.signature = true}).signature;
}

// Variants are equal only when they hold the same alternative, so a failure message can never
// match a number. Zero pages is a valid count here although is_valid_pdf refuses that file, and
// the password-protected file reports its one page although its text cannot be extracted.
TEST(CountPdfPages, CountsOrGivesTheFailure) {
  EXPECT_EQ(pages_of(pdf("ratio_0_4.pdf")), (std::variant<int, std::string>(10)));
  EXPECT_EQ(pages_of(pdf("zero_pages.pdf")), (std::variant<int, std::string>(0)));
  EXPECT_EQ(pages_of(pdf("encrypted_user_password.pdf")), (std::variant<int, std::string>(1)));
  EXPECT_TRUE(std::holds_alternative<std::string>(pages_of("")));
  EXPECT_TRUE(std::holds_alternative<std::string>(pages_of(pdf("not_a_pdf.txt"))));
}

TEST(FindDigitalSignature, CountsOnlySignedFields) {
  struct Case {
    const char* why;
    const char* file;
    DigitalSignature expected;
  };
  // A field alone is no signature: it needs a value, and in PDF a null value means the same as
  // none. A signed widget missing from the form's field list is reported separately as an
  // annotation.
  const Case cases[] = {
      {"a /Sig field holding a signature value", "sig_field_signed.pdf", DigitalSignature::Field},
      {"a signed widget that the form's field list leaves out", "sig_widget_signed.pdf",
       DigitalSignature::Annotation},
      {"an empty signature field waiting to be signed", "sig_field_unsigned.pdf",
       DigitalSignature::None},
      {"a signature field whose value is null", "sig_field_null_value.pdf", DigitalSignature::None},
      {"a text field is no signature", "text_field_only.pdf", DigitalSignature::None},
      {"no form at all", "invoice_table.pdf", DigitalSignature::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(signature_of(pdf(c.file)), (std::variant<DigitalSignature, std::string>(c.expected)));
  }
  // Unreadable input has to give a message and not None, so that callers can tell "no signature"
  // from "could not look".
  EXPECT_TRUE(std::holds_alternative<std::string>(signature_of("")));
  EXPECT_TRUE(std::holds_alternative<std::string>(signature_of(pdf("not_a_pdf.txt"))));
  EXPECT_TRUE(std::holds_alternative<std::string>(signature_of(pdf("page_tree_loop.pdf"))));
}

}  // namespace
}  // namespace norvex
