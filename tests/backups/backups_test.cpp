// Backup rows and download tokens on both engines.
#include "backups/backups.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "db/db.h"
#include "db/db_fixture.h"

namespace mq::backups {
namespace {

class BackupStore : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(add_user("ann@example.test"));
    ASSERT_TRUE(add_user("bob@example.test"));
  }
  Backup get(int64_t id) {
    auto b = GetBackupByID(id);
    EXPECT_TRUE(b && b->has_value());
    return b && b->has_value() ? **b : Backup{};
  }
  // Every text the downloads table holds, for "the token is nowhere".
  std::string all_download_text() {
    std::string out;
    auto rows = pool().query("SELECT id, token, backup_id, email, expires_at, downloaded, created_at FROM downloads");
    if (!rows) return "<error>";
    for (const auto& r : *rows) {
      for (size_t i = 0; i < r.size(); ++i) out += r.text(i) + "|";
    }
    return out;
  }
  bool downloaded(int64_t id) {
    auto row = pool().query_row("SELECT downloaded FROM downloads WHERE id = ?", {id});
    return row && row->boolean(0);
  }
};

TEST_P(BackupStore, StatusMovesOnlyFromTheExpectedStates) {
  auto id = CreateBackup("ann@example.test", "archive");
  ASSERT_TRUE(id) << id.error().message();
  Backup b = get(*id);
  EXPECT_EQ(b.Status, "pending");
  EXPECT_EQ(b.Type, "archive");
  EXPECT_FALSE(b.CompletedAt);
  json::Value fresh = b;
  EXPECT_FALSE(fresh.contains("error") || fresh.contains("completed_at") || fresh.contains("from_date"));
  EXPECT_EQ(fresh["file_path"], "");

  // Never set running: completing changes nothing.
  ASSERT_TRUE(CompleteBackup(*id, 3, "/x/a.zip", 10, "ab"));
  EXPECT_EQ(get(*id).Status, "pending");
  ASSERT_TRUE(SetBackupRunning(*id));
  EXPECT_EQ(get(*id).Status, "running");
  ASSERT_TRUE(CompleteBackup(*id, 7, "/exports/a.zip", 2048, std::string(64, 'c')));
  b = get(*id);
  EXPECT_EQ(b.Status, "completed");
  EXPECT_EQ(b.MessageCount, 7);
  EXPECT_EQ(b.FilePath, "/exports/a.zip");
  EXPECT_EQ(b.FileSize, 2048);
  EXPECT_EQ(b.SHA256, std::string(64, 'c'));
  EXPECT_TRUE(b.CompletedAt);
  EXPECT_EQ(b.Error, "");
  // A completed row does not go back to running.
  ASSERT_TRUE(SetBackupRunning(*id));
  EXPECT_EQ(get(*id).Status, "completed");
  // Failing works from any state.
  ASSERT_TRUE(FailBackup(*id, "disk full"));
  b = get(*id);
  EXPECT_EQ(b.Status, "failed");
  EXPECT_EQ(b.Error, "disk full");
  json::Value failed = b;
  EXPECT_EQ(failed["error"], "disk full");
  EXPECT_TRUE(failed.contains("completed_at"));
  // A failed row is not completed afterwards.
  ASSERT_TRUE(CompleteBackup(*id, 1, "/y", 1, "d"));
  EXPECT_EQ(get(*id).Status, "failed");

  auto missing = GetBackupByID(*id + 1000);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_P(BackupStore, ListsAreNewestFirstWithinTheirLimits) {
  std::vector<int64_t> ann;
  for (int i = 0; i < 7; ++i) {
    auto id = CreateBackup("ann@example.test", "archive");
    ASSERT_TRUE(id);
    ann.push_back(*id);
    if (i == 3) {
      ASSERT_TRUE(CreateBackup("bob@example.test", "full"));
    }
  }
  auto mine = GetBackupsForUser("ann@example.test", 5);
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_EQ(mine->size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*mine)[i].ID, ann[6 - i]);
  auto recent = GetRecentBackups(20);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 8u);
  for (size_t i = 1; i < recent->size(); ++i) EXPECT_GT((*recent)[i - 1].ID, (*recent)[i].ID);
  auto one = GetBackupsForUser("bob@example.test", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Type, "full");
}

TEST_P(BackupStore, TokensAreStoredAsHashesAndFoundOnlyByThemselves) {
  auto backup = CreateBackup("ann@example.test", "archive");
  ASSERT_TRUE(backup);
  FakeClock clock(Time::from_unix(1'700'000'000));
  auto made = CreateDownloadToken(*backup, "ann@example.test", std::chrono::hours(24), clock);
  ASSERT_TRUE(made) << made.error().message();
  const std::string token = made->Token;
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(made->ExpiresAt, Time::from_unix(1'700'000'000 + 24 * 3600));

  auto stored = pool().query_row("SELECT token FROM downloads");
  ASSERT_TRUE(stored);
  const std::string hash = stored->text(0);
  EXPECT_EQ(hash, crypto::sha256_hex(token));
  EXPECT_EQ(hashDownloadToken(token), hash);
  EXPECT_EQ(all_download_text().find(token), std::string::npos);

  auto found = GetDownloadByToken(token);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->first.ID, *backup);
  EXPECT_EQ((*found)->second.BackupID, *backup);
  EXPECT_EQ((*found)->second.Email, "ann@example.test");
  EXPECT_EQ((*found)->second.Token, hash);
  EXPECT_EQ((*found)->second.ExpiresAt, made->ExpiresAt);
  EXPECT_FALSE((*found)->second.Downloaded);

  // One character changed, and the stored hash presented as a token: nothing.
  std::string changed = token;
  changed[20] = changed[20] == 'a' ? 'b' : 'a';
  for (const std::string& other : {changed, hash, std::string(""), token + " "}) {
    auto r = GetDownloadByToken(other);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->has_value()) << other;
    MarkDownloaded(other);
  }
  EXPECT_FALSE(downloaded((*found)->second.ID));
  MarkDownloaded(token);
  EXPECT_TRUE(downloaded((*found)->second.ID));
  EXPECT_TRUE((*GetDownloadByToken(token))->second.Downloaded);
}

TEST_P(BackupStore, RowsStoredBeforeHashingStillWork) {
  auto backup = CreateBackup("ann@example.test", "archive");
  ASSERT_TRUE(backup);
  const std::string plain = crypto::random_hex(24);
  ASSERT_TRUE(pool().exec("INSERT INTO downloads (token, backup_id, email, expires_at) VALUES (?, ?, ?, ?)",
                          {plain, *backup, "ann@example.test", Time::from_unix(1'900'000'000)}));
  auto found = GetDownloadByToken(plain);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->second.Token, plain);
  MarkDownloaded(plain);
  EXPECT_TRUE(downloaded((*found)->second.ID));

  // Only a text shaped like a token is compared as it is: an old row whose
  // column holds some other text is not matched by that text.
  const std::string upper = "ABCDEF" + crypto::random_hex(21);
  ASSERT_TRUE(pool().exec("INSERT INTO downloads (token, backup_id, email, expires_at) VALUES (?, ?, ?, ?)",
                          {upper, *backup, "ann@example.test", Time::from_unix(1'900'000'000)}));
  auto r = GetDownloadByToken(upper);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST_P(BackupStore, TokenOfAMissingBackupIsAnError) {
  auto backup = CreateBackup("ann@example.test", "archive");
  ASSERT_TRUE(backup);
  auto made = CreateDownloadToken(*backup, "ann@example.test", std::chrono::hours(1));
  ASSERT_TRUE(made);
  // Take the backup row away under the download row (the foreign key would
  // take both), on one connection with the checks off.
  auto conn = pool().acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(is_sqlite() ? "PRAGMA foreign_keys = OFF" : "SET FOREIGN_KEY_CHECKS = 0"));
  ASSERT_TRUE(conn->exec("DELETE FROM backups WHERE id = ?", {*backup}));
  ASSERT_TRUE(conn->exec(is_sqlite() ? "PRAGMA foreign_keys = ON" : "SET FOREIGN_KEY_CHECKS = 1"));
  auto r = GetDownloadByToken(made->Token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backup row missing for download token");

  // A download of a backup id that does not exist at all cannot be made.
  EXPECT_FALSE(CreateDownloadToken(*backup + 100, "ann@example.test", std::chrono::hours(1)));
}

MQ_DB_ENGINES(BackupStore);

}  // namespace
}  // namespace mq::backups
