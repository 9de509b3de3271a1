// Times on MariaDB are exchanged in the machine's zone, which follows TZ: a
// mail synchronised from the real Dovecot on a server running in Kolkata
// keeps its instant, and MariaDB holds the Kolkata wall time. SQLite stores
// UTC text whatever the zone. This executable runs with TZ=Asia/Kolkata, set
// before anything reads the machine's zone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/signin_fixture.h"
#include "core/zone.h"
#include "db/db.h"
#include "sync/sync.h"

namespace {
const bool kInKolkata = ::setenv("TZ", "Asia/Kolkata", 1) == 0;
}  // namespace

namespace mq::sync {
namespace {

class ZoneExchangeTest : public auth::test::SignInServer {
 protected:
  void SetUp() override {
    SignInServer::SetUp();
    if (HasFatalFailure()) return;
    auto account = test::fresh_mail_account("MQ_TEST_IMAP_SYNC_USER", "MQ_TEST_IMAP_SYNC_PASS");
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
    InstallAuthHooks();
  }
  std::string user, pass;
};

TEST_P(ZoneExchangeTest, SyncedDateKeepsItsInstantAndMariaDBHoldsTheLocalWallTime) {
  ASSERT_TRUE(kInKolkata);
  ASSERT_NE(machine_zone(), nullptr);
  ASSERT_EQ(machine_zone()->name(), "Asia/Kolkata");
  {
    auto c = connectIMAP(user, pass, cfg);
    ASSERT_TRUE(c) << c.error().message();
    const std::string text =
        "From: Sender <sender@example.org>\r\nTo: <syncer@example.test>\r\nSubject: in Kolkata\r\n"
        "Date: Fri, 14 Mar 2025 09:00:00 +0000\r\nMessage-ID: <kolkata@fixture>\r\n\r\nbody\r\n";
    ASSERT_TRUE((*c)->append("INBOX", text, {}, std::nullopt));
    (void)(*c)->logout();
  }
  ASSERT_TRUE(add_user(user));
  ASSERT_TRUE(FullSync(user, pass, cfg));

  const std::string stored_sql = is_sqlite() ? "SELECT date || '' FROM messages WHERE email = ?"
                                             : "SELECT CAST(date AS CHAR) FROM messages WHERE email = ?";
  auto stored = pool().query_row(stored_sql, {user});
  ASSERT_TRUE(stored) << stored.error().message();
  auto read = pool().query_row("SELECT date FROM messages WHERE email = ?", {user});
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->time(0));
  EXPECT_EQ(read->time(0)->unix_seconds(), parse_rfc3339("2025-03-14T09:00:00Z")->unix_seconds());
  if (is_sqlite()) {
    EXPECT_EQ(rfc3339(*read->time(0)), "2025-03-14T09:00:00Z");
    EXPECT_EQ(stored->text(0), "2025-03-14T09:00:00Z");
  } else {
    EXPECT_EQ(stored->text(0), "2025-03-14 14:30:00");
  }
}

MQ_DB_ENGINES(ZoneExchangeTest);

}  // namespace
}  // namespace mq::sync
