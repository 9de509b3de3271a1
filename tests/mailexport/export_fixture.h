// Helpers of the portable mailbox file tests: plain SQLite access to a file
// (as any SQLite tool would read or change it), an id-free dump of an
// account's mail for comparing two accounts, and a scope that makes the
// other engine the live database.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_fixture.h"

namespace mq::test {

using FileRow = std::vector<std::optional<std::string>>;

// Every row of `sql` on the file, each value as text (nullopt for NULL).
std::vector<FileRow> file_query(const std::filesystem::path& file, const std::string& sql);
// Runs a script on the file (read-write); a test failure when it fails.
void file_exec(const std::filesystem::path& file, const std::string& sql);

// The account's messages, one line each (ordered by content, not id): every
// stored column (times as instants), the six flags (all off without a flags
// row), label
// slugs (of the account's own labels) and folder mappings (mailbox, uid,
// current).
std::vector<std::string> account_dump(const std::string& email);

// The other engine as the live database for the scope's life: a fresh SQLite
// file or a scratch MariaDB database, with the schema applied.
class OtherEngine {
 public:
  explicit OtherEngine(Engine current);
  ~OtherEngine();
  bool ok() const { return pool_ != nullptr; }
  db::Pool& pool() { return *pool_; }

 private:
  std::shared_ptr<db::Pool> previous_, pool_;
  std::string previous_engine_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ScratchMariaDb> scratch_;
};

}  // namespace mq::test
