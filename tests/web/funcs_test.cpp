#include "web/funcs.h"

#include <gtest/gtest.h>

#include <map>

namespace mq::web {
namespace {

Time utc(std::string_view s) { return *parse_rfc3339(s); }

class FakeParts : public InlineParts {
 public:
  Result<std::vector<InlinePart>> GetInlineAttachments(int64_t) const override { return parts; }
  std::vector<InlinePart> parts;
};

class Funcs : public ::testing::Test {
 protected:
  // Berlin: CET (+01:00) in winter, CEST (+02:00) in summer.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(utc("2025-03-15T10:00:00Z"));
  FakeParts parts;
  TemplateFuncs f{{date::locate_zone("Europe/Berlin"), clock, &parts}};
};

TEST_F(Funcs, DatesPrintInTheDisplayZone) {
  const std::pair<std::optional<Time>, std::string> full[] = {
      {utc("2025-03-15T13:05:00Z"), "Mar 15, 2025 2:05 PM"},
      {utc("2025-07-01T10:00:00Z"), "Jul 1, 2025 12:00 PM"},  // summer time
      {utc("2024-12-31T23:30:00Z"), "Jan 1, 2025 12:30 AM"},
      {Time{}, ""},
      {std::nullopt, ""},
  };
  for (const auto& [t, want] : full) EXPECT_EQ(f.formatDate(t), want);

  const std::pair<std::optional<Time>, std::string> short_[] = {
      {utc("2025-03-15T22:30:00Z"), "11:30 PM"},           // today
      {utc("2025-03-15T23:30:00Z"), "Mar 16, 12:30 AM"},   // tomorrow in Berlin
      {utc("2025-03-14T22:59:00Z"), "Mar 14, 11:59 PM"},
      {utc("2025-01-02T08:00:00Z"), "Jan 2, 9:00 AM"},
      {utc("2024-12-31T12:00:00Z"), "Dec 31, 2024"},
      {Time{}, ""},
  };
  for (const auto& [t, want] : short_) EXPECT_EQ(f.formatDateShort(t), want);

  EXPECT_TRUE(f.isToday(utc("2025-03-14T23:00:00Z")));  // midnight in Berlin
  EXPECT_FALSE(f.isToday(utc("2025-03-14T22:59:59Z")));
}

TEST_F(Funcs, CoalesceDateTakesTheFirstRealDate) {
  Time a = utc("2025-01-01T00:00:00+05:00");
  EXPECT_EQ(TemplateFuncs::coalesceDate({std::nullopt, Time{}, a, utc("2026-01-01T00:00:00Z")}), a);
  EXPECT_FALSE(TemplateFuncs::coalesceDate({std::nullopt, Time{}}).has_value());
  EXPECT_EQ(TemplateFuncs::coalesceDate({a})->offset_seconds, 5 * 3600);  // unchanged
}

TEST_F(Funcs, InviteTimes) {
  const Time mon = utc("2025-03-09T23:00:00Z");  // Mon Mar 10 00:00 in Berlin
  struct Case {
    std::optional<Time> start, end;
    bool all_day;
    std::string want;
  } cases[] = {
      {mon, mon.add(std::chrono::hours(24)), true, "Mon, Mar 10, 2025 \u2013 Mon, Mar 10, 2025"},
      {mon, mon.add(std::chrono::hours(72)), true, "Mon, Mar 10, 2025 \u2013 Wed, Mar 12, 2025"},
      {mon, mon.add(std::chrono::hours(23)), true, "Mon, Mar 10, 2025 \u00b7 All day"},
      {mon, std::nullopt, true, "Mon, Mar 10, 2025 \u00b7 All day"},
      {utc("2025-03-10T08:00:00Z"), std::nullopt, false, "Mon, Mar 10, 2025 \u00b7 9:00 AM (CET)"},
      {utc("2025-07-10T08:00:00Z"), utc("2025-07-10T07:00:00Z"), false,
       "Thu, Jul 10, 2025 \u00b7 10:00 AM (CEST)"},
      {utc("2025-03-10T08:00:00Z"), utc("2025-03-10T09:30:00Z"), false,
       "Mon, Mar 10, 2025 \u00b7 9:00 AM \u2013 10:30 AM"},
      {utc("2025-03-10T08:00:00Z"), utc("2025-03-10T08:00:30Z"), false, "Mon, Mar 10, 2025 \u00b7 9:00 AM"},
      {utc("2025-03-10T22:00:00Z"), utc("2025-03-11T00:00:00Z"), false,
       "Mon, Mar 10, 11:00 PM \u2013 Tue, Mar 11, 1:00 AM"},
      {std::nullopt, mon, false, ""},
      {Time{}, mon, true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(f.formatInviteTime(c.start, c.end, c.all_day), c.want);
}

TEST_F(Funcs, CalendarValuesPrintInTheirOwnZone) {
  const Time t = utc("2025-03-10T08:05:00Z").with_offset(5 * 3600 + 1800);  // 13:35 +05:30
  EXPECT_EQ(TemplateFuncs::eventTimeStr(t), "1:35 PM");
  EXPECT_EQ(TemplateFuncs::eventDateStr(t), "2025-03-10T13:35");
  EXPECT_EQ(TemplateFuncs::monthName(t), "March 2025");
  EXPECT_EQ(TemplateFuncs::dayNum(t), 10);
  EXPECT_EQ(TemplateFuncs::dayStr(t), "Monday, March 10, 2025");
  EXPECT_EQ(TemplateFuncs::dateOnly(utc("2025-03-10T23:30:00-02:00")), "2025-03-10");
  EXPECT_EQ(TemplateFuncs::eventTimeStr(utc("2025-03-10T00:07:00Z")), "12:07 AM");

  const Time a = utc("2025-03-10T09:00:00Z"), b = utc("2025-03-10T10:00:00Z");
  EXPECT_EQ(TemplateFuncs::formatTimeRange(a, b, true), "All day");
  EXPECT_EQ(TemplateFuncs::formatTimeRange(a, b, false), "9:00 AM - 10:00 AM");
  EXPECT_EQ(TemplateFuncs::formatTimeRange(utc("2025-03-10T23:00:00Z"), utc("2025-03-11T01:00:00Z"), false),
            "Mar 10 11:00 PM - Mar 11 1:00 AM");

  EXPECT_EQ(TemplateFuncs::weekRange({}), "");
  EXPECT_EQ(TemplateFuncs::weekRange({utc("2025-12-28T00:00:00Z"), utc("2025-12-30T00:00:00Z"),
                                      utc("2026-01-03T00:00:00Z")}),
            "Dec 28 \u2013 Jan 3, 2026");

  const std::tuple<int64_t, int64_t, std::string, std::string> months[] = {
      {2025, 3, "2025-02", "2025-04"},
      {2025, 1, "2024-12", "2025-02"},
      {2025, 12, "2025-11", "2026-01"},
      {2025, 13, "2025-12", "2026-02"},  // out-of-range months roll over
      {2025, 0, "2024-11", "2025-01"},
  };
  for (const auto& [y, m, prev, next] : months) {
    EXPECT_EQ(TemplateFuncs::prevMonth(y, m), prev) << y << "-" << m;
    EXPECT_EQ(TemplateFuncs::nextMonth(y, m), next) << y << "-" << m;
  }

  EXPECT_EQ(*TemplateFuncs::weekdayShort(0), "Sun");
  EXPECT_EQ(*TemplateFuncs::weekdayShort(6), "Sat");
  EXPECT_FALSE(TemplateFuncs::weekdayShort(7));
  EXPECT_FALSE(TemplateFuncs::weekdayShort(-1));
}

TEST(TemplateFuncsText, Sizes) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0B"},           {1023, "1023B"},      {1024, "1.0KB"},      {1536, "1.5KB"},
      {1048575, "1024.0KB"}, {1048576, "1.0MB"}, {1572864, "1.5MB"}, {-5, "-5B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(TemplateFuncs::formatSize(n), want) << n;
}

TEST(TemplateFuncsText, Truncate) {
  EXPECT_EQ(*TemplateFuncs::truncate("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(*TemplateFuncs::truncate("abcdefghij", 11), "abcdefghij");
  EXPECT_EQ(*TemplateFuncs::truncate("abcdefghij", 3), "abc...");
  EXPECT_EQ(*TemplateFuncs::truncate("abcdefghij", 0), "...");
  EXPECT_EQ(*TemplateFuncs::truncate("\xC3\xA4\xC3\xA4", 1), "\xC3...");  // byte cut
  auto bad = TemplateFuncs::truncate("abc", -1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::Invalid));
}

TEST(TemplateFuncsText, Initials) {
  const std::pair<std::string, std::string> one[] = {
      {"Ada Lovelace", "AL"}, {"ada", "A"}, {"", "?"}, {"mary ann jones", "MA"},
      {"\xC3\xA9lan vital", "\xEF\xBF\xBDV"},   // first byte of a multi-byte character
      {"ada\xC2\xA0lovelace", "AL"},            // no-break space separates words
  };
  for (const auto& [name, want] : one) EXPECT_EQ(TemplateFuncs::initials(name), want) << name;

  const std::tuple<std::string, std::string, std::string> two[] = {
      {"", "john.smith@example.com", "JS"},
      {"", "a_b@example.com", "AB"},
      {"", "x-y", "XY"},
      {"", "bob@example.com", "B"},
      {"Alice", "zed.q@example.com", "A"},
      {"Mary Ann", "", "MA"},
      {"", "", "?"},
      {"", "@foo.bar", "@B"},  // an "@" in front is not cut
      {"", ".dot", "."},       // a separator in front does not count
      {"", "abc.", "A"},       // nothing after the separator
      {"", "a.b_c", "AB"},
  };
  for (const auto& [name, email, want] : two) {
    EXPECT_EQ(TemplateFuncs::initialsOr(name, email), want) << name << " / " << email;
  }
}

TEST(TemplateFuncsText, ParseAddrs) {
  using R = std::vector<Recipient>;
  const std::pair<std::string, R> cases[] = {
      {"", {}},
      {"  ", {}},
      {"null", {}},
      {" [] ", {}},
      {"not json", {}},
      {R"({"name":"x","address":"y"})", {}},
      {R"([{"name":"Bob","address":"bob@x.example"}])", {{"Bob", "bob@x.example"}}},
      {R"([{"name":" BOB@x.example ","address":"bob@x.example"}])", {{"", "bob@x.example"}}},
      {R"([{"name":" Bob ","address":""}])", {{" Bob ", ""}}},
      {R"([{"name":"","address":""},{"address":"a@x.example"}])", {{"", "a@x.example"}}},
      {R"([{"Name":"A","ADDRESS":"a@x.example"}])", {{"A", "a@x.example"}}},
      {R"([{"name":"A","address":"a@x.example"}] trailing)", {}},
      {R"([{"name":5,"address":"a@x.example"}])", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TemplateFuncs::parseAddrs(in), want) << in;
}

TEST(TemplateFuncsText, SmallValues) {
  EXPECT_EQ(TemplateFuncs::urlquery("a b&c=d/\xC3\xA9"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*TemplateFuncs::seq(3), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(TemplateFuncs::seq(0)->empty());
  EXPECT_FALSE(TemplateFuncs::seq(-1));
  EXPECT_EQ(TemplateFuncs::dec(0), -1);
  EXPECT_EQ(TemplateFuncs::add(2, 3), 5);
  EXPECT_EQ(TemplateFuncs::sub(2, 3), -1);
  EXPECT_EQ(TemplateFuncs::darkModeClass(true), "dark");
  EXPECT_EQ(TemplateFuncs::darkModeClass(false), "");

  auto d = TemplateFuncs::dict({"a", 1, 2, "two", true, nullptr, "last"});
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(d.at("a"), 1);
  EXPECT_EQ(d.at("2"), "two");
  EXPECT_TRUE(d.at("true").is_null());
  EXPECT_EQ(d.count("last"), 0u);

  const std::tuple<std::optional<int64_t>, int64_t, bool, bool> spam[] = {
      {std::nullopt, 0, false, true}, {5, 5, true, false}, {4, 5, false, true}, {-1, 0, false, true}};
  for (const auto& [s, n, ge, lt] : spam) {
    EXPECT_EQ(TemplateFuncs::spamScoreVal(s), s.value_or(0));
    EXPECT_EQ(TemplateFuncs::spamScoreGE(s, n), ge);
    EXPECT_EQ(TemplateFuncs::spamScoreLT(s, n), lt);
  }
}

TEST(TemplateFuncsText, JsonForScripts) {
  EXPECT_EQ(TemplateFuncs::jsonStr("</script>&\"").text, R"("\u003c/script\u003e\u0026\"")");
  EXPECT_EQ(TemplateFuncs::jsonBool(true).text, "true");
  EXPECT_EQ(TemplateFuncs::jsonEncode(json::Value{{"a", "<b>"}}).text, R"({"a":"\u003cb\u003e"})");
  EXPECT_EQ(TemplateFuncs::jsonLabels(std::nullopt).text, "null");
  EXPECT_EQ(TemplateFuncs::jsonLabels(std::vector<Label>{}).text, "[]");
  Label l;
  l.ID = 7;
  l.Email = "a@x.example";
  l.Name = "<Work>";
  l.Slug = "work";
  l.Color = "#112233";
  l.SortOrder = 3;
  l.ParentID = 2;
  Label top;
  top.ID = 2;
  top.Name = "Top";
  top.UnreadCount = 4;
  EXPECT_EQ(TemplateFuncs::jsonLabels(std::vector<Label>{l, top}).text,
            R"([{"id":7,"email":"a@x.example","name":"\u003cWork\u003e","slug":"work","color":"#112233",)"
            R"("is_system":false,"is_hidden":false,"sort_order":3,"parent_id":{"Int64":2,"Valid":true}},)"
            R"({"id":2,"email":"","name":"Top","slug":"","color":"","is_system":false,"is_hidden":false,)"
            R"("sort_order":0,"parent_id":{"Int64":0,"Valid":false},"unread_count":4}])");
}

TEST(TemplateFuncsText, LabelColours) {
  const std::pair<std::string, std::string> cases[] = {
      {"inbox", "#03a9f4"}, {"starred", "#fbc02d"}, {"sent", "#4caf50"}, {"drafts", "#9e9e9e"},
      {"all-mail", "#607d8b"}, {"spam", "#f44336"}, {"trash", "#795548"}, {"work", "#03a9f4"},
      {"Inbox", "#03a9f4"}, {"", "#03a9f4"}};
  for (const auto& [slug, want] : cases) EXPECT_EQ(TemplateFuncs::labelColor(slug), want) << slug;
}

TEST(TemplateFuncsText, MeetingLocation) {
  EXPECT_EQ(TemplateFuncs::iconMapHTML("Room 5").html, "Room 5");
  EXPECT_EQ(TemplateFuncs::iconMapHTML("Room <5> & \"6\"").html, "Room &lt;5&gt; &amp; &#34;6&#34;");
  EXPECT_EQ(TemplateFuncs::iconMapHTML("HTTPS://meet.example/x").html, "HTTPS://meet.example/x");
  std::string html =
      TemplateFuncs::iconMapHTML("Room 5 https://meet.example/a?x=1&y=\"2\" (bring <laptop>)").html;
  EXPECT_TRUE(html.starts_with("<a href=\"https://meet.example/a?x=1&amp;y=&#34;2&#34;\" class=\""))
      << html;
  EXPECT_EQ(html.find("target="), std::string::npos);
  EXPECT_TRUE(html.ends_with(
      "</svg>Room 5 https://meet.example/a?x=1&amp;y=&#34;2&#34; (bring &lt;laptop&gt;)</a>"))
      << html;
}

TEST(TemplateFuncsText, MeetingJoinURLIsAWordOfTheTextUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"Room 5 https://meet.example/j/123?pwd=a (bring a laptop)", "https://meet.example/j/123?pwd=a"},
      {"Room 5\thttp://a.example/x\nhttps://b.example/y", "http://a.example/x"},
      {"Room 5, second floor", ""},
      {"HTTPS://meet.example/x Https://meet.example/y", ""},
      {"see:https://meet.example/x", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(meetingJoinURL(in), want) << in;
}

TEST_F(Funcs, HtmlOfMessagesAndSignatures) {
  // A signature is the user's own text but shows on a delegate's pages too.
  EXPECT_EQ(TemplateFuncs::safeHTML(
                "<p onclick=\"x()\">Hi <a href=\"https://x.example/\">me</a></p><script>alert(1)</script>"
                "<img src=\"https://x.example/logo.png\">")
                .html,
            "<p>Hi <a href=\"https://x.example/\" target=\"_blank\" rel=\"noopener noreferrer\">me</a></p>");

  parts.parts = {{5, "img1"}, {7, "<img10>"}};
  EXPECT_EQ(f.safeHTMLWithCID(1, "<img src=\"cid:img1\"><img src=\"cid:img10\"><img src=\"cid:gone\">"
                                 "<a href=\"#top\">t</a>")
                .html,
            "<img src=\"/api/attachments/5\"><img src=\"/api/attachments/7\"><a href=\"#mq-msg-top\">t</a>");

  EXPECT_EQ(TemplateFuncs::safeHTMLNoImages(
                "<img src=\"http://x.example/a.png\" alt=\"a\"><img SRC='//x.example/b.png'>"
                "<a href=\"https://x.example/\">l</a>")
                .html,
            "<img alt=\"a\"><a href=\"https://x.example/\" target=\"_blank\" rel=\"noopener noreferrer\">l</a>");
}

}  // namespace
}  // namespace mq::web
