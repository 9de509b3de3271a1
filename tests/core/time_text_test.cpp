/*
 * Tests the time type with its formats and parsers, the text helpers, and the fake clock and
 * sleeper. Most cases are tables of input and expected result, run in a loop that names the
 * failing input. Refusals are tested beside the accepted forms, since several parsers report bad
 * input through an empty result or a zero length.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "core/time.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

TEST(Time, FormatsKeepTheirOffset) {
  Time t = Time::from_unix(1714552200);  // 2024-05-01T08:30:00Z
  EXPECT_EQ(rfc3339(t), "2024-05-01T08:30:00Z");
  // Changing the offset keeps the instant and moves only the printed clock: 08:30 plus two hours
  // is 10:30. On the next line, minus 5:30 gives 03:00.
  EXPECT_EQ(rfc3339(t.with_offset(2 * 3600)), "2024-05-01T10:30:00+02:00");
  EXPECT_EQ(rfc3339(t.with_offset(-(5 * 3600 + 1800))), "2024-05-01T03:00:00-05:30");
  // The fraction is printed without trailing zeros, .5 and not .500; the seconds-only form on the
  // next line drops it.
  EXPECT_EQ(rfc3339(t.add(500ms)), "2024-05-01T08:30:00.5Z");
  EXPECT_EQ(rfc3339_seconds(t.add(500ms)), "2024-05-01T08:30:00Z");
  // The stored text is in UTC whatever the offset, so 09:30+01:00 is written as 08:30Z.
  EXPECT_EQ(sqlite_text(t.with_offset(3600)), "2024-05-01T08:30:00Z");
  EXPECT_EQ(rfc3339(Time{}), "0001-01-01T00:00:00Z");
}

TEST(Time, ParsesDatabaseAndRfc3339Texts) {
  struct Case { const char* in; int64_t unix; int offset; };
  // Text without a zone is read as UTC, and a bare date as its midnight: 1714552200 less 8.5 hours
  // (30600 seconds) is 1714521600. The quarter second does not show in the whole-second count.
  const Case cases[] = {
      {"2024-05-01T08:30:00Z", 1714552200, 0},
      {"2024-05-01T10:30:00+02:00", 1714552200, 7200},
      {"2024-05-01 08:30:00", 1714552200, 0},
      {"2024-05-01T08:30:00.250Z", 1714552200, 0},
      {"2024-05-01", 1714521600, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_db_time(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->unix_seconds(), c.unix) << c.in;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.in;
  }
  for (const char* bad : {"", "2024-13-01T00:00:00Z", "2024-05-01T25:00:00Z", "yesterday",
                          "2024-05-01T08:30:00+2"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(Time, WholeSecondsFloorTowardsThePastAndKeepTheOffset) {
  // One microsecond short of the next second, so rounding to nearest would give the wrong answer.
  const Time t = Time::from_unix(1714552200, 7200).add(999999us);
  EXPECT_EQ(t.whole_seconds().utc, Time::from_unix(1714552200).utc);
  EXPECT_EQ(t.whole_seconds().offset_seconds, 7200);
  EXPECT_EQ(Time::from_unix(0).add(-1us).whole_seconds().unix_seconds(), -1);  // before 1970: down, not to zero
  EXPECT_TRUE(Time{}.whole_seconds().is_zero());
}

TEST(Time, DurationsPrintLikeTheLogsExpect) {
  EXPECT_EQ(format_duration(30s), "30s");
  // Once a larger unit appears, the smaller ones follow even when zero: 80 seconds is 1m20s, five
  // minutes is 5m0s.
  EXPECT_EQ(format_duration(80s), "1m20s");
  EXPECT_EQ(format_duration(5min), "5m0s");
  EXPECT_EQ(format_duration(1h), "1h0m0s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(0s), "0s");
}

TEST(Text, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(text::quote("plain"), "\"plain\"");
  EXPECT_EQ(text::quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(text::quote("é"), "\"é\"");
  // A control byte and an invalid byte are shown as \x escapes, while valid é above stays
  // readable.
  EXPECT_EQ(text::quote(std::string("\x01\xff", 2)), R"("\x01\xff")");
}

TEST(Text, DecodesUtf8AndRefusesBrokenSequences) {
  struct Case {
    std::string in;
    size_t len;  // 0: refused
    uint32_t cp;
  };
  // In the second case the bytes C3 A9 give 3 * 64 + 41 = 233, or 0xE9, and the length 2 leaves
  // the x unread.
  const Case cases[] = {
      {"A", 1, 'A'},
      {"\xC3\xA9x", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xAF", 0, 0},              // overlong lead
      {"\xE0\x80\xAF", 0, 0},          // overlong three bytes
      {"\xED\xA0\x80", 0, 0},          // surrogate
      {"\xF4\x90\x80\x80", 0, 0},      // above U+10FFFF
      {"\xE2\x82", 0, 0},              // cut short
      {"\xE2\x28\xA1", 0, 0},          // bad continuation byte
      {"\x80", 0, 0},                  // lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::quote(c.in));
    uint32_t cp = 0;
    EXPECT_EQ(text::decode_utf8(c.in, 0, &cp), c.len);
    // The code point is compared only for accepted input; after a refusal, nothing here fixes what
    // cp holds.
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

TEST(Text, SpaceAtKnowsEveryUnicodeSpace) {
  for (uint32_t cp : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x2005u, 0x200Au,
                      0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u})
    EXPECT_TRUE(text::is_space(cp)) << cp;
  // Several of these sit right beside a real space: 0x08 before tab, 0x0E after carriage return,
  // 0x84 before 0x85 and 0x200B after 0x200A. They catch ranges that are one too wide.
  for (uint32_t cp : {0x08u, 0x0Eu, 0x1Fu, 0x61u, 0x84u, 0x180Eu, 0x200Bu, 0x2030u, 0x2060u, 0xFEFFu})
    EXPECT_FALSE(text::is_space(cp)) << cp;

  struct Case {
    std::string in;
    size_t at;
    size_t len;
  };
  // The literal before "b" is split because b is a hex digit and would otherwise be taken into the
  // \xA0 escape.
  const Case cases[] = {
      {"a b", 1, 1},
      {"a\xC2\xA0" "b", 1, 2},
      {"\xE1\x9A\x80", 0, 3},
      {"x\xE3\x80\x80", 1, 3},
      {"\xE2\x80\x8B", 0, 0},  // zero-width space is no white space
      {"\xE2\x80", 0, 0},      // a space's first bytes, cut short
      {"\xC2", 0, 0},
      {"ab", 2, 0},            // past the end
  };
  for (const auto& c : cases) EXPECT_EQ(text::space_at(c.in, c.at), c.len) << text::quote(c.in) << " at " << c.at;
}

TEST(Text, IntegersAndBooleans) {
  EXPECT_EQ(text::parse_int64("42"), 42);
  EXPECT_EQ(text::parse_int64("-7"), -7);
  EXPECT_EQ(text::parse_int64("+7"), 7);
  EXPECT_EQ(text::parse_int64("9223372036854775807"), INT64_MAX);
  // The whole text must be a decimal number: spaces, exponents, hex and a lone sign are refused,
  // and so is 9223372036854775808, one above the largest value.
  for (const char* bad : {"", " 1", "1 ", "9223372036854775808", "1e3", "0x10", "-"}) {
    EXPECT_FALSE(text::parse_int64(bad).has_value()) << bad;
  }
  // The match is exact and case-sensitive, so "TRUE" counts as false.
  for (const char* t : {"true", "1", "yes"}) EXPECT_TRUE(text::is_true(t)) << t;
  for (const char* f : {"TRUE", "on", "y", "", "0"}) EXPECT_FALSE(text::is_true(f)) << f;
}

TEST(Text, QueryStringsFirstValueWinsAndPlusIsSpace) {
  // The repeated x yields its first value from get, while all keeps both. A name without an equals
  // sign still counts as present.
  auto q = text::Query::parse("q=hello+world&x=1&x=2&enc=%3Ca%26b%3E&bad=%zz&flag");
  EXPECT_EQ(q.get("q"), "hello world");
  EXPECT_EQ(q.get("x"), "1");
  EXPECT_EQ(q.all("x").size(), 2u);
  EXPECT_EQ(q.get("enc"), "<a&b>");
  EXPECT_TRUE(q.has("flag"));
  EXPECT_EQ(text::query_escape("a b&c/é"), "a+b%26c%2F%C3%A9");
  // A space becomes %20 in a path, where a plus sign would stand for itself.
  EXPECT_EQ(text::path_escape("a b"), "a%20b");
}

TEST(Text, Utf8LowerMapsAllOfUnicodeAndOnlyAsciiOfBrokenText) {
  struct Case {
    std::string in, want;
  };
  // The fallback applies to the whole string: after one FF byte even the valid Ü (C3 9C) stays
  // upper case. The length 4 in the last case counts A, the NUL and the two bytes of Ü.
  const Case cases[] = {
      {"ÜBER", "über"},
      {"ΑΒΓ", "αβγ"},
      {"Helper-2 BOT", "helper-2 bot"},
      {"", ""},
      {"already lower é", "already lower é"},
      // An invalid byte: ASCII letters lowered, every other byte kept.
      {"AB\xFF\xC3\x9C", "ab\xFF\xC3\x9C"},
      // A NUL is not text for the Unicode mapping either.
      {std::string("A\0Ü", 4), std::string("a\0Ü", 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(text::utf8_lower(c.in), c.want) << text::quote(c.in);
}

TEST(Text, HtmlEscapeCoversTextAndQuotedAttributes) {
  // Existing entities get no special treatment: the ampersand of &amp; is escaped again, giving
  // &amp;amp;.
  EXPECT_EQ(text::html_escape(R"(<a href="x" title='y'>&amp;</a>)"),
            "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(text::html_escape("plain é"), "plain é");
}

TEST(Clock, FakeSleeperRecordsAndAdvances) {
  auto clock = std::make_shared<FakeClock>(Time::from_unix(0));
  FakeSleeper s(clock);
  std::stop_source src;
  EXPECT_TRUE(s.sleep_for(1500ms, src.get_token()));
  // The fake clock stands at 1.5 seconds, which reads as 1 in whole seconds.
  EXPECT_EQ(clock->now().unix_seconds(), 1);
  src.request_stop();
  EXPECT_FALSE(s.sleep_for(1s, src.get_token()));
  // The sleep refused after the stop request is recorded as well, hence two calls.
  EXPECT_EQ(s.calls().size(), 2u);
}

}  // namespace
}  // namespace mq
