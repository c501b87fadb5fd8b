/*
 * Exercises the OCR-tolerant search twice: directly, through find_ocr_tolerant on short strings,
 * and from the rule engine, through validate_text with hand-built OCR pages. The direct checks
 * compare the bytes matched in the text, so they also pin where a match begins and ends. The rule
 * engine checks need no PDF or OCR engine: a helper joins two page texts and records word offsets
 * into the joined string, from which the report's confidences follow.
 */
#include "app/services/ocr_match.h"

#include <gtest/gtest.h>

#include <string>

#include "app/services/ocr_text.h"
#include "app/services/validator.h"

namespace norvex {
namespace {

// Returns the matched bytes as they stand in the text, misreadings included, so a case can tell a
// right match from one that is too long or misplaced.
std::string found(std::string_view text, std::string_view term, bool case_sensitive = false) {
  const auto at = find_ocr_tolerant(text, term, case_sensitive);
  if (!at) return "(none)";
  return std::string(text.substr(at->first, at->second - at->first));
}

TEST(FindOcrTolerant, MatchesAcrossTheUsualConfusions) {
  struct Case {
    const char* why;
    const char* text;
    const char* term;
    const char* want;
  };
  // The wanted value is the text's spelling, not the term's. For "100.00" the l of "Total" also
  // fits the class for 1, but the 1 after the blank fits no zero, so the match starts at "1OO.00".
  const Case cases[] = {
      {"zero for O", "Invoice N0: 42", "Invoice No:", "Invoice N0:"},
      {"O for zero", "Total 1OO.00", "100.00", "1OO.00"},
      {"one and I for l", "Tota1 due", "Total due", "Tota1 due"},
      {"bar for I", "|nvoice", "Invoice", "|nvoice"},
      {"five for S", "5hip to", "Ship to", "5hip to"},
      {"eight for B", "8ill to", "Bill to", "8ill to"},
      {"rn for m", "Payrnent terms", "Payment terms", "Payrnent terms"},
      {"m for rn", "Retum date", "Return date", "Retum date"},
      {"comma for a point", "Inv, No.", "Inv. No.", "Inv, No."},
      {"a point for the colon", "Invoice No. 7", "Invoice No:", "Invoice No."},
      {"a blank inside a word", "Cust omer: Ann", "Customer:", "Cust omer:"},
      {"blanks lost between words", "TotalDue: 5", "Total Due:", "TotalDue:"},
      {"any case", "TOTAL DUE", "total due", "TOTAL DUE"},
      {"still not another word", "Subtotal", "Total due", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(found(c.text, c.term), c.want);
  }
  // The classes for O and S hold both cases even here; it is the literal t and a that refuse
  // "TOTAL".
  EXPECT_EQ(found("TOTAL", "total", /*case_sensitive=*/true), "(none)");
  EXPECT_EQ(found("anything", "   "), "(none)");
  EXPECT_EQ(found("", "x"), "(none)");
  // Pattern syntax in a term is literal.
  EXPECT_EQ(found("a (b) [c]* x", "(b) [c]*"), "(b) [c]*");
}

// A document of one text page and one OCR page.
struct OcrDocument {
  // The offsets in ocr count bytes of this string.
  std::string text;
  OcrText ocr;
};
OcrDocument text_then_ocr_page(const std::string& text_page, const std::string& ocr_page) {
  OcrDocument d;
  d.text = text_page + "\n" + ocr_page;
  OcrPage page;
  page.page = 2;
  // One past the text page, to step over the joining line feed.
  page.begin = text_page.size() + 1;
  page.end = d.text.size();
  page.mean_confidence = 80;
  // Each word of the OCR page, sure of it as 90 minus its place.
  for (std::size_t at = page.begin; at < page.end;) {
    // The last word has no separator after it. Without the clamp, npos + 1 would wrap to 0 and the
    // loop would start over without end.
    const std::size_t end = std::min(d.text.find_first_of(" \n", at), d.text.size());
    if (end > at) {
      page.words.push_back({at, end, static_cast<float>(90 - page.words.size())});
    }
    at = end + 1;
  }
  d.ocr.pages.push_back(page);
  return d;
}

TEST(ValidateTextWithOcr, FindsMisreadLabelsAndTextsOnOcrPagesOnly) {
  const OcrDocument d = text_then_ocr_page("Order: Total Due: (see page two)",
                                           "Invoice N0: INV-7\nT0tal Due: 5.00\nThank y0u");
  // "Thank you" stands in both lists on purpose: the page reads "Thank y0u", which meets the first
  // by tolerance and leaves the second passing.
  const Json rules = Json::parse(R"({
    "must_contain": ["Thank you", "Invoice No"],
    "must_not_contain": ["Thank you"],
    "fields": [
      {"name": "number", "lookFor": "Invoice No:"},
      {"name": "amount", "lookFor": "Total Due:"},
      {"name": "missing", "lookFor": "Customer:"}
    ]
  })");
  const Json report = validate_text(d.text, rules, &d.ocr);
  EXPECT_EQ(report["extractions"]["Number"], "INV-7");
  // Found as written on the text page: no tolerance needed, no confidence.
  EXPECT_EQ(report["extractions"]["Amount"], "(see page two)");
  EXPECT_EQ(report["extractions"]["Missing"], "");
  const Json& log = report["extraction_log"];
  EXPECT_EQ(log[0]["ocr_tolerant_match"], true);
  EXPECT_EQ(log[0]["ocr_confidence"], 88.0);  // the third word of the OCR page
  EXPECT_FALSE(log[1].contains("ocr_tolerant_match"));
  EXPECT_FALSE(log[1].contains("ocr_confidence"));
  EXPECT_FALSE(log[2].contains("ocr_tolerant_match"));
  EXPECT_EQ(report["contains"][0]["result"], "Yes");
  EXPECT_EQ(report["contains"][0]["ocr_tolerant_match"], true);
  EXPECT_EQ(report["contains"][1]["result"], "Yes");
  // A must-not-contain text is not looked for with tolerance.
  EXPECT_EQ(report["not_contains"][0]["result"], "Pass");
  // The 80.0 is the page's own mean_confidence as the helper set it; the eight words, 90 down to
  // 83, would average 86.5.
  EXPECT_EQ(report["ocr"].dump(), R"({"pages":[{"page":2,"mean_confidence":80.0,"words":8}]})");

  // Without the OCR pages the same text finds none of it.
  const Json plain = validate_text(d.text, rules);
  EXPECT_EQ(plain["extractions"]["Number"], "");
  EXPECT_EQ(plain["contains"][0]["result"], "No");
  EXPECT_FALSE(plain.contains("ocr"));
  EXPECT_FALSE(plain["extraction_log"][0].contains("ocr_tolerant_match"));
}

// A page with a failure has no words and an empty range, and its entry carries the reason in place
// of the confidence and word count. Comparing the whole dump also catches an extra key.
TEST(ValidateTextWithOcr, ListsPagesThatGaveNoText) {
  OcrText ocr;
  OcrPage page;
  page.page = 1;
  page.failure = "TimeLimitError: the page's OCR time budget ran out";
  ocr.pages.push_back(page);
  const std::string text = "[SCANNED_PDF] notice";
  const Json report = validate_text(text, Json::object(), &ocr);
  EXPECT_EQ(
      report["ocr"].dump(),
      R"({"pages":[{"page":1,"failure":"TimeLimitError: the page's OCR time budget ran out"}]})");
}

}  // namespace
}  // namespace norvex
