// The database going away under a signed-in user: pages and API answer 503
// (the cause logged once a minute), the session is not ended, and it works
// again once the database is back. The MariaDB here belongs to this test
// alone: it is stopped and started again in the middle.
#include <gtest/gtest.h>

#include "auth/signin_fixture.h"
#include "core/log.h"
#include "db/schema.h"
#include "support/owned_services.h"

namespace mq::auth {
namespace {

using namespace std::chrono_literals;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DatabaseOutage : public test::SignInServer {
 protected:
  void SetUp() override {
    SignInServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mariadb.start());
    db::MySQLParams p;
    p.host = mariadb.host();
    p.port = mariadb.port();
    p.name = mariadb.database();
    p.user = mariadb.user();
    p.password = mariadb.password();
    p.connect_timeout = 5s;
    p.read_timeout = 5s;
    owned = db::openMySQLPool(p);
    {
      log::Capture quiet;
      ASSERT_TRUE(db::ApplySchema(*owned));
    }
    db::install(owned);
    clock = std::make_shared<FakeClock>(system_clock()->now());
    SetClock(clock);
  }
  void TearDown() override {
    SetClock(nullptr);
    SignInServer::TearDown();  // puts the fixture's pool back
    if (owned) owned->close();
  }

  mq::test::OwnedMariaDb mariadb;
  std::shared_ptr<db::Pool> owned;
  std::shared_ptr<FakeClock> clock;
};

TEST_P(DatabaseOutage, AnswersUnavailableWithoutEndingTheSessionAndRecovers) {
  auto first = sign_in(imap->user1, imap->password1);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = token_of(first);
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(call("GET", "/api/whoami", with_cookie(token)).status, 200);

  mariadb.stop();
  log::Capture logs;
  auto page = call("GET", "/mailbox/" + imap->user1 + "/inbox", with_cookie(token));
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("database cannot be reached"), std::string::npos) << page.body;
  EXPECT_EQ(page.header("Set-Cookie"), "");  // the session stays

  auto api = call("GET", "/api/whoami", with_cookie(token));
  EXPECT_EQ(api.status, 503);
  EXPECT_EQ(api.body, "{\"error\":\"Database unavailable\"}\n");
  EXPECT_EQ(api.header("Set-Cookie"), "");

  auto htmx = call("GET", "/notes/", with_cookie(token, {{"HX-Request", "true"}}));
  EXPECT_EQ(htmx.status, 503);
  EXPECT_EQ(htmx.body, "{\"error\":\"Database unavailable\"}\n");

  auto again = sign_in(imap->user1, imap->password1);
  EXPECT_EQ(again.status, 503);
  EXPECT_EQ(again.body, "{\"error\":\"Database unavailable\"}\n");
  EXPECT_EQ(token_of(again), "");

  const std::string line = "[auth] database unavailable, answering 503: ";
  EXPECT_EQ(occurrences(logs.text(), line), 1u) << logs.text();
  // A minute later the cause is logged again.
  clock->advance(61s);
  EXPECT_EQ(call("GET", "/api/whoami", with_cookie(token)).status, 503);
  EXPECT_EQ(occurrences(logs.text(), line), 2u) << logs.text();

  ASSERT_TRUE(mariadb.start());
  auto back = call("GET", "/api/whoami", with_cookie(token));
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_NE(back.body.find(imap->user1), std::string::npos);
  EXPECT_EQ(call("GET", "/mailbox/" + imap->user1 + "/inbox", with_cookie(token)).status, 200);
}

INSTANTIATE_TEST_SUITE_P(MariaDB, DatabaseOutage, ::testing::Values(mq::test::Engine::MariaDB), mq::test::EngineName);

}  // namespace
}  // namespace mq::auth
