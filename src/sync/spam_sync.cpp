/*
 * Decides whether a stored message counts as spam, records the verdict and moves labels to match.
 * Scoring happens twice in a message's life: during ingestion from the envelope and flags, and
 * later from the raw header block, when the message lock is held from the classification check to
 * the last label change. Both paths check the owner's allow filters, write the score row and end
 * in apply_outcome. The label lookup is passed in as a function, so a folder run can answer it
 * from its own cache while single calls query the database. The hook classes at the end plug the
 * ingestion path into synchronisation.
 */
#include "sync/spam_sync.h"

#include <date/date.h>

#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "mail/date.h"
#include "mail/filters.h"
#include "mail/spam.h"
#include "spam/scorer.h"
#include "sync/filters.h"

namespace mq::sync {

namespace {

constexpr std::string_view kAllowPrefix = "Allow: ";

// The function-local static is built on first use, even with several threads calling, and every
// caller in the process shares it.
KeyedLocks& message_locks() {
  static KeyedLocks locks;
  return locks;
}

// "Tue, 05 Mar 2024 09:07:00 +0100": the date in its own offset.
std::string rfc5322(const Time& t) {
  using namespace std::chrono;
  // Adding the offset to the UTC time makes the formatter, which knows nothing of zones, print the
  // sender's wall clock: 08:07:00 UTC with offset 3600 prints 09:07:00. Flooring to whole seconds
  // keeps fractions out of %S.
  const auto local = floor<seconds>(t.utc) + seconds(t.offset_seconds);
  const int off = t.offset_seconds;
  // The sign is printed separately, so hours and minutes come from the absolute value: -19800
  // gives 19800, then 5 and 30, hence "-0530".
  const int a = off < 0 ? -off : off;
  return date::format("%a, %d %b %Y %H:%M:%S ", date::sys_seconds(local)) +
         fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

// The keyword arrives lower-cased from our IMAP client; keywords are
// case-insensitive on the wire, so any spelling of $Junk counts.
std::vector<std::string> scorer_flags(const imap::Message* msg) {
  std::vector<std::string> out;
  if (msg == nullptr) return out;
  for (const auto& f : msg->flags) out.push_back(text::equal_fold(f, "$junk") ? "$Junk" : f);
  return out;
}

// Absent fields get no key at all rather than an empty value. Keys are lower-case, and only the
// first To and Reply-To addresses are used.
spam::HeaderMap envelope_headers(const imap::Message* msg) {
  spam::HeaderMap h;
  if (msg == nullptr || !msg->envelope) return h;
  const imap::Envelope& env = *msg->envelope;
  if (!env.message_id.empty()) h["message-id"] = env.message_id;
  // The date text as sent is tried first; the envelope's already parsed date is only the fallback.
  // With neither, the date key stays out.
  std::optional<Time> when = mail::ParseMailDate(env.date_text);
  if (!when) when = env.date;
  if (when) h["date"] = rfc5322(*when);
  if (!env.to.empty()) h["to"] = env.to[0].address();
  if (!env.reply_to.empty()) h["reply-to"] = env.reply_to[0].address();
  return h;
}

}  // namespace

std::string ownDomain(const std::string& email) {
  auto parts = text::split(email, '@');
  return parts.size() == 2 ? parts[1] : "";
}

bool senderAllowedByFilter(db::Executor& ex, const std::string& email, const std::string& sender) {
  auto filters = LoadFilters(ex, email);
  if (!filters) return false;
  return senderAllowed(*filters, sender);
}

bool senderAllowed(const std::vector<LoadedFilter>& filters, const std::string& sender) {
  const std::string lowSender = text::to_lower(sender);
  for (const auto& lf : filters) {
    const mail::Filter& f = lf.Filter;
    if (!f.IsActive) continue;
    if (std::string_view(f.Name).starts_with(kAllowPrefix)) {
      const std::string rest = f.Name.substr(kAllowPrefix.size());
      if (text::equal_fold(rest, sender) || lowSender.find(text::to_lower(rest)) != std::string::npos) return true;
    }
    if (!lf.Conditions) continue;
    for (const auto& c : *lf.Conditions) {
      if (c.Field == "from" && c.Operator == "equals" && text::equal_fold(c.Value, sender)) return true;
    }
  }
  return false;
}

bool senderAllowedByFilter(const std::string& email, const std::string& sender) {
  auto pool = db::open_pool();
  if (!pool) return false;
  return senderAllowedByFilter(**pool, email, sender);
}

namespace {

using LabelFn = std::function<std::optional<int64_t>(const char* slug)>;

// Works only towards spam: a low score returns early and leaves existing labels alone. INSERT
// IGNORE makes a repeated call harmless, and a label the owner lacks just skips its own step.
void apply_outcome(db::Executor& ex, const std::string& email, int64_t messageID, int score, bool isSpam,
                   const LabelFn& label) {
  // A score of 60 without a spam verdict passes and moves the labels but does not archive; 49
  // without a verdict changes nothing; a spam verdict passes at any score.
  if (!isSpam && score < kSpamLabelScore) return;
  if (auto spamLabel = label("spam"))
    (void)ex.exec("INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                  {email, messageID, *spamLabel});
  if (auto inbox = label("inbox"))
    (void)ex.exec("DELETE FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?",
                  {email, messageID, *inbox});
  if (isSpam)
    (void)ex.exec("UPDATE message_flags SET is_archived = TRUE WHERE email = ? AND message_id = ?", {email, messageID});
}

// A failed query and a missing label both give nullopt, so callers treat them alike.
std::optional<int64_t> lookup_label(db::Executor& ex, const std::string& email, const char* slug) {
  auto rows = ex.query("SELECT id FROM labels WHERE email = ? AND slug = ? LIMIT 1", {email, slug});
  if (!rows || rows->empty()) return std::nullopt;
  return rows->rows[0].int64(0);
}

void score_during_sync(db::Executor& ex, const std::string& email, int64_t messageID, const std::string& mailbox,
                       const std::string& fromAddress, const std::string& subject, const imap::Message* msg,
                       bool allowed, const LabelFn& label) {
  const bool inJunk = spam::IsJunkFolder(mailbox);
  const spam::Verdict v =
      spam::ScoreSpam(envelope_headers(msg), fromAddress, subject, inJunk, scorer_flags(msg), ownDomain(email));
  // An allowed sender's row is written with score 0 and the junk-folder mark false even when the
  // message sits in a junk folder, and the return leaves its labels untouched.
  if (allowed) {
    if (auto s = mail::UpsertSpamScore(ex, email, messageID, 0, false, std::vector<std::string>{kAllowFilterReason},
                                       false);
        !s)
      log::printf("[sync] {}: upsertSpamScore error: {}", email, s.error().message());
    return;
  }
  if (auto s = mail::UpsertSpamScore(ex, email, messageID, v.Score, v.IsSpam, v.Reasons, inJunk); !s)
    log::printf("[sync] {}: upsertSpamScore error: {}", email, s.error().message());
  apply_outcome(ex, email, messageID, v.Score, v.IsSpam, label);
}

// The hooks of one folder run: the owner's filters read once (again after
// a failed read), and the ids of labels found kept (a missing one is looked
// up again: a filter may create it meanwhile). Filters edited during a run
// apply from the next run.
class FilterSpamRun : public IngestHooks {
 public:
  // Unlike scoring, which treats unreadable filters as allowing nobody, this reports a failed read
  // to the caller.
  Status ApplyFilters(db::Executor& ex, const std::string& email, int64_t messageID,
                      const FilterMessage& msg) override {
    auto f = filters(ex, email);
    if (!f) return fail(f.error().wrap("load filters"));
    ApplyLoadedFilters(ex, email, messageID, msg, **f);
    return ok();
  }
  Status ScoreSpamDuringSync(db::Executor& ex, const std::string& email, int64_t messageID,
                             const std::string& mailbox, const std::string& fromAddress, const std::string& subject,
                             const imap::Message& msg) override {
    auto f = filters(ex, email);
    const bool allowed = f && senderAllowed(**f, fromAddress);
    score_during_sync(ex, email, messageID, mailbox, fromAddress, subject, &msg, allowed,
                      [&](const char* slug) -> std::optional<int64_t> {
                        // The transparent comparator of labels_ lets find take the slug without
                        // building a string.
                        if (auto it = labels_.find(slug); it != labels_.end()) return it->second;
                        auto id = lookup_label(ex, email, slug);
                        if (id) labels_[slug] = *id;
                        return id;
                      });
    return ok();
  }

 private:
  // The pointer stays valid as long as this object, because filters_ is never replaced once set.
  // The address matters only for the first successful load, so one object must serve one owner.
  // Nothing here is locked: calls must not overlap.
  Result<const std::vector<LoadedFilter>*> filters(db::Executor& ex, const std::string& email) {
    if (!filters_) {
      auto f = LoadFilters(ex, email);
      if (!f) return fail(f.error());
      filters_ = std::move(*f);
    }
    return &*filters_;
  }
  std::optional<std::vector<LoadedFilter>> filters_;
  std::map<std::string, int64_t, std::less<>> labels_;
};

}  // namespace

void applySpamOutcome(db::Executor& ex, const std::string& email, int64_t messageID, int score, bool isSpam) {
  apply_outcome(ex, email, messageID, score, isSpam, [&](const char* slug) { return lookup_label(ex, email, slug); });
}

void applySpamOutcome(const std::string& email, int64_t messageID, int score, bool isSpam) {
  auto pool = db::open_pool();
  if (!pool) return;
  applySpamOutcome(**pool, email, messageID, score, isSpam);
}

void scoreSpamDuringSync(db::Executor& ex, const std::string& email, int64_t messageID, const std::string& mailbox,
                         const std::string& fromAddress, const std::string& subject, const imap::Message* msg) {
  score_during_sync(ex, email, messageID, mailbox, fromAddress, subject, msg,
                    senderAllowedByFilter(ex, email, fromAddress),
                    [&](const char* slug) { return lookup_label(ex, email, slug); });
}

void rescoreSpamFromRawHeaders(const std::string& email, int64_t messageID, const std::string& mailbox,
                               const std::string& fromAddress, const std::string& subject,
                               const std::string& rawHeaderBlock) {
  // Taken before the classification is read and held until return, so a classification cannot slip
  // in between the check and the write. The default stop token never fires, so the wait is not cut
  // short.
  auto guard = LockMessage(email, messageID);
  auto pool = db::open_pool();
  if (!pool) {
    log::printf("[sync] {}: rescoreSpamFromRawHeaders upsert error: {}", email, pool.error().message());
    return;
  }
  db::Executor& ex = **pool;
  if (auto classified = mail::HasUserClassification(ex, email, messageID); classified && *classified) return;
  // Returns without writing, so the row stored at ingestion stays as it is.
  if (senderAllowedByFilter(ex, email, fromAddress)) return;
  const bool inJunk = spam::IsJunkFolder(mailbox);
  // No flags are passed here, so a $Junk keyword plays no part in this verdict.
  const spam::Verdict v =
      spam::ScoreSpam(spam::ParseHeadersFromRaw(rawHeaderBlock), fromAddress, subject, inJunk, {}, ownDomain(email));
  // Returning here keeps labels from changing for a score that was not stored.
  if (auto s = mail::UpsertSpamScore(ex, email, messageID, v.Score, v.IsSpam, v.Reasons, inJunk); !s) {
    log::printf("[sync] {}: rescoreSpamFromRawHeaders upsert error: {}", email, s.error().message());
    return;
  }
  applySpamOutcome(ex, email, messageID, v.Score, v.IsSpam);
}

std::optional<KeyedLocks::Guard> LockMessage(const std::string& email, int64_t messageID, std::stop_token stop) {
  // The newline keeps address and id apart; without it "a@x1" with id 2 and "a@x" with id 12 would
  // share one key.
  return message_locks().lock(email + '\n' + std::to_string(messageID), stop);
}

// The sync:: qualifier is needed: the bare name would find this method and recurse without end.
Status FilterSpamHooks::ApplyFilters(db::Executor& ex, const std::string& email, int64_t messageID,
                                     const FilterMessage& msg) {
  return sync::ApplyFilters(ex, email, messageID, msg);
}

// Reports success even when the score could not be stored, so a scoring problem does not fail
// ingestion.
Status FilterSpamHooks::ScoreSpamDuringSync(db::Executor& ex, const std::string& email, int64_t messageID,
                                            const std::string& mailbox, const std::string& fromAddress,
                                            const std::string& subject, const imap::Message& msg) {
  scoreSpamDuringSync(ex, email, messageID, mailbox, fromAddress, subject, &msg);
  return ok();
}

// A new object per call means filters and label ids start unread for each folder run.
std::shared_ptr<IngestHooks> FilterSpamHooks::ForRun(const std::string& /*email*/) {
  return std::make_shared<FilterSpamRun>();
}

void InstallFilterSpamHooks() { SetIngestHooks(std::make_shared<FilterSpamHooks>()); }

}  // namespace mq::sync
