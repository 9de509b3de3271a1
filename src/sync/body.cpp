/*
 * Turns a message id, or a UID on a caller's connection, into the raw source held by the IMAP
 * server. On demand, the id is resolved through message_mailboxes to mailbox and UID, the mailbox
 * is examined on a fresh connection and fetch_source reads it; fetchFullMessage skips those steps.
 * Both body fetchers pass the source through parseEmailBody to store_parsed, which writes texts
 * and parts under the message's lock. Process-wide state is the rescoring hook, guarded by its own
 * mutex, and the set of ids ShouldRefetchEmptyBody has seen.
 */
#include "sync/body.h"


#include <gmime/gmime.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "db/db.h"
#include "mail/attachments.h"
#include "mail/messages.h"
#include "mime/gmime.h"
#include "sync/conn_cache.h"
#include "sync/mime.h"
#include "sync/spam_sync.h"
#include "sync/sync.h"

namespace mq::sync {

using namespace mq::text;

namespace {

std::shared_mutex hook_mu;
// The function-local static is built at first use, so installing the hook does not depend on the
// initialisation order of other globals. The reference may be touched only while hook_mu is held.
RescoreSpamHook& hook_slot() {
  static RescoreSpamHook hook;
  return hook;
}

struct Mapping {
  std::string mailbox;
  uint32_t uid = 0;
};

// The usable mapping rows of a message in creation order.
Result<std::vector<Mapping>> mappings(const std::string& email, int64_t messageID) {
  auto rows = db::current()->query(
      "SELECT mailbox, uid FROM message_mailboxes WHERE email = ? AND message_id = ? ORDER BY id", {email, messageID});
  if (!rows) return wrap(rows.error(), "lookup message_mailboxes");
  std::vector<Mapping> out;
  for (const db::Row& row : rows->rows) {
    std::string mailbox;
    int64_t uid = 0;
    if (auto s = row.scan(mailbox, uid); !s) return wrap(s.error(), "scan message_mailboxes");
    // Unusable rows are skipped, not reported, so the result can be empty although rows exist. The
    // range check keeps the cast below lossless: 4294967296 would otherwise become UID 0.
    if (mailbox.empty() || uid <= 0 || uid > UINT32_MAX) continue;
    out.push_back({std::move(mailbox), static_cast<uint32_t>(uid)});
  }
  return out;
}

// BODY.PEEK[] (or [HEADER]) of one UID; "" when the server sent nothing.
Result<std::string> fetch_source(imap::Client& client, uint32_t uid, bool header_only) {
  auto set = imap::NumSet::of({uid});
  if (!set) return fail(set.error());
  imap::FetchItems items;
  items.uid = true;
  items.body = !header_only;
  items.header = header_only;
  std::string source;
  auto s = client.uid_fetch(*set, items, [&](imap::Message&& m) {
    // A server may send FETCH data nobody asked for, so a message with another UID is ignored; one
    // without a UID (0) is accepted.
    if (m.uid != 0 && m.uid != uid) return;
    auto& part = header_only ? m.header : m.body;
    // The first non-empty part wins; a later reply for the same UID cannot overwrite it.
    if (part && source.empty()) source = std::move(*part);
  });
  if (!s) return fail(s.error());
  return source;
}

struct StoreCounts {
  size_t inline_images = 0;
  size_t files = 0;
};

// Stores a parsed source; `p` is the log prefix after the address
// ("" or "fetchFullMessage ").
void store_parsed(const std::string& email, int64_t id, const ParsedBody& parsed, std::string_view p) {
  // Held until the function returns, so the "already stored?" checks and the inserts form one step
  // against another fetch of the same message. Without a stop token the wait cannot be cut short.
  auto guard = LockMessageBody(email, id);
  if (auto s = mail::SetMessageBody(email, id, parsed.Text, parsed.HTML); !s)
    log::printf("[sync] {}: {}SetMessageBody({}) error: {}", email, p, id, s.error().message());

  bool has_any = false;
  if (!parsed.InlineImages.empty()) {
    has_any = true;
    auto has = mail::HasInlineAttachments(id);
    // A failed lookup is treated like "none stored", so the images are inserted in that case too.
    if (!has || !*has) {
      for (const InlineImage& img : parsed.InlineImages) {
        if (auto r = mail::InsertAttachment(email, id, img.Filename, img.ContentType, img.ContentID, img.Data); !r)
          log::printf("[sync] {}: {}InsertAttachment({}, cid={}) error: {}", email, p, id, img.ContentID,
                      r.error().message());
      }
      log::printf("[sync] {}: {}stored {} inline images for message {}", email, p, parsed.InlineImages.size(), id);
    }
  }
  if (!parsed.Files.empty()) {
    has_any = true;
    // Checked apart from the inline images: a message that already has those still gets its files.
    auto has = mail::HasFileAttachments(id);
    if (!has || !*has) {
      for (const FileAttachment& f : parsed.Files) {
        if (auto r = mail::InsertAttachment(email, id, f.Filename, f.ContentType, f.ContentID, f.Data); !r)
          log::printf("[sync] {}: {}InsertAttachment({}, file={}) error: {}", email, p, id, f.Filename,
                      r.error().message());
      }
      log::printf("[sync] {}: {}stored {} file attachments for message {}", email, p, parsed.Files.size(), id);
    }
  }
  // Depends on what the parser found, not on what was inserted, so fetching again also sets the
  // flag when the parts were already there. It is not cleared here when nothing was found.
  if (has_any) {
    if (auto s = mail::SetHasAttachments(id, true); !s)
      log::printf("[sync] {}: {}SetHasAttachments({}) error: {}", email, p, id, s.error().message());
  }
}

// Joins the lines of a folded header value with single spaces, dropping blank ones: "Hello\n
// world" becomes "Hello world".
std::string unfold(std::string_view v) {
  std::string out;
  for (const std::string& line : split(v, '\n')) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

}  // namespace

std::optional<KeyedLocks::Guard> LockMessageBody(const std::string& email, int64_t messageID, std::stop_token stop) {
  // The one per-message lock, shared with spam rescoring and the spam
  // feedback endpoints.
  return LockMessage(email, messageID, stop);
}

void SetRescoreSpamHook(RescoreSpamHook hook) {
  std::unique_lock lock(hook_mu);
  hook_slot() = std::move(hook);
}

bool ShouldRefetchEmptyBody(int64_t messageID) {
  static std::mutex mu;
  static std::unordered_set<int64_t> asked;
  std::lock_guard lock(mu);
  // insert reports whether the id was new, so test and mark are one step: of two threads asking at
  // once, one gets true. Ids stay in the set until the process ends.
  return asked.insert(messageID).second;
}

std::string rawHeaderBlock(std::string_view raw) {
  // "A: 1\r\nB: 2\r\n\r\ntext" gives "A: 1\r\nB: 2": the line break ending the last header is cut
  // off as well. The bare "\n\n" is tried only when the CRLF form occurs nowhere in the source.
  if (size_t i = raw.find("\r\n\r\n"); i != std::string_view::npos) return std::string(raw.substr(0, i));
  if (size_t i = raw.find("\n\n"); i != std::string_view::npos) return std::string(raw.substr(0, i));
  return std::string(raw);
}

std::pair<std::string, std::string> parsedFromAndSubject(std::string_view raw) {
  // Only the header block is read: GMime need not walk a large body.
  std::string head = rawHeaderBlock(raw);
  // An oversized block is not parsed at all; the caller gets two empty texts, the same as for an
  // unreadable one.
  if (head.size() > kMaxMimeHeaderBlock) return {};
  // rawHeaderBlock removed the blank line; the parser needs it back to see where the headers end.
  head += "\r\n\r\n";
  mime::ensure_gmime();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(head.data(), head.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  // The message is an object of its own, so the parser and stream references can be dropped before
  // it is read.
  g_object_unref(parser);
  g_object_unref(stream);
  if (msg == nullptr) return {};
  std::string from, subject;
  if (InternetAddressList* list = g_mime_message_get_from(msg); list != nullptr && internet_address_list_length(list) > 0) {
    InternetAddress* a = internet_address_list_get_address(list, 0);
    // The first From entry can also be a group, which has no address of its own; the address then
    // stays empty.
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      if (addr != nullptr) from = addr;
    }
  }
  if (GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(msg))) {
    if (GMimeHeader* h = g_mime_header_list_get_header(headers, "Subject")) {
      // The raw value is taken because the decoded one would lose the encoded words; it still has
      // its folding, which unfold removes.
      const char* v = g_mime_header_get_raw_value(h);
      if (v != nullptr) subject = unfold(v);
    }
  }
  // Released last: the address and header pointers above belong to the message, and their text has
  // been copied by now.
  g_object_unref(msg);
  return {std::move(from), std::move(subject)};
}

Result<BodyTexts> FetchMessageBody(const std::string& email, const std::string& password, const config::Config& cfg,
                                   int64_t messageID) {
  // Looked up before connecting, so a message without a usable mapping costs no connection.
  auto maps = mappings(email, messageID);
  if (!maps) return fail(maps.error());
  if (maps->empty()) return fail("no IMAP mailbox mapping for message " + std::to_string(messageID));
  std::string source;
  auto done = WithConnection(email, password, cfg, [&](imap::Client& client) -> Status {
    Error last;
    for (const Mapping& m : *maps) {
      if (auto sel = client.examine(m.mailbox); !sel) {
        last = sel.error().wrap("select " + m.mailbox);
        // On a dead connection the remaining mappings could only fail too, so the loop ends; after
        // other errors the next mapping may still hold the message.
        if (ConnectionDead(last)) break;
        continue;
      }
      auto got = fetch_source(client, m.uid, false);
      if (!got) {
        last = got.error().wrap("uid fetch " + m.mailbox + "/" + std::to_string(m.uid));
        if (ConnectionDead(last)) break;
        continue;
      }
      if (got->empty()) {
        last = Error("empty RFC822 source for uid=" + std::to_string(m.uid) + " in " + m.mailbox);
        continue;
      }
      source = std::move(*got);
      return ok();
    }
    // The mapping list is not empty here and each failed pass sets `last`, so this is the error of
    // the last mapping tried.
    return fail(last);
  });
  if (!done) return fail(done.error());

  // Parsing and database work start only after WithConnection has returned, so they do not keep
  // the IMAP session waiting.
  ParsedBody parsed = parseEmailBody(source);
  store_parsed(email, messageID, parsed, "");
  log::printf("[sync] {}: fetched body for message {} text={} html={} inline={} files={}", email, messageID,
              parsed.Text.size(), parsed.HTML.size(), parsed.InlineImages.size(), parsed.Files.size());
  return BodyTexts{std::move(parsed.Text), std::move(parsed.HTML)};
}

void fetchFullMessage(const std::string& email, imap::Client& client, const std::string& mailbox, uint32_t uid,
                      int64_t messageID) {
  auto got = fetch_source(client, uid, false);
  if (!got) {
    log::printf("[sync] {}: fetchFullMessage UidFetch error uid={}: {}", email, uid, got.error().message());
    return;
  }
  if (got->empty()) {
    log::printf("[sync] {}: fetchFullMessage empty source uid={}", email, uid);
    return;
  }
  const std::string& source = *got;
  ParsedBody parsed = parseEmailBody(source);
  store_parsed(email, messageID, parsed, "fetchFullMessage ");

  // Reached even if storing the body failed, since store_parsed only logs. The same block is later
  // handed to the hook.
  std::string headers = rawHeaderBlock(source);
  if (auto s = mail::SetRawHeaders(email, messageID, headers); !s)
    log::printf("[sync] {}: fetchFullMessage SetRawHeaders({}) error: {}", email, messageID, s.error().message());

  auto [from, subject] = parsedFromAndSubject(source);
  // The hook is copied under the shared lock and called after its release, so a slow hook does not
  // block SetRescoreSpamHook. The message lock is free again too, which matters because rescoring
  // uses that same non-re-entrant lock.
  RescoreSpamHook hook;
  {
    std::shared_lock lock(hook_mu);
    hook = hook_slot();
  }
  if (hook) hook(email, messageID, mailbox, from, subject, headers);

  log::printf("[sync] {}: fetchFullMessage cached message {} (uid={}) text={} html={} headers={}", email, messageID,
              uid, parsed.Text.size(), parsed.HTML.size(), headers.size());
}

Result<std::string> FetchMessageHeaders(const std::string& email, const std::string& password,
                                        const config::Config& cfg, int64_t messageID) {
  // One row is read and tried; unlike the body fetch, there is no fallback to another mapping.
  auto rows = db::current()->query(
      "SELECT mailbox, uid FROM message_mailboxes WHERE email = ? AND message_id = ? LIMIT 1", {email, messageID});
  if (!rows) return wrap(rows.error(), "lookup message_mailboxes");
  if (rows->empty()) return fail("no IMAP mailbox mapping for message " + std::to_string(messageID));
  std::string mailbox = rows->rows[0].text(0);
  int64_t uid = rows->rows[0].int64(1);
  if (mailbox.empty() || uid <= 0 || uid > UINT32_MAX)
    return fail("missing mailbox/uid for message " + std::to_string(messageID));

  std::string headers;
  auto done = WithConnection(email, password, cfg, [&](imap::Client& client) -> Status {
    if (auto sel = client.examine(mailbox); !sel) return wrap(sel.error(), "select " + mailbox);
    auto got = fetch_source(client, static_cast<uint32_t>(uid), true);
    if (!got) return wrap(got.error(), "uid fetch headers");
    if (got->empty()) return fail("empty headers for uid=" + std::to_string(uid) + " in " + mailbox);
    headers = std::move(*got);
    return ok();
  });
  if (!done) return fail(done.error());
  return headers;
}

Result<RawMessage> DumpMessageRaw(const std::string& email, const std::string& password, const config::Config& cfg,
                                  int64_t messageID) {
  RawMessage raw;
  auto done = WithConnection(email, password, cfg, [&](imap::Client& client) -> Status {
    // Read inside the connection callback, so a connection failure is reported before a missing
    // mapping. An empty list skips the loop and ends in the final error below.
    auto maps = mappings(email, messageID);
    if (!maps) return fail(maps.error());
    for (const Mapping& m : *maps) {
      if (auto sel = client.examine(m.mailbox); !sel) {
        // Only a dead connection passes its own error on; other select and fetch failures move to
        // the next mapping and end up in the general message after the loop.
        if (ConnectionDead(sel.error())) return fail(sel.error());
        continue;
      }
      auto got = fetch_source(client, m.uid, false);
      if (!got && ConnectionDead(got.error())) return fail(got.error());
      // The order of the tests matters: a failed result holds no value, so empty() may be asked
      // only after `!got`.
      if (!got || got->empty()) continue;
      raw = RawMessage{std::move(*got), m.mailbox, m.uid};
      return ok();
    }
    return fail("no mapping yielded a body for message " + std::to_string(messageID));
  });
  if (!done) return fail(done.error());
  return raw;
}

}  // namespace mq::sync
