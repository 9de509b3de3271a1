/*
 * Converts attendee lists to JSON and back, checking the exact stored text in one test and the
 * reader's tolerance in the other. The lists are local to each test.
 */
#include <gtest/gtest.h>

#include "ics/event.h"

namespace mq::ics {
namespace {

TEST(Attendees, StoredFormLeavesOutEmptyMembersAndReadsBack) {
  const std::vector<Attendee> list = {{"Ann@Example.test", "Ann <A&B>", "CHAIR", "ACCEPTED"}, {"bob@example.test", "", "", ""}};
  const std::string text = AttendeesToJSON(list);
  EXPECT_EQ(text,
            R"([{"email":"Ann@Example.test","name":"Ann \u003cA\u0026B\u003e","role":"CHAIR","partstat":"ACCEPTED"},)"
            R"({"email":"bob@example.test"}])");
  auto back = AttendeesFromJSON(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, list);
  EXPECT_EQ(AttendeesToJSON({}), "[]");
}

TEST(Attendees, ReadingIsLenientAboutKeysButNotAboutShape) {
  // Keys match in either case, unknown ones are ignored, and the numeric name reads as empty.
  auto mixed = AttendeesFromJSON(R"([{"Email":"a@x","PARTSTAT":"DECLINED","extra":1,"name":7}])");
  ASSERT_TRUE(mixed) << mixed.error().message();
  ASSERT_EQ(mixed->size(), 1u);
  EXPECT_EQ((*mixed)[0], (Attendee{"a@x", "", "", "DECLINED"}));

  // Only an array of objects is accepted, so "null" is an error and not an empty list.
  for (const char* bad : {"", "[{", "{}", "[1]", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AttendeesFromJSON(bad));
  }
}

}  // namespace
}  // namespace mq::ics
