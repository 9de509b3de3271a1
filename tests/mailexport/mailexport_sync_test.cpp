// A mailbox synchronised from the real Dovecot of the test services,
// written to a portable mailbox file, read back with plain SQLite and
// imported into empty accounts on the same and on the other engine.
//
// The account (MQ_TEST_IMAP_EXPORT_USER) belongs to these tests alone. This
// executable runs in the zone Asia/Kolkata (set before anything reads the
// machine's zone), so that a time carrying MariaDB's local offset is told
// apart from one in UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "accounts/labels.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/zone.h"
#include "db/db_fixture.h"
#include "mail/store.h"
#include "mailexport/export_fixture.h"
#include "mailexport/mailexport.h"
#include "support/services.h"
#include "sync/sync.h"

namespace {
const bool kInKolkata = ::setenv("TZ", "Asia/Kolkata", 1) == 0;
}  // namespace

namespace mq::mailexport {
namespace {

using test::file_query;
using test::FileRow;

std::string mail_text(const std::string& id, const std::string& subject, const std::string& date) {
  return "From: Sender <sender@example.org>\r\nTo: Someone <exporter@example.test>, <two@example.org>\r\n"
         "Cc: <cc@example.org>\r\nSubject: " + subject + "\r\nDate: " + date + "\r\nMessage-ID: <" + id +
         ">\r\n\r\nbody of " + subject + "\r\n";
}

class ExportSynced : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kInKolkata);
    imap = test::imap();
    ASSERT_TRUE(imap);
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_cert = old;
    ::setenv("SSL_CERT_FILE", imap->ca_file.c_str(), 1);
    cfg.EncryptionKey = std::string(32, 'e');
    cfg.IMAPHost = imap->host;
    cfg.IMAPPort = imap->port;
    cfg.IMAPTLS = false;
    auto account = test::fresh_mail_account("MQ_TEST_IMAP_EXPORT_USER", "MQ_TEST_IMAP_EXPORT_PASS");
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
  }
  void TearDown() override {
    if (old_cert.empty()) ::unsetenv("SSL_CERT_FILE");
    else ::setenv("SSL_CERT_FILE", old_cert.c_str(), 1);
    DbTest::TearDown();
  }

  // INBOX of three, Sent, a subfolder, one message in INBOX and the subfolder.
  void build_mailbox() {
    auto c = sync::connectIMAP(user, pass, cfg);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->create("Work/Projects"));
    auto put = [&](const std::string& box, const std::string& id, const std::string& subject,
                   std::vector<std::string> flags) {
      auto s = (*c)->append(box, mail_text(id, subject, "Tue, 05 Mar 2024 10:00:00 +0100"), flags,
                            parse_rfc3339("2024-03-05T09:30:00Z").value());
      ASSERT_TRUE(s) << box << ": " << s.error().message();
    };
    put("INBOX", "m1@fixture", "in two folders", {"\\Seen"});
    put("INBOX", "m2@fixture", "starred and answered", {"\\Flagged", "\\Answered"});
    put("INBOX", "m3@fixture", "plain", {});
    put("Sent", "s1@fixture", "sent one", {"\\Seen"});
    put("Work/Projects", "w1@fixture", "project", {});
    put("Work/Projects", "m1@fixture", "in two folders", {"\\Seen"});
    (void)(*c)->logout();
  }

  int64_t scalar(const std::string& sql, const db::Args& args) {
    auto r = db::current()->query_row(sql, args);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->int64(0) : -1;
  }

  std::optional<test::ImapService> imap;
  config::Config cfg;
  std::string user, pass, old_cert;
  test::TempDir dir;
};

TEST_P(ExportSynced, SyncedMailboxIsReadableAndImportsAlikeOnBothEngines) {
  build_mailbox();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(add_user(user));
  auto synced = sync::FullSync(user, pass, cfg);
  ASSERT_TRUE(synced) << synced.error().message();
  const int64_t synced_count = scalar("SELECT COUNT(*) FROM messages WHERE email = ?", {user});
  ASSERT_EQ(synced_count, 5);

  // Rows the synchronisation does not make: a label of the user's own on a
  // message, and a message without flags row or mapping whose headers are
  // longer than MariaDB's columns.
  auto clients = accounts::CreateLabel(user, "Clients", "clients", "#123456", std::nullopt);
  ASSERT_TRUE(clients) << clients.error().message();
  const int64_t starred = scalar("SELECT id FROM messages WHERE email = ? AND message_id = '<m2@fixture>'", {user});
  ASSERT_TRUE(mail::InsertMessageLabel(user, starred, *clients));
  const std::string long_name(1000, 'N'), long_id = "<" + std::string(698, 'L') + ">";
  auto lone = mail::InsertMessage(user, long_id, "", "", "long headers", "long@example.org", long_name, "[]", "[]", "",
                                  parse_rfc3339("2024-03-06T10:00:00Z").value(), 10, std::nullopt);
  ASSERT_TRUE(lone) << lone.error().message();

  const auto file = dir / "exports" / "nested" / "exporter.mqx";
  auto exported = Export(user, file);
  ASSERT_TRUE(exported) << exported.error().message();
  const auto& [stats, digest] = *exported;

  // Owner-only folder and file; the digest is the file's.
  EXPECT_EQ(files::mode_of(dir / "exports"), 0700u);
  EXPECT_EQ(files::mode_of(dir / "exports" / "nested"), 0700u);
  EXPECT_EQ(files::mode_of(file), 0600u);
  EXPECT_EQ(digest, crypto::sha256_hex(*files::read_all(file)));
  auto tmp = file;
  tmp += ".tmp";
  EXPECT_FALSE(std::filesystem::exists(tmp));

  const int64_t labels = scalar("SELECT COUNT(*) FROM labels WHERE email = ?", {user});
  const int64_t mappings = scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ?", {user});
  EXPECT_EQ(stats, (ExportStats{6, labels, mappings}));
  EXPECT_EQ(mappings, 6);

  // The file as any SQLite tool reads it.
  auto meta = file_query(file, "SELECT key, value FROM meta ORDER BY key");
  ASSERT_EQ(meta.size(), 4u);
  EXPECT_EQ(meta[0], (FileRow{"app", "mailquill-server"}));
  EXPECT_EQ(meta[1][0], "exported_at");
  EXPECT_TRUE(std::regex_match(*meta[1][1], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)"))) << *meta[1][1];
  EXPECT_EQ(meta[2], (FileRow{"schema_version", "1"}));
  EXPECT_EQ(meta[3], (FileRow{"source_email", user}));

  auto cols = file_query(file, "SELECT COUNT(*) FROM pragma_table_info('messages')");
  EXPECT_EQ(cols[0][0], "22");
  auto m2 = file_query(file,
                       "SELECT subject, from_address, from_name, to_address, date, internal_date, is_read, "
                       "is_starred, is_answered, is_forwarded, is_draft, is_archived, body_text IS NULL, id "
                       "FROM messages WHERE message_id = '<m2@fixture>'");
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_EQ(m2[0][0], "starred and answered");
  EXPECT_EQ(m2[0][1], "sender@example.org");
  EXPECT_EQ(m2[0][2], "Sender");
  EXPECT_NE(m2[0][3]->find("two@example.org"), std::string::npos);
  // The offset the database hands back: UTC text on SQLite, the machine's
  // zone on MariaDB.
  EXPECT_EQ(m2[0][4], is_sqlite() ? "2024-03-05T09:00:00Z" : "2024-03-05T14:30:00+05:30");
  EXPECT_EQ(m2[0][5], is_sqlite() ? "2024-03-05T09:30:00Z" : "2024-03-05T15:00:00+05:30");
  EXPECT_EQ(FileRow(m2[0].begin() + 6, m2[0].begin() + 12), (FileRow{"0", "1", "1", "0", "0", "0"}));
  auto m2_labels = file_query(file, "SELECT label_slug FROM message_labels WHERE message_id = " + *m2[0][13] +
                                        " ORDER BY label_slug");
  EXPECT_EQ(m2_labels, (std::vector<FileRow>{{"clients"}, {"inbox"}}));
  auto no_flags = file_query(file, "SELECT is_read + is_starred + is_answered + is_forwarded + is_draft + "
                                   "is_archived, date FROM messages WHERE subject = 'long headers'");
  ASSERT_EQ(no_flags.size(), 1u);
  EXPECT_EQ(no_flags[0][0], "0");

  // Mappings with their own current flags: the file's rows are the live rows.
  auto file_maps = file_query(file,
                              "SELECT m.message_id, mm.mailbox, mm.uid, mm.is_current FROM message_mailboxes mm "
                              "JOIN messages m ON m.id = mm.message_id ORDER BY 1, 2");
  auto live_maps = db::current()->query(
      "SELECT m.message_id, mm.mailbox, mm.uid, mm.is_current FROM message_mailboxes mm "
      "JOIN messages m ON m.id = mm.message_id WHERE mm.email = ? ORDER BY m.message_id, mm.mailbox",
      {user});
  ASSERT_TRUE(live_maps);
  ASSERT_EQ(file_maps.size(), live_maps->size());
  for (size_t i = 0; i < file_maps.size(); ++i) {
    const auto& row = live_maps->rows[i];
    EXPECT_EQ(file_maps[i], (FileRow{row.text(0), row.text(1), row.text(2), row.boolean(3) ? "1" : "0"}));
  }
  EXPECT_EQ(file_query(file, "SELECT COUNT(*) FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
                             "WHERE m.message_id = '<m1@fixture>'")[0][0],
            "2");

  const auto source = test::account_dump(user);
  const ImportStats expected{labels, 6, 5, 6, 0};  // label rows: five synced messages + the extra label

  // Into an empty account of the same engine: equal column by column.
  const std::string copy = "copy@example.test";
  ASSERT_TRUE(add_user(copy));
  auto same = Import(file, copy, {});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, expected);
  EXPECT_EQ(test::account_dump(copy), source);
  // A label new to the account takes the folder-label defaults, not the
  // file's colour.
  auto color = db::current()->query_row("SELECT color FROM labels WHERE email = ? AND slug = 'clients'", {copy});
  ASSERT_TRUE(color);
  EXPECT_EQ(color->text(0), accounts::kFolderLabelColor);

  // Into an empty account on the other engine.
  {
    test::OtherEngine other(engine());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.pool().exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {copy, copy}));
    auto there = Import(file, copy, {});
    ASSERT_TRUE(there) << there.error().message();
    EXPECT_EQ(*there, expected);
    auto dump = test::account_dump(copy);
    if (is_sqlite()) {
      // Into MariaDB: the long headers are cut as the ingestion cuts them,
      // everything else is equal.
      EXPECT_EQ(scalar("SELECT CHAR_LENGTH(from_name) FROM messages WHERE email = ? AND subject = 'long headers'",
                       {copy}),
                255);
      EXPECT_EQ(scalar("SELECT CHAR_LENGTH(message_id) FROM messages WHERE email = ? AND subject = 'long headers'",
                       {copy}),
                512);
      auto without_long = [](std::vector<std::string> v) {
        std::erase_if(v, [](const std::string& s) { return s.find("long headers") != std::string::npos; });
        return v;
      };
      EXPECT_EQ(without_long(dump), without_long(source));
      EXPECT_EQ(dump.size(), source.size());
    } else {
      EXPECT_EQ(dump, source);
    }
    auto again = Import(file, copy, {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Skipped, 6);
    EXPECT_EQ(again->Messages, 0);
    EXPECT_EQ(test::account_dump(copy), dump);
  }
}

MQ_DB_ENGINES(ExportSynced);

}  // namespace
}  // namespace mq::mailexport
