// The whole database move of a desktop install: a server on SQLite holding
// a mailbox synchronised from the real Dovecot moves to a new database on the
// real MariaDB server, in the order the administrator's move runs it (test
// the target creating it, apply the schema, copy, switch, save the override
// file), while the mailbox is being read. Then a restart with DB_NAME=sqlite
// and the override file opens MariaDB and serves the same mailbox.
//
// The Dovecot account is the synchronisation tests' own (CTest lock
// dovecot_syncer); its Maildir is removed first.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "config/config.h"
#include "core/log.h"
#include "db/db_fixture.h"
#include "db/schema.h"
#include "db/switch.h"
#include "dbmigrate/dbmigrate.h"
#include "mail/attachments.h"
#include "mail/lists.h"
#include "sqlitedb/sqlitedb.h"
#include "support/services.h"
#include "sync/sync.h"

namespace mq::dbmigrate {
namespace {

using namespace std::chrono_literals;

// The attachment of message i: bytes that are not text.
std::string attachment_bytes(int i) {
  // Seven and 256 share no factor, so the pattern runs through all byte values, and i shifts it to
  // give messages different contents. The length of 3,000 divides by three, as the encoder in
  // message() needs.
  std::string bytes;
  for (int b = 0; b < 3000; ++b) bytes += char((b * 7 + i) % 256);
  return bytes;
}

std::string message(int i, bool with_attachment) {
  std::string head = fmt::format(
      "From: Sender {} <sender{}@example.org>\r\nTo: Syncer <syncer@example.test>\r\nSubject: move {} é\r\n"
      "Date: Tue, 05 Mar 2024 {:02}:{:02}:17 +0100\r\nMessage-ID: <move{}@fixture>\r\nMIME-Version: 1.0\r\n",
      i, i, i, 8 + i / 60, i % 60, i);
  if (!with_attachment) return head + "Content-Type: text/plain; charset=utf-8\r\n\r\nbody of message " +
                                std::to_string(i) + "\r\n";
  std::string bytes = attachment_bytes(i);
  std::string b64;
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Takes three bytes at a time and has no padding case, so the length must be a multiple of
  // three. Message 0 starts with the bytes 0, 7, 14, whose 24 bits split into 0, 0, 28, 14 and
  // give "AAcO".
  for (size_t p = 0; p < bytes.size(); p += 3) {
    uint32_t v = uint8_t(bytes[p]) << 16 | uint8_t(bytes[p + 1]) << 8 | uint8_t(bytes[p + 2]);
    for (int k = 3; k >= 0; --k) b64 += tbl[(v >> (6 * k)) & 63];
    // p = 54 is the last group of a 57-byte run, so lines break after 76 characters.
    if (p % 57 == 54) b64 += "\r\n";
  }
  return head +
         "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
         "<p>report <b>" +
         std::to_string(i) +
         "</b></p>\r\n--XYZ\r\nContent-Type: application/octet-stream; name=\"data" + std::to_string(i) +
         ".bin\"\r\nContent-Disposition: attachment; filename=\"data" + std::to_string(i) +
         ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n--XYZ--\r\n";
}

// One value of each side in a form both can be compared by: times as UTC
// instants, text and bytes as bytes, numbers in decimal.
std::string canonical(const db::Value& v) {
  // The leading letter of the other forms keeps kinds apart: text "5" becomes S5 and the number 5
  // becomes N5.
  if (v.is_null()) return "<null>";
  if (v.is_time()) return "T" + rfc3339(std::get<Time>(v.storage()).in_utc());
  // Goes round again as text, so a blob on one side equals the same bytes held as text on the
  // other.
  if (v.is_blob()) return canonical(db::Value(std::get<db::Blob>(v.storage()).bytes));
  if (v.is_text()) {
    const std::string& s = std::get<std::string>(v.storage());
    // SQLite holds times as text, so text that parses as a time is compared as an instant. Both
    // sides get this treatment, so a plain text column with such a value still matches. Text that
    // fails to parse stays text.
    if (sqlitedb::looksLikeTime(s))
      if (auto t = sqlitedb::parseTimeArg(s)) return canonical(db::Value(*t));
    return "S" + s;
  }
  if (v.is_real()) {
    double d = std::get<double>(v.storage());
    // A whole real such as 2.0 becomes N2, equal to the integer 2.
    if (d == double(int64_t(d))) return "N" + std::to_string(int64_t(d));
  }
  return "N" + *v.to_string();
}

// NOT NULL columns on MariaDB turn a NULL from SQLite into their zero value.
bool same(const std::string& sqlite, const std::string& maria) {
  if (sqlite == maria) return true;
  // The allowance goes one way: a NULL on the MariaDB side in place of a real value still counts
  // as a difference.
  return sqlite == "<null>" && (maria == "N0" || maria == "S" || maria == "T0001-01-01T00:00:00Z");
}

// Prepares a process that runs on SQLite. The pool, the engine name and the target are
// process-wide state which the move replaces, so TearDown works on whatever pool is current by
// then. The MariaDB database is only given a name here; the test creates it.
class MoveFromSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto imap = test::imap();
    svc_ = test::mariadb();
    auto account = test::fresh_mail_account("MQ_TEST_IMAP_SYNC_USER", "MQ_TEST_IMAP_SYNC_PASS");
    ASSERT_TRUE(imap && svc_ && account);
    user_ = account->user;
    pass_ = account->password;
    ::setenv("SSL_CERT_FILE", imap->ca_file.c_str(), 1);
    cfg_.IMAPHost = imap->host;
    cfg_.IMAPPort = imap->port;
    cfg_.IMAPTLS = false;

    sqlite_path_ = (dir_ / "mailquill.db").string();
    auto pool = sqlitedb::Connect(sqlite_path_);
    ASSERT_TRUE(pool) << pool.error().message();
    db::install(*pool);
    db::set_engine("sqlite");
    {
      // The target is shared state under this mutex; the inner block releases it before the schema
      // calls.
      std::lock_guard lk(db::switch_mutex());
      db::set_target(db::PoolInfo{"sqlite", 0, sqlite_path_, ""});
    }
    log::Capture quiet;
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    db::SetOldPoolGrace(500ms);
    std::random_device rd;
    // A random name keeps runs on the same server from meeting in one database.
    target_ = "mq_test_mv" + std::to_string(std::mt19937_64(rd())() % 1000000000000ULL);
  }
  void TearDown() override {
    // This is the MariaDB pool after a full run and the SQLite one after an early failure. It is
    // closed before the target database is dropped.
    if (auto p = db::current()) p->close();
    db::install(nullptr);
    if (!svc_) return;
    // The drop below uses IF EXISTS because a test that failed early may not have created the
    // database.
    db::MySQLParams admin{svc_->host, svc_->port, "", svc_->user, svc_->password};
    auto pool = db::Pool::create(db::mysqlConnector(admin), db::Pool::Options{1, 1, {}});
    (void)pool->exec("DROP DATABASE IF EXISTS `" + target_ + "`");
    pool->close();
  }

  // A mailbox in Dovecot with folders, flags and attachments, synchronised
  // into the SQLite store; calendar and chat rows beside it.
  void fill() {
    auto c = sync::connectIMAP(user_, pass_, cfg_);
    ASSERT_TRUE(c) << c.error().message();
    for (const char* box : {"Work", "Trash/Old"}) ASSERT_TRUE((*c)->create(box)) << box;
    // i decides everything about a message: 0 to 39 go to INBOX, 40 to 54 to Work and 55 to 59 to
    // Trash/Old. Message 20, for example, is flagged, unread and has an attachment; message 30 is
    // flagged, read and has none.
    for (int i = 0; i < 60; ++i) {
      std::vector<std::string> flags;
      if (i % 3 == 0) flags.push_back("\\Seen");
      if (i % 10 == 0) flags.push_back("\\Flagged");
      const char* box = i < 40 ? "INBOX" : i < 55 ? "Work" : "Trash/Old";
      auto st = (*c)->append(box, message(i, i % 4 == 0), flags, Time::from_unix(1'709'600'000 + i * 3607));
      ASSERT_TRUE(st) << st.error().message();
    }
    (void)(*c)->logout();

    auto& pool = *db::current();
    // The user has to be an administrator for the guide note that is seeded further down.
    ASSERT_TRUE(pool.exec("INSERT INTO users (email, display_name, is_admin) VALUES (?, ?, 1)", {user_, "Syncer"}));
    {
      log::Capture quiet;
      auto st = sync::FullSync(user_, pass_, cfg_);
      ASSERT_TRUE(st) << st.error().message();
    }
    // Opening a message stores its parts; the synchronisation stores headers.
    auto msgs = pool.query("SELECT id, subject FROM messages WHERE email = ?", {user_});
    ASSERT_TRUE(msgs);
    for (const db::Row& m : *msgs) {
      // "move 12 é" without its first five characters is "12 é", and stoi stops at the space,
      // giving 12.
      int i = std::stoi(m.text(1).substr(5));
      // The same rule as at the append, so parts are stored for just those messages that carry an
      // attachment.
      if (i % 4 != 0) continue;
      // Messages 0 and 4 carry the same bytes: one content row, two links.
      auto a = mail::InsertAttachment(user_, m.int64(0), fmt::format("data{}.bin", i), "application/octet-stream",
                                      "", attachment_bytes(i == 4 ? 0 : i));
      ASSERT_TRUE(a) << a.error().message();
    }
    {
      log::Capture quiet;
      db::SeedMarkdownGuideNote();  // as the next start does once an administrator exists
    }
    auto run = [&](std::string_view sql, const db::Args& args) {
      auto r = pool.exec(sql, args);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    };
    // Later rows name calendar 1 and conversation 1 outright. This holds because both tables start
    // empty and number from 1, and it needs the parents to be inserted first.
    run("INSERT INTO calendars (email, name, is_default) VALUES (?, 'Work', 1)", {user_});
    for (int i = 0; i < 30; ++i)
      run("INSERT INTO calendar_events (calendar_id, title, start_at, end_at, is_all_day, created_by) "
          "VALUES (1, ?, ?, ?, ?, ?)",
          {"event " + std::to_string(i), Time::from_unix(1'710'000'000 + i * 86'400 + 1800),
           Time::from_unix(1'710'000'000 + i * 86'400 + 5400), i % 5 == 0, user_});
    run("INSERT INTO chat_users (email, display_name, created_by) VALUES (?, 'Syncer', ?)", {user_, user_});
    run("INSERT INTO chat_conversations (kind, name, slug, created_by) VALUES ('channel', 'General', 'general', ?)",
        {user_});
    run("INSERT INTO chat_participants (conversation_id, email) VALUES (1, ?)", {user_});
    // 1,200 rows take the copier three pages (500, 500 and 200), with edited_at set on every
    // seventh row and NULL on the others.
    for (int i = 0; i < 1200; ++i)
      run("INSERT INTO chat_messages (conversation_id, sender_email, body_md, edited_at) VALUES (1, ?, ?, ?)",
          {user_, "chat line " + std::to_string(i) + " **bold**",
           i % 7 ? db::Value() : db::Value(Time::from_unix(1'710'000'000 + i))});
    auto n = pool.query_row("SELECT (SELECT COUNT(*) FROM messages), (SELECT COUNT(*) FROM attachments), "
                            "(SELECT COUNT(*) FROM labels), (SELECT COUNT(*) FROM message_labels)");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->int64(0), 60);
    EXPECT_GT(n->int64(1), 0);
    EXPECT_GT(n->int64(2), 7);
    EXPECT_GT(n->int64(3), 0);
  }

  std::string inbox_json() {
    // A page of 100 leaves room for the 40 messages of INBOX, so the text covers the list and not
    // a part of it.
    auto page = mail::GetMessageListSorted(user_, "inbox", 1, 100, "desc");
    EXPECT_TRUE(page) << page.error().message();
    if (!page) return "";
    json::Value v = json::Value::array();
    for (const auto& m : page->Items) {
      json::Value j;
      to_json(j, m);
      v.push_back(j);
    }
    return json::dump(v);
  }

  // Every row of every table both databases have, keyed by the SQLite key.
  void expect_same_rows(db::Pool& sqlite, db::Pool& maria) {
    auto a = listTables(sqlite);
    auto b = listTables(maria);
    ASSERT_TRUE(a && b);
    int tables = 0;
    for (const std::string& t : *a) {
      if (std::find(b->begin(), b->end(), t) == b->end()) continue;
      ++tables;
      // pk is 0 for a column outside the primary key and otherwise its position within the key,
      // counted from 1.
      auto info = sqlite.query("SELECT name, pk FROM pragma_table_info(?) ORDER BY cid", {t});
      auto mcols = maria.query(
          "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?", {t});
      ASSERT_TRUE(info && mcols);
      std::vector<std::string> cols;
      std::vector<size_t> key;
      for (const db::Row& r : *info) {
        bool both = std::any_of(mcols->begin(), mcols->end(), [&](const db::Row& m) { return m.text(0) == r.text(0); });
        if (!both) continue;
        // Stores the index the column is about to get in cols, so this has to come before the
        // push.
        if (r.int64(1) > 0) key.push_back(cols.size());
        cols.push_back(r.text(0));
      }
      // Without a primary key the whole row serves as the key, so identical rows fold into one on
      // both sides.
      if (key.empty())
        for (size_t i = 0; i < cols.size(); ++i) key.push_back(i);
      std::string list;
      for (const auto& c : cols) list += (list.empty() ? "`" : ", `") + c + "`";
      auto rows_of = [&](db::Pool& pool) {
        std::map<std::string, std::vector<std::string>> out;
        auto r = pool.query("SELECT " + list + " FROM `" + t + "`");
        EXPECT_TRUE(r) << t << ": " << (r ? "" : r.error().message());
        if (!r) return out;
        for (const db::Row& row : *r) {
          std::vector<std::string> vals;
          for (const db::Value& v : row.values()) vals.push_back(canonical(v));
          std::string k;
          // The separator keeps composite keys apart: without it the text pairs ("a", "Sb") and
          // ("aS", "b") would both read SaSSb.
          for (size_t i : key) k += vals[i] + "\x1f";
          out[k] = std::move(vals);
        }
        return out;
      };
      auto from = rows_of(sqlite);
      auto to = rows_of(maria);
      // The switch records MariaDB's own one-time migration on the new pool.
      if (t != "schema_migrations") {
        EXPECT_EQ(from.size(), to.size()) << t;
      }
      // Walking the SQLite rows is enough: when the counts are equal and all of these are found,
      // MariaDB has no extra rows. schema_migrations is exempt from the count but not from this
      // lookup.
      for (const auto& [k, vals] : from) {
        auto it = to.find(k);
        if (it == to.end()) {
          ADD_FAILURE() << t << ": row " << k << " did not arrive";
          continue;
        }
        for (size_t i = 0; i < vals.size(); ++i)
          EXPECT_TRUE(same(vals[i], it->second[i])) << t << "." << cols[i] << ": " << vals[i] << " vs " << it->second[i];
      }
    }
    // Keeps the comparison from passing because few or no tables were common to both sides.
    EXPECT_GT(tables, 40);
  }

  config::Config cfg_;
  std::optional<test::MariaDbService> svc_;
  std::string user_, pass_, target_, sqlite_path_;
  test::TempDir dir_;
};

TEST_F(MoveFromSqlite, SyncedMailboxMovesToANewMariaDbAndSurvivesARestart) {
  fill();
  // An ASSERT inside fill() ends only fill(), so the test has to look for the failure itself.
  if (HasFatalFailure()) return;
  std::string before = inbox_json();
  // With an empty mailbox the later comparisons would pass without showing anything.
  ASSERT_NE(before, "[]");

  // Readers keep paging through the mailbox while it moves.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      // Failed reads are neither counted nor reported; the test asks only that some succeeded.
      if (mail::GetMessageListSorted(user_, "inbox", 1, 25, "desc")) ++reads;
      std::this_thread::yield();
    }
  });

  log::Capture logs;
  // Maintenance stays on from before the target is created until the override file is saved.
  db::SetMaintenance(true);
  const auto& s = *svc_;
  auto tested = db::TestConnection("localhost", s.port, target_, s.user, s.password, /*create=*/true);
  ASSERT_TRUE(tested) << tested.error().message();
  auto target = db::openMySQLPool(db::BuildDSN("localhost", s.port, target_, s.user, s.password));
  // The copier works on tables found on both sides and fails with "no tables to copy" when there
  // are none, so the schema has to come first.
  ASSERT_TRUE(db::ApplySchema(*target));
  Tracker tracker;
  auto copied = CopyAll(*db::current(), *target, tracker);
  // Closed before the result is checked, so a failed copy closes it too. The switch is given the
  // connection details, not this pool.
  target->close();
  ASSERT_TRUE(copied) << copied.error().message() << "\n" << tracker.Snapshot().Error;
  auto info = db::SwitchDatabase("localhost", s.port, target_, s.user, s.password);
  ASSERT_TRUE(info) << info.error().message();
  std::string override_path = (dir_ / "dbconfig.json").string();
  ::setenv("DBCONFIG_PATH", override_path.c_str(), 1);
  auto keys = config::TryLoad();  // the key the restart below derives
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_TRUE(config::SaveDBOverride(*keys, "localhost", s.port, target_, s.user, s.password));
  db::SetMaintenance(false);
  // The reader has to end before the restart below closes the pool it reads from.
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);

  Progress p = tracker.Snapshot();
  EXPECT_EQ(p.State, "done");
  EXPECT_EQ(p.TablesDone, p.TablesTotal);
  // Chat lines, messages and events alone make 1,290 rows; attachments, labels and the smaller
  // tables bring the sum above 1,300.
  EXPECT_GT(p.RowsCopied, 1300);
  EXPECT_EQ(db::engine(), "");

  // The current pool is MariaDB by now, so the source file is opened again by its path.
  auto sqlite = sqlitedb::Connect(sqlite_path_);
  ASSERT_TRUE(sqlite);
  expect_same_rows(**sqlite, *db::current());
  (*sqlite)->close();
  EXPECT_EQ(inbox_json(), before);

  // Restart: the configuration says SQLite, the override file wins.
  db::current()->close();
  db::install(nullptr);
  ::setenv("DB_NAME", "sqlite", 1);
  ::setenv("SQLITE_PATH", sqlite_path_.c_str(), 1);
  auto cfg = config::TryLoad();
  ASSERT_TRUE(cfg) << cfg.error().message();
  // DB_NAME says sqlite at this point, so the name can only come from the override file.
  EXPECT_EQ(cfg->DBName, target_);
  auto st = db::Connect(*cfg);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(db::engine(), "");
  EXPECT_EQ(db::CurrentTarget().Name, target_);
  EXPECT_EQ(inbox_json(), before);
  ::unsetenv("DB_NAME");
  ::unsetenv("DBCONFIG_PATH");
}

}  // namespace
}  // namespace mq::dbmigrate
