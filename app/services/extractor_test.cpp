/*
 * Checks label search, marker search, strategy choice, column choice and the combined field lookup
 * against fixed inputs and expected results. Most tests walk a table of cases, each with a reason
 * that is attached to a failure, and compare whole results, so an extra match or message fails as
 * well as a missing one. Log checks run the call inside a helper that captures standard output and
 * keeps the messages of one logger. The later tests go through the combined lookup, where label
 * search, strategy and column choice act one after the other, so a change in one step can show up
 * there too. The cases share no mutable state and need no order.
 */
#include "app/services/extractor.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace norvex {
namespace {

// The messages logged on `logger_name` while `work` runs, in order.
std::vector<std::string> logged(const std::string& logger_name, const std::function<void()>& work) {
  ::testing::internal::CaptureStdout();
  // The callable has to run between the two capture calls, and gtest allows one stdout capture at
  // a time, so calls of this helper can't be nested. An EXPECT that fails inside the callable
  // still counts, but gtest prints its text to the captured stream, where it lacks the tag and is
  // dropped.
  work();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> messages;
  std::istringstream lines(out);
  std::string line;
  // Output is read line by line, so a message that holds a line feed would come back as its first
  // line only.
  while (std::getline(lines, line)) {
    for (const char* level : {"[INFO] ", "[WARNING] "}) {
      // The tag joins level, logger name and separator. With the level directly before the name,
      // asking for "extractor" can't pick up lines of a logger whose name merely ends in the same
      // letters. Lines at other levels are ignored.
      const std::string tag = std::string(level) + logger_name + " - ";
      const std::size_t at = line.find(tag);
      if (at == std::string::npos) continue;
      // Whatever stands before the tag on the line is cut off, so expected messages don't depend
      // on it.
      std::string message = line.substr(at + tag.size());
      // At most one space is removed; a message whose own text ends in a space loses that one.
      if (!message.empty() && message.back() == ' ') message.pop_back();  // empty context
      messages.push_back(message);
    }
  }
  return messages;
}

// Both position and value are compared through the defaulted operator==, and each row lists all
// matches in position order.
TEST(ExtractWithLookfor, FindsEachPatternsValue) {
  struct Case {
    const char* why;
    std::string text;
    std::string term;
    std::vector<LookForMatch> expected;
  };
  // Positions can be counted by hand. In "(+) Basic Pay 12,000" the sign stands at 0 and the label
  // at 4, and both starts yield the amount. In "Total 100" plus a line feed the first line takes
  // ten characters, so the second label is at 10. Two rupee signs and a space put "Name" at code
  // point 3, though at byte 7. In the ";;  John" row the value up to the double space is just
  // ";;", which cleans to nothing, so a later pattern supplies ";; John" for the same start.
  const Case cases[] = {
      {"colon value ends at a double space", "Name: John Doe  Age: 5", "Name", {{0, "John Doe"}}},
      {"colon then the value on the next line", "Name:\nJane Roe\nnext", "Name", {{0, "Jane Roe"}}},
      {"dots and spaces before the colon", "Name.... : Jo", "Name", {{0, "Jo"}}},
      {"term ending in a colon uses the colon form", "Name: x", "Name:", {{0, "x"}}},
      {"capitalised value stops at a stop phrase",
       "Employer Acme Corp is hiring",
       "Employer",
       {{0, "Acme Corp"}}},
      {"item tag in parentheses", "Total (a) 500 units", "Total", {{0, "500 units"}}},
      {"(+) before the label gives a value at the sign and one at the label",
       "(+) Basic Pay 12,000",
       "Basic Pay",
       {{0, "12,000"}, {4, "12,000"}}},
      {"amount stops at the first double space",
       "Gross Salary  ₹ 1,800  ₹ 21,600",
       "Gross Salary",
       {{0, "₹ 1,800"}}},
      {"amount runs on across single tabs",
       "Gross Salary\t₹ 1,800\t₹ 21,600",
       "Gross Salary",
       {{0, "₹ 1,800\t₹ 21,600"}}},
      {"a full stop belongs to the amount's tokens, so the value runs on",
       "Amount 500. Then more",
       "Amount",
       {{0, "500. Then more"}}},
      {"label ending its line takes the next non-empty line",
       "Total\n\n  #42 units  x",
       "Total",
       {{0, "#42 units"}}},
      {"the rest of the line as last resort", "note - see #4", "note", {{0, "- see #4"}}},
      {"same label twice gives two values",
       "Total 100\nTotal 200",
       "Total",
       {{0, "100"}, {10, "200"}}},
      {"trailing colon of a following label is removed", "Ref: Code:\n", "Ref", {{0, "Code"}}},
      {"an empty cleaned value leaves the position to later patterns",
       "Name: ;;  John",
       "Name:",
       {{0, ";; John"}}},
      {"label matched in another case", "NAME: x", "name", {{0, "x"}}},
      {"label with pattern characters is literal", "C++ (x) 5\nCxx (x) 6", "C++ (x)", {{0, "5"}}},
      {"positions count code points, not bytes", "₹₹ Name: A", "Name", {{3, "A"}}},
      {"label not in the text", "Nothing here", "Total", {}},
      {"empty term", "Total 5", "", {}},
      {"empty text", "", "Total", {}},
  };
  for (const Case& c : cases) {
    // The reason is added to the failure text, and EXPECT instead of ASSERT lets the remaining
    // rows run after a failure.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(extract_with_lookfor(c.text, c.term), c.expected);
  }
}

// A text of ASCII alone is searched only where its term stands; the same
// text behind a non-ASCII character goes through the full search (behind "é~":
// no term here holds either, so the two characters add no place of a term).
TEST(ExtractWithLookfor, AnAsciiTextFindsWhatTheFullSearchFinds) {
  // The text mixes what could make two search routes differ: labels in several cases, a label
  // inside a longer word, the doubled "TotalTotal", "aaa" where "aa" stands at two overlapping
  // places, a label after "(+)", and a final "Total" with neither a value nor a line feed after
  // it.
  const std::string invoice =
      "Invoice INV-7\nInvoice No: INV-10007\ninvoice no:  lower case\nCustomer: Acme Trading is "
      "here\nTotal 100\nSubtotal: 90.00\nTOTAL: 109.00\n(+) Total 5\nTotal (a) 500 units\n"
      "Total\n\n  #42 units\nTotalTotal: 7\naaa: x\nRef: Code:\nNote - see #4\nTotal";
  // Among the terms are some with a trailing colon, with parentheses or "#", one holding a line
  // break and one that doesn't occur. A new term must not contain "é" or "~", or it could match in
  // the prefix.
  const char* terms[] = {
      "Invoice No:", "invoice no", "Customer", "Total",   "total:", "Subtotal", "aa",
      "aa:",         "Ref",        "Note",     "Missing", "(a)",    "#42",      "l\nS"};
  for (const char* term : terms) {
    SCOPED_TRACE(term);
    // The prefix is three bytes but two code points, and positions count code points, hence the
    // shift by 2 below. The "~" also ends the hex escape; a hex digit directly after it would be
    // read as part of the escape.
    std::vector<LookForMatch> full = extract_with_lookfor("\xC3\xA9~" + invoice, term);
    // Positions are unsigned, so a match starting inside the prefix, at 0 or 1, would wrap to a
    // huge number here.
    for (LookForMatch& m : full) m.position -= 2;  // the two characters put before
    // The expected side is computed and not written out, so this proves only that both routes
    // agree; the values themselves are pinned by the table test before it.
    EXPECT_EQ(extract_with_lookfor(invoice, term), full);
  }
}

TEST(ApplyExtractionStrategy, PicksByStrategy) {
  // Two different values are the fewest that tell "first", "last" and "all" apart.
  const std::vector<std::string> values = {"a", "b"};
  EXPECT_EQ(apply_extraction_strategy(values, "first"), "a");
  EXPECT_EQ(apply_extraction_strategy(values, "last"), "b");
  EXPECT_EQ(apply_extraction_strategy(values, "all"), "a\nb");
  EXPECT_EQ(apply_extraction_strategy(values, "LAST"), "a");  // unknown acts as first
  // An empty list has neither a first nor a last element, so it must yield the empty string
  // whatever the strategy.
  EXPECT_EQ(apply_extraction_strategy({}, "all"), "");
}

TEST(ExtractBetweenMarkers, TakesTheTextBetweenTheNearestMarkers) {
  struct Case {
    const char* why;
    std::string text;
    std::string start;
    std::string end;
    std::string strategy;
    std::string expected;
  };
  // With "[newline]" as end marker, the break directly after "Ref:" doesn't close the value; the
  // one after "value here" does. In "[A]   [B] [A] x [B]" the first pair encloses only spaces and
  // is dropped before the strategy applies, so "first" gives "x". The markers "a.b" and "c+d" show
  // the escaping: read as a pattern, "c+d" would want one or more c followed by d and would not
  // match its own text.
  const Case cases[] = {
      {"value trimmed", "Start:  a b  END", "Start:", "END", "first", "a b"},
      {"spans lines, white space runs become one space", "S a\n\n b E", "S", "E", "first", "a b"},
      {"[newline] end crosses the line break after the start marker", "Ref:\n  value here\nnext",
       "Ref:", "[newline]", "first", "value here"},
      {"[newline] end stops at the first line feed after the value", "Ref: a b\nc\n",
       "Ref:", "[newline]", "first", "a b"},
      {"only the start marker occurs", "Start here and nothing", "Start", "END", "first", ""},
      {"a white-space-only value is dropped", "[A]   [B] [A] x [B]", "[A]", "[B]", "first", "x"},
      {"last occurrence", "<s>1</s> <s>2</s>", "<s>", "</s>", "last", "2"},
      {"all occurrences joined by a line feed", "<s>1</s> <s>2</s>", "<s>", "</s>", "all", "1\n2"},
      {"the match ignores case", "begin x end", "BEGIN", "END", "first", "x"},
      {"markers are literal text", "a.b 1 c+d", "a.b", "c+d", "first", "1"},
      {"empty text", "", "a", "b", "first", ""},
      {"empty start marker", "a b", "", "b", "first", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(extract_between_markers(c.text, c.start, c.end, c.strategy), c.expected);
  }
}

TEST(ExtractBetweenMarkers, WarnsAboutMarkersMissingInTheirOwnCase) {
  std::string value;
  // Matching ignores case but the warnings don't: "begin" serves as the start marker and "BEGIN"
  // is still reported. The text has no line feed, so the end marker is missing too and no value
  // results.
  const auto messages = logged("extractor", [&] {
    value = extract_between_markers("begin x end", "BEGIN", "[newline]", "first");
  });
  EXPECT_EQ(value, "");  // no line feed in the text
  // The start marker's warning comes first, and the end marker is quoted as the caller wrote it,
  // not as the line break it stands for.
  EXPECT_EQ(messages, (std::vector<std::string>{"Start marker 'BEGIN' not found in text",
                                                "End marker '[newline]' not found in text"}));
  // With the start marker in its own case and a line feed present, nothing may be logged.
  EXPECT_TRUE(
      logged("extractor", [] { extract_between_markers("a x\nb", "a", "[newline]"); }).empty());
}

TEST(ExtractBetweenMarkers, OnlyTheStartMarkerGivesNothingAndTheEndMarkerWarning) {
  // The preset text makes sure that the empty result comes from the call and not from the
  // variable's initial state.
  std::string value = "unset";
  const auto messages = logged("extractor", [&] {
    value = extract_between_markers("Start here and nothing", "Start", "END", "first");
  });
  EXPECT_EQ(value, "");
  EXPECT_EQ(messages, (std::vector<std::string>{"End marker 'END' not found in text"}));
}

TEST(ExtractColumnFromValue, ChoosesTheColumn) {
  const std::string no_tables = "plain text";
  // The header's first cell is empty because it stands above the row labels. A value passed in has
  // no label, so that empty cell is not counted: "Monthly" is index 0 and "Annual" index 1.
  const std::string header_with_empty_first_cell =
      "Earnings\n[TABLE_1]\n\tMonthly\tAnnual\nBasic\t₹ 100\t₹ 1,200\n";
  // "Tax" is found only in the second block, at index 2. For "x  y  z" that gives "z"; for "p  q"
  // there is no index 2, so the word fallbacks run and two columns give the first, "p".
  const std::string two_tables =
      "[TABLE_1]\nItem\tQty\nPen\t2\n[TABLE_2]\nCode\tPrice\tTax\nA1\t5\t1\n";
  struct Case {
    const char* why;
    std::string value;
    std::optional<std::string> column;
    std::string text;
    std::string expected;
  };
  // A value with single tabs has no run of two white-space characters, so the second split
  // applies: "₹", "1,800", "₹", "21,600" are merged into two amounts, and number 2 is "₹ 21,600".
  // Numbers are 1-based, so "0" is out of range like "9", and both give the first column. The
  // twenty-digit number exceeds 64 bits and must end the same way, without an exception. "Ye ar"
  // becomes "year" once its spaces are removed.
  const Case cases[] = {
      {"no selector keeps the value", " a  b ", std::nullopt, no_tables, " a  b "},
      {"empty selector keeps the value", "a  b", "", no_tables, "a  b"},
      {"one column is returned untrimmed", " ₹ 1,800 ", "2", no_tables, " ₹ 1,800 "},
      {"first", "a  b  c", "first", no_tables, "a"},
      {"last, selector trimmed and lower-cased", "a  b  c", " LAST ", no_tables, "c"},
      {"all joined by a bar", "a  b  c", "all", no_tables, "a | b | c"},
      {"column number 2", "a  b  c", "2", no_tables, "b"},
      {"column number 0 gives the first", "a  b  c", "0", no_tables, "a"},
      {"column number out of range gives the first", "a  b  c", "9", no_tables, "a"},
      {"a huge column number gives the first", "a  b  c", "99999999999999999999", no_tables, "a"},
      {"single tabs split with currency signs kept with amounts", "₹ 1,800\t₹ 21,600", "2",
       no_tables, "₹ 21,600"},
      {"year word gives the last column", "a  b  c", "Per Annum", no_tables, "c"},
      {"spaces removed before the keyword test", "a  b  c", "Ye ar", no_tables, "c"},
      {"month word gives the second column", "a  b  c", "Per Month", no_tables, "b"},
      {"unknown name with three columns gives the second", "a  b  c", "Other", no_tables, "b"},
      {"unknown name with two columns gives the first", "a  b", "Other", no_tables, "a"},
      {"header with an empty first cell: second header cell is index 0", "₹ 100\t₹ 1,200",
       "Monthly", header_with_empty_first_cell, "₹ 100"},
      {"header cell matched ignoring case", "₹ 100\t₹ 1,200", "ANNUAL",
       header_with_empty_first_cell, "₹ 1,200"},
      {"header found in the second table when the first lacks it", "x  y  z", "Tax", two_tables,
       "z"},
      {"header index beyond the value falls back on the words", "p  q", "Tax", two_tables, "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A missing selector stays distinct from an empty one. When set, the view refers to the string
    // inside the case row, which outlives the call.
    std::optional<std::string_view> column;
    if (c.column) column = *c.column;
    EXPECT_EQ(extract_column_from_value(c.value, column, c.text), c.expected);
  }
}

TEST(ExtractColumnFromValue, LogsEachStepOnNorvexExtractor) {
  const std::string text = "[TABLE_1]\n\tMonthly\tAnnual\nBasic\t100\t1200\n";
  const auto messages = logged("NorvexExtractor", [&] {
    EXPECT_EQ(extract_column_from_value("100\t1200", "Annual", text), "1200");
  });
  // The value appears raw in the first message, with a real tab, but inside the column lists the
  // tab is written as a backslash and t. The first split finds one column and the second finds
  // two; the header list omits its empty first cell, so "Annual" is index 1 and selects 1200.
  const std::vector<std::string> expected = {
      "DEBUG extract_column_from_value: value='100\t1200', column='Annual'",
      "DEBUG extract_column_from_value: Strategy 1 (2+ spaces) - columns: ['100\\t1200']",
      "DEBUG extract_column_from_value: Strategy 2 (single space with currency merge) - "
      "columns: ['100', '1200']",
      "DEBUG extract_column_from_value: column_lower='annual'",
      "DEBUG extract_column_from_value: Column name specified, len(columns)=2",
      "DEBUG extract_column_from_value: Searching for column 'Annual' in table headers",
      "DEBUG extract_column_from_value: Found table header: ['Monthly', 'Annual']",
      "DEBUG extract_column_from_value: Found column 'Annual' at index 1",
      "DEBUG extract_column_from_value: Using column index 1 from table header: 1200",
  };
  EXPECT_EQ(messages, expected);
}

TEST(ExtractColumnFromValue, LogsTheFallbacks) {
  struct Case {
    const char* why;
    std::string value;
    std::optional<std::string> column;
    std::string last_message;
  };
  // The text given to these calls has no "[TABLE_n]" block, so a column name can't be settled by a
  // header and reaches the word fallbacks. The final message names the branch that decided, which
  // is why only that one is compared.
  const Case cases[] = {
      {"no selector", "a  b", std::nullopt,
       "DEBUG extract_column_from_value: Returning original value (no column/value)"},
      {"one column", "abc", "2", "DEBUG extract_column_from_value: Only 1 column, returning as-is"},
      {"first", "a  b", "first", "DEBUG extract_column_from_value: Returning first column: a"},
      {"last", "a  b", "last", "DEBUG extract_column_from_value: Returning last column: b"},
      {"all", "a  b", "all", "DEBUG extract_column_from_value: Returning all columns: a | b"},
      {"number in range", "a  b", "2",
       "DEBUG extract_column_from_value: Returning column at index 1: b"},
      {"number out of range", "a  b", "0",
       "DEBUG extract_column_from_value: Index out of range, returning first column: a"},
      {"year", "a  b", "Yearly",
       "Column name 'Yearly' contains annual/year keyword - using last column: b"},
      {"month", "a  b  c", "Monthly",
       "Column name 'Monthly' contains month keyword - using 2nd column (index 1): b"},
      {"three columns", "a  b  c", "Gross",
       "Column name 'Gross' specified - defaulting to second column (first value column): b"},
      {"two columns", "a  b", "Gross", "Column name 'Gross' specified - using first column: a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<std::string_view> column;
    if (c.column) column = *c.column;
    const auto messages =
        logged("NorvexExtractor", [&] { extract_column_from_value(c.value, column, "text"); });
    // Calling back() on an empty vector is undefined, so this has to be an ASSERT; when it fails,
    // the remaining rows are not run.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.last_message);
  }
  // Both calls share one capture. The logged index is the number minus one: "0" gives -1, and
  // "007" is read as 7 and gives 6, while the message keeps the selector as typed.
  const auto numeric = logged("NorvexExtractor", [] {
    extract_column_from_value("a  b", "0", "");
    extract_column_from_value("a  b", "007", "");
  });
  EXPECT_NE(std::find(numeric.begin(), numeric.end(),
                      "DEBUG extract_column_from_value: Numeric column '0', using index -1"),
            numeric.end());
  EXPECT_NE(std::find(numeric.begin(), numeric.end(),
                      "DEBUG extract_column_from_value: Numeric column '007', using index 6"),
            numeric.end());
  // The braces pass no selector, which the log shows as the word None.
  const auto entry = logged("NorvexExtractor", [] { extract_column_from_value("v", {}, ""); });
  EXPECT_EQ(entry.front(), "DEBUG extract_column_from_value: value='v', column='None'");
}

// Every member written out: rows show the whole request.
FieldLookup lookup(std::string_view name, std::string_view strategy, std::string_view look_for,
                   std::optional<std::string_view> column, std::string_view start_marker,
                   std::string_view end_marker) {
  // The request holds views, not copies, so the arguments must outlive it; the string literals
  // passed in this document do. The OCR switch keeps its default of false, so these rows use exact
  // labels.
  FieldLookup l;
  l.field_name = name;
  l.strategy = strategy;
  l.look_for = look_for;
  l.column = column;
  l.start_marker = start_marker;
  l.end_marker = end_marker;
  return l;
}

TEST(ExtractField, DispatchesOnMarkersLabelAndColumn) {
  // This text has no table block, so a column selector works on the value found after the label.
  const std::string payslip =
      "Pay slip\nBasic\t₹ 1,000\t₹ 12,000\nBasic\t₹ 2,000\t₹ 24,000\nRef: A-7  Date: 1\n";
  struct Case {
    const char* why;
    FieldLookup lookup;
    std::string text;
    std::string expected;
  };
  // The strategy runs before the column choice. With "all", the two Basic rows are joined into one
  // value of four amounts, so "last" gives a single "₹ 24,000" and not one result per row. Spacing
  // matters as well: with double spaces the amount ends at "₹ 1,800", leaving one column that
  // selector "2" can't change, while single tabs keep both amounts and "2" gives "₹ 21,600". The
  // "(+)" row gives its amount twice because the sign and the label are separate starts.
  const Case cases[] = {
      {"empty text", lookup("Basic", "first", "", {}, "", ""), "", ""},
      {"the name is the label", lookup("Ref", "first", "", {}, "", ""), payslip, "A-7"},
      {"look-for text wins over the name", lookup("Reference", "first", "Ref", {}, "", ""), payslip,
       "A-7"},
      {"not found", lookup("Net", "first", "", {}, "", ""), payslip, ""},
      {"last occurrence", lookup("Basic", "last", "", {}, "", ""), payslip, "₹ 2,000\t₹ 24,000"},
      {"column of the first occurrence", lookup("Basic", "first", "", "last", "", ""), payslip,
       "₹ 12,000"},
      {"column of all occurrences works on the joined value",
       lookup("Basic", "all", "", "last", "", ""), payslip, "₹ 24,000"},
      {"markers win over the label and skip the column",
       lookup("Basic", "first", "", "1", "Pay", "[newline]"), payslip, "slip"},
      {"one marker alone means the label", lookup("Ref", "first", "", {}, "Pay", ""), payslip,
       "A-7"},
      {"a label twice, first", lookup("Total", "first", "", {}, "", ""), "Total 100\nTotal 200",
       "100"},
      {"a label twice, last", lookup("Total", "last", "", {}, "", ""), "Total 100\nTotal 200",
       "200"},
      {"a label twice, all", lookup("Total", "all", "", {}, "", ""), "Total 100\nTotal 200",
       "100\n200"},
      {"an unknown strategy acts as first", lookup("Total", "Last", "", {}, "", ""),
       "Total 100\nTotal 200", "100"},
      {"cells apart by two spaces: the amount stops there and is one column",
       lookup("Gross Salary", "first", "", "2", "", ""), "Gross Salary  ₹ 1,800  ₹ 21,600\n",
       "₹ 1,800"},
      {"cells apart by single tabs: the row is split into currency columns",
       lookup("Gross Salary", "first", "", "2", "", ""), "Gross Salary\t₹ 1,800\t₹ 21,600\n",
       "₹ 21,600"},
      {"a label after (+) gives its value twice", lookup("Basic Pay", "all", "", {}, "", ""),
       "(+) Basic Pay 12,000\n", "12,000\n12,000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(extract_field(c.text, c.lookup), c.expected);
  }
}

TEST(ExtractField, LogsTheChosenValueOnNorvexValidator) {
  // The double space in "a  b" is already one space when the value is logged, so the column split
  // falls to single spaces and "2" picks "b". The second call has no selector and logs just the
  // BEFORE message, making four in all.
  const auto messages = logged("NorvexValidator", [] {
    extract_field("Pay  a  b", lookup("Pay", "first", "", "2", "", ""));
    extract_field("Pay: x", lookup("Pay", "first", "", {}, "", ""));
  });
  const std::vector<std::string> expected = {
      "DEBUG _extract_field: field='Pay', column='2', selected_value BEFORE column filter='a b'",
      "DEBUG _extract_field: Calling extract_column_from_value with value='a b', column='2'",
      "DEBUG _extract_field: selected_value AFTER column filter='b'",
      "DEBUG _extract_field: field='Pay', column='None', selected_value BEFORE column filter='x'",
  };
  EXPECT_EQ(messages, expected);
}

TEST(ExtractField, ChoosesTheColumnInTheLabelsTableRow) {
  // A ruled table's running text (cells two spaces apart) and its block.
  const std::string invoice =
      "Item  Qty  Unit price  Amount\nErgonomic office chair  10  249.00  2,490.00\n"
      "Standing desk  2  612.50  1,225.00\nTotal due: 3,715.00\n[TABLE_1]\nOrder\tDate\n"
      "PO-1\t2024-05-02\n\n[TABLE_2]\nItem\tQty\tUnit\nprice\tAmount\n"
      "Ergonomic office chair\t10\t249.00\t2,490.00\nStanding desk\t2\t612.50\t1,225.00\n"
      "Cable tray\t4\t\t\nPage 2 Standing desk 7 8 9";
  // "Basic Pay" comes before "Basic", so taking the first cell that starts with the label would
  // give "₹ 1,080" instead of "₹ 1,200". "Taxi fare" starts with the letters of "Tax" but not with
  // the word.
  const std::string payslip =
      "[TABLE_1]\n\tMonthly\tAnnual\nBasic Pay\t\u20B9 90\t\u20B9 1,080\n"
      "Basic\t\u20B9 100\t\u20B9 1,200\nTaxi fare\t\u20B9 5\t\u20B9 60\n";
  // Both pages name their block "[TABLE_1]", so rows must be gathered from each block and not
  // looked up by number. The description of the first A-100 row continues on the next line, and
  // its quantity, 12, follows only there.
  const std::string two_pages =
      "[TABLE_1]\nCode\tDescription\tQuantity\nA-100\tSteel bracket\nwith bolts\t12\n"
      "A-200\t\t4\nPage two\n[TABLE_1]\nCode\tDescription\tQuantity\nA-100\tHinge\t30";
  struct Case {
    const char* why;
    FieldLookup lookup;
    std::string text;
    std::string expected;
    std::string step;
  };
  // For the office chair "Amount" is header index 3, giving "2,490.00", where the running text
  // alone would give its first cell, 10. When a step runs on the rest of the row, the label's cell
  // is not counted: "2" on Standing desk picks from 2, 612.50 and 1,225.00, so it gives 612.50.
  // The empty Cable tray cell and the unmatched "Tax" both give an empty value, but only the first
  // reports "table row"; the step tells an empty cell from a label that was not found.
  const Case cases[] = {
      {"the cell under the header, not the running text's first cell",
       lookup("chair", "first", "Ergonomic office chair", "Amount", "", ""), invoice, "2,490.00",
       "table row"},
      {"a header cell of two lines, named on one",
       lookup("Standing desk", "first", "", "unit  PRICE", "", ""), invoice, "612.50", "table row"},
      {"an empty cell under the header", lookup("Cable tray", "first", "", "Amount", "", ""),
       invoice, "", "table row"},
      {"a header whose first cell is empty", lookup("Basic", "first", "", "Annual", "", ""),
       payslip, "\u20B9 1,200", "table row"},
      {"a label with a colon, the cell without", lookup("Basic:", "first", "", "Monthly", "", ""),
       payslip, "\u20B9 100", "table row"},
      {"a label that is a whole cell wins over a longer cell",
       lookup("Basic", "all", "", "Annual", "", ""), payslip, "\u20B9 1,200", "table row"},
      {"the label begins the longer cell as a word", lookup("Basic", "all", "", "Annual", "", ""),
       "[TABLE_1]\nItem\tAnnual\nBasic Pay\t5\nBasically\t6\n", "5", "table row"},
      {"a word that only begins with the label is no match",
       lookup("Tax", "first", "", "Annual", "", ""), payslip, "", ""},
      {"a cell of two lines in the label's row", lookup("A-100", "first", "", "Quantity", "", ""),
       two_pages, "12", "table row"},
      {"the rows of every page's table, last", lookup("A-100", "last", "", "Quantity", "", ""),
       two_pages, "30", "table row"},
      {"the rows of every page's table, all", lookup("A-100", "all", "", "Description", "", ""),
       two_pages, "Steel bracket with bolts\nHinge", "table row"},
      {"the running text after a page's last table is no row",
       lookup("Page", "first", "", "Quantity", "", ""), two_pages, "two", "one column"},
      {"a selector word: the steps on the rest of the row",
       lookup("Ergonomic office chair", "first", "", "last", "", ""), invoice, "2,490.00",
       "table row, last column"},
      {"a column number: the steps on the rest of the row",
       lookup("Standing desk", "first", "", "2", "", ""), invoice, "612.50",
       "table row, column number"},
      {"a name no header holds: the steps on the rest of the row",
       lookup("Basic", "first", "", "Per Annum", "", ""), payslip, "\u20B9 1,200",
       "table row, year keyword"},
      {"a label outside the tables: the steps on its value",
       lookup("Total due", "first", "", "Amount", "", ""), invoice, "3,715.00", "one column"},
      {"no tables: the steps on the value", lookup("Gross", "first", "", "Year", "", ""),
       "Gross  \u20B9 1  \u20B9 12", "\u20B9 1", "one column"},
      {"no column selector: no step", lookup("Standing desk", "first", "", {}, "", ""), invoice,
       "2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const FieldValue got = extract_field_value(c.text, c.lookup);
    EXPECT_EQ(got.value, c.expected);
    EXPECT_EQ(got.column_step, c.step);
    // The plain call must return the same value as the detailed one, so every row checks both
    // entry points.
    EXPECT_EQ(extract_field(c.text, c.lookup), c.expected);
  }
}

TEST(ExtractField, LogsTheTableRowThatChoseTheColumn) {
  // The running line yields 3 before the column filter, as the amount stops at the double space.
  // The block's row then supplies 1.50 from header index 2.
  const std::string text = "Pen  3  1.50\n[TABLE_1]\nItem\tQty\tPrice\nPen\t3\t1.50\n";
  const auto messages = logged("NorvexValidator", [&] {
    EXPECT_EQ(extract_field(text, lookup("Pen", "first", "", "Price", "", "")), "1.50");
  });
  // No message announces a call of extract_column_from_value here, because the header cell settles
  // the column within the table row.
  const std::vector<std::string> expected = {
      "DEBUG _extract_field: field='Pen', column='Price', selected_value BEFORE column filter='3'",
      "DEBUG _extract_field: Table row of 'Pen': ['Pen', '3', '1.50']",
      "DEBUG _extract_field: Column 'Price' under its table header: 1.50",
      "DEBUG _extract_field: selected_value AFTER column filter='1.50'",
  };
  EXPECT_EQ(messages, expected);
}

}  // namespace
}  // namespace norvex
