// libFuzzer entry: the scan of the IMAP server's byte stream (line and
// literal limits, response counting). The first line of the input steers
// where the rest is cut; the scan must come out the same whatever the cuts.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "imap/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mq::fuzzing::Check;
  auto [cuts, stream] = mq::fuzzing::SplitFirstLine(mq::fuzzing::AsText(data, size));
  mq::imap::Limits limits;
  limits.max_literal = 4096;
  limits.max_line = 2048;
  limits.max_responses = 64;
  mq::imap::detail::Scanner whole(limits);
  mq::imap::detail::Scanner pieces(limits);
  whole.begin_command();
  pieces.begin_command();
  bool whole_ok = whole.feed(stream);
  bool pieces_ok = true;
  for (std::string_view piece : mq::fuzzing::Pieces(cuts, stream)) {
    if (!(pieces_ok = pieces.feed(piece))) break;
  }
  Check(whole_ok == pieces_ok, "same verdict whatever the cuts");
  Check(whole.error() == pieces.error(), "same error whatever the cuts");
  if (whole_ok) {
    Check(whole.responses() == pieces.responses(), "same response count");
    Check(whole.last_line() == pieces.last_line(), "same last line");
    Check(whole.saw_update() == pieces.saw_update(), "same update flag");
    Check(whole.responses() <= limits.max_responses, "response limit");
  } else {
    Check(!whole.error().empty(), "a refusal says why");
  }
  Check(whole.last_line().size() <= 1000, "last line kept short");
  return 0;
}
