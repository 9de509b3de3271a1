// libFuzzer entry: the streaming multipart/form-data parser. The first line
// of the input is the Content-Type; the second steers where the body (the
// rest) is cut. Fed in pieces, the parser must reach the same form (or the
// same error) as fed in one piece, under limits small enough to be hit.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "http/multipart.h"

namespace mq::fuzzing::multipart {

mq::http::MultipartLimits SmallLimits() {
  mq::http::MultipartLimits l;
  l.memory_limit = 16u << 10;
  l.max_parts = 24;
  l.max_part_header = 1024;
  l.max_value = 4096;
  l.spill_threshold = 2048;  // larger files go to temporary files
  return l;
}

void SameForm(const mq::http::MultipartForm& a, const mq::http::MultipartForm& b) {
  Check(a.fields == b.fields, "same fields whatever the cuts");
  Check(a.all_files.size() == b.all_files.size(), "same file count whatever the cuts");
  for (size_t i = 0; i < a.all_files.size(); ++i) {
    const auto& fa = a.all_files[i];
    const auto& fb = b.all_files[i];
    Check(fa.field == fb.field && fa.filename == fb.filename && fa.content_type == fb.content_type,
          "same file names whatever the cuts");
    Check(fa.size == fb.size, "same file size whatever the cuts");
    auto da = fa.read();
    auto db = fb.read();
    Check(da.has_value() && db.has_value(), "a kept file reads");
    Check(*da == *db && da->size() == fa.size, "same file bytes whatever the cuts");
    Check(fa.filename.find('/') == std::string::npos && fa.filename.find('\\') == std::string::npos,
          "file name is a base name");
  }
}

}  // namespace mq::fuzzing::multipart

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mq::fuzzing::multipart;
  using mq::fuzzing::Check;
  auto [content_type, rest] = mq::fuzzing::SplitFirstLine(mq::fuzzing::AsText(data, size));
  auto [cuts, body] = mq::fuzzing::SplitFirstLine(rest);
  (void)mq::http::parse_header_params(content_type);
  std::optional<std::string> boundary = mq::http::multipart_boundary(content_type);
  if (!boundary) {
    Check(!mq::http::parse_multipart(content_type, body, SmallLimits()).has_value(),
          "no boundary, no form");
    return 0;
  }
  auto whole = mq::http::parse_multipart(content_type, body, SmallLimits());

  mq::http::MultipartParser parser(*boundary, SmallLimits());
  mq::Status fed;
  for (std::string_view piece : mq::fuzzing::Pieces(cuts, body)) {
    fed = parser.feed(piece);
    if (!fed) break;
  }
  mq::Result<mq::http::MultipartForm> pieces = fed ? parser.finish() : mq::Result<mq::http::MultipartForm>(std::unexpected(fed.error()));
  if (whole.has_value() != pieces.has_value() ||
      (!whole && whole.error().message() != pieces.error().message())) {
    std::fprintf(stderr, "whole: %s\npieces: %s\n", whole ? "ok" : whole.error().message().c_str(),
                 pieces ? "ok" : pieces.error().message().c_str());
    Check(false, "same verdict whatever the cuts");
  }
  if (!whole) return 0;
  SameForm(*whole, *pieces);
  Check(parser.check(SmallLimits()).has_value(), "within its own limits");
  return 0;
}
