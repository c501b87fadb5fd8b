// OCR of scanned pages against OCRmyPDF, measured side by side in one run:
//   1. a corpus made afresh (bench/ocr_corpus.py): text pages of invoices,
//      letters and tables, each scanned at 200 and 300 dpi, clean and with a
//      scanner's turn, skew, specks and JPEG artefacts, as image-only PDFs;
//   2. the service's OCR (extract_document_text with OCR on, English, at its
//      default 300 dpi) on every page, on 1 and on 4 threads from one queue,
//      the threads warm (their models loaded), as the service's workers are;
//   3. OCRmyPDF from Debian on the same pages (each condition's pages as one
//      file, `ocrmypdf --force-ocr -l eng --jobs N`, its fastest output
//      settings), its text read back with pdftotext, on 1 and on 4 jobs;
//   4. the character error rate of each against the known text, per
//      condition (white space runs count as one blank);
//   5. a batch of 100 scanned pages with OCR on, through a runner with the
//      service's four workers, in a process of its own: its peak memory.
// Usage: ocr_bench [--pages-per-kind N] [--rounds R] [--no-reference] [--no-memory]
// (the corpus has 3 kinds x N pages per condition, 4 by default; the
// four-thread figures are the best of R rounds, 3 by default). With
// NORVEX_BENCH_KEEP set the run's folder is kept.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/services/parser.h"
#include "app/utils/json.h"
#include "app/utils/logger.h"
#include "app/utils/text.h"
#include "local_worker.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command; its exit code.
int run(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The text with every run of white space as one blank, trimmed.
std::u32string normalised(std::string_view text) {
  std::u32string out;
  for (char32_t c : norvex::to_u32(text)) {
    const bool blank =
        c == U' ' || c == U'\n' || c == U'\t' || c == U'\r' || c == U'\f' || c == 0xA0 || c == 0x0C;
    if (blank) {
      if (!out.empty() && out.back() != U' ') out += U' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

// Edits (insertions, deletions, substitutions) from `got` to `truth`.
std::size_t edit_distance(const std::u32string& truth, const std::u32string& got) {
  std::vector<std::size_t> prev(got.size() + 1), cur(got.size() + 1);
  for (std::size_t j = 0; j <= got.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= truth.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= got.size(); ++j) {
      const std::size_t sub = prev[j - 1] + (truth[i - 1] == got[j - 1] ? 0 : 1);
      cur[j] = std::min({sub, prev[j] + 1, cur[j - 1] + 1});
    }
    std::swap(prev, cur);
  }
  return prev[got.size()];
}

struct Page {
  std::string condition;
  std::string name;
  fs::path pdf;
  std::string bytes;
  std::u32string truth;
};

// Error counts of one engine, per condition.
struct Errors {
  std::map<std::string, std::pair<std::size_t, std::size_t>> by_condition;  // edits, characters
  void add(const Page& p, std::string_view text) {
    auto& [edits, chars] = by_condition[p.condition];
    edits += edit_distance(p.truth, normalised(text));
    chars += p.truth.size();
  }
  double rate(const std::string& condition) const {
    const auto it = by_condition.find(condition);
    if (it == by_condition.end() || it->second.second == 0) return 1.0;
    return static_cast<double>(it->second.first) / static_cast<double>(it->second.second);
  }
};

// Threads that live as long as the bench, as the service's workers do: what
// each builds once (its OCR engine and models, its MuPDF context) is kept.
class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // Runs job(i) for i in [0, n) on the pool's threads; returns when all ran.
  void run(std::size_t n, const std::function<void(std::size_t)>& job) {
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      next_ = 0;
      total_ = n;
      done_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_ == total_; });
    job_ = nullptr;
  }

 private:
  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || (generation_ != seen && job_ != nullptr); });
      if (stop_) return;
      seen = generation_;
      while (next_ < total_) {
        const std::size_t i = next_++;
        const auto* job = job_;
        lock.unlock();
        (*job)(i);
        lock.lock();
        if (++done_ == total_) finished_.notify_all();
      }
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_, finished_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t next_ = 0, total_ = 0, done_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

// The service's OCR of every page on `threads` threads: seconds, and the
// texts in page order.
double ours(const std::vector<Page>& pages, Pool& pool, std::vector<std::string>* texts) {
  texts->assign(pages.size(), "");
  const norvex::OcrOptions options;
  const auto t = Clock::now();
  pool.run(pages.size(), [&](std::size_t i) {
    (*texts)[i] = norvex::extract_document_text(pages[i].bytes, &options).text;
  });
  return seconds_since(t);
}

// OCRmyPDF on each condition's pages (merged into one file) with `jobs`
// jobs: seconds over all conditions, and each page's text read back.
double reference(const std::vector<Page>& pages, const std::vector<std::string>& conditions,
                 int jobs, const fs::path& dir, std::vector<std::string>* texts) {
  texts->assign(pages.size(), "");
  double total = 0;
  for (const std::string& cond : conditions) {
    std::vector<std::size_t> mine;
    std::string inputs;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].condition != cond) continue;
      mine.push_back(i);
      inputs += " " + quoted(pages[i].pdf);
    }
    const fs::path merged = dir / (cond + ".pdf");
    const fs::path out = dir / (cond + "_ocr" + std::to_string(jobs) + ".pdf");
    if (run("mutool merge -o " + quoted(merged) + inputs) != 0) {
      std::fprintf(stderr, "mutool merge failed\n");
      std::exit(1);
    }
    const auto t = Clock::now();
    const int rc = run("ocrmypdf --force-ocr -q -l eng --jobs " + std::to_string(jobs) +
                       " --output-type pdf --optimize 0 " + quoted(merged) + " " + quoted(out) +
                       " 2>/dev/null");
    total += seconds_since(t);
    if (rc != 0) {
      std::fprintf(stderr, "ocrmypdf failed (%d)\n", rc);
      std::exit(1);
    }
    for (std::size_t k = 0; k < mine.size(); ++k) {
      const fs::path txt = dir / (cond + "_" + std::to_string(k) + ".txt");
      const std::string page = std::to_string(k + 1);
      run("pdftotext -q -f " + page + " -l " + page + " " + quoted(out) + " " + quoted(txt));
      (*texts)[mine[k]] = read_file(txt);
    }
  }
  return total;
}

// The child's part of the memory figure: a 100-page scanned batch with OCR
// on through a runner with four workers.
int memory_child(const fs::path& corpus_dir, const std::vector<std::string>& conditions,
                 int pages_wanted) {
  std::vector<norvex::FileItem> files;
  std::vector<fs::path> pdfs;
  for (const std::string& cond : conditions) {
    for (const auto& e : fs::directory_iterator(corpus_dir / cond)) pdfs.push_back(e.path());
  }
  std::sort(pdfs.begin(), pdfs.end());
  for (int i = 0; i < pages_wanted; ++i) {
    const fs::path& p = pdfs[static_cast<std::size_t>(i) % pdfs.size()];
    files.push_back({std::to_string(i) + "_" + p.filename().string(), read_file(p)});
  }
  // The batch completes no watch-folder run: the database is never opened.
  static const norvex::Database no_job_runs;
  norvex::WorkerSettings settings;
  settings.max_workers = 4;
  settings.task_types =
      norvex::standard_task_types(norvex::BatchServices(no_job_runs), corpus_dir / "memory_batch");
  norvex::LocalWorker worker(settings);
  norvex::TaskArguments args;
  args.files = std::move(files);
  args.rules = norvex::Json::parse(
      R"({"ocr": {"languages": ["eng"]}, "validations": {"must_contain": {"text": "Total"}},
          "fields": [{"name": "number", "lookFor": "Invoice No:"},
                     {"name": "total", "lookFor": "Total Due:"}]})");
  args.results_dir = (corpus_dir / "memory_batch").string();
  const std::string id =
      worker.submit_task(std::string(norvex::kProcessPdfsTask), std::nullopt, std::move(args));
  worker.wait_idle();
  const std::optional<norvex::TaskRecord> record = worker.get_task_status(id);
  return record && record->status == "SUCCESS" ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  int per_kind = 4;
  int rounds = 3;
  bool with_reference = true;
  bool with_memory = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pages-per-kind" && i + 1 < argc) per_kind = std::atoi(argv[++i]);
    if (a == "--no-reference") with_reference = false;
    if (a == "--no-memory") with_memory = false;
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--memory-child" && i + 2 < argc) {
      const fs::path dir = argv[i + 1];
      std::vector<std::string> conditions;
      std::istringstream in(read_file(dir / "conditions.txt"));
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) conditions.push_back(line);
      }
      norvex::configure_logging(norvex::LogSettings{dir / "memory_logs", /*console=*/false});
      return memory_child(dir, conditions, std::atoi(argv[i + 2]));
    }
  }
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path source = fs::path(__FILE__).parent_path();
  const fs::path dir = fs::temp_directory_path() / ("norvex_ocr_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The engines' log lines go to the run's folder, not the console.
  norvex::configure_logging(norvex::LogSettings{dir / "logs", /*console=*/false});
  std::printf("corpus: making %d pages per kind and condition in %s\n", per_kind,
              dir.string().c_str());
  std::fflush(stdout);
  if (run("/usr/bin/python3 " + quoted(source / "ocr_corpus.py") + " " + quoted(dir / "corpus") +
          " " + std::to_string(per_kind)) != 0) {
    std::fprintf(stderr, "the corpus could not be made\n");
    return 1;
  }
  std::vector<std::string> conditions;
  {
    std::istringstream in(read_file(dir / "corpus" / "conditions.txt"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) conditions.push_back(line);
    }
  }
  std::vector<Page> pages;
  for (const std::string& cond : conditions) {
    std::vector<fs::path> pdfs;
    for (const auto& e : fs::directory_iterator(dir / "corpus" / cond)) pdfs.push_back(e.path());
    std::sort(pdfs.begin(), pdfs.end());
    for (const fs::path& p : pdfs) {
      Page page;
      page.condition = cond;
      page.name = p.stem().string();
      page.pdf = p;
      page.bytes = read_file(p);
      page.truth = normalised(read_file(dir / "corpus" / "truth" / (page.name + ".txt")));
      pages.push_back(std::move(page));
    }
  }
  const double n = static_cast<double>(pages.size());
  std::printf("corpus: %zu pages (%zu conditions)\n\n", pages.size(), conditions.size());

  // Ours: warm threads first, then the figures.
  std::vector<std::string> ours1, ours4;
  Pool one(1), four(4);
  {
    std::vector<std::string> warm;
    std::vector<Page> few(pages.begin(), pages.begin() + std::min<std::size_t>(4, pages.size()));
    ours(few, one, &warm);
    ours(few, four, &warm);
  }
  // The machine is shared: the four-thread figures are the best of a few
  // rounds, each round the service then OCRmyPDF, so both meet it alike.
  const double ours1_s = ours(pages, one, &ours1);
  double ours4_s = 1e300;
  Errors ours_errors;
  for (std::size_t i = 0; i < pages.size(); ++i) ours_errors.add(pages[i], ours1[i]);
  double ref1_s = 0, ref4_s = 1e300;
  Errors ref_errors;
  std::vector<std::string> ref1, ref4;
  const fs::path work = dir / "ocrmypdf";
  fs::create_directories(work);
  if (with_reference) ref1_s = reference(pages, conditions, 1, work, &ref1);
  for (int r = 0; r < rounds; ++r) {
    ours4_s = std::min(ours4_s, ours(pages, four, &ours4));
    if (with_reference) ref4_s = std::min(ref4_s, reference(pages, conditions, 4, work, &ref4));
  }
  if (with_reference) {
    for (std::size_t i = 0; i < pages.size(); ++i) ref_errors.add(pages[i], ref4[i]);
  }
  std::size_t differing = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) differing += ours1[i] != ours4[i];

  std::printf("character error rate against the known text (lower is better)\n");
  std::printf("  %-16s %10s %10s\n", "condition", "service", with_reference ? "OCRmyPDF" : "");
  for (const std::string& cond : conditions) {
    if (with_reference) {
      std::printf("  %-16s %9.2f%% %9.2f%%\n", cond.c_str(), 100 * ours_errors.rate(cond),
                  100 * ref_errors.rate(cond));
    } else {
      std::printf("  %-16s %9.2f%%\n", cond.c_str(), 100 * ours_errors.rate(cond));
    }
  }
  std::printf("  targets: at most 1%% at 300dpi_clean, at most 3%% at 200dpi_noisy\n\n");
  std::printf("speed, pages per second (higher is better)\n");
  std::printf("  service   1 thread : %6.2f pages/s  (%.2f s)\n", n / ours1_s, ours1_s);
  std::printf("  service   4 threads: %6.2f pages/s  (%.2f s, best of %d)\n", n / ours4_s, ours4_s,
              rounds);
  if (with_reference) {
    std::printf("  OCRmyPDF  1 job    : %6.2f pages/s  (%.2f s)\n", n / ref1_s, ref1_s);
    std::printf("  OCRmyPDF  4 jobs   : %6.2f pages/s  (%.2f s, best of %d)\n", n / ref4_s, ref4_s,
                rounds);
    std::printf("  ratio, 1 thread : %.2fx OCRmyPDF\n", ref1_s / ours1_s);
    std::printf("  ratio, 4 threads: %.2fx OCRmyPDF (target: at least 2x)\n", ref4_s / ours4_s);
  }
  std::printf("  pages whose text differs between 1 and 4 threads: %zu\n\n", differing);

  if (with_memory) {
    constexpr int kBatchPages = 100;
    // The child must not write out again what this process has buffered.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      // The batch's console lines are not the bench's.
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      execl(self.c_str(), self.c_str(), "--memory-child", (dir / "corpus").c_str(),
            std::to_string(kBatchPages).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    const auto t = Clock::now();
    wait4(child, &status, 0, &usage);
    const double s = seconds_since(t);
    const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::printf(
        "memory: a %d-page scanned batch with OCR on, 4 workers: %s in %.1f s, "
        "peak resident %.0f MiB (target: under 1024 MiB)\n",
        kBatchPages, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "done" : "FAILED", s,
        peak_mib);
  }
  if (std::getenv("NORVEX_BENCH_KEEP") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    std::printf("kept %s\n", dir.string().c_str());
  }
  return 0;
}
