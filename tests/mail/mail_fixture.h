// A two-engine fixture with an owner ("me@example.test") who has the seven
// system labels, a second owner, and a helper that stores a message the way
// the synchronisation does (row, flags row, label links).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "db/db_fixture.h"
#include "db/schema.h"

namespace mq::test {

inline const std::string kMe = "me@example.test";
inline const std::string kOther = "other@example.test";

// 2024-05-01T08:00:00Z
inline Time t0() { return Time::from_unix(1714550400); }
inline Time minutes(int n) { return t0().add(std::chrono::minutes(n)); }

struct Msg {
  std::string subject = "hello";
  std::optional<Time> date = std::nullopt;  // default: one minute after the previous message
  std::optional<Time> internal_date = std::nullopt;  // default: none
  std::vector<std::string> labels = {"inbox"};
  bool read = false, starred = false, archived = false;
  std::string from = "alice@example.test";
  std::string from_name = "Alice";
  std::string to = R"([{"name":"Me","address":"me@example.test"}])";
  std::string message_id = "";
  std::string body = "";
  std::string owner = kMe;
  bool flags = true;  // write a flags row
};

// Runs fn with the plain statements (the SQLite list layout switched off for
// the reads), to compare the layout's answers against.
template <class F>
auto plain(F fn) {
  db::setSQLiteMailLayout(false);
  auto r = fn();
  db::setSQLiteMailLayout(true);
  return r;
}

// A result as comparable text: the value as printed, or the error.
template <class T>
std::string result_text(const Result<T>& r) {
  if (!r) return "error: " + r.error().message();
  return ::testing::PrintToString(*r);
}

class MailTest : public DbTest {
 protected:
  void SetUp() override;

  // Seeds the seven system labels for an owner.
  void seed_labels(const std::string& owner);
  // The id of the owner's label with that slug (a test failure when missing).
  int64_t label(const std::string& slug, const std::string& owner = kMe);
  // Adds a user label; returns its id.
  int64_t add_label(const std::string& name, const std::string& slug, std::optional<int64_t> parent = std::nullopt,
                    int sort_order = 0, const std::string& owner = kMe);
  // Stores a message; returns its id.
  int64_t add(const Msg& m);
  // One SQL value as text ("" for NULL).
  std::string value(const std::string& sql, const db::Args& args);

 private:
  int next_minute_ = 0;
};

}  // namespace mq::test
