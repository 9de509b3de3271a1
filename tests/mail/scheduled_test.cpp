/*
 * Walks rows of scheduled_emails through their states: pending on creation, sending once claimed,
 * then sent or failed, with cancel, reschedule, requeue and cleanup as side paths. Rows are made
 * through CreateScheduledEmail and, where a test needs a state it can't reach by waiting, changed
 * by a direct UPDATE. Each test then calls the queue function and reads the outcome from the
 * returned rows, by SQL or both. Send times are offsets from a single "now" taken at the start, so
 * that rows keep a known order. The last test checks the attachment text format and needs no
 * database.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "mail/scheduled.h"
#include "queue_fixture.h"

namespace mq::mail {
namespace {

using namespace std::chrono_literals;
using test::kOwnerA;
using test::kOwnerB;
using test::operator+;
using test::operator-;
using Strings = std::vector<std::string>;

// The helpers split the work: create() goes through the production insert, while set() skips the
// production state checks so that a test can build any state, such as a claim made 16 minutes ago.
class ScheduledQueue : public test::QueueTest {
 protected:
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
  // insert the test goes on with id 0.
  int64_t create(Time at, const std::string& owner = kOwnerA, const std::string& subject = "s") {
    auto id = CreateScheduledEmail(owner, {"to@example.test"}, {}, {}, subject, "text", "<p>html</p>", at, "");
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // Puts a row into a state directly, with its creation and claim times.
  void set(int64_t id, const std::string& status, std::optional<Time> created = std::nullopt,
           std::optional<Time> claimed = std::nullopt, const std::string& error = "") {
    // A missing creation time keeps the stored one through COALESCE, but claimed_at and error have
    // no such fallback. Calling set() without them therefore clears what an earlier call or claim
    // had put there.
    auto r = pool().exec(
        "UPDATE scheduled_emails SET status = ?, created_at = COALESCE(?, created_at), claimed_at = ?, "
        "error = ? WHERE id = ?",
        {status, created, claimed, error.empty() ? db::Value() : db::Value(error), id});
    // A failed ASSERT here ends only set(), not the test that called it; the test goes on and is
    // still reported as failed.
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string status_of(int64_t id) { return value("SELECT status FROM scheduled_emails WHERE id = ?", {id}); }
  // Keeps the order of the rows, so comparing the result with a list of ids checks the sort order
  // as well as the content.
  std::vector<int64_t> ids(const std::vector<ScheduledEmail>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }
};

// Pins the due limit as inclusive to the second: a send time equal to now is claimed, one second
// later is not.
TEST_P(ScheduledQueue, RowDueThisSecondIsClaimedAndOneDueNextSecondIsNot) {
  int64_t due = 0, later = 0;
  std::vector<int64_t> claimed;
  ASSERT_TRUE(within_one_second([&](Time now) {
    // Emptying the table first lets the body run again without meeting rows of an earlier run. A
    // failed ASSERT in here leaves only the lambda, so the results are kept outside and compared
    // after it.
    ASSERT_TRUE(pool().exec("DELETE FROM scheduled_emails"));
    due = create(now);
    later = create(now + 1s);
    auto rows = ClaimDueScheduledEmails();
    ASSERT_TRUE(rows) << rows.error().message();
    claimed = ids(*rows);
  }));
  EXPECT_EQ(claimed, std::vector<int64_t>{due});
  EXPECT_EQ(status_of(due), "sending");
  EXPECT_EQ(status_of(later), "pending");
}

// Send times are 3, 2 and 1 minutes ago, but the rows are inserted in the order second, third,
// first. A claim sorted by id would therefore give a different list than one sorted by send time.
TEST_P(ScheduledQueue, OneClaimTakesEveryDueRowOfEveryOwnerEarliestFirst) {
  Time now = db_now();
  std::string attachments = EncodeScheduledAttachments({{"a.txt", "text/plain", "aGk="}});
  auto second = CreateScheduledEmail(kOwnerB, {"x@example.test", "y@example.test"}, {"c@example.test"},
                                     {"b@example.test"}, "Second", "body", "", now - 2min, attachments);
  ASSERT_TRUE(second) << second.error().message();
  int64_t third = create(now - 1min, kOwnerA, "Third");
  int64_t first = create(now - 3min, kOwnerA, "First");
  int64_t future = create(now + 1h);

  auto rows = ClaimDueScheduledEmails();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(ids(*rows), (std::vector<int64_t>{first, *second, third}));
  const ScheduledEmail& b = (*rows)[1];
  EXPECT_EQ(b.Email, kOwnerB);
  EXPECT_EQ(b.To, (Strings{"x@example.test", "y@example.test"}));
  EXPECT_EQ(b.Cc, Strings{"c@example.test"});
  EXPECT_EQ(b.Bcc, Strings{"b@example.test"});
  EXPECT_EQ(b.Subject, "Second");
  EXPECT_EQ(b.BodyText, "body");
  EXPECT_EQ(b.BodyHTML, "");
  EXPECT_EQ(b.AttachmentsJSON, attachments);
  EXPECT_EQ(b.ScheduleAt, now - 2min);
  // The claim hands over what sending needs, not the row's state.
  EXPECT_EQ(b.Status, "");
  EXPECT_TRUE(b.CreatedAt.is_zero());

  for (int64_t id : {first, *second, third}) EXPECT_EQ(status_of(id), "sending");
  // The claim must stamp claimed_at along with the status, since RequeueStaleScheduled treats a
  // sending row without a stamp as abandoned.
  EXPECT_EQ(value("SELECT COUNT(*) FROM scheduled_emails WHERE status = 'sending' AND claimed_at IS NOT NULL"), "3");
  EXPECT_EQ(status_of(future), "pending");
  // The three rows are still past their send time, so only their new status keeps a second claim
  // from handing them out twice.
  auto again = ClaimDueScheduledEmails();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->empty());
}

TEST_P(ScheduledQueue, EmptyListsAreStoredAsNullAndNoAttachmentsAsEmptyText) {
  Time at = db_now() + 1h;
  int64_t id = create(at);
  EXPECT_EQ(values("SELECT to_recipients, cc_recipients, bcc_recipients FROM scheduled_emails WHERE id = ?", {id}),
            R"(["to@example.test"]/null/null)");
  // The comparison is made in SQL because NULL = '' does not match there, so the count is 1 only
  // for a real empty string.
  EXPECT_EQ(value("SELECT COUNT(*) FROM scheduled_emails WHERE id = ? AND attachments_json = ''", {id}), "1");

  auto list = GetScheduledEmails(kOwnerA);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const ScheduledEmail& e = (*list)[0];
  EXPECT_TRUE(e.Cc.empty());
  EXPECT_EQ(e.Status, "pending");
  // The JSON form leaves out attachments and error when they are empty, but keeps an empty Cc as
  // null and an unset send time as an object with Valid false. Clients see the difference between
  // a missing key and a null.
  json::Value j;
  to_json(j, e);
  EXPECT_FALSE(j.contains("attachments_json"));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_TRUE(j["cc"].is_null());
  EXPECT_EQ(j["to"], json::Value::array({"to@example.test"}));
  EXPECT_EQ(j["scheduled_at"], rfc3339(at));
  EXPECT_EQ(json::dump(j["sent_at"]), R"({"Time":"0001-01-01T00:00:00Z","Valid":false})");
  EXPECT_FALSE(j["created_at"].get<std::string>().empty());
}

// Cc holds an object instead of an array, and Bcc an array with a number in it. One wrong element
// empties the whole list, so "x" is not kept, and the claim still succeeds instead of failing on a
// damaged row.
TEST_P(ScheduledQueue, StoredTextsThatDoNotDecodeReadAsEmptyLists) {
  int64_t id = create(db_now() - 1min);
  ASSERT_TRUE(pool().exec(
      "UPDATE scheduled_emails SET cc_recipients = ?, bcc_recipients = ?, attachments_json = NULL WHERE id = ?",
      {R"({"a":1})", R"(["x",2])", id}));
  auto rows = ClaimDueScheduledEmails();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].Cc.empty());
  EXPECT_TRUE((*rows)[0].Bcc.empty());
  EXPECT_EQ((*rows)[0].AttachmentsJSON, "");
}

TEST_P(ScheduledQueue, OutboxListShowsTheOwnersWaitingAndFailedRowsBySendTime) {
  Time now = db_now();
  int64_t late = create(now + 2h);
  int64_t failed = create(now - 1h);
  set(failed, "failed", std::nullopt, now - 1h, "smtp: 550 mailbox unavailable");
  int64_t soon = create(now + 1h);
  // At 30 minutes ahead these rows would sort between failed (1 hour ago) and soon (1 hour ahead)
  // if the state filter let them through. The other owner's row at 10 minutes would land in the
  // same gap.
  for (const char* state : {"sending", "sent", "cancelled"}) set(create(now + 30min), state);
  create(now + 10min, kOwnerB);

  auto list = GetScheduledEmails(kOwnerA);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(ids(*list), (std::vector<int64_t>{failed, soon, late}));
  EXPECT_EQ((*list)[0].Error, "smtp: 550 mailbox unavailable");
  EXPECT_EQ((*list)[1].Error, "");
  EXPECT_FALSE((*list)[1].SentAt.has_value());
}

// Takes one row through claim, failure and a later success.
TEST_P(ScheduledQueue, SentAndFailedRecordTheOutcome) {
  int64_t id = create(db_now() - 1min);
  ASSERT_TRUE(ClaimDueScheduledEmails());
  ASSERT_TRUE(MarkScheduledFailed(id, "smtp: timeout"));
  EXPECT_EQ(values("SELECT status, error FROM scheduled_emails WHERE id = ?", {id}), "failed/smtp: timeout");
  // A failed row is not sent again by itself.
  auto rows = ClaimDueScheduledEmails();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // Marking sent is accepted from the failed state too, and it clears the error text of the
  // earlier attempt.
  ASSERT_TRUE(MarkScheduledSent(id));
  EXPECT_EQ(values("SELECT status, error, sent_at IS NOT NULL FROM scheduled_emails WHERE id = ?", {id}),
            "sent//1");
  // Marking an id that matches no row is not an error, so a worker can record an outcome for a row
  // that is gone.
  EXPECT_TRUE(MarkScheduledSent(id + 100));
  EXPECT_TRUE(MarkScheduledFailed(id + 100, "x"));
}

TEST_P(ScheduledQueue, CancelAndRescheduleAcceptOnlyTheOwnersRowsInTheirStates) {
  const std::string kCancelError = "scheduled email not found or cannot be cancelled";
  const std::string kRescheduleError = "scheduled email not found";
  // Each case is a starting state, the asking owner and whether each of the two calls may succeed.
  // Only pending can be cancelled, while pending and failed can be rescheduled; another owner is
  // refused in both of those states.
  struct Case {
    std::string status;
    std::string owner;  // who asks
    bool cancels;
    bool reschedules;
  };
  const std::vector<Case> cases = {
      {"pending", kOwnerA, true, true},     {"failed", kOwnerA, false, true},
      {"sending", kOwnerA, false, false},   {"sent", kOwnerA, false, false},
      {"cancelled", kOwnerA, false, false}, {"pending", kOwnerB, false, false},
      {"failed", kOwnerB, false, false},
  };
  Time now = db_now();
  Time first = now + 1h;
  Time moved = now + 2h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " asked by " + c.owner);
    int64_t id = create(first);
    set(id, c.status, std::nullopt, std::nullopt, "old error");
    auto cancel = CancelScheduledEmail(id, c.owner);
    EXPECT_EQ(bool(cancel), c.cancels);
    // A row of another owner gives the same message as a row in the wrong state, so the caller
    // can't tell the two apart.
    if (!cancel) {
      EXPECT_EQ(cancel.error().message(), kCancelError);
    }
    EXPECT_EQ(status_of(id), c.cancels ? "cancelled" : c.status);

    set(id, c.status, std::nullopt, std::nullopt, "old error");
    // The row has been put back into its starting state first. Without that, the pending case
    // would try to reschedule a row that the cancel above had just turned to cancelled.
    auto re = RescheduleScheduledEmail(id, c.owner, moved);
    EXPECT_EQ(bool(re), c.reschedules);
    if (!re) {
      EXPECT_EQ(re.error().message(), kRescheduleError);
    }
    // A successful reschedule changes three things together: status back to pending, error
    // cleared, new send time. A refused one must leave all three as they were.
    auto row = pool().query_row("SELECT status, error, scheduled_at FROM scheduled_emails WHERE id = ?", {id});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(0), c.reschedules ? "pending" : c.status);
    EXPECT_EQ(row->text(1), c.reschedules ? "" : "old error");
    EXPECT_EQ(row->time(2), c.reschedules ? moved : first);
  }
  EXPECT_FALSE(CancelScheduledEmail(999999, kOwnerA));
  EXPECT_FALSE(RescheduleScheduledEmail(999999, kOwnerA, moved));
}

// MariaDB by default counts changed rows rather than matched ones, so an UPDATE that writes the
// values already stored can report zero rows. That zero must not be taken for "not found".
TEST_P(ScheduledQueue, ReschedulingAPendingRowToItsOwnTimeSucceeds) {
  Time at = db_now() + 1h;
  int64_t id = create(at);
  EXPECT_TRUE(RescheduleScheduledEmail(id, kOwnerA, at));
  EXPECT_EQ(status_of(id), "pending");
}

// Claims of 14 and 16 minutes ago bracket the age limit: the older one goes back to pending, the
// younger one stays. A sending row without a claim time counts as abandoned, and a failed row is
// left alone.
TEST_P(ScheduledQueue, RequeuePutsBackOnlyAbandonedClaims) {
  Time now = db_now();
  int64_t unstamped = create(now - 1h);
  int64_t abandoned = create(now - 1h);
  int64_t recent = create(now - 1h);
  int64_t failed = create(now - 1h);
  set(unstamped, "sending");
  set(abandoned, "sending", std::nullopt, now - 16min);
  set(recent, "sending", std::nullopt, now - 14min);
  set(failed, "failed");
  auto n = RequeueStaleScheduled();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(status_of(unstamped), "pending");
  EXPECT_EQ(status_of(abandoned), "pending");
  EXPECT_EQ(status_of(recent), "sending");
  EXPECT_EQ(status_of(failed), "failed");

  // A requeued row goes out on the next claim; a row claimed just now is not
  // taken back by another worker's requeue.
  auto rows = ClaimDueScheduledEmails();
  ASSERT_TRUE(rows) << rows.error().message();
  // Both rows have the same send time, so this also expects ties to come out in creation order.
  EXPECT_EQ(ids(*rows), (std::vector<int64_t>{unstamped, abandoned}));
  // The new claim has renewed both stamps, and the row claimed 14 minutes ago is still under the
  // limit, so nothing is taken back.
  n = RequeueStaleScheduled();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(status_of(unstamped), "sending");
}

TEST_P(ScheduledQueue, CleanupKeepsRecentFailedAndPendingRows) {
  Time now = db_now();
  // Sets both the send time and the creation time back by the given age; set() does not write
  // sent_at.
  auto aged = [&](const std::string& status, std::chrono::hours age) {
    int64_t id = create(now - age);
    set(id, status, now - age);
    return id;
  };
  int64_t sent31 = aged("sent", 31 * 24h);
  int64_t cancelled31 = aged("cancelled", 31 * 24h);
  int64_t sent29 = aged("sent", 29 * 24h);
  int64_t failed = aged("failed", 400 * 24h);
  int64_t pending = aged("pending", 400 * 24h);
  // With a limit of 30 days, the sent and cancelled rows of 31 days go and the sent row of 29 days
  // stays. Failed and pending rows stay even at 400 days, because their mail has not gone out.
  auto n = CleanupOldScheduledEmails(30);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM scheduled_emails WHERE id IN (?, ?)", {sent31, cancelled31}), "0");
  EXPECT_EQ(status_of(sent29), "sent");
  EXPECT_EQ(status_of(failed), "failed");
  EXPECT_EQ(status_of(pending), "pending");
}

// Only the prefix is checked, as the wording after it may differ between database engines.
TEST_P(ScheduledQueue, FailedInsertIsReportedWithItsContext) {
  auto id = CreateScheduledEmail("nobody@example.test", {"to@example.test"}, {}, {}, "s", "", "", db_now(), "");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("create scheduled email: ")) << id.error().message();
}

// GoogleTest runs TEST_P bodies only for an instantiated suite, so the cases above depend on this
// line; the plain TEST below does not.
MQ_DB_ENGINES(ScheduledQueue);

// The exact text is compared, which fixes the key names, their order and the unescaped "ü". An
// empty list is written as empty text, not "[]", and empty text reads back as an empty list.
// Broken JSON and a lone object are errors here, unlike damaged recipient lists, which read as
// empty.
TEST(ScheduledAttachments, RoundTripAndEmptyForms) {
  std::vector<ScheduledAttachmentJSON> list = {{"a b.pdf", "application/pdf", "JVBERi0="},
                                               {"ü.txt", "text/plain", ""}};
  std::string text = EncodeScheduledAttachments(list);
  EXPECT_EQ(text,
            R"([{"filename":"a b.pdf","contentType":"application/pdf","dataB64":"JVBERi0="},)"
            R"({"filename":"ü.txt","contentType":"text/plain","dataB64":""}])");
  auto back = DecodeScheduledAttachments(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, list);
  EXPECT_EQ(EncodeScheduledAttachments({}), "");
  EXPECT_TRUE(DecodeScheduledAttachments("")->empty());
  EXPECT_FALSE(DecodeScheduledAttachments("{"));
  EXPECT_FALSE(DecodeScheduledAttachments(R"({"filename":"a"})"));
}

}  // namespace
}  // namespace mq::mail
