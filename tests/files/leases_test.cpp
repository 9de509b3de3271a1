// Document edit leases on both engines: taking, renewing, expiry by the
// engine's clock, release, and two first acquisitions at once.
#include <gtest/gtest.h>

#include <thread>

#include "db/mysql.h"
#include "files/files_fixture.h"
#include "files/leases.h"

namespace mq::files {
namespace {

using testing::FilesTest;

class DocLeases : public FilesTest {
 protected:
  std::string holder_of(int64_t id) {
    auto l = GetFileLease(id);
    if (!l) return l.error().message();
    return l->has_value() ? (*l)->Holder : "<none>";
  }
  // Moves the lease's renewal back by `seconds` with the engine's clock.
  void age(int64_t id, int seconds) {
    const std::string sql = is_sqlite()
                                ? "UPDATE doc_leases SET renewed_at = strftime('%Y-%m-%dT%H:%M:%fZ','now','-" +
                                      std::to_string(seconds) + " seconds') WHERE file_id = ?"
                                : "UPDATE doc_leases SET renewed_at = NOW() - INTERVAL " + std::to_string(seconds) +
                                      " SECOND WHERE file_id = ?";
    ASSERT_TRUE(pool().exec(sql, {id}));
  }
};

TEST_P(DocLeases, TakeRenewExpireRelease) {
  const int64_t id = 42;
  EXPECT_EQ(holder_of(id), "<none>");
  ASSERT_TRUE(AcquireFileLease(id, "a@x.test"));
  auto first = GetFileLease(id);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_GT((*first)->ExpiresIn, std::chrono::seconds(58));
  EXPECT_LE((*first)->ExpiresIn, std::chrono::seconds(60));

  // Renewal keeps acquired_at.
  ASSERT_TRUE(pool().exec(is_sqlite() ? "UPDATE doc_leases SET acquired_at = '2020-01-01T00:00:00.000Z'"
                                      : "UPDATE doc_leases SET acquired_at = '2020-01-01 00:00:00'"));
  const Time acquired = GetFileLease(id).value()->Acquired;
  age(id, 30);
  ASSERT_TRUE(AcquireFileLease(id, "A@X.test"));  // the same account in other letter case
  auto renewed = GetFileLease(id);
  ASSERT_TRUE(renewed && renewed->has_value());
  EXPECT_EQ((*renewed)->Acquired, acquired);
  EXPECT_GT((*renewed)->ExpiresIn, std::chrono::seconds(58));

  // Another account is refused, naming the holder, until the lease expires.
  auto held = AcquireFileLease(id, "b@x.test");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "lease held by a@x.test");
  EXPECT_EQ(leaseHeldBy(held.error()), "a@x.test");
  age(id, 61);
  ASSERT_TRUE(AcquireFileLease(id, "b@x.test"));
  EXPECT_EQ(holder_of(id), "b@x.test");

  // Only the holder's release removes the lease.
  ASSERT_TRUE(ReleaseFileLease(id, "a@x.test"));
  EXPECT_EQ(holder_of(id), "b@x.test");
  ASSERT_TRUE(ReleaseFileLease(id, "b@x.test"));
  EXPECT_EQ(holder_of(id), "<none>");
  ASSERT_TRUE(ReleaseFileLease(id, "b@x.test"));
}

TEST_P(DocLeases, ExpiryUsesMillisecondsOnSQLite) {
  if (!is_sqlite()) GTEST_SKIP() << "MariaDB keeps lease times to the second";
  ASSERT_TRUE(AcquireFileLease(7, "a@x.test"));
  // The stored text carries milliseconds (read as a number: a text column
  // that looks like a time would come back as a Time).
  auto form = pool().query_row(
      "SELECT renewed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]."
      "[0-9][0-9][0-9]Z' FROM doc_leases WHERE file_id = 7");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->int64(0), 1);
  ASSERT_TRUE(pool().exec(
      "UPDATE doc_leases SET renewed_at = strftime('%Y-%m-%dT%H:%M:%fZ','now','-0.4 seconds') WHERE file_id = 7"));
  auto l = GetFileLease(7);
  ASSERT_TRUE(l && l->has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>((*l)->ExpiresIn).count(), 59);
}

TEST_P(DocLeases, FirstAcquisitionsAtOnceLeaveOneHolder) {
  const int64_t id = 9;
  ASSERT_TRUE(EnsureFileLeaseTable());
  Status ra = ok(), rb = ok();
  std::thread ta([&] { ra = AcquireFileLease(id, "a@x.test"); });
  std::thread tb([&] { rb = AcquireFileLease(id, "b@x.test"); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ra || rb);
  EXPECT_EQ(count("doc_leases"), 1);
  const std::string named = holder_of(id);
  const std::string loser = named == "a@x.test" ? "b@x.test" : "a@x.test";
  auto again = AcquireFileLease(id, loser);
  ASSERT_FALSE(again);
  EXPECT_EQ(leaseHeldBy(again.error()), named);
}

MQ_DB_ENGINES(DocLeases);

// A session in another time zone sees the same lease times: a single
// connection with time_zone '+05:00'.
TEST(DocLeasesZone, MariaDbSessionZoneDoesNotMatter) {
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  db::Pool::Options o;
  o.max_open = 1;
  o.max_idle = 1;
  auto one = db::Pool::create(db::mysqlConnector(scratch->params()), o);
  const std::string engine = db::engine();
  db::set_engine("");
  auto previous = db::install(one);
  ASSERT_TRUE(one->exec("SET time_zone = '+05:00'"));
  EXPECT_TRUE(AcquireFileLease(1, "a@x.test"));
  auto l = GetFileLease(1);
  ASSERT_TRUE(l && l->has_value());
  EXPECT_GT((*l)->ExpiresIn, std::chrono::seconds(58));
  EXPECT_LE((*l)->ExpiresIn, std::chrono::seconds(60));
  EXPECT_LE(std::chrono::abs((*l)->Renewed.utc - std::chrono::system_clock::now()), std::chrono::seconds(5));
  EXPECT_FALSE(AcquireFileLease(1, "b@x.test"));
  db::install(previous);
  db::set_engine(engine);
  one->close();
}

}  // namespace
}  // namespace mq::files
