// What the two reports share; each report lives in its own file
// (report_pdf.cpp, report_xlsx.cpp).
#include "app/tasks/report_generator.h"

namespace norvex {

std::size_t count_rows_with(const std::vector<const Json*>& rows, std::string_view column,
                            std::string_view value) {
  std::size_t n = 0;
  for (const Json* row : rows) {
    const Json& cell = member_or_null(*row, column);
    if (cell.is_string() && cell.get_ref<const std::string&>() == value) ++n;
  }
  return n;
}

}  // namespace norvex
