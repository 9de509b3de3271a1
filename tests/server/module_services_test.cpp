// The queue hooks of the server's services reach the real queues: the
// workers' start-up requeue and the daily clean-ups act on the database.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mq::server
