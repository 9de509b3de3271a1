#include "db/varchar.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/log.h"
#include "db/db.h"
#include "db/db_fixture.h"

namespace mq::db {
namespace {

TEST(Utf8Prefix, CountsCharactersAndNeverSplitsOne) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 3, "abc"},
      {"ab", 5, "ab"},
      {"", 2, ""},
      {"abc", 0, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},                   // é é é
      {"a\xE2\x82\xAC" "b", 2, "a\xE2\x82\xAC"},                              // a € b
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},          // two emoji
      {"\x80\x80x", 2, "\x80\x80"},                                         // stray continuation bytes
      {"\xC3", 1, "\xC3"},                                                  // a lead byte at the very end
      {"\xE2\x82" "ab", 2, "\xE2\x82" "a"},                                 // a cut-short sequence
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8Prefix(c.in, c.max), c.want) << testing::PrintToString(c.in) << " " << c.max;
}

class EngineGuard {
 public:
  explicit EngineGuard(std::string name) : old_(engine()) { set_engine(std::move(name)); }
  ~EngineGuard() { set_engine(old_); }

 private:
  std::string old_;
};

TEST(FitVarchar, CutsOnlyOnMariaDbAndLogsTheColumnOnce) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\xC3\xA9";  // 300 characters, 600 bytes
  {
    EngineGuard e("sqlite");
    log::Capture cap;
    EXPECT_EQ(FitVarchar(name, kMessagesFromName), name);
    EXPECT_EQ(cap.text(), "");
  }
  EngineGuard e("");
  log::Capture cap;
  std::string cut = FitVarchar(name, kMessagesFromName);
  EXPECT_EQ(cut.size(), 510u);
  EXPECT_EQ(cut, name.substr(0, 510));
  EXPECT_TRUE(cap.contains("[db] messages.from_name: value of 300 characters cut to 255")) << cap.text();
  EXPECT_EQ(cap.text().find("\xC3\xA9"), std::string::npos) << "the text itself is never logged";

  // 255 two-byte characters fit although they are 510 bytes.
  std::string fits = name.substr(0, 510);
  EXPECT_EQ(FitVarchar(fits, kMessagesFromName), fits);
  EXPECT_EQ(FitVarcharQuiet(name, kMessagesFromName), cut);
  std::string log = cap.text();
  EXPECT_EQ(log.find("cut to", log.find("cut to") + 1), std::string::npos) << "one line per stored value: " << log;
}

// Every listed column takes a value of its length in characters (4-byte ones
// included) once cut, and refuses nothing: the constants match the schema.
class VarcharColumns : public test::DbTest {};

TEST_P(VarcharColumns, CutValuesFitEveryListedColumn) {
  ASSERT_TRUE(add_user("me@example.test"));
  auto msg = pool().exec("INSERT INTO messages (email) VALUES ('me@example.test')");
  ASSERT_TRUE(msg);
  int64_t id = msg->last_insert_id;
  auto att = pool().exec("INSERT INTO attachments (message_id) VALUES (?)", {id});
  ASSERT_TRUE(att) << att.error().message();
  ASSERT_TRUE(pool().exec("INSERT INTO message_inline_images (message_id, attachment_id, content_id) VALUES (?, ?, '')",
                          {id, att->last_insert_id}));
  struct Target {
    VarcharColumn column;
    std::string update;
  } targets[] = {
      {kMessagesMessageID, "UPDATE messages SET message_id = ? WHERE id = ?"},
      {kMessagesThreadID, "UPDATE messages SET thread_id = ? WHERE id = ?"},
      {kMessagesInReplyTo, "UPDATE messages SET in_reply_to = ? WHERE id = ?"},
      {kMessagesFromAddress, "UPDATE messages SET from_address = ? WHERE id = ?"},
      {kMessagesFromName, "UPDATE messages SET from_name = ? WHERE id = ?"},
      {kMessagesReplyTo, "UPDATE messages SET reply_to = ? WHERE id = ?"},
      {kAttachmentsFilename, "UPDATE attachments SET filename = ? WHERE message_id = ?"},
      {kAttachmentsContentType, "UPDATE attachments SET content_type = ? WHERE message_id = ?"},
      {kAttachmentsContentID, "UPDATE attachments SET content_id = ? WHERE message_id = ?"},
      {kInlineImagesContentID, "UPDATE message_inline_images SET content_id = ? WHERE message_id = ?"},
  };
  log::Capture cap;
  for (const Target& t : targets) {
    SCOPED_TRACE(std::string(t.column.name));
    std::string value = "x";
    for (size_t i = 1; i < t.column.chars + 40; ++i) value += "\xF0\x9F\x93\xA7";  // U+1F4E7
    auto r = pool().exec(t.update, {FitVarchar(value, t.column), id});
    ASSERT_TRUE(r) << r.error().message();
    std::string table(t.column.name.substr(0, t.column.name.find('.')));
    std::string col(t.column.name.substr(t.column.name.find('.') + 1));
    auto back = pool().query_row(fmt::format("SELECT {} FROM {} WHERE {} = ?", col, table,
                                             table == "messages" ? "id" : "message_id"),
                                 {id});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text(0), is_sqlite() ? value : std::string(Utf8Prefix(value, t.column.chars)));
    EXPECT_EQ(cap.contains(fmt::format("[db] {}: value of {} characters cut to {}", t.column.name,
                                       t.column.chars + 40, t.column.chars)),
              !is_sqlite());
  }
}

MQ_DB_ENGINES(VarcharColumns);

}  // namespace
}  // namespace mq::db
