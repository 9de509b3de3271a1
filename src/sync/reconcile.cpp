#include "sync/reconcile.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "accounts/labels.h"
#include "core/log.h"
#include "core/time.h"
#include "db/db.h"
#include "events/events.h"
#include "mail/jobs.h"
#include "mail/store.h"
#include "mail/sync_state.h"
#include "sse/relay.h"
#include "sync/cleanup.h"
#include "sync/imap_ops.h"
#include "sync/names.h"
#include "sync/sync.h"

namespace mq::sync {

namespace reconcile_detail {

void publish(const std::string& email, std::string_view action, const std::vector<int64_t>& ids) {
  sse::process_hub().Broadcast(email, std::string(events::kLabelsChanged),
                               events::labelsChangedIds(action, ids, email));
}

// The server's INBOX UIDs: UID SEARCH UID 1:<UIDNEXT> (1:* without one).
Result<std::vector<uint32_t>> inbox_uids(imap::Client& c, uint32_t uidNext) {
  return c.uid_search(imap::Search::uids(imap::NumSet::range(1, uidNext)));
}

// Whether the stored INBOX UIDs belong to the numbering the server uses now.
// An unknown validity on either side counts as the same; a cursor that
// cannot be read does not.
bool same_numbering(const std::string& email, uint32_t serverValidity, const char* step) {
  auto st = mail::GetSyncStateForMailbox(email, "INBOX");
  if (!st) {
    log::printf("[sync] {}: {}: sync state error: {}", email, step, st.error().message());
    return false;
  }
  if (!*st || (*st)->UIDValidity.value_or(0) == 0 || serverValidity == 0) return true;
  if (*(*st)->UIDValidity == int64_t(serverValidity)) return true;
  log::printf("[sync] {}: INBOX UIDVALIDITY changed, repairs wait for the mailbox sync", email);
  return false;
}

// A current INBOX mapping whose message lacks the inbox label.
struct Unlabelled {
  int64_t message_id = 0;
  bool spam = false;  // carries the spam label
};

// UID -> the message of every current INBOX mapping (UID above 0) whose
// message does not carry the inbox label. Most of an INBOX carries it, so
// this stays small where reading every labelled id would not.
Result<std::unordered_map<int64_t, Unlabelled>> unlabelled_inbox_mappings(const std::string& email,
                                                                          int64_t inboxID, int64_t spamID) {
  auto pool = db::current();
  if (!pool) return fail("sql: database is closed");
  std::unordered_map<int64_t, Unlabelled> out;
  auto st = pool->each(
      "SELECT mm.uid, mm.message_id, EXISTS (SELECT 1 FROM message_labels s WHERE s.email = mm.email "
      "AND s.message_id = mm.message_id AND s.label_id = ?) FROM message_mailboxes mm "
      "WHERE mm.email = ? AND mm.mailbox = 'INBOX' AND mm.is_current = TRUE AND mm.uid > 0 "
      "AND NOT EXISTS (SELECT 1 FROM message_labels l WHERE l.email = mm.email "
      "AND l.message_id = mm.message_id AND l.label_id = ?)",
      {spamID, email, inboxID}, [&](const db::Row& row) -> Status {
        int64_t uid = 0, spam = 0;
        Unlabelled u;
        if (auto s = row.scan(uid, u.message_id, spam); !s) return s;
        u.spam = spam != 0;
        out.emplace(uid, u);
        return ok();
      });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace reconcile_detail

using namespace reconcile_detail;

void reconcileCatchUpSync(const std::string& email, imap::Client& client, IngestionLock lock) {
  auto listed = client.list("", "*");
  if (!listed) {
    log::printf("[sync] {}: reconcile: list mailboxes error: {}", email, listed.error().message());
    return;
  }
  std::optional<KeyedLocks::Guard> guard;
  if (lock == IngestionLock::TakeIt) guard = LockIngestion(email);
  for (const auto& box : *listed) {
    if (!box.selectable() || isSharedMailbox(box.name)) continue;
    if (auto s = syncMailbox(client, email, box.name); !s)
      log::printf("[sync] {}: reconcile: catch-up sync {} error: {}", email, box.name, s.error().message());
  }
}

int reconcileINBOXPresence(const std::string& email, imap::Client& client,
                           const std::optional<imap::SelectInfo>& inbox, bool catchUp, IngestionLock lock) {
  if (!inbox) return 0;
  if (mail::HasPendingMoveOps(email)) {
    log::printf("[sync] {}: reconcile: skipping, own IMAP move ops queued", email);
    return 0;
  }
  if (!same_numbering(email, inbox->uid_validity, "reconcile")) return 0;
  auto uids = inbox_uids(client, inbox->uid_next);
  if (!uids) {
    log::printf("[sync] {}: reconcile: uid search error: {}", email, uids.error().message());
    return 0;
  }
  auto mappings = mail::GetCurrentINBOXMappings(email);
  if (!mappings) {
    log::printf("[sync] {}: reconcile: current INBOX mappings error: {}", email, mappings.error().message());
    return 0;
  }
  std::vector<uint32_t> on_server = std::move(*uids);
  std::sort(on_server.begin(), on_server.end());
  std::vector<int64_t> missing;
  for (const auto& m : *mappings) {
    // Mail stored meanwhile by another connection (the IDLE cycle beside a
    // poll) may carry UIDs from the status's UIDNEXT on, which this
    // connection may not see yet: the search says nothing about them.
    if (inbox->uid_next != 0 && m.UID >= int64_t(inbox->uid_next)) continue;
    if (m.UID > 0 && m.UID <= int64_t(UINT32_MAX) &&
        std::binary_search(on_server.begin(), on_server.end(), uint32_t(m.UID)))
      continue;
    missing.push_back(m.MessageID);
  }
  if (missing.empty()) return 0;
  log::printf("[sync] {}: reconcile: {} message(s) left INBOX via external client(s), repairing", email,
              missing.size());
  if (auto s = mail::DemoteMessageIDsFromINBOX(email, missing); !s) {
    log::printf("[sync] {}: reconcile: demote error: {}", email, s.error().message());
    return 0;
  }
  if (catchUp) reconcileCatchUpSync(email, client, lock);
  cleanupInboxLabels(email);
  publish(email, "external_move", missing);
  return int(missing.size());
}

void enforceArchiveOnIMAP(const std::string& email, imap::Client& client, IngestionLock lock) {
  if (mail::HasPendingMoveOps(email)) return;
  auto sel = client.select("INBOX");
  if (!sel) return;
  if (!same_numbering(email, sel->uid_validity, "enforce")) return;
  if (sel->exists == 0) return;

  // Without an inbox label every message would look archived.
  auto inbox = accounts::GetLabelBySlug(email, "inbox");
  if (!inbox || !*inbox) {
    log::printf("[sync] {}: enforce: inbox label query error: {}", email,
                inbox ? std::string("no inbox label") : inbox.error().message());
    return;
  }
  const int64_t spamID = spamLabelIDForHeal(email);
  auto unlabelled = unlabelled_inbox_mappings(email, (*inbox)->ID, spamID);
  if (!unlabelled) {
    log::printf("[sync] {}: enforce: mappings error: {}", email, unlabelled.error().message());
    return;
  }

  auto baseline = mail::GetArchiveEnforcementBaseline(email);
  if (!baseline) {
    log::printf("[sync] {}: enforce: baseline lookup error: {}", email, baseline.error().message());
    return;
  }
  const int64_t validity = sel->uid_validity;
  if (*baseline && !(*baseline)->UIDValidity && validity != 0) {
    // Taken before baselines kept their numbering: it belongs to this one.
    (*baseline)->UIDValidity = validity;
    if (auto s = mail::SetArchiveEnforcementBaseline(email, **baseline); !s) {
      log::printf("[sync] {}: enforce: baseline write error: {}", email, s.error().message());
      return;
    }
  }
  const bool record = !*baseline || ((*baseline)->UIDValidity.value_or(0) != validity && validity != 0);
  // Only stored INBOX mail without the inbox label can be filed: with none
  // and a baseline in place the server's UIDs are not needed (the usual
  // case, at every IDLE wake-up).
  if (!record && unlabelled->empty()) return;
  auto uids = inbox_uids(client, sel->uid_next);
  if (!uids) {
    log::printf("[sync] {}: enforce: uid search error: {}", email, uids.error().message());
    return;
  }
  if (uids->empty()) return;
  if (record) {
    mail::ArchiveEnforcementSnapshot snap;
    for (uint32_t uid : *uids)
      if (unlabelled->contains(uid)) snap.ExemptUIDs.push_back(uid);
    snap.RecordedAt = rfc3339_seconds(system_clock()->now().in_utc());
    if (validity != 0) snap.UIDValidity = validity;
    if (auto s = mail::SetArchiveEnforcementBaseline(email, snap); !s) {
      log::printf("[sync] {}: enforce: baseline write error: {}", email, s.error().message());
      return;
    }
    log::printf("[sync] {}: enforce: recorded archive baseline, {} pre-existing UID(s) exempt from auto-filing",
                email, snap.ExemptUIDs.size());
    *baseline = std::move(snap);
  }
  const std::unordered_set<int64_t> exempt((*baseline)->ExemptUIDs.begin(), (*baseline)->ExemptUIDs.end());

  std::vector<uint32_t> moveUIDs;
  std::vector<int64_t> messageIDs;
  for (uint32_t uid : *uids) {
    if (exempt.contains(uid)) continue;
    auto it = unlabelled->find(uid);
    if (it == unlabelled->end() || it->second.spam) continue;
    moveUIDs.push_back(uid);
    messageIDs.push_back(it->second.message_id);
  }
  if (moveUIDs.empty()) return;

  const std::string target = resolveArchiveMailbox(client, email);
  if (target.empty()) {
    log::printf("[sync] {}: enforce: no Archive mailbox available, skipping", email);
    return;
  }
  log::printf("[sync] {}: enforce: {} message(s) in IMAP INBOX without inbox label, moving to {}", email,
              moveUIDs.size(), target);
  if (auto s = imapMoveUIDs(client, email, "INBOX", target, moveUIDs); !s) {
    log::printf("[sync] {}: enforce: move to {} failed: {}", email, target, s.error().message());
    return;
  }
  // The folder may have been made just now: its label must exist before
  // the catch-up maps the moved mail there, or that mail never gets it.
  if (auto s = mail::EnsureMailboxLabel(email, target, mailboxSlug(target), parentMailboxSlug(target)); !s)
    log::printf("[sync] {}: enforce: WARN ensureMailboxLabel({}): {}", email, target, s.error().message());
  reconcileCatchUpSync(email, client, lock);
  cleanupInboxLabels(email);
  publish(email, "archive_enforced", messageIDs);
  log::printf("[sync] {}: enforce: moved {} message(s) to {}", email, moveUIDs.size(), target);
}

}  // namespace mq::sync
