// The pasted-image store on both engines.
#include <gtest/gtest.h>

#include "db/db_fixture.h"
#include "notes/images.h"

namespace mq::notes {
namespace {

// Two accounts exist before each case, so a test can store the same bytes for one owner and for
// another.
class NoteImages : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // An ASSERT in the base SetUp leaves that function alone, so without this return the users
    // would be added to a half-built fixture.
    if (HasFatalFailure()) return;
    for (const char* u : {"a@x.test", "b@x.test"}) ASSERT_TRUE(add_user(u));
  }
};

TEST(NoteImageHash, IsLowerCaseHexSha256) {
  EXPECT_EQ(noteImageHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_P(NoteImages, SameBytesOfOneOwnerAreStoredOnce) {
  // The explicit length is needed because the text starts with a NUL byte, where the plain
  // constructor would stop and give an empty string.
  const std::string bytes("\x00\x01\xff image", 9);
  auto first = CreateNoteImage("a@x.test", "one.png", "image/png", bytes);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Hash, noteImageHash(bytes));
  // Owner case, name and type all differ here; the owner's account and the bytes alone decide that
  // it is the same image.
  auto again = CreateNoteImage("A@x.test", "two.gif", "image/gif", bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  auto other = CreateNoteImage("b@x.test", "one.png", "image/png", bytes);
  ASSERT_TRUE(other);
  EXPECT_NE(other->ID, first->ID);
  EXPECT_EQ(count("note_images"), 2);

  auto img = GetNoteImage("a@x.test", first->ID);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Filename, "one.png");  // the second upload's name is not kept
  EXPECT_EQ(img->ContentType, "image/png");
  EXPECT_EQ(img->Content, bytes);
  auto size = pool().query_row("SELECT size FROM note_images WHERE id = ?", {first->ID});
  ASSERT_TRUE(size);
  EXPECT_EQ(size->int64(0), 9);

  // The id exists but belongs to another owner, which reads as no row at all.
  auto foreign = GetNoteImage("b@x.test", first->ID);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), db::kNoRows);
  EXPECT_FALSE(GetNoteImage("a@x.test", 999999));
}

TEST_P(NoteImages, NullsReadAsEmptyAndLongNamesAreCut) {
  std::string name;
  // Each é takes two bytes, so the expected size below shows that the limit counts characters.
  for (int i = 0; i < 600; ++i) name += "\xC3\xA9";
  auto id = CreateNoteImage("a@x.test", name, "image/png", "x");
  ASSERT_TRUE(id) << id.error().message();
  auto img = GetNoteImage("a@x.test", id->ID);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Filename.size(), 2 * kMaxImageNameChars);
  ASSERT_TRUE(pool().exec("UPDATE note_images SET filename = NULL, content_type = NULL"));
  img = GetNoteImage("a@x.test", id->ID);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Filename, "");
  EXPECT_EQ(img->ContentType, "");
}

MQ_DB_ENGINES(NoteImages);

}  // namespace
}  // namespace mq::notes
