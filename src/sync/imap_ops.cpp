/*
 * Applies changes to stored messages on the IMAP server: moves, flags, emptying the trash, purging
 * and filing a sent copy. The moves, the flag change and the purge turn message ids into UIDs
 * grouped by mailbox and work through the groups on one cached connection. Moves share
 * imapMoveUIDs, which checks the source mailbox afterwards and only then demotes the local
 * mappings. A failure in one mailbox is usually logged so that the others get their turn, while
 * the archive move stops at the first. AppendToSent works on a connection of its own and then
 * synchronises the folder it wrote to.
 */
#include "sync/imap_ops.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "mail/store.h"
#include "mail/trash.h"
#include "sync/conn_cache.h"
#include "sync/sync.h"

namespace mq::sync {

namespace {

// One signed-in connection from the connection cache, offered back to it on
// every way out.
struct OpSession {
  // Keeps references to the address, password and configuration, so a session must not outlive the
  // arguments of the operation that opened it.
  OpSession(std::unique_ptr<imap::Client> c, const std::string& email, const std::string& password,
            const config::Config& cfg)
      : client(std::move(c)), email(email), password(password), cfg(cfg) {}
  // Moving empties the source's client pointer, so the moved-from session returns nothing and the
  // connection goes back once.
  OpSession(OpSession&&) = default;
  OpSession& operator=(OpSession&&) = delete;
  std::unique_ptr<imap::Client> client;
  const std::string& email;
  const std::string& password;
  const config::Config& cfg;
  ~OpSession() {
    // Scope guards declared after the session have run by now, so the mailbox they cover has been
    // left before the connection is offered for reuse.
    if (client) ReturnJobConnection(email, password, cfg, std::move(client));
  }
  imap::Client& operator*() { return *client; }
  imap::Client* operator->() { return client.get(); }
};

// The connection may come from an earlier job, so callers select the mailbox they need and assume
// no selection.
Result<OpSession> sign_in(const std::string& email, const std::string& password, const config::Config& cfg) {
  auto c = TakeJobConnection(email, password, cfg);
  if (!c) return fail(c.error());
  return OpSession(std::move(*c), email, password, cfg);
}

// Leaves the selected mailbox on every way out of a scope.
struct Unselect {
  // In IMAP, UNSELECT leaves a mailbox without expunging it, whereas CLOSE would remove messages
  // flagged \Deleted.
  imap::Client& client;
  ~Unselect() { (void)client.unselect(); }
};

// Mailbox -> UIDs, in the order read; mailboxes in name order. UIDs outside
// the UID range count as 0 (not valid in a set).
using UidGroups = std::map<std::string, std::vector<uint32_t>>;

// The moves pass false and keep UIDs of 0 in their groups; the flag change and the purge pass true
// and drop them, so one unusable row does not spoil the set for the rest.
UidGroups gather(const std::string& email, const std::vector<int64_t>& messageIDs, bool above_zero_only) {
  UidGroups groups;
  for (int64_t id : messageIDs) {
    auto rows = mail::GetMessageMailboxes(email, id);
    if (!rows) continue;  // a failed read counts as no rows
    for (const auto& mm : *rows) {
      // Checked before narrowing, which would otherwise wrap around to another message's UID:
      // 4294967295 is kept, 4294967296 becomes 0 and not some low UID.
      uint32_t uid = mm.UID > 0 && mm.UID <= UINT32_MAX ? static_cast<uint32_t>(mm.UID) : 0;
      if (above_zero_only && uid == 0) continue;
      // A message stored in several mailboxes adds a UID to each of their groups, so an operation
      // reaches all its known copies.
      groups[mm.Mailbox].push_back(uid);
    }
  }
  return groups;
}

// UIDs 3, 7 and 9 give "[3 7 9]"; an empty list gives "[]".
std::string bracketed(const std::vector<uint32_t>& uids) {
  std::string out = "[";
  for (size_t i = 0; i < uids.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(uids[i]);
  }
  return out + "]";
}

// The expunge after a copy or a purge store: only `uids` when the server
// can name them, else every \Deleted message of the mailbox.
Status expunge_own(imap::Client& client, const imap::NumSet& uids) {
  // The mailbox must be selected and the UIDs already flagged \Deleted, since UID EXPUNGE skips
  // messages without that flag.
  if (client.has_capability("UIDPLUS")) return client.uid_expunge(uids);
  return client.expunge();
}

}  // namespace

// ---------------------------------------------------------------- the move step

Result<std::vector<uint32_t>> survivingUIDs(imap::Client& client, const std::string& mailbox,
                                            const std::vector<uint32_t>& uids) {
  // Needs `mailbox` to be selected already; the name given here only goes into the error texts.
  auto set = imap::NumSet::of(uids);
  if (!set) return fail(set.error().wrap(fmt::format("uid search {}", mailbox)));
  auto found = client.uid_search(imap::Search::uids(*set));
  if (!found) return fail(found.error().wrap(fmt::format("uid search {}", mailbox)));
  std::set<uint32_t> present(found->begin(), found->end());
  std::vector<uint32_t> out;
  for (uint32_t u : uids) {
    // Erasing while testing keeps the order of `uids` and reports a repeated UID once: for [9, 4,
    // 9] with 4 and 9 found, the result is [9, 4].
    if (present.erase(u) > 0) out.push_back(u);
  }
  return out;
}

// Takes UIDs of one mailbox and succeeds only when none of them is left there. A failure can come
// after part of the work is done, so an error does not mean that nothing has moved.
Status imapMoveUIDs(imap::Client& client, const std::string& email, const std::string& source,
                    const std::string& dest, const std::vector<uint32_t>& uids) {
  if (uids.empty()) return ok();
  if (auto s = client.select(source); !s) return fail(s.error().wrap(fmt::format("select {}", source)));
  // Placed after the select succeeded, so it leaves the source mailbox on each return below.
  Unselect leave{client};
  auto set = imap::NumSet::of(uids);
  if (!set) return fail(set.error().wrap("parse uid set"));
  if (auto m = client.uid_move(*set, dest); !m) {
    // Any failed MOVE, including one from a server without the command, is tried again as copy,
    // flag, expunge. The copy comes first so that nothing is flagged for removal before a second
    // copy exists.
    if (auto c = client.uid_copy(*set, dest); !c) {
      return fail(fmt::format("move failed: {}, copy fallback also failed: {}", m.error().message(),
                              c.error().message()));
    }
    // If this or the expunge fails, the messages are in both mailboxes and the local mappings stay
    // as they were.
    if (auto st = client.uid_store(*set, imap::StoreMode::Add, {"\\Deleted"}); !st) {
      return fail(st.error().wrap("store deleted after copy"));
    }
    if (auto e = expunge_own(client, *set); !e) return fail(e.error().wrap("expunge after copy"));
  }
  // The server's OK is not taken as proof; a new search decides. UIDs that were already gone from
  // the source count as moved, because only those still present are reported.
  auto left = survivingUIDs(client, source, uids);
  if (!left) return fail(left.error().wrap(fmt::format("verify move {} -> {}", source, dest)));
  if (!left->empty()) {
    return fail(fmt::format("move {} -> {}: {} UID(s) still present in source after move (stale UIDs?): {}", source,
                            dest, left->size(), bracketed(*left)));
  }
  // The mail store takes 64-bit UIDs, so the list is widened.
  std::vector<int64_t> demote(uids.begin(), uids.end());
  // Done only after the check, so the mappings are not demoted for messages still in the source. A
  // failure here is just logged, as the server side is already complete.
  if (auto d = mail::DemoteMailboxMappings(email, source, demote); !d) {
    log::printf("[sync] {}: demote mappings {}: {}", email, source, d.error().message());
  }
  return ok();
}

// ---------------------------------------------------------------- destinations

std::string resolveArchiveMailbox(imap::Client& client, const std::string& email) {
  // STATUS serves as the existence test, and the order sets the preference: with both folders
  // present, "Archive" is taken. A STATUS that fails for another reason also counts as absent.
  for (const char* name : {"Archive", "Archives"}) {
    if (client.status(name)) return name;
  }
  // An empty result tells the caller that there is no destination; IMAPMoveToArchive then skips
  // the move and reports success.
  if (auto c = client.create("Archive"); !c) {
    log::printf("[sync] {}: could not create Archive mailbox: {}", email, c.error().message());
    return "";
  }
  return "Archive";
}

namespace {

// "" when no junk folder exists and none can be created (logged).
std::string resolve_junk(imap::Client& client, const std::string& email) {
  // The plain names come before those nested under INBOX, which some servers require for personal
  // folders.
  for (const char* name : {"Junk", "Spam", "INBOX.Junk", "INBOX.Spam"}) {
    if (client.status(name)) return name;
  }
  if (auto c = client.create("Junk"); !c) {
    log::printf("[sync] {}: could not create Junk mailbox: {}, skipping IMAP move", email, c.error().message());
    return "";
  }
  return "Junk";
}

}  // namespace

// ---------------------------------------------------------------- moves

Status IMAPMoveToTrash(const std::string& email, const std::string& password, const config::Config& cfg,
                       const std::vector<int64_t>& messageIDs) {
  // Returns before signing in, so an empty request costs no connection. Once signed in, the result
  // is ok even if moves failed; those are visible in the log only.
  if (messageIDs.empty()) return ok();
  auto session = sign_in(email, password, cfg);
  if (!session) return fail(session.error());
  for (const auto& [source, uids] : gather(email, messageIDs, false)) {
    // The trash itself is not skipped: its UIDs go to "Trash" again.
    if (auto m = imapMoveUIDs(**session, email, source, "Trash", uids); !m) {
      log::printf("[sync] {}: IMAP move from {} to Trash failed: {}", email, source, m.error().message());
    }
  }
  return ok();
}

Status IMAPMoveToArchive(const std::string& email, const std::string& password, const config::Config& cfg,
                         const std::vector<int64_t>& messageIDs) {
  if (messageIDs.empty()) return ok();
  auto session = sign_in(email, password, cfg);
  if (!session) return fail(session.error());
  std::string dest = resolveArchiveMailbox(**session, email);
  if (dest.empty()) {
    log::printf("[sync] {}: no Archive mailbox available, skipping IMAP archive", email);
    return ok();
  }
  // Groups are handled in mailbox name order. When one fails, those before it stay moved and those
  // after it are not tried.
  for (const auto& [source, uids] : gather(email, messageIDs, false)) {
    // Messages already in the destination need no move.
    if (source == dest) continue;
    if (auto m = imapMoveUIDs(**session, email, source, dest, uids); !m) {
      return fail(m.error().wrap(fmt::format("move {} -> {}", source, dest)));
    }
  }
  return ok();
}

Status IMAPMoveToJunk(const std::string& email, const std::string& password, const config::Config& cfg,
                      const std::vector<int64_t>& messageIDs) {
  if (messageIDs.empty()) return ok();
  auto session = sign_in(email, password, cfg);
  if (!session) return fail(session.error());
  // Groups the messages before a junk folder is looked up or created, from the mailboxes recorded
  // at that moment.
  auto groups = gather(email, messageIDs, false);
  std::string dest = resolve_junk(**session, email);
  // The missing folder has been logged by resolve_junk, and the caller gets ok although nothing
  // was moved.
  if (dest.empty()) return ok();
  for (const auto& [source, uids] : groups) {
    if (source == dest) continue;
    if (auto m = imapMoveUIDs(**session, email, source, dest, uids); !m) {
      log::printf("[sync] {}: IMAP move from {} to Junk failed: {}", email, source, m.error().message());
    }
  }
  return ok();
}

Status IMAPMoveToInbox(const std::string& email, const std::string& password, const config::Config& cfg,
                       const std::vector<int64_t>& messageIDs) {
  if (messageIDs.empty()) return ok();
  auto session = sign_in(email, password, cfg);
  if (!session) return fail(session.error());
  for (const auto& [source, uids] : gather(email, messageIDs, false)) {
    // INBOX is case-insensitive in IMAP, so a mailbox recorded as "Inbox" is the destination
    // itself.
    if (text::equal_fold(source, "INBOX")) continue;
    if (auto m = imapMoveUIDs(**session, email, source, "INBOX", uids); !m) {
      log::printf("[sync] {}: IMAP move from {} to INBOX failed: {}", email, source, m.error().message());
    }
  }
  return ok();
}

// ---------------------------------------------------------------- flags

Status imapStoreFlag(const std::string& email, const std::string& password, const config::Config& cfg,
                     const std::vector<int64_t>& messageIDs, bool add, const std::string& flag) {
  if (messageIDs.empty()) return ok();
  auto session = sign_in(email, password, cfg);
  if (!session) return fail(session.error());
  const auto mode = add ? imap::StoreMode::Add : imap::StoreMode::Remove;
  // Rows without a usable UID are left out, and a message that has only such rows is passed over
  // without an error.
  for (const auto& [mailbox, uids] : gather(email, messageIDs, true)) {
    // One mailbox that cannot be opened does not keep the flag from being set in the others.
    if (auto s = (*session)->select(mailbox); !s) {
      log::printf("[sync] {}: select {} for flag store failed: {}", email, mailbox, s.error().message());
      continue;
    }
    // Scoped to the loop body, so this mailbox is left before the next one is selected.
    Unselect leave{**session};
    auto set = imap::NumSet::of(uids);
    // A set that cannot be built becomes a failed Status, so both kinds of failure end in the one
    // log line below.
    Status st = set ? (*session)->uid_store(*set, mode, {flag}) : Status(fail(set.error()));
    if (!st) log::printf("[sync] {}: uidstore {} on {} failed: {}", email, flag, mailbox, st.error().message());
  }
  return ok();
}

// ---------------------------------------------------------------- the trash

TrashLayout pickTrashLayout(const std::vector<imap::MailboxInfo>& listed) {
  // Takes the first match in listing order and passes over names that cannot be selected, since
  // the root has to be opened to empty it.
  auto first = [&](auto&& match) -> std::string {
    for (const auto& m : listed) {
      if (m.selectable() && match(m.name)) return m.name;
    }
    return "";
  };
  TrashLayout out;
  // Each name gets its own pass over the whole listing, so preference does not depend on the
  // server's order: "Deleted" listed before "Trash" still gives "Trash". Only the last pass
  // ignores case.
  out.root = first([](const std::string& n) { return n == "Trash"; });
  if (out.root.empty()) out.root = first([](const std::string& n) { return n == "Deleted"; });
  if (out.root.empty()) {
    out.root = first([](const std::string& n) {
      return text::equal_fold(n, "Deleted Items") || text::equal_fold(n, "Deleted Messages");
    });
  }
  // Without a root the prefix below would be just "/", so the function ends here with an empty
  // layout.
  if (out.root.empty()) return out;
  // The slash keeps siblings out: "Trash/2023" and "Trash/2023/May" match, "Trash2" does not.
  // Nested levels all land in the same flat list.
  const std::string prefix = out.root + "/";
  for (const auto& m : listed) {
    if (m.name.starts_with(prefix)) out.subfolders.push_back(m.name);
  }
  return out;
}

Status expungeMailboxContents(imap::Client& client, const std::string& mailbox) {
  auto st = client.status(mailbox);
  if (!st) return fail(st.error().wrap(fmt::format("status {}", mailbox)));
  // A STATUS answer without a message count is treated like an empty mailbox, and nothing is
  // selected.
  if (!st->messages || *st->messages == 0) return ok();
  auto sel = client.select(mailbox);
  if (!sel) return fail(sel.error().wrap(fmt::format("select {}", mailbox)));
  Unselect leave{client};
  // Asked again because the mailbox can have been emptied between STATUS and SELECT, and a set
  // covering all messages has nothing to name in an empty one.
  if (sel->exists > 0) {
    // Replace sets \Deleted as the only flag; losing the others does not matter for messages about
    // to be removed.
    if (auto s = client.store(imap::NumSet::all(), imap::StoreMode::Replace, {"\\Deleted"}); !s) {
      return fail(s.error().wrap("store deleted flag"));
    }
    // A plain expunge is enough as the whole mailbox was flagged. A message that arrives after the
    // store carries no flag from it and stays.
    if (auto e = client.expunge(); !e) return fail(e.error().wrap("expunge"));
  }
  return ok();
}

Status expungeAndDeleteMailbox(imap::Client& client, const std::string& mailbox) {
  // Emptying first is not essential, as deleting a mailbox takes its messages with it, so an error
  // here does not stop the deletion.
  if (auto e = expungeMailboxContents(client, mailbox); !e) {
    log::printf("[sync] expunge {}: {} (continuing to delete)", mailbox, e.error().message());
  }
  // The mailbox is no longer selected here: the guard in expungeMailboxContents has already left
  // it.
  if (auto d = client.remove(mailbox); !d) return fail(d.error().wrap("delete mailbox"));
  return ok();
}

Status IMAPEmptyTrash(const std::string& email, const std::string& password, const config::Config& cfg) {
  auto session = sign_in(email, password, cfg);
  if (!session) return fail(session.error());
  auto listed = (*session)->list("", "*");
  if (!listed) return fail(listed.error().wrap("list mailboxes"));
  TrashLayout layout = pickTrashLayout(*listed);
  // An account without a recognised trash folder has nothing to empty, which is a success.
  if (layout.root.empty()) return ok();
  // Longest names first: a sub-folder goes before its parent.
  std::stable_sort(layout.subfolders.begin(), layout.subfolders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // A parent's name is a prefix of its child's and so shorter: "Trash/a/b" (9 characters) is
  // removed before "Trash/a" (7). A failed sub-folder is logged and the rest go on.
  for (const auto& sub : layout.subfolders) {
    if (auto d = expungeAndDeleteMailbox(**session, sub); !d) {
      log::printf("[sync] {}: empty-trash subfolder {}: {}", email, text::quote(sub), d.error().message());
    }
  }
  // The root is emptied but kept, and unlike a sub-folder's failure, its failure is returned to
  // the caller.
  if (auto e = expungeMailboxContents(**session, layout.root); !e) {
    return fail(e.error().wrap("expunge trash root"));
  }
  log::printf("[sync] {}: emptied IMAP trash ({}, {} subfolder(s) removed)", email, layout.root,
              layout.subfolders.size());
  return ok();
}

// ---------------------------------------------------------------- purge

Status IMAPPurgeMessages(const std::string& email, const std::string& password, const config::Config& cfg,
                         const std::vector<int64_t>& messageIDs) {
  if (messageIDs.empty()) return ok();
  auto session = sign_in(email, password, cfg);
  if (!session) return fail(session.error());
  imap::Client& c = **session;
  // UIDs of 0 are dropped, as one of them would make the set for a whole mailbox invalid.
  UidGroups groups = gather(email, messageIDs, true);
  // try_emplace leaves a group that already has UIDs untouched and adds an empty one otherwise, so
  // these folders are swept even when no row points to them.
  for (const char* always : {"INBOX", "Sent", "Junk", "Spam", "Trash", "Archive"}) groups.try_emplace(always);

  int64_t total = 0;
  for (const auto& [mailbox, known] : groups) {
    // The fixed names need not exist on each server, so a mailbox that cannot be selected is
    // passed over without a log line.
    if (!c.select(mailbox)) continue;
    std::vector<uint32_t> removing;  // the UIDs flagged \Deleted here
    if (!known.empty()) {
      auto set = imap::NumSet::of(known);
      Status st = set ? c.uid_store(*set, imap::StoreMode::Add, {"\\Deleted"}) : Status(fail(set.error()));
      if (st) {
        removing = known;
      } else {
        log::printf("[sync] {}: purge uidstore {} failed: {}", email, mailbox, st.error().message());
      }
    }
    // IMAP header search matches substrings: the subject has to contain the tag and the From
    // header the account's own address. Both must hold, which keeps the sweep from mail that other
    // senders tagged.
    imap::Search sweep = imap::Search::header("Subject", "[E2E-AUTO]");
    sweep.and_(imap::Search::header("From", email));
    auto found = c.uid_search(sweep);
    if (!found) log::printf("[sync] {}: purge search {} failed: {}", email, mailbox, found.error().message());
    std::vector<uint32_t> extra;
    if (found) {
      // Seeded with the known UIDs so that none is flagged or counted twice: known [5] and found
      // [5, 8] give extra [8]. If both stores succeed, the count is 2.
      std::set<uint32_t> seen(known.begin(), known.end());
      for (uint32_t u : *found) {
        if (seen.insert(u).second) extra.push_back(u);
      }
    }
    if (!extra.empty()) {
      auto set = imap::NumSet::of(extra);
      Status st = set ? c.uid_store(*set, imap::StoreMode::Add, {"\\Deleted"}) : Status(fail(set.error()));
      if (st) {
        // Known and swept UIDs are added independently, so a failed store of one group still lets
        // the other be expunged.
        removing.insert(removing.end(), extra.begin(), extra.end());
      } else {
        log::printf("[sync] {}: purge sweep uidstore {} failed: {}", email, mailbox, st.error().message());
      }
    }
    const int64_t count = static_cast<int64_t>(removing.size());
    // With nothing flagged here the expunge is skipped; without UIDPLUS it would remove messages
    // flagged \Deleted by someone else.
    if (count >= 1) {
      auto set = imap::NumSet::of(removing);
      Status e = set ? expunge_own(c, *set) : Status(fail(set.error()));
      if (!e) {
        log::printf("[sync] {}: purge expunge {} failed: {}", email, mailbox, e.error().message());
        continue;  // the next SELECT replaces the selection
      }
    }
    (void)c.unselect();
    // Reached only after a successful expunge or with a count of 0, so a mailbox whose expunge
    // failed adds nothing.
    total += count;
  }
  log::printf("[sync] {}: purged {} test messages from IMAP", email, total);
  (void)mail::PurgeMessages(email, messageIDs);
  // The local purge above runs even when mailboxes failed, and its own result is dropped, so a
  // failed sign-in is the only error a caller sees.
  return ok();
}

// ---------------------------------------------------------------- Sent

std::string pickSentFolder(const std::vector<imap::MailboxInfo>& listed) {
  // The listing order decides, not the kind of match: "Sent" listed before a folder with the \Sent
  // attribute is the one returned. The attribute matters for folders whose names are not among the
  // three.
  for (const auto& m : listed) {
    bool sent_attr = std::find(m.attributes.begin(), m.attributes.end(), "\\Sent") != m.attributes.end();
    if (sent_attr || text::equal_fold(m.name, "Sent") || text::equal_fold(m.name, "Sent Items") ||
        text::equal_fold(m.name, "Sent Messages")) {
      return m.name;
    }
  }
  return "";
}

std::string findSentFolder(imap::Client& client) {
  auto listed = client.list("", "*");
  // A failed listing looks the same as having no Sent folder, so AppendToSent then skips the
  // append and returns ok.
  if (!listed) return "";
  return pickSentFolder(*listed);
}

Status AppendToSent(const std::string& email, const std::string& password, const config::Config& cfg,
                    std::string_view raw) {
  // Not an IMAP job: its own connection, logged out at the end.
  auto fresh = connectIMAP(email, password, cfg);
  if (!fresh) return fail(fresh.error().wrap("imap connect"));
  // Declared before the logout guard, so the client still exists when the guard runs.
  std::unique_ptr<imap::Client> session = std::move(*fresh);
  struct LogoutAtEnd {
    imap::Client& c;
    ~LogoutAtEnd() { (void)c.logout(); }
  } logout_at_end{*session};
  std::string folder = findSentFolder(*session);
  if (folder.empty()) {
    log::printf("[sync] {}: no Sent folder found, skipping append", email);
    return ok();
  }
  Time now = system_clock()->now();
  // A zero offset makes the date passed to the append UTC, independent of the host's time zone.
  now.offset_seconds = 0;
  // Stored with \Seen so that the user's own message does not show up as unread.
  if (auto a = session->append(folder, raw, {"\\Seen"}, now); !a) {
    return fail(a.error().wrap(fmt::format("imap append to {}", folder)));
  }
  log::printf("[sync] {}: appended sent message to {}", email, folder);
  // Taken only after the append, so the upload does not hold up other ingestion for the address.
  // It is released before the logout, since it is declared later than the guard.
  auto lock = LockIngestion(email);
  // A lock that was not obtained becomes an ordinary failed Status and is logged like a failed
  // sync.
  Status s = lock ? syncMailbox(*session, email, folder) : Status(fail("sync stopped"));
  if (!s) log::printf("[sync] {}: post-append Sent sync failed: {}", email, s.error().message());
  // The message is already in the folder, so a failed sync does not fail the call; an error could
  // lead a caller to append it a second time.
  return ok();
}

}  // namespace mq::sync
