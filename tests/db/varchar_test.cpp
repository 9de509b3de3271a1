#include "db/varchar.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "db/db.h"

namespace mq::db {
namespace {

TEST(Utf8Prefix, CountsCharactersAndNeverSplitsOne) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 3, "abc"},
      {"ab", 5, "ab"},
      {"", 2, ""},
      {"abc", 0, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},                   // é é é
      {"a\xE2\x82\xAC" "b", 2, "a\xE2\x82\xAC"},                              // a € b
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},          // two emoji
      {"\x80\x80x", 2, "\x80\x80"},                                         // stray continuation bytes
      {"\xC3", 1, "\xC3"},                                                  // a lead byte at the very end
      {"\xE2\x82" "ab", 2, "\xE2\x82" "a"},                                 // a cut-short sequence
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8Prefix(c.in, c.max), c.want) << testing::PrintToString(c.in) << " " << c.max;
}

class EngineGuard {
 public:
  explicit EngineGuard(std::string name) : old_(engine()) { set_engine(std::move(name)); }
  ~EngineGuard() { set_engine(old_); }

 private:
  std::string old_;
};

TEST(FitVarchar, CutsOnlyOnMariaDbAndLogsTheColumnOnce) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\xC3\xA9";  // 300 characters, 600 bytes
  {
    EngineGuard e("sqlite");
    log::Capture cap;
    EXPECT_EQ(FitVarchar(name, kMessagesFromName), name);
    EXPECT_EQ(cap.text(), "");
  }
  EngineGuard e("");
  log::Capture cap;
  std::string cut = FitVarchar(name, kMessagesFromName);
  EXPECT_EQ(cut.size(), 510u);
  EXPECT_EQ(cut, name.substr(0, 510));
  EXPECT_TRUE(cap.contains("[db] messages.from_name: value of 300 characters cut to 255")) << cap.text();
  EXPECT_EQ(cap.text().find("\xC3\xA9"), std::string::npos) << "the text itself is never logged";

  // 255 two-byte characters fit although they are 510 bytes.
  std::string fits = name.substr(0, 510);
  EXPECT_EQ(FitVarchar(fits, kMessagesFromName), fits);
  EXPECT_EQ(FitVarcharQuiet(name, kMessagesFromName), cut);
  std::string log = cap.text();
  EXPECT_EQ(log.find("cut to", log.find("cut to") + 1), std::string::npos) << "one line per stored value: " << log;
}

}  // namespace
}  // namespace mq::db
