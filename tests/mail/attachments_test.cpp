/*
 * Checks how message parts are stored, shared between messages and read back, and how the pictures
 * among them are told from files. The tests insert messages and parts through small fixture
 * helpers, then compare what the reading functions return with what the tables hold. Much rests on
 * one rule: the same bytes for one owner make one attachment row, and further messages are linked
 * to it with a content id of their own. Every test runs per database engine, and the expectations
 * branch where the engines differ.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/crypto.h"
#include "mail/attachments.h"
#include "mail_fixture.h"
#include "web/links.h"
#include "web/stored_parts.h"

namespace mq::mail {
namespace {

using test::kMe;
using test::kOther;

const std::string kPdf = "%PDF-1.4 the same report";

class Attachments : public test::MailTest {
 protected:
  // Reports a failed insert and returns 0 instead of stopping, because ASSERT cannot be used in a
  // function with a return value. For bytes the owner already has, the returned id is that of the
  // existing row.
  int64_t store(int64_t msg, const std::string& name, const std::string& type, const std::string& cid,
                const std::string& bytes, const std::string& owner = kMe) {
    auto id = InsertAttachment(owner, msg, name, type, cid, bytes);
    EXPECT_TRUE(id) << name << ": " << id.error().message();
    return id.value_or(0);
  }
  // Gives each listed part as name, bar, content id, so "report.pdf|" is a file without a content
  // id.
  std::vector<std::string> names(int64_t msg) {
    auto list = GetAttachments(msg);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    for (const auto& a : list.value_or(std::vector<Attachment>{})) out.push_back(a.Filename + "|" + a.ContentID);
    return out;
  }
  int64_t att_count(int64_t msg) {
    auto n = GetAttachmentCount(msg);
    EXPECT_TRUE(n) << n.error().message();
    // A real count cannot be -1, so a failed read does not pass for an empty message.
    return n.value_or(-1);
  }
};

TEST_P(Attachments, SameContentIsStoredOnceAndListedByEveryCarrier) {
  int64_t first = add({.subject = "first"});
  int64_t second = add({.subject = "second"});
  int64_t a = store(first, "report.pdf", "application/pdf", "", kPdf);
  int64_t b = store(second, "copy-of-report.pdf", "application/pdf", "", kPdf);

  EXPECT_EQ(a, b);
  EXPECT_EQ(count("attachments"), 1);
  EXPECT_EQ(value("SELECT content_hash FROM attachments WHERE id = ?", {a}), crypto::sha256_hex(kPdf));
  EXPECT_EQ(names(first), std::vector<std::string>{"report.pdf|"});
  EXPECT_EQ(names(second), std::vector<std::string>{"report.pdf|"});  // the first message's name
  EXPECT_EQ(att_count(first), 1);
  EXPECT_EQ(att_count(second), 1);

  // Storing the same bytes again for one message keeps one link and the id.
  EXPECT_EQ(store(second, "again.pdf", "application/pdf", "", kPdf), a);
  // Three stores have been made, but the links are one per message and row, so two remain.
  EXPECT_EQ(count("message_inline_images"), 2);

  // Another owner's identical content is a row of its own.
  int64_t theirs = add({.subject = "theirs", .owner = kOther});
  // Sharing stops at the owner: the bytes are the same, yet the id must differ.
  EXPECT_NE(store(theirs, "report.pdf", "application/pdf", "", kPdf, kOther), a);
  EXPECT_EQ(count("attachments"), 2);
}

// Hostile mail names its parts at any length; MariaDB's columns hold 512
// and 255 characters, so the names are cut there instead of the part being
// lost. SQLite keeps them whole.
TEST_P(Attachments, OverLongNamesAreStoredAndListed) {
  int64_t msg = add({.subject = "long names"});
  // 596 letters and ".pdf" make 600 characters, so a cut at 512 also takes the extension. The
  // content id below has 404 and is cut to its first 255.
  std::string name = std::string(596, 'n') + ".pdf";
  std::string cid = "<" + std::string(400, 'c') + "@x>";
  store(msg, name, "application/pdf", "", kPdf);
  store(msg, "pic.png", "image/png", cid, "PNGDATA");
  auto list = GetAttachments(msg);
  ASSERT_TRUE(list) << list.error().message();
  // The picture has a content id and counts as inline, which leaves the PDF alone in the list.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Filename, is_sqlite() ? name : name.substr(0, 512));
  auto inline_parts = GetInlineAttachments(msg);
  ASSERT_TRUE(inline_parts) << inline_parts.error().message();
  std::vector<std::string> cids;
  // The inline read returns the PDF too, with an empty content id, so it is skipped here.
  for (const auto& a : *inline_parts)
    if (!a.ContentID.empty()) cids.push_back(a.ContentID);
  EXPECT_EQ(cids, std::vector<std::string>{is_sqlite() ? cid : cid.substr(0, 255)});
}

// A part is an inline image if it has a content id and an image type, in any case of letters. This
// decides whether it is listed as a file, but not whether it is counted: the count and
// GetInlineAttachments include both kinds, so the PDF is returned there as well.
TEST_P(Attachments, InlineImagesAreCountedAndServedButNotListed) {
  struct Case {
    std::string type, cid;
    bool inline_image;
  };
  const std::vector<Case> cases = {
      {"image/png", "<logo@x>", true},
      {"IMAGE/JPEG", "photo", true},
      {"Image/Gif", "anim", true},
      {"image/png", "", false},                 // no content id: a file
      {"application/pdf", "<doc@x>", false},    // content id but not an image
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.type + " cid=" + c.cid);
    int64_t msg = add({.subject = "case " + std::to_string(i)});
    // The bytes differ from case to case; equal ones would be linked to the first row and not
    // stored again.
    int64_t id = store(msg, "part" + std::to_string(i), c.type, c.cid, "bytes " + std::to_string(i));
    EXPECT_EQ(IsInlineImage(c.cid, c.type), c.inline_image);
    EXPECT_EQ(names(msg).size(), c.inline_image ? 0u : 1u);
    EXPECT_EQ(att_count(msg), 1);
    auto inl = GetInlineAttachments(msg);
    ASSERT_TRUE(inl) << inl.error().message();
    ASSERT_EQ(inl->size(), 1u);
    EXPECT_EQ((*inl)[0].ID, id);
    EXPECT_EQ((*inl)[0].ContentID, c.cid);
    EXPECT_EQ((*inl)[0].Content, "bytes " + std::to_string(i));
    EXPECT_EQ(HasInlineAttachments(msg).value_or(false), true);
    EXPECT_EQ(HasFileAttachments(msg).value_or(true), !c.inline_image);
  }
}

// Whether a shared part is a file or an inline image depends on the link of the message being
// read, not on the row. The same picture is therefore listed for the first and third message and
// hidden for the second.
TEST_P(Attachments, LinkedPartsAreJudgedWithTheLinkingContentID) {
  // The first message stored the picture as a file; the second carries the
  // same bytes as an inline image, the third as a file again.
  int64_t first = add({.subject = "file"});
  int64_t second = add({.subject = "inline"});
  int64_t third = add({.subject = "mixed"});
  int64_t pic = store(first, "pic.png", "image/png", "", "PNG");
  store(second, "pic.png", "image/png", "<pic@x>", "PNG");
  int64_t own = store(third, "notes.txt", "text/plain", "", "notes");
  store(third, "pic.png", "image/png", "", "PNG");

  EXPECT_EQ(names(first), std::vector<std::string>{"pic.png|"});
  EXPECT_TRUE(names(second).empty());
  // The fallback is the opposite of the expected value, so a failed query fails the check too.
  EXPECT_FALSE(HasFileAttachments(second).value_or(true));
  EXPECT_TRUE(HasInlineAttachments(second).value_or(false));
  // Own rows first, then linked ones; the own row's link is not listed twice.
  auto list = GetAttachments(third);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, own);
  EXPECT_EQ((*list)[1].ID, pic);
  EXPECT_EQ(att_count(third), 2);

  auto inl = GetInlineAttachments(second);
  ASSERT_TRUE(inl);
  ASSERT_EQ(inl->size(), 1u);
  EXPECT_EQ((*inl)[0].ContentID, "<pic@x>");
  // A linked part carries the content id of the link but still names the message that stored the
  // row.
  EXPECT_EQ((*inl)[0].MessageID, first);

  int64_t none = add({.subject = "plain"});
  EXPECT_FALSE(HasInlineAttachments(none).value_or(true));
  EXPECT_FALSE(HasFileAttachments(none).value_or(true));
  EXPECT_EQ(att_count(none), 0);
}

// Equal bytes would be linked, but other bytes under a name already used in the message break a
// unique key. The error must be recognisable as such, and the first part stays.
TEST_P(Attachments, SecondPartWithSameNameAndOtherBytesIsADuplicate) {
  int64_t msg = add({});
  store(msg, "a.txt", "text/plain", "", "one");
  auto again = InsertAttachment(kMe, msg, "a.txt", "text/plain", "", "two");
  ASSERT_FALSE(again);
  EXPECT_TRUE(db::is_unique_violation(again.error())) << again.error().message();
  EXPECT_EQ(count("attachments"), 1);
}

TEST_P(Attachments, ContentReads) {
  int64_t msg = add({});
  // The length is given because the text contains a zero byte, at which the string would otherwise
  // end after "bin".
  std::string bytes("bin\0ary\xff", 8);
  int64_t id = store(msg, "blob.bin", "application/octet-stream", "", bytes);

  auto got = GetAttachmentContent(id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Content, bytes);
  EXPECT_EQ(got->Size, 8);
  EXPECT_EQ(got->StoragePath, "");
  // The plain read leaves the owner empty; the variant below fills it in.
  EXPECT_EQ(got->OwnerEmail, "");

  auto owned = GetAttachmentContentWithOwner(id);
  ASSERT_TRUE(owned) << owned.error().message();
  ASSERT_TRUE(owned->has_value());
  EXPECT_EQ((*owned)->OwnerEmail, kMe);
  EXPECT_EQ((*owned)->Content, bytes);

  // The two reads treat a missing row differently: the first returns a no-rows error, the second
  // succeeds with an empty optional. Callers have to check accordingly.
  auto missing = GetAttachmentContent(id + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(db::is_no_rows(missing.error()));
  auto none = GetAttachmentContentWithOwner(id + 100);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // The JSON form leaves out the content and the owner, and the order of its keys is fixed by this
  // comparison.
  json::Value j;
  to_json(j, *got);
  EXPECT_EQ(json::dump(j), R"({"id":)" + std::to_string(id) + R"(,"message_id":)" + std::to_string(msg) +
                               R"(,"filename":"blob.bin","content_type":"application/octet-stream","content_id":"",)"
                               R"("size":8,"storage_path":""})");
}

TEST_P(Attachments, PartLargerThanTheDefaultPacketLimitRoundTrips) {
  // MariaDB refuses statements beyond max_allowed_packet (16 MiB by
  // default); the test server runs with 64 MiB as a deployment should.
  int64_t msg = add({});
  // 17 MiB, one more than the default limit.
  std::string big(17u << 20, 'x');
  // A changing letter at every 4096th byte makes a lost or swapped block visible, which a run of
  // one letter would not.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + (i / 4096) % 26);
  int64_t id = store(msg, "video.mp4", "video/mp4", "", big);
  auto got = GetAttachmentContent(id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Size, int64_t(big.size()));
  // Compared with == inside EXPECT_TRUE so that a failure does not print both 17 MiB strings.
  EXPECT_TRUE(got->Content == big);
}

TEST_P(Attachments, SetHasAttachmentsWritesTheFlag) {
  int64_t msg = add({});
  ASSERT_TRUE(SetHasAttachments(msg, true));
  EXPECT_EQ(value("SELECT has_attachments FROM messages WHERE id = ?", {msg}), "1");
  ASSERT_TRUE(SetHasAttachments(msg, false));
  EXPECT_EQ(value("SELECT has_attachments FROM messages WHERE id = ?", {msg}), "0");
}

// Only a JSON list of strings that contains "read" grants access. An object, a bare string or a
// list with a number in it gives no access, even if "read" occurs there, and bad JSON counts as a
// refusal, not an error.
TEST_P(Attachments, DelegatedReadNeedsTheReadEntry) {
  struct Case {
    std::string permissions;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"(["send","read"])", true},
      {R"(["send","manage"])", false},
      {R"([])", false},
      {R"({"read":true})", false},
      {R"([1,"read"])", false},
      {R"("read")", false},
      {R"(["read")", false},  // broken JSON
      // Text after the list: not a list as the session middleware reads it
      // either, so both checks agree.
      {R"(["read"] trailing)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permissions);
    // Removes the grant of the previous case, so that each result comes from one row.
    ASSERT_TRUE(pool().exec("DELETE FROM delegations"));
    auto ins = pool().exec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
                           {kMe, kOther, c.permissions});
    if (!ins) {
      // MariaDB's JSON column refuses text that is not JSON at all.
      EXPECT_FALSE(is_sqlite()) << ins.error().message();
      continue;
    }
    auto r = HasDelegationRead(kMe, kOther);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // A grant works in one direction: the delegator has no access to the delegate's mail, and the
  // missing row is an answer of false rather than an error.
  auto reverse = HasDelegationRead(kOther, kMe);  // no such row
  ASSERT_TRUE(reverse);
  EXPECT_FALSE(*reverse);
}

// The logo was stored by the first message under another content id, so the link of the second
// message must supply the id to match, while the address uses the shared row's id. References in
// the HTML have no angle brackets, unlike the stored ids, and an unknown one is left as it is.
TEST_P(Attachments, ContentIdsInMessageHtmlPointAtStoredParts) {
  int64_t first = add({});
  int64_t msg = add({});
  int64_t logo = store(first, "logo.png", "image/png", "<old-logo>", "LOGO");
  int64_t photo = store(msg, "photo.jpg", "image/jpeg", "<photo@x>", "JPEG");
  store(msg, "logo.png", "image/png", "<logo@x>", "LOGO");  // linked to the first message's row
  std::string html = R"(<img src="cid:photo@x"><img src="cid:logo@x"><img src="cid:other">)";
  EXPECT_EQ(web::rewriteCIDRefs(web::StoredInlineParts(), msg, html),
            "<img src=\"/api/attachments/" + std::to_string(photo) + "\"><img src=\"/api/attachments/" +
                std::to_string(logo) + "\"><img src=\"cid:other\">");

  // The rewriting reads references only; they name the same parts as the
  // full read.
  auto refs = GetInlinePartRefs(msg);
  auto full = GetInlineAttachments(msg);
  ASSERT_TRUE(refs && full);
  // Sets, because the order of the two reads does not matter here. The size check at the end keeps
  // two empty results from passing as equal.
  std::set<std::pair<int64_t, std::string>> a, b;
  for (const auto& r : *refs) a.insert({r.ID, r.ContentID});
  for (const auto& f : *full) b.insert({f.ID, f.ContentID});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 2u);
}

// Instantiates the tests above for the database engines; without it they would not run.
MQ_DB_ENGINES(Attachments);

}  // namespace
}  // namespace mq::mail
