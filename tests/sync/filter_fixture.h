// Mail fixture plus helpers for the filter and spam tests: filter rows,
// a message's label slugs and flags, queued IMAP jobs.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "mail/filters.h"
#include "mail/mail_fixture.h"

namespace mq::test {

class FilterTest : public MailTest {
 protected:
  int64_t add_filter(const std::string& name, const std::string& conditions, const std::string& actions,
                     bool active = true, int sortOrder = 0, const std::string& owner = kMe) {
    auto id = mail::CreateFilter(owner, name, active, conditions, actions, sortOrder);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  std::set<std::string> slugs(int64_t messageID, const std::string& owner = kMe) {
    std::set<std::string> out;
    auto rows = pool().query(
        "SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id WHERE ml.email = ? AND "
        "ml.message_id = ?",
        {owner, messageID});
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (const auto& r : *rows) out.insert(r.text(0));
    return out;
  }
  bool flag(int64_t messageID, const std::string& column) {
    return value("SELECT " + column + " FROM message_flags WHERE message_id = ?", {messageID}) == "1";
  }
  // "op:[ids]" of every queued job of the owner, oldest first.
  std::vector<std::string> jobs(const std::string& owner = kMe) {
    std::vector<std::string> out;
    auto rows = pool().query("SELECT op, message_ids FROM imap_outbox WHERE email = ? ORDER BY id", {owner});
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (const auto& r : *rows) out.push_back(r.text(0) + ":" + r.text(1));
    return out;
  }
};

}  // namespace mq::test
