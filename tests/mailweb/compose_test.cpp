// The compose helpers that need no database: mailto prefill, recipient
// lists, schedule times, titles and the multipart size-error test.
#include <gtest/gtest.h>

#include "core/text.h"
#include "mailweb/compose.h"

namespace mq::mailweb {
namespace {

using Strings = std::vector<std::string>;

// One row of the prefill table. The expected values are given by position: To, Cc, Bcc, Subject,
// Body, with "" for a field that stays empty.
struct MailtoCase {
  const char* name;
  std::string query;  // the /compose query string
  MailtoPrefill want;
};

// Packs a link into a query value as a browser would. The link's own escapes are escaped again, so
// "%0A" travels as "%250A", and a plus travels as "%2B" and is still a plus when the link is
// parsed.
std::string mailto(std::string_view link) { return "mailto=" + text::query_escape(link); }

TEST(ComposeMailto, PrefillTable) {
  // Decoding happens in two stages. In "subject=a+b" inside a link, the plus survives the outer
  // query and becomes a blank in the link's query, whereas in "ann+tag" before the question mark
  // it stays. Explicit parameters are applied over the link's values unless they are empty.
  const MailtoCase cases[] = {
      {"two addresses, cc, subject and a two-line body",
       mailto("mailto:ann@x.test, bob@x.test?cc=cat@x.test&subject=Hello%20there&body=Line%201%0ALine%202"),
       {"ann@x.test, bob@x.test", "cat@x.test", "", "Hello there", "Line 1\nLine 2"}},
      {"an explicit to replaces the link's addresses",
       mailto("mailto:ann@x.test,bob@x.test?subject=Hi") + "&to=zed@x.test",
       {"zed@x.test", "", "", "Hi", ""}},
      {"plus in a link's query value is a blank", mailto("mailto:ann@x.test?subject=a+b&body=c+d"),
       {"ann@x.test", "", "", "a b", "c d"}},
      {"plus in the link's address part stays", mailto("mailto:ann+tag@x.test"), {"ann+tag@x.test", "", "", "", ""}},
      {"plus in an explicit parameter is a blank, also sent as %2B", "subject=a%2Bb&body=c+d%2Be",
       {"", "", "", "a b", "c d e"}},
      {"query to values append to the addresses", mailto("mailto:ann@x.test?to=bob@x.test&to=&to=cat@x.test"),
       {"ann@x.test, bob@x.test, cat@x.test", "", "", "", ""}},
      {"scheme in any case with slashes, later values win, unknown keys ignored",
       mailto("MAILTO://ann@x.test?subject=one&subject=two&x-y=z&bcc=b@x.test"),
       {"ann@x.test", "", "b@x.test", "two", ""}},
      {"an address that does not decode is used as sent; a query piece that does not is skipped",
       mailto("mailto:a%zz@x.test,%41nn@x.test?subject=ok&body=%zz"), {"a%zz@x.test, Ann@x.test", "", "", "ok", ""}},
      {"a link without the scheme", mailto("ann@x.test?cc=c@x.test"), {"ann@x.test", "c@x.test", "", "", ""}},
      {"explicit parameters alone", "to=ann@x.test&cc=c@x.test&bcc=b@x.test&subject=S&body=B",
       {"ann@x.test", "c@x.test", "b@x.test", "S", "B"}},
      {"empty explicit parameters keep the link's values", mailto("mailto:ann@x.test?subject=S") + "&to=&subject=",
       {"ann@x.test", "", "", "S", ""}},
      {"nothing", "", {}},
      {"blanks only", mailto("   "), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the real query parser, so the table covers the outer decoding as well. The
    // fields are compared one by one to let a failure name the one that differs.
    MailtoPrefill got = parseMailtoPrefill(text::Query::parse(c.query));
    EXPECT_EQ(got.To, c.want.To);
    EXPECT_EQ(got.Cc, c.want.Cc);
    EXPECT_EQ(got.Bcc, c.want.Bcc);
    EXPECT_EQ(got.Subject, c.want.Subject);
    EXPECT_EQ(got.Body, c.want.Body);
  }
}

TEST(ComposeRecipients, SplitAndTrimTable) {
  // Splitting happens at commas and drops empty pieces, but nothing is merged: the same address
  // given twice stays twice. A byte that is not valid UTF-8 becomes U+FFFD, while a no-break space
  // stays in front of its address.
  const struct {
    std::string field;
    Strings want;
  } cases[] = {
      {"", {}},
      {" ann@x.test ,, bob@x.test,", {"ann@x.test", "bob@x.test"}},
      {"\tann@x.test\r\n,\n bob@x.test ", {"ann@x.test", "bob@x.test"}},
      {" , ,, ", {}},
      {"Ann Lee <ann@x.test>, ann@x.test, ann@x.test", {"Ann Lee <ann@x.test>", "ann@x.test", "ann@x.test"}},
      {"\xff"
       "ann@x.test",
       {"\xEF\xBF\xBD"
        "ann@x.test"}},
      // Only the four ASCII blanks are trimmed.
      {"\xC2\xA0"
       "ann@x.test",
       {"\xC2\xA0"
        "ann@x.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(splitAndTrim(c.field), c.want);
  }
}

TEST(ComposeSchedule, TimeTable) {
  // The echoed text is the parsed time written back in whole seconds. It keeps the offset that was
  // given, except that +00:00 comes back as Z.
  const struct {
    const char* text;
    const char* echoed;  // "" when refused
  } cases[] = {
      {"2031-03-04T05:06:07.891Z", "2031-03-04T05:06:07Z"},
      {"2031-03-04T05:06:07+02:00", "2031-03-04T05:06:07+02:00"},
      {"2031-03-04T05:06:07.5-07:30", "2031-03-04T05:06:07-07:30"},
      {"2031-03-04T05:06:07+00:00", "2031-03-04T05:06:07Z"},
      {"2031-03-04 05:06:07", ""},
      {"2031-03-04 05:06:07Z", ""},
      {"2031-03-04T05:06:07", ""},
      {"2031-03-04", ""},
      {"", ""},
      {"tomorrow", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseScheduleTime(c.text);
    // Refused texts share one message, which the schedule route passes on to the client as it is.
    if (*c.echoed == 0) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), "Invalid schedule time format. Use ISO 8601.");
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(rfc3339_seconds(*t), c.echoed);
    }
  }
  // The fraction is kept for the future check, only the answer drops it.
  auto t = parseScheduleTime("2031-03-04T05:06:07.891Z");
  ASSERT_TRUE(t);
  // Were .891 lost in parsing, a time less than a second ahead could count as already past.
  EXPECT_EQ(rfc3339(*t), "2031-03-04T05:06:07.891Z");
}

TEST(ComposePage, TitleTable) {
  EXPECT_EQ(composeTitle("", "", false), "New Message");
  // Reply-all means nothing without a message to reply to, and a forward id outranks both, as the
  // last two lines show.
  EXPECT_EQ(composeTitle("", "", true), "New Message");
  EXPECT_EQ(composeTitle("42", "", false), "Reply");
  EXPECT_EQ(composeTitle("42", "", true), "Reply All");
  EXPECT_EQ(composeTitle("42", "43", true), "Forward");
  EXPECT_EQ(composeTitle("", "43", false), "Forward");
}

TEST(ComposeMultipart, SizeErrorsAreToldFromTransportErrors) {
  EXPECT_TRUE(isMaxSizeError(Error("multipart: message too large")));
  EXPECT_TRUE(isMaxSizeError(Error("multipart: field too large")));
  // The whole message has to match. The last line below contains this same text behind a prefix,
  // and it must count as a transport error, for which the client is told to retry.
  EXPECT_TRUE(isMaxSizeError(Error("request body too large")));
  EXPECT_FALSE(isMaxSizeError(Error("multipart: missing final boundary")));
  EXPECT_FALSE(isMaxSizeError(Error("read on closed body: request body too large")));
}

}  // namespace
}  // namespace mq::mailweb
