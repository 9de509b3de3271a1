// The sync control endpoints through real HTTP on both engines: the whole
// application, the IDLE tests' Dovecot account signed in (and a second user
// as its delegate). The account's ingestion lock, held by the test, keeps a
// full synchronisation waiting for as long as a case needs it running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "db/switch.h"
#include "delegation/delegation.h"
#include "server/live_app.h"
#include "sync/idle.h"
#include "sync/sync.h"

namespace mq::server {
namespace {

using namespace std::chrono_literals;

// Waits (polling, up to 60 s) until `pred` holds.
template <class F>
bool eventually(F pred) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string reply(const std::string& email, const char* status) {
  return R"({"email":")" + email + R"(","status":")" + status + "\"}\n";
}
std::string errBody(std::string_view text) { return std::string(R"({"error":")") + std::string(text) + "\"}\n"; }

constexpr const char* kNeverSynced =
    R"({"idleRunning":false,"mailboxes":null,"realtimeSync":{"active":false,"mode":"none"},"syncing":false})"
    "\n";

class SyncHTTP : public testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    if (HasFatalFailure()) return;
    auto account = mq::test::fresh_mail_account("MQ_TEST_IMAP_IDLE_USER", "MQ_TEST_IMAP_IDLE_PASS");
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
    log::set_sink([this](std::string_view line) {
      std::lock_guard lk(mu);
      logs.emplace_back(line);
    });
  }
  void TearDown() override {
    lock.reset();
    if (app) app->Stop();  // the loops and the synchronisations end first
    sync::StopAllIdleLoops(10s);
    db::SetMaintenance(false);
    log::set_sink(nullptr);
    LiveApp::TearDown();
  }

  bool logged(const std::string& text) {
    std::lock_guard lk(mu);
    for (const auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  json::Value status(const std::string& token, const std::string& query = "") {
    auto r = as(token, "GET", "/api/sync/status" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto v = json::parse_first(r.body);
    return v ? *v : json::Value();
  }
  bool syncing(const std::string& token, const std::string& query = "") {
    return status(token, query).value("syncing", true);
  }
  void store_password(const std::string& password) {
    auto enc = cfg.EncryptPassword(password);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, user}));
  }

  std::string user, pass;
  std::optional<KeyedLocks::Guard> lock;
  std::mutex mu;
  std::vector<std::string> logs;
};

TEST_P(SyncHTTP, TriggerFlagsOneSyncAtATimeAndReportsFailures) {
  // A message waits in the INBOX so that the cursor has something to show.
  {
    auto c = sync::connectIMAP(user, pass, cfg);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->append("INBOX", "From: a@x.example\r\nSubject: one\r\nMessage-ID: <one@t>\r\n\r\nbody\r\n", {},
                             std::nullopt));
    (void)(*c)->logout();
  }
  // No synchronisation gets past the lock until the test lets it go.
  lock = sync::LockIngestion(user);
  const std::string token = sign_in(user, pass);
  ASSERT_FALSE(token.empty());
  auto r = as(token, "GET", "/api/sync/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kNeverSynced);

  for (const char* method : {"POST", "GET"}) {
    r = as(token, method, "/api/sync");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, reply(user, method == std::string("POST") ? "syncing" : "already_syncing"));
  }
  EXPECT_TRUE(syncing(token));
  lock.reset();
  ASSERT_TRUE(eventually([&] { return !syncing(token); }));
  EXPECT_EQ(as(token, "POST", "/api/sync").body, reply(user, "syncing"));
  ASSERT_TRUE(eventually([&] { return !syncing(token); }));

  // The rows with their cursors, keys in the record's order.
  auto st = status(token);
  ASSERT_TRUE(st["mailboxes"].is_array()) << json::dump(st);
  const json::Value* inbox = nullptr;
  for (const auto& row : st["mailboxes"])
    if (row["mailbox"] == "INBOX") inbox = &row;
  ASSERT_TRUE(inbox) << json::dump(st);
  std::vector<std::string> keys;
  for (const auto& [k, v] : inbox->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "mailbox", "highest_uid", "lowest_unsynced_uid", "uid_validity",
                                            "highest_modseq", "last_synced_at", "is_idling"}));
  EXPECT_EQ((*inbox)["email"], user);
  EXPECT_EQ((*inbox)["highest_uid"], 1);
  EXPECT_EQ(json::dump((*inbox)["lowest_unsynced_uid"]), R"({"Int64":0,"Valid":false})");
  EXPECT_TRUE((*inbox)["uid_validity"]["Valid"].get<bool>());
  EXPECT_GT((*inbox)["uid_validity"]["Int64"].get<int64_t>(), 0);
  EXPECT_TRUE((*inbox)["last_synced_at"]["Valid"].get<bool>());
  EXPECT_EQ((*inbox)["is_idling"], false);
  EXPECT_EQ(st["syncing"], false);
  // An absent time is the zero time.
  ASSERT_TRUE(pool().exec("UPDATE sync_state SET last_synced_at = NULL WHERE email = ? AND mailbox = 'INBOX'", {user}));
  st = status(token);
  for (const auto& row : st["mailboxes"])
    if (row["mailbox"] == "INBOX")
      EXPECT_EQ(json::dump(row["last_synced_at"]), R"({"Time":"0001-01-01T00:00:00Z","Valid":false})");

  // A password the mail server refuses: started, logged, flag cleared.
  store_password("not-the-password");
  EXPECT_EQ(as(token, "POST", "/api/sync").body, reply(user, "syncing"));
  ASSERT_TRUE(eventually([&] { return logged("[sync] Background sync failed for " + user + ": imap connect: "); }));
  EXPECT_TRUE(eventually([&] { return !syncing(token); }));

  // A stored password that does not decrypt.
  ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = 'zz:zz:zz' WHERE email = ?", {user}));
  for (const char* path : {"/api/sync", "/api/sync/start"}) {
    r = as(token, "POST", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, errBody("Failed to decrypt credentials")) << path;
  }
  EXPECT_FALSE(syncing(token));
}

TEST_P(SyncHTTP, StartRunsOneLoopAndMaintenanceRefusesControlOnly) {
  const std::string token = sign_in(user, pass);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(as(token, "POST", "/api/sync/start").body, reply(user, "started"));
  ASSERT_TRUE(eventually([&] { return sync::IsIdleRunning(user); }));
  auto st = status(token);
  EXPECT_EQ(st["idleRunning"], true);
  EXPECT_EQ(json::dump(st["realtimeSync"]), R"({"active":true,"mode":"idle"})");
  EXPECT_EQ(as(token, "POST", "/api/sync/start").body, reply(user, "already_running"));
  EXPECT_EQ(sync::RunningIdleUsers(), std::vector<std::string>{user});

  db::SetMaintenance(true);
  for (const char* path : {"/api/sync", "/api/sync/start"}) {
    auto r = as(token, "POST", path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, errBody("Maintenance in progress \u2014 try again in a moment")) << path;
  }
  EXPECT_EQ(status(token)["idleRunning"], true);
  db::SetMaintenance(false);
}

TEST_P(SyncHTTP, DelegateWithReadControlsTheDelegatorsMailbox) {
  const std::string delegate = imap->user2;
  const std::string own = sign_in(user, pass);
  const std::string token = sign_in(delegate, imap->password2);
  ASSERT_FALSE(own.empty() || token.empty());
  ASSERT_TRUE(delegation::CreateDelegation(user, delegate, R"(["read"])"));

  lock = sync::LockIngestion(user);
  EXPECT_EQ(as(token, "POST", "/api/sync?email=" + user).body, reply(user, "syncing"));
  EXPECT_TRUE(syncing(token, "?email=" + user));
  EXPECT_TRUE(syncing(own));
  EXPECT_FALSE(syncing(token));  // the delegate's own mailbox
  EXPECT_EQ(as(token, "POST", "/api/sync/start?email=" + user).body, reply(user, "started"));
  ASSERT_TRUE(eventually([&] { return sync::IsIdleRunning(user); }));

  if (!is_sqlite()) {
    // MariaDB finds the delegation and the user in any letter case: that
    // spelling reaches the same flag and the same loop.
    std::string upper = user;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(as(token, "POST", "/api/sync?email=" + upper).body, reply(upper, "already_syncing"));
    EXPECT_EQ(as(token, "POST", "/api/sync/start?email=" + upper).body, reply(upper, "already_running"));
    auto st = status(token, "?email=" + upper);
    EXPECT_EQ(st["idleRunning"], true);
    EXPECT_EQ(st["syncing"], true);
    EXPECT_EQ(sync::RunningIdleUsers(), std::vector<std::string>{user});
  }
  lock.reset();
  EXPECT_TRUE(eventually([&] { return !syncing(own); }));
}

// A node of role web runs no loops.
class SyncHTTPWebNode : public SyncHTTP {
 protected:
  void SetUp() override {
    ::setenv("CLUSTER_ROLE", "web", 1);
    SyncHTTP::SetUp();
  }
  void TearDown() override {
    SyncHTTP::TearDown();
    ::unsetenv("CLUSTER_ROLE");
  }
};

TEST_P(SyncHTTPWebNode, StartAnswersOwnedElsewhere) {
  const std::string token = sign_in(user, pass);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(as(token, "POST", "/api/sync/start").body, reply(user, "owned_elsewhere"));
  EXPECT_FALSE(sync::IsIdleRunning(user));
  EXPECT_EQ(status(token)["realtimeSync"]["mode"], "none");
}

MQ_DB_ENGINES(SyncHTTP);
MQ_DB_ENGINES(SyncHTTPWebNode);

}  // namespace
}  // namespace mq::server
