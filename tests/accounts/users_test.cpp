// Account rows and the administrator's counting queries on both engines.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "accounts/people.h"
#include "db/db_fixture.h"
#include "accounts/labels.h"
#include "accounts/sessions.h"
#include "accounts/users.h"

namespace mq::accounts {
namespace {


// Runs the account functions against the database of each engine and checks both what they return
// and what they leave in the tables. One fixture helper reads a user back through GetUser; the
// others insert messages, mailbox mappings and label links by plain SQL, so the counting queries
// meet rows whose contents the test knows. Where order or time matters, a test overwrites
// created_at after the insert. The functions take no database argument but use the installed one,
// which is how the last test makes them fail by installing none.
class Users : public test::DbTest {
 protected:
  // The result has two layers: it may hold an error, and a successful one may still hold no user.
  // Either is reported as a failure, and a default User is returned so that the calling test goes
  // on without dereferencing an empty value.
  models::User user(const char* email) {
    auto u = GetUser(email);
    EXPECT_TRUE(u) << u.error().message();
    EXPECT_TRUE(u && *u) << email;
    return u && *u ? **u : models::User{};
  }
  int64_t add_message(const char* owner) {
    auto r = pool().exec("INSERT INTO messages (email, subject) VALUES (?, 'hello')", {owner});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  // An empty uid stands for a mapping without one. The ASSERT leaves only this helper, so after a
  // failed insert the calling test is marked failed but continues.
  void map(const char* owner, int64_t msg, const char* mailbox, std::optional<int64_t> uid, bool current) {
    auto r = pool().exec(
        "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, ?)",
        {owner, msg, mailbox, uid, current});
    ASSERT_TRUE(r) << r.error().message();
  }
  void link(const char* owner, int64_t msg, int64_t label) {
    auto r = pool().exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                         {owner, msg, label});
    ASSERT_TRUE(r) << r.error().message();
  }
};

// The readers report absence differently: GetUser gives an empty optional, the two numeric ones
// give 0. An epoch of 0 therefore does not tell a missing user from one whose password has never
// changed.
TEST_P(Users, MissingUserIsNoneAndZeroWithoutError) {
  auto u = GetUser(kAnn);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->has_value());
  auto epoch = PasswordEpoch(kAnn);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, 0);
  auto uid = GetLastSyncUID(kAnn);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, 0);
  auto all = GetAllUsers();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_P(Users, CreatedUserReadsBackWithDefaults) {
  ASSERT_TRUE(CreateUser(kAnn, "ann", "aa:bb:cc", true));
  auto u = user(kAnn);
  EXPECT_EQ(u.Email, kAnn);
  EXPECT_EQ(u.DisplayName, "ann");
  EXPECT_EQ(u.EncryptedPassword, "aa:bb:cc");
  EXPECT_TRUE(u.IsAdmin);
  EXPECT_EQ(u.LastSyncUID, 0);
  EXPECT_FALSE(u.BackfillComplete);
  EXPECT_EQ(u.PwdEpoch, 0);
  auto now = std::chrono::system_clock::now();
  // The absolute difference accepts a stored time slightly ahead of this process's clock as well
  // as one behind it.
  EXPECT_LT(std::chrono::abs(now - u.CreatedAt.utc), std::chrono::minutes(5)) << rfc3339(u.CreatedAt);
  // Holds only if creation gives both columns the same instant; two separate clock readings could
  // differ.
  EXPECT_EQ(u.CreatedAt, u.UpdatedAt);
}

// Two first sign-ins at the same moment: exactly one administrator.
TEST_P(Users, OnlyTheVeryFirstUserBecomesAdministrator) {
  constexpr int kUsers = 8;
  std::vector<std::thread> threads;
  // The threads only count, through atomics; the checks wait until all have been joined.
  std::atomic<int> admins{0}, failures{0};
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      // The index makes each address distinct, so no call can fail as a duplicate of another.
      auto r = CreateUserFirstIsAdmin("u" + std::to_string(i) + "@example.test", "u", "pw");
      if (!r) {
        ++failures;
      } else if (*r) {
        ++admins;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admins.load(), 1);
  auto all = GetAllUsers();
  ASSERT_TRUE(all);
  // The stored flags are counted apart from the return values, so a call that reports an
  // administrator without storing one, or the reverse, is noticed.
  int stored_admins = 0;
  for (const auto& u : *all) stored_admins += u.IsAdmin ? 1 : 0;
  EXPECT_EQ(stored_admins, 1);
  // A call may fail under contention, but then it must leave no row: with 2 failures out of 8
  // calls, exactly 6 users have to exist.
  EXPECT_EQ(static_cast<int>(all->size()) + failures.load(), kUsers);
  // Later users are plain ones.
  auto later = CreateUserFirstIsAdmin("late@example.test", "late", "pw");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_FALSE(*later);
}

TEST_P(Users, SecondCreateOfAnAddressFailsAndChangesNothing) {
  ASSERT_TRUE(CreateUser(kAnn, "ann", "first", true));
  // Name, password and administrator flag all differ from the first call, so an insert that turned
  // into an update would show in one of the checks below.
  auto again = CreateUser(kAnn, "other", "second", false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(db::is_unique_violation(again.error())) << again.error().message();
  auto u = user(kAnn);
  EXPECT_EQ(u.DisplayName, "ann");
  EXPECT_EQ(u.EncryptedPassword, "first");
  EXPECT_TRUE(u.IsAdmin);
}

TEST_P(Users, OverlongAddressOrNameIsRefusedBeforeAnyWrite) {
  // With the 13 characters of the domain part the address comes to 263. The name tried next has
  // 256, one more than the 255 that are accepted further down.
  const std::string long_local(250, 'x');
  auto a = CreateUser(long_local + "@example.test", "x", "", false);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(ErrorKind::Invalid));
  auto b = CreateUser(kAnn, std::string(256, 'n'), "", false);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrorKind::Invalid));
  // 255 characters of two bytes each still fit.
  std::string wide;
  // The name ends up with 255 characters but 510 bytes, so the limit has to count characters and
  // not bytes.
  for (int i = 0; i < 255; ++i) wide += "\xC3\xA9";
  ASSERT_TRUE(CreateUser(kBob, wide, "", false));
  EXPECT_EQ(user(kBob).DisplayName, wide);
  auto all = GetAllUsers();
  ASSERT_TRUE(all);
  // Only bob's row exists, which shows that the two refused calls wrote nothing.
  EXPECT_EQ(all->size(), 1u);
}

TEST_P(Users, AllUsersComeOldestFirst) {
  // The users are inserted as bob, ann, cat, while the times set below order them ann, cat, bob.
  // Rows returned in insertion order would fail the test.
  for (const char* e : {kBob, kAnn, "cat@example.test"}) ASSERT_TRUE(CreateUser(e, "x", "", false));
  ASSERT_TRUE(pool().exec("UPDATE users SET created_at = ? WHERE email = ?", {Time::from_unix(1700000300), kBob}));
  ASSERT_TRUE(pool().exec("UPDATE users SET created_at = ? WHERE email = ?", {Time::from_unix(1700000100), kAnn}));
  ASSERT_TRUE(pool().exec("UPDATE users SET created_at = ? WHERE email = ?",
                          {Time::from_unix(1700000200), "cat@example.test"}));
  auto all = GetAllUsers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Email, kAnn);
  EXPECT_EQ((*all)[1].Email, "cat@example.test");
  EXPECT_EQ((*all)[2].Email, kBob);
  EXPECT_EQ((*all)[0].CreatedAt, Time::from_unix(1700000100));
}

TEST_P(Users, EachPasswordChangeRaisesTheEpochAndRevokesSessions) {
  ASSERT_TRUE(CreateUser(kAnn, "ann", "p0", false));
  ASSERT_TRUE(CreateUser(kBob, "bob", "b0", false));
  // Moving the creation into the past lets the test see that a password change keeps created_at,
  // and makes the later updated_at strictly greater even when everything runs within one clock
  // tick.
  ASSERT_TRUE(pool().exec("UPDATE users SET created_at = ? WHERE email = ?", {Time::from_unix(1700000000), kAnn}));
  RecordSession("ann-1", kAnn, "web");
  RecordSession("bob-1", kBob, "web");

  ASSERT_TRUE(UpdateUserPassword(kAnn, "p1"));
  // The -1 stands for an error; it cannot be mistaken for an epoch, which starts at 0 and rises.
  EXPECT_EQ(PasswordEpoch(kAnn).value_or(-1), 1);
  EXPECT_TRUE(SessionRevoked("ann-1"));
  EXPECT_FALSE(SessionRevoked("bob-1"));

  RecordSession("ann-2", kAnn, "app");  // issued under epoch 1
  // A change revokes the sessions recorded before it, not the later ones: ann-2 is live until the
  // next change.
  EXPECT_FALSE(SessionRevoked("ann-2"));
  ASSERT_TRUE(UpdateUserPassword(kAnn, "p2"));
  EXPECT_TRUE(SessionRevoked("ann-2"));

  auto u = user(kAnn);
  EXPECT_EQ(u.PwdEpoch, 2);
  EXPECT_EQ(u.EncryptedPassword, "p2");
  EXPECT_EQ(u.CreatedAt, Time::from_unix(1700000000));
  EXPECT_GT(u.UpdatedAt, u.CreatedAt);
  EXPECT_EQ(user(kBob).PwdEpoch, 0);

  EXPECT_TRUE(UpdateUserPassword("nobody@example.test", "x"));  // no row: success
}

TEST_P(Users, ConcurrentPasswordChangesEachRaiseTheEpoch) {
  ASSERT_TRUE(CreateUser(kAnn, "ann", "p0", false));
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!UpdateUserPassword(kAnn, "p" + std::to_string(t))) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(PasswordEpoch(kAnn).value_or(-1), kThreads * kEach);
}

TEST_P(Users, SyncUIDNeverDecreases) {
  ASSERT_TRUE(CreateUser(kAnn, "ann", "", false));
  // A lower value is accepted without error but not stored: after 900, a 500 leaves 900, then 1200
  // replaces it, and the final 0 leaves 1200.
  struct Step {
    int64_t given, stored;
  } steps[] = {{900, 900}, {500, 900}, {1200, 1200}, {0, 1200}};
  for (const auto& s : steps) {
    ASSERT_TRUE(UpdateUserSyncUID(kAnn, s.given));
    EXPECT_EQ(GetLastSyncUID(kAnn).value_or(-1), s.stored) << "after " << s.given;
  }
  EXPECT_TRUE(UpdateUserSyncUID("nobody@example.test", 5));
}

TEST_P(Users, ToggleAdminTwiceRestoresTheFlag) {
  ASSERT_TRUE(CreateUser(kAnn, "ann", "", false));
  ASSERT_TRUE(ToggleUserAdmin(kAnn));
  EXPECT_TRUE(user(kAnn).IsAdmin);
  ASSERT_TRUE(ToggleUserAdmin(kAnn));
  EXPECT_FALSE(user(kAnn).IsAdmin);
  // As with the password and the sync UID, an address without a row counts as success, so the
  // result does not tell a caller whether anything changed.
  EXPECT_TRUE(ToggleUserAdmin("nobody@example.test"));
}

TEST_P(Users, AdministratorCounts) {
  for (const char* e : {kAnn, kBob, "cat@example.test"}) ASSERT_TRUE(CreateUser(e, "x", "", false));
  ASSERT_TRUE(EnsureSystemLabels(kAnn));
  auto work = CreateLabel(kAnn, "Work", "work", "#6b7280", std::nullopt);
  auto alpha = CreateLabel(kAnn, "Alpha", "alpha", "#6b7280", std::nullopt);  // sort order 0, like Inbox
  ASSERT_TRUE(work && alpha);
  auto inbox = GetLabelBySlug(kAnn, "inbox");
  ASSERT_TRUE(inbox && *inbox);

  int64_t m1 = add_message(kAnn), m2 = add_message(kAnn), m3 = add_message(kAnn);
  // This message gets neither a mailbox nor a label, so it can appear only in the count per user.
  add_message(kBob);
  map(kAnn, m1, "INBOX", 1, true);
  map(kAnn, m2, "INBOX", 2, true);
  map(kAnn, m3, "Archive", 7, true);
  map(kAnn, m3, "INBOX", 3, false);     // moved away: not current
  map(kAnn, m2, "Old", std::nullopt, false);  // a folder with only stale mappings
  link(kAnn, m1, (*inbox)->ID);
  link(kAnn, m2, (*inbox)->ID);
  link(kAnn, m3, *work);

  // Messages are counted, not mappings: m3 has two mappings, yet ann has 3. A user without
  // messages, here cat, is absent from the map instead of having a 0.
  auto per_user = GetUserMessageCounts();
  ASSERT_TRUE(per_user);
  EXPECT_EQ(*per_user, (std::map<std::string, int64_t>{{kAnn, 3}, {kBob, 1}}));

  auto folders = GetMailboxMessageCounts(kAnn);
  ASSERT_TRUE(folders);
  // Only current mappings count. INBOX gets m1 and m2 but not m3, and Old, with nothing current,
  // is left out entirely.
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0].Mailbox, "Archive");
  EXPECT_EQ((*folders)[0].Count, 1);
  EXPECT_EQ((*folders)[1].Mailbox, "INBOX");
  EXPECT_EQ((*folders)[1].Count, 2);

  auto labels = GetLabelCounts(kAnn);
  ASSERT_TRUE(labels);
  std::vector<std::string> order;
  for (const auto& l : *labels) order.push_back(l.Slug + "=" + std::to_string(l.Count));
  // Alpha, Inbox and Work stand first in name order, the system labels after them in a fixed order
  // that is not alphabetical. Unlike folders, labels without messages are listed with 0.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha=0", "inbox=2", "work=1", "starred=0", "sent=0", "drafts=0",
                                             "all-mail=0", "spam=0", "trash=0"}));
  // System labels were set up for ann only, so bob gets an empty list and not a row of zeros.
  auto none = GetLabelCounts(kBob);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(Users, MappingDumpComesInBatchesOfAThousand) {
  ASSERT_TRUE(CreateUser(kAnn, "ann", "", false));
  ASSERT_TRUE(CreateUser(kBob, "bob", "", false));
  {
    // One transaction holds all 5000 inserts, which spares a commit for each row.
    auto tx = pool().begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 2500; ++i) {
      auto m = tx->exec("INSERT INTO messages (email, subject) VALUES (?, 'x')", {kAnn});
      ASSERT_TRUE(m);
      // Every third row has no UID and every second one is current. Row 0 is thus current without
      // a UID, and row 1 has UID 1 and is not current, as checked below.
      ASSERT_TRUE(tx->exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                           "VALUES (?, ?, 'INBOX', ?, ?)",
                           {kAnn, m->last_insert_id, i % 3 == 0 ? std::optional<int64_t>() : std::optional<int64_t>(i),
                            i % 2 == 0}));
    }
    ASSERT_TRUE(tx->commit());
  }

  std::vector<size_t> sizes;
  std::vector<models::MailboxMapping> all;
  ASSERT_TRUE(GetMailboxMappings(kAnn, [&](const std::vector<models::MailboxMapping>& batch) -> Status {
    sizes.push_back(batch.size());
    all.insert(all.end(), batch.begin(), batch.end());
    return ok();
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  ASSERT_EQ(all.size(), 2500u);
  // Strictly rising ids also prove that no row is repeated where one batch ends and the next
  // begins.
  for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].MessageID, all[i].MessageID);
  EXPECT_FALSE(all[0].UID.has_value());
  EXPECT_TRUE(all[0].Current);
  EXPECT_EQ(all[1].UID, 1);
  EXPECT_FALSE(all[1].Current);
  EXPECT_EQ(all[1].Mailbox, "INBOX");

  int calls = 0;
  // An error from the callback ends the run after the first batch and comes back with its message
  // unchanged.
  auto stopped = GetMailboxMappings(kAnn, [&](const std::vector<models::MailboxMapping>&) -> Status {
    ++calls;
    return fail("export full");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "export full");
  EXPECT_EQ(calls, 1);

  calls = 0;
  ASSERT_TRUE(GetMailboxMappings(kBob, [&](const std::vector<models::MailboxMapping>&) -> Status {
    ++calls;
    return ok();
  }));
  // Without rows the callback is not called at all, not even with an empty batch.
  EXPECT_EQ(calls, 0);
}

TEST_P(Users, ErrorsOfAClosedDatabaseComeBack) {
  db::install(nullptr);  // no database: every call fails
  EXPECT_FALSE(GetUser(kAnn));
  EXPECT_FALSE(PasswordEpoch(kAnn));
  EXPECT_FALSE(CreateUser(kAnn, "ann", "", false));
  EXPECT_FALSE(UpdateUserPassword(kAnn, "x"));
  // The callback itself would succeed, so the failure can only come from the database access.
  EXPECT_FALSE(GetMailboxMappings(kAnn, [](const auto&) { return ok(); }));
}

MQ_DB_ENGINES(Users);

}  // namespace
}  // namespace mq::accounts
