// libFuzzer entry: folder names — the modified UTF-7 codec, INBOX
// normalisation and the label slug of a folder.
#include <cstddef>
#include <cstdint>

#include "core/text.h"
#include "fuzz_support.h"
#include "imap/mailbox_name.h"
#include "sync/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mq::fuzzing::Check;
  std::string_view name = mq::fuzzing::AsText(data, size);

  std::string wire = mq::imap::encode_mailbox_name(name);
  for (char c : wire) Check(c >= 0x20 && c <= 0x7e, "encoded name is printable ASCII");
  std::string back = mq::imap::decode_mailbox_name(wire);
  // "INBOX" is one name in any letter case.
  std::string want = mq::imap::normalize_inbox(name);
  if (mq::text::is_valid_utf8(want)) Check(back == want, "UTF-8 round trip");
  else Check(mq::text::is_valid_utf8(back), "invalid bytes come back as U+FFFD");
  (void)mq::imap::decode_mailbox_name(name);

  std::string slug = mq::sync::mailboxSlug(name);
  Check(!slug.empty(), "slug not empty");
  for (char c : slug) Check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "slug alphabet");
  (void)mq::sync::parentMailboxSlug(name);
  (void)mq::sync::underTrashMailbox(name);
  return 0;
}
