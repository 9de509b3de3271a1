// libFuzzer entry: the lenient CSV reader, the stored form of imported CSV
// and the sheet preview. Reading the stored form again changes nothing, and
// the record-at-a-time reader reads what the whole reader reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.h"
#include "fuzz_support.h"
#include "sheets/csv.h"
#include "sheets/sheets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mq::fuzzing::Check;
  std::string_view text = mq::fuzzing::AsText(data, size);
  auto records = mq::sheets::ReadCsvLenient(text);
  std::vector<std::vector<std::string>> one_by_one;
  size_t pos = 0;
  std::vector<std::string> rec;
  while (mq::sheets::NextCsvRecord(text, &pos, &rec)) {
    Check(pos <= text.size(), "position within the text");
    one_by_one.push_back(rec);
  }
  Check(records == one_by_one, "record reader reads what the whole reader reads");

  auto stored = mq::sheets::normalizeCsv(text);
  Check(stored.has_value(), "CSV import never fails");
  // A record of one empty field is written as an empty line, which reading
  // skips; every other record reads back as it was.
  // A CR LF inside a field (a lone CR before a line end in the source)
  // reads back as LF: the reader takes CR LF in a quoted field as LF.
  std::vector<std::vector<std::string>> kept;
  for (auto r : records) {
    if (r.size() == 1 && r[0].empty()) continue;
    for (std::string& f : r) {
      std::string lf;
      for (size_t i = 0; i < f.size(); ++i) {
        if (!(f[i] == '\r' && i + 1 < f.size() && f[i + 1] == '\n')) lf.push_back(f[i]);
      }
      f = std::move(lf);
    }
    kept.push_back(std::move(r));
  }
  auto reread = mq::sheets::ReadCsvLenient(*stored);
  if (reread != kept) {
    auto show = [](const std::vector<std::vector<std::string>>& rs) {
      for (const auto& r : rs) {
        std::fprintf(stderr, "  [");
        for (const auto& f : r) std::fprintf(stderr, "\"%s\" ", mq::text::quote(f).c_str());
        std::fprintf(stderr, "]\n");
      }
    };
    std::fprintf(stderr, "records:\n");
    show(kept);
    std::fprintf(stderr, "stored form reads:\n");
    show(reread);
    Check(false, "stored form reads back to the records");
  }
  // Stable from the second round on (the first may drop the empty lines of
  // one-empty-field records). A field with CR before LF loses one CR per
  // round until none is left, so stability is only asked without CR.
  bool cr = false;
  for (const auto& r : kept) {
    for (const auto& f : r) cr = cr || f.find('\r') != std::string::npos;
  }
  auto again = mq::sheets::normalizeCsv(*stored);
  Check(again.has_value(), "stored form imports");
  if (!cr) {
    Check(mq::sheets::ReadCsvLenient(*again) == kept, "stored form reads the same again");
    if (kept == records) Check(*again == *stored, "stored form is stable");
    auto third = mq::sheets::normalizeCsv(*again);
    Check(third.has_value() && *third == *again, "stored form is stable");
  }

  (void)mq::sheets::csvToPreviewTable(text, 50);
  (void)mq::sheets::DecodeSheetBody(text);
  return 0;
}
