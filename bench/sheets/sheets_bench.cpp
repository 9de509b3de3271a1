// A workbook of 100,000 rows × 10 columns (numbers, decimals under a
// thousands format, dates, 10,000 distinct shared strings, inline strings).
//
// BM_XlsxToCsv converts its first sheet to CSV; BM_UnzipParse only inflates
// and tokenises the same parts (workbook, relationships, shared strings,
// styles, the sheet), in the same run, as the floor to compare with. The
// target is BM_XlsxToCsv within twice BM_UnzipParse.
// BM_SheetPreview100 renders the 100-row preview of the stored sheet body
// ("xlsx:b64:" + Base64); the target is under 300 ms.
//
// Each case reports p50_ms: the median of its single calls.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/crypto.h"
#include "sheets/sheets.h"
#include "sheets/xlsx.h"
#include "sheets/xml.h"
#include "sheets/zip_archive.h"
#include "sheets/zip_builder.h"

namespace {

using namespace mq;
using namespace mq::sheets;

constexpr int kRows = 100000;
constexpr int kStrings = 10000;

const std::string& workbook() {
  static const std::string wb = [] {
    std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    for (int i = 0; i < kStrings; ++i) sst += fmt::format("<si><t>Item {} &amp; co</t></si>", i);
    sst += "</sst>";
    std::string styles =
        "<?xml version=\"1.0\"?><styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/></numFmts>"
        "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"4\"/><xf numFmtId=\"164\"/><xf numFmtId=\"10\"/></cellXfs>"
        "</styleSheet>";
    std::string rows;
    rows.reserve(static_cast<size_t>(kRows) * 420);
    const char* cols = "ABCDEFGHIJ";
    for (int r = 1; r <= kRows; ++r) {
      rows += fmt::format("<row r=\"{}\">", r);
      auto ref = [&](int c) { return fmt::format("{}{}", cols[c], r); };
      rows += fmt::format("<c r=\"{}\"><v>{}</v></c>", ref(0), r);
      rows += fmt::format("<c r=\"{}\" s=\"1\"><v>{}</v></c>", ref(1), r * 12.345);
      rows += fmt::format("<c r=\"{}\" s=\"2\"><v>{}</v></c>", ref(2), 40000 + r % 5000);
      rows += fmt::format("<c r=\"{}\" s=\"3\"><v>{}</v></c>", ref(3), (r % 1000) / 1000.0);
      rows += fmt::format("<c r=\"{}\"><v>{}</v></c>", ref(4), r / 7.0);
      rows += fmt::format("<c r=\"{}\" t=\"s\"><v>{}</v></c>", ref(5), r % kStrings);
      rows += fmt::format("<c r=\"{}\" t=\"s\"><v>{}</v></c>", ref(6), (r * 7) % kStrings);
      rows += fmt::format("<c r=\"{}\" t=\"b\"><v>{}</v></c>", ref(7), r % 2);
      rows += fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>note {}</t></is></c>", ref(8), r);
      rows += fmt::format("<c r=\"{}\" t=\"s\"><v>{}</v></c>", ref(9), (r * 13) % kStrings);
      rows += "</row>";
    }
    return testing::MakeXlsx({{"Data", testing::SheetXml(rows)}}, sst, styles);
  }();
  return wb;
}

// Runs `call` once per iteration and reports the median call as p50_ms.
template <class F>
void timed(benchmark::State& state, F&& call) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}

void BM_XlsxToCsv(benchmark::State& state) {
  const std::string& wb = workbook();
  size_t bytes = 0;
  timed(state, [&] {
    auto csv = XlsxToCsv(wb);
    if (!csv) state.SkipWithError(csv.error().message().c_str());
    else bytes = csv->size();
    benchmark::DoNotOptimize(csv);
  });
  state.counters["csv_mb"] = static_cast<double>(bytes) / 1e6;
}

void BM_UnzipParse(benchmark::State& state) {
  const std::string& wb = workbook();
  const std::string parts[] = {"_rels/.rels",        std::string(kWorkbookPart),
                               std::string(kWorkbookRelsPart), "xl/sharedStrings.xml",
                               "xl/styles.xml",      std::string(kWorksheetsFolder) + "sheet1.xml"};
  timed(state, [&] {
    auto zip = ZipArchive::open(wb);
    if (!zip) {
      state.SkipWithError(zip.error().message().c_str());
      return;
    }
    size_t tokens = 0;
    for (const std::string& p : parts) {
      // Read in pieces, as the converter reads them.
      auto stream = zip->open_stream(p);
      if (!stream) {
        state.SkipWithError(stream.error().message().c_str());
        return;
      }
      ZipStream* s = stream->get();
      xml::Reader r([s](char* buf, size_t n) { return s->read(buf, n); });
      for (;;) {
        xml::Token t = r.next();
        if (t == xml::Token::Eof || t == xml::Token::Error) break;
        ++tokens;
      }
    }
    benchmark::DoNotOptimize(tokens);
  });
}

void BM_SheetPreview100(benchmark::State& state) {
  static const std::string body = std::string(kXlsxBodyPrefix) + crypto::base64_encode(workbook());
  timed(state, [&] {
    auto html = sheetXlsxPreview(body, 100);
    if (!html) state.SkipWithError(html.error().message().c_str());
    benchmark::DoNotOptimize(html);
  });
}

}  // namespace

BENCHMARK(BM_XlsxToCsv)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UnzipParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SheetPreview100)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
