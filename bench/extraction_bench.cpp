// Speed of the text extraction against MuPDF's plain text alone, on the
// same documents, in the same run: pages per second of
// extract_text_from_bytes (table-aware engine) and of MuPDF's plain text
// per page (what the second engine does), on one thread and on four; and
// the peak resident memory while a 1000-page document is extracted.
//
//   extraction_bench [ROUNDS] [profile]
//
// With "profile" only the table-aware extraction runs, on one thread (for
// perf record).
//
// The corpus is written here: 10 documents of 25 pages, each page a heading,
// a paragraph and a ruled table of 25 rows by 5 columns.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/services/parser.h"
#include "app/services/parser_advances.h"
#include "app/services/parser_mupdf.h"
#include "app/utils/logger.h"
#include "app/utils/text.h"
#include "tests/pdf_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// A minimal PDF writer: Helvetica text and ruled tables, no compression.
std::string page_content(int doc, int page) {
  std::string s;
  auto text = [&](double x, double y, double size, const std::string& t) {
    s += "BT /F1 " + std::to_string(size) + " Tf " + std::to_string(x) + " " +
         std::to_string(792 - y) + " Td (" + t + ") Tj ET\n";
  };
  text(50, 50, 14, "Statement " + std::to_string(doc) + " page " + std::to_string(page));
  text(50, 70, 10, "The amounts below are stated in euro and include all charges of the period.");
  text(50, 84, 10, "Questions about this statement go to the office named on the first page.");
  const double x[] = {50, 110, 260, 340, 440, 560};
  const double top = 100, row_h = 18;
  const int rows = 25;
  s += "0 G 0.5 w\n";
  for (int r = 0; r <= rows; ++r) {
    const double y = 792 - (top + r * row_h);
    s += std::to_string(x[0]) + " " + std::to_string(y) + " m " + std::to_string(x[5]) + " " +
         std::to_string(y) + " l S\n";
  }
  for (double xv : x) {
    s += std::to_string(xv) + " " + std::to_string(792 - top) + " m " + std::to_string(xv) + " " +
         std::to_string(792 - (top + rows * row_h)) + " l S\n";
  }
  for (int r = 0; r < rows; ++r) {
    const double y = top + r * row_h + 13;
    const int n = doc * 1000 + page * 30 + r;
    text(x[0] + 4, y, 9, r == 0 ? "No." : std::to_string(n));
    text(x[1] + 4, y, 9, r == 0 ? "Description" : "Service item " + std::to_string(n % 97));
    text(x[2] + 4, y, 9,
         r == 0 ? "Date" : "2024-0" + std::to_string(1 + n % 9) + "-1" + std::to_string(n % 10));
    text(x[3] + 4, y, 9, r == 0 ? "Quantity" : std::to_string(1 + n % 13));
    text(x[4] + 4, y, 9,
         r == 0 ? "Amount" : std::to_string(n % 500) + "." + std::to_string(10 + n % 90));
  }
  return s;
}

std::string make_document(int doc, int pages) {
  std::vector<std::string> contents;
  for (int p = 0; p < pages; ++p) contents.push_back(page_content(doc, p + 1));
  return norvex::testing::helvetica_pages_pdf(contents, 612, 792);
}

// MuPDF's plain text of every page, as the second engine reads it (with the
// service's kept font answers off: MuPDF as it is).
std::size_t plain_mupdf(const std::string& bytes) {
  const norvex::MupdfDocument doc(bytes);
  std::size_t chars = 0;
  const int n = doc.page_count();
  for (int i = 0; i < n; ++i) chars += norvex::strip(doc.plain_text(i)).size();
  return chars;
}

std::size_t table_aware(const std::string& bytes) {
  return norvex::extract_text_from_bytes(bytes).size();
}

// Pages per second of `work` over the corpus, `rounds` times on each of
// `threads` threads at once.
template <typename F>
double pages_per_second(const std::vector<std::string>& corpus, int pages_each, int rounds,
                        int threads, F work) {
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::size_t sink = 0;
      for (int r = 0; r < rounds; ++r) {
        for (const std::string& doc : corpus) sink += work(doc);
      }
      if (sink == 0) std::fprintf(stderr, "no text extracted\n");
    });
  }
  for (std::thread& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double pages = static_cast<double>(corpus.size()) * pages_each * rounds * threads;
  return pages / seconds;
}

long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Every extraction logs a line: keep them off the console and out of the way.
  norvex::configure_logging({std::filesystem::temp_directory_path() / "norvex-bench-logs",
                             /*console=*/false});

  const bool profile = argc > 2 && std::string(argv[2]) == "profile";
  // Memory first, so that the peak belongs to the large document.
  if (!profile) {
    const std::string big = make_document(99, 1000);
    const long before = peak_rss_mib();
    const auto start = Clock::now();
    const std::string text = norvex::extract_text_from_bytes(big);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "1000-page document: %.1f MiB, %zu chars in %.2f s, peak RSS %ld MiB "
        "(%ld MiB before extracting)\n",
        static_cast<double>(big.size()) / (1 << 20), text.size(), seconds, peak_rss_mib(), before);
  }

  const int pages_each = 25;
  std::vector<std::string> corpus;
  for (int d = 0; d < 10; ++d) corpus.push_back(make_document(d, pages_each));
  std::printf("corpus: %zu documents, %d pages, %d rounds, best of 3\n", corpus.size(),
              static_cast<int>(corpus.size()) * pages_each, rounds);

  if (profile) {
    std::printf("table-aware: %.1f pages/s\n",
                pages_per_second(corpus, pages_each, rounds, 1, table_aware));
    return 0;
  }
  // Warm the caches (fonts) once.
  table_aware(corpus[0]);
  plain_mupdf(corpus[0]);

  // Best of three, the two measured in turn, so that a busy machine hurts
  // both alike.
  double plain1 = 0, table1 = 0, plain4 = 0, table4 = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    norvex::keep_builtin_advances(false);
    plain1 = std::max(plain1, pages_per_second(corpus, pages_each, rounds, 1, plain_mupdf));
    norvex::keep_builtin_advances(true);
    table1 = std::max(table1, pages_per_second(corpus, pages_each, rounds, 1, table_aware));
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    norvex::keep_builtin_advances(false);
    plain4 = std::max(plain4, pages_per_second(corpus, pages_each, rounds, 4, plain_mupdf));
    norvex::keep_builtin_advances(true);
    table4 = std::max(table4, pages_per_second(corpus, pages_each, rounds, 4, table_aware));
  }
  std::printf(
      "1 thread : MuPDF plain text %8.1f pages/s, table-aware %8.1f pages/s, "
      "ratio %.2f (target >= 0.70)\n",
      plain1, table1, table1 / plain1);
  std::printf(
      "4 threads: MuPDF plain text %8.1f pages/s, table-aware %8.1f pages/s, "
      "ratio %.2f\n",
      plain4, table4, table4 / plain4);
  std::printf("table-aware 4 threads / 1 thread: %.2f (target >= 3.0 on 4+ cores; %u cores)\n",
              table4 / table1, std::thread::hardware_concurrency());
  return 0;
}
