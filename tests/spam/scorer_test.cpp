/*
 * Pins down the spam scorer: how many points each sign in the headers, subject, folder and flags
 * is worth, which reason text it leaves, and in what order the reasons come. A table of cases runs
 * through ScoreSpam with a fixed time, and separate tests cover combinations, the default clock
 * and the 60-byte cut. The helpers for numbers, key=value words, domains, folder names and raw
 * header blocks are then tested directly. One last test joins parser and scorer, passing a raw
 * block through ParseHeadersFromRaw into ScoreSpam. Header names are lower case throughout, as the
 * parser produces them.
 */
#include "spam/scorer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/time.h"

namespace mq::spam {
namespace {

using Reasons = std::vector<std::string>;

// A fixed "now" so the Date test does not depend on the machine's clock.
const Time kNow = Time::from_unix(1710000000);  // 2024-03-09 16:00:00 UTC

// Headers that fire none of the header heuristics.
HeaderMap Clean(HeaderMap extra = {}) {
  // The date lies one hour before kNow, well within the limit for the date rule.
  HeaderMap h{{"message-id", "<a@b.example>"}, {"date", "Sat, 09 Mar 2024 15:00:00 +0000"}, {"to", "me@home.example"}};
  // An extra header replaces the default of the same name, so {"to", "  \t"} gives a blank To. A
  // default cannot be removed this way; cases for missing headers build their own map.
  for (auto& [k, v] : extra) h[k] = v;
  return h;
}

struct Case {
  // Becomes part of the googletest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  HeaderMap headers;
  // The domain after the @ is compared with Reply-To and with ownDomain. Without an @ there is no
  // domain, so "home.example" as sender is not exempt even when ownDomain is the same text.
  std::string sender;
  std::string subject;
  // True when the message lies in a junk folder. That alone gives 80 points, enough for spam.
  bool junk = false;
  // IMAP flags, compared with case: "$junk" gives nothing. A repeated "$Junk" counts once, for 25
  // points and one reason.
  std::vector<std::string> flags;
  // Empty switches the exemption off. Otherwise a sender in this domain, in any case, scores 0
  // whatever else is found, with the exemption as the single reason.
  std::string ownDomain;
  // The sum of the signs that fired. EmptyMap gives 50: 30 for the missing Message-ID, 15 for the
  // missing Date and 5 for the empty To.
  int score;
  // The cases place the limit above 75 and no higher than 80: AuthFailures with 75 is not spam,
  // while JunkFolderAlone with 80 is.
  bool spam;
  // Compared as a whole, so wording, order and number of the reasons all count.
  Reasons reasons;
};

class ScoreSpamTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScoreSpamTable, ScoresAndReasons) {
  const Case& c = GetParam();
  Verdict v = ScoreSpam(c.headers, c.sender, c.subject, c.junk, c.flags, c.ownDomain, kNow);
  EXPECT_EQ(v.Score, c.score);
  EXPECT_EQ(v.IsSpam, c.spam);
  EXPECT_EQ(v.Reasons, c.reasons);
}

// Many cases sit on both sides of a limit. X-Spam-Score 5 gives 0, 7.25 gives 30, 16 gives 60 and
// 31 gives 100. A date exactly 720 hours away passes, while 7 February 16:00 is 31 days, or 744
// hours, before kNow and costs 10. The zoned date, 18:00 +0200 on 9 April, is 16:00 UTC and so 744
// hours ahead. AuthFailures adds 25 for SPF, 30 for DKIM and 20 for DMARC to reach 75.
INSTANTIATE_TEST_SUITE_P(
    Scorer, ScoreSpamTable,
    ::testing::Values(
        Case{"EmptyMap", {}, "x@other.example", "", false, {}, "", 50, false,
             {"Missing Message-ID", "Missing Date", "Empty To header"}},
        Case{"CleanMessage", Clean(), "x@other.example", "Lunch on Friday", false, {}, "home.example", 0, false, {}},
        Case{"SpamFlagAlone", Clean({{"x-spam-flag", "YES"}}), "x@o.example", "", false, {}, "", 100, true,
             {"X-Spam-Flag: YES"}},
        Case{"SpamFlagLowerCase", Clean({{"x-spam-flag", "yes"}}), "x@o.example", "", false, {}, "", 100, true,
             {"X-Spam-Flag: YES"}},
        Case{"SpamFlagOther", Clean({{"x-spam-flag", "YES please"}}), "x@o.example", "", false, {}, "", 0, false, {}},
        Case{"StatusScore12", Clean({{"x-spam-status", "Yes, score=12.5 required=5.0"}}), "x@o.example", "", false, {},
             "", 100, true, {"X-Spam-Status: Yes, score=12.5 required=5.0"}},
        Case{"StatusScore25", Clean({{"x-spam-status", "Yes, score=25 required=5.0"}}), "x@o.example", "", false, {},
             "", 130, true, {"X-Spam-Status: Yes, score=25 required=5.0"}},
        Case{"StatusUnreadableScore", Clean({{"x-spam-status", "YES, score=high"}}), "x@o.example", "", false, {},
             "", 80, true, {"X-Spam-Status: YES, score=high"}},
        Case{"StatusNo", Clean({{"x-spam-status", "No, score=25"}}), "x@o.example", "", false, {}, "", 0, false, {}},
        Case{"StatusCutAt60Bytes",
             Clean({{"x-spam-status", "Yes, score=1.0 tests=AAAAAAAAAA,BBBBBBBBBB,CCCCCCCCCC,DDDDDDDDDD,EEEE"}}),
             "x@o.example", "", false, {}, "", 80, true,
             {"X-Spam-Status: Yes, score=1.0 tests=AAAAAAAAAA,BBBBBBBBBB,CCCCCCCCCC,DDDDDD"}},
        Case{"SpamScore31", Clean({{"x-spam-score", "31"}}), "x@o.example", "", false, {}, "", 100, true,
             {"X-Spam-Score: 31.0"}},
        Case{"SpamScore16", Clean({{"x-spam-score", "16"}}), "x@o.example", "", false, {}, "", 60, false,
             {"X-Spam-Score: 16.0"}},
        Case{"SpamScoreFiveIsNotAbove", Clean({{"x-spam-score", "5"}}), "x@o.example", "", false, {}, "", 0, false, {}},
        Case{"SpamScoreNumberPrefix", Clean({{"x-spam-score", "31abc"}}), "x@o.example", "", false, {}, "", 100, true,
             {"X-Spam-Score: 31.0"}},
        Case{"SpamScoreExponent", Clean({{"x-spam-score", " 12.5e1"}}), "x@o.example", "", false, {}, "", 100, true,
             {"X-Spam-Score: 125.0"}},
        Case{"SpamScoreOneDecimal", Clean({{"x-spam-score", "7.25"}}), "x@o.example", "", false, {}, "", 30, false,
             {"X-Spam-Score: 7.2"}},
        Case{"SpamScoreUnreadable", Clean({{"x-spam-score", "abc"}}), "x@o.example", "", false, {}, "", 0, false, {}},
        Case{"AuthFailures",
             Clean({{"authentication-results", "mx; SPF = Fail smtp.mailfrom=x"},
                    {"authentication-results-1", "mx; dkim=failure; dmarc=fail"}}),
             "x@o.example", "", false, {}, "", 75, false, {"SPF: fail", "DKIM: fail", "DMARC: fail"}},
        Case{"AuthSoftResults", Clean({{"authentication-results", "mx; spf=softfail; dkim=neutral; dmarc=pass"}}),
             "x@o.example", "", false, {}, "", 15, false, {"SPF: softfail", "DKIM: neutral"}},
        Case{"AuthLaterOccurrenceFits", Clean({{"authentication-results", "dkim (x) dkim=fail"}}), "x@o.example", "",
             false, {}, "", 30, false, {"DKIM: fail"}},
        Case{"AuthHeaderBeyondTheFour", Clean({{"authentication-results-3", "spf=fail"}}), "x@o.example", "", false,
             {}, "", 0, false, {}},
        Case{"ReceivedSPF", Clean({{"received-spf", "Fail (domain does not designate)"}}), "x@o.example", "", false,
             {}, "", 25, false, {"Received-SPF: fail"}},
        Case{"ReceivedSPFSoft", Clean({{"received-spf", "SoftFail"}}), "x@o.example", "", false, {}, "", 5, false,
             {"Received-SPF: softfail"}},
        Case{"ReplyToMismatch", Clean({{"reply-to", "Support <help@evil.test>"}}), "news@shop.example", "", false, {},
             "", 20, false, {"From/Reply-To domain mismatch: shop.example vs evil.test"}},
        Case{"ReplyToSubdomain", Clean({{"reply-to", "a@mail.shop.example"}}), "news@shop.example", "", false, {}, "",
             0, false, {}},
        Case{"ReplyToSameTwoLabelSuffix", Clean({{"reply-to", "a@y.co.uk"}}), "b@x.co.uk", "", false, {}, "", 0,
             false, {}},
        Case{"PhpScriptAndMailer",
             Clean({{"x-php-originating-script", "1000:mail.php"}, {"x-mailer", "The Bat! (v3.0) Microsoft CDO"}}),
             "x@o.example", "", false, {}, "", 25, false,
             {"X-PHP-Originating-Script header present", "Suspicious X-Mailer: The Bat! (v3.0) Microsoft CDO"}},
        Case{"MailerCaseSensitive", Clean({{"x-mailer", "the bat!"}}), "x@o.example", "", false, {}, "", 0, false, {}},
        Case{"CapitalsAndPunctuation", Clean(), "x@o.example", "FREE MONEY NOW!!!", false, {}, "", 20, false,
             {"Subject mostly ALL CAPS", "Excessive punctuation in subject"}},
        Case{"TenCapitalsOnly", Clean(), "x@o.example", "ABCDEFGHIJ", false, {}, "", 0, false, {}},
        Case{"QuestionsAndStars", Clean(), "x@o.example", "really??? **", false, {}, "", 10, false,
             {"Excessive punctuation in subject"}},
        Case{"FirstKeywordCounts", Clean(), "x@o.example", "Prince offers a LOTTERY", false, {}, "", 15, false,
             {"Spam keyword in subject: \"lottery\""}},
        Case{"PrinceAlbert", Clean(), "x@o.example", "Prince Albert", false, {}, "", 15, false,
             {"Spam keyword in subject: \"prince\""}},
        Case{"BlankTo", Clean({{"to", "  \t"}}), "x@o.example", "", false, {}, "", 5, false, {"Empty To header"}},
        Case{"DateFarPast", Clean({{"date", "Wed, 07 Feb 2024 16:00:00 +0000"}}), "x@o.example", "", false, {}, "",
             10, false, {"Date header far from current: 744h"}},
        Case{"DateFarFutureWithZone", Clean({{"date", "Tue, 09 Apr 2024 18:00:00 +0200"}}), "x@o.example", "", false,
             {}, "", 10, false, {"Date header far from current: 744h"}},
        Case{"DateExactly720Hours", Clean({{"date", "Thu, 08 Feb 2024 16:00:00 +0000"}}), "x@o.example", "", false, {},
             "", 0, false, {}},
        Case{"DateUnreadable", Clean({{"date", "yesterday at noon"}}), "x@o.example", "", false, {}, "", 0, false, {}},
        Case{"MultipartWithoutBoundary", Clean({{"content-type", "multipart/mixed; charset=x"}}), "x@o.example", "",
             false, {}, "", 5, false, {"Malformed Content-Type (multipart without boundary)"}},
        Case{"MultipartBoundaryCaseSensitive", Clean({{"content-type", "multipart/mixed; BOUNDARY=x"}}),
             "x@o.example", "", false, {}, "", 5, false, {"Malformed Content-Type (multipart without boundary)"}},
        Case{"JunkFolderAlone", Clean(), "x@o.example", "", true, {}, "", 80, true, {"In Junk/Spam IMAP folder"}},
        Case{"JunkFlagOnce", Clean(), "x@o.example", "", false, {"\\Seen", "$Junk", "$Junk"}, "", 25, false,
             {"$Junk IMAP flag set"}},
        Case{"JunkFlagCaseSensitive", Clean(), "x@o.example", "", false, {"$junk"}, "", 0, false, {}},
        Case{"OwnDomainExempt", {{"x-spam-flag", "YES"}}, "Boss@Home.Example", "WIN!!!", true, {"$Junk"},
             "HOME.example", 0, false, {"Own domain \u2014 exempt from spam scoring"}},
        Case{"SenderWithoutAtNeverExempt", Clean(), "home.example", "", true, {}, "home.example", 80, true,
             {"In Junk/Spam IMAP folder"}},
        Case{"NoOwnDomainNoExemption", Clean(), "x@", "", false, {}, "", 0, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScoreSpam, StatusCutInsideMultiByteCharacterKeeps60Bytes) {
  // "é" is two bytes; the 60th byte is its first half.
  std::string value = "Yes, " + std::string(54, 'x') + "\xc3\xa9 tail";
  // "Yes, " has 5 bytes and the x run 54, so the two-byte character takes bytes 60 and 61 and the
  // cut falls between them.
  Verdict v = ScoreSpam(Clean({{"x-spam-status", value}}), "x@o.example", "", false, {}, "", kNow);
  // Stops the test before Reasons[0] is read from an empty list.
  ASSERT_EQ(v.Reasons.size(), 1u);
  EXPECT_EQ(v.Reasons[0], "X-Spam-Status: " + value.substr(0, 60));
  // The cut counts bytes and not characters, so the reason may end in half a character and need
  // not be valid UTF-8.
  EXPECT_EQ(v.Reasons[0].back(), '\xc3');
}

// Fires many signs at once to show that reasons follow the fixed order of the rules, not the order
// of the header map or the size of the scores.
TEST(ScoreSpam, ReasonsKeepTableOrder) {
  // Message-ID, Date and To are left out on purpose, which adds three more reasons.
  HeaderMap h{{"x-spam-flag", "YES"}, {"authentication-results", "spf=fail"}, {"x-mailer", "Microsoft CDO"}};
  Verdict v = ScoreSpam(h, "a@b.example", "lottery!!!", true, {"$Junk"}, "", kNow);
  EXPECT_EQ(v.Reasons, (Reasons{"X-Spam-Flag: YES", "SPF: fail", "Missing Message-ID", "Missing Date",
                                "Suspicious X-Mailer: Microsoft CDO", "Excessive punctuation in subject",
                                "Spam keyword in subject: \"lottery\"", "Empty To header", "In Junk/Spam IMAP folder",
                                "$Junk IMAP flag set"}));
  // One term for each reason above, in the same order, 315 in all. The total is not capped at 100.
  EXPECT_EQ(v.Score, 100 + 25 + 30 + 15 + 10 + 10 + 15 + 5 + 80 + 25);
}

TEST(ScoreSpam, DateComparedWithTheClockByDefault) {
  // Far in the past, whatever the machine's date.
  Verdict v = ScoreSpam(Clean({{"date", "Mon, 01 Jan 2001 00:00:00 +0000"}}), "x@o.example", "", false, {}, "");
  ASSERT_EQ(v.Reasons.size(), 1u);
  // The number of hours grows with the real clock, so just the fixed start of the text can be
  // compared.
  EXPECT_TRUE(v.Reasons[0].starts_with("Date header far from current: "));
}

// Reads the longest number at the start of a text and ignores what follows. No number gives
// nullopt, which stays distinct from a real 0. An exponent counts only when digits follow it:
// "12e" is 12, but "1e+2x" is 100. A sign must touch its number, so "- 4" has none.
TEST(LeadingNumber, Readings) {
  struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {{"31abc", 31},   {" 12.5e1", 125}, {"abc", std::nullopt}, {"", std::nullopt}, {"\t-3", -3},
               {".5", 0.5},     {"7.", 7},        {"12e", 12},           {"1e+2x", 100},     {".", std::nullopt},
               {"+4", 4},       {"- 4", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(leadingNumber(c.text), c.want) << '"' << c.text << '"';
}

TEST(ContainsWord, KeyValueForms) {
  // Blanks around the equals sign are allowed, and another key in front does not get in the way.
  EXPECT_TRUE(containsWord("spf = pass dkim=fail", "dkim", "fail"));
  EXPECT_TRUE(containsWord("header.dkim=failure", "dkim", "fail"));  // longer key word, value prefix
  EXPECT_TRUE(containsWord("dkim; dkim=fail", "dkim", "fail"));      // a later occurrence fits
  // Only an equals sign joins key and value; a colon does not.
  EXPECT_FALSE(containsWord("dkim: fail", "dkim", "fail"));
  // The value must begin right after the equals sign. Otherwise a softfail would also count as a
  // fail and be scored as one.
  EXPECT_FALSE(containsWord("spf=softfail", "spf", "fail"));
  // The text ends right after the equals sign, so the comparison must not read past it.
  EXPECT_FALSE(containsWord("dkim=", "dkim", "fail"));
}

TEST(Domains, ExtractAndLastTwoLabels) {
  // The result is in lower case, so domains can be compared directly.
  EXPECT_EQ(extractDomain("Bob <Bob@Mail.Example.COM>"), "mail.example.com");
  // The last @ decides, and trailing blanks are dropped.
  EXPECT_EQ(extractDomain("a@b@c.example "), "c.example");
  // With several bracketed addresses the last one is taken.
  EXPECT_EQ(extractDomain("<one@a.example> <two@b.example>"), "b.example");
  EXPECT_EQ(extractDomain("no-at-sign"), "");
  // Brackets win over the text around them: with no @ inside them the result is empty, although a
  // full address follows.
  EXPECT_EQ(extractDomain("Name <no-at-sign> x@y.example"), "");
  EXPECT_EQ(tld("mail.example.com"), "example.com");
  EXPECT_EQ(tld("localhost"), "localhost");
  // The last two labels are taken without knowledge of public suffixes, so x.co.uk and y.co.uk
  // count as related. That is why ReplyToSameTwoLabelSuffix scores 0.
  EXPECT_EQ(tld("x.co.uk"), "co.uk");
}

TEST(IsJunkFolder, Names) {
  // Case is ignored, and the last part of a path decides, with either "/" or "." as separator:
  // "INBOX.spam" and "Archive/Spam" both end in a junk name.
  for (const char* name : {"Junk", "SPAM", "INBOX.spam", "Bulk Mail", "[Gmail]/Spam", "Archive/Spam",
                           "Junk E-mail", "Correo no deseado", "INBOX.[Gmail]/Junk"})
    EXPECT_TRUE(IsJunkFolder(name)) << name;
  // The last part must match as a whole, so "MySpam" and "Spam Reports" fail. "Junk/Old" ends in
  // "Old", and the hyphen in "INBOX-Junk" does not separate parts.
  for (const char* name : {"Spam Reports", "INBOX", "MySpam", "Junk/Old", "", "INBOX-Junk"})
    EXPECT_FALSE(IsJunkFolder(name)) << name;
}

TEST(ParseHeadersFromRaw, Block) {
  const std::string raw =
      "Authentication-Results: mx; spf=fail\r\n"
      "X-Junk-Line-Without-Colon\r\n"
      "Subject:  Hello\r\n"
      "\tworld  \r\n"
      "AUTHENTICATION-RESULTS : mx;\r\n"
      "  dkim=pass\r\n"
      "X-Empty:\r\n"
      "\r\n"
      "Body-Line: not a header\r\n";
  HeaderMap h = ParseHeadersFromRaw(raw);
  // The second Authentication-Results replaces the first, although its name differs in case and
  // has a blank before the colon. A folded line is trimmed and joined with one space, giving
  // "Hello world". The line without a colon is dropped, an empty value is kept, and reading stops
  // at the blank line, before the body.
  EXPECT_EQ(h, (HeaderMap{{"authentication-results", "mx; dkim=pass"}, {"subject", "Hello world"}, {"x-empty", ""}}));
}

TEST(ParseHeadersFromRaw, EdgeLines) {
  // No blank line: read to the end; a folded line before any header starts
  // one when it has a colon.
  EXPECT_EQ(ParseHeadersFromRaw(" Lead: x\nA: 1\nB: 2:3"), (HeaderMap{{"lead", "x"}, {"a", "1"}, {"b", "2:3"}}));
  // With no header to continue and no colon to start one, the line is dropped.
  EXPECT_EQ(ParseHeadersFromRaw("\tcontinued\n"), HeaderMap{});
  EXPECT_EQ(ParseHeadersFromRaw(""), HeaderMap{});
  // A header stays current across a line without a colon.
  EXPECT_EQ(ParseHeadersFromRaw("A: 1\nnoise\n more\n"), (HeaderMap{{"a", "1 more"}}));
}

TEST(ParseHeadersFromRaw, LastRepeatedHeaderDecidesTheScore) {
  HeaderMap h = ParseHeadersFromRaw(
      "Message-ID: <x@y>\nDate: Sat, 09 Mar 2024 15:00:00 +0000\nTo: a@b\n"
      "Authentication-Results: mx; dkim=fail\nAuthentication-Results: mx; dkim=pass\n\n");
  // With the first result kept, the DKIM failure would add 30. Message-ID, Date and To are
  // present, so no other rule adds points.
  EXPECT_EQ(ScoreSpam(h, "x@o.example", "", false, {}, "", kNow).Score, 0);
}

}  // namespace
}  // namespace mq::spam
