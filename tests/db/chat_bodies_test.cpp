// The one-time migration that widens the MariaDB chat message bodies from
// TEXT (65,535 bytes) to MEDIUMTEXT on databases made by the older schema.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/log.h"
#include "db/db_fixture.h"
#include "db/migrations.h"
#include "db/schema.h"

namespace mq::db {
namespace {

// The MariaDB text as it was while the chat bodies were TEXT.
std::string previous_chat_mysql_schema() {
  std::string text(kMySQLSchema);
  for (auto [now, before] : {std::pair{"    body_md MEDIUMTEXT NOT NULL,", "    body_md TEXT NOT NULL,"},
                             std::pair{"    body_html MEDIUMTEXT NULL,", "    body_html TEXT NULL,"}}) {
    size_t pos = text.find(now);
    EXPECT_NE(pos, std::string::npos) << now;
    if (pos != std::string::npos) text.replace(pos, std::string_view(now).size(), before);
  }
  return text;
}

std::string column_type(Pool& pool, const char* column) {
  auto r = pool.query_row(
      "SELECT column_type, is_nullable FROM information_schema.columns WHERE table_schema = DATABASE() "
      "AND table_name = 'chat_messages' AND column_name = ?",
      {column});
  return r ? r->text(0) + " " + r->text(1) : "<missing>";
}

TEST(ChatBodiesMigration, OlderTextColumnsBecomeMediumtextOnceWithTheirRowsKept) {
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  auto pool = scratch->open();
  {
    log::Capture quiet;
    for (const auto& st : splitSQLStatements(previous_chat_mysql_schema())) (void)pool->exec(st);
  }
  ASSERT_EQ(column_type(*pool, "body_md"), "text NO");
  ASSERT_EQ(column_type(*pool, "body_html"), "text YES");
  ASSERT_TRUE(pool->exec("INSERT INTO chat_messages (conversation_id, sender_email, body_md, body_html) "
                         "VALUES (1, 'a@x.test', 'kept', NULL), (1, 'a@x.test', 'also', '<p>also</p>')"));
  // The fault: a long body does not fit.
  const std::string long_body(200000, 'x');
  ASSERT_FALSE(pool->exec("INSERT INTO chat_messages (conversation_id, sender_email, body_md) VALUES (1, 'a', ?)",
                          {long_body}));

  log::Capture cap;
  ensureSchemaOn(*pool);
  EXPECT_TRUE(cap.contains(fmt::format("[db] one-time migration {} applied", kChatBodiesMediumtextMigration)))
      << cap.text();
  EXPECT_EQ(column_type(*pool, "body_md"), "mediumtext NO");
  EXPECT_EQ(column_type(*pool, "body_html"), "mediumtext YES");
  auto rows = pool->query("SELECT body_md, body_html FROM chat_messages ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->rows[0].text(0), "kept");
  EXPECT_TRUE(rows->rows[0][1].is_null());
  EXPECT_EQ(rows->rows[1].text(1), "<p>also</p>");

  auto ins = pool->exec("INSERT INTO chat_messages (conversation_id, sender_email, body_md, body_html) "
                        "VALUES (1, 'a@x.test', ?, ?)",
                        {long_body, long_body});
  ASSERT_TRUE(ins) << ins.error().message();
  auto back = pool->query_row("SELECT body_md, body_html FROM chat_messages WHERE id = ?", {ins->last_insert_id});
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->text(0) == long_body);
  EXPECT_TRUE(back->text(1) == long_body);

  // A later start neither alters nor logs it again.
  log::Capture again;
  ensureSchemaOn(*pool);
  EXPECT_FALSE(again.contains(std::string(kChatBodiesMediumtextMigration))) << again.text();
  auto rec = pool->query_row("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", {kChatBodiesMediumtextMigration});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->int64(0), 1);
  pool->close();
}

TEST(ChatBodiesMigration, WideningIsIdempotentAndSkipsAMissingTable) {
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  auto pool = scratch->open();
  ASSERT_TRUE(WidenChatBodies(*pool));
  ASSERT_TRUE(pool->exec("CREATE TABLE chat_messages (id BIGINT AUTO_INCREMENT PRIMARY KEY, body_md TEXT NOT NULL, "
                         "body_html LONGTEXT NULL) ENGINE=InnoDB"));
  ASSERT_TRUE(WidenChatBodies(*pool));
  ASSERT_TRUE(WidenChatBodies(*pool));
  EXPECT_EQ(column_type(*pool, "body_md"), "mediumtext NO");
  // A wider column is never narrowed.
  EXPECT_EQ(column_type(*pool, "body_html"), "longtext YES");
  pool->close();
}

}  // namespace
}  // namespace mq::db
