// The batch run against plain MuPDF text extraction of the same bytes,
// measured in the same run:
//   1. 200 generated documents (5 pages with a ruled table each) extracted
//      with MuPDF's plain text on 1 and on 4 threads from one queue: the
//      reference;
//   2. the batch run (expansion, extraction, rules, table, every result
//      file) called directly: one batch of 200 and four batches of 50 on a
//      runner with one worker, and the same on a runner with four workers
//      (whose idle workers help the batches running);
//   3. the same through the HTTP API of the real service (norvex_test_server,
//      four workers, started beside this program): one batch of 200, then
//      four batches of 50 at once, each from a client of its own;
//      the runners' threads are warm, as the service's long-lived workers are,
//      and every batch writes into a folder of its own, as the service's do;
//      1 to 3 run in nine rounds, one after the other, so that reference and
//      batch meet the machine in the same state: the best of the rounds and
//      each ratio's median over the rounds are printed; then one batch stage
//      by stage;
//   4. with --memory: a 500-file batch of 1 MB PDFs through the HTTP API,
//      and the service's peak resident memory against the input size.
//   5. with --profile K: only the one-worker batch, K times, for a profiler
//      (--profile-reference K: only the reference, likewise); with
//      --workers W, W batches on W workers (W threads of the reference), or
//      --batches B of them; --profile-http K: the batches through the service
//      (on its four workers), K times, the service's process id printed for a
//      profiler. With NORVEX_BENCH_KEEP set, the run's folder (results, logs)
//      is kept.
// Usage: batch_bench [--memory] [--docs N] [--profile K] [--profile-reference K]
//                    [--profile-http K] [--workers W] [--batches B]
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/services/parser.h"
#include "app/services/parser_advances.h"
#include "app/services/parser_mupdf.h"
#include "app/services/validator.h"
#include "app/tasks/report_generator.h"
#include "app/tasks/result_files.h"
#include "app/tasks/result_packager.h"
#include "app/tasks/result_table.h"
#include "app/utils/json.h"
#include "app/utils/logger.h"
#include "app/utils/platform.h"
#include "bench/bench_support.h"
#include "local_worker.h"
#include "tests/pdf_file.h"

namespace fs = std::filesystem;
using norvex::Json;
using norvex::bench::Clock;

namespace {

using norvex::bench::seconds_since;

// ---- documents ----

std::string pdf_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One page: a heading, labelled values and a ruled table of 4 columns and
// 6 rows (header included), plus a signature line on the last page.
std::string page_content(int doc, int page, int pages) {
  std::string s =
      "BT /F1 14 Tf 72 740 Td (" + pdf_text("Invoice INV-" + std::to_string(doc)) + ") Tj ET\n";
  int y = 712;
  auto line = [&](const std::string& text) {
    s += "BT /F1 10 Tf 72 " + std::to_string(y) + " Td (" + pdf_text(text) + ") Tj ET\n";
    y -= 14;
  };
  line("Invoice No: INV-" + std::to_string(10000 + doc));
  line("Customer: Example Trading Company " + std::to_string(doc % 17));
  line("Date: 12/03/2024");
  line("Page " + std::to_string(page + 1) + " of " + std::to_string(pages) +
       ": the items delivered under this order are listed below.");
  const int top = y - 10, row_h = 18, col_w = 110, cols = 4, rows = 6;
  for (int r = 0; r <= rows; ++r) {
    s += "72 " + std::to_string(top - r * row_h) + " m " + std::to_string(72 + cols * col_w) + " " +
         std::to_string(top - r * row_h) + " l S\n";
  }
  for (int c = 0; c <= cols; ++c) {
    s += std::to_string(72 + c * col_w) + " " + std::to_string(top) + " m " +
         std::to_string(72 + c * col_w) + " " + std::to_string(top - rows * row_h) + " l S\n";
  }
  const char* header[] = {"Item", "Quantity", "Unit price", "Amount"};
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      std::string cell = r == 0   ? header[c]
                         : c == 0 ? "Part " + std::to_string(page * 10 + r)
                         : c == 1 ? std::to_string(r + 1)
                         : c == 2 ? std::to_string(10 + r) + ".00"
                                  : std::to_string((r + 1) * (10 + r)) + ".00";
      s += "BT /F1 9 Tf " + std::to_string(76 + c * col_w) + " " +
           std::to_string(top - r * row_h - 13) + " Td (" + pdf_text(cell) + ") Tj ET\n";
    }
  }
  y = top - rows * row_h - 24;
  line("Subtotal: 1" + std::to_string(doc % 10) + "0.00");
  line("Tax: 19.00");
  line("Total: 1" + std::to_string(doc % 10) + "9.00");
  if (page == pages - 1) {
    line("Payment terms: 30 days net. Reference: ORD-" + std::to_string(doc));
    line("Signed by: Ann Smith, Accounts");
  }
  return s;
}

// A PDF of `pages` pages; `padding` bytes of an unreferenced stream make it
// as large as wanted.
std::string make_pdf(int doc, int pages, std::size_t padding = 0) {
  std::vector<std::string> objs;
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");  // 1
  const int pages_id = 2;
  objs.push_back("");  // the page tree, below
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    const std::string content = page_content(doc, p, pages);
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                   "\nendstream");
    const int content_id = static_cast<int>(objs.size());
    objs.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 1 0 R >> >> /Contents " +
        std::to_string(content_id) + " 0 R >>");
    kids += std::to_string(objs.size()) + " 0 R ";
  }
  objs[pages_id - 1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  if (padding > 0) {
    objs.push_back("<< /Length " + std::to_string(padding) + " >>\nstream\n" +
                   std::string(padding, 'x') + "\nendstream");
  }
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  return norvex::testing::pdf_file(objs, objs.size());
}

const Json& typical_rules() {
  static const Json rules = Json::parse(R"({
    "validations": {"signed": true, "dated": true,
                    "must_contain": {"text": "Invoice"}, "must_not_contain": {"text": "DRAFT"},
                    "page_count": {"operator": "==", "value": 5}},
    "fields": [
      {"name": "invoice_number", "lookFor": "Invoice No:"},
      {"name": "customer", "lookFor": "Customer:"},
      {"name": "invoice_date", "lookFor": "Date:"},
      {"name": "subtotal", "lookFor": "Subtotal:", "type": "number"},
      {"name": "tax", "lookFor": "Tax:", "type": "number"},
      {"name": "total", "lookFor": "Total:", "type": "number", "strategy": "last"},
      {"name": "payment_terms", "lookFor": "Payment terms:"},
      {"name": "reference", "lookFor": "Reference:"}
    ],
    "calculations": [{"name": "check_total", "formula": "subtotal + tax"}]
  })");
  return rules;
}

// ---- the reference: plain MuPDF text of every page ----

// MuPDF as it is: the service's kept advances of the built-in fonts are off
// while the reference runs. The threads take the documents from one queue.
double mupdf_seconds(const std::vector<std::string>& docs, int threads) {
  norvex::keep_builtin_advances(false);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> chars{0};
  const auto t = Clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (std::size_t k; (k = next++) < docs.size();) {
        norvex::MupdfDocument doc(docs[k]);
        for (int p = 0; p < doc.page_count(); ++p) chars += doc.plain_text(p).size();
      }
    });
  }
  for (std::thread& th : pool) th.join();
  norvex::keep_builtin_advances(true);
  if (chars == 0) std::fprintf(stderr, "no text extracted\n");
  return seconds_since(t);
}

// ---- the batch run, directly ----

std::vector<norvex::FileItem> items(const std::vector<std::string>& docs, std::size_t from,
                                    std::size_t n) {
  std::vector<norvex::FileItem> out;
  for (std::size_t i = from; i < from + n; ++i) {
    out.push_back({"invoice_" + std::to_string(i) + ".pdf", docs[i]});
  }
  return out;
}

// A task runner of `workers` threads, each of which has run a small batch
// already: the service's workers live as long as it does, and what each
// thread builds once (its MuPDF context, the built-in fonts' answers, the
// compiled patterns) is built before any figure is taken.
std::unique_ptr<norvex::LocalWorker> warm_runner(const std::vector<std::string>& docs, int workers,
                                                 const fs::path& out) {
  // The batches complete no watch-folder run: the database is never opened.
  static const norvex::Database no_job_runs;
  norvex::WorkerSettings settings;
  settings.max_workers = workers;
  settings.task_types = norvex::standard_task_types(norvex::BatchServices(no_job_runs), out);
  auto worker = std::make_unique<norvex::LocalWorker>(settings);
  for (int b = 0; b < workers; ++b) {
    norvex::TaskArguments args;
    args.files = items(docs, 0, std::min<std::size_t>(8, docs.size()));
    args.rules = typical_rules();
    args.results_dir = (out / ("warm" + std::to_string(b))).string();
    worker->submit_task(std::string(norvex::kProcessPdfsTask), std::nullopt, std::move(args));
  }
  worker->wait_idle();
  return worker;
}

double runner_seconds(norvex::LocalWorker& worker, const std::vector<std::string>& docs,
                      int batches, const fs::path& out) {
  // A folder of its own for every batch, as the service gives them (writing
  // over the files of an earlier batch costs the file system more).
  static int runs = 0;
  const std::string run = std::to_string(runs++);
  const std::size_t per = docs.size() / static_cast<std::size_t>(batches);
  const auto t = Clock::now();
  for (int b = 0; b < batches; ++b) {
    norvex::TaskArguments args;
    args.files = items(docs, static_cast<std::size_t>(b) * per, per);
    args.rules = typical_rules();
    args.results_dir = (out / ("r" + run + "b" + std::to_string(b))).string();
    worker.submit_task(std::string(norvex::kProcessPdfsTask), std::nullopt, std::move(args));
  }
  worker.wait_idle();
  return seconds_since(t);
}

// Where one batch's time goes, stage by stage, on one thread.
// Each stage also as a share of plain MuPDF's time per document
// (`reference_ms`), so that what any one stage costs against the target shows.
void print_breakdown(FILE* out, const std::vector<std::string>& docs, const fs::path& dir,
                     double reference_ms) {
  const double n = static_cast<double>(docs.size());
  double extraction_ms = 0, zip_ms = 0;
  auto stage = [&](const char* name, auto&& work) {
    const auto t = Clock::now();
    work();
    const double ms = seconds_since(t) * 1000 / n;
    std::fprintf(out, "  %-40s %8.2f ms/doc  %5.2fx plain MuPDF\n", name, ms, ms / reference_ms);
    return ms;
  };
  std::vector<std::string> texts;
  std::fprintf(out, "one batch of %zu, stage by stage:\n", docs.size());
  const norvex::TableSettings settings = norvex::read_table_settings(typical_rules());
  std::vector<norvex::PdfCheck> checks;
  stage("check_pdf (validity, pages, signature)", [&] {
    for (const auto& d : docs)
      checks.push_back(norvex::check_pdf(d, {.signature = settings.signature_check}));
  });
  extraction_ms = stage("extract_text_from_bytes", [&] {
    for (const auto& d : docs) texts.push_back(norvex::extract_text_from_bytes(d));
  });
  std::vector<Json> reports;
  stage("validate_text", [&] {
    for (const auto& t : texts) reports.push_back(norvex::validate_text(t, typical_rules()));
  });
  norvex::ResultTable table;
  stage("add_result_row (all detectors), split", [&] {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const norvex::PdfStructure* known = checks[i].structure ? &*checks[i].structure : nullptr;
      norvex::add_result_row(table, Json{{"filename", "x.pdf"}},
                             std::make_shared<const Json>(std::move(reports[i])), docs[i], texts[i],
                             settings, known);
    }
    table = norvex::split_multiline_rows(std::move(table));
  });
  const std::vector<Json>& rows = table.rows;
  fs::create_directories(dir);
  std::string csv, report_json, extraction_log;
  stage("CSV", [&] {
    csv = norvex::csv_text(rows);
    norvex::write_file_aside(dir / "t.csv", csv);
  });
  stage("report.json", [&] {
    report_json = norvex::report_json_text(table, 1, 1, norvex::now());
    norvex::write_file_aside(dir / "report.json", report_json);
  });
  stage("extraction log", [&] {
    extraction_log = norvex::extraction_log_text(table, 1, 1, norvex::now());
    norvex::write_file_aside(dir / "extraction_log.txt", extraction_log);
  });
  stage("generate_excel_report", [&] { (void)norvex::generate_excel_report(table, dir, "t"); });
  stage("generate_pdf_summary",
        [&] { (void)norvex::generate_pdf_summary(table, dir, "t", typical_rules(), Json()); });
  zip_ms = stage("create_results_zip", [&] {
    (void)norvex::create_results_zip(
        dir, "t", "t.csv", "norvex_results_t.xlsx", "norvex_summary_t.pdf", "extraction_log.txt",
        "report.json",
        {{"t.csv", csv}, {"extraction_log.txt", extraction_log}, {"report.json", report_json}});
  });
  std::fprintf(out, "  extraction and the ZIP package alone: %.2fx plain MuPDF\n",
               (extraction_ms + zip_ms) / reference_ms);
}

// ---- the service, through HTTP ----

using norvex::bench::ServiceProcess;
using norvex::bench::stop_service_process;

ServiceProcess start_service(const fs::path& base, int port_offset) {
  return norvex::bench::start_service_process(
      base, 18000 + static_cast<int>(getpid() % 2000) * 2 + port_offset);
}

httplib::MultipartFormDataItems batch_form(const std::vector<norvex::FileItem>& files) {
  httplib::MultipartFormDataItems form;
  for (const auto& f : files) form.push_back({"files", f.content, *f.filename, "application/pdf"});
  form.push_back({"rules", norvex::dump_json(typical_rules()), "", ""});
  return form;
}

std::string submit(const ServiceProcess& s, const std::vector<norvex::FileItem>& files) {
  httplib::Client cli("127.0.0.1", s.port);
  cli.set_read_timeout(600, 0);
  cli.set_write_timeout(600, 0);
  auto r = cli.Post("/api/v1/submit", batch_form(files));
  if (!r || r->status != 200) {
    std::fprintf(stderr, "submission failed\n");
    std::exit(1);
  }
  return Json::parse(r->body)["task_id"];
}

// The "state" member of a status answer, read without parsing the rest: a
// finished batch's answer holds every report, and the client's parsing of it
// is no part of the service's time.
std::string state_of(const std::string& body) {
  struct StateReader : nlohmann::json_sax<Json> {
    int depth = 0;
    bool at_state = false;  // the value next is the top level's "state"
    std::string state;
    bool null() override { return !at_state; }
    bool boolean(bool) override { return !at_state; }
    bool number_integer(number_integer_t) override { return !at_state; }
    bool number_unsigned(number_unsigned_t) override { return !at_state; }
    bool number_float(number_float_t, const string_t&) override { return !at_state; }
    bool string(string_t& value) override {
      if (!at_state) return true;
      state = value;
      return false;  // found: the rest is not read
    }
    bool binary(binary_t&) override { return !at_state; }
    bool start_object(std::size_t) override {
      ++depth;
      return !at_state;
    }
    bool key(string_t& name) override {
      at_state = depth == 1 && name == "state";
      return true;
    }
    bool end_object() override {
      --depth;
      return true;
    }
    bool start_array(std::size_t) override { return !at_state; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } reader;
  Json::sax_parse(body, &reader);
  return reader.state;
}

void wait_success(const ServiceProcess& s, const std::string& task_id) {
  httplib::Client cli("127.0.0.1", s.port);
  for (;;) {
    auto r = cli.Get("/api/v1/tasks/" + task_id);
    if (r && r->status == 200) {
      const std::string state = state_of(r->body);
      if (state == "SUCCESS") return;
      if (state == "FAILURE" || state.empty()) {
        std::fprintf(stderr, "batch failed: %s\n", r->body.c_str());
        std::exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The time of the batches run through HTTP; `last_task` (if given) gets the
// id of the last batch.
double http_seconds(const ServiceProcess& s, const std::vector<std::string>& docs, int batches,
                    std::string* last_task = nullptr) {
  const std::size_t per = docs.size() / static_cast<std::size_t>(batches);
  std::vector<std::vector<norvex::FileItem>> parts;
  for (int b = 0; b < batches; ++b) parts.push_back(items(docs, b * per, per));
  std::vector<std::string> ids(static_cast<std::size_t>(batches));
  const auto t = Clock::now();
  // Each batch has a client of its own that submits it and watches it, as
  // four users would (watched one after the other, each finished batch's
  // answer, which holds every report, would wait for the ones before it).
  std::vector<std::thread> clients;
  for (int b = 0; b < batches; ++b) {
    clients.emplace_back([&, b] {
      ids[static_cast<std::size_t>(b)] = submit(s, parts[b]);
      wait_success(s, ids[static_cast<std::size_t>(b)]);
    });
  }
  for (std::thread& c : clients) c.join();
  const double seconds = seconds_since(t);
  if (last_task != nullptr) *last_task = ids.back();
  return seconds;
}

// What HTTP itself costs a batch, without the batch: the same upload sent to
// a route that reads the whole body and answers at once (the single-file
// upload, which finds no "file" field), and the status answer of a finished
// batch fetched again.
double http_upload_seconds(const ServiceProcess& s, const std::vector<std::string>& docs) {
  httplib::Client cli("127.0.0.1", s.port);
  const auto form = batch_form(items(docs, 0, docs.size()));
  const auto t = Clock::now();
  auto r = cli.Post("/api/v1/upload", form);
  const double seconds = seconds_since(t);
  if (!r || r->status != 422) {
    std::fprintf(stderr, "the upload alone was not refused as expected\n");
    std::exit(1);
  }
  return seconds;
}

double http_status_seconds(const ServiceProcess& s, const std::string& task_id,
                           std::size_t* bytes) {
  httplib::Client cli("127.0.0.1", s.port);
  const auto t = Clock::now();
  auto r = cli.Get("/api/v1/tasks/" + task_id);
  const double seconds = seconds_since(t);
  if (!r || r->status != 200 || state_of(r->body) != "SUCCESS") {
    std::fprintf(stderr, "the finished batch's status was not found\n");
    std::exit(1);
  }
  *bytes = r->body.size();
  return seconds;
}

std::uint64_t peak_rss_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Removes the run's folder, or keeps it (and says where) when
// NORVEX_BENCH_KEEP is set.
void remove_or_keep(FILE* out, const fs::path& tmp) {
  if (std::getenv("NORVEX_BENCH_KEEP") != nullptr) {
    std::fprintf(out, "kept %s\n", tmp.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

}  // namespace

int main(int argc, char** argv) {
  bool memory = false;
  int n = 200;
  int profile = 0;
  bool profile_reference = false;
  int profile_workers = 1;
  int profile_batches = 0;  // none given: one per worker
  int profile_http = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--memory") memory = true;
    if (a == "--docs" && i + 1 < argc) n = std::atoi(argv[++i]);
    if (a == "--workers" && i + 1 < argc) profile_workers = std::max(1, std::atoi(argv[++i]));
    if (a == "--batches" && i + 1 < argc) profile_batches = std::max(1, std::atoi(argv[++i]));
    if (a == "--profile-http" && i + 1 < argc) profile_http = std::atoi(argv[++i]);
    if ((a == "--profile" || a == "--profile-reference") && i + 1 < argc) {
      profile_reference = a == "--profile-reference";
      profile = std::atoi(argv[++i]);
    }
  }
  // The batch prints a line per document: keep standard output for the figures.
  FILE* out = fdopen(dup(fileno(stdout)), "w");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  const fs::path tmp = fs::temp_directory_path() / ("norvex-bench-" + norvex::uuid4());
  // The logs of this run go with the rest of it (a run logs about 100 MB).
  norvex::configure_logging(norvex::LogSettings{tmp / "logs", /*console=*/false});
  fs::create_directories(tmp / "direct");
  fs::create_directories(tmp / "service");

  std::vector<std::string> docs;
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    docs.push_back(make_pdf(i, 5));
    bytes += docs.back().size();
  }
  std::fprintf(out, "%d documents of 5 pages with a ruled table each, %.1f kB on average\n", n,
               bytes / 1024.0 / n);

  if (profile_http > 0) {
    const ServiceProcess svc = start_service(tmp / "service", 0);
    const int batches = profile_batches > 0 ? profile_batches : 1;
    (void)http_seconds(svc, docs, batches);  // warms the service's workers
    std::fprintf(out, "service %d\n", static_cast<int>(svc.pid));
    std::fflush(out);
    double total = 0;
    for (int i = 0; i < profile_http; ++i) total += http_seconds(svc, docs, batches);
    std::fprintf(out, "through HTTP, %d batch(es): %.3f ms/doc\n", batches,
                 total * 1000 / (profile_http * n));
    stop_service_process(svc);
    remove_or_keep(out, tmp);
    return 0;
  }
  if (profile > 0) {
    const int w = profile_workers;
    const auto runner = profile_reference ? nullptr : warm_runner(docs, w, tmp / "profile");
    double total = 0;
    for (int i = 0; i < profile; ++i) {
      total += profile_reference
                   ? mupdf_seconds(docs, w)
                   : runner_seconds(*runner, docs, profile_batches > 0 ? profile_batches : w,
                                    tmp / "profile");
    }
    std::fprintf(out, "%s, %d thread(s): %.3f ms/doc\n",
                 profile_reference ? "plain MuPDF" : "batch run", w, total * 1000 / (profile * n));
    remove_or_keep(out, tmp);
    return 0;
  }

  // Runners whose threads are warm, as the service's are.
  const auto one_worker = warm_runner(docs, 1, tmp / "warm1");
  const auto four_workers = warm_runner(docs, 4, tmp / "warm4");

  // Each figure is measured once per round, the rounds one after the other,
  // so that the reference and the batch run meet the machine in the same
  // state; the best of the rounds is printed, and each ratio also as the
  // median of the rounds' own ratios.
  constexpr int kRounds = 9;
  const ServiceProcess svc = start_service(tmp / "service", 0);
  struct Round {
    double ref1, ref4;
    double one_batch1, batches1;  // one worker: one batch of 200, four of 50
    double one_batch4, batches4;  // four workers
    double http_one_batch, http_batches;
    double http_upload, http_status;  // HTTP alone: the upload, a finished batch's answer
  };
  std::size_t status_bytes = 0;
  std::vector<Round> rounds;
  for (int r = 0; r < kRounds; ++r) {
    Round x{};
    x.ref1 = mupdf_seconds(docs, 1);
    x.one_batch1 = runner_seconds(*one_worker, docs, 1, tmp / "direct1");
    x.batches1 = runner_seconds(*one_worker, docs, 4, tmp / "direct1");
    x.ref4 = mupdf_seconds(docs, 4);
    x.one_batch4 = runner_seconds(*four_workers, docs, 1, tmp / "direct4");
    x.batches4 = runner_seconds(*four_workers, docs, 4, tmp / "direct4");
    std::string task;
    x.http_one_batch = http_seconds(svc, docs, 1, &task);
    x.http_batches = http_seconds(svc, docs, 4);
    x.http_upload = http_upload_seconds(svc, docs);
    x.http_status = http_status_seconds(svc, task, &status_bytes);
    rounds.push_back(x);
  }
  auto best = [&](double Round::*field) {
    double b = rounds.front().*field;
    for (const Round& x : rounds) b = std::min(b, x.*field);
    return b;
  };
  auto median_ratio = [&](double Round::*num, double Round::*den) {
    std::vector<double> v;
    for (const Round& x : rounds) v.push_back(x.*num / x.*den);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::fprintf(out, "\nbest of %d rounds, documents per second:\n", kRounds);
  std::fprintf(out, "plain MuPDF text extraction:      1 thread  %7.1f   4 threads %7.1f\n",
               n / best(&Round::ref1), n / best(&Round::ref4));
  std::fprintf(out, "batch run, one batch of %d:      1 worker  %7.1f   4 workers %7.1f\n", n,
               n / best(&Round::one_batch1), n / best(&Round::one_batch4));
  std::fprintf(out, "batch run, 4 batches of %d:       1 worker  %7.1f   4 workers %7.1f\n", n / 4,
               n / best(&Round::batches1), n / best(&Round::batches4));
  std::fprintf(out, "through HTTP (4 workers):         one batch %7.1f   4 batches %7.1f\n",
               n / best(&Round::http_one_batch), n / best(&Round::http_batches));

  std::fprintf(out,
               "\nratios (lower is better; target within 1.5x of MuPDF with the same threads),\n"
               "best against best and the median of the rounds:\n");
  auto ratio = [&](const char* what, double Round::*num, double Round::*den) {
    std::fprintf(out, "  %-40s: %.2fx  (median %.2fx)\n", what, best(num) / best(den),
                 median_ratio(num, den));
  };
  ratio("direct, one batch, 1 worker / 1 thread", &Round::one_batch1, &Round::ref1);
  ratio("direct, 4 batches, 1 worker / 1 thread", &Round::batches1, &Round::ref1);
  ratio("direct, one batch, 4 workers / 4 threads", &Round::one_batch4, &Round::ref4);
  ratio("direct, 4 batches, 4 workers / 4 threads", &Round::batches4, &Round::ref4);
  ratio("HTTP, one batch, 4 workers / 4 threads", &Round::http_one_batch, &Round::ref4);
  ratio("HTTP, 4 batches, 4 workers / 4 threads", &Round::http_batches, &Round::ref4);
  std::fprintf(out,
               "speed-up of 4 workers over 1 (target at least 3x): 4 batches %.2fx (median "
               "%.2fx), one batch %.2fx (median %.2fx); MuPDF %.2fx\n",
               best(&Round::batches1) / best(&Round::batches4),
               median_ratio(&Round::batches1, &Round::batches4),
               best(&Round::one_batch1) / best(&Round::one_batch4),
               median_ratio(&Round::one_batch1, &Round::one_batch4),
               best(&Round::ref1) / best(&Round::ref4));

  std::fprintf(out,
               "HTTP alone, as a share of plain MuPDF's time on 4 threads (best of the rounds):\n"
               "  the upload of %d files, read and answered at once: %6.2f ms  %.2fx\n"
               "  the finished batch's status answer (%.2f MB):     %6.2f ms  %.2fx\n",
               n, best(&Round::http_upload) * 1000, best(&Round::http_upload) / best(&Round::ref4),
               status_bytes / double(1 << 20), best(&Round::http_status) * 1000,
               best(&Round::http_status) / best(&Round::ref4));

  std::fprintf(out, "\n");
  print_breakdown(out, docs, tmp / "breakdown", best(&Round::ref1) * 1000 / n);

  stop_service_process(svc);

  if (memory) {
    // A fresh service, so that its peak is this batch's.
    fs::create_directories(tmp / "memory");
    const ServiceProcess mem = start_service(tmp / "memory", 1);
    std::vector<std::string> big;
    std::size_t input = 0;
    for (int i = 0; i < 500; ++i) {
      big.push_back(make_pdf(i, 5, (1u << 20) - 14000));
      input += big.back().size();
    }
    const std::uint64_t before = peak_rss_bytes(mem.pid);
    const double t = http_seconds(mem, big, 1);
    const std::uint64_t peak = peak_rss_bytes(mem.pid);
    std::fprintf(out, "\n500 files of %.2f MB (%.0f MB) through HTTP in %.1f s\n",
                 input / 500.0 / (1 << 20), input / double(1 << 20), t);
    std::fprintf(out,
                 "  service peak resident memory %.0f MB (%.0f MB before): %.2fx the input "
                 "(target under 2.5x)\n",
                 peak / double(1 << 20), before / double(1 << 20), peak / double(input));
    stop_service_process(mem);
  }
  remove_or_keep(out, tmp);
  return 0;
}
