/*
 * Checks how business keys are built and compared, and how a table's rows are marked from them.
 * The key tests call the hash and field functions directly on small reports. The marking test
 * builds a table of four one-row documents and replaces the lookup of remembered keys with a
 * lambda, so no database is needed.
 */
#include "app/tasks/batch_duplicates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvex {
namespace {

// Leaves the "normalised" member out altogether when none is given, so the raw values are
// compared.
Json report_with(Json extractions, Json normalised = Json()) {
  Json r = {{"extractions", std::move(extractions)}};
  if (!normalised.is_null()) r["normalised"] = std::move(normalised);
  return r;
}

TEST(BusinessKey, ComparesWhatADocumentSaysNotHowItIsWritten) {
  const std::vector<std::string> fields = {"invoice_number", "supplier"};
  const auto key = [&](Json extractions, Json normalised = Json()) {
    return business_key_hash(report_with(std::move(extractions), std::move(normalised)), fields);
  };
  const auto first = key({{"Invoice Number", "INV-7"}, {"Supplier", "ACME Ltd"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(key({{"Invoice Number", " inv-7 "}, {"Supplier", "acme\u00a0 ltd"}}), first)
      << "case, blanks and a no-break space";
  EXPECT_NE(key({{"Invoice Number", "INV-8"}, {"Supplier", "ACME Ltd"}}), first);
  // The one field's value is equal here; the hash differs because the field names and the number
  // of values go into it.
  EXPECT_NE(business_key_hash(report_with({{"Invoice Number", "INV-7"}}), {"invoice_number"}),
            first)
      << "another choice of fields is another key";
  EXPECT_EQ(key({{"Invoice Number", "INV-7"}, {"Supplier", nullptr}}), std::nullopt);
  EXPECT_EQ(key({{"Invoice Number", "INV-7"}, {"Supplier", "  "}}), std::nullopt);
  EXPECT_EQ(key({{"Invoice Number", "INV-7"}}), std::nullopt) << "a field not extracted";
  // Amounts compare as the report normalises them.
  const std::vector<std::string> total = {"total"};
  // The raw texts differ even in lower case, so the keys can agree through the normalised number
  // alone.
  EXPECT_EQ(business_key_hash(report_with({{"Total", "1.234,50"}}, {{"Total", 1234.5}}), total),
            business_key_hash(report_with({{"Total", "1,234.50"}}, {{"Total", 1234.5}}), total));
}

TEST(BusinessKey, FieldsComeFromDuplicateKey) {
  struct Case {
    const char* why;
    Json rules;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"a list",
       {{"duplicate_key", {"invoice_number", "supplier"}}},
       {"invoice_number", "supplier"}},
      {"one name", {{"duplicate_key", "invoice_number"}}, {"invoice_number"}},
      {"no texts in it", {{"duplicate_key", {1, nullptr, ""}}}, {}},
      {"absent", Json::object(), {}},
      {"no rules", Json(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(duplicate_key_fields(c.rules), c.fields);
  }
}

TEST(MarkDuplicates, NamesTheFirstFileAndRunInEveryRowOfTheDocument) {
  // b.pdf repeats the Ref of a.pdf, c.pdf has a Ref of its own but a content link below, and d.pdf
  // has no Ref at all.
  ResultTable table = result_table_of({
      {{"Filename", "a.pdf"},
       {"Status", "Success"},
       {"validation_report", report_with({{"Ref", "1"}})}},
      {{"Filename", "b.pdf"},
       {"Status", "Success"},
       {"validation_report", report_with({{"Ref", "1"}})}},
      {{"Filename", "c.pdf"},
       {"Status", "Success"},
       {"validation_report", report_with({{"Ref", "2"}})}},
      {{"Filename", "d.pdf"}, {"Status", "Error"}, {"validation_report", Json::object()}},
  });
  RunMemory memory;
  // The leading 12 is the run that the expected "a.pdf (run 12)" shows.
  memory.intake = {12, 3, 0, 0, 0, true, true};
  RunFile c;
  c.path = "c.pdf";
  c.duplicate_of_path = "old/c.pdf";
  c.duplicate_of_run = 7;
  memory.files = {c};
  std::vector<std::string> asked;
  const DuplicatesFound found = mark_duplicates(table, memory, {{"duplicate_key", "ref"}},
                                                [&](const std::vector<std::string>& h) {
                                                  asked = h;
                                                  // Nothing is remembered from earlier runs, so b.pdf
                                                  // can match a.pdf only through the key entered
                                                  // during this batch.
                                                  return std::vector<FirstChecked>{};
                                                });
  std::vector<std::string> column;
  // at() throws when the column is absent, so this also proves that each row has it, duplicate or
  // not.
  for (const Json& row : table.rows) column.push_back(row.at("Duplicate Of"));
  EXPECT_EQ(column,
            (std::vector<std::string>{"", "a.pdf (run 12), same Ref", "old/c.pdf (run 7)", ""}));
  EXPECT_EQ(found.documents, 2);
  ASSERT_EQ(found.new_keys.size(), 1u) << "c.pdf's key is its first file's";
  EXPECT_EQ(found.new_keys[0].path, "a.pdf");
  // a.pdf, b.pdf and c.pdf each send a hash, equal ones included; d.pdf has no key to send.
  EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace norvex
