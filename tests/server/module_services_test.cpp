// The queue hooks of the server's services reach the real queues: the
// workers' start-up requeue and the daily clean-ups act on the database.
// The early refusal of strangers reads the session cookie the middleware
// reads.
#include <gtest/gtest.h>

#include "auth/token.h"
#include "config/config.h"
#include "db/db_fixture.h"
#include "server/module_services.h"

namespace mq::server {
namespace {

class QueueServices : public test::DbTest {};

TEST_P(QueueServices, RequeueAndCleanupActOnBothQueues) {
  ASSERT_TRUE(add_user("a@example.test"));
  for (const char* sql : {
           "INSERT INTO imap_outbox (email, op, message_ids, status) VALUES ('a@example.test', 'set_seen', '[1]', "
           "'processing')",
           "INSERT INTO imap_outbox (email, op, message_ids, status, done_at) VALUES ('a@example.test', 'set_seen', "
           "'[2]', 'done', DATE_SUB(NOW(), INTERVAL 40 DAY))",
           "INSERT INTO scheduled_emails (email, to_recipients, subject, scheduled_at, status) VALUES "
           "('a@example.test', '[\"x@example.test\"]', 'left', NOW(), 'sending')",
           "INSERT INTO scheduled_emails (email, to_recipients, subject, scheduled_at, status, created_at) VALUES "
           "('a@example.test', '[\"x@example.test\"]', 'old', NOW(), 'sent', DATE_SUB(NOW(), INTERVAL 40 DAY))",
       }) {
    auto r = pool().exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  config::Config cfg;
  ModuleServices module(cfg);
  Services& svc = module;
  EXPECT_EQ(svc.RequeueOrphanedJobs(), 1);
  EXPECT_EQ(svc.RequeueStaleScheduled(), 1);  // never stamped by a claim: abandoned
  EXPECT_EQ(svc.CleanupOldOutboxJobs(30), 1);
  EXPECT_EQ(svc.CleanupOldScheduledEmails(30), 1);
  EXPECT_EQ(pool().query_row("SELECT status FROM imap_outbox")->text(0), "pending");
  EXPECT_EQ(pool().query_row("SELECT status FROM scheduled_emails")->text(0), "pending");
}

MQ_DB_ENGINES(QueueServices);

TEST(EarlySessionCheck, ReadsTheMiddlewaresSessionCookie) {
  config::Config cfg;
  cfg.JWTSecret = std::string(32, 'k');
  cfg.Origin = "http://localhost:5174";
  auto token = auth::GenerateWebToken("a@example.test", 0, cfg);
  ASSERT_TRUE(token) << token.error().message();
  ModuleServices module(cfg);
  Services& svc = module;
  struct Case {
    std::string cookie;  // "" = no Cookie header
    bool plausible;
  } cases[] = {
      {"authToken=" + *token, true},
      {"theme=dark; authToken=" + *token, true},
      {"session=" + *token, false},  // another cookie's name
      {"authToken=not-a-token", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    http::Request req;
    req.set_method("POST");
    req.set_target("/api/files/upload");
    if (!c.cookie.empty()) req.set_header("Cookie", c.cookie);
    EXPECT_EQ(svc.PlausibleSession(req), c.plausible);
    if (c.plausible) continue;
    // The refusal clears only a session cookie the request carried.
    http::Response res;
    svc.RejectUnauthenticated(req, res);
    EXPECT_EQ(res.status(), 401);
    const bool had_session = c.cookie.starts_with("authToken=");
    EXPECT_EQ(res.header("Set-Cookie").starts_with("authToken=;"), had_session) << res.header("Set-Cookie");
  }
}

}  // namespace
}  // namespace mq::server
