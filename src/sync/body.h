// Reading message sources from the IMAP server: the body fetch on demand
// (FetchMessageBody), the fetch right after the new-mail check stored a
// message (fetchFullMessage), the raw header block (FetchMessageHeaders) and
// the raw source (DumpMessageRaw).
//
// Every fetch uses BODY.PEEK, so "\Seen" stays as it is on the server.
//
// Storing a fetched source (both body fetchers): parseEmailBody (mime.h),
// SetMessageBody (also with two empty texts), then the inline images unless
// the message already has linked parts, the file attachments unless it
// already has file attachments, and has_attachments when any part was found.
// The check-and-store runs under the message's body lock (LockMessageBody),
// so two fetches of one message, even at once, store its parts once. Every
// database failure is logged and the remaining steps still run.
//
// Errors of the three fetchers that return one (kinds of the causes kept):
//   "no IMAP mailbox mapping for message <id>"   no usable mapping row
//   "lookup message_mailboxes: ..." / "scan message_mailboxes: ..."
//   "imap connect: ..."
//   "select <mailbox>: ...", "uid fetch <mailbox>/<uid>: ...",
//   "empty RFC822 source for uid=<uid> in <mailbox>"   (FetchMessageBody: the last one)
//   "missing mailbox/uid for message <id>", "uid fetch headers: ...",
//   "empty headers for uid=<uid> in <mailbox>"          (FetchMessageHeaders)
//   "no mapping yielded a body for message <id>"        (DumpMessageRaw)
// Nothing is written before a source was obtained. Any thread; each call
// that connects opens its own connection and logs it out on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "core/keyed_lock.h"
#include "core/result.h"
#include "imap/client.h"

namespace mq::sync {

struct BodyTexts {
  std::string Text;
  std::string HTML;
};

// Fetches the message from its first mapping (in creation order) that gives
// a non-empty source, stores it and returns its two texts.
Result<BodyTexts> FetchMessageBody(const std::string& email, const std::string& password, const config::Config& cfg,
                                   int64_t messageID);

// True the first time it is asked for a message id in this process, false
// every later time. Thread-safe.
bool ShouldRefetchEmptyBody(int64_t messageID);

// On the caller's connection (the mailbox holding `uid` selected): fetches
// the source, stores it and its raw header block, then has the spam score
// recomputed through the rescoring hook. Failures are only logged.
void fetchFullMessage(const std::string& email, imap::Client& client, const std::string& mailbox, uint32_t uid,
                      int64_t messageID);

// The raw header block of one mapping (BODY.PEEK[HEADER]); stores nothing.
Result<std::string> FetchMessageHeaders(const std::string& email, const std::string& password,
                                        const config::Config& cfg, int64_t messageID);

struct RawMessage {
  std::string Source;
  std::string Mailbox;
  uint32_t UID = 0;
};
// The complete source from the first mapping that gives one; stores nothing.
Result<RawMessage> DumpMessageRaw(const std::string& email, const std::string& password, const config::Config& cfg,
                                  int64_t messageID);

// The bare address of the first From entry and the Subject as written
// (unfolded, encoded words kept); two empty texts when the header block
// cannot be read.
std::pair<std::string, std::string> parsedFromAndSubject(std::string_view raw);

// The source up to its first blank line ("\r\n\r\n", else "\n\n"), the blank
// line excluded; the whole source when it has none.
std::string rawHeaderBlock(std::string_view raw);

// The per-message lock held while a fetched body is checked and stored.
// Not re-entrant; empty when `stop` was requested while waiting.
std::optional<KeyedLocks::Guard> LockMessageBody(const std::string& email, int64_t messageID,
                                                 std::stop_token stop = {});

// Rescoring of a message's spam score from its full raw header block, called
// by fetchFullMessage after the body is stored, without the body lock held.
// Process-wide; the default does nothing. Installed once at start-up (before
// any fetch runs) with the spam module's rescoreSpamFromRawHeaders; tests
// install their own. Must be thread-safe.
using RescoreSpamHook = std::function<void(const std::string& email, int64_t messageID, const std::string& mailbox,
                                           const std::string& fromAddress, const std::string& subject,
                                           const std::string& rawHeaderBlock)>;
// nullptr (an empty function) restores the default.
void SetRescoreSpamHook(RescoreSpamHook hook);

}  // namespace mq::sync
