#include "imap/convert.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/text.h"
#include "imap/client.h"

namespace mq::imap {
namespace {

std::string date_text(std::optional<Time> t) { return t ? rfc3339(*t) : "none"; }

TEST(MailDate, ParsesEnvelopeDatesWithTheirOffsets) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Tue, 05 Mar 2024 14:30:00 +0100", "2024-03-05T14:30:00+01:00"},
      {"5 Mar 2024 14:30:00 -0530", "2024-03-05T14:30:00-05:30"},
      {"Tue, 5 Mar 2024 14:30 +0000", "2024-03-05T14:30:00Z"},
      {"Tue, 05 Mar 24 14:30:00 +0000", "2024-03-05T14:30:00Z"},   // two-digit year
      {"Fri, 05 Mar 99 14:30:00 +0000", "1999-03-05T14:30:00Z"},
      {"2 Jan 005 15:04 GMT", "1905-01-02T15:04:00Z"},             // three digits add 1900
      {"2 Jan 105 15:04 GMT", "2005-01-02T15:04:00Z"},
      {"2 Jan003 15:04 GMT", "1903-01-02T15:04:00Z"},
      {"2Jan005 15:04 GMT", "1905-01-02T15:04:00Z"},
      {"2 Jan(())()003 15:04 GMT", "1903-01-02T15:04:00Z"},  // comments between month and year
      {"1 Feb 49 23:50( +):09EDT", "none"},  // the zone is not the comment's "+"
      {"Tue, 05 Mar 2024 14:30:00 GMT", "2024-03-05T14:30:00Z"},
      {"Tue, 05 Mar 2024 14:30:00 EST", "2024-03-05T14:30:00-05:00"},
      {"Tue, 05 Mar 2024 14:30:00 UT", "2024-03-05T14:30:00Z"},  // the parser alone says +0001
      {"Tue, 05 Mar 2024 14:30:00 PDT", "2024-03-05T14:30:00-07:00"},
      {"Tue, 05 Mar 2024 14:30:00 CST", "2024-03-05T14:30:00-06:00"},
      {"Tue, 05 Mar 2024 14:30:00 +0100 (CET)", "2024-03-05T14:30:00+01:00"},
      {"Thu, 29 Feb 2024 23:59:59 +0000", "2024-02-29T23:59:59Z"},
      {"Tue, 05 Mar 2024 14:30:00 CET", "none"},  // unknown zone: not silently UTC
      {"Thu, 30 Feb 2024 10:00:00 +0000", "none"},
      {"Tue, 05 Mar 2024 25:00:00 +0000", "none"},
      {"yesterday", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(date_text(detail::parse_mail_date(c.in)), c.want) << c.in;
}

TEST(MailDate, InternalDateZoneBecomesTheOffset) {
  EXPECT_EQ(date_text(detail::make_time(2024, 3, 5, 16, 45, 10, 200)), "2024-03-05T16:45:10+02:00");
  EXPECT_EQ(date_text(detail::make_time(2024, 3, 5, 1, 0, 0, -830)), "2024-03-05T01:00:00-08:30");
  EXPECT_EQ(date_text(detail::make_time(2024, 13, 5, 1, 0, 0, 0)), "none");
  EXPECT_EQ(date_text(detail::make_time(2024, 3, 5, 1, 0, 0, 175)), "none");
  EXPECT_EQ(date_text(detail::make_time(2024, 3, 5, 1, 0, 0, -9959)), "2024-03-05T01:00:00-99:59");
  for (int zone : {10000, -10000, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    EXPECT_EQ(date_text(detail::make_time(2024, 3, 5, 1, 0, 0, zone)), "none") << zone;
  }
}

TEST(HeaderText, DecodesEncodedWordsIntoValidUtf8) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain subject", "plain subject"},
      {"=?UTF-8?B?w5xiZXI=?=", "Über"},
      {"=?ISO-8859-1?Q?Gr=FC=DFe?= aus =?UTF-8?Q?K=C3=B6ln?=", "Grüße aus Köln"},
      {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},  // white space between encoded words goes
  };
  for (const auto& c : cases) EXPECT_EQ(detail::decode_header_text(c.in), c.want) << c.in;
  // Raw 8-bit text from a careless sender still comes out as valid UTF-8.
  std::string raw = detail::decode_header_text("caf\xE9");
  EXPECT_TRUE(text::is_valid_utf8(raw)) << raw;
}

TEST(Flags, OnlyAtomsAreSentAsFlags) {
  for (const char* good : {"\\Seen", "\\seen", "$Label1", "Work", "\\Custom"}) {
    auto f = detail::make_flag(good);
    ASSERT_TRUE(f) << good;
    mailimap_flag_free(*f);
  }
  for (const char* bad : {"", "a b", "x)", "(x", "\"x\"", "x\r\nA1 LOGOUT", "\\", "w\xC3\xBCrde", "x{5}", "a]"}) {
    auto f = detail::make_flag(bad);
    EXPECT_FALSE(f) << bad;
    if (!f) {
      EXPECT_TRUE(f.error().is(ErrorKind::Invalid));
    }
  }
}

TEST(NumSet, BuildsAndParsesSets) {
  EXPECT_EQ(NumSet::of({1, 2, 3, 5, 9, 10})->to_string(), "1:3,5,9:10");
  // Sorted, duplicates dropped, neighbours joined whatever the given order.
  EXPECT_EQ(NumSet::of({7, 3})->to_string(), "3,7");
  EXPECT_EQ(NumSet::of({5, 3, 4, 9, 3, 1})->to_string(), "1,3:5,9");
  EXPECT_EQ(NumSet::of({4294967295u, 4294967294u})->to_string(), "4294967294:4294967295");
  EXPECT_TRUE(NumSet::of({})->empty());
  auto zero = NumSet::of({4, 0});
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().is(ErrorKind::Invalid));
  EXPECT_EQ(NumSet::all().to_string(), "1:*");
  EXPECT_EQ(NumSet::parse("1,3:5,9:*")->to_string(), "1,3:5,9:*");
  for (const char* bad : {"", "0", "1,,2", "a", "1:0", "4294967296", "1 2"}) EXPECT_FALSE(NumSet::parse(bad)) << bad;
}

TEST(NumSet, SplitsLongSetsIntoPartsUnderTheLimitInOrder) {
  // Every other UID of 24,000: over 64 KiB as one set.
  std::vector<uint32_t> scattered;
  for (uint32_t u = 1; u <= 24000; u += 2) scattered.push_back(u);
  auto set = *NumSet::of(scattered);
  ASSERT_GT(set.to_string().size(), 65536u);
  auto parts = set.split();
  ASSERT_GE(parts.size(), 2u);
  std::string joined;
  for (const auto& p : parts) {
    EXPECT_LE(p.to_string().size(), kMaxSetText);
    joined += (joined.empty() ? "" : ",") + p.to_string();
  }
  EXPECT_EQ(joined, set.to_string());

  // A set that fits stays whole; an empty one gives no part; a tight limit
  // never cuts a range.
  EXPECT_EQ(NumSet::of({1, 2, 3})->split().size(), 1u);
  EXPECT_TRUE(NumSet().split().empty());
  auto tight = NumSet::of({1, 2, 3, 10, 20})->split(4);
  std::vector<std::string> texts;
  for (const auto& p : tight) texts.push_back(p.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"1:3", "10", "20"}));
}

}  // namespace
}  // namespace mq::imap
