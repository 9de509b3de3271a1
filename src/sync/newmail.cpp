/*
 * checkNewMessages runs one pass: last_uid supplies the starting point, a search and a fetch
 * collect the messages, and each goes through store and then, if it is new, through announce.
 * Storing commits before announcing, so an event or push refers to a row that already exists. Two
 * process-wide tables, each under its own mutex, live between passes: the replaceable push
 * callbacks and the count of failed stores per address. That count decides whether the recorded
 * UID stops before a failed message or moves past it.
 */
#include "sync/newmail.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "accounts/settings.h"
#include "accounts/users.h"
#include "apns/apns.h"
#include "core/log.h"
#include "db/db.h"
#include "events/events.h"
#include "fcm/fcm.h"
#include "mail/lists.h"
#include "mail/spam.h"
#include "mail/store.h"
#include "mail/sync_state.h"
#include "sse/relay.h"
#include "sync/body.h"
#include "sync/ingest.h"
#include "sync/sync.h"

namespace mq::sync {

namespace newmail_detail {

std::mutex g_pushers_mu;
std::vector<NewMailPusher> g_pushers;

// Returns a copy, so the callbacks run after the lock is released and a slow push does not block
// SetNewMailPushers. The list is read anew for each message pushed, so a replacement takes effect
// from the next one.
std::vector<NewMailPusher> pushers() {
  std::lock_guard lk(g_pushers_mu);
  if (!g_pushers.empty()) return g_pushers;
  return {[](const std::string& e, const std::string& s, const std::string& f, int64_t id) {
            apns::NotifyNewMail(e, s, f, id);
          },
          [](const std::string& e, const std::string& s, const std::string& f, int64_t id) {
            fcm::NotifyNewMail(e, s, f, id);
          }};
}

// A UID whose store failed, and in how many passes in a row.
struct FailedStore {
  uint32_t uid = 0;
  int passes = 0;
};
std::mutex g_failed_mu;
// One entry per address, holding a single UID; kept in memory only, so a restart begins the count
// again.
std::map<std::string, FailedStore> g_failed;

constexpr int kStoreAttempts = 3;

// Whether the pass may record past `uid`, which failed to store in it.
bool give_up_on(const std::string& email, uint32_t uid) {
  std::lock_guard lk(g_failed_mu);
  FailedStore& f = g_failed[email];
  // A different UID restarts the count. For one UID the calls reach passes 1 and 2, both returning
  // false, then 3, which drops the entry and returns true.
  if (f.uid != uid) f = {uid, 0};
  if (++f.passes < kStoreAttempts) return false;
  g_failed.erase(email);
  return true;
}

void stored_past(const std::string& email, uint32_t uid) {
  std::lock_guard lk(g_failed_mu);
  auto it = g_failed.find(email);
  if (it != g_failed.end() && it->second.uid <= uid) g_failed.erase(it);
}

bool has_flag_exact(const imap::Message& m, std::string_view f) {
  return std::find(m.flags.begin(), m.flags.end(), f) != m.flags.end();
}

void publish(const std::string& email, std::string_view type, const json::Value& v) {
  sse::process_hub().Broadcast(email, std::string(type), v);
}

// Stores one message in a transaction of its own.
Result<IngestResult> store(HeaderIngest& ingest, const imap::Message& m) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto tx = (*pool)->begin();
  if (!tx) return fail(tx.error());
  auto r = ingest.processMessageHeaders(*tx, &m);
  if (!r) return r;
  // A failed commit is reported as a failed store, so the caller skips announce and the UID enters
  // the retry logic.
  if (auto c = tx->commit(); !c) return fail(c.error());
  return r;
}

// new_message, the pushes and the body of a message just stored.
void announce(const std::string& email, imap::Client& client, const imap::Message& m, int64_t id) {
  // The envelope must be present; checkNewMessages skips messages without one before getting here.
  const imap::Envelope& env = *m.envelope;
  events::NewMessage nm;
  nm.ID = id;
  nm.Subject = env.subject;
  if (!env.from.empty()) {
    nm.From = env.from.front().address();
    nm.FromName = env.from.front().name;
  }
  nm.Email = email;
  if (m.internal_date) nm.InternalDate = *m.internal_date;
  nm.IsRead = has_flag_exact(m, "\\Seen");
  nm.IsStarred = has_flag_exact(m, "\\Flagged");
  // These lookups are optional: one that fails leaves its field at the default and the event still
  // goes out.
  if (auto labels = mail::GetMessageLabels(email, id)) nm.Labels = std::move(*labels);
  if (auto score = mail::GetSpamScore(email, id); score && *score) {
    nm.SpamScore = (*score)->Score;
    nm.IsSpam = (*score)->IsSpam;
  }
  if (auto archived = mail::IsMessageArchived(email, id)) nm.IsArchived = *archived;
  publish(email, events::kNewMessage, events::newMessagePayload(nm));

  if (!nm.IsSpam && !nm.IsArchived && !nm.IsRead && accounts::GetUserNotificationsEnabled(email)) {
    std::string subject = env.subject.empty() ? "(no subject)" : env.subject;
    std::string sender = nm.FromName;
    if (sender.empty()) sender = nm.From;
    if (sender.empty()) sender = "New message";
    for (const auto& push : pushers()) push(email, subject, sender, id);
  }
  fetchFullMessage(email, client, "INBOX", m.uid, id);
}

// The last INBOX UID handled; resets the folder first when the server
// numbers it anew.
int64_t last_uid(const std::string& email, const imap::SelectInfo& status) {
  auto st = mail::GetSyncStateForMailbox(email, "INBOX");
  if (st && *st) {
    const auto& row = **st;
    // A missing or zero value on either side cannot be compared, so no reset takes place.
    if (row.UIDValidity.value_or(0) != 0 && status.uid_validity != 0 &&
        *row.UIDValidity != int64_t(status.uid_validity)) {
      log::printf("[sync] {}: INBOX UIDVALIDITY changed ({} -> {}), taking INBOX from UID 1", email,
                  *row.UIDValidity, status.uid_validity);
      if (auto s = mail::ResetMailboxForNewValidity(email, "INBOX", status.uid_validity); !s) {
        log::printf("[sync] {}: reset INBOX for new UIDVALIDITY: {}", email, s.error().message());
        return row.HighestUID;
      }
      return 0;
    }
    return row.HighestUID;
  }
  auto last = accounts::GetLastSyncUID(email);
  return last ? *last : 0;
}

}  // namespace newmail_detail

void SetNewMailPushers(std::vector<NewMailPusher> pushers) {
  std::lock_guard lk(newmail_detail::g_pushers_mu);
  newmail_detail::g_pushers = std::move(pushers);
}

Result<NewMailPass> checkNewMessages(const std::string& email, imap::Client& client,
                                     const imap::SelectInfo& status, std::stop_token stop) {
  using namespace newmail_detail;
  // Held by this local until return, so no other pass of the owner comes between reading the last
  // UID and raising it.
  auto guard = LockIngestion(email, stop);
  if (!guard) return fail("sync stopped");

  NewMailPass pass;
  pass.searched_to = status.uid_next;
  const int64_t lastUID = last_uid(email, status);
  const uint32_t from = static_cast<uint32_t>(std::clamp<int64_t>(lastUID + 1, 1, UINT32_MAX));
  // With lastUID 41 and uid_next 42, from is 42 and there is nothing to search; a uid_next of 0
  // skips this shortcut.
  if (status.uid_next != 0 && from >= status.uid_next) return pass;
  auto found = client.uid_search(imap::Search::uids(imap::NumSet::range(from, status.uid_next)));
  if (!found) return fail(found.error().wrap("uid search"));
  // "n:*" also answers the highest UID when it lies below n.
  std::erase_if(*found, [&](uint32_t u) { return int64_t(u) <= lastUID; });
  if (found->empty()) return pass;
  log::printf("[sync] {}: found {} new messages (lastUID={}, uidNext={})", email, found->size(), lastUID,
              status.uid_next);

  std::vector<uint32_t> kept(found->begin(), found->begin() + std::min(found->size(), kNewMailBatch));
  pass.more = found->size() > kNewMailBatch;
  auto set = imap::NumSet::of(kept);
  if (!set) return fail(set.error().wrap("uid fetch"));
  std::vector<imap::Message> msgs;
  auto fetched = client.uid_fetch(*set, imap::FetchItems::headers(), [&](imap::Message&& m) {
    msgs.push_back(std::move(m));
  });
  if (!fetched) return fail(fetched.error().wrap("uid fetch"));

  HeaderIngest ingest(email, "INBOX");
  // The lowest failed UID, since messages need not arrive in UID order.
  std::optional<uint32_t> first_failed;
  for (const auto& m : msgs) {
    if (!m.envelope) continue;
    ++pass.counted;
    auto r = store(ingest, m);
    if (!r) {
      log::printf("[sync] {}: checkNewMessages processMessageHeaders error uid={}: {}", email, m.uid,
                  r.error().message());
      if (!first_failed || m.uid < *first_failed) first_failed = m.uid;
      continue;
    }
    // A message already stored has been counted but gets no second event or push.
    if (!r->created || r->id <= 0) continue;
    announce(email, client, m, r->id);
  }

  // The UID recorded: the last kept, or the one before the first failed store.
  int64_t record = kept.back();
  if (first_failed) {
    if (give_up_on(email, *first_failed)) {
      log::printf("[sync] {}: giving up on INBOX uid={} after 3 failed stores", email, *first_failed);
    } else {
      // With lastUID 40, kept 41, 42, 43, 45 and a failure at 43, this gives 42. UID 45 is found
      // again next time, but as it is already stored it is not announced twice. If 41 failed,
      // below stays 40 and nothing is recorded.
      int64_t below = lastUID;
      for (uint32_t u : kept)
        if (u < *first_failed) below = std::max<int64_t>(below, u);
      record = below;
    }
  } else {
    stored_past(email, kept.back());
  }
  if (record > lastUID) {
    (void)accounts::UpdateUserSyncUID(email, record);
    (void)mail::UpsertSyncState(email, "INBOX", record, status.uid_validity);
  }

  // The count includes messages that were stored before or failed to store, so these events can
  // follow a pass without any new_message.
  if (pass.counted > 0) {
    publish(email, events::kLabelsChanged, events::labelsChangedBatchEnd(email));
    publish(email, events::kSyncProgress, events::syncProgressPayload(pass.counted, email));
  }
  return pass;
}

}  // namespace mq::sync
