// What showing a document's pages beside its results costs, against the
// same work without, in the same run:
//   - the single-document path (text extraction and the report under rules)
//     with the text's positions kept, against the same path without them,
//     and with the report's sources found too (what keeping a document for
//     its pages costs);
//   - drawing a typical A4 page (a heading, label-value lines, a ruled table
//     of 20 rows) 1000 pixels wide as PNG on one thread, in milliseconds,
//     with the extraction of the same page as the reference.
//
//   page_view_bench [ROUNDS] [profile]
//
// With "profile" only the path with positions runs (for perf record); with
// SOURCES set in the environment also the report and its sources, with PLAIN
// set the extraction without positions instead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/services/parser.h"
#include "app/services/sources.h"
#include "app/services/validator.h"
#include "app/utils/json.h"
#include "app/utils/logger.h"
#include "bench/bench_support.h"
#include "tests/pdf_file.h"

namespace {

using norvex::bench::Clock;

std::string page_content(int doc, int page) {
  std::string s;
  auto text = [&](double x, double y, double size, const std::string& t) {
    s += "BT /F1 " + std::to_string(size) + " Tf " + std::to_string(x) + " " +
         std::to_string(842 - y) + " Td (" + t + ") Tj ET\n";
  };
  text(50, 60, 16, "Invoice " + std::to_string(doc * 100 + page));
  const char* labels[] = {"Invoice No:", "Date:",          "Customer:", "Reference:",
                          "Due Date:",   "Payment terms:", "VAT No:",   "Order No:"};
  for (int k = 0; k < 8; ++k) {
    text(50, 90 + k * 16, 10, labels[k]);
    text(170, 90 + k * 16, 10, "Value " + std::to_string(doc * 1000 + page * 10 + k));
  }
  const double x[] = {50, 110, 330, 430, 545};
  const double top = 240, row_h = 18;
  const int rows = 20;
  s += "0 G 0.5 w\n";
  for (int r = 0; r <= rows; ++r) {
    const double y = 842 - (top + r * row_h);
    s += "50 " + std::to_string(y) + " m 545 " + std::to_string(y) + " l S\n";
  }
  for (double xv : x) {
    s += std::to_string(xv) + " " + std::to_string(842 - top) + " m " + std::to_string(xv) + " " +
         std::to_string(842 - (top + rows * row_h)) + " l S\n";
  }
  for (int r = 0; r < rows; ++r) {
    const double y = top + r * row_h + 13;
    const int n = doc * 1000 + page * 30 + r;
    text(x[0] + 4, y, 9, r == 0 ? "Item" : std::to_string(n));
    text(x[1] + 4, y, 9, r == 0 ? "Description" : "Service item " + std::to_string(n % 97));
    text(x[2] + 4, y, 9, r == 0 ? "Quantity" : std::to_string(1 + n % 13));
    text(x[3] + 4, y, 9, r == 0 ? "Amount" : std::to_string(n % 500) + ".50");
  }
  text(330, 640, 11, "Total due: " + std::to_string(doc * 7 + page) + ".00 EUR");
  text(50, 700, 9, "Payment is due within thirty days. Signed by the accounts department.");
  return s;
}

std::string make_document(int doc, int pages) {
  std::vector<std::string> contents;
  for (int p = 0; p < pages; ++p) contents.push_back(page_content(doc, p + 1));
  return norvex::testing::helvetica_pages_pdf(contents, 595, 842);
}

const norvex::Json& bench_rules() {
  static const norvex::Json rules = *norvex::parse_json_bounded(R"({
    "validations": {"signed": true, "dated": true, "must_contain": ["Total due"]},
    "fields": [
      {"name": "invoice_no", "lookFor": "Invoice No:"},
      {"name": "customer", "lookFor": "Customer:"},
      {"name": "total", "lookFor": "Total due:", "type": "number",
       "validations": [{"type": "min", "value": 1}]},
      {"name": "amount", "lookFor": "Service item 5", "column": "Amount"},
      {"name": "missing", "lookFor": "Purchase Order"}]})");
  return rules;
}

// Seconds per round of `work` over the corpus, the best of `rounds`.
template <typename F>
double best_seconds(const std::vector<std::string>& corpus, int rounds, F work) {
  std::size_t sink = 0;
  const double best = norvex::bench::best_seconds(rounds, [&] {
    for (const std::string& doc : corpus) sink += work(doc);
  });
  if (sink == 0) std::fprintf(stderr, "no work done\n");
  return best;
}

// The best seconds per round of each of `works` over the corpus, the works
// taking turns within every round so that a busy machine slows them alike.
using Work = std::size_t (*)(const std::string&);
std::vector<double> best_in_turn(const std::vector<std::string>& corpus, int rounds,
                                 const std::vector<Work>& works) {
  std::vector<double> best(works.size(), 1e300);
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t w = 0; w < works.size(); ++w) {
      const auto start = Clock::now();
      for (const std::string& doc : corpus) sink += works[w](doc);
      best[w] = std::min(best[w], std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  if (sink == 0) std::fprintf(stderr, "no work done\n");
  return best;
}

// The single-document path as it is: the text, the report under the rules.
std::size_t path_without(const std::string& bytes) {
  const std::string text = norvex::extract_text_from_bytes(bytes);
  return norvex::dump_json(norvex::validate_text(text, bench_rules())).size();
}

// The same path keeping the text's positions.
std::size_t path_kept(const std::string& bytes) {
  const norvex::PlacedText placed = norvex::extract_text_with_positions(bytes);
  return norvex::dump_json(norvex::validate_text(placed.text, bench_rules())).size() +
         placed.positions.chars.size();
}

// The same path keeping the positions and finding the report's sources: the
// work of POST /api/v1/documents.
std::size_t path_with_sources(const std::string& bytes) {
  const norvex::PlacedText placed = norvex::extract_text_with_positions(bytes);
  const norvex::Json report = norvex::validate_text(placed.text, bench_rules());
  const norvex::Json sources =
      norvex::explain_report(placed.text, placed.positions, bench_rules(), report);
  return norvex::dump_json(report).size() + norvex::dump_json(sources).size();
}

std::size_t extraction_plain(const std::string& bytes) {
  return norvex::extract_text_from_bytes(bytes).size();
}

std::size_t extraction_kept(const std::string& bytes) {
  return norvex::extract_text_with_positions(bytes).positions.chars.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  norvex::configure_logging({std::filesystem::temp_directory_path() / "norvex-bench-logs",
                             /*console=*/false});
  std::vector<std::string> corpus;
  for (int d = 0; d < 10; ++d) corpus.push_back(make_document(d, 3));

  if (argc > 2 && std::string(argv[2]) == "profile") {
    // Only the path with positions and sources, for perf record.
    for (int r = 0; r < rounds; ++r) {
      for (const std::string& bytes : corpus) {
        if (std::getenv("PLAIN") != nullptr) {
          (void)norvex::extract_text_from_bytes(bytes);
          continue;
        }
        const norvex::PlacedText placed = norvex::extract_text_with_positions(bytes);
        if (std::getenv("SOURCES") != nullptr) {
          const norvex::Json report = norvex::validate_text(placed.text, bench_rules());
          (void)norvex::explain_report(placed.text, placed.positions, bench_rules(), report);
        }
      }
    }
    return 0;
  }
  const std::vector<double> t =
      best_in_turn(corpus, rounds,
                   {path_without, path_kept, path_with_sources, extraction_plain, extraction_kept});
  const double without = t[0], kept_path = t[1], with = t[2], plain = t[3], kept = t[4];
  std::vector<norvex::PlacedText> placed_corpus;
  std::vector<norvex::Json> reports;
  for (const std::string& bytes : corpus) {
    placed_corpus.push_back(norvex::extract_text_with_positions(bytes));
    reports.push_back(norvex::validate_text(placed_corpus.back().text, bench_rules()));
  }
  double validate_s = 1e300, sources_s = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (const auto& p : placed_corpus) (void)norvex::validate_text(p.text, bench_rules());
    const auto t1 = Clock::now();
    for (std::size_t k = 0; k < placed_corpus.size(); ++k) {
      (void)norvex::explain_report(placed_corpus[k].text, placed_corpus[k].positions, bench_rules(),
                                   reports[k]);
    }
    const auto t2 = Clock::now();
    validate_s = std::min(validate_s, std::chrono::duration<double>(t1 - t0).count());
    sources_s = std::min(sources_s, std::chrono::duration<double>(t2 - t1).count());
  }
  std::vector<norvex::Json> all_sources;
  for (std::size_t k = 0; k < placed_corpus.size(); ++k) {
    all_sources.push_back(norvex::explain_report(placed_corpus[k].text, placed_corpus[k].positions,
                                                 bench_rules(), reports[k]));
  }
  double dump_s = 1e300;
  std::size_t dumped = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    dumped = 0;
    for (const norvex::Json& j : all_sources) dumped += norvex::dump_json(j).size();
    dump_s = std::min(dump_s, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("single-document path, 10 documents of 3 A4 pages, best of %d rounds in turn\n",
              rounds);
  std::printf("  extraction and report: positions kept %.1f ms, without %.1f ms: ratio %.3f\n",
              kept_path * 1e3, without * 1e3, kept_path / without);
  std::printf("  extraction alone: positions kept %.1f ms, without %.1f ms: ratio %.3f\n",
              kept * 1e3, plain * 1e3, kept / plain);
  std::printf(
      "  extraction and report with positions and sources (a kept document) %.1f ms: "
      "ratio %.3f\n",
      with * 1e3, with / without);
  std::printf(
      "  of which the report %.1f ms, its sources %.1f ms, writing the sources (%zu KiB) "
      "%.1f ms\n",
      validate_s * 1e3, sources_s * 1e3, dumped / 1024, dump_s * 1e3);

  const std::vector<std::string> one_page = {make_document(1, 1)};
  const double draw = best_seconds(one_page, rounds * 4, [](const std::string& bytes) {
    return norvex::render_page_png(bytes, 1, 1000).png.size();
  });
  const double read = best_seconds(one_page, rounds * 4, [](const std::string& bytes) {
    return norvex::extract_text_from_bytes(bytes).size();
  });
  const norvex::PagePicture picture = norvex::render_page_png(one_page[0], 1, 1000);
  std::printf(
      "page picture, A4 at 1000 px (%dx%d, %zu KiB PNG), one thread: %.1f ms "
      "(extracting that page: %.1f ms, ratio %.2f)\n",
      picture.width, picture.height, picture.png.size() / 1024, draw * 1e3, read * 1e3,
      draw / read);
  return 0;
}
