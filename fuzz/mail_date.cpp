// libFuzzer entry: the strict "Date:" reader and the envelope date reader.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "imap/convert.h"
#include "mail/date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = mq::fuzzing::AsText(data, size);
  auto strict = mq::mail::ParseMailDate(text);
  auto envelope = mq::imap::detail::parse_mail_date(text);
  if (strict) {
    // Both readers accept the current form; when the strict one reads a
    // text the envelope reader may still refuse it (obsolete forms), but
    // when both read it they agree on the instant.
    if (envelope && !(*strict == *envelope)) {
      std::fprintf(stderr, "strict %lld, envelope %lld\n", static_cast<long long>(strict->unix_seconds()),
                   static_cast<long long>(envelope->unix_seconds()));
      mq::fuzzing::Check(false, "the two date readers agree");
    }
  }
  return 0;
}
