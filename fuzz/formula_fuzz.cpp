// Formulas over a small fixed set of extracted values, the bare expression
// evaluator and the number reader, on any bytes. Only a crash, a sanitizer
// report or a hang counts.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "app/services/formula.h"
#include "app/utils/json.h"

namespace {

const norvex::Json& extractions() {
  static const norvex::Json values = {
      {"Gross Salary", "\u20B9 1,68,979"},
      {"PF", "1,500"},
      {"PF Amount", "$ 250.75"},
      {"Net Pay", "(2,000)"},
      {"net_pay", "(2,000)"},
      {"Rate", "12.5 per annum"},
      {"Empty", ""},
      {"Failed", nullptr},
      {"Big", "1e308"},
  };
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each failing formula logs a line to the console; keep them out of the run.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)norvex::compute_formula(text, extractions());
  const norvex::FormulaEvaluation result = norvex::evaluate_expression(text);
  if (result.value) (void)norvex::format_formula_result(*result.value, "\u20B9");
  (void)norvex::extract_clean_number(text);
  return 0;
}
