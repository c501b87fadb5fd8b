// The rule engine on fuzzed rules and text: the input is a rules document in
// JSON, a NUL byte, then the document text (an input without NUL is all text,
// checked under a fixed rules document that uses every kind of rule). Only a
// crash, a sanitizer report, an exception escaping validate_text, a report of
// the wrong shape or one the writer cannot write counts as a find.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/services/sources.h"
#include "app/services/validator.h"
#include "app/utils/json.h"

namespace {

const norvex::Json& every_rule() {
  static const norvex::Json rules = *norvex::parse_json_bounded(R"json({
    "validations": {"signed_and_dated": true, "must_contain": {"text": "total"},
                    "must_not_contain": {"text": "VOID", "case_sensitive": true}},
    "must_contain": ["a", {"text": "b"}],
    "fields": [
      "Name",
      {"name": "Amount", "type": "number", "strategy": "all",
       "validations": [{"type": "min", "value": 1}, {"type": "equals", "value": "2.5"}]},
      {"name": "Code", "lookFor": "Code:", "strategy": "last",
       "validations": [{"type": "pattern", "value": "^[A-Z]\\d+$"},
                       {"type": "minLength", "value": 2}]},
      {"name": "Row", "column": "Annual"},
      {"name": "Cell", "column": "2"},
      {"name": "Between", "strategy": "between", "occurrence": "all",
       "startMarker": "(", "endMarker": "[newline]"},
      {"name": "Span", "startMarker": "From", "endMarker": "To"}
    ],
    "calculations": [{"name": "net_total", "formula": "Amount * 10% + round(Cell / 3, 1)"}],
    "assertions": [
      {"name": "sum", "expression": "Amount + Cell == Net Total", "tolerance": "1%"},
      {"expression": "Code != 0 or not Row >= 5 and Span / Amount < 1e300", "severity": "warning"}
    ]
  })json");
  return rules;
}

// A report is the error object or has its seven members in order, with the
// normalised values after the extractions and the assertions at the end when
// the rules ask for them.
bool well_formed(const norvex::Json& report) {
  if (!report.is_object()) return false;
  if (report.size() == 1 && report.contains("error")) return report["error"].is_string();
  struct Member {
    const char* name;
    bool optional;
  };
  static const Member kMembers[] = {
      {"summary", false},        {"validations", false},      {"contains", false},
      {"not_contains", false},   {"extractions", false},      {"normalised", true},
      {"extraction_log", false}, {"pdf_text_preview", false}, {"assertions", true}};
  auto it = report.begin();
  for (const Member& m : kMembers) {
    if (it != report.end() && it.key() == m.name) {
      ++it;
    } else if (!m.optional) {
      return false;
    }
  }
  return it == report.end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine logs every extraction step to the console; keep it out of the run.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  norvex::Json rules = every_rule();
  std::string text(input);
  if (nul != std::string_view::npos) {
    rules = norvex::parse_json_bounded(input.substr(0, nul)).value_or(norvex::Json());
    text = std::string(input.substr(nul + 1));
  }
  const norvex::Json report = norvex::validate_text(text, rules);
  if (!well_formed(report)) __builtin_trap();
  (void)norvex::dump_json(report);  // throws (a find) for a value JSON cannot hold
  // Where the values came from, with a box for every character of the text.
  norvex::TextPositions positions;
  positions.known = true;
  positions.pages.push_back({612, 792, 0, text.size()});
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 || text[i] == ' ') continue;
    const float x = static_cast<float>(i % 80) * 7, y = static_cast<float>(i / 80) * 12;
    positions.chars.push_back({static_cast<std::uint32_t>(i), 0, {x, y, x + 6, y + 10}});
  }
  (void)norvex::dump_json(norvex::explain_report(text, positions, rules, report));
  return 0;
}
