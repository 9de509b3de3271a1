// libFuzzer entry: the MIME walk of a message source, its line-based
// fallback and the RFC 2047 file name decoder.
#include <cstddef>
#include <cstdint>

#include "core/text.h"
#include "fuzz_support.h"
#include "sync/mime.h"

// Parses the input as a whole message, then repeats the work through the path that must have
// produced the result, walk or fallback, and compares. The splitters and the name decoder then run
// on the same bytes whichever path was taken.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mq::fuzzing::Check;
  mq::fuzzing::QuietLog();
  std::string_view raw = mq::fuzzing::AsText(data, size);
  mq::sync::ParsedBody body = mq::sync::parseEmailBody(raw);
  // The cap bounds both lists together, not each one alone.
  Check(body.InlineImages.size() + body.Files.size() <= mq::sync::kMaxMimeParts, "part cap");
  auto walk = mq::sync::parseEmailBodyWithMessage(raw);
  if (walk) {
    Check(walk->Text == body.Text && walk->HTML == body.HTML, "walk result is the result");
    Check(walk->Files.size() == body.Files.size(), "walk files are the files");
  } else {
    mq::sync::ManualBody manual = mq::sync::manualWalkPart(raw);
    Check(manual.Text == body.Text && manual.HTML == body.HTML, "fallback result is the result");
    Check(body.Files.empty() && body.InlineImages.empty(), "fallback keeps texts only");
  }
  auto [header, rest] = mq::sync::manualSplitPart(raw);
  Check(header.size() + rest.size() <= raw.size(), "split within the source");
  (void)mq::sync::manualSplitMultipart(rest, "b", 16);
  // substr clamps the length, so a 100-byte or empty input passes whole and a longer one keeps its
  // first 512 bytes.
  std::string name = mq::sync::decodeMIMEFilename(raw.substr(0, 512));
  (void)name;
  return 0;
}
