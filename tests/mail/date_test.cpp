/*
 * Checks the mail date parser against a table of header texts. Each accepted text is compared
 * through its RFC 3339 form, which shows the offset as well as the time, so a date converted to
 * another zone would fail even if it named the same instant.
 */
#include "mail/date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/time.h"

namespace mq::mail {
namespace {

struct Case {
  const char* text;
  const char* want;  // RFC 3339 with the text's offset; nullptr: no date
};

TEST(ParseMailDate, Table) {
  // A weekday must be a known name but need not fit the date: 1 March 2024 was a Friday, yet "Tue"
  // is accepted while "Xyz" is not. Short years are completed, so 24 becomes 2024, 99 becomes 1999
  // and 103 becomes 1900 + 103 = 2003.
  const Case cases[] = {
      {"Tue, 01 Mar 2024 14:30:00 +0100", "2024-03-01T14:30:00+01:00"},
      {"1 Mar 2024 14:30:05 -0730", "2024-03-01T14:30:05-07:30"},
      {"Fri, 29 Feb 2024 23:59 +0000", "2024-02-29T23:59:00Z"},
      {"  Mon ,  2 Jan 2006 15:04:05  -0700  (MST) ", "2006-01-02T15:04:05-07:00"},
      {"Wed, 17 Jul (comment) 1996 02:23:25 -0700", "1996-07-17T02:23:25-07:00"},
      {"Sun, 10 Nov 24 08:00:00 GMT", "2024-11-10T08:00:00Z"},     // two-digit year below 50
      {"10 Nov 99 08:00:00 UT", "1999-11-10T08:00:00Z"},          // two-digit year from 50
      {"10 Nov 103 08:00:00 +0000", "2003-11-10T08:00:00Z"},      // three-digit year
      {"10 nov 2024 08:00:00 est", "2024-11-10T08:00:00-05:00"},  // names in any case
      {"10 Jul 2024 08:00:00 PDT", "2024-07-10T08:00:00-07:00"},
      {"10 Jul 2024 08:00:00 CDT", "2024-07-10T08:00:00-05:00"},
      {"10 Jul 2024 08:00:00 Z", "2024-07-10T08:00:00Z"},         // military: no known offset
      {"31 Dec 2016 23:59:60 +0000", "2016-12-31T23:59:59Z"},    // leap second
      {"Sat, 1 Jun 2024 10:00:00 +0000\r\n", "2024-06-01T10:00:00Z"},
      {"Tue, 01 Mar 2024 14:30:00 CET", nullptr},                 // zone not in the RFC
      {"Tue, 01 Mar 2024 14:30:00", nullptr},                     // no zone
      {"30 Feb 2024 10:00:00 +0000", nullptr},                    // no such day
      {"Tue, 01 Foo 2024 14:30:00 +0000", nullptr},
      {"Xyz, 01 Mar 2024 14:30:00 +0000", nullptr},
      {"01 Mar 2024 24:00:00 +0000", nullptr},
      {"01 Mar 2024 14:60:00 +0000", nullptr},
      {"01 Mar 2024 14:30:00 +0160", nullptr},
      {"01 Mar 2024 14:30:00 +01", nullptr},
      {"01 Mar 2024 14:30:00 +0000 trailing", nullptr},
      {"01 Mar 2024 14:30:00 +0000 (open comment", nullptr},
      {"2024-03-01T14:30:00Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseMailDate(c.text);
    if (c.want == nullptr) {
      // The message, and with it the dereference, is evaluated only when the check fails, that is
      // when a date is present.
      EXPECT_FALSE(t) << c.text << " gave " << rfc3339(*t);
    } else {
      // Must be fatal, because the next line dereferences the result; it also ends the table at
      // that row.
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(rfc3339(*t), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace mq::mail
