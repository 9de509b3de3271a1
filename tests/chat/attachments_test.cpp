// Chat attachments below HTTP: pixel sizes from file headers, references in
// Markdown, content types, and on both engines the claim rules, the
// renderer's lookup and the content-addressed storage.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "chat/attachments.h"
#include "chat/chat_fixture.h"
#include "chat/image_fixtures.h"
#include "core/crypto.h"
#include "core/files.h"
#include "support/services.h"

namespace mq::chat {
namespace {

using testing::ChatDbTest;
using testing::kAlice;
using testing::kBob;

TEST(ChatImageDims, FixturesGiveTheirSizes) {
  // The content type comes from the fixture's name, so the loop covers the mapping from extension
  // to type together with the header parser that is chosen by it.
  for (const auto& f : testing::image_fixtures()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(imageDims(chatAttachmentContentType(f.name), f.bytes), (ImageSize{f.width, f.height}));
  }
}

// Every prefix of every fixture, each in a buffer of exactly its length: a
// read past the end shows up under the address sanitiser.
TEST(ChatImageDims, TruncatedFilesNeverReadPastTheirEnd) {
  for (const auto& f : testing::image_fixtures()) {
    const std::string type = chatAttachmentContentType(f.name);
    for (size_t n = 0; n <= f.bytes.size(); ++n) {
      // For n = 0 one byte is allocated, while the view passed below still has length 0.
      auto buf = std::make_unique<char[]>(n ? n : 1);
      std::copy_n(f.bytes.data(), n, buf.get());
      ImageSize got = imageDims(type, std::string_view(buf.get(), n));
      // Only the full length has a known answer. For a shorter prefix the test asks no more than
      // that the call returns, since a header may or may not be complete by then.
      if (n == f.bytes.size()) EXPECT_EQ(got, (ImageSize{f.width, f.height})) << f.name;
    }
  }
}

TEST(ChatAttachmentRefs, DistinctIdsInOrderOfFirstAppearance) {
  struct Case {
    const char* md;
    std::vector<int64_t> want;
  };
  // In the fourth case the second number is one above the largest int64_t, so that reference is
  // dropped and the scan goes on to find 5. In the last case the outer bracket has no digits, and
  // the match starts at the inner one. Leading zeros are read as decimal, so 007 gives 7.
  const Case cases[] = {
      {"see [attachment:3] and [attachment:1] and [attachment:3]", {3, 1}},
      {"[attachment:0] [attachment:] [attachment:x] [attachment:2", {}},
      {"[attachment:007]", {7}},
      {"[attachment:9223372036854775807] [attachment:9223372036854775808] [attachment:5]",
       {9223372036854775807, 5}},
      {"[attachment:[attachment:4]]", {4}},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentRefsInMD(c.md), c.want) << c.md;
}

TEST(ChatAttachmentTypes, ByTheLastExtensionOfTheLastPathElement) {
  // Case does not matter, and of e.tar.zip only .zip counts. In dir.png/file the dot belongs to
  // the directory, so the file has no extension and gets the general type. An SVG is served as
  // plain text, which keeps it out of the image types checked below.
  const std::pair<const char*, const char*> cases[] = {
      {"a.PNG", "image/png"},       {"b.jpeg", "image/jpeg"},   {"c.JPG", "image/jpeg"},
      {"d.svg", "text/plain"},      {"e.tar.zip", "application/zip"},
      {"notes.md", "text/plain"},   {"x.json", "application/json"},
      {"dir.png/file", "application/octet-stream"},             {"noext", "application/octet-stream"},
      {"evil.exe", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(chatAttachmentContentType(name), type) << name;
  EXPECT_FALSE(isChatImageType("text/plain"));
  EXPECT_FALSE(isChatImageType("image/svg+xml"));
}

class ChatAttachmentStore : public ChatDbTest {
 protected:
  // Writes the database row alone: the size, path and hash are fillers and no file exists. A
  // failure is recorded with EXPECT and 0 returned, because ASSERT cannot be used in a function
  // that returns a value.
  int64_t upload(const std::string& uploader, const std::string& name = "f.png", int64_t w = 0, int64_t h = 0) {
    auto id = CreateChatAttachment(name, chatAttachmentContentType(name), 10, "/nowhere", std::string(64, 'a'), w, h,
                                   uploader);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
};

TEST_P(ChatAttachmentStore, OnlyTheUploadersMessageClaimsAnUnclaimedUpload) {
  const int64_t conv = channel("general", kAlice);
  const int64_t mine = upload(kAlice, "pic.png", 3, 4);
  const int64_t bobs = upload(kBob);
  const int64_t anonymous = upload("");  // a row from before uploaders were recorded
  const int64_t m1 = msg(conv, kAlice), m2 = msg(conv, kAlice);

  // The lookup answers the sender's own unclaimed upload only.
  auto info = resolveChatAttachment(mine, kAlice);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (AttachmentInfo{true, "pic.png", 10, "image/png", 3, 4}));
  EXPECT_FALSE(resolveChatAttachment(bobs, kAlice));
  // An empty sender does not match an empty uploader, so rows without an uploader cannot be
  // claimed by anybody through this lookup.
  EXPECT_FALSE(resolveChatAttachment(anonymous, ""));
  EXPECT_FALSE(resolveChatAttachment(mine, "ALICE@example.test"));  // exact comparison

  // The first case puts a claimable id before one that is not, so the error must name the second,
  // and the first must be left unbound. The others cover a row without an uploader and an id with
  // no row at all.
  for (auto [ids, text] : std::vector<std::pair<std::vector<int64_t>, std::string>>{
           {{mine, bobs}, fmt::format("attachment {} unavailable", bobs)},
           {{anonymous}, fmt::format("attachment {} unavailable", anonymous)},
           {{999999}, "attachment 999999 unavailable"},
       }) {
    auto s = claimAttachments(m1, conv, ids, kAlice);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), text);
  }
  // A refused claim binds nothing, not even the sender's own upload in it.
  auto none = ListChatAttachmentsForMessage(m1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(claimAttachments(m1, conv, {mine}, kAlice));
  auto bound = ListChatAttachmentsForMessage(m1);
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->size(), 1u);
  EXPECT_EQ((*bound)[0].ID, mine);
  EXPECT_EQ((*bound)[0].UploadedBy, kAlice);
  EXPECT_EQ((*bound)[0].Width, 3);

  // Bound for good: neither another message nor the renderer takes it again.
  auto again = claimAttachments(m2, conv, {mine}, kAlice);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("attachment {} unavailable", mine));
  EXPECT_FALSE(resolveChatAttachment(mine, kAlice));
  auto row = GetChatAttachment(mine);
  ASSERT_TRUE(row && row->has_value());
  // The refused second claim must also leave the row as it was, still pointing at the first
  // message.
  EXPECT_EQ((*row)->MessageID, m1);
}

TEST_P(ChatAttachmentStore, TwoSimultaneousClaimsBindAnUploadOnce) {
  const int64_t conv = channel("general", kAlice);
  // A bound upload cannot be claimed again, so each round needs a new upload and two new messages.
  for (int round = 0; round < 5; ++round) {
    const int64_t id = upload(kAlice);
    const int64_t a = msg(conv, kAlice), b = msg(conv, kAlice);
    std::atomic<int> won{0};
    std::barrier start(2);
    auto claim = [&](int64_t m) {
      // Both threads wait here until the other has arrived, so the claims start as close together
      // as possible.
      start.arrive_and_wait();
      if (claimAttachments(m, conv, {id}, kAlice)) ++won;
    };
    std::thread t1(claim, a), t2(claim, b);
    t1.join();
    t2.join();
    EXPECT_EQ(won.load(), 1);
    auto la = ListChatAttachmentsForMessage(a), lb = ListChatAttachmentsForMessage(b);
    ASSERT_TRUE(la && lb);
    // Either thread may win, so the sum is checked: 1 + 0 or 0 + 1. A sum of 2 would mean that the
    // upload was listed under both messages.
    EXPECT_EQ(la->size() + lb->size(), 1u);
  }
}

TEST_P(ChatAttachmentStore, EqualBytesShareOneFileAndGetTwoRows) {
  test::TempDir dir;
  const auto chatDir = chatUploadDir(dir.path());
  const std::string bytes = testing::png(2, 3);
  auto first = persistChatAttachment(chatDir, "x.png", bytes, kAlice);
  auto second = persistChatAttachment(chatDir, "y.png", bytes, kBob);
  // The result is a variant, and std::get below would throw if it held the other alternative, so
  // the test stops here first.
  ASSERT_TRUE(std::holds_alternative<ChatUploadResult>(first));
  ASSERT_TRUE(std::holds_alternative<ChatUploadResult>(second));
  const auto& r1 = std::get<ChatUploadResult>(first);
  const auto& r2 = std::get<ChatUploadResult>(second);
  EXPECT_NE(r1.ID, r2.ID);
  EXPECT_EQ(r1.Width, 2);
  EXPECT_EQ(r1.Height, 3);

  const std::string hash = crypto::sha256_hex(bytes);
  // The file is named by the SHA-256 of its bytes and lies in a directory named by the first two
  // hex digits; the uploaded name plays no part.
  const auto path = chatDir / hash.substr(0, 2) / hash;
  size_t files = 0;
  // Directories add 0, so this counts every regular file under the root, including a temporary one
  // left behind by the write.
  for (const auto& e : std::filesystem::recursive_directory_iterator(chatDir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  auto stored = files::read_all(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, bytes);
#ifndef _WIN32
  EXPECT_EQ(files::mode_of(path), 0644u);
#endif
  // The second row is the telling one: its upload found the bytes already stored, yet it must
  // carry the shared path along with its own name and uploader. Message 0 means not yet claimed.
  auto row = GetChatAttachment(r2.ID);
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->StoragePath, path.string());
  EXPECT_EQ((*row)->ContentHash, hash);
  EXPECT_EQ((*row)->Filename, "y.png");
  EXPECT_EQ((*row)->UploadedBy, kBob);
  EXPECT_EQ((*row)->MessageID, 0);
}

MQ_DB_ENGINES(ChatAttachmentStore);

}  // namespace
}  // namespace mq::chat
