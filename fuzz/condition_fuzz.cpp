// Assertion expressions on any bytes: parsed against a fixed set of names and,
// when they parse, evaluated with values (one name without a value) under a
// tolerance. Only a crash, a sanitizer report or a hang counts.
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/services/condition.h"

namespace {

const std::vector<std::string>& names() {
  static const std::vector<std::string> list = {"Subtotal", "VAT",     "Total Due", "Total",
                                                "Not Paid", "Qty",     "Größe",     "Big",
                                                "Tiny",     "Missing", "a"};
  return list;
}

const std::vector<std::optional<norvex::FormulaNumber>>& values() {
  static const std::vector<std::optional<norvex::FormulaNumber>> list = {
      100.0,
      19.0,
      119.0,
      std::int64_t{5},
      0.0,
      std::int64_t{0},
      -2.5,
      1e308,
      5e-324,
      std::nullopt,
      std::int64_t{9223372036854775807}};
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = norvex::Condition::parse(text, names());
  if (const auto* condition = std::get_if<norvex::Condition>(&parsed)) {
    (void)condition->evaluate(values(), norvex::Tolerance{0.01, 0.001});
  } else {
    (void)norvex::describe(std::get<norvex::ExpressionProblem>(parsed));
  }
  return 0;
}
