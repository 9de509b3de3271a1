// The chat store tests' fixture: the two-engine database of the data tests
// with helpers that insert conversations, members, messages and thread
// marks by SQL, so each test sets up exactly the rows it reasons about.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/db_fixture.h"

namespace mq::chat::testing {

inline const std::string kAlice = "alice@example.test";
inline const std::string kBob = "bob@example.test";


class ChatDbTest : public mq::test::DbTest {
 protected:
  // A conversation row; returns its id (0 after a recorded failure).
  int64_t conversation(const std::string& kind, const std::string& slug, bool isPrivate,
                       const std::string& creator) {
    db::Value name = kind == "dm" ? db::Value() : db::Value(slug);
    db::Value sl = kind == "dm" ? db::Value() : db::Value(slug);
    auto r = pool().exec(
        "INSERT INTO chat_conversations (kind, name, slug, topic, is_private, created_by) VALUES (?, ?, ?, NULL, ?, ?)",
        {kind, name, sl, isPrivate, creator});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  int64_t channel(const std::string& slug, const std::string& creator, bool isPrivate = false) {
    return conversation("channel", slug, isPrivate, creator);
  }
  int64_t dm(const std::string& creator) { return conversation("dm", "", false, creator); }

  void member(int64_t conv, const std::string& email, const std::string& role = "member", int64_t lastRead = 0,
              const std::string& kind = "human") {
    auto r = pool().exec(
        "INSERT INTO chat_participants (conversation_id, email, participant_kind, role, last_read_msg_id) "
        "VALUES (?, ?, ?, ?, ?)",
        {conv, email, kind, role, lastRead});
    EXPECT_TRUE(r) << r.error().message();
  }

  // A message; root 0 makes a root.
  int64_t msg(int64_t conv, const std::string& sender, int64_t root = 0, const std::string& body = "hello",
              const std::string& kind = "human") {
    auto r = pool().exec(
        "INSERT INTO chat_messages (conversation_id, sender_email, sender_kind, body_md, body_html, thread_root_id) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {conv, sender, kind, body, "<p>" + body + "</p>", root > 0 ? db::Value(root) : db::Value()});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }

  // n messages in one statement (ids ascending); returns the first id.
  int64_t bulk(int64_t conv, const std::string& sender, int n, int64_t root = 0) {
    std::string sql = "INSERT INTO chat_messages (conversation_id, sender_email, body_md, thread_root_id) VALUES ";
    db::Args args;
    for (int i = 0; i < n; ++i) {
      sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
      args.insert(args.end(), {conv, sender, "m" + std::to_string(i), root > 0 ? db::Value(root) : db::Value()});
    }
    auto r = pool().exec(sql, args);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return 0;
    // MariaDB reports the first id of a multi-row insert, SQLite the last.
    return is_sqlite() ? r->last_insert_id - n + 1 : r->last_insert_id;
  }

  void thread_mark(int64_t root, const std::string& email, int64_t mark) {
    auto r = pool().exec("INSERT INTO chat_thread_reads (root_id, email, last_read_msg_id) VALUES (?, ?, ?)",
                         {root, email, mark});
    EXPECT_TRUE(r) << r.error().message();
  }

  int64_t read_mark(int64_t conv, const std::string& email) {
    auto r = pool().query_row("SELECT last_read_msg_id FROM chat_participants WHERE conversation_id = ? AND email = ?",
                              {conv, email});
    return r ? r->int64(0) : -1;
  }
  int64_t thread_read_mark(int64_t root, const std::string& email) {
    auto r = pool().query_row("SELECT last_read_msg_id FROM chat_thread_reads WHERE root_id = ? AND email = ?",
                              {root, email});
    return r ? r->int64(0) : -1;
  }
};

}  // namespace mq::chat::testing
