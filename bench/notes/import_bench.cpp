// The document import through NotesHandler::ImportFiles on SQLite, in
// process behind the session middleware: the multipart body is fed to the
// streaming parser in 64 KiB pieces as the server does (file parts spill to
// a temporary file past 256 KiB), then the handler reads, converts,
// sanitises and stores the file.
//
// BM_ImportCsv: one 20 MiB CSV file of 200,000 rows. BM_ImportXlsx: one
// workbook of about 5 MiB. Target: under 5 s each. Each case reports p50_ms
// (median of its imports), convert_ms (the CSV normaliser or the workbook
// converter alone), sanitize_ms (the note policy on the converted body
// alone) and sanitize_share (sanitize_ms / p50_ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "auth/auth.h"
#include "config/config.h"
#include "core/log.h"
#include "db/schema.h"
#include "http/multipart.h"
#include "notes/handler.h"
#include "notes/sanitize.h"
#include "sheets/csv.h"
#include "sheets/sheets.h"
#include "sheets/zip_builder.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace mq;

const std::string kOwner = "bench@example.test";
constexpr std::string_view kBoundary = "mq-import-bench-0b1d";

struct ImportSite {
  std::filesystem::path dir;
  std::shared_ptr<db::Pool> pool;
  config::Config cfg;
  std::string cookie;
  notes::NotesHandler notes;
  http::Handler import;

  ImportSite() {
    dir = std::filesystem::temp_directory_path() / ("mq-import-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    ::setenv("JWT_SECRET", "0123456789abcdef0123456789abcdef-bench", 1);
    ::setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
    ::setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
    cfg = *config::TryLoad();
    pool = *sqlitedb::Connect((dir / "bench.db").string());
    db::install(pool);
    db::set_engine("sqlite");
    log::set_sink([](std::string_view) {});
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    if (!pool->exec("INSERT INTO users (email) VALUES (?)", {kOwner})) std::abort();
    auto token = auth::IssueSession(kOwner, false, cfg);
    if (!token) std::abort();
    cookie = std::string(auth::kSessionCookie) + "=" + *token;
    import = auth::Auth([this](http::Request& req, http::Response& res) { notes.ImportFiles(req, res); }, cfg);
  }
  ~ImportSite() {
    pool->close();
    db::install(nullptr);
    log::set_sink(nullptr);
    std::filesystem::remove_all(dir);
  }

  // One import request of one file; the outcome's kind ("" on a failed request).
  std::string run(const std::string& filename, const std::string& data) {
    http::Request req;
    req.set_method("POST");
    req.set_target("/api/notes/import");
    req.set_header("Host", "127.0.0.1:5174");
    req.set_header("Cookie", cookie);
    req.set_header("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
    http::MultipartLimits limits{.spill_threshold = 256u << 10, .temp_dir = dir, .spill_space = {}};
    auto parser = std::make_unique<http::MultipartParser>(std::string(kBoundary), limits);
    const std::string head = fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"{}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        kBoundary, filename);
    const std::string tail = fmt::format("\r\n--{}--\r\n", kBoundary);
    if (!parser->feed(head)) return "";
    for (size_t at = 0; at < data.size(); at += 64u << 10) {
      if (!parser->feed(std::string_view(data).substr(at, 64u << 10))) return "";
    }
    if (!parser->feed(tail)) return "";
    req.set_multipart_parser(std::move(parser));
    http::Response res;
    import(req, res);
    if (res.status() != 200) return "";
    auto v = json::parse_first(res.body());
    if (!v) return "";
    return (*v)["outcomes"][0].value("kind", "") + (*v)["outcomes"][0].value("error", "");
  }
};

ImportSite& importSite() {
  static ImportSite s;
  return s;
}

std::string csvFile() {
  // 200,000 rows of about 105 bytes: 20 MiB, with quoted fields.
  std::string out;
  out.reserve(21u << 20);
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    out += fmt::format("{},\"Customer {:06}\",{}.{:02},\"Street {}, Town {}\",{},note {:x}{:x},\"ref {:08x}-{:08x}\"\r\n",
                       i, rng() % 1000000, rng() % 100000, rng() % 100, rng() % 500, rng() % 90,
                       rng() % 3 == 0 ? "yes" : "no", rng(), rng(), rng(), rng());
  }
  return out;
}

std::string xlsxFile() {
  // Inline strings and numbers that compress poorly: about 5 MiB zipped.
  std::mt19937 rng(11);
  std::string rows;
  for (int r = 1; r <= 90000; ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    for (int c = 0; c < 6; ++c) {
      if (c % 2 == 0) {
        rows += fmt::format("<c t=\"inlineStr\"><is><t>{:x}{:x}</t></is></c>", rng(), rng());
      } else {
        rows += fmt::format("<c><v>{}.{}</v></c>", rng() % 1000000, rng() % 1000);
      }
    }
    rows += "</row>";
  }
  return sheets::testing::MakeXlsx({{"Data", sheets::testing::SheetXml(rows)}});
}

template <class Convert>
void runImport(benchmark::State& state, const std::string& name, const std::string& data, const std::string& kind,
               Convert convert) {
  auto c0 = std::chrono::steady_clock::now();
  const std::string body = convert(data);
  const double conv = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
  ImportSite& s = importSite();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const std::string got = s.run(name, data);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (got != kind) state.SkipWithError(("outcome " + got).c_str());
  }
  std::sort(ms.begin(), ms.end());
  const double p50 = ms.empty() ? 0 : ms[ms.size() / 2];
  auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(notes::sanitizeNoteBody(body, kind));
  const double san = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  state.counters["p50_ms"] = p50;
  state.counters["convert_ms"] = conv;
  state.counters["sanitize_ms"] = san;
  state.counters["sanitize_share"] = p50 > 0 ? san / p50 : 0;
  state.counters["file_bytes"] = double(data.size());
}

void BM_ImportCsv(benchmark::State& state) {
  static const std::string data = csvFile();
  runImport(state, "customers.csv", data, "sheet", [](const std::string& d) { return *sheets::normalizeCsv(d); });
}

void BM_ImportXlsx(benchmark::State& state) {
  static const std::string data = xlsxFile();
  runImport(state, "data.xlsx", data, "sheet", [](const std::string& d) { return *sheets::XlsxToCsv(d); });
}

BENCHMARK(BM_ImportCsv)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportXlsx)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
