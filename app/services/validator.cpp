#include "app/services/validator.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <variant>

#include "app/services/extractor.h"
#include "app/services/formula.h"
#include "app/services/locale_date.h"
#include "app/services/locale_number.h"
#include "app/services/ocr_match.h"
#include "app/services/regex.h"
#include "app/services/verdict.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kValidator);

constexpr std::size_t kPreviewLength = 1000;
constexpr std::size_t kNameWindow = 30;
constexpr std::size_t kKeywordBefore = 40;
constexpr std::size_t kKeywordAfter = 80;
constexpr std::size_t kRuleWindow = 40;
constexpr std::size_t kContextWindow = 100;

const Regex& date_pattern() {
  static const Regex re = [] {
    const std::string months =
        "(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|"
        "sep(?:tember)?|sept|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)";
    const std::string ordinal = "(?:st|nd|rd|th)?";
    const std::string numeric_date = R"((?:\b\d{1,2}[\/\-\.\s]\d{1,2}[\/\-\.\s]\d{2,4}\b|)"
                                     R"(\b\d{4}[\/\-\.\s]\d{1,2}[\/\-\.\s]\d{1,2}\b))";
    const std::string month_name_date = R"((?:\b\d{1,2})" + ordinal + R"(?\s+(?:of\s+)?)" + months +
                                        R"((?:,?\s*\d{2,4})?\b|\b)" + months + R"(\s+\d{1,2})" +
                                        ordinal + R"(?(?:,?\s*\d{2,4})?\b))";
    return Regex("(" + numeric_date + "|" + month_name_date + ")", {.ignore_case = true});
  }();
  return re;
}

const Regex& signature_pattern() {
  static const Regex re(
      "\\b(signed(?:\\s+by)?|signature|signed\\s*:|signatory|authoris(?:ed|ed) "
      "signatory|authorised|authorised\\s*signatory|electronically signed|digitally "
      "signed|/s/|/sig/|sig\\.|per\\s*:|for\\s+the|on behalf of|witness|accepted by)\\b",
      {.ignore_case = true});
  return re;
}

const Regex& signature_with_name_pattern() {
  static const Regex re(
      "\\b(?:signed(?:\\s+by)?|signature\\s*[:]\\s*|sig\\.\\s*)(?:\\s+by\\s+)?"
      "([A-Z][A-Za-zÀ-ÖØ-öø-ÿ'`.\\- ]{1,120})",
      {.ignore_case = true});
  return re;
}

// In valid UTF-8 a code point begins at every byte that does not continue
// one: counting and slicing need no decoding.
bool starts_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The byte offset of code point `index` of valid UTF-8, or its size.
std::size_t byte_of_code_point(std::string_view utf8, std::size_t index) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (!starts_code_point(utf8[i])) continue;
    if (index == 0) return i;
    --index;
  }
  return utf8.size();
}

// Code points [begin, end) of `utf8`, clipped; utf8_slice without decoding
// when the text is known to be valid UTF-8.
std::string slice(std::string_view utf8, std::size_t begin, std::size_t end, bool valid) {
  if (!valid) return utf8_slice(utf8, begin, end);
  if (end <= begin) return "";
  const std::size_t from = byte_of_code_point(utf8, begin);
  const std::size_t to = from + byte_of_code_point(utf8.substr(from), end - begin);
  return std::string(utf8.substr(from, to - from));
}

std::size_t code_point_at(std::string_view text, std::size_t byte, bool valid) {
  return valid ? count_valid_code_points(text.substr(0, byte))
               : count_code_points(text.substr(0, byte));
}

// Code points [begin - before, end + after) of the text, clipped, trimmed.
std::string window(std::string_view text, std::size_t begin, std::size_t end, std::size_t before,
                   std::size_t after, bool valid) {
  return strip(slice(text, begin >= before ? begin - before : 0, end + after, valid));
}

// The document text, whether it is known to be valid UTF-8 and, computed
// once when first needed, its lower-case form (positions found in it are
// used on the text, as the service counts; it is always valid UTF-8).
class DocumentText {
 public:
  DocumentText(std::string_view text, bool valid, const OcrText* ocr = nullptr)
      : text_(text), valid_(valid), ocr_(ocr) {}
  std::string_view text() const { return text_; }
  bool valid() const { return valid_; }
  // The pages read by OCR; null when none was.
  const OcrText* ocr() const { return ocr_ != nullptr && !ocr_->pages.empty() ? ocr_ : nullptr; }
  // The texts of the OCR pages joined by line feeds (a field label found
  // with tolerance is looked for there only).
  const std::string& ocr_only_text() const {
    if (!ocr_only_) {
      ocr_only_.emplace();
      if (ocr() != nullptr) {
        for (const OcrSegment& seg : ocr_segments(*ocr_, text_)) {
          if (!ocr_only_->empty()) *ocr_only_ += '\n';
          *ocr_only_ += seg.text;
        }
      }
    }
    return *ocr_only_;
  }
  const std::string& lowered() const {
    if (!lowered_) lowered_ = to_lower(text_);
    return *lowered_;
  }

 private:
  std::string_view text_;
  bool valid_;
  const OcrText* ocr_;
  mutable std::optional<std::string> lowered_;
  mutable std::optional<std::string> ocr_only_;
};

// The first place, as a byte range of the document's text, where `term`
// stands in an OCR page's text as OCR may have read it.
std::optional<std::pair<std::size_t, std::size_t>> find_in_ocr_pages(const DocumentText& doc,
                                                                     std::string_view term,
                                                                     bool case_sensitive) {
  if (doc.ocr() == nullptr) return std::nullopt;
  for (const OcrSegment& seg : ocr_segments(*doc.ocr(), doc.text())) {
    if (auto at = find_ocr_tolerant(seg.text, term, case_sensitive)) {
      return std::make_pair(seg.offset + at->first, seg.offset + at->second);
    }
  }
  return std::nullopt;
}

// The mean confidence of the OCR words a value was read from: the words
// under its first occurrence in an OCR page's text, else under the first
// occurrence there of each of its words; nothing for a value OCR did not
// give.
std::optional<double> value_confidence(const DocumentText& doc, std::string_view value) {
  if (doc.ocr() == nullptr || value.empty()) return std::nullopt;
  const std::vector<OcrSegment> segments = ocr_segments(*doc.ocr(), doc.text());
  for (const OcrSegment& seg : segments) {
    const std::size_t at = seg.text.find(value);
    if (at != std::string_view::npos) {
      return ocr_confidence_of(*doc.ocr(), seg.offset + at, seg.offset + at + value.size());
    }
  }
  double sum = 0;
  std::size_t n = 0;
  std::vector<std::string> words;
  for (std::string_view rest = value; !rest.empty();) {
    const std::size_t begin = rest.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) break;
    const std::size_t end = std::min(rest.find_first_of(" \t\r\n", begin), rest.size());
    words.emplace_back(rest.substr(begin, end - begin));
    rest = rest.substr(end);
  }
  for (const std::string& word : words) {
    for (const OcrSegment& seg : segments) {
      const std::size_t at = seg.text.find(word);
      if (at == std::string_view::npos) continue;
      if (auto c = ocr_confidence_of(*doc.ocr(), seg.offset + at, seg.offset + at + word.size())) {
        sum += *c;
        ++n;
      }
      break;
    }
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

// A confidence as the report gives it: one decimal.
double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

// Code-point position of the first occurrence of `needle` (ignoring case
// when asked: both lower-cased), or nothing.
std::optional<std::size_t> find_text(const DocumentText& doc, std::string_view needle,
                                     bool ignore_case) {
  if (ignore_case) {
    const std::string& hay = doc.lowered();
    const std::size_t at = hay.find(to_lower(needle));
    if (at == std::string::npos) return std::nullopt;
    return code_point_at(hay, at, /*valid=*/true);
  }
  const std::size_t at = doc.text().find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return code_point_at(doc.text(), at, doc.valid());
}

// The string held by `member` of `object` when it is set; nothing when it is
// not set; MalformedRulesError when it is set but not a string.
std::optional<std::string> string_member(const Json& object, std::string_view member,
                                         const std::string& what) {
  const Json& v = member_or_null(object, member);
  if (!is_set(v)) return std::nullopt;
  if (!v.is_string()) {
    throw MalformedRulesError(what + " must be a string, not " + plain_text(v));
  }
  return v.get<std::string>();
}

// Whether a text rule not found as written is looked for as OCR may have
// read it, on OCR pages: for must-contain rules, not for must-not-contain.
enum class OcrTolerance { off, on };

TextRuleResult match_rule(const DocumentText& doc, const Json& rule, const char* present,
                          const char* absent, OcrTolerance tolerance = OcrTolerance::off) {
  if (!rule.is_object() || rule.empty()) return {absent, std::nullopt};
  const std::optional<std::string> wanted = string_member(rule, "text", "A rule's text");
  if (!wanted) return {absent, std::nullopt};
  const bool ignore_case = !is_set(rule, "case_sensitive");
  const std::optional<std::size_t> p = find_text(doc, *wanted, ignore_case);
  if (!p) {
    // On OCR text the rule's text may stand as the engine misread it.
    const auto at = tolerance == OcrTolerance::on ? find_in_ocr_pages(doc, *wanted, !ignore_case)
                                                  : std::nullopt;
    if (at) {
      const std::size_t begin = code_point_at(doc.text(), at->first, doc.valid());
      const std::size_t end =
          begin + count_code_points(doc.text().substr(at->first, at->second - at->first));
      TextRuleResult r{present,
                       window(doc.text(), begin, end, kRuleWindow, kRuleWindow, doc.valid())};
      r.ocr_tolerant = true;
      return r;
    }
    return {absent, std::nullopt};
  }
  const std::size_t length = count_code_points(*wanted);
  return {present, window(doc.text(), *p, *p + length, kRuleWindow, kRuleWindow, doc.valid())};
}

// ---- check values ----

// `s` with decimal digits of every script written as ASCII digits; nothing
// when it holds any other character outside ASCII.
std::optional<std::string> ascii_digits(std::string_view s) {
  std::string out;
  for (char32_t c : to_u32(s)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (is_unicode_digit(c)) {
      out.push_back(static_cast<char>('0' + unicode_digit_value(c)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with single underscores between them at s[i]; appends the
// digits to `out`. False when there is no digit there or an underscore is
// misplaced.
bool read_digit_run(std::string_view s, std::size_t& i, std::string& out) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return true;
}

// A whole number written as text: white space around, an optional sign,
// decimal digits of any script with single underscores between them.
std::optional<double> read_integer_text(std::string_view text) {
  const std::optional<std::string> s = ascii_digits(strip(text));
  if (!s) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) negative = (*s)[i++] == '-';
  std::string digits;
  if (!read_digit_run(*s, i, digits) || i != s->size()) return std::nullopt;
  const double v = std::strtod(digits.c_str(), nullptr);
  return negative ? -v : v;
}

// A real written as text: white space around, an optional sign, digits with
// an optional point and fraction (or a point and digits), an optional
// exponent; digits of any script, single underscores between digits.
std::optional<double> read_real_text(std::string_view text) {
  const std::optional<std::string> s = ascii_digits(strip(text));
  if (!s) return std::nullopt;
  std::string numeral;
  std::size_t i = 0;
  if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) numeral.push_back((*s)[i++]);
  const bool whole = read_digit_run(*s, i, numeral);
  bool fraction = false;
  if (i < s->size() && (*s)[i] == '.') {
    numeral.push_back((*s)[i++]);
    fraction = read_digit_run(*s, i, numeral);
  }
  if (!whole && !fraction) return std::nullopt;
  if (i < s->size() && ((*s)[i] == 'e' || (*s)[i] == 'E')) {
    numeral.push_back((*s)[i++]);
    if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) numeral.push_back((*s)[i++]);
    if (!read_digit_run(*s, i, numeral)) return std::nullopt;
  }
  if (i != s->size()) return std::nullopt;
  return std::strtod(numeral.c_str(), nullptr);
}

// A length check's value as a whole number (a real cut toward zero).
double check_integer(const Json& value, const Json& type) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<double>();
  if (value.is_number_float()) return std::trunc(value.get<double>());
  if (value.is_string()) {
    if (auto v = read_integer_text(value.get<std::string>())) return *v;
  }
  throw MalformedRulesError("The value of check " + plain_text(type) +
                            " is not a whole number: " + plain_text(value));
}

double check_real(const Json& value, const Json& type) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto v = read_real_text(value.get<std::string>())) return *v;
  }
  throw MalformedRulesError("The value of check " + plain_text(type) +
                            " is not a number: " + plain_text(value));
}

Json text_check(std::string_view value, const Json& check) {
  const Json& type = member_or_null(check, "type");
  const Json& expected = member_or_null(check, "value");
  if (type == "minLength" || type == "maxLength") {
    const double limit = check_integer(expected, type);
    const auto actual = static_cast<std::int64_t>(count_code_points(value));
    const bool passes = type == "minLength" ? static_cast<double>(actual) >= limit
                                            : static_cast<double>(actual) <= limit;
    return Json{{"type", type}, {"passes", passes}, {"expected", expected}, {"actual", actual}};
  }
  if (type == "pattern") {
    if (!expected.is_string()) {
      throw MalformedRulesError("The pattern of a pattern check must be a string, not " +
                                plain_text(expected));
    }
    bool passes = false;
    try {
      passes = Regex(expected.get<std::string>()).search(value).has_value();
    } catch (const RegexError& e) {
      throw MalformedRulesError("Invalid pattern '" + expected.get<std::string>() +
                                "': " + e.what());
    }
    return Json{{"type", type}, {"passes", passes}, {"pattern", expected}};
  }
  return nullptr;  // a check of another kind is ignored
}

Json number_check(double n, const Json& check) {
  const Json& type = member_or_null(check, "type");
  const Json& expected = member_or_null(check, "value");
  bool passes = false;
  if (type == "min") {
    passes = n >= check_real(expected, type);
  } else if (type == "max") {
    passes = n <= check_real(expected, type);
  } else if (type == "equals") {
    passes = std::fabs(n - check_real(expected, type)) < 0.01;
  } else {
    return nullptr;
  }
  return Json{{"type", type}, {"passes", passes}, {"expected", expected}, {"actual", n}};
}

// ---- locales and dates ----

// The locale a rules document or a field names in its `locale` member;
// nothing when the member is not set. `where` names the owner in messages
// ("the rules", "field 'total'").
std::shared_ptr<const LocaleData> locale_member(const Json& owner, const std::string& where) {
  const Json& tag = member_or_null(owner, "locale");
  if (!is_set(tag)) return nullptr;
  if (!tag.is_string()) {
    throw MalformedRulesError("Invalid locale of " + where + ": " + plain_text(tag) +
                              " is not a BCP 47 locale tag such as de-DE");
  }
  const std::string text = tag.get<std::string>();
  if (const std::optional<std::string> problem = locale_tag_problem(text)) {
    throw MalformedRulesError("Invalid locale of " + where + ": " + *problem);
  }
  return find_locale(text);
}

// What the checks of one field need beyond its value and entry.
struct CheckContext {
  const LocaleData* locale = nullptr;  // the field's own, else the document's
  // The value already read, when the caller read it (else it is read here).
  const AmountReading* amount = nullptr;
  const DateReading* date = nullptr;
  CalendarDate today;
  // The date of another field of the rules, by name; nothing, with the reason
  // in `why`, when it holds none. Throws MalformedRulesError when the rules
  // have no such field.
  std::function<std::optional<CalendarDate>(const std::string& name, std::string& why)> other_date;
};

CalendarDate date_bound(const Json& expected, const Json& type, const CalendarDate& today) {
  std::optional<CalendarDate> bound;
  if (expected.is_string()) bound = resolve_date_bound(expected.get<std::string>(), today);
  if (!bound) {
    throw MalformedRulesError(
        "The value of check " + plain_text(type) +
        " of a date field is not a date such as 2024-01-31 or today-30: " + plain_text(expected));
  }
  return *bound;
}

Json date_check(const CalendarDate& date, const Json& check, const CheckContext& ctx) {
  const Json& type = member_or_null(check, "type");
  const std::int64_t day = day_number(date);
  if (type == "min" || type == "max") {
    const Json& expected = member_or_null(check, "value");
    const CalendarDate bound = date_bound(expected, type, ctx.today);
    const bool passes = type == "min" ? day >= day_number(bound) : day <= day_number(bound);
    Json entry{
        {"type", type}, {"passes", passes}, {"expected", expected}, {"actual", iso_date(date)}};
    if (strip(expected.get<std::string>()) != iso_date(bound)) {
      entry["expected_date"] = iso_date(bound);
    }
    return entry;
  }
  if (type == "days_after") {
    const Json& field = member_or_null(check, "field");
    if (!field.is_string() || field.get<std::string>().empty()) {
      throw MalformedRulesError("Check days_after must name another date field, not " +
                                plain_text(field));
    }
    const Json& min_value = member_or_null(check, "min");
    const Json& max_value = member_or_null(check, "max");
    const double min_days = min_value.is_null() ? 0 : check_integer(min_value, type);
    const std::optional<double> max_days =
        max_value.is_null() ? std::nullopt : std::optional<double>(check_integer(max_value, type));
    Json entry{{"type", type}, {"passes", false}, {"field", field}};
    if (!min_value.is_null()) entry["min"] = min_value;
    if (!max_value.is_null()) entry["max"] = max_value;
    std::string why;
    const std::optional<CalendarDate> other = ctx.other_date(field.get<std::string>(), why);
    if (!other) {
      entry["error"] = why;
      return entry;
    }
    const std::int64_t days = day - day_number(*other);
    entry["passes"] = static_cast<double>(days) >= min_days &&
                      (!max_days || static_cast<double>(days) <= *max_days);
    entry["actual"] = days;
    return entry;
  }
  return nullptr;  // a check of another kind is ignored
}

// find_date and find_all_dates.
std::optional<std::string> first_date(std::string_view text, SubjectUtf8 utf8) {
  if (text.empty()) return std::nullopt;
  const std::optional<RegexMatch> m = date_pattern().search(text, 0, utf8);
  if (!m) return std::nullopt;
  return strip(m->view(text));
}

std::vector<std::string> all_dates(std::string_view text, SubjectUtf8 utf8) {
  std::vector<std::string> dates;
  if (text.empty()) return dates;
  for (const RegexMatch& m : date_pattern().find_all(text, utf8)) {
    dates.push_back(strip(m.view(text)));
  }
  return dates;
}

// The signature snippet (see find_signature_snippet); `valid`: the text is
// known to be valid UTF-8.
std::optional<std::string> signature_snippet(std::string_view text, bool valid) {
  if (text.empty()) return std::nullopt;
  const SubjectUtf8 utf8 = valid ? SubjectUtf8::known_valid : SubjectUtf8::check;
  if (const auto m = signature_with_name_pattern().search(text, 0, utf8)) {
    const std::size_t begin = code_point_at(text, m->begin(), valid);
    const std::size_t end = begin + count_code_points(m->view(text));
    return window(text, begin, end, kNameWindow, kNameWindow, valid);
  }
  if (const auto m = signature_pattern().search(text, 0, utf8)) {
    const std::size_t begin = code_point_at(text, m->begin(), valid);
    const std::size_t end = begin + count_code_points(m->view(text));
    return window(text, begin, end, kKeywordBefore, kKeywordAfter, valid);
  }
  return std::nullopt;
}

// ---- the report ----

struct ReportRules {
  std::shared_ptr<const LocaleData> locale;  // the document's, or null
  bool signed_check = false;
  bool dated_check = false;
  std::vector<Json> must_contain;
  std::vector<Json> must_not_contain;
  const Json* fields = nullptr;        // an array, or null
  const Json* calculations = nullptr;  // an array, or null
};

std::vector<Json> rule_list(const Json& validations, const Json& rules, std::string_view member) {
  const Json& chosen = is_set(validations, member) ? validations.at(std::string(member))
                                                   : member_or_null(rules, member);
  std::vector<Json> list;
  if (chosen.is_array()) {
    list.assign(chosen.begin(), chosen.end());
  } else if (is_set(chosen)) {
    list.push_back(chosen);
  }
  return list;
}

ReportRules read_rules(const Json& rules) {
  ReportRules r;
  if (!rules.is_object()) return r;
  static const Json kNoValidations = Json::object();
  const Json& member = member_or_null(rules, "validations");
  if (is_set(member) && !member.is_object()) {
    throw MalformedRulesError("The member validations must be an object, not " +
                              plain_text(member));
  }
  const Json& v = is_set(member) ? member : kNoValidations;
  r.locale = locale_member(rules, "the rules");
  r.signed_check = is_set(v, "signed") || is_set(v, "signed_and_dated") ||
                   is_set(rules, "validate_signed") || is_set(rules, "validate_signed_and_dated");
  r.dated_check = is_set(v, "dated") || is_set(v, "signed_and_dated") ||
                  is_set(rules, "validate_dated") || is_set(rules, "validate_signed_and_dated");
  r.must_contain = rule_list(v, rules, "must_contain");
  r.must_not_contain = rule_list(v, rules, "must_not_contain");
  const Json& fields = member_or_null(rules, "fields");
  if (fields.is_array()) r.fields = &fields;
  const Json& calculations = member_or_null(rules, "calculations");
  if (calculations.is_array()) r.calculations = &calculations;
  return r;
}

Json rule_entries(const DocumentText& doc, const std::vector<Json>& rules, const char* present,
                  const char* absent, OcrTolerance tolerance) {
  Json entries = Json::array();
  for (const Json& element : rules) {
    const Json rule =
        element.is_string() ? Json{{"text", element}, {"case_sensitive", false}} : element;
    const TextRuleResult r = match_rule(doc, rule, present, absent, tolerance);
    Json entry = Json{{"rule", rule},
                      {"result", r.result},
                      {"snippet", r.snippet ? Json(*r.snippet) : Json(nullptr)}};
    if (r.ocr_tolerant) entry["ocr_tolerant_match"] = true;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string marker_text(const std::optional<std::string>& marker) {
  return marker ? *marker : std::string("None");
}

// A text member of a field entry: its string when set, "" when it holds an
// empty string (an empty column prints as '' in log lines), nothing when
// absent or unset (null, 0, false); a set member that is not a string ends
// the report.
std::optional<std::string> text_member(const Json& entry, std::string_view member) {
  if (!entry.is_object()) return std::nullopt;
  if (auto v = string_member(entry, member, "A field's " + std::string(member))) return v;
  if (member_or_null(entry, member).is_string()) return std::string();
  return std::nullopt;
}

// A field entry as the extraction reads it.
struct FieldSpec {
  std::string name;
  Json strategy = "first";  // as written, for the log entry
  std::string occurrence;   // the strategy handed to the extractor
  Json entry;               // the field entry the checks read
  std::optional<std::string> look_for, column, start_marker, end_marker;
  bool between = false;
};

// The spec of a `fields` element; nothing for an element that names no field
// or a computed one. `log` writes the between-field lines.
std::optional<FieldSpec> read_field_spec(const Json& element, bool log) {
  FieldSpec f;
  if (element.is_string()) {
    f.name = element.get<std::string>();
    f.occurrence = "first";
    f.entry = Json{{"name", f.name}, {"type", "text"}, {"validations", Json::array()}};
  } else if (element.is_object()) {
    if (auto n = string_member(element, "name", "A field's name")) {
      f.name = *n;
    } else if (auto fallback = string_member(element, "field", "A field's name")) {
      f.name = *fallback;
    }
    if (element.contains("strategy")) f.strategy = element["strategy"];
    if (f.strategy == "between") {
      const Json occurrence_value =
          element.contains("occurrence") ? element["occurrence"] : Json("first");
      f.occurrence = occurrence_value.is_string() ? occurrence_value.get<std::string>() : "";
      if (log) {
        logger.info("DEBUG: Between field '" + f.name +
                    "' - using occurrence: " + plain_text(occurrence_value));
        logger.info("DEBUG: Processing between field '" + f.name + "': " + literal_text(element));
      }
    } else {
      f.occurrence = f.strategy.is_string() ? f.strategy.get<std::string>() : "";
    }
    f.entry = element;
  } else {
    return std::nullopt;  // a number, a flag, null or a list names no field
  }
  if (f.name.empty()) return std::nullopt;
  if (member_or_null(element, "type") == "computed") return std::nullopt;

  f.look_for = text_member(element, "lookFor");
  if (!f.look_for || f.look_for->empty()) f.look_for = text_member(element, "look_for");
  if (f.look_for && f.look_for->empty()) f.look_for.reset();
  f.column = text_member(element, "column");
  f.start_marker = text_member(element, "startMarker");
  f.end_marker = text_member(element, "endMarker");
  f.between = f.strategy == "between";
  return f;
}

// The field's value in the document's text; with `ocr_tolerant`, its label
// as OCR may have read it, in the text of the OCR pages alone.
FieldValue extract_spec(const DocumentText& doc, const FieldSpec& f, bool ocr_tolerant = false) {
  FieldLookup lookup;
  lookup.field_name = f.name;
  lookup.strategy = f.occurrence;
  if (f.look_for) lookup.look_for = *f.look_for;
  if (f.column) lookup.column = *f.column;
  if (f.start_marker) lookup.start_marker = *f.start_marker;
  if (f.end_marker) lookup.end_marker = *f.end_marker;
  if (ocr_tolerant) {
    lookup.ocr_tolerant = true;
    return extract_field_value(doc.ocr_only_text(), lookup, SubjectUtf8::check);
  }
  return extract_field_value(doc.text(), lookup,
                             doc.valid() ? SubjectUtf8::known_valid : SubjectUtf8::check);
}

// What every field of one report shares: the text, the rules, today's date
// and, for comparisons between date fields, the values of fields read so far.
class FieldRun {
 public:
  FieldRun(const DocumentText& doc, const ReportRules& rules) : doc_(doc), rules_(rules) {}

  const DocumentText& doc() const { return doc_; }
  const ReportRules& rules() const { return rules_; }
  const CalendarDate& today() {
    if (!today_) today_ = today_local();
    return *today_;
  }

  // The locale of a field entry: its own, else the document's, else null.
  std::shared_ptr<const LocaleData> locale_of(const Json& element, const std::string& name) const {
    if (auto own = locale_member(element, "field '" + name + "'")) return own;
    return rules_.locale;
  }

  // The date held by the field named `name` (as written, or by display name).
  std::optional<CalendarDate> date_of_field(const std::string& name, std::string& why) {
    const Json* found = nullptr;
    std::optional<FieldSpec> spec;
    for (int pass = 0; pass < 2 && !found && rules_.fields != nullptr; ++pass) {
      for (const Json& element : *rules_.fields) {
        spec = read_field_spec(element, /*log=*/false);
        if (spec &&
            (pass == 0 ? spec->name == name : display_name(spec->name) == display_name(name))) {
          found = &element;
          break;
        }
      }
    }
    if (!found) throw MalformedRulesError("Check days_after names no field of the rules: " + name);
    const std::string& value = value_of(*found, *spec);
    if (value.empty()) {
      why = "'" + spec->name + "' holds no date";
      return std::nullopt;
    }
    const std::shared_ptr<const LocaleData> locale = locale_of(*found, spec->name);
    const DateReading r = read_date(value, locale ? *locale : neutral_date_locale());
    if (!r.date) why = "'" + spec->name + "' holds no date: " + r.reason;
    return r.date;
  }

  // The locale a formula reads a value of the report in: that of the field
  // shown under `name` (any case), else the document's; null for none.
  const LocaleData* locale_for_name(const std::string& name) const {
    const auto it = field_locales_.find(to_lower(name));
    if (it != field_locales_.end() && it->second) return it->second.get();
    return rules_.locale.get();
  }
  bool any_locale() const { return rules_.locale != nullptr || !field_locales_.empty(); }
  void note_locale(const std::string& shown, std::shared_ptr<const LocaleData> locale) {
    if (locale) field_locales_[to_lower(shown)] = std::move(locale);
  }

  // The normalised values of the report, by display name.
  Json normalised = Json::object();

  // The value of the `fields` element, extracted once per report.
  const std::string& value_of(const Json& element, const FieldSpec& f) {
    return extracted_of(element, f).value;
  }
  // The same with the step that chose its column, if any.
  const FieldValue& extracted_of(const Json& element, const FieldSpec& f) {
    auto it = values_.find(&element);
    if (it == values_.end()) {
      FieldValue v = extract_spec(doc_, f);
      // A label not found as written may stand on an OCR page as the engine
      // misread it.
      const bool markers =
          f.start_marker && !f.start_marker->empty() && f.end_marker && !f.end_marker->empty();
      if (v.value.empty() && doc_.ocr() != nullptr && !markers) {
        FieldValue tolerant = extract_spec(doc_, f, /*ocr_tolerant=*/true);
        if (!tolerant.value.empty()) {
          v = std::move(tolerant);
          tolerant_.insert(&element);
        }
      }
      it = values_.emplace(&element, std::move(v)).first;
    }
    return it->second;
  }
  // Whether the element's value was found only across OCR's confusions.
  bool tolerant(const Json& element) const { return tolerant_.contains(&element); }

 private:
  const DocumentText& doc_;
  const ReportRules& rules_;
  std::optional<CalendarDate> today_;
  std::map<const Json*, FieldValue> values_;  // extracted values by `fields` element
  std::map<std::string, std::shared_ptr<const LocaleData>> field_locales_;  // by lower-cased name
  std::set<const Json*> tolerant_;  // elements found with OCR tolerance
};

// A number as the report writes a normalised value: a whole number that a
// double holds exactly as an integer (1500), any other as a real.
Json number_json(double value) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (value == std::trunc(value) && std::fabs(value) < kExactIntegers) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

// What a field's value normalises to: its number or ISO date, or null and
// why it is unreadable (no reason for a field that was not found).
struct Normalised {
  Json value;
  std::string reason;
};
Normalised normalised_amount(const std::string& raw, const AmountReading& a) {
  if (a.value) return {number_json(*a.value), ""};
  return {nullptr, raw.empty() ? "" : a.reason};
}
Normalised normalised_date(const std::string& raw, const DateReading& d) {
  if (d.date) return {iso_date(*d.date), ""};
  return {nullptr, raw.empty() ? "" : d.reason};
}

Json check_field(std::string_view value, const Json& field_config, const CheckContext& ctx);

// One field: extracted, stored under its display name, checked, logged.
void run_field(FieldRun& run, const Json& element, Json& report) {
  const std::optional<FieldSpec> spec = read_field_spec(element, /*log=*/true);
  if (!spec) return;
  const FieldSpec& f = *spec;
  const DocumentText& doc = run.doc();
  const std::shared_ptr<const LocaleData> locale = run.locale_of(element, f.name);
  const FieldValue& extracted = run.extracted_of(element, f);
  const std::string value = extracted.value;

  const std::string shown = display_name(f.name);
  report["extractions"][shown] = value;
  run.note_locale(shown, locale);
  CheckContext ctx;
  ctx.locale = locale.get();
  const Json& type = member_or_null(f.entry, "type");
  // A number field read in a locale, and a date field, are also written
  // normalised beside their text.
  std::optional<Normalised> normalised;
  AmountReading amount;
  DateReading date;
  if (type == "number" && locale) {
    amount = read_amount(value, *locale);
    ctx.amount = &amount;
    normalised = normalised_amount(value, amount);
  }
  if (type == "date") {
    date = read_date(value, locale ? *locale : neutral_date_locale());
    ctx.date = &date;
    normalised = normalised_date(value, date);
    ctx.today = run.today();
    ctx.other_date = [&run](const std::string& name, std::string& why) {
      return run.date_of_field(name, why);
    };
  }
  Json validation = check_field(value, f.entry, ctx);
  // A required field without a value is not valid, and says why (as the
  // verdict does).
  if (value.empty() && is_set(f.entry, "required")) {
    validation["valid"] = false;
    validation["reason"] = f.name + " not found";
  }
  // A field of several values (strategy "all", one a line) has each value
  // normalised on its own, in a list, so that each line of the result table
  // gets its own; an unreadable line is null, with its reason.
  if (normalised && value.find('\n') != std::string::npos) {
    Json values = Json::array();
    std::string reasons;
    std::size_t line_number = 0;
    for (const std::string& line : split(value, "\n")) {
      ++line_number;
      const Normalised one =
          type == "date"
              ? normalised_date(line, read_date(line, locale ? *locale : neutral_date_locale()))
              : normalised_amount(line, read_amount(line, *locale));
      values.push_back(one.value);
      if (one.reason.empty()) continue;
      if (!reasons.empty()) reasons += "; ";
      reasons += "line " + std::to_string(line_number) + ": " + one.reason;
    }
    normalised = Normalised{std::move(values), std::move(reasons)};
  }
  if (normalised) run.normalised[shown] = normalised->value;

  Json log_entry = Json::object();
  log_entry["field_name"] = f.name;
  log_entry["look_for_text"] = f.between ? "Between: '" + marker_text(f.start_marker) + "' and '" +
                                               marker_text(f.end_marker) + "'"
                                         : (f.look_for ? *f.look_for : f.name);
  log_entry["strategy"] = f.strategy;
  log_entry["extracted_value"] = value;
  if (normalised) {
    log_entry["normalised_value"] = normalised->value;
    if (!normalised->reason.empty()) log_entry["unreadable_reason"] = normalised->reason;
  }
  log_entry["found"] = !value.empty();
  log_entry["validation"] = std::move(validation);
  if (f.look_for && !f.between) {
    const std::optional<std::size_t> p = find_text(doc, *f.look_for, /*ignore_case=*/true);
    if (p) {
      const std::size_t begin = *p >= kContextWindow ? *p - kContextWindow : 0;
      log_entry["context"] = slice(
          doc.text(), begin, *p + count_code_points(*f.look_for) + kContextWindow, doc.valid());
      log_entry["match_position"] = *p;
    } else {
      log_entry["context"] = "Text not found in PDF";
      log_entry["match_position"] = -1;
    }
  }
  // Which step of the column selection chose the value, when one ran.
  if (!extracted.column_step.empty()) log_entry["column_step"] = extracted.column_step;
  if (run.tolerant(element)) log_entry["ocr_tolerant_match"] = true;
  if (const std::optional<double> c = value_confidence(doc, value)) {
    log_entry["ocr_confidence"] = one_decimal(*c);
  }
  report["extraction_log"].push_back(std::move(log_entry));
}

// compute_formula when fields or the document have a locale: each value read
// in its field's locale (or the document's), the result written in the
// document's currency or number format (with the currency of the values).
// Without a document locale the result keeps the service's own form.
std::optional<std::string> compute_in_locales(const std::string& formula, const Json& extractions,
                                              const FieldRun& run) {
  const LocaleData* document = run.rules().locale.get();
  const FormulaReader read = [&](const std::string& name, const std::string& text) {
    const LocaleData* locale = run.locale_for_name(name);
    if (locale == nullptr) return read_formula_value(text);
    const AmountReading a = read_amount(text, *locale);
    FormulaValue v;
    v.number = a.value;
    v.currency = document != nullptr ? a.currency : read_formula_value(text).currency;
    return v;
  };
  const FormulaWriter write = [&](const FormulaNumber& value, const std::string& currency) {
    if (document == nullptr) return format_formula_result(value, currency);
    const double real = std::holds_alternative<std::int64_t>(value)
                            ? static_cast<double>(std::get<std::int64_t>(value))
                            : std::get<double>(value);
    return format_in_locale(*document, real, currency);
  };
  return compute_formula(formula, extractions, read, write);
}

void run_calculation(FieldRun& run, const Json& element, Json& report) {
  if (!element.is_object()) return;
  const std::optional<std::string> name = string_member(element, "name", "A calculation's name");
  const std::optional<std::string> formula =
      string_member(element, "formula", "A calculation's formula");
  if (!name || !formula) return;
  const std::optional<std::string> result =
      run.any_locale() ? compute_in_locales(*formula, report["extractions"], run)
                       : compute_formula(*formula, report["extractions"]);
  const Json value = result ? Json(*result) : Json(nullptr);
  const std::string shown = display_name(*name);
  report["extractions"][shown] = value;
  if (shown != *name) report["extractions"][*name] = value;
  Json entry{{"field_name", *name},
             {"type", "calculation"},
             {"formula", *formula},
             {"computed_value", value}};
  // In a document with a locale the result is written in it, and normalised.
  if (const LocaleData* locale = run.rules().locale.get()) {
    Json number = nullptr;
    if (result) {
      if (const AmountReading a = read_amount(*result, *locale); a.value)
        number = number_json(*a.value);
    }
    run.normalised[shown] = number;
    if (shown != *name) run.normalised[*name] = number;
    entry["normalised_value"] = number;
  }
  entry["found"] = result.has_value() && !result->empty();
  report["extraction_log"].push_back(std::move(entry));
}

// The report with the normalised values after the extractions, when there are any.
Json with_normalised(Json report, Json normalised) {
  if (normalised.empty()) return report;
  Json out = Json::object();
  for (const auto& [key, value] : report.items()) {
    out[key] = std::move(value);
    // NOLINTNEXTLINE(bugprone-use-after-move): keys are unique, so this runs once
    if (key == "extractions") out["normalised"] = std::move(normalised);
  }
  return out;
}

// The report's "ocr" member: the pages read by OCR.
Json ocr_member(const OcrText& ocr) {
  Json pages = Json::array();
  for (const OcrPage& page : ocr.pages) {
    Json p = Json::object();
    p["page"] = page.page;
    if (page.failure.empty()) {
      p["mean_confidence"] = one_decimal(page.mean_confidence);
      p["words"] = page.words.size();
    } else {
      p["failure"] = page.failure;
    }
    pages.push_back(std::move(p));
  }
  return Json{{"pages", std::move(pages)}};
}

// The report of a text that is valid UTF-8.
Json build_report(std::string_view text, const Json& rules, const OcrText* ocr) {
  const DocumentText doc(text, /*valid=*/true, ocr);
  Json report = Json::object();
  report["summary"] = Json{{"length", count_valid_code_points(text)}};
  report["validations"] = Json::object();
  report["contains"] = Json::array();
  report["not_contains"] = Json::array();
  report["extractions"] = Json::object();
  report["extraction_log"] = Json::array();
  report["pdf_text_preview"] = utf8_prefix(text, kPreviewLength);

  const ReportRules r = read_rules(rules);
  if (r.signed_check) {
    const std::optional<std::string> snippet = signature_snippet(text, /*valid=*/true);
    report["validations"]["signed"] =
        Json{{"result", snippet ? "Yes" : "No"}, {"snippet", snippet ? Json(*snippet) : Json()}};
  }
  if (r.dated_check) {
    const std::optional<std::string> date = first_date(text, SubjectUtf8::known_valid);
    Json all = Json::array();
    for (std::string& d : all_dates(text, SubjectUtf8::known_valid)) all.push_back(std::move(d));
    Json dated{
        {"result", date ? "Yes" : "No"}, {"date", date ? Json(*date) : Json()}, {"all_dates", all}};
    // With a locale the first date is read as a date too.
    if (r.locale && date) {
      const DateReading d = read_date(*date, *r.locale);
      dated["normalised_date"] = d.date ? Json(iso_date(*d.date)) : Json();
      if (!d.date) dated["unreadable_reason"] = d.reason;
    }
    report["validations"]["dated"] = std::move(dated);
  }
  report["contains"] = rule_entries(doc, r.must_contain, "Yes", "No", OcrTolerance::on);
  report["not_contains"] = rule_entries(doc, r.must_not_contain, "Fail", "Pass", OcrTolerance::off);
  FieldRun run(doc, r);
  if (r.fields != nullptr) {
    for (const Json& element : *r.fields) run_field(run, element, report);
  }
  if (r.calculations != nullptr) {
    for (const Json& element : *r.calculations) run_calculation(run, element, report);
  }
  if (Json assertions = evaluate_assertions(rules, report); !assertions.is_null()) {
    report["assertions"] = std::move(assertions);
  }
  if (ocr != nullptr) report["ocr"] = ocr_member(*ocr);
  return with_normalised(std::move(report), std::move(run.normalised));
}

}  // namespace

std::string display_name(std::string_view name) {
  std::string spaced(name);
  bool ascii = true;
  for (char& c : spaced) {
    if (c == '_') c = ' ';
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  if (!ascii) return to_title(spaced);
  // In ASCII the cased characters are the letters: each run of letters
  // starts upper-case and goes on lower-case, as to_title writes it.
  bool previous_letter = false;
  for (char& c : spaced) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (upper && previous_letter) c = static_cast<char>(c - 'A' + 'a');
    if (lower && !previous_letter) c = static_cast<char>(c - 'a' + 'A');
    previous_letter = upper || lower;
  }
  return spaced;
}

std::optional<std::string> find_date(std::string_view text) {
  return first_date(text, SubjectUtf8::check);
}

std::vector<std::string> find_all_dates(std::string_view text) {
  return all_dates(text, SubjectUtf8::check);
}

std::optional<std::string> find_signature_snippet(std::string_view text) {
  return signature_snippet(text, /*valid=*/false);
}

TextRuleResult match_text_rule(std::string_view text, const Json& rule) {
  return match_rule(DocumentText(text, /*valid=*/false), rule, "Yes", "No");
}

TextRuleResult match_not_contain_rule(std::string_view text, const Json& rule) {
  return match_rule(DocumentText(text, /*valid=*/false), rule, "Fail", "Pass");
}

Json validate_field_value(std::string_view value, const Json& field_config) {
  return check_field(value, field_config, CheckContext{});
}

namespace {

Json check_field(std::string_view value, const Json& field_config, const CheckContext& ctx) {
  Json result = Json{{"valid", true}, {"checks", Json::array()}};
  const Json& checks = member_or_null(field_config, "validations");
  if (!is_set(checks) || value.empty()) return result;
  if (!checks.is_array()) {
    throw MalformedRulesError("A field's validations must be a list, not " + plain_text(checks));
  }
  const Json& type_member = member_or_null(field_config, "type");
  const Json type =
      field_config.is_object() && field_config.contains("type") ? type_member : Json("text");
  // A number JSON cannot hold ("1e999") is as unusable as no number.
  bool readable = false;
  double number = 0;
  std::string reason;  // why a value read in a locale is unreadable
  if (type == "number" && ctx.locale != nullptr) {
    const AmountReading a = ctx.amount != nullptr ? *ctx.amount : read_amount(value, *ctx.locale);
    readable = a.value.has_value();
    number = a.value.value_or(0);
    reason = a.reason;
  } else if (type == "number") {
    if (const std::optional<double> n = extract_clean_number(value); n && std::isfinite(*n)) {
      readable = true;
      number = *n;
    }
  }
  std::optional<CalendarDate> date;
  if (type == "date") {
    const DateReading d =
        ctx.date != nullptr
            ? *ctx.date
            : read_date(value, ctx.locale != nullptr ? *ctx.locale : neutral_date_locale());
    date = d.date;
    reason = d.reason;
  }
  bool valid = true;
  for (const Json& check : checks) {
    if (!check.is_object()) {
      throw MalformedRulesError("A field check must be an object, not " + plain_text(check));
    }
    Json entry;
    if (type == "text") {
      entry = text_check(value, check);
    } else if (type == "number" && readable) {
      entry = number_check(number, check);
    } else if (type == "number") {
      entry = Json{{"type", member_or_null(check, "type")},
                   {"passes", false},
                   {"error", "Could not parse as number"}};
      if (ctx.locale != nullptr) entry["reason"] = reason;
    } else if (type == "date" && date) {
      entry = date_check(*date, check, ctx);
    } else if (type == "date") {
      entry = Json{{"type", member_or_null(check, "type")},
                   {"passes", false},
                   {"error", "Could not read as date"},
                   {"reason", reason}};
    }
    if (entry.is_null()) continue;
    valid = valid && entry["passes"].get<bool>();
    result["checks"].push_back(std::move(entry));
  }
  result["valid"] = valid;
  return result;
}

}  // namespace

std::optional<std::string> rules_locale_problem(const Json& rules) {
  if (!rules.is_object()) return std::nullopt;
  try {
    (void)locale_member(rules, "the rules");
    const Json& fields = member_or_null(rules, "fields");
    if (!fields.is_array()) return std::nullopt;
    for (const Json& element : fields) {
      if (!element.is_object()) continue;
      Json name = member_or_null(element, "name");
      if (!is_set(name)) name = member_or_null(element, "field");
      (void)locale_member(element, "field '" + plain_text(name) + "'");
    }
  } catch (const MalformedRulesError& e) {  // the answer itself: the problem in words
    return std::string(e.what());
  }
  return std::nullopt;
}

namespace {

Json validate_text_with_ocr(const std::string* text, const Json& rules, const OcrText* ocr) {
  if (text == nullptr) {
    logger.error("validate_text: input text is not a string");
    return Json{{"error", "Input text must be a string"}};
  }
  try {
    if (!is_strict_utf8(*text)) {
      // Mending the text moves its bytes: the OCR pages' places no longer
      // hold, so the report tells only which pages were read.
      std::optional<OcrText> pages_only;
      if (ocr != nullptr) {
        pages_only = *ocr;
        for (OcrPage& page : pages_only->pages) page.begin = page.end = 0;
      }
      return build_report(sanitize_utf8(*text), rules, pages_only ? &*pages_only : nullptr);
    }
    return build_report(*text, rules, ocr);
  } catch (const std::exception& e) {
    // Rule engine entry: a report that cannot be built becomes the error object.
    logger.error("validate_text exception: " + current_exception_description(),
                 /*exc_info=*/true);
    return Json{{"error", std::string(e.what())}};
  } catch (...) {
    logger.error("validate_text exception: " + current_exception_description(),
                 /*exc_info=*/true);
    return Json{{"error", "unknown failure"}};
  }
}

}  // namespace

Json validate_text(const std::string* text, const Json& rules) {
  return validate_text_with_ocr(text, rules, nullptr);
}

Json validate_text(const std::string& text, const Json& rules, const OcrText* ocr) {
  return validate_text_with_ocr(&text, rules, ocr);
}

}  // namespace norvex
