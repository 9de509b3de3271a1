// The whole application over real HTTP (server/live_app.h) with two accounts
// that hold the seven system labels and sessions minted directly (no
// sign-in, so no synchronisation adds mail behind the test's back), a
// recorder of the published events, and small helpers that store mail and
// grant delegations.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/labels.h"
#include "auth/auth.h"
#include "mail/store.h"
#include "server/live_app.h"
#include "sse/hub.h"
#include "sse/relay.h"

namespace mq::mailweb::testing {

struct EventLog : sse::Tap {
  std::mutex mu;
  std::vector<std::string> seen;  // "email type data"
  void Event(const std::string& email, const std::string& type, const json::Value& data) override {
    std::lock_guard l(mu);
    seen.push_back(email + " " + type + " " + json::dump(data));
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(seen, {});
  }
};

class AccountApp : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    if (HasFatalFailure()) return;
    for (const auto* u : {&me, &boss}) {
      ASSERT_TRUE(add_user(*u));
      ASSERT_TRUE(accounts::EnsureSystemLabels(*u));
    }
    tme = token(me);
    tboss = token(boss);
    sse::process_hub().SetTap(events);
  }
  void TearDown() override {
    sse::process_hub().SetTap(nullptr);
    LiveApp::TearDown();
  }

  std::string token(const std::string& email) {
    auto t = auth::IssueSession(email, false, cfg);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? *t : "";
  }

  mq::test::RawResponse get(const std::string& tok, const std::string& target) { return as(tok, "GET", target); }
  mq::test::RawResponse post(const std::string& tok, const std::string& target, const std::string& body = "") {
    return as(tok, "POST", target, body);
  }

  // `delegate` may act for `delegator` with the permissions (a JSON list).
  void grant(const std::string& delegator, const std::string& delegate, const char* perms) {
    ASSERT_TRUE(pool().exec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
                            {delegator, delegate, perms}));
  }

  int64_t label_id(const std::string& owner, const std::string& slug) {
    auto r = pool().query_row("SELECT id FROM labels WHERE email = ? AND slug = ?", {owner, slug});
    EXPECT_TRUE(r) << "no label " << slug;
    return r ? r->int64(0) : 0;
  }

  // Stores a message the way the synchronisation does; returns its id.
  int64_t add_message(const std::string& owner, const std::vector<int64_t>& labels, bool read = false,
                      bool archived = false) {
    static int n = 0;
    const std::string mid = "<m" + std::to_string(++n) + "@example.test>";
    auto id = mail::InsertMessage(owner, mid, mid, "", "subject", "alice@example.test", "Alice", "[]", "[]", "",
                                  Time::from_unix(1714550400 + n * 60), 1234, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return 0;
    EXPECT_TRUE(mail::InsertMessageFlags(owner, *id, read, false, false, false, false));
    if (archived) {
      EXPECT_TRUE(pool().exec("UPDATE message_flags SET is_archived = TRUE WHERE message_id = ?", {*id}));
    }
    for (int64_t l : labels) EXPECT_TRUE(mail::InsertMessageLabel(owner, *id, l));
    return *id;
  }

  static std::string err(std::string_view text) { return R"({"error":")" + std::string(text) + "\"}\n"; }

  // Waits (up to 60 s, polling) until none of `email`'s IMAP jobs is pending
  // or running, expects `expected` of them, all done, and clears them. A
  // failed job would be retried after a back-off: its first failure is the
  // answer.
  void wait_for_jobs(const std::string& email, size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> rows;
    for (;;) {
      auto r = pool().query("SELECT op, status, error FROM imap_outbox WHERE email = ? ORDER BY id", {email});
      ASSERT_TRUE(r) << r.error().message();
      rows.clear();
      bool busy = false;
      for (const auto& row : r->rows) {
        const std::string status = row.text(1);
        busy = busy || status == "pending" || status == "processing";
        rows.push_back(row.text(0) + " " + status + (status == "done" ? "" : " " + row.text(2)));
      }
      if (!busy || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a poll, not a wait for time
    }
    ASSERT_EQ(rows.size(), expected) << ::testing::PrintToString(rows);
    for (const auto& row : rows) EXPECT_TRUE(row.ends_with(" done")) << row;
    ASSERT_TRUE(pool().exec("DELETE FROM imap_outbox WHERE email = ?", {email}));
  }

  const std::string me = "me@example.test";
  const std::string boss = "boss@example.test";
  std::string tme, tboss;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
};

}  // namespace mq::mailweb::testing
