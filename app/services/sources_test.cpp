/*
 * Exercises explain_report end to end: a text is laid out on an artificial grid, validated by
 * validate_text, and the resulting report is explained against the same text and rules. Because
 * the grid turns a character's line and column directly into a box, each expected area can be
 * worked out by counting characters. Most tests go through the explain helper; those for tables
 * and for unknown positions build their TextPositions by hand. The expected reasons are compared
 * as whole sentences, so a change of wording in the explanation breaks them.
 */
#include "app/services/sources.h"

#include <gtest/gtest.h>

#include <string>

#include "app/services/validator.h"
#include "app/utils/json.h"

namespace norvex {
namespace {

// Positions of a text set in a fixed-pitch face: character c of line l of a
// page at x = 10 c, y = 20 l (boxes 8 wide, 12 high); a form feed starts the
// next page.
TextPositions fixed_pitch(const std::string& text) {
  // Works byte by byte and records byte offsets, so column and character agree only for ASCII
  // text. Pages are counted from 0 here, while the answer numbers them from 1.
  TextPositions p;
  p.known = true;
  std::uint32_t page = 0, line = 0, col = 0;
  p.pages.push_back({600, 800, 0, 0});
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\f') {
      // The form feed belongs to neither page: the old one ends at it, the new one begins just
      // after. In "Total: 10\nnotes\fTotal: 20" it is byte 15, so the pages are 0 to 15 and 16 to
      // 25.
      p.pages.back().text_end = i;
      p.pages.push_back({600, 800, i + 1, i + 1});
      ++page;
      line = col = 0;
      continue;
    }
    if (c == '\n') {
      ++line;
      col = 0;
      continue;
    }
    // Blanks get no box but still advance the column, so the text after them keeps its place on
    // the grid.
    if (c != ' ' && c != '\t') {
      const float x = 10.0f * col, y = 20.0f * line;
      p.chars.push_back({static_cast<std::uint32_t>(i), page, {x, y, x + 8, y + 12}});
    }
    ++col;
  }
  // No form feed closes the last page, so its end is set here; an empty text still gives one page,
  // from 0 to 0.
  p.pages.back().text_end = text.size();
  return p;
}

// The report and its explanation must come from the same text and rules, since explain_report
// finds the places again instead of reading them from the report.
Json explain(const std::string& text, const Json& rules) {
  return explain_report(text, fixed_pitch(text), rules, validate_text(text, rules));
}

// Only for literals known to parse, as the result is dereferenced unchecked.
Json parse_json(std::string_view text) { return *parse_json_bounded(text); }

// Grid coordinates are small whole numbers, which a float holds exactly, so boxes can be compared
// for equality.
Json box(float x0, float y0, float x1, float y1) { return Json::array({x0, y0, x1, y1}); }

TEST(ExplainReport, PlacesTheLabelAndTheValueTaken) {
  const std::string text = "Invoice 42\nInvoice No: INV-7\nTotal: 15.00";
  const Json rules = parse_json(R"({"fields": [{"name": "number", "lookFor": "Invoice No"}]})");
  const Json out = explain(text, rules);
  ASSERT_EQ(out["fields"].size(), 1u);
  const Json& f = out["fields"][0];
  EXPECT_EQ(f["value"], "INV-7");
  EXPECT_EQ(f["display_name"], "Number");
  EXPECT_FALSE(f["problem"].get<bool>());
  EXPECT_EQ(f["label_area"], Json({{"page", 1}, {"boxes", Json::array({box(0, 20, 98, 32)})}}));
  // The value starts after the colon and blank, at column 12, and ends at column 16: 120 to 168.
  EXPECT_EQ(f["value_area"], Json({{"page", 1}, {"boxes", Json::array({box(120, 20, 168, 32)})}}));
  EXPECT_EQ(f["reason"], "Found after the label \u201CInvoice No\u201D on page 1.");
}

TEST(ExplainReport, SaysWhichOfSeveralPlacesWasTakenAndWhy) {
  const std::string text = "Total: 10\nnotes\fTotal: 20";
  const Json rules = parse_json(R"({"fields": [{"name": "Total", "strategy": "last"}]})");
  // Copied, not bound by reference, because the explanation is a temporary that ends with this
  // statement.
  const Json f = explain(text, rules)["fields"][0];
  EXPECT_EQ(f["value"], "20");
  ASSERT_EQ(f["places"].size(), 2u);
  EXPECT_FALSE(f["places"][0]["taken"].get<bool>());
  EXPECT_TRUE(f["places"][1]["taken"].get<bool>());
  EXPECT_EQ(f["value_area"]["page"], 2);
  EXPECT_EQ(f["reason"],
            "Found after the label \u201CTotal\u201D on page 2. The label gives a value twice "
            "(page 1, page 2); the strategy \u201Clast\u201D takes the last.");
}

TEST(ExplainReport, GivesTheReasonOfEveryEmptyField) {
  struct Case {
    const char* why;
    std::string text;
    const char* field;
    const char* reason;
  };
  // The first case shows that the nearest text is measured before it is widened: "Invoice N" is
  // one dropped character from "Invoice Nr", while the whole "Invoice Number" would need four
  // added, more than a third of the label's ten characters.
  const Case cases[] = {
      {"a label that is nowhere, and the nearest text", "Invoice Number: 7\nDate: today",
       R"({"name": "n", "lookFor": "Invoice Nr"})",
       "The label \u201CInvoice Nr\u201D does not occur in the text. The nearest text is "
       "\u201CInvoice Number\u201D on page 1."},
      {"a label with nothing after it", "Notes\nReference", R"({"name": "Reference"})",
       "The label \u201CReference\u201D occurs once (first on page 1), but no value follows it: "
       "nothing after it on its line, nor on the next line."},
      {"a scanned document", "[SCANNED_PDF] This PDF appears to be a scan or image.",
       R"({"name": "Total"})",
       "The document looks like a scan or an image: it holds no text to search, so no label can "
       "be found."},
      {"a start marker that is nowhere", "From here to there",
       R"({"name": "x", "startMarker": "Begin", "endMarker": "there"})",
       "The start marker \u201CBegin\u201D does not occur in the text."},
      {"an end marker that never follows", "From here to there",
       R"({"name": "x", "startMarker": "From", "endMarker": "Stop"})",
       "The start marker \u201CFrom\u201D occurs (page 1) but the end marker \u201CStop\u201D "
       "does not follow it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Json rules = Json::object();
    rules["fields"] = Json::array();
    // Each case holds a single field object, so the rules around it are built here.
    rules["fields"].push_back(parse_json(c.field));
    const Json f = explain(c.text, rules)["fields"][0];
    EXPECT_EQ(f["value"], "");
    EXPECT_TRUE(f["problem"].get<bool>());
    EXPECT_EQ(f["reason"], c.reason);
  }
}

TEST(ExplainReport, NamesTheNearestTextWithItsPlace) {
  // Without lookFor the field's name itself serves as the label.
  const Json f = explain("Invoice Number: 7",
                         parse_json(R"({"fields": [{"name": "Invoice Nr"}]})"))["fields"][0];
  EXPECT_EQ(f["nearest"]["text"], "Invoice Number");
  EXPECT_EQ(f["nearest"]["area"]["boxes"][0], box(0, 0, 138, 12));
}

TEST(ExplainReport, SaysWhichBoundAValueBroke) {
  const std::string text = "Amount: 1500\nName: Al";
  const Json rules = parse_json(R"({"fields": [
      {"name": "Amount", "type": "number", "validations": [{"type": "max", "value": 1000}]},
      {"name": "Name", "validations": [{"type": "minLength", "value": 3}]}]})");
  const Json out = explain(text, rules);
  EXPECT_TRUE(out["fields"][0]["problem"].get<bool>());
  // The value is printed as the number it was read as, the bound as the rule writes it, hence
  // 1500.0 beside 1000.
  EXPECT_EQ(out["fields"][0]["checks"][0]["reason"],
            "The value read, 1500.0, is above the maximum 1000.");
  EXPECT_EQ(out["fields"][1]["checks"][0]["reason"],
            "The value has 2 characters, fewer than the 3 required.");
}

TEST(ExplainReport, NamesTheTableHeadersWhenNoneMatchesTheColumn) {
  const std::string text =
      "Pay\tMonth\tYear\nBasic\t100\t1200\n[TABLE_1]\nPay\tMonth\tYear\n"
      "Basic\t100\t1200";
  TextPositions p = fixed_pitch(text);
  PlacedTable t;
  t.number = 1;
  t.text_begin = text.find("[TABLE_1]");
  t.text_end = text.size();
  const std::size_t body = text.find('\n', t.text_begin) + 1;
  std::size_t at = body;
  for (std::uint32_t r = 0; r < 2; ++r) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      // A cell ends at a tab or line break, or at the end of the text for the last one; stepping
      // past that separator gives the start of the next cell, across rows too.
      std::size_t end = text.find_first_of("\t\n", at);
      if (end == std::string::npos) end = text.size();
      t.cells.push_back(
          {r, c, {c * 60.0f, 60.0f + 20 * r, c * 60.0f + 60, 80.0f + 20 * r}, at, end});
      at = end + 1;
    }
  }
  p.tables.push_back(t);
  const Json rules = parse_json(R"({"fields": [{"name": "Basic", "column": "Per Quarter"}]})");
  const Json out = explain_report(text, p, rules, validate_text(text, rules));
  const Json& f = out["fields"][0];
  EXPECT_EQ(f["value"], "100");
  EXPECT_EQ(f["reason"],
            "Found after the label \u201CBasic\u201D on page 1. In the label's table row "
            "no table header is named \u201CPer Quarter\u201D (the headers are \u201CPay\u201D, "
            "\u201CMonth\u201D and \u201CYear\u201D); the first column was taken, as for any "
            "unknown name.");
  // The value is the cell of the table block, not of the running text.
  EXPECT_EQ(f["value_area"]["boxes"][0], box(60, 80, 88, 92));
  ASSERT_EQ(out["tables"].size(), 1u);
  EXPECT_EQ(out["tables"][0]["cells"].size(), 6u);
}

TEST(ExplainReport, PlacesAndExplainsTheDocumentChecks) {
  const std::string text = "Paid in full\nDRAFT copy\nno date here";
  const Json rules = parse_json(R"({"validations": {"signed": true, "dated": true,
      "must_contain": ["Paid in ful", {"text": "paid in full", "case_sensitive": true}, "Invoce"],
      "must_not_contain": ["draft"]}})");
  // Results follow a fixed order: signed, dated, the three must_contain entries, then
  // must_not_contain.
  const Json checks = explain(text, rules)["checks"];
  ASSERT_EQ(checks.size(), 6u);
  EXPECT_TRUE(checks[0]["problem"].get<bool>());  // no signature
  // The word "date" in the text does not count as a date.
  EXPECT_TRUE(checks[1]["problem"].get<bool>());  // no date
  EXPECT_FALSE(checks[2]["problem"].get<bool>());
  // A phrase may end inside a word: "Paid in ful" matches the first 11 characters of "Paid in
  // full", so the box ends at 108, before the last letter.
  EXPECT_EQ(checks[2]["area"]["boxes"][0], box(0, 0, 108, 12));
  EXPECT_EQ(
      checks[3]["reason"],
      "\u201Cpaid in full\u201D does not occur in the text. It occurs written in another case "
      "(\u201CPaid in full\u201D), and the rule respects case.");
  EXPECT_TRUE(checks[4]["problem"].get<bool>());
  EXPECT_EQ(checks[5]["check"], "not_contains");
  EXPECT_TRUE(checks[5]["problem"].get<bool>());
  // For forbidden text the area shows the offending match, here "DRAFT", found although the rule
  // writes it in lower case.
  EXPECT_EQ(checks[5]["area"]["boxes"][0], box(0, 20, 48, 32));
}

TEST(ExplainReport, SaysWhyAnAssertionFailedAtTheValuesItRead) {
  const std::string text = "Subtotal: 100\nVAT: 19\nAmount due: 120";
  // The expression refers to fields by name, not by label: Total is read after "Amount due",
  // giving 100 + 19 = 119 against 120.
  const Json rules = parse_json(R"({"fields": [
      {"name": "Subtotal", "type": "number"}, {"name": "VAT", "type": "number"},
      {"name": "Total", "type": "number", "lookFor": "Amount due"}],
      "assertions": [{"name": "Totals add up", "expression": "Subtotal + VAT == Total"}]})");
  const Json checks = explain(text, rules)["checks"];
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["check"], "assertion");
  EXPECT_TRUE(checks[0]["problem"].get<bool>());
  EXPECT_EQ(checks[0]["reason"], "Fails: Subtotal + VAT == Total is false: 119.0 against 120.0");
  EXPECT_EQ(checks[0]["areas"].size(), 3u);
}

TEST(ExplainReport, KeepsToPagesAloneWithoutPositions) {
  TextPositions none;
  // A page size is given but no character boxes, so the page is still listed while areas are null
  // and the reason leaves out the page number.
  none.pages.push_back({612, 792, 0, 0});
  const std::string text = "Total: 15 and more words";
  const Json rules = parse_json(R"({"fields": ["Total"]})");
  const Json out = explain_report(text, none, rules, validate_text(text, rules));
  EXPECT_FALSE(out["positions_known"].get<bool>());
  EXPECT_EQ(out["pages"].size(), 1u);
  EXPECT_TRUE(out["fields"][0]["value_area"].is_null());
  EXPECT_EQ(out["fields"][0]["reason"], "Found after the label \u201CTotal\u201D.");
}

}  // namespace
}  // namespace norvex
