#include "app/tasks/result_table.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <unordered_set>
#include <variant>

#include "app/services/ocr_match.h"
#include "app/services/parser.h"
#include "app/services/regex.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/text.h"

namespace norvex {

namespace {

auto& logger = get_logger(logger_names::kWorkerTasks);

// text[begin, end) in code points, clipped, stripped, cut to 100 characters.
std::string snippet(const std::u32string& text, std::size_t p, std::size_t before,
                    std::size_t after) {
  const std::size_t begin = std::min(p >= before ? p - before : 0, text.size());
  const std::size_t end = std::min(p + after, text.size());
  const std::u32string cut = strip(std::u32string_view(text).substr(begin, end - begin));
  return to_utf8(std::u32string_view(cut).substr(0, std::min<std::size_t>(cut.size(), 100)));
}

// A text the row holds as one value (a snippet, a detail, an error): its line
// breaks (CR LF, LF, CR) written as spaces, so it never splits the row.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // CR LF: one space
    out += s[i] == '\r' || s[i] == '\n' ? ' ' : s[i];
  }
  return out;
}
Json one_line_value(const Json& v) {
  return v.is_string() ? Json(one_line(std::string_view(v.get_ref<const std::string&>()))) : v;
}

// A rule's text as written into a column name or looked for.
std::string rule_text(const Json& rule) {
  const Json& t = member_or_null(rule, "text");
  if (t.is_null()) return "";
  return plain_text(t);
}

std::string case_info(const Json& rule) {
  return is_set(rule, "case_sensitive") ? " (case-sensitive)" : "";
}

// What a detector found, and what was checked of a rule; the table writes
// them as the texts of found_text and outcome_text.
enum class Found { yes, no, error };
enum class Outcome { pass, fail, error, unknown };

std::string_view found_text(Found f) {
  switch (f) {
    case Found::yes:
      return "Yes";
    case Found::no:
      return "No";
    case Found::error:
      break;
  }
  return "Error";
}

std::string_view outcome_text(Outcome o) {
  switch (o) {
    case Outcome::pass:
      return "Pass";
    case Outcome::fail:
      return "Fail";
    case Outcome::error:
      return "Error";
    case Outcome::unknown:
      break;
  }
  return "Unknown";
}

// A detector's answer and its detail (possibly empty): the snippet, the date
// or the failure's message.
struct Detection {
  Found found = Found::no;
  std::string detail;
};
// A check's answer and its detail: the snippet found, or the page count.
struct CheckResult {
  Outcome outcome = Outcome::unknown;
  std::string detail;
};

// A row's text as code points, and lower-cased, made once for all detectors.
struct PreparedText {
  explicit PreparedText(std::string_view utf8) : text(to_u32(utf8)), lowered(to_lower(text)) {}
  std::u32string text;
  std::u32string lowered;
};

// The rule's text found in `t`, with its surroundings; nothing when it is
// not there (or the text or the rule is empty).
std::optional<std::string> find_text(const PreparedText& t, const Json& rule) {
  if (t.text.empty() || !is_set(rule) || !rule.is_object()) return std::nullopt;
  const std::string search = rule_text(rule);
  if (search.empty()) return std::nullopt;
  const std::u32string s = to_u32(search);
  const std::size_t p =
      is_set(rule, "case_sensitive") ? t.text.find(s) : t.lowered.find(to_lower(s));
  if (p == std::u32string::npos) return std::nullopt;
  return snippet(t.text, p, 20, s.size() + 20);
}

Detection detect_signed(const PreparedText& t) {
  if (t.text.empty()) return {Found::no, ""};
  static const char* const kKeywords[] = {
      "signature", "signed by", "/s/", "signatory", "electronically signed", "signed:", "/sig/"};
  // The first keyword of the list wins, wherever it stands in the text.
  for (const char* keyword : kKeywords) {
    const std::size_t p = t.lowered.find(to_u32(keyword));
    if (p != std::u32string::npos) return {Found::yes, snippet(t.text, p, 10, 50)};
  }
  return {Found::no, ""};
}

Detection check_must_contain(const PreparedText& t, const Json& rule) {
  std::optional<std::string> found = find_text(t, rule);
  if (!found) return {Found::no, ""};
  return {Found::yes, std::move(*found)};
}

// The must-contain rule on the text of OCR pages, as OCR may have misread
// it: (yes, snippet) or (no, "").
Detection must_contain_on_ocr_pages(const PreparedText& t, std::string_view text,
                                    const OcrText& ocr, const Json& rule) {
  if (t.text.empty() || !is_set(rule) || !rule.is_object()) return {Found::no, ""};
  const std::string search = rule_text(rule);
  for (const OcrSegment& seg : ocr_segments(ocr, text)) {
    const auto at = find_ocr_tolerant(seg.text, search, is_set(rule, "case_sensitive"));
    if (!at) continue;
    const std::size_t begin = seg.offset + at->first;
    const std::size_t p = count_code_points(text.substr(0, begin));
    const std::size_t n = count_code_points(text.substr(begin, at->second - at->first));
    return {Found::yes, snippet(t.text, p, 20, n + 20)};
  }
  return {Found::no, ""};
}

CheckResult check_must_not_contain(const PreparedText& t, const Json& rule) {
  std::optional<std::string> found = find_text(t, rule);
  if (!found) return {Outcome::pass, ""};
  return {Outcome::fail, std::move(*found)};
}

// A must-(not-)contain rule as the one rule object the table uses.
Json as_text_rule(const Json& v) {
  if (v.is_object()) return v;
  if (v.is_string()) return Json{{"text", v}, {"case_sensitive", false}};
  if (v.is_array() && !v.empty()) return as_text_rule(v.front());
  return Json::object();
}

// The rule's `value` as a whole number: a number truncated toward zero, a
// text holding a whole number (blanks around it allowed).
long double wanted_pages(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    return value.is_number_unsigned() ? static_cast<long double>(value.get<std::uint64_t>())
                                      : static_cast<long double>(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) throw std::invalid_argument("cannot convert NaN to a whole number");
    if (std::isinf(d)) throw std::invalid_argument("cannot convert infinity to a whole number");
    return std::trunc(static_cast<long double>(d));
  }
  if (value.is_string()) {
    const std::string s = strip(value.get<std::string>());
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    bool digits = i < s.size();
    for (std::size_t k = i; k < s.size(); ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
    if (digits) return std::strtold(s.c_str(), nullptr);
  }
  throw std::invalid_argument("not a whole number: " + literal_text(value));
}

const Json& rule_operator(const Json& rule) {
  static const Json kEquals = "==";
  return rule.contains("operator") ? rule["operator"] : kEquals;
}

const Json& rule_value(const Json& rule) {
  static const Json kZero = 0;
  return rule.contains("value") ? rule["value"] : kZero;
}

// The digital-signature detector on what the document's structure gave: a
// content that is no readable PDF answers an error.
Detection detect_digital_signature(const std::variant<DigitalSignature, std::string>& found) {
  if (const auto* message = std::get_if<std::string>(&found)) return {Found::error, *message};
  switch (std::get<DigitalSignature>(found)) {
    case DigitalSignature::Field:
      return {Found::yes, "Digital signature field found"};
    case DigitalSignature::Annotation:
      return {Found::yes, "Digital signature annotation found"};
    case DigitalSignature::None:
      break;
  }
  return {Found::no, ""};
}

// The page-count check on what the document's structure gave, for content
// that is not empty and a rule that is an object: an unreadable PDF or value
// answers an error.
CheckResult check_page_count(const std::variant<int, std::string>& pages, const Json& rule) {
  // The detector's edge: a failure becomes its message.
  try {
    if (const auto* message = std::get_if<std::string>(&pages)) {
      throw std::runtime_error(*message);
    }
    const int count = std::get<int>(pages);
    const Json& op = rule_operator(rule);
    const long double wanted = wanted_pages(rule_value(rule));
    bool pass = false;
    if (op == "==") pass = count == wanted;
    if (op == ">=") pass = count >= wanted;
    if (op == "<=") pass = count <= wanted;
    return {pass ? Outcome::pass : Outcome::fail, std::to_string(count)};
  } catch (const std::exception& e) {
    return {Outcome::error, "Could not count pages: " + utf8_prefix(e.what(), 50)};
  }
}

bool counts_pages(std::string_view content, const Json& rule) {
  return !content.empty() && is_set(rule) && rule.is_object();
}

// (yes, the first date matched) or (no, "").
Detection detect_dated(std::string_view text) {
  if (text.empty()) return {Found::no, ""};
  static const Regex kDate(
      R"(\b\d{1,2}(?:st|nd|rd|th)?\s+(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\s+\d{2,4}\b)"
      R"(|\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\s+\d{1,2}(?:st|nd|rd|th)?,?\s+\d{2,4}\b)"
      R"(|\b\d{1,2}[/-]\d{1,2}[/-]\d{2,4}\b)"
      R"(|\b\d{4}-\d{1,2}-\d{1,2}\b)",
      RegexOptions{.ignore_case = true});
  const std::optional<RegexMatch> m = kDate.search(text);
  if (!m) return {Found::no, ""};
  return {Found::yes, std::string(m->view(text))};
}

}  // namespace

TableSettings read_table_settings(const Json& rules) {
  TableSettings s;
  if (!rules.is_object()) return s;
  static const Json kNone = Json::object();
  const Json& v = rules.contains("validations") && rules["validations"].is_object()
                      ? rules["validations"]
                      : kNone;
  s.signature_check = is_set(v, "signed") || is_set(v, "signed_and_dated") ||
                      is_set(rules, "validate_signed") ||
                      is_set(rules, "validate_signed_and_dated");
  s.date_check = is_set(v, "dated") || is_set(v, "signed_and_dated") ||
                 is_set(rules, "validate_dated") || is_set(rules, "validate_signed_and_dated");
  if (is_set(v, "must_contain")) s.must_contain = as_text_rule(v["must_contain"]);
  if (is_set(v, "must_not_contain")) s.must_not_contain = as_text_rule(v["must_not_contain"]);
  if (is_set(v, "page_count")) {
    const Json& pc = v["page_count"];
    s.page_count = pc.is_object() ? pc : Json{{"value", pc}};
  }
  if (uses_verdict(rules)) {
    s.verdict_rules = std::make_shared<const Json>(rules);
    s.signature_severity = severity_value(member_or_null(v, "signed_severity"));
    s.date_severity = severity_value(member_or_null(v, "dated_severity"));
    if (s.must_contain) s.must_contain_severity = severity_of(*s.must_contain);
    if (s.must_not_contain) s.must_not_contain_severity = severity_of(*s.must_not_contain);
    if (s.page_count) s.page_count_severity = severity_of(*s.page_count);
  }
  s.ocr = read_ocr_options(rules).has_value();
  return s;
}

std::string ocr_pages_cell(const OcrText& ocr) {
  std::string out;
  for (const OcrPage& page : ocr.pages) {
    if (!out.empty()) out += ", ";
    out += std::to_string(page.page);
    if (page.failure.empty()) {
      out += " (" + std::to_string(static_cast<int>(std::lround(page.mean_confidence))) + "%)";
    } else {
      out += " (no text)";
    }
  }
  return out;
}

std::string must_contain_column(const Json& rule) {
  return "Contains \"" + rule_text(rule) + "\"" + case_info(rule);
}

std::string must_not_contain_column(const Json& rule) {
  return "Does NOT Contain \"" + rule_text(rule) + "\"" + case_info(rule);
}

std::string page_count_column(const Json& rule) {
  const Json& op = rule_operator(rule);
  std::string op_text = plain_text(op);
  if (op == "==") op_text = "exactly";
  if (op == ">=") op_text = "at least";
  if (op == "<=") op_text = "at most";
  return "Page Count (" + op_text + " " + plain_text(rule_value(rule)) + ")";
}

namespace {

// The cells of an entry's row, without its report (`report_ptr`, null when
// there is none).
//
// With a verdict, "Verdict" is "Fail" for a document that could not be read or
// is a scan; otherwise the verdict of the table's own checks that failed (a
// signature neither in the text nor digital, no date, the must-contain text
// missing, the must-not-contain text found, a page count that is no pass) and
// of the rules the report shows as failed (report_failures, the table's
// checks standing for the report's). "Failed Rules" lists them in one line.
Json make_row(const Json& entry, const Json* report_ptr, std::string_view content,
              std::string_view text, const TableSettings& settings, const PdfStructure* known,
              const OcrText* ocr) {
  static constexpr std::string_view kScanned = "[SCANNED_PDF]";
  static const Json kNull;
  const Json& filename = member_or_null(entry, "filename");
  const bool has_error = entry.is_object() && entry.contains("error");
  const bool scanned = text.substr(0, kScanned.size()) == kScanned;

  // A key set a second time keeps its first place (ordered_json's operator[]).
  Json row = Json::object();
  row["Filename"] = filename;
  // A document that failed the PDF check is an error, whatever its text says.
  row["Status"] = has_error ? "Error" : scanned ? "Scanned PDF" : "Success";
  std::vector<FailedRule> failed;  // with a verdict: what the row's checks found
  if (settings.verdict_rules) {
    row["Verdict"] = "";
    row["Failed Rules"] = "";
  }
  const Json& report = report_ptr != nullptr ? *report_ptr : kNull;
  if (settings.ocr) row["OCR Pages"] = ocr != nullptr ? ocr_pages_cell(*ocr) : std::string();
  std::string_view checked = text;
  if (scanned) {
    std::string notice(text);
    for (std::size_t p = 0; (p = notice.find(kScanned)) != std::string::npos;) {
      notice.erase(p, kScanned.size());
    }
    row["Error Details"] = one_line(strip(notice));
    checked = {};
  }

  const std::optional<PreparedText> prepared =
      settings.signature_check || settings.must_contain || settings.must_not_contain
          ? std::optional<PreparedText>(std::in_place, checked)
          : std::nullopt;
  // The document is opened once for both of its structure's answers.
  const bool pages_counted = settings.page_count && counts_pages(content, *settings.page_count);
  const PdfStructure structure =
      known != nullptr ? *known
      : settings.signature_check || pages_counted
          ? read_pdf_structure(content,
                               {.pages = pages_counted, .signature = settings.signature_check})
          : PdfStructure{};
  if (settings.signature_check) {
    const Detection signed_text = detect_signed(*prepared);
    const Detection digital = detect_digital_signature(structure.signature);
    const bool text_found = signed_text.found == Found::yes;
    const bool digital_found = digital.found == Found::yes;
    row["Signature Type"] = text_found && digital_found ? "Text, Digital"
                            : text_found                ? "Text"
                            : digital_found             ? "Digital"
                                                        : "None";
    row["Signed"] = found_text(signed_text.found);
    if (!signed_text.detail.empty()) row["Signature Details"] = one_line(signed_text.detail);
    row["Digital Signed"] = found_text(digital.found);
    if (!digital.detail.empty()) row["Digital Signature Details"] = one_line(digital.detail);
    if (!text_found && !digital_found) {
      failed.push_back({"Signed", "no signature found", settings.signature_severity});
    }
  }
  if (settings.date_check) {
    const Detection dated = detect_dated(checked);
    row["Dated"] = found_text(dated.found);
    if (dated.found == Found::yes) row["Date Found"] = one_line(dated.detail);
    if (dated.found != Found::yes)
      failed.push_back({"Dated", "no date found", settings.date_severity});
  }
  if (settings.must_contain) {
    const std::string column = must_contain_column(*settings.must_contain);
    Detection d = check_must_contain(*prepared, *settings.must_contain);
    if (d.found == Found::no && ocr != nullptr && !scanned) {
      d = must_contain_on_ocr_pages(*prepared, text, *ocr, *settings.must_contain);
    }
    row[column] = found_text(d.found);
    if (!d.detail.empty()) row[column + " - Found"] = one_line(d.detail);
    if (d.found != Found::yes)
      failed.push_back({column, "not found", settings.must_contain_severity});
  }
  if (settings.must_not_contain) {
    const std::string column = must_not_contain_column(*settings.must_not_contain);
    const CheckResult d = check_must_not_contain(*prepared, *settings.must_not_contain);
    row[column] = outcome_text(d.outcome);
    if (d.outcome == Outcome::fail) row[column + " - Found"] = one_line(d.detail);
    if (d.outcome == Outcome::fail)
      failed.push_back({column, "found", settings.must_not_contain_severity});
  }
  if (settings.page_count) {
    const CheckResult d = pages_counted ? check_page_count(structure.pages, *settings.page_count)
                                        : CheckResult{Outcome::unknown, "0"};
    const std::string column = page_count_column(*settings.page_count);
    row[column] = outcome_text(d.outcome);
    row["Actual Page Count"] = one_line(d.detail);
    if (d.outcome == Outcome::fail) {
      failed.push_back({column,
                        "the document has " + d.detail + (d.detail == "1" ? " page" : " pages"),
                        settings.page_count_severity});
    } else if (d.outcome != Outcome::pass) {
      failed.push_back(
          {column,
           d.outcome == Outcome::error ? one_line(d.detail) : "the pages could not be counted",
           settings.page_count_severity});
    }
  }

  const Json& extractions = member_or_null(report, "extractions");
  const std::string fname = plain_text(filename);
  logger.info("DEBUG: Extractions for " + fname + ": " +
              literal_text(extractions.is_object() ? extractions : Json::object()));
  const Json& normalised = member_or_null(report, "normalised");
  if (extractions.is_object()) {
    for (const auto& [display_name, value] : extractions.items()) {
      logger.info("DEBUG: Adding column '" + display_name + "' with value '" + plain_text(value) +
                  "'");
      row[display_name] = value;
      // A value read in a locale, or a date, has its normalised form beside it.
      if (normalised.is_object() && normalised.contains(display_name)) {
        row[display_name + std::string(kNormalisedSuffix)] = normalised[display_name];
      }
    }
  }
  if (has_error) row["Error Details"] = one_line_value(entry["error"]);
  if (settings.verdict_rules) {
    // A document that could not be read or holds no text fails as a whole.
    if (has_error) {
      failed = {{"Document", "Document could not be checked: " + plain_text(entry["error"])}};
    } else if (scanned) {
      failed = {{"Document", "Document is a scan: it holds no text to check"}};
    } else {
      const TableChecks shown{settings.signature_check, settings.date_check,
                              settings.must_contain.has_value(),
                              settings.must_not_contain.has_value()};
      for (FailedRule& f : report_failures(report, *settings.verdict_rules, shown)) {
        failed.push_back(std::move(f));
      }
    }
    row["Verdict"] = verdict_of(failed);
    row["Failed Rules"] = failed_rules_text(failed);
  }
  return row;
}

// Appends the parts of one row to `out`; returns how many. A row that is
// split is copied to `*unsplit` first, when given.
std::size_t split_row(Json row, std::vector<Json>& out, std::shared_ptr<const Json>* unsplit) {
  std::vector<std::pair<std::string, std::vector<std::string>>> multi;
  // The normalised values of a field of several values, one per line.
  std::vector<std::pair<std::string, Json>> listed;
  std::size_t n = 1;
  for (const auto& [key, value] : row.items()) {
    if (value.is_array() && key.ends_with(kNormalisedSuffix)) {
      n = std::max(n, value.size());
      listed.emplace_back(key, value);
      continue;
    }
    if (!value.is_string()) continue;
    const std::string& s = value.get_ref<const std::string&>();
    if (s.find('\n') == std::string::npos) continue;
    multi.emplace_back(key, split(s, "\n"));
    n = std::max(n, multi.back().second.size());
  }
  if (multi.empty() && listed.empty()) {
    out.push_back(std::move(row));
    return 1;
  }
  if (unsplit != nullptr) *unsplit = std::make_shared<const Json>(row);
  for (std::size_t i = 0; i < n; ++i) {
    // The last part takes the row itself; the others are copies.
    Json part;
    if (i + 1 < n) {
      part = row;  // NOLINT(bugprone-use-after-move): row moves on the last pass only
    } else {
      part = std::move(row);
    }
    for (auto& [key, parts] : multi) {
      part[key] = i < parts.size() ? std::move(parts[i]) : std::string();
    }
    for (auto& [key, values] : listed) {
      part[key] = i < values.size() ? std::move(values[i]) : Json();
    }
    out.push_back(std::move(part));
  }
  return n;
}

}  // namespace

void add_result_row(ResultTable& table, const Json& entry, std::shared_ptr<const Json> report,
                    std::string_view content, std::string_view text, const TableSettings& settings,
                    const PdfStructure* known, const OcrText* ocr) {
  // Where the row holds its report when it is put back: after "Filename"
  // and "Status", and the verdict's two columns when there is one.
  const std::size_t report_place = settings.verdict_rules ? 4 : 2;
  Json cells = make_row(entry, report.get(), content, text, settings, known, ocr);
  if (cells.contains("validation_report")) {
    // A field of that name takes the report's place.
    report = std::make_shared<const Json>(std::move(cells["validation_report"]));
    cells.erase("validation_report");
  } else if (report == nullptr) {
    report = std::make_shared<const Json>(Json::object());
  }
  table.rows.push_back(std::move(cells));
  table.reports.push_back({std::move(report), report_place});
  table.documents.emplace_back();
  if (settings.verdict_rules) table.verdicts = true;
}

std::vector<std::string> result_columns(const std::vector<Json>& rows) {
  std::vector<std::string> columns;
  std::unordered_set<std::string_view> seen = {"validation_report"};
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    for (auto it = row.begin(); it != row.end(); ++it) {
      // The views are of the rows' own keys, which outlive this call.
      if (seen.insert(it.key()).second) columns.push_back(it.key());
    }
  }
  return columns;
}

std::vector<Json> split_multiline_rows(std::vector<Json> rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (Json& row : rows) split_row(std::move(row), out, nullptr);
  return out;
}

ResultTable split_multiline_rows(ResultTable table) {
  ResultTable out;
  out.verdicts = table.verdicts;
  out.rows.reserve(table.rows.size());
  out.reports.reserve(table.rows.size());
  out.documents.reserve(table.rows.size());
  std::size_t i = 0;
  auto split_document = [&](const TableDocument& before) {
    // A document split before keeps the row it had then.
    TableDocument document{0, before.unsplit};
    for (std::size_t k = 0; k < std::max<std::size_t>(before.rows, 1) && i < table.rows.size();
         ++k, ++i) {
      const std::size_t parts =
          split_row(std::move(table.rows[i]), out.rows,
                    document.unsplit == nullptr ? &document.unsplit : nullptr);
      const TableReport report = i < table.reports.size() ? table.reports[i] : TableReport{};
      out.reports.insert(out.reports.end(), parts, report);
      document.rows += parts;
    }
    out.documents.push_back(std::move(document));
  };
  for (const TableDocument& d : table.documents) {
    if (i >= table.rows.size()) break;
    split_document(d);
  }
  while (i < table.rows.size()) split_document(TableDocument{});
  return out;
}

void append_table(ResultTable& table, ResultTable part) {
  table.verdicts = table.verdicts || part.verdicts;
  std::move(part.rows.begin(), part.rows.end(), std::back_inserter(table.rows));
  std::move(part.reports.begin(), part.reports.end(), std::back_inserter(table.reports));
  std::move(part.documents.begin(), part.documents.end(), std::back_inserter(table.documents));
}

std::vector<const Json*> document_rows(const ResultTable& table) {
  std::vector<const Json*> out;
  out.reserve(table.documents.size());
  std::size_t at = 0;
  for (const TableDocument& d : table.documents) {
    if (at >= table.rows.size()) break;
    out.push_back(d.unsplit != nullptr ? d.unsplit.get() : &table.rows[at]);
    at += std::max<std::size_t>(d.rows, 1);
  }
  for (; at < table.rows.size(); ++at) out.push_back(&table.rows[at]);
  return out;
}

ResultTable result_table_of(std::vector<Json> rows) {
  ResultTable table;
  table.reports.resize(rows.size());
  table.documents.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Json& row = rows[i];
    if (row.is_object()) {
      std::size_t at = 0;
      for (auto it = row.begin(); it != row.end(); ++it, ++at) {
        if (it.key() != "validation_report") continue;
        table.reports[i] = {std::make_shared<const Json>(std::move(it.value())), at};
        row.erase("validation_report");
        break;
      }
    }
    table.rows.push_back(std::move(row));
  }
  return table;
}

}  // namespace norvex
