// Quoted attachment images on both engines: which references become inline
// parts, what each part carries, and what is reported for the rest.
#include <gtest/gtest.h>

#include "mail/attachments.h"
#include "mail/mail_fixture.h"
#include "mailweb/reembed.h"

namespace mq::mailweb {
namespace {

using test::kMe;
using test::kOther;

// Runs quoted image references through reembedAttachmentImages and checks the rewritten HTML, the
// parts and the error that come back. SetUp stores two attachments on a message of kMe and one on
// a message of kOther, while run asks as kMe, so the third id exists but belongs to someone else.
// The ids are known only after the inserts, so the tests build input and expected text from ref
// and cid.
class Reembed : public test::MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    if (HasFatalFailure()) return;
    test::Msg m;
    const int64_t mine = add(m);
    m.owner = kOther;
    m.labels = {};
    const int64_t theirs = add(m);
    auto a = mail::InsertAttachment(kMe, mine, "a.png", "image/png", "", "AAAA");
    auto b = mail::InsertAttachment(kMe, mine, "b", "", "", "BBBB");
    auto o = mail::InsertAttachment(kOther, theirs, "o.png", "image/png", "", "OOOO");
    ASSERT_TRUE(a && b && o);
    own_a = *a;
    own_b = *b;
    foreign = *o;
  }
  static std::string ref(int64_t id) { return "/api/attachments/" + std::to_string(id); }
  // The 77 is what the lambda in run returns, which makes the Content-ID predictable: id 12 gives
  // mailquill-quote-12-77.
  static std::string cid(int64_t id) { return "mailquill-quote-" + std::to_string(id) + "-77"; }
  static ReembedResult run(const std::string& html) { return reembedAttachmentImages(kMe, html, [] { return 77; }); }

  int64_t own_a = 0, own_b = 0, foreign = 0;
};

TEST_P(Reembed, OwnImagesBecomePartsOncePerId) {
  // Three references to two ids: the repeated own_a must point at the part made for its first use.
  // The "/x.png" after own_b stays behind the new cid, since the replacement ends with the id.
  const std::string html = "<img src=\"" + ref(own_a) + "\"><img src=\"" + ref(own_b) + "/x.png\"><img src=\"" +
                           ref(own_a) + "\">";
  auto r = run(html);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.html, "<img src=\"cid:" + cid(own_a) + "\"><img src=\"cid:" + cid(own_b) + "/x.png\"><img src=\"cid:" +
                        cid(own_a) + "\">");
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].Filename, "a.png");
  EXPECT_EQ(r.parts[0].ContentType, "image/png");
  EXPECT_EQ(r.parts[0].ContentID, cid(own_a));
  EXPECT_EQ(*r.parts[0].Content(), "AAAA");
  EXPECT_EQ(r.parts[1].ContentType, "image/png");  // stored without a type
  EXPECT_EQ(*r.parts[1].Content(), "BBBB");
}

// The twenty nines exceed the int64_t maximum of 9223372036854775807, so that id cannot be held as
// a number, yet the error must quote its digits as written.
TEST_P(Reembed, WhatCannotBeEmbeddedStaysAndIsReported) {
  const struct {
    std::string html;
    std::string error;  // "" for none
    size_t parts;
  } cases[] = {
      {"<p>no images</p>", "", 0},
      {"<a href=\"/api/attachments/\">bare path</a>", "", 0},
      {"<img src=\"" + ref(foreign) + "\">", "attachment " + std::to_string(foreign) + " not owned by " + kMe, 0},
      {"<img src=\"/api/attachments/987654321\">", "attachment 987654321 not loadable: ", 0},
      {"<img src=\"/api/attachments/99999999999999999999\">", "attachment 99999999999999999999 not loadable: ", 0},
      // The own image is embedded; the caller sees the error and decides.
      {"<img src=\"" + ref(own_a) + "\"><img src=\"" + ref(foreign) + "\">",
       "attachment " + std::to_string(foreign) + " not owned by " + kMe, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    auto r = run(c.html);
    EXPECT_EQ(r.parts.size(), c.parts);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error);
    } else {
      ASSERT_TRUE(r.error);
      // A prefix match, because the "not loadable" texts go on with a cause that the table leaves
      // open.
      EXPECT_TRUE(r.error->message().starts_with(c.error)) << r.error->message();
    }
    // In the mixed case own_a is rewritten, so output equals input only where no part was made.
    if (c.parts == 0) {
      EXPECT_EQ(r.html, c.html);
    }
  }
  // The last failure is the one reported.
  auto r = run("<img src=\"/api/attachments/987654321\"><img src=\"" + ref(foreign) + "\">");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "attachment " + std::to_string(foreign) + " not owned by " + kMe);
}

MQ_DB_ENGINES(Reembed);

}  // namespace
}  // namespace mq::mailweb
