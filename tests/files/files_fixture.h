// The fixture of the files tests: both engines, three accounts, and a
// configuration whose attachment folder is a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "config/config.h"
#include "db/db_fixture.h"
#include "files/store.h"
#include "support/services.h"

namespace mq::files::testing {

class FilesTest : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // here before the accounts are added.
    if (HasFatalFailure()) return;
    for (const char* u : {"a@x.test", "b@x.test", "c@x.test"}) ASSERT_TRUE(add_user(u));
    dir = std::make_unique<test::TempDir>();
    cfg.AttachmentDir = (dir->path() / "att").string();
  }
  void TearDown() override {
    // The write fault outlives a single test, so it is cleared here even when a test failed
    // halfway.
    setStoreWriteFaultForTest(std::nullopt);
    DbTest::TearDown();
  }

  // On failure this records the error and returns 0, so the test goes on; the error is read only
  // in that case.
  int64_t upload(const std::string& owner, const std::string& name, const std::string& bytes, int64_t folder = 0) {
    auto id = CreateUserFileUpload(cfg, owner, name, "application/octet-stream", folder, {bytes, {}});
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  int64_t doc(const std::string& owner, const std::string& name, const std::string& kind = "doc",
              int64_t folder = 0) {
    auto id = CreateUserFileDoc(owner, name, kind, "text", folder);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // Names of the regular files in the storage folder.
  std::set<std::string> stored() const {
    std::set<std::string> out;
    std::error_code ec;
    // With the error code form a missing folder gives an empty set instead of an exception, as
    // before the first upload.
    for (const auto& e : std::filesystem::directory_iterator(userFilesDir(cfg), ec)) out.insert(e.path().filename());
    return out;
  }
  // Turns a result into text, so a test can compare success and the exact error message in one
  // check.
  template <class R>
  static std::string outcome(const R& r) {
    return r ? "ok" : r.error().message();
  }

  config::Config cfg;
  std::unique_ptr<test::TempDir> dir;
};

}  // namespace mq::files::testing
