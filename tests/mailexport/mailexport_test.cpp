// The portable mailbox file on both engines, with mail rows written by SQL:
// the edge rows of an export, imports that must not duplicate anything,
// files that are refused, interrupted imports and failed exports, and paths
// that would break an SQLite URI.
#include <gtest/gtest.h>

#include <fstream>

#include "accounts/labels.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "mail/store.h"
#include "mail/mail_fixture.h"
#include "mailexport/export_fixture.h"
#include "mailexport/mailexport.h"

namespace mq::mailexport {
namespace {

using test::file_exec;
using test::file_query;
using test::kMe;
using test::kOther;
using test::minutes;

const std::string kTarget = "target@example.test";

std::string digest_of(const std::filesystem::path& p) {
  auto bytes = files::read_all(p);
  return bytes ? crypto::sha256_hex(*bytes) : "missing";
}

class MailExport : public test::MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(add_user(kTarget));
  }

  ExportStats export_of(const std::string& email, const std::filesystem::path& path) {
    auto r = Export(email, path);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->first : ExportStats{};
  }
  ImportStats import_ok(const std::filesystem::path& path, const std::string& target = kTarget,
                        const ProgressFn& progress = {}) {
    auto r = Import(path, target, progress);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ImportStats{};
  }
  int64_t scalar(const std::string& sql, const db::Args& args = {}) {
    auto r = pool().query_row(sql, args);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->int64(0) : -1;
  }
  int64_t messages_of(const std::string& email) {
    return scalar("SELECT COUNT(*) FROM messages WHERE email = ?", {email});
  }
  // A file of `n` generated messages (each in INBOX with the inbox label),
  // made from the export of an account without mail.
  std::filesystem::path generated_file(int n) {
    auto path = dir / "generated.mqx";
    export_of(kOther, path);
    file_exec(path, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
                        ") INSERT INTO messages (id, message_id, subject, from_address, date, size, body_text) "
                        "SELECT x, '<g' || x || '@gen>', 'gen ' || x, 'g@example.test', '2024-05-01T08:00:00Z', "
                        "100, 'body ' || x FROM c;"
                        "INSERT INTO message_mailboxes (message_id, mailbox, uid, is_current) "
                        "SELECT id, 'INBOX', id, 1 FROM messages;"
                        "INSERT INTO message_labels (message_id, label_slug) SELECT id, 'inbox' FROM messages;");
    return path;
  }

  test::TempDir dir;
  std::filesystem::path file = dir / "exports" / "me.mqx";
};

TEST_P(MailExport, EmptyAccountExportsItsLabelsAndImportsNoMail) {
  auto stats = export_of(kOther, file);
  EXPECT_EQ(stats, (ExportStats{0, 7, 0}));
  EXPECT_EQ(file_query(file, "SELECT COUNT(*) FROM messages")[0][0], "0");
  auto in = import_ok(file);
  EXPECT_EQ(in, (ImportStats{7, 0, 0, 0, 0}));
  EXPECT_EQ(messages_of(kTarget), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM labels WHERE email = ?", {kTarget}), 7);
}

TEST_P(MailExport, MessageWithoutFlagsRowAndLinkToALabelTheAccountLost) {
  const int64_t id = add({.subject = "no flags", .labels = {"inbox"}, .message_id = "<nf@x>", .flags = false});
  // A link to a label id that is not among the account's labels.
  ASSERT_TRUE(pool().exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                          {kMe, id, label("spam", kOther)}));
  auto stats = export_of(kMe, file);
  EXPECT_EQ(stats.Messages, 1);
  auto flags = file_query(file,
                          "SELECT is_read, is_starred, is_answered, is_forwarded, is_draft, is_archived FROM messages");
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0], test::FileRow(6, std::string("0")));
  auto pairs = file_query(file, "SELECT message_id, label_slug FROM message_labels");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], (test::FileRow{std::to_string(id), "inbox"}));

  auto in = import_ok(file);
  EXPECT_EQ(in.Messages, 1);
  EXPECT_EQ(in.LabelMap, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_flags WHERE email = ? AND is_read = FALSE AND is_starred = FALSE",
                   {kTarget}),
            1);
  EXPECT_EQ(test::account_dump(kTarget), test::account_dump(kMe));
}

TEST_P(MailExport, SecondImportSkipsEveryMessageAndAddsNoRows) {
  const int64_t work = add_label("Work", "work");
  const int64_t a = add({.subject = "a", .labels = {"inbox", "work"}, .read = true, .message_id = "<a@x>"});
  add({.subject = "no id", .labels = {"sent"}, .message_id = ""});
  // Over-long headers: whole on SQLite, cut on MariaDB by the ingestion.
  add({.subject = "long", .from_name = std::string(1000, 'n'), .message_id = "<" + std::string(700, 'i') + ">"});
  ASSERT_TRUE(mail::InsertMessageMailbox(kMe, a, "INBOX", 11));
  ASSERT_TRUE(mail::InsertMessageMailbox(kMe, a, "Work", 3));
  ASSERT_TRUE(mail::DemoteOtherMailboxMappings(kMe, a, "Work"));
  (void)work;
  export_of(kMe, file);

  auto first = import_ok(file);
  EXPECT_EQ(first, (ImportStats{8, 3, 3, 2, 0}));
  const auto tables = {"messages", "message_flags", "message_labels", "message_mailboxes", "labels"};
  std::vector<int64_t> before;
  for (const char* t : tables) before.push_back(count(t));

  // Meanwhile the target's copy in Work stopped being current and its uid
  // changed.
  const int64_t copy = scalar("SELECT id FROM messages WHERE email = ? AND message_id = '<a@x>'", {kTarget});
  ASSERT_TRUE(pool().exec("UPDATE message_mailboxes SET uid = 99, is_current = FALSE WHERE email = ? AND "
                          "message_id = ? AND mailbox = 'Work'",
                          {kTarget, copy}));

  auto second = import_ok(file);
  EXPECT_EQ(second, (ImportStats{8, 0, 3, 2, 3}));
  std::vector<int64_t> after;
  for (const char* t : tables) after.push_back(count(t));
  EXPECT_EQ(after, before);
  // An existing mapping takes the file's uid and keeps its own current flag.
  EXPECT_EQ(scalar("SELECT uid FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = 'Work'",
                   {kTarget, copy}),
            3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND message_id = ? AND "
                   "is_current = TRUE",
                   {kTarget, copy}),
            0);
  ASSERT_TRUE(pool().exec("UPDATE message_mailboxes SET is_current = TRUE WHERE email = ? AND message_id = ? AND "
                          "mailbox = 'Work'",
                          {kTarget, copy}));
  EXPECT_EQ(test::account_dump(kTarget), test::account_dump(kMe));
}

TEST_P(MailExport, DuplicateMessageIDsInTheFileAndMessagesWithoutMessageID) {
  add({.subject = "first", .labels = {"inbox"}, .message_id = "<same@x>"});
  add({.subject = "second", .labels = {"sent"}, .message_id = "<same@x>"});
  add({.subject = "held", .date = minutes(50), .labels = {"inbox"}, .message_id = ""});
  add({.subject = "undated", .labels = {"inbox"}, .message_id = ""});
  // The target already holds "held" (same sender, subject and date, no
  // Message-ID).
  add({.subject = "held", .date = minutes(50), .labels = {}, .message_id = "", .owner = kTarget});
  export_of(kMe, file);
  file_exec(file, "UPDATE messages SET date = 'last Tuesday' WHERE subject = 'undated'");

  auto first = import_ok(file);
  EXPECT_EQ(first.Messages, 2);  // "first" and "undated"
  EXPECT_EQ(first.Skipped, 2);   // "second" (same Message-ID as "first") and "held"
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE email = ? AND message_id = '<same@x>'", {kTarget}), 1);
  // The skipped duplicate's labels went to the message that holds its id.
  EXPECT_TRUE(*mail::HasLabel(kTarget, scalar("SELECT id FROM messages WHERE email = ? AND subject = 'first'",
                                              {kTarget}),
                              "sent"));
  EXPECT_TRUE(*mail::HasLabel(kTarget, scalar("SELECT id FROM messages WHERE email = ? AND subject = 'held'",
                                              {kTarget}),
                              "inbox"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE email = ? AND subject = 'undated' AND date IS NULL",
                   {kTarget}),
            1);

  // Without a Message-ID and a date there is nothing to recognise it by.
  auto second = import_ok(file);
  EXPECT_EQ(second.Messages, 1);
  EXPECT_EQ(second.Skipped, 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE email = ? AND subject = 'undated'", {kTarget}), 2);
}

TEST_P(MailExport, RefusedFilesNameTheirFaultAndImportNothing) {
  add({.subject = "one", .message_id = "<one@x>"});
  const auto good = dir / "good.mqx";
  export_of(kMe, good);
  struct Case {
    std::string name;
    std::string change;  // SQL on a copy of the good file; "garbage" writes a non-database
    std::string error;   // the whole text, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"version 2", "UPDATE meta SET value = '2' WHERE key = 'schema_version'",
       "unsupported export schema version \"2\" (want 1)"},
      {"version with quote", "UPDATE meta SET value = '1\"' WHERE key = 'schema_version'",
       "unsupported export schema version \"1\\\"\" (want 1)"},
      {"no version row", "DELETE FROM meta WHERE key = 'schema_version'",
       "missing schema_version — not a MailQuill export file: meta key \"schema_version\" not found"},
      {"no meta table", "DROP TABLE meta",
       "missing schema_version — not a MailQuill export file: no such table: meta"},
      {"not a database", "garbage", "missing schema_version — not a MailQuill export file: "},
      {"meta is a view",
       "DROP TABLE meta; CREATE VIEW meta AS SELECT 'schema_version' AS key, '1' AS value",
       "missing schema_version — not a MailQuill export file: meta is not a plain table"},
      {"messages is a view that loads code",
       "ALTER TABLE messages RENAME TO m0; CREATE VIEW messages AS SELECT *, load_extension('/nonexistent/x.so') "
       "AS boom FROM m0",
       "read messages: messages is not a plain table"},
      {"text in an integer column of labels", "UPDATE labels SET is_system = 'yes' WHERE slug = 'inbox'",
       "read labels: column is_system: not an integer"},
      {"text as a label pair's message", "UPDATE message_labels SET message_id = 'one'",
       "read message_labels: column message_id: not an integer"},
      {"text as a message size", "UPDATE messages SET size = 'big'", "scan message: column size: not an integer"},
      {"a real as a flag", "UPDATE messages SET is_read = 0.5", "scan message: column is_read: not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bad = dir / "bad.mqx";
    std::filesystem::remove(bad);
    if (c.change == "garbage") {
      ASSERT_TRUE(files::write_private(bad, std::string(4096, 'x')));
    } else {
      std::filesystem::copy_file(good, bad);
      file_exec(bad, c.change);
    }
    const std::string digest = digest_of(bad);
    auto r = Import(bad, kTarget, {});
    ASSERT_FALSE(r);
    if (c.error.ends_with(": "))
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(messages_of(kTarget), 0);
    EXPECT_EQ(digest_of(bad), digest);
  }
  auto missing = Import(dir / "missing.mqx", kTarget, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open export file: ")) << missing.error().message();
}

TEST_P(MailExport, TriggerAndViewInTheFileNeverRun) {
  add({.subject = "one", .labels = {"inbox"}, .message_id = "<one@x>"});
  export_of(kMe, file);
  file_exec(file,
            "CREATE TABLE side (x); "
            "CREATE TRIGGER t1 AFTER INSERT ON message_labels BEGIN INSERT INTO side VALUES (1); END; "
            "CREATE TRIGGER t2 AFTER UPDATE ON meta BEGIN INSERT INTO side VALUES (2); END; "
            "CREATE VIEW v AS SELECT load_extension('/nonexistent/x.so')");
  const std::string digest = digest_of(file);
  auto in = import_ok(file);
  EXPECT_EQ(in.Messages, 1);
  EXPECT_EQ(digest_of(file), digest);
  EXPECT_EQ(file_query(file, "SELECT COUNT(*) FROM side")[0][0], "0");
}

TEST_P(MailExport, InterruptedImportKeepsItsFirstBatchAndTheRerunCompletes) {
  auto path = generated_file(1200);
  file_exec(path, "UPDATE messages SET size = 'broken' WHERE id = 700");
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto record = [&](int64_t done, int64_t total) { calls.push_back({done, total}); };

  auto cut = Import(path, kTarget, record);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "scan message: column size: not an integer");
  EXPECT_EQ(messages_of(kTarget), 500);
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{500, 1200}}));

  file_exec(path, "UPDATE messages SET size = 100 WHERE id = 700");
  calls.clear();
  auto rest = import_ok(path, kTarget, record);
  EXPECT_EQ(rest, (ImportStats{7, 700, 1200, 1200, 500}));
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{500, 1200}, {1000, 1200}}));
  EXPECT_EQ(messages_of(kTarget), 1200);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT message_id) FROM messages WHERE email = ?", {kTarget}), 1200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_flags WHERE email = ?", {kTarget}), 1200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_labels WHERE email = ?", {kTarget}), 1200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND is_current = TRUE", {kTarget}), 1200);
}

TEST_P(MailExport, FailedExportLeavesNeitherWorkFileNorFinalFile) {
  add({.subject = "one", .message_id = "<one@x>"});
  // The destination's folder name is taken by a file.
  ASSERT_TRUE(files::write_private(dir / "taken", "x"));
  auto r = Export(kMe, dir / "taken" / "me.mqx");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("create export dir: ")) << r.error().message();

  // The destination name is a folder with something in it: the finished
  // work file cannot take its name.
  std::filesystem::create_directories(dir / "busy.mqx" / "inside");
  r = Export(kMe, dir / "busy.mqx");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("finalize export file: ")) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "busy.mqx.tmp"));

  // A stored value the export cannot read ends it mid-way (SQLite keeps
  // what a MariaDB column would refuse).
  if (is_sqlite()) {
    ASSERT_TRUE(pool().exec("UPDATE messages SET size = 'big' WHERE email = ?", {kMe}));
    r = Export(kMe, file);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("scan message: ")) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(file));
    auto tmp = file;
    tmp += ".tmp";
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
}

TEST_P(MailExport, PathsWithURICharactersAndBlanksAreFileNames) {
  add({.subject = "one", .message_id = "<one@x>"});
  const auto odd = dir / "a?b#c%41 d" / "me?mode=ro#x%2e y.mqx";
  auto r = Export(kMe, odd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(odd));
  EXPECT_EQ(r->second, digest_of(odd));
  auto v = ReadMeta(odd, "schema_version");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "1");
  EXPECT_EQ(import_ok(odd).Messages, 1);
  // Nothing was made under a name cut at "?" or "#".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_P(MailExport, ReadMetaAnswersEachRowAndNamesAMissingKey) {
  export_of(kMe, file);
  EXPECT_EQ(*ReadMeta(file, "app"), "mailquill-server");
  EXPECT_EQ(*ReadMeta(file, "source_email"), kMe);
  auto at = ReadMeta(file, "exported_at");
  ASSERT_TRUE(at);
  EXPECT_TRUE(parse_rfc3339(*at)) << *at;
  auto none = ReadMeta(file, "no\"pe");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "meta key \"no\\\"pe\" not found");
  auto missing = ReadMeta(dir / "missing.mqx", "app");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open export file: "));
  ASSERT_TRUE(files::write_private(dir / "junk", std::string(2048, 'j')));
  EXPECT_FALSE(ReadMeta(dir / "junk", "app"));
}

MQ_DB_ENGINES(MailExport);

TEST(MailExportNames, SanitizeFilename) {
  const std::pair<std::string, std::string> cases[] = {
      {"me@example.test", "me-at-example-test"},
      {"a/b:c.d@e", "a-b-c-d-at-e"},
      {"plain", "plain"},
      {"..@@", "---at--at-"},
      {"ü\\x", "ü\\x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeFilename(in), want) << in;
}

TEST(MailExportNames, StatsSerialiseWithTheirFieldNames) {
  json::Value j;
  to_json(j, ImportStats{1, 2, 3, 4, 5});
  EXPECT_EQ(json::dump(j), R"({"Labels":1,"Messages":2,"LabelMap":3,"Mappings":4,"Skipped":5})");
  to_json(j, ExportStats{6, 7, 8});
  EXPECT_EQ(json::dump(j), R"({"Messages":6,"Labels":7,"Mappings":8})");
}

}  // namespace
}  // namespace mq::mailexport
