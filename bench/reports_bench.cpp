// Time to write a batch's two reports: the PDF summary for 20 rows (the
// largest batch with per-file details) and for 500 rows, and the workbook for
// 500 rows. The reference, measured in the same run, is writing the same 500
// rows as a CSV file, the cheapest result file of a batch.
//
//   build/reports_bench [runs]
//
// Targets on one core: summary of 20 rows under 200 ms, of 500 rows under 1 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/tasks/report_generator.h"
#include "app/utils/json.h"
#include "app/utils/platform.h"

namespace {

using norvex::Json;

// A result row as a batch with a signature check, a date check and three
// extracted fields makes it; every seventh row an error, every eleventh a scan.
Json bench_row(int i) {
  Json r = Json::object();
  r["Filename"] = "invoice_" + std::to_string(10000 + i) + "_Счёт_請求書.pdf";
  const bool error = i % 7 == 3, scanned = i % 11 == 5;
  r["Status"] = scanned ? "Scanned PDF" : error ? "Error" : "Success";
  r["validation_report"] =
      Json{{"document_checks", Json::object()}, {"extractions", Json::object()}};
  if (scanned) r["Error Details"] = "This PDF appears to be a scan or image.";
  r["Signature Type"] = i % 2 ? "Text" : "None";
  r["Signed"] = i % 2 ? "Yes" : "No";
  if (i % 2) r["Signature Details"] = "Authorised signature: J. Smith, Finance Director";
  r["Digital Signed"] = "No";
  r["Dated"] = "Yes";
  r["Date Found"] = "12/01/2024";
  r["Invoice Number"] = "INV-" + std::to_string(i);
  r["Total Amount"] = 1500.25 + i;
  r["Vendor"] = i % 5 ? Json("Example Holdings Ltd <EU> & Co") : Json("N/A");
  if (error) r["Error Details"] = "invalid or corrupted pdf";
  return r;
}

std::vector<Json> bench_rows(int n) {
  std::vector<Json> rows;
  for (int i = 0; i < n; ++i) rows.push_back(bench_row(i));
  return rows;
}

// The CSV writing of the result-files stage, reduced to its work: plain text
// forms, quoting where needed, CRLF lines.
void write_csv(const std::vector<Json>& rows, const std::filesystem::path& path) {
  std::vector<std::string> columns;
  for (const auto& [key, value] : rows.front().items()) {
    if (key != "validation_report") columns.push_back(key);
  }
  auto field = [](const std::string& v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  std::string out = "\xEF\xBB\xBF";
  for (std::size_t c = 0; c < columns.size(); ++c) out += (c ? "," : "") + field(columns[c]);
  out += "\r\n";
  for (const Json& r : rows) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto it = r.find(columns[c]);
      out += c ? "," : "";
      if (it != r.end() && !it->is_null()) out += field(norvex::plain_text(*it));
    }
    out += "\r\n";
  }
  std::ofstream(path, std::ios::binary) << out;
}

double millis(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The median of `runs` timings.
double median_millis(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(millis(work));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("norvex-reports-bench-" + norvex::uuid4());
  std::filesystem::create_directories(dir);
  const std::vector<Json> rows20 = bench_rows(20), rows500 = bench_rows(500);
  const norvex::ResultTable table20 = norvex::result_table_of(rows20),
                            table500 = norvex::result_table_of(rows500);
  const Json job = {{"name", "Nightly invoices"},      {"input_path", "/data/in"},
                    {"output_path", "/data/out"},      {"execution_type", "Manual Trigger"},
                    {"schedule_times", "09:00,17:00"}, {"ruleset_name", "Invoice rules"}};

  auto summary = [&](const norvex::ResultTable& table) {
    if (!norvex::generate_pdf_summary(table, dir, "bench", Json(), job)) std::abort();
  };
  auto workbook = [&](const norvex::ResultTable& table) {
    if (!norvex::generate_excel_report(table, dir, "bench")) std::abort();
  };

  // The first summary of a process also loads the font configuration.
  const double first = millis([&] { summary(table20); });
  const double csv = median_millis(runs, [&] { write_csv(rows500, dir / "bench.csv"); });
  const double pdf20 = median_millis(runs, [&] { summary(table20); });
  const double pdf500 = median_millis(runs, [&] { summary(table500); });
  const double xlsx500 = median_millis(runs, [&] { workbook(table500); });
  const auto pdf_bytes = std::filesystem::file_size(dir / "norvex_summary_bench.pdf");

  std::printf("reports_bench: median of %d runs, one thread\n", runs);
  std::printf("  reference  CSV, 500 rows             %8.2f ms\n", csv);
  std::printf("  summary    20 rows, first in process %8.2f ms  (fonts loaded)\n", first);
  std::printf("  summary    20 rows (with details)    %8.2f ms  %7.1f x CSV  target < 200 ms: %s\n",
              pdf20, pdf20 / csv, pdf20 < 200 ? "met" : "MISSED");
  std::printf(
      "  summary    500 rows                  %8.2f ms  %7.1f x CSV  target < 1000 ms: %s\n",
      pdf500, pdf500 / csv, pdf500 < 1000 ? "met" : "MISSED");
  std::printf("  workbook   500 rows                  %8.2f ms  %7.1f x CSV\n", xlsx500,
              xlsx500 / csv);
  std::printf("  summary of 500 rows: %ju bytes\n", static_cast<std::uintmax_t>(pdf_bytes));
  std::filesystem::remove_all(dir);
  return 0;
}
