/*
 * Exercises the one-time migration runner and the data backfills it starts against real databases.
 * A typical test writes rows in their pre-migration state, runs a backfill directly or through
 * RunOneTimeMigration while a log::Capture is open, then compares the rows, the log text and the
 * names stored in schema_migrations. Failures are injected with an SQLite trigger that refuses the
 * update of one row, which shows how much work survives and that the next run finishes the rest.
 * The fixtures work on the pool reached through pool(), and the MQ_DB_ENGINES lines at the end
 * register the parameterised ones.
 */
#include "db/migrations.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "db/db_fixture.h"
#include "sqlitedb/sqlitedb.h"

namespace mq::db {
namespace {

using test::DbTest;

const std::string kMe = "me@example.test";
const std::string kOther = "other@example.test";

// Splits the log at newlines and keeps the whole lines that hold the needle, so a test can count
// how often something was logged and look at the rest of the line. An empty log gives an empty
// vector.
std::vector<std::string> lines_with(const std::string& log, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

class Migrations : public DbTest {
 protected:
  // Sorted by name, so expected lists do not depend on the order in which migrations ran. A failed
  // query also returns an empty list, which is why it is reported as a test failure first:
  // otherwise it would pass for "nothing recorded".
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    auto r = pool().query("SELECT name FROM schema_migrations ORDER BY name");
    EXPECT_TRUE(r) << r.error().message();
    if (r)
      for (const auto& row : r->rows) out.push_back(row.text(0));
    return out;
  }
  // Trigger that fails every update of `table` matching `when` (SQLite).
  void fail_updates(const std::string& table, const std::string& when) {
    // RAISE(ABORT) makes the matching UPDATE itself return an error. The table and condition go
    // into the SQL text as they are, since a trigger definition takes no bound parameters;
    // conditions refer to the row as OLD. The trigger has one fixed name, so call drop_trigger
    // before injecting a second failure.
    ASSERT_TRUE(pool().exec(fmt::format("CREATE TRIGGER fail_one BEFORE UPDATE ON {} WHEN {} "
                                        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
                                        table, when)));
  }
  void drop_trigger() { ASSERT_TRUE(pool().exec("DROP TRIGGER fail_one")); }
};

// ---- runner ----------------------------------------------------------------

TEST_P(Migrations, RunnerRunsOncePerDatabaseAndRetriesAFailure) {
  // A new MariaDB database has no record table until the first migration.
  if (!is_sqlite()) {
    ASSERT_TRUE(pool().exec("DROP TABLE IF EXISTS schema_migrations"));
  }

  int runs = 0;
  bool fail_it = true;
  // Counts the call before deciding its outcome, so failed runs are counted too. fail_it is
  // captured by reference, which lets the same callable fail first and succeed later.
  auto work = [&]() -> Status {
    ++runs;
    if (fail_it) return fail("disk on fire");
    return ok();
  };
  {
    // The block ends this capture before the next one starts, so the checks for the second run
    // cannot match lines of the first.
    log::Capture cap;
    RunOneTimeMigration("demo", work);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(cap.contains("[db] migration demo failed (will retry on next startup): disk on fire")) << cap.text();
    EXPECT_FALSE(cap.contains("applied"));
  }
  // A failed migration must leave no record, or it would never be retried. On MariaDB the query
  // also shows that the runner made the table although the work failed, because the test dropped
  // it above.
  EXPECT_TRUE(recorded().empty());

  fail_it = false;
  {
    log::Capture cap;
    RunOneTimeMigration("demo", work);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(lines_with(cap.text(), "[db] one-time migration demo applied").size(), 1u) << cap.text();
  }
  EXPECT_EQ(recorded(), std::vector<std::string>{"demo"});

  // Done: neither run nor logged again; another name is its own migration.
  log::Capture cap;
  RunOneTimeMigration("demo", work);
  EXPECT_EQ(runs, 2);
  // Checked before "other" runs, since that run succeeds and logs a line of its own into the same
  // capture.
  EXPECT_EQ(cap.text(), "");
  RunOneTimeMigration("other", work);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"demo", "other"}));
}

TEST_P(Migrations, RunnerWithoutADatabaseDoesNothing) {
  // install hands back the pool it replaces. Keeping it here lets the test put it back after the
  // run; without a pool the work must not be called at all, so runs stays 0.
  auto pool = install(nullptr);
  int runs = 0;
  RunOneTimeMigration("demo", [&] {
    ++runs;
    return ok();
  });
  install(pool);
  EXPECT_EQ(runs, 0);
}

// Two processes that share one SQLite file start together: both do the work,
// the second record insert fails on the primary key and is only logged.
TEST(MigrationRunner, TwoPoolsOnOneSQLiteFileBothComplete) {
  test::TempDir dir;
  std::string path = (dir / "shared.db").string();
  auto a = sqlitedb::Connect(path);
  auto b = sqlitedb::Connect(path);
  ASSERT_TRUE(a && b);
  // Made up front so that both runners find the table and no record in it. The primary key on name
  // is what lets one insert win and makes the other fail.
  ASSERT_TRUE((*a)->exec("CREATE TABLE schema_migrations (name TEXT PRIMARY KEY, applied_at DATETIME NOT NULL "
                         "DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')))"));
  // A runner calls the work after it has found no record, so once both threads have arrived here
  // both checks are over and neither record is written. Both threads must get this far: if one
  // skipped the work, the other would wait forever.
  std::latch both_checked(2);
  std::atomic<int> runs{0};
  auto work = [&] {
    ++runs;
    both_checked.arrive_and_wait();  // each has seen no record before either writes one
    return ok();
  };
  log::Capture cap;
  // The pool is passed in explicitly, because the process-wide slot holds a single pool and this
  // test needs two at once. The first star opens the Result, the second the pointer in it.
  std::thread t1([&] { RunOneTimeMigrationOn(**a, true, "shared", work); });
  std::thread t2([&] { RunOneTimeMigrationOn(**b, true, "shared", work); });
  t1.join();
  t2.join();
  EXPECT_EQ(runs, 2);
  // The thread whose insert fails logs the record error instead of "applied", so two runs of the
  // work give one line of each kind and a single row in the table.
  EXPECT_EQ(lines_with(cap.text(), "[db] one-time migration shared applied").size(), 1u) << cap.text();
  auto dup = lines_with(cap.text(), "[db] record migration shared: ");
  ASSERT_EQ(dup.size(), 1u) << cap.text();
  EXPECT_NE(dup[0].find("UNIQUE constraint failed"), std::string::npos) << dup[0];
  EXPECT_EQ((*a)->query_row("SELECT COUNT(*) FROM schema_migrations")->int64(0), 1);
  (*a)->close();
  (*b)->close();
}

// ---- is-current replay -----------------------------------------------------

TEST_P(Migrations, IsCurrentReplayFollowsTheLastDoneMove) {
  ASSERT_TRUE(add_user(kMe));
  ASSERT_TRUE(add_user(kOther));
  for (int id : {7, 8, 9})
    ASSERT_TRUE(pool().exec("INSERT INTO messages (id, email, subject) VALUES (?, ?, 'm')", {id, kMe}));
  struct Mapping {
    int message;
    const char* mailbox;
    bool current;
  };
  // At the start 7 and 8 are current in INBOX with a spare Trash row that is not, while 9 has
  // INBOX alone. The spare rows matter: the replay flips flags on existing mappings, so a move to
  // a mailbox without a row has nothing to promote.
  for (const Mapping& m : {Mapping{7, "INBOX", true}, Mapping{7, "Trash", false}, Mapping{8, "INBOX", true},
                           Mapping{8, "Trash", false}, Mapping{9, "INBOX", true}})
    ASSERT_TRUE(pool().exec(
        "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, 1, ?)",
        {kMe, m.message, m.mailbox, m.current}));

  {
    log::Capture cap;
    ASSERT_TRUE(BackfillIsCurrent());
    EXPECT_FALSE(cap.contains("is_current backfill")) << "nothing to replay, nothing logged";
  }

  struct Job {
    std::string email, op, ids, status;
    bool sqlite_only = false;  // the MariaDB JSON column refuses invalid JSON
  };
  // Inserted in this order, and the order is part of the test: the two moves of message 8
  // contradict each other, and the later one has to win.
  const Job jobs[] = {
      {kMe, "move_to_trash", "[7,8]", "done"},
      {kMe, "move_to_inbox", "[8]", "done"},         // later job wins for 8
      {kMe, "move_to_archive", "[7]", "pending"},    // not done: ignored
      {kMe, "move_to_trash", "not json", "done", true},  // unreadable lists are skipped
      {kMe, "move_to_trash", "[9.5]", "done"},
      {kMe, "move_to_trash", "[\"9\"]", "done"},
      {kMe, "move_to_trash", "{\"ids\":[9]}", "done"},
      {kMe, "move_to_junk", "[9]", "done"},          // no Junk mapping: demoted only
      {kMe, "mark_read", "[9]", "done"},             // not a move
      {kOther, "move_to_archive", "[7]", "done"},    // another owner's rows stay
  };
  for (const Job& j : jobs) {
    if (j.sqlite_only && !is_sqlite()) continue;
    ASSERT_TRUE(pool().exec("INSERT INTO imap_outbox (email, op, message_ids, status) VALUES (?, ?, ?, ?)",
                            {j.email, j.op, j.ids, j.status}));
  }

  log::Capture cap;
  ASSERT_TRUE(BackfillIsCurrent());
  // The five moves are 7 and 8 to Trash, 8 back to INBOX, 9 to Junk and the other owner's 7.
  // Demoted are INBOX for 7, 8 and 9 and then Trash for 8, which makes 4; promoted are Trash for 7
  // and 8 and then INBOX for 8, which makes 3. The other owner's move matches no mapping, and the
  // malformed lists add nothing on either engine.
  EXPECT_TRUE(cap.contains("[db] is_current backfill: replayed 5 message-moves, 4 demotions, 3 promotions"))
      << cap.text();
  // A failed or missing row also reads as false, so the lookup is checked on its own; otherwise
  // the EXPECT_FALSE lines below could pass without a row.
  auto current = [&](int message, const char* mailbox) {
    auto r = pool().query_row("SELECT is_current FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ?",
                              {kMe, message, mailbox});
    EXPECT_TRUE(r);
    return r && r->boolean(0);
  };
  EXPECT_FALSE(current(7, "INBOX"));
  EXPECT_TRUE(current(7, "Trash"));
  EXPECT_TRUE(current(8, "INBOX"));
  EXPECT_FALSE(current(8, "Trash"));
  EXPECT_FALSE(current(9, "INBOX"));

  // Replaying again changes nothing.
  ASSERT_TRUE(BackfillIsCurrent());
  // Message 8 is the delicate one: a second replay takes it to Trash and back again, and it has to
  // end where it was.
  EXPECT_TRUE(current(7, "Trash"));
  EXPECT_TRUE(current(8, "INBOX"));
}

// ---- chat re-renders -------------------------------------------------------

class ChatRerender : public Migrations {
 protected:
  // Inserts a chat message; returns its id.
  int64_t add_chat(const std::string& md, bool deleted = false) {
    // The body_html value 'old' marks a message no backfill has touched; the tests look for it
    // afterwards. A non-null deleted_at makes the message a deleted one, and the empty Value binds
    // NULL for a live one.
    auto r = pool().exec(
        "INSERT INTO chat_messages (conversation_id, sender_email, body_md, body_html, deleted_at) "
        "VALUES (1, 'a@x.test', ?, 'old', ?)",
        {md, deleted ? Value(Time::from_unix(1714550400)) : Value()});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  // Inserts `n` live messages in one transaction; returns their ids.
  std::vector<int64_t> add_many(int n) {
    std::vector<int64_t> ids;
    // One transaction spares a commit for each of more than a thousand inserts. The body carries
    // the index, so ids[i] belongs to "msg i", and a failed insert still pushes a 0 to keep the
    // two in step.
    auto tx = pool().begin();
    EXPECT_TRUE(tx);
    for (int i = 0; i < n; ++i) {
      auto r = tx->exec(
          "INSERT INTO chat_messages (conversation_id, sender_email, body_md, body_html) VALUES (1, 'a@x.test', ?, 'old')",
          {"msg " + std::to_string(i)});
      EXPECT_TRUE(r);
      ids.push_back(r ? r->last_insert_id : 0);
    }
    EXPECT_TRUE(tx->commit());
    return ids;
  }
  std::string html(int64_t id) {
    auto r = pool().query_row("SELECT body_html FROM chat_messages WHERE id = ?", {id});
    EXPECT_TRUE(r);
    return r ? r->text(0) : "";
  }
  int64_t count_html(const std::string& value) {
    auto r = pool().query_row("SELECT COUNT(*) FROM chat_messages WHERE body_html = ?", {value});
    // The -1 for a failed query equals no real count, so an error cannot be taken for "no rows
    // left".
    return r ? r->int64(0) : -1;
  }
};

std::string render_body(const std::string& md) { return "<p>" + md + "</p>"; }

TEST_P(ChatRerender, BodyRerenderRewritesEveryLiveMessageAcrossPages) {
  auto ids = add_many(1234);  // pages of 500, 500 and 234
  int64_t deleted = add_chat("gone", /*deleted=*/true);
  log::Capture cap;
  ASSERT_TRUE(BackfillChatBodyHTML(render_body));
  EXPECT_TRUE(cap.contains("[db] chat body_html backfill: re-rendered 1234 messages")) << cap.text();
  EXPECT_EQ(html(ids.front()), "<p>msg 0</p>");
  // Index 500 is the first row of the second page and the last id lies in the short third page, so
  // these checks would notice a page boundary that skips or repeats rows.
  EXPECT_EQ(html(ids[500]), "<p>msg 500</p>");
  EXPECT_EQ(html(ids.back()), "<p>msg 1233</p>");
  // The one remaining 'old' is the deleted message, which the re-render must leave alone.
  EXPECT_EQ(count_html("old"), 1);
  EXPECT_EQ(html(deleted), "old");
}

TEST_P(ChatRerender, EmptyTablesAreDoneWithoutALogLine) {
  log::Capture cap;
  ASSERT_TRUE(BackfillChatBodyHTML(render_body));
  ASSERT_TRUE(BackfillChatAttachmentHTML([](const std::string& md, const ChatAttachmentLookup&) { return md; },
                                         [](int64_t) { return std::nullopt; }));
  EXPECT_EQ(cap.text(), "");
}

// A test renderer in the manner of the chat one: each "[attachment:N]" becomes
// image or download markup from the lookup, or the plain fallback.
std::string render_with_refs(const std::string& md, const ChatAttachmentLookup& lookup) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = md.find("[attachment:", pos);
    // When no token is found, end becomes npos as well, so the single check below covers both a
    // text without further tokens and a token that is never closed. In either case the rest is
    // copied unchanged after the loop.
    size_t end = at == std::string::npos ? at : md.find(']', at);
    if (end == std::string::npos) break;
    out += md.substr(pos, at - pos);
    // The opening "[attachment:" is 12 characters long. For "look [attachment:5]" at is 5 and end
    // is 18, so one character is read from index 17. std::stoll throws on text that is not a
    // number, so test bodies must hold digits here.
    int64_t id = std::stoll(md.substr(at + 12, end - at - 12));
    auto info = lookup(id);
    if (!info)
      out += "attachment " + std::to_string(id);
    else if (info->IsImage)
      out += fmt::format("<img {} {}x{}>", info->Filename, info->Width, info->Height);
    else
      out += fmt::format("<a {} ({})>", info->Filename, info->Size);
    pos = end + 1;
  }
  return out + md.substr(pos);
}

TEST_P(ChatRerender, AttachmentRerenderUsesTheLookupAndSurvivesGoneAttachments) {
  auto att = [&](const char* name, const char* type, int64_t size, std::optional<int64_t> w,
                 std::optional<int64_t> h) {
    auto r = pool().exec(
        "INSERT INTO chat_attachments (message_id, filename, content_type, size, storage_path, content_hash, width, "
        "height) VALUES (0, ?, ?, ?, '', '', ?, ?)",
        {name, type, size, w, h});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  };
  int64_t img = att("cat.png", "image/png", 10, 640, 480);
  int64_t doc = att("notes.pdf", "application/pdf", 2048, std::nullopt, std::nullopt);
  int64_t upper = att("SHOUT.PNG", "Image/PNG", 5, std::nullopt, std::nullopt);  // not "image/": a download
  int64_t with_img = add_chat(fmt::format("look [attachment:{}]", img));
  int64_t with_two = add_chat(fmt::format("[attachment:{}] and [attachment:{}]", doc, upper));
  int64_t gone = add_chat("[attachment:999999]");
  int64_t plain = add_chat("no tokens here");
  int64_t deleted = add_chat(fmt::format("[attachment:{}]", img), /*deleted=*/true);

  // The lookup over a reader of chat_attachments, as the chat area's would be.
  auto lookup = MakeChatAttachmentLookup([&](int64_t id) -> Result<std::optional<ChatAttachmentRerenderInfo>> {
    auto r = pool().query("SELECT filename, content_type, size, width, height FROM chat_attachments WHERE id = ?", {id});
    // A read error is passed on as an error rather than as a missing row; turning both into "no
    // info" is the job of MakeChatAttachmentLookup.
    if (!r) return fail(r.error());
    if (r->empty()) return std::nullopt;
    const Row& row = r->rows[0];
    // The argument order differs from the column order: the content type, column 1, comes first
    // because it decides whether the attachment is an image, and the filename, column 0, follows.
    return MakeChatAttachmentRerenderInfo(row.text(1), row.text(0), row.int64(2), row.int64(3), row.int64(4));
  });
  log::Capture cap;
  ASSERT_TRUE(BackfillChatAttachmentHTML(render_with_refs, lookup));
  // The three are the messages with one token, with two tokens and with an unknown id. The message
  // without a token and the deleted one are not rewritten and not counted.
  EXPECT_TRUE(cap.contains("[db] chat attachment HTML backfill: re-rendered 3 messages")) << cap.text();
  EXPECT_EQ(html(with_img), "look <img cat.png 640x480>");
  EXPECT_EQ(html(with_two), "<a notes.pdf (2048)> and <a SHOUT.PNG (5)>");
  EXPECT_EQ(html(gone), "attachment 999999");
  EXPECT_EQ(html(plain), "old");
  EXPECT_EQ(html(deleted), "old");
}

TEST(ChatAttachmentLookup, FailedReadsAndMissingRowsAnswerNothing) {
  // The ids stand for the three outcomes of a reader: an error, no row, and a row. A renderer sees
  // the first two alike, so a lost connection gives the plain fallback instead of stopping the
  // backfill.
  auto lookup = MakeChatAttachmentLookup([](int64_t id) -> Result<std::optional<ChatAttachmentRerenderInfo>> {
    if (id == 1) return fail("connection lost");
    if (id == 2) return std::nullopt;
    return MakeChatAttachmentRerenderInfo("image/gif", "a.gif", 3, 0, 0);
  });
  EXPECT_EQ(lookup(1), std::nullopt);
  EXPECT_EQ(lookup(2), std::nullopt);
  EXPECT_EQ(lookup(3), (ChatAttachmentRerenderInfo{true, "a.gif", 3, 0, 0}));
}

// A failure in the third page leaves pages one and two rewritten, the third
// unchanged and the migration unrecorded; the next start completes it.
TEST_P(ChatRerender, FailureInAPageKeepsEarlierPagesAndRetriesNextStart) {
  if (!is_sqlite()) GTEST_SKIP() << "the failure is injected with an SQLite trigger";
  auto ids = add_many(1200);
  // Index 1100 lies in the middle of the third page, which covers 1000 to 1199. Rows before it in
  // that page are updated first and must be undone again.
  int64_t bad = ids[1100];
  fail_updates("chat_messages", "OLD.id = " + std::to_string(bad));
  {
    log::Capture cap;
    RunOneTimeMigration("backfill_chat_body_html", [] { return BackfillChatBodyHTML(render_body); });
    auto failed = lines_with(cap.text(), "[db] migration backfill_chat_body_html failed (will retry on next startup): "
                                         "update message " + std::to_string(bad) + ": ");
    EXPECT_EQ(failed.size(), 1u) << cap.text();
  }
  EXPECT_EQ(html(ids[0]), "<p>msg 0</p>");
  EXPECT_EQ(html(ids[999]), "<p>msg 999</p>");
  EXPECT_EQ(html(ids[1000]), "old");  // same page as the failure: rolled back
  // 1200 messages less the two finished pages of 500 leave the 200 of the page that failed.
  EXPECT_EQ(count_html("old"), 200);
  EXPECT_TRUE(recorded().empty());

  drop_trigger();
  log::Capture cap;
  // render_body depends on the markdown alone, so a page that is rendered a second time comes out
  // the same and a retry does no harm to finished pages.
  RunOneTimeMigration("backfill_chat_body_html", [] { return BackfillChatBodyHTML(render_body); });
  EXPECT_TRUE(cap.contains("[db] one-time migration backfill_chat_body_html applied")) << cap.text();
  EXPECT_EQ(count_html("old"), 0);
  EXPECT_EQ(recorded(), std::vector<std::string>{"backfill_chat_body_html"});
}

TEST_P(ChatRerender, AttachmentRerenderFailureKeepsEarlierMessages) {
  if (!is_sqlite()) GTEST_SKIP() << "the failure is injected with an SQLite trigger";
  int64_t first = add_chat("[attachment:1]");
  int64_t second = add_chat("[attachment:2]");
  int64_t third = add_chat("[attachment:3]");
  fail_updates("chat_messages", "OLD.id = " + std::to_string(second));
  auto nothing = [](int64_t) -> std::optional<ChatAttachmentRerenderInfo> { return std::nullopt; };
  // Called directly, not through the runner, so that the returned error can be checked. Unlike the
  // paged body re-render, the first message keeps its new HTML although the second fails, and the
  // third is never reached.
  auto st = BackfillChatAttachmentHTML(render_with_refs, nothing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("update message " + std::to_string(second) + ": "))
      << st.error().message();
  EXPECT_EQ(html(first), "attachment 1");
  EXPECT_EQ(html(second), "old");
  EXPECT_EQ(html(third), "old");
}

// ---- calendar colours ------------------------------------------------------

TEST(CalendarColor, OnlyHashAndSixHexDigitsAreValid) {
  for (const char* ok : {"#ABCDEF", "#abcdef", "#03a9f4", "#0aF9b1"}) EXPECT_TRUE(IsValidCalendarColor(ok)) << ok;
  // Several of these have the right length and fail for another reason: "abcdef1" has seven
  // characters but no hash, and "#ghijkl" has letters that are not hex digits.
  for (const char* bad : {"red", "#abc", "#abcdefg", " #abcdef", "#abcdef ", "abcdef1", "#ghijkl", "", "#"})
    EXPECT_FALSE(IsValidCalendarColor(bad)) << bad;
}

class CalendarColors : public Migrations {
 protected:
  void SetUp() override {
    Migrations::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so it has to be
    // asked for here before more rows are written.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(add_user(kMe));
    ASSERT_TRUE(add_user(kOther));
  }
  int64_t add_calendar(const std::string& color) {
    auto r = pool().exec("INSERT INTO calendars (email, name, color) VALUES (?, ?, ?)",
                         {kMe, "cal " + std::to_string(++n_), color});
    EXPECT_TRUE(r) << color << ": " << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  std::string color_of(int64_t id) { return pool().query_row("SELECT color FROM calendars WHERE id = ?", {id})->text(0); }
  std::optional<std::string> override_of(int64_t cal, const std::string& user) {
    auto r = pool().query_row("SELECT color_override FROM calendar_display_settings WHERE calendar_id = ? AND user_email = ?",
                              {cal, user});
    EXPECT_TRUE(r);
    // Scanning into an optional keeps NULL apart from an empty string, a difference the colour
    // test depends on.
    std::optional<std::string> v;
    if (r) {
      EXPECT_TRUE(r->scan(v));
    }
    return v;
  }
  void set_override(int64_t cal, const std::string& user, std::optional<std::string> color) {
    ASSERT_TRUE(pool().exec("INSERT INTO calendar_display_settings (calendar_id, user_email, color_override) VALUES (?, ?, ?)",
                            {cal, user, color}));
  }
  int n_ = 0;
};

TEST_P(CalendarColors, InvalidColoursAndOverridesBecomeTheDefault) {
  struct Case {
    std::string color;
    bool valid;
    bool fits_mariadb;  // the MariaDB column holds 7 characters
  };
  const Case cases[] = {
      {"#ABCDEF", true, true}, {"#abcdef", true, true}, {"red", false, true},
      {"#abc", false, true},   {"#GGGGGG", false, true}, {"#abcdefg", false, false},
      {" #abcdef", false, false}, {"", false, true},
  };
  // Holds pointers into the cases array, which outlives the vector. Rows skipped on MariaDB leave
  // no gap, so the position in cals need not be the position in cases.
  std::vector<std::pair<int64_t, const Case*>> cals;
  for (const Case& c : cases) {
    if (!is_sqlite() && !c.fits_mariadb) continue;
    cals.emplace_back(add_calendar(c.color), &c);
  }
  // The first two cases fit both engines, so these indexes mean the same calendars everywhere.
  // Both have valid colours, which shows that overrides are judged apart from the calendar's own
  // colour.
  int64_t cal = cals[0].first;
  set_override(cal, kMe, std::nullopt);
  set_override(cal, kOther, "");
  int64_t cal2 = cals[1].first;
  set_override(cal2, kMe, "blue");
  set_override(cal2, kOther, "#123456");

  log::Capture cap;
  RunOneTimeMigration("normalize_calendar_colors", NormalizeCalendarColors);
  for (const auto& [id, c] : cals) {
    EXPECT_EQ(color_of(id), c->valid ? c->color : "#03a9f4") << "'" << c->color << "'";
    std::string line = fmt::format("[db] normalized invalid calendar color for calendar {} (was \"{}\")", id, c->color);
    // Compares presence with validity, so it checks both ways: an invalid colour must be logged
    // with its old value, and a valid one must not be mentioned.
    EXPECT_EQ(cap.contains(line), !c->valid) << line;
  }
  EXPECT_EQ(override_of(cal, kMe), std::nullopt);
  // As an override, NULL or an empty string is kept, although an empty string as the calendar's
  // own colour was replaced above.
  EXPECT_EQ(override_of(cal, kOther), "");
  EXPECT_EQ(override_of(cal2, kMe), "#03a9f4");
  EXPECT_EQ(override_of(cal2, kOther), "#123456");
  EXPECT_TRUE(cap.contains(
      fmt::format("[db] normalized invalid color override for calendar {} user {} (was \"blue\")", cal2, kMe)))
      << cap.text();
  EXPECT_EQ(lines_with(cap.text(), "[db] normalized invalid color override").size(), 1u);
  EXPECT_TRUE(cap.contains("[db] one-time migration normalize_calendar_colors applied"));
}

TEST_P(CalendarColors, OldValuesAreQuotedWithEscapes) {
  if (!is_sqlite()) GTEST_SKIP() << "the MariaDB column holds 7 characters";
  // The stored text holds a quote, a backslash and a real newline. In the log each must appear as
  // a two-character escape, which also keeps the message on one line.
  int64_t id = add_calendar("a\"b\\c\n");
  log::Capture cap;
  ASSERT_TRUE(NormalizeCalendarColors());
  EXPECT_TRUE(cap.contains(
      fmt::format("[db] normalized invalid calendar color for calendar {} (was \"a\\\"b\\\\c\\n\")", id)))
      << cap.text();
}

TEST_P(CalendarColors, FailingUpdateKeepsCorrectedRowsAndRetriesNextStart) {
  if (!is_sqlite()) GTEST_SKIP() << "the failure is injected with an SQLite trigger";
  int64_t a = add_calendar("red");
  int64_t b = add_calendar("green");
  int64_t c = add_calendar("blue");
  set_override(a, kMe, "pink");
  fail_updates("calendars", "OLD.id = " + std::to_string(b));
  {
    log::Capture cap;
    RunOneTimeMigration("normalize_calendar_colors", NormalizeCalendarColors);
    EXPECT_TRUE(cap.contains("[db] migration normalize_calendar_colors failed (will retry on next startup): "))
        << cap.text();
  }
  // The first correction stays although the next update fails, so corrections are not undone
  // together. The third calendar keeps "blue" because the work ends at the first error.
  EXPECT_EQ(color_of(a), "#03a9f4");
  EXPECT_EQ(color_of(b), "green");
  EXPECT_EQ(color_of(c), "blue");
  EXPECT_EQ(override_of(a, kMe), "pink");  // the overrides step did not run
  EXPECT_TRUE(recorded().empty());

  drop_trigger();
  log::Capture cap;
  RunOneTimeMigration("normalize_calendar_colors", NormalizeCalendarColors);
  // The retry finds calendar a valid and passes over it, so its original "red" is logged once over
  // both starts.
  EXPECT_FALSE(cap.contains(fmt::format("calendar {} (was", a))) << "already corrected";
  EXPECT_TRUE(cap.contains(fmt::format("calendar {} (was \"green\")", b))) << cap.text();
  EXPECT_EQ(color_of(b), "#03a9f4");
  EXPECT_EQ(color_of(c), "#03a9f4");
  EXPECT_EQ(override_of(a, kMe), "#03a9f4");
  EXPECT_EQ(recorded(), std::vector<std::string>{"normalize_calendar_colors"});
}

// A TEST_P fixture runs nothing until it is instantiated; a new parameterised fixture needs its
// own line here.
MQ_DB_ENGINES(Migrations);
MQ_DB_ENGINES(ChatRerender);
MQ_DB_ENGINES(CalendarColors);

}  // namespace
}  // namespace mq::db
