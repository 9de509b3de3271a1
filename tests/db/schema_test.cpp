// Connecting and bootstrapping the schema on both engines.
#include <gtest/gtest.h>

#include <thread>

#include <filesystem>
#include <sstream>

#include "config/config.h"
#include "db/db_fixture.h"
#include "db/schema.h"
#include "sqlitedb/sqlitedb.h"

namespace mq::db {
namespace {

// Restores the process-wide slot after a test that connects for real.
class SlotGuard {
 public:
  // Takes the three parts of the process-wide state together: pool, engine name and target. A
  // guard must therefore be made before the test calls Connect, or it would save what the test
  // itself installed.
  SlotGuard() : pool_(current()), engine_(engine()), target_(CurrentTarget()) {}
  ~SlotGuard() {
    // install returns the pool the test left behind. It is closed here unless it is the saved pool
    // itself, which has just gone back into use and must stay open.
    if (auto p = install(pool_); p && p != pool_) p->close();
    set_engine(engine_);
    // The target is set with the switch mutex held, and the lock lasts to the end of the
    // destructor.
    std::lock_guard lk(switch_mutex());
    set_target(target_);
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::string engine_;
  PoolInfo target_;
};

// Gives back whole lines, so tests can count them, index them, or print the log when a line turns
// up that should not be there.
std::vector<std::string> schema_lines_with(const std::string& log, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

// The order counts: one test compares this list position by position with the CREATE TABLE
// statements of the SQLite text, another with the creation order in a real file. A table added to
// the schema has to go in at the same place here.
const std::vector<std::string> kSQLiteTables = {
    "users", "messages", "labels", "message_labels", "message_mailboxes", "message_flags", "spam_scores",
    "spam_learning", "spam_dns_cache", "attachments", "message_inline_images", "filters", "delegations",
    "sync_state", "sync_logs", "user_settings", "sessions", "contacts", "contact_labels", "contact_label_map",
    "imap_outbox", "api_keys", "passkeys", "passkey_challenges", "calendars", "calendar_events",
    "calendar_event_attendees", "calendar_shares", "calendar_reminders", "calendar_display_settings",
    "saved_searches", "note_folders", "notes", "note_labels", "note_label_map", "note_versions", "note_shares",
    "app_meta", "note_images", "backups", "downloads", "scheduled_emails", "schema_migrations", "sse_relay",
    "cluster_nodes", "message_invites", "org_profile", "chat_users", "chat_conversations", "chat_participants",
    "chat_messages", "chat_attachments", "chat_thread_reads", "push_devices", "chat_dm_rules", "chat_bots",
    "chat_bot_subscriptions", "federation_links", "federation_pair_approvals", "fed_outbox", "auth_sessions",
    "file_shares", "doc_leases", "sheet_ops"};

TEST(SplitStatements, EndsAtSemicolonLinesOutsideQuotesAndDropsCommentLines) {
  // The cases in turn: a comment line ending in a semicolon starts no statement, a line may end in
  // a semicolon inside an open quote, a backslash keeps the quote in it\'s from closing the
  // string, and the last statement needs no semicolon. Comments behind code on the same line are
  // kept, while whole comment lines go.
  const char* text =
      "-- a comment line that ends in ;\n"
      "CREATE TABLE a (\n"
      "  x TEXT DEFAULT 'semi;\n"
      "colon;',  -- trailing comment stays\n"
      "  y TEXT DEFAULT 'it\\'s;'\n"
      ");\n"
      "\n"
      "  -- indented comment;\n"
      "INSERT INTO a VALUES ('x');\n"
      "SELECT 1";
  auto st = splitSQLStatements(text);
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0],
            "CREATE TABLE a (\n  x TEXT DEFAULT 'semi;\ncolon;',  -- trailing comment stays\n"
            "  y TEXT DEFAULT 'it\\'s;'\n);");
  EXPECT_EQ(st[1], "INSERT INTO a VALUES ('x');");
  EXPECT_EQ(st[2], "SELECT 1");
  // Text made of blanks and comments gives no statement at all, rather than an empty one that
  // would be sent to the database.
  EXPECT_TRUE(splitSQLStatements("  \n-- only;\n").empty());
}

TEST(SplitStatements, TriggerBodiesStayInsideTheirStatement) {
  // A trigger ends at the word END followed by a semicolon, in any letter case, not at the
  // semicolons of its body. The 'end;' inside a string and the word "legend;" must not count as
  // that end. The table called triggers shows that the word in a name does not switch on the
  // trigger rule; if it did, the SELECT would be swallowed.
  const char* text =
      "CREATE TRIGGER IF NOT EXISTS t1 AFTER INSERT ON a\n"
      "BEGIN\n"
      "    UPDATE a SET x = 'end;' WHERE id = NEW.id;\n"
      "    DELETE FROM b WHERE x = legend;\n"
      "end;\n"
      "create temp trigger t2 after delete on a begin delete from b; END;\n"
      "CREATE TABLE triggers (x TEXT);\n"
      "SELECT 'backend';\n";
  auto st = splitSQLStatements(text);
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0],
            "CREATE TRIGGER IF NOT EXISTS t1 AFTER INSERT ON a\nBEGIN\n    UPDATE a SET x = 'end;' WHERE id = NEW.id;\n"
            "    DELETE FROM b WHERE x = legend;\nend;");
  EXPECT_EQ(st[1], "create temp trigger t2 after delete on a begin delete from b; END;");
  EXPECT_EQ(st[2], "CREATE TABLE triggers (x TEXT);");
  EXPECT_EQ(st[3], "SELECT 'backend';");
}

TEST(SchemaTexts, CreateTheTablesInTheirOrder) {
  std::vector<std::string> sqlite, mysql;
  // The prefix "CREATE TABLE IF NOT EXISTS " is 27 characters long, so the name runs from there to
  // the next space. For the users table that space is at 32 and the length comes out as 5.
  for (const auto& s : splitSQLStatements(kSQLiteSchema))
    if (s.starts_with("CREATE TABLE IF NOT EXISTS ")) sqlite.push_back(s.substr(27, s.find(' ', 27) - 27));
  for (const auto& s : splitSQLStatements(kMySQLSchema))
    if (s.starts_with("CREATE TABLE IF NOT EXISTS ")) mysql.push_back(s.substr(27, s.find(' ', 27) - 27));
  EXPECT_EQ(sqlite, kSQLiteTables);
  EXPECT_EQ(mysql.size(), 63u);
  // The MariaDB text leaves out schema_migrations, because the migration runner makes that table
  // itself on this engine. The two texts need not agree on the order of tables, so both lists are
  // sorted before they are compared.
  std::vector<std::string> without_migrations = kSQLiteTables;
  std::erase(without_migrations, "schema_migrations");
  std::sort(mysql.begin(), mysql.end());
  std::sort(without_migrations.begin(), without_migrations.end());
  EXPECT_EQ(mysql, without_migrations);
}

// ---- SQLite ----------------------------------------------------------------

class SQLiteConnect : public ::testing::Test {
 protected:
  // Builds the path without creating the file. Every call with the same name in one test gives the
  // same path, so a second Connect(cfg()) is a second start on the same file.
  config::Config cfg(const std::string& file = "mail.db") {
    config::Config c;
    c.DBName = "sqlite";
    c.SQLitePath = (dir_ / file).string();
    return c;
  }
  // Built with the fixture, so the slot is saved before a test body can connect.
  SlotGuard guard_;
  test::TempDir dir_;
};

TEST_F(SQLiteConnect, FreshFileGetsEveryTableIndexAndForeignKey) {
  log::Capture cap;
  auto c = cfg();
  ASSERT_TRUE(Connect(c));
  EXPECT_EQ(engine(), "sqlite");
  // For SQLite the target's name is the file path; there is no port and no user.
  EXPECT_EQ(CurrentTarget(), (PoolInfo{"sqlite", 0, c.SQLitePath, ""}));
  EXPECT_TRUE(cap.contains("[db] SQLite schema applied"));
  EXPECT_TRUE(cap.contains("[db] Connected to SQLite at " + c.SQLitePath));
  EXPECT_TRUE(schema_lines_with(cap.text(), "(non-fatal)").empty()) << cap.text();

  auto pool = current();
  // Leaves out SQLite's own tables and the search index with the helper tables it brings along.
  // Ordering by rowid gives the tables in the order they were made, which is what the expected
  // list describes.
  auto t = pool->query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "AND name NOT LIKE 'messages_fts%' ORDER BY rowid");
  ASSERT_TRUE(t);
  std::vector<std::string> names;
  for (const auto& r : t->rows) names.push_back(r.text(0));
  std::vector<std::string> want = kSQLiteTables;
  want.push_back("message_label_counts");  // made with its triggers after the text
  EXPECT_EQ(names, want);
  // The search index: its virtual table, watermark row and re-index queue.
  for (const char* name : {"messages_fts", "messages_fts_state", "messages_fts_pending"})
    EXPECT_EQ(pool->query_row("SELECT COUNT(*) FROM sqlite_master WHERE name = ?", {name})->int64(0), 1) << name;
  EXPECT_EQ(pool->query_row("SELECT watermark FROM messages_fts_state")->int64(0), 0);
  // Counts the triggers on all tables together, so adding or removing a trigger anywhere in the
  // schema means changing this number.
  EXPECT_EQ(pool->query_row("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'")->int64(0), 13);
  EXPECT_TRUE(sqliteMailLayout());

  // The name filter leaves out the indexes SQLite makes by itself for UNIQUE and PRIMARY KEY
  // columns, whose names start with sqlite_autoindex.
  auto idx = pool->query_row("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
  EXPECT_EQ(idx->int64(0), 78);
  struct Fk {
    const char* table;
    const char* target;
    const char* on_delete;
  };
  // Covers the different delete rules: a note outlives its folder and loses the link, while a
  // subfolder goes with its parent. The reference from file_shares is there although user_files is
  // not in the list of tables: SQLite accepts a foreign key to a table that does not exist yet.
  for (const Fk& fk : {Fk{"notes", "note_folders", "SET NULL"}, Fk{"note_folders", "note_folders", "CASCADE"},
                       Fk{"file_shares", "user_files", "CASCADE"}, Fk{"message_labels", "labels", "CASCADE"}}) {
    auto r = pool->query_row("SELECT on_delete FROM pragma_foreign_key_list(?) WHERE \"table\" = ?",
                             {fk.table, fk.target});
    ASSERT_TRUE(r) << fk.table;
    EXPECT_EQ(r->text(0), fk.on_delete) << fk.table;
  }
  EXPECT_EQ(pool->query_row("SELECT COUNT(*) FROM pragma_foreign_key_list('auth_sessions')")->int64(0), 0);
}

TEST_F(SQLiteConnect, SecondStartLogsNoFailureAndChangesNothing) {
  ASSERT_TRUE(Connect(cfg()));
  // The type, name and SQL text of each schema object, so a dropped, added or redefined trigger or
  // index shows up, and not just a different set of tables.
  auto before = current()->query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(before);
  // Closed first, so that the next Connect opens the file anew like a restarted process.
  current()->close();
  log::Capture cap;
  ASSERT_TRUE(Connect(cfg()));
  EXPECT_TRUE(schema_lines_with(cap.text(), "non-fatal").empty()) << cap.text();
  EXPECT_TRUE(schema_lines_with(cap.text(), "column added").empty()) << cap.text();
  EXPECT_TRUE(schema_lines_with(cap.text(), "mail layout").empty()) << cap.text();
  EXPECT_TRUE(sqliteMailLayout());
  auto after = current()->query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(after);
  // Has to be an ASSERT: the loop below indexes the first result with positions of the second, so
  // the sizes must agree.
  ASSERT_EQ(after->size(), before->size());
  for (size_t i = 0; i < after->size(); ++i) EXPECT_EQ(after->rows[i].values(), before->rows[i].values());
}

TEST_F(SQLiteConnect, OldFileGainsTheTopUpColumns) {
  auto c = cfg();
  {
    // A file made before the later columns existed, with one user in it.
    auto old = sqlitedb::Connect(c.SQLitePath);
    ASSERT_TRUE(old);
    // Cut-down tables with just their early columns. Creating tables with IF NOT EXISTS passes
    // over them, so the later columns can come from nothing but the top-up step. The attachment
    // and user rows are there to show what existing rows get in the new columns.
    for (const char* st : {
             "CREATE TABLE users (email TEXT PRIMARY KEY, display_name TEXT, encrypted_password TEXT)",
             "CREATE TABLE user_settings (email TEXT PRIMARY KEY, dark_mode INTEGER DEFAULT 0)",
             "CREATE TABLE note_folders (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, name TEXT)",
             "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, title TEXT)",
             "CREATE TABLE push_devices (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT, device_token TEXT)",
             "CREATE TABLE scheduled_emails (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT)",
             "CREATE TABLE chat_attachments (id INTEGER PRIMARY KEY AUTOINCREMENT, message_id INTEGER NOT NULL "
             "DEFAULT 0, filename TEXT NOT NULL, content_type TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, "
             "storage_path TEXT NOT NULL, content_hash TEXT NOT NULL, width INTEGER, height INTEGER, created_at "
             "DATETIME)",
             "INSERT INTO chat_attachments (filename, content_type, storage_path, content_hash) "
             "VALUES ('a.png', 'image/png', '/x', 'h')",
             "INSERT INTO users (email) VALUES ('old@x.test')"}) {
      ASSERT_TRUE((*old)->exec(st)) << st;
    }
    (*old)->close();
  }
  log::Capture cap;
  ASSERT_TRUE(Connect(c));
  auto added = schema_lines_with(cap.text(), "[db] sqlite column added: ");
  // One log line for each column added, taken over all the old tables together. A new top-up
  // column for one of them raises this number.
  EXPECT_EQ(added.size(), 14u) << cap.text();
  EXPECT_EQ(current()->query_row("SELECT uploaded_by FROM chat_attachments")->text(0), "");
  EXPECT_TRUE(cap.contains("[db] sqlite column added: push_devices.registered_by"));
  EXPECT_TRUE(cap.contains("[db] sqlite column added: users.pwd_epoch"));
  EXPECT_TRUE(cap.contains("[db] sqlite column added: note_folders.parent_id"));
  EXPECT_TRUE(cap.contains("[db] sqlite column added: scheduled_emails.claimed_at"));
  auto epoch = current()->query_row("SELECT pwd_epoch FROM users WHERE email = 'old@x.test'");
  ASSERT_TRUE(epoch) << epoch.error().message();
  // Compared as a Value, so the old user must have a real 0 in the new column; a NULL would not be
  // equal.
  EXPECT_EQ((*epoch)[0], Value(int64_t(0)));
  EXPECT_EQ(current()->query_row("SELECT COUNT(*) FROM pragma_table_info('user_settings') WHERE name = 'sort_order'")
                ->int64(0),
            1);
  current()->close();

  // The second start must find the columns in place and add none, so the capture begins after the
  // first pool is closed.
  log::Capture again;
  ASSERT_TRUE(Connect(c));
  EXPECT_TRUE(schema_lines_with(again.text(), "sqlite column").empty()) << again.text();
}

TEST_F(SQLiteConnect, OldMailFileGainsTheSortTimeAndFilledLinkCopies) {
  auto c = cfg();
  {
    // Mail tables as files made before the sort time and the link copies.
    auto old = sqlitedb::Connect(c.SQLitePath);
    ASSERT_TRUE(old);
    // The rows cover the possible sources of the sort time and the flags. Message 1 has a date
    // alone and is read, message 2 has both dates and is unread and archived, and message 3 has
    // neither date nor a flags row. All three carry label 7, so the link table has three rows to
    // fill.
    for (const char* st : {
             "CREATE TABLE users (email TEXT PRIMARY KEY, display_name TEXT, encrypted_password TEXT)",
             "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, message_id TEXT, "
             "thread_id TEXT, in_reply_to TEXT, subject TEXT, from_address TEXT, from_name TEXT, to_address TEXT, "
             "cc_address TEXT, bcc_address TEXT, reply_to TEXT, date DATETIME, size INTEGER DEFAULT 0, "
             "has_attachments INTEGER DEFAULT 0, body_text TEXT, body_html TEXT, raw_headers TEXT DEFAULT NULL, "
             "body_fetched INTEGER DEFAULT 0, internal_date DATETIME, created_at DATETIME)",
             "CREATE TABLE message_labels (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, "
             "message_id INTEGER NOT NULL, label_id INTEGER NOT NULL, UNIQUE (email, message_id, label_id))",
             "CREATE TABLE message_flags (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, "
             "message_id INTEGER NOT NULL, is_read INTEGER DEFAULT 0, is_starred INTEGER DEFAULT 0, "
             "is_answered INTEGER DEFAULT 0, is_forwarded INTEGER DEFAULT 0, is_draft INTEGER DEFAULT 0, "
             "is_archived INTEGER DEFAULT 0, UNIQUE (email, message_id))",
             "INSERT INTO users (email) VALUES ('old@x.test')",
             "INSERT INTO messages (id, email, date, internal_date) VALUES "
             "(1, 'old@x.test', '2024-01-01T00:00:00Z', NULL), (2, 'old@x.test', '2024-01-01T00:00:00Z', "
             "'2024-02-01T00:00:00Z'), (3, 'old@x.test', NULL, NULL)",
             "INSERT INTO message_flags (email, message_id, is_read, is_archived) VALUES "
             "('old@x.test', 1, 1, 0), ('old@x.test', 2, 0, 1)",
             "INSERT INTO message_labels (email, message_id, label_id) VALUES "
             "('old@x.test', 1, 7), ('old@x.test', 2, 7), ('old@x.test', 3, 7)"}) {
      ASSERT_TRUE((*old)->exec(st)) << st;
    }
    (*old)->close();
  }
  log::Capture cap;
  ASSERT_TRUE(Connect(c));
  EXPECT_TRUE(cap.contains("[db] sqlite mail layout: filled the copies of 3 link rows")) << cap.text();
  EXPECT_TRUE(sqliteMailLayout()) << cap.text();
  // Reads the copy in the link row next to the message's own sort time, so the expected rows below
  // can demand that the two agree.
  auto rows = current()->query(
      "SELECT ml.message_id, ml.sort_time, ml.has_flags, ml.is_read, ml.is_archived, m.sort_time "
      "FROM message_labels ml JOIN messages m ON m.id = ml.message_id ORDER BY ml.message_id");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  // Turns the text into a time value, since the comparison is made on times and not on the way
  // they are written. The text must be a valid time, as the result is opened unchecked.
  auto t = [](const char* s) { return Value(*parse_db_time(s)); };
  // The sort time is the internal date if there is one, otherwise the date, otherwise NULL:
  // message 1 takes January from its date, and message 2 takes February although its date says
  // January. For message 3 has_flags is 0 and the flag copies are NULL, which keeps "no flags row"
  // apart from "unread".
  std::vector<std::vector<Value>> want = {
      {int64_t(1), t("2024-01-01T00:00:00Z"), int64_t(1), int64_t(1), int64_t(0), t("2024-01-01T00:00:00Z")},
      {int64_t(2), t("2024-02-01T00:00:00Z"), int64_t(1), int64_t(0), int64_t(1), t("2024-02-01T00:00:00Z")},
      {int64_t(3), Value(), int64_t(0), Value(), Value(), Value()}};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rows->rows[i].values(), want[i]) << i;
  // The counters are filled from the copies: message 1 read, 2 unread and
  // archived, 3 without flags.
  auto counts = current()->query("SELECT email, label_id, unread, unread_all, read_unarchived FROM message_label_counts");
  ASSERT_TRUE(counts) << counts.error().message();
  ASSERT_EQ(counts->size(), 1u);
  // In column order after the label: unread 0, unread_all 1 and read_unarchived 1. The archived
  // message 2 counts as unread in the second number alone, message 1 gives the third, and message
  // 3 counts nowhere because it has no flags.
  EXPECT_EQ(counts->rows[0].values(),
            (std::vector<Value>{Value("old@x.test"), int64_t(7), int64_t(0), int64_t(1), int64_t(1)}));
  // The triggers keep the copies from here on.
  ASSERT_TRUE(current()->exec("UPDATE messages SET internal_date = '2025-01-01T00:00:00Z' WHERE id = 1"));
  // Nothing in the test touches the link row; its new time has to come from the update of messages
  // alone.
  EXPECT_EQ((*current()->query_row("SELECT sort_time FROM message_labels WHERE message_id = 1"))[0],
            t("2025-01-01T00:00:00Z"));
  current()->close();

  log::Capture again;
  ASSERT_TRUE(Connect(c));
  EXPECT_TRUE(schema_lines_with(again.text(), "mail layout").empty()) << again.text();
}

TEST_F(SQLiteConnect, FileWithTheMailLayoutGainsFilledLabelCounters) {
  auto c = cfg();
  ASSERT_TRUE(Connect(c));
  {
    // A file of the mail layout from before the counters, with mail in it.
    auto p = current();
    // The counter table and its three triggers go before any mail is written, so none of the
    // inserts is counted and the next start has to work the numbers out. The copy triggers stay,
    // so the link rows themselves are exact. Message 5 has no flags row on purpose.
    for (const char* st : {
             "DROP TABLE message_label_counts", "DROP TRIGGER trg_ml_counts_insert",
             "DROP TRIGGER trg_ml_counts_update", "DROP TRIGGER trg_ml_counts_delete",
             "INSERT INTO users (email) VALUES ('a@x.test'), ('b@x.test')",
             "INSERT INTO labels (id, email, name, slug) VALUES (1, 'a@x.test', 'Inbox', 'inbox'), "
             "(2, 'a@x.test', 'Work', 'work'), (3, 'b@x.test', 'Inbox', 'inbox')",
             "INSERT INTO messages (id, email) VALUES (1, 'a@x.test'), (2, 'a@x.test'), (3, 'a@x.test'), "
             "(4, 'b@x.test'), (5, 'a@x.test')",
             "INSERT INTO message_flags (email, message_id, is_read, is_archived) VALUES "
             "('a@x.test', 1, 0, 0), ('a@x.test', 2, 1, 0), ('a@x.test', 3, 0, 1), ('b@x.test', 4, 0, 0)",
             "INSERT INTO message_labels (email, message_id, label_id) VALUES ('a@x.test', 1, 1), "
             "('a@x.test', 2, 1), ('a@x.test', 3, 1), ('a@x.test', 1, 2), ('b@x.test', 4, 3), ('a@x.test', 5, 1)"}) {
      ASSERT_TRUE(p->exec(st)) << st;
    }
    p->close();
  }
  log::Capture cap;
  ASSERT_TRUE(Connect(c));
  // All six link rows are read, including the one of message 5, even though that one adds to no
  // counter.
  EXPECT_TRUE(cap.contains("[db] sqlite mail layout: filled the label counters of 6 link rows")) << cap.text();
  EXPECT_TRUE(sqliteMailLayout());
  auto counts = current()->query(
      "SELECT email, label_id, unread, unread_all, read_unarchived FROM message_label_counts ORDER BY email, label_id");
  ASSERT_TRUE(counts) << counts.error().message();
  // Label 1 has message 1 unread, 2 read, 3 unread but archived and 5 without flags: one unread,
  // two with archived mail included, one read and not archived. Label 2 has message 1 alone and
  // label 3 message 4 alone, both unread, so they give 1, 1 and 0.
  std::vector<std::vector<Value>> want = {
      {Value("a@x.test"), int64_t(1), int64_t(1), int64_t(2), int64_t(1)},
      {Value("a@x.test"), int64_t(2), int64_t(1), int64_t(1), int64_t(0)},
      {Value("b@x.test"), int64_t(3), int64_t(1), int64_t(1), int64_t(0)}};
  ASSERT_EQ(counts->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(counts->rows[i].values(), want[i]) << i;
  // Kept by the triggers from here on.
  ASSERT_TRUE(current()->exec("UPDATE message_flags SET is_read = 1 WHERE message_id = 1"));
  // Message 1 was the one unread message of label 2, so marking it read takes the counter from 1
  // to 0.
  EXPECT_EQ(current()->query_row("SELECT unread FROM message_label_counts WHERE label_id = 2")->int64(0), 0);
  // A number no count could give with this mail. If it is still there after the next start, the
  // counters were left as they were; a fresh count would have put back 1.
  ASSERT_TRUE(current()->exec("UPDATE message_label_counts SET unread = 99 WHERE label_id = 3"));
  current()->close();

  // Done once: a second start does not count again.
  log::Capture again;
  ASSERT_TRUE(Connect(c));
  EXPECT_TRUE(schema_lines_with(again.text(), "mail layout").empty()) << again.text();
  EXPECT_EQ(current()->query_row("SELECT unread FROM message_label_counts WHERE label_id = 3")->int64(0), 99);
}

// A start that added the copy columns but stopped before filling them, or a
// file that lost a copy trigger, has stale copies: the next start fills them
// again, and the counters with them.
TEST_F(SQLiteConnect, MissingCopyTriggerMakesTheNextStartFillTheCopiesAgain) {
  auto c = cfg();
  ASSERT_TRUE(Connect(c));
  {
    auto p = current();
    // The order matters: mail is written while all triggers exist, so copies and counters begin
    // correct, and the flags trigger is dropped just before the update it would have carried over.
    for (const char* st : {
             "INSERT INTO users (email) VALUES ('a@x.test')",
             "INSERT INTO labels (id, email, name, slug) VALUES (1, 'a@x.test', 'Inbox', 'inbox')",
             "INSERT INTO messages (id, email) VALUES (1, 'a@x.test'), (2, 'a@x.test')",
             "INSERT INTO message_flags (email, message_id, is_read, is_archived) VALUES "
             "('a@x.test', 1, 0, 0), ('a@x.test', 2, 0, 0)",
             "INSERT INTO message_labels (email, message_id, label_id) VALUES ('a@x.test', 1, 1), ('a@x.test', 2, 1)",
             "DROP TRIGGER trg_mf_copies_flags",
             // Written while the trigger is missing: the copies keep "unread".
             "UPDATE message_flags SET is_read = 1 WHERE message_id = 1"}) {
      ASSERT_TRUE(p->exec(st)) << st;
    }
    // Makes sure the damage is really there before the restart: both messages still count as
    // unread although one has been read.
    ASSERT_EQ(p->query_row("SELECT unread FROM message_label_counts WHERE label_id = 1")->int64(0), 2);
    p->close();
  }
  log::Capture cap;
  ASSERT_TRUE(Connect(c));
  // The figure is 2 and not 1, because the fill goes over all link rows instead of looking for the
  // stale one.
  EXPECT_TRUE(cap.contains("[db] sqlite mail layout: filled the copies of 2 link rows")) << cap.text();
  EXPECT_TRUE(sqliteMailLayout());
  EXPECT_EQ(current()->query_row("SELECT is_read FROM message_labels WHERE message_id = 1")->int64(0), 1);
  // Message 1 is now counted as read and message 2 is still unread. The counters are built from
  // the copies, so this also shows that the copies were corrected first.
  EXPECT_EQ(current()->query_row("SELECT unread FROM message_label_counts WHERE label_id = 1")->int64(0), 1);
  current()->close();

  log::Capture again;
  ASSERT_TRUE(Connect(c));
  EXPECT_TRUE(schema_lines_with(again.text(), "mail layout").empty()) << again.text();
}

// An older file keeps the flags rows' copies with one trigger and has three
// prefix indexes: its copies are exact, so the start swaps the trigger for
// the two newer ones and drops the indexes without filling anything again.
TEST_F(SQLiteConnect, OlderCopyTriggerAndPrefixIndexesAreReplacedWithoutARefill) {
  auto c = cfg();
  ASSERT_TRUE(Connect(c));
  {
    auto p = current();
    // Builds the older state out of a current file. The older trigger is in place before the mail
    // is written, so the last UPDATE reaches the link row through it and the copies are exact.
    // Without that, a start that skips the refill would rightly leave wrong values.
    for (const char* st : {
             "DROP TRIGGER trg_mf_copies_flags", "DROP TRIGGER trg_mf_copies_rekey",
             "CREATE TRIGGER trg_mf_copies_update AFTER UPDATE OF is_read, is_archived, email, message_id "
             "ON message_flags WHEN OLD.is_read IS NOT NEW.is_read OR OLD.is_archived IS NOT NEW.is_archived "
             "OR OLD.email IS NOT NEW.email OR OLD.message_id IS NOT NEW.message_id BEGIN "
             "UPDATE message_labels SET has_flags = 0, is_read = NULL, is_archived = NULL "
             "WHERE email = OLD.email AND message_id = OLD.message_id "
             "AND (OLD.email IS NOT NEW.email OR OLD.message_id IS NOT NEW.message_id); "
             "UPDATE message_labels SET has_flags = 1, is_read = NEW.is_read, is_archived = NEW.is_archived "
             "WHERE email = NEW.email AND message_id = NEW.message_id; END",
             "CREATE INDEX idx_ml_email_label ON message_labels(email, label_id)",
             "CREATE INDEX idx_ml_email_message ON message_labels(email, message_id)",
             "CREATE INDEX idx_mf_is_archived ON message_flags(email, is_archived)",
             "INSERT INTO users (email) VALUES ('a@x.test')",
             "INSERT INTO labels (id, email, name, slug) VALUES (1, 'a@x.test', 'Inbox', 'inbox')",
             "INSERT INTO messages (id, email) VALUES (1, 'a@x.test')",
             "INSERT INTO message_flags (email, message_id, is_read, is_archived) VALUES ('a@x.test', 1, 0, 0)",
             "INSERT INTO message_labels (email, message_id, label_id) VALUES ('a@x.test', 1, 1)",
             "UPDATE message_flags SET is_read = 1 WHERE message_id = 1"}) {
      ASSERT_TRUE(p->exec(st)) << st;
    }
    p->close();
  }
  log::Capture cap;
  ASSERT_TRUE(Connect(c));
  // A refill would log a "mail layout" line, so the empty result shows that the missing newer
  // triggers were not taken for lost ones.
  EXPECT_TRUE(schema_lines_with(cap.text(), "mail layout").empty()) << cap.text();
  EXPECT_TRUE(sqliteMailLayout());
  auto p = current();
  // Asks for the old and the new names together, so one list shows both that the two newer
  // triggers came back and that the older trigger and the three indexes are gone.
  auto names = p->query(
      "SELECT name FROM sqlite_master WHERE name IN ('trg_mf_copies_update', 'trg_mf_copies_flags', "
      "'trg_mf_copies_rekey', 'idx_ml_email_label', 'idx_ml_email_message', 'idx_mf_is_archived') ORDER BY name");
  ASSERT_TRUE(names);
  std::vector<std::string> got;
  for (const auto& r : names->rows) got.push_back(r.text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"trg_mf_copies_flags", "trg_mf_copies_rekey"}));
  EXPECT_EQ(p->query_row("SELECT is_read FROM message_labels WHERE message_id = 1")->int64(0), 1);
  EXPECT_EQ(p->query_row("SELECT unread FROM message_label_counts WHERE label_id = 1")->int64(0), 0);
  // Run after the swap, so this change can reach the link row through the new triggers alone.
  ASSERT_TRUE(p->exec("UPDATE message_flags SET is_archived = 1 WHERE message_id = 1"));
  EXPECT_EQ(p->query_row("SELECT is_archived FROM message_labels WHERE message_id = 1")->int64(0), 1);
}

TEST_F(SQLiteConnect, StartAfterTheFirstSignInSeedsTheGuideAndNormalisesTimes) {
  auto c = cfg();
  ASSERT_TRUE(Connect(c));
  // The guide waits for a first user: the start on the empty file leaves notes empty, and the
  // start after the user has been added writes it.
  EXPECT_EQ(current()->query_row("SELECT COUNT(*) FROM notes")->int64(0), 0);  // no user yet
  // Written with a space between date and time and no zone mark, the form the normalisation has to
  // rewrite.
  ASSERT_TRUE(current()->exec("INSERT INTO users (email, created_at) VALUES (?, ?)",
                              {"first@x.test", "2024-05-01 08:30:00"}));
  current()->close();

  log::Capture cap;
  ASSERT_TRUE(Connect(c));
  EXPECT_TRUE(cap.contains("[db] normalizeTimeDefaults: users.created_at: normalized 1 rows")) << cap.text();
  EXPECT_TRUE(cap.contains("[db] Seeded shared Markdown Formatting Guide")) << cap.text();
  // The brackets make the column part of an expression, which in SQLite has no declared type, so
  // the check is made on the stored text itself and would also show stray characters at either
  // end.
  EXPECT_EQ(current()->query_row("SELECT '[' || created_at || ']' FROM users")->text(0), "[2024-05-01T08:30:00Z]");
  // The seed step runs after the normalisation and before the final line.
  auto text = cap.text();
  // Compares positions in the captured log, since the log is where the order of the steps can be
  // seen.
  EXPECT_LT(text.find("normalizeTimeDefaults"), text.find("Seeded shared"));
  EXPECT_LT(text.find("Seeded shared"), text.find("[db] Connected to SQLite at"));
  current()->close();

  ASSERT_TRUE(Connect(c));
  // The third start on the same file must not seed the guide again, so there is still one note.
  EXPECT_EQ(current()->query_row("SELECT COUNT(*) FROM notes")->int64(0), 1);
}

TEST_F(SQLiteConnect, EmptyPathOpensTheDefaultFileInTheWorkingFolder) {
  // The working folder belongs to the whole process. It is put back before the result is checked,
  // because a failing ASSERT leaves the function at once and later tests would then run in the
  // wrong folder.
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  config::Config c;
  c.DBName = "sqlite";
  auto st = Connect(c);
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "mailquill.db"));
  // The target keeps the bare file name; it is not turned into an absolute path.
  EXPECT_EQ(CurrentTarget().Name, "mailquill.db");
}

TEST_F(SQLiteConnect, UnopenableFileFailsTheConnect) {
  // SQLite creates a missing file but not a missing folder, so a path into a folder that does not
  // exist cannot be opened.
  auto c = cfg("no-such-folder/mail.db");
  auto st = Connect(c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to connect to SQLite: ")) << st.error().message();
  // Names the file it could not open.
  EXPECT_TRUE(st.error().message().ends_with(": " + c.SQLitePath)) << st.error().message();
}

// ---- MariaDB -----------------------------------------------------------------

config::Config mysql_cfg(const MySQLParams& p) {
  config::Config c;
  c.DBHost = p.host;
  c.DBPort = p.port;
  c.DBName = p.name;
  c.DBUser = p.user;
  c.DBPass = p.password;
  return c;
}

// The tables, columns and indexes of the current database, one text per item.
std::vector<std::string> mysql_catalogue(Pool& pool) {
  std::vector<std::string> out;
  // Includes each column's type, default and position, so a column that moved or changed makes a
  // difference even if the set of names stays the same. COALESCE turns a missing default into text
  // that can be joined.
  auto cols = pool.query(
      "SELECT table_name, column_name, column_type, is_nullable, COALESCE(column_default, 'NULL'), "
      "ordinal_position FROM information_schema.columns WHERE table_schema = DATABASE() "
      "ORDER BY table_name, ordinal_position");
  auto idx = pool.query(
      "SELECT table_name, index_name, seq_in_index, column_name, non_unique FROM information_schema.statistics "
      "WHERE table_schema = DATABASE() ORDER BY table_name, index_name, seq_in_index");
  EXPECT_TRUE(cols && idx);
  // An empty list from a failed query would equal another empty list, so the EXPECT above is what
  // marks the test as failed.
  if (!cols || !idx) return out;
  for (const Rows* rs : {&*cols, &*idx})
    for (const auto& r : rs->rows) {
      // Joins the columns of a row with bars, for instance "users|email|varchar(255)|NO|NULL|1|".
      // Both result sets go through the same loop, so tables and indexes end up in one list that
      // can be compared in one step.
      std::string line;
      for (size_t i = 0; i < r.size(); ++i) line += r.text(i) + "|";
      out.push_back(line);
    }
  return out;
}

TEST(MariaDBConnect, NewDatabaseGetsItsTablesWithoutAFailure) {
  SlotGuard guard;
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  auto c = mysql_cfg(scratch->params());
  log::Capture cap;
  // Records the waits Connect asks for instead of really waiting. No recorded call means the first
  // attempt got through.
  FakeSleeper sleeper;
  ASSERT_TRUE(Connect(c, sleeper));
  EXPECT_TRUE(sleeper.calls().empty());
  // An empty engine name is the one for MariaDB, as against "sqlite" for a file.
  EXPECT_EQ(engine(), "");
  EXPECT_EQ(CurrentTarget(), (PoolInfo{c.DBHost, c.DBPort, c.DBName, c.DBUser}));
  EXPECT_TRUE(cap.contains("[db] Connected to MariaDB"));
  EXPECT_TRUE(cap.contains("[db] Schema migration complete"));

  // Upgrade statements follow their tables; file_shares waits for user_files.
  EXPECT_TRUE(schema_lines_with(cap.text(), "(non-fatal)").empty()) << cap.text();

  auto pool = current();
  auto n = pool->query_row("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()");
  // 63 in the text, file_shares waiting for user_files, and schema_migrations
  // made by the one-time migration of the schema step.
  EXPECT_EQ(n->int64(0), 63);
  auto col = pool->query_row(
      "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = 'users' "
      "ORDER BY ordinal_position DESC LIMIT 1");
  EXPECT_EQ(col->text(0), "pwd_epoch");
  // Columns added by the upgrade statements sit where those statements put them.
  auto order = [&](const char* table) {
    // Gives the column names in their stored order, so the checks below can compare neighbours.
    std::vector<std::string> cols;
    auto r = pool->query(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
        "ORDER BY ordinal_position",
        {table});
    EXPECT_TRUE(r);
    if (r)
      for (const auto& row : r->rows) cols.push_back(row.text(0));
    return cols;
  };
  auto msg = order("messages");
  auto pos = [&](const std::vector<std::string>& v, const char* c) { return std::find(v.begin(), v.end(), c) - v.begin(); };
  EXPECT_EQ(pos(msg, "body_fetched"), pos(msg, "body_html") + 1);
  EXPECT_EQ(pos(msg, "raw_headers"), pos(msg, "body_fetched") + 1);
  auto mm = order("message_mailboxes");
  EXPECT_EQ(mm.back(), "is_current");
  EXPECT_EQ(pos(mm, "is_current"), pos(mm, "uid") + 1);

  // The second start adds nothing and logs nothing.
  auto before = mysql_catalogue(*pool);
  // ensureSchemaOn is called without a result to look at, so a failed statement would show in the
  // log alone; the catalogue then tells whether anything changed without a message.
  log::Capture second;
  ensureSchemaOn(*pool);
  EXPECT_TRUE(schema_lines_with(second.text(), "(non-fatal)").empty()) << second.text();
  EXPECT_EQ(mysql_catalogue(*pool), before);

  // The files area makes user_files, and file_shares with it.
  ASSERT_TRUE(pool->exec("CREATE TABLE user_files (id BIGINT AUTO_INCREMENT PRIMARY KEY) ENGINE=InnoDB"));
  log::Capture third;
  CreateRunTimeChildren(*pool, "user_files");
  EXPECT_EQ(third.text(), "");
  auto shares = pool->query_row("SELECT COUNT(*) FROM file_shares");
  ASSERT_TRUE(shares) << shares.error().message();
  EXPECT_EQ(shares->int64(0), 0);
  // A start on a database whose user_files came without it makes it too.
  ASSERT_TRUE(pool->exec("DROP TABLE file_shares"));
  // Now user_files exists and file_shares does not, so the ordinary schema step can make the child
  // without CreateRunTimeChildren being called.
  log::Capture fourth;
  ASSERT_TRUE(ApplySchema(*pool));
  EXPECT_TRUE(schema_lines_with(fourth.text(), "(non-fatal)").empty()) << fourth.text();
  EXPECT_TRUE(pool->query_row("SELECT COUNT(*) FROM file_shares"));
}

TEST(MariaDBConnect, OlderDatabaseGainsTheLaterColumnsAndIndexes) {
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  auto pool = scratch->open();
  // Early forms of four tables with a few rows. The pool is handed straight to the schema step and
  // Connect is not used, so this test needs no SlotGuard.
  for (const char* st : {
           "CREATE TABLE users (email VARCHAR(255) PRIMARY KEY, display_name VARCHAR(255), encrypted_password TEXT, "
           "last_sync_uid BIGINT DEFAULT 0, backfill_complete BOOLEAN DEFAULT FALSE, "
           "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
           "CREATE TABLE notes (id BIGINT AUTO_INCREMENT PRIMARY KEY, email VARCHAR(255) NOT NULL, title VARCHAR(512) "
           "NOT NULL DEFAULT '', body LONGTEXT) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
           "CREATE TABLE note_folders (id BIGINT AUTO_INCREMENT PRIMARY KEY, email VARCHAR(255) NOT NULL, "
           "name VARCHAR(128) NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
           "CREATE TABLE chat_attachments (id BIGINT AUTO_INCREMENT PRIMARY KEY, message_id BIGINT NOT NULL DEFAULT "
           "0, filename VARCHAR(512) NOT NULL, content_type VARCHAR(255) NOT NULL, size BIGINT NOT NULL DEFAULT 0, "
           "storage_path VARCHAR(1024) NOT NULL, content_hash CHAR(64) NOT NULL, width INT NULL, height INT NULL, "
           "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
           "INSERT INTO chat_attachments (filename, content_type, storage_path, content_hash) "
           "VALUES ('a.png', 'image/png', '/x', 'h')",
           "INSERT INTO users (email) VALUES ('old@x.test')",
           "INSERT INTO notes (email, title) VALUES ('old@x.test', 'n')"}) {
    auto r = pool->exec(st);
    ASSERT_TRUE(r) << st << ": " << r.error().message();
  }
  log::Capture cap;
  ensureSchemaOn(*pool);
  // Joins the names with commas, the last one included, so a single comparison covers both the set
  // of columns and their order.
  auto cols = [&](const char* table) {
    std::string out;
    auto r = pool->query(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
        "ORDER BY ordinal_position",
        {table});
    EXPECT_TRUE(r);
    if (r)
      for (const auto& row : r->rows) out += row.text(0) + ",";
    return out;
  };
  // New columns are not simply put at the end: is_admin follows the password and pwd_epoch stands
  // before created_at. For the chat attachments the added column does come last.
  EXPECT_EQ(cols("users"), "email,display_name,encrypted_password,is_admin,last_sync_uid,backfill_complete,pwd_epoch,"
                           "created_at,");
  EXPECT_EQ(cols("notes"), "id,email,title,body,kind,folder_id,");
  EXPECT_EQ(cols("note_folders"), "id,email,name,parent_id,");
  EXPECT_EQ(cols("chat_attachments"),
            "id,message_id,filename,content_type,size,storage_path,content_hash,width,height,created_at,uploaded_by,");
  EXPECT_EQ(pool->query_row("SELECT uploaded_by FROM chat_attachments")->text(0), "");
  // The statistics view has one row for each column of an index, so each of the two indexes gives
  // one row here; widening one to two columns would change the number.
  auto idx = pool->query_row(
      "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
      "index_name IN ('idx_notes_folder', 'idx_nfolder_parent')");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->int64(0), 2);
  auto old = pool->query_row("SELECT pwd_epoch, is_admin FROM users WHERE email = 'old@x.test'");
  ASSERT_TRUE(old);
  // The old user gets zeros in both new columns and the old note the kind "note", so code that
  // reads these columns need not expect NULL in rows from before.
  EXPECT_EQ((*old)[0], Value(int64_t(0)));
  EXPECT_EQ((*old)[1], Value(int64_t(0)));
  EXPECT_EQ(pool->query_row("SELECT kind FROM notes")->text(0), "note");
  pool->close();
}

TEST(MariaDBConnect, LocalhostDialsLoopbackButTheTargetKeepsTheName) {
  SlotGuard guard;
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  auto c = mysql_cfg(scratch->params());
  c.DBHost = "localhost";
  log::Capture cap;
  FakeSleeper sleeper;
  ASSERT_TRUE(Connect(c, sleeper)) << cap.text();
  // The target describes what was configured, so the host stays as the user wrote it even if
  // another address was dialled.
  EXPECT_EQ(CurrentTarget().Host, "localhost");
  // The table may well be empty, so "no rows" is as good an answer as a row. Any other error, such
  // as a missing table, fails the test.
  EXPECT_TRUE(current()->query_row("SELECT 1 FROM users LIMIT 1").has_value() ||
              is_no_rows(current()->query_row("SELECT 1 FROM users LIMIT 1").error()));
}

// Nothing listens on port 1 of the loopback: connecting is refused at once.
constexpr int kClosedPort = 1;

TEST(MariaDBConnect, UnreachableServerIsTriedFifteenTimesTwoSecondsApart) {
  SlotGuard guard;
  config::Config c;
  c.DBHost = "127.0.0.1";
  c.DBPort = kClosedPort;
  c.DBName = "SQLite";  // not exactly "sqlite": MariaDB/MySQL
  c.DBUser = "u";
  // Present so that the check further down can show it never gets into the log, even with fifteen
  // failed attempts.
  c.DBPass = "secret-pass";
  log::Capture cap;
  FakeSleeper sleeper;
  auto st = Connect(c, sleeper);
  ASSERT_FALSE(st);
  // The time really spent: here the waits are not real.
  EXPECT_TRUE(st.error().message().starts_with("failed to connect to DB at 127.0.0.1:1 after "))
      << st.error().message();
  auto attempts = schema_lines_with(cap.text(), "[db] Connection attempt ");
  ASSERT_EQ(attempts.size(), 15u);
  // The attempts are numbered from 1 in the log and the vector from 0, hence the shift by one.
  for (int i = 0; i < 15; ++i)
    EXPECT_NE(attempts[size_t(i)].find("attempt " + std::to_string(i + 1) + " failed: "), std::string::npos);
  // Fifteen waits and not fourteen: a wait also follows the last failed attempt. The two seconds
  // are converted to 2000 milliseconds for the comparison.
  EXPECT_EQ(sleeper.calls(), std::vector<std::chrono::milliseconds>(15, std::chrono::seconds(2)));
  EXPECT_FALSE(cap.contains("secret-pass"));
  // A Connect that failed must not have switched the engine name to something else.
  EXPECT_EQ(engine(), "");
}

TEST(MariaDBConnect, AStopRequestEndsTheRetryAtOnce) {
  SlotGuard guard;
  config::Config c;
  c.DBHost = "127.0.0.1";
  c.DBPort = kClosedPort;
  c.DBName = "mailquill";
  c.DBUser = "u";
  log::Capture cap;
  // Real waits: the stop request wakes the first one.
  std::stop_source stop;
  // Waits for the first failed attempt to be logged before it asks for the stop, so the request
  // cannot arrive before Connect has tried at all. The capture is read here while the other thread
  // is writing to it.
  std::thread stopper([&stop, &cap] {
    while (!cap.contains("[db] Connection attempt 1 failed")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto st = Connect(c, *real_sleeper(), stop.get_token());
  // Joined before the first ASSERT, because that may leave the function, and destroying a thread
  // that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("connecting to 127.0.0.1:1 stopped after ")) << st.error().message();
  // With real two-second waits, a second attempt would mean that the stop request had not ended
  // the retry.
  EXPECT_EQ(schema_lines_with(cap.text(), "[db] Connection attempt ").size(), 1u) << cap.text();
}

TEST(MariaDBConnect, ApplySchemaReportsAnUnusableTarget) {
  MySQLParams p;
  p.host = "127.0.0.1";
  p.port = kClosedPort;
  p.user = "u";
  p.name = "mq_test_none";
  // Opening the pool does not report the closed port; the error comes up when ApplySchema first
  // needs a connection.
  auto pool = openMySQLPool(p);
  log::Capture cap;
  auto st = ApplySchema(*pool);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("schema could not be applied (check the user's CREATE privilege): "))
      << st.error().message();
  // The closing line is logged even when no statement got through, so callers have to go by the
  // returned status and not by the log.
  EXPECT_TRUE(cap.contains("[db] Schema migration complete"));
}

}  // namespace
}  // namespace mq::db
