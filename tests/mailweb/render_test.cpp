// The list and message templates, rendered alone and read back as HTML:
// the contract with the page scripts (ids, metas, data attributes) and the
// texts and banners a user sees, and that mail data cannot inject markup.
#include "mailweb/render.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "html.h"

namespace mq::mailweb {
namespace {

using test::Html;

// Fills ListContent and MessageContent by hand, renders them through the mailbox_content and
// message_content templates, and queries the parsed result for ids, classes, attributes and text.
// The fixture supplies a fixed clock, the UTC zone and this stub as the source of inline parts, so
// the expected times and image links are constants. Its helpers item, label and msg give valid
// defaults, and a test changes just the fields it is about. The stub answers for whatever message
// id it is given, with attachment 77 under the Content-ID that the body from msg refers to.
struct NoParts : web::InlineParts {
  Result<std::vector<web::InlinePart>> GetInlineAttachments(int64_t) const override {
    return std::vector<web::InlinePart>{{77, "<logo@x>"}};
  }
};

class Render : public ::testing::Test {
 protected:
  // The clock stands at 2024-05-01 08:00 UTC. A fixed time and zone keep rendered dates
  // independent of the machine that runs the tests.
  Render()
      : clock_(std::make_shared<FakeClock>(Time::from_unix(1714550400))),
        funcs_(web::TemplateFuncs::Deps{date::locate_zone("UTC"), clock_, &parts_}) {}

  // A failed render records a failure and yields an empty string, so the test goes on and its
  // later lookups fail too; the first message reported is the one that tells the cause.
  std::string list(const ListContent& c) {
    ctemplate::TemplateDictionary d("t");
    fillMailboxContent(d, c, funcs_);
    auto r = renderContent("mailbox_content", d);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : "";
  }
  std::string message(const MessageContent& c) {
    ctemplate::TemplateDictionary d("t");
    fillMessageContent(d, c, funcs_);
    auto r = renderContent("message_content", d);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : "";
  }

  static mail::MessageListItem item(int64_t id, std::string subject = "Hello") {
    mail::MessageListItem m;
    m.ID = id;
    m.Subject = std::move(subject);
    m.FromAddress = "alice@x.test";
    m.FromName = "Alice";
    // One hour before the fixture's clock, so 07:00 UTC on the same day.
    m.Date = Time::from_unix(1714550400 - 3600);
    return m;
  }
  static models::Label label(int64_t id, std::string name, std::string slug, std::string color) {
    models::Label l;
    l.ID = id;
    l.Name = std::move(name);
    l.Slug = std::move(slug);
    l.Color = std::move(color);
    return l;
  }
  static MessageContent msg() {
    MessageContent c;
    c.Email = "me@x.test";
    c.LabelSlug = "inbox";
    c.SortOrder = "desc";
    c.Message.ID = 5;
    c.Message.Subject = "Report";
    c.Message.FromAddress = "alice@x.test";
    c.Message.BodyFetched = true;
    // One remote image and one inline image, so a test can tell blocking of remote content from
    // resolving of cid references. The cid is written without the angle brackets that the stub's
    // Content-ID has.
    c.Message.BodyHTML = R"(<p>Hi <img src="https://tracker.example/x.png"> <img src="cid:logo@x"></p>)";
    return c;
  }

  // Members are initialised in the order they are declared. funcs_ takes the clock and a pointer
  // to parts_, so both must stay above it.
  NoParts parts_;
  std::shared_ptr<FakeClock> clock_;
  web::TemplateFuncs funcs_;
};

TEST_F(Render, ListMetasAndSentinelOnlyBeforeTheLastPage) {
  struct Case {
    int64_t page, total_pages;
    bool sentinel;
  };
  // The sentinel is expected while page is below total_pages: 1 of 3 and 2 of 3 have it, 3 of 3
  // does not. Page 1 of 0 covers a total that was never computed or is zero, where nothing more
  // may be loaded.
  for (auto c : {Case{1, 3, true}, Case{2, 3, true}, Case{3, 3, false}, Case{1, 0, false}}) {
    ListContent lc;
    lc.Messages = {item(1)};
    lc.Page = c.page;
    lc.TotalPages = c.total_pages;
    lc.Total = 120;
    lc.LabelSlug = "work";
    lc.SearchQuery = "from:bob";
    lc.SortOrder = "asc";
    Html h(list(lc));
    SCOPED_TRACE(c.page);
    EXPECT_EQ(h.byId("infinite-scroll-sentinel") != nullptr, c.sentinel);
    EXPECT_EQ(h.withAttr("data-sentinel").size(), c.sentinel ? 1u : 0u);
    EXPECT_EQ(Html::attr(h.meta("label-slug").at(0), "content"), "work");
    EXPECT_EQ(Html::attr(h.meta("current-page").at(0), "content"), std::to_string(c.page));
    EXPECT_EQ(Html::attr(h.meta("search-query").at(0), "content"), "from:bob");
    EXPECT_EQ(Html::attr(h.meta("list-sort").at(0), "content"), "asc");
    EXPECT_EQ(Html::text(h.byId("message-count-label")), "120 messages");
    EXPECT_EQ(Html::text(h.byId("sort-order-label")), "Oldest");
    EXPECT_EQ(Html::attr(h.byId("sort-order-btn"), "title"), "Sorted oldest first — click for newest first");
  }
}

// The first case is the inbox with a query, which shows that a search decides the text before the
// folder does. Without a query the inbox has its own wording and "work" gets the general one.
TEST_F(Render, EmptyStatesBySearchInboxAndOtherViews) {
  struct Case {
    std::string slug, q, title, text;
  };
  const Case cases[] = {
      {"inbox", R"(a "b" <i>)", "No messages found", "No messages match “a \"b\" <i>”"},
      {"inbox", "", "Inbox Zero — great job!", "You're all caught up. Enjoy the peace and quiet."},
      {"work", "", "Nothing here yet", "This folder is empty. Nice and tidy."},
  };
  for (const auto& c : cases) {
    ListContent lc;
    lc.LabelSlug = c.slug;
    lc.SearchQuery = c.q;
    Html h(list(lc));
    auto empty = h.withAttr("data-empty-state");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(Html::squashed(empty[0]), c.title + " " + c.text);
    // If the query were spliced in unescaped, its "<i>" would be parsed as an element and found
    // here.
    EXPECT_TRUE(h.tag(GUMBO_TAG_I).empty());  // the query is text
    EXPECT_EQ(h.byId("infinite-scroll-sentinel"), nullptr);
  }
}

TEST_F(Render, RowsCarryTheScriptContract) {
  ListContent lc;
  auto unread = item(11);
  auto read = item(12);
  read.IsRead = true;
  read.IsStarred = true;
  read.HasAttachments = true;
  lc.Messages = {unread, read};
  lc.LabelSlug = "spam";
  Html h(list(lc));
  auto rows = h.withClass("swipe-content");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Html::attr(rows[0], "data-message-id"), "11");
  EXPECT_EQ(Html::attr(rows[0], "data-is-read"), "false");
  EXPECT_TRUE(Html::hasClass(rows[0], "font-semibold"));
  EXPECT_FALSE(Html::hasClass(rows[1], "font-semibold"));
  EXPECT_EQ(h.withClass("swipe-row").size(), 2u);
  auto boxes = h.withClass("msg-checkbox");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(Html::attr(boxes[1], "value"), "12");
  auto stars = h.withClass("star-btn");
  EXPECT_EQ(Html::text(stars[0]), "☆");
  EXPECT_EQ(Html::text(stars[1]), "⭐");
  auto hints = h.withClass("swipe-hint-label");
  // Two hints for each of the two rows. The first pair belongs to the first row, archive before
  // delete.
  ASSERT_EQ(hints.size(), 4u);
  EXPECT_EQ(Html::attr(hints[0], "data-hint"), "archive");
  EXPECT_EQ(Html::attr(hints[1], "data-hint"), "delete");
  // The spam view offers "Not Spam" in the toolbar and on each row.
  auto not_spam = h.select([](Html::Node n) { return Html::squashed(n) == "Not Spam"; });
  // One in the toolbar plus one for each of the two rows.
  EXPECT_EQ(not_spam.size(), 3u);
  EXPECT_NE(h.byId("bulk-toolbar"), nullptr);
  EXPECT_EQ(Html::text(h.byId("selected-count")), "0 selected");
  EXPECT_NE(h.byId("label-dropdown-list"), nullptr);
  EXPECT_NE(h.byId("label-dropdown-remove-list"), nullptr);
}

// The stored recipients are a JSON array. Three entries give the first name and a count of the
// others, "Bob +2 more"; an entry with an empty name is shown by its address. The sender's name,
// or failing that the address, is used outside sent and drafts.
TEST_F(Render, SenderLineNamesRecipientsInSentAndDrafts) {
  auto m = item(1);
  m.ToAddress = R"([{"name":"Bob","address":"bob@x.test"},{"name":"","address":"c@x.test"},{"name":"D","address":"d@x.test"}])";
  EXPECT_EQ(senderLine(m, "sent"), "To: Bob +2 more");
  EXPECT_EQ(senderLine(m, "drafts"), "To: Bob +2 more");
  EXPECT_EQ(senderLine(m, "inbox"), "Alice");
  m.ToAddress = R"([{"name":"","address":"c@x.test"}])";
  EXPECT_EQ(senderLine(m, "sent"), "To: c@x.test");
  m.ToAddress = "";
  EXPECT_EQ(senderLine(m, "sent"), "Alice");  // no recipients: the sender
  m.FromName = "";
  EXPECT_EQ(senderLine(m, "inbox"), "alice@x.test");
}

TEST_F(Render, SpamWarningsOnRows) {
  auto spam = item(1);
  spam.IsSpam = true;  // no stored score: shown as 100
  auto suspicious = item(2);
  suspicious.SpamScore = 45;
  // 39 carries no warning while 45 does, so the two scores enclose the point where suspicion
  // starts.
  auto fine = item(3);
  fine.SpamScore = 39;
  ListContent lc;
  lc.LabelSlug = "inbox";
  lc.Messages = {spam, suspicious, fine};
  Html h(list(lc));
  auto warn = h.select([](Html::Node n) { return Html::text(n) == "⚠"; });
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_EQ(Html::attr(warn[0], "title"), "Spam score: 100");
  EXPECT_EQ(Html::attr(warn[1], "title"), "Suspicious — score: 45");
  // Both flagged rows have the warning sign, but just one row in the list is struck through.
  EXPECT_EQ(h.withClass("line-through").size(), 1u);
}

// The score picks the banner: none at 39, yellow at 55, red at 85. The last case has no score at
// all, and the spam label alone must bring the red banner and hold back remote images. Its text
// therefore names no score.
TEST_F(Render, BannersAndRemoteImagesByScore) {
  struct Case {
    std::optional<int> score;
    std::string slug;
    const char* banner;  // "", "red" or "yellow"
    std::string text;
    bool remote_images;
  };
  const Case cases[] = {
      {std::nullopt, "inbox", "", "", true},
      {39, "inbox", "", "", true},
      {55, "inbox", "yellow", "Suspicious message (score: 55)", false},
      {85, "inbox", "red", "This message was identified as spam (score: 85)", false},
      {std::nullopt, "spam", "red", "This message is marked as spam", false},  // the spam label
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto mc = msg();
    mc.LabelSlug = c.slug;
    mc.Message.SpamScore = c.score;
    if (c.slug == "spam") mc.MessageLabels = {label(3, "Spam", "spam", "#ef4444")};
    Html h(message(mc));
    auto banner = h.byId("spam-banner");
    if (std::string(c.banner).empty()) {
      EXPECT_EQ(banner, nullptr);
    } else {
      ASSERT_NE(banner, nullptr);
      // The class is put together from the colour, so "red" is looked up as "bg-red-50".
      EXPECT_TRUE(Html::hasClass(banner, std::string("bg-") + c.banner + "-50"));
      EXPECT_TRUE(Html::squashed(banner).starts_with(c.text)) << Html::squashed(banner);
    }
    auto body = h.withClass("email-body");
    ASSERT_EQ(body.size(), 1u);
    // Sources are joined into one string, so the check does not depend on how many images the page
    // has or on their order.
    std::string imgs;
    for (auto* img : h.tag(GUMBO_TAG_IMG)) imgs += Html::attr(img, "src") + " ";
    EXPECT_EQ(imgs.find("tracker.example") != std::string::npos, c.remote_images) << imgs;
    // Where remote images are allowed, the cid reference must also have become the link to
    // attachment 77 from the stub. For the blocked cases nothing is checked about inline images.
    if (c.remote_images) {
      EXPECT_NE(imgs.find("/api/attachments/77"), std::string::npos) << imgs;
    }
  }
}

TEST_F(Render, SpamReasonsToggle) {
  auto mc = msg();
  mc.Message.SpamScore = 60;
  mc.Message.SpamReasons = R"(["Bad \"link\"","<b>x</b>"])";
  Html h(message(mc));
  // The page script reads the JSON from this attribute, so after HTML parsing it must equal the
  // stored text exactly, including the escaped quotes and the tag inside a reason.
  EXPECT_EQ(Html::attr(h.byId("spam-reasons-data"), "data-reasons"), mc.Message.SpamReasons);
  EXPECT_EQ(Html::text(h.byId("spam-reasons-toggle")), "Why is this suspicious?");
}

// With no HTML body the order is: plain text if there is some, then a notice that depends on
// whether the body was fetched and whether attachments exist. An empty body that was not fetched
// yet must say it is loading, not that the message has no text.
TEST_F(Render, BodyFallbacks) {
  struct Case {
    std::string html, text;
    bool fetched, attachments;
    std::string want;
  };
  const Case cases[] = {
      {"", "line 1\n<b>2</b>", true, false, "line 1\n<b>2</b>"},
      {"", "", true, false, "This message has no text body."},
      {"", "", true, true, "This message has no text body — see attachment(s) below."},
      {"", "", false, false, "Loading message body..."},
  };
  for (const auto& c : cases) {
    auto mc = msg();
    // Replaces the HTML that msg puts in; otherwise no fallback would be reached.
    mc.Message.BodyHTML = c.html;
    mc.Message.BodyText = c.text;
    mc.Message.BodyFetched = c.fetched;
    if (c.attachments) {
      mail::Attachment a;
      a.ID = 9;
      a.Filename = "a.pdf";
      a.Size = 2048;
      mc.Attachments = {a};
    }
    Html h(message(mc));
    // The email-body element belongs to HTML bodies, so none of these cases may produce it.
    EXPECT_TRUE(h.withClass("email-body").empty());
    auto found = h.select([&](Html::Node n) { return Html::text(n) == c.want; });
    EXPECT_EQ(found.size(), 1u) << c.want << "\n" << message(mc);
    if (c.attachments) {
      auto links = h.withClass("attachment-link");
      ASSERT_EQ(links.size(), 1u);
      EXPECT_EQ(Html::attr(links[0], "href"), "/api/attachments/9");
      // 2048 bytes are 2 times 1024, shown as "2.0KB". Name and size sit in separate elements, and
      // reading the link's text joins them without a space.
      EXPECT_EQ(Html::text(links[0]), "a.pdf2.0KB");
    }
  }
}

// Descending is the default, so "desc" and an empty sort both leave the parameter out. The query
// is form-encoded: in "from:bob & co" the colon becomes %3A, the spaces become plus signs and the
// ampersand %26, which keeps it from starting a new parameter.
TEST_F(Render, BackURLsKeepQueryAndAscendingSort) {
  struct Case {
    std::string q, sort, want;
  };
  const Case cases[] = {
      {"", "desc", "/mailbox/me@x.test/inbox"},
      {"", "", "/mailbox/me@x.test/inbox"},
      {"", "asc", "/mailbox/me@x.test/inbox?sort=asc"},
      {"from:bob & co", "asc", "/mailbox/me@x.test/inbox?q=from%3Abob+%26+co&sort=asc"},
      {"x", "desc", "/mailbox/me@x.test/inbox?q=x"},
  };
  for (const auto& c : cases) {
    auto mc = msg();
    mc.SearchQuery = c.q;
    mc.SortOrder = c.sort;
    Html h(message(mc));
    EXPECT_EQ(Html::attr(h.byId("msg-back-url"), "value"), c.want);
    // The link keeps the plain folder address in every case; query and sort travel in the hidden
    // value alone.
    EXPECT_EQ(Html::attr(h.byId("msg-back-link"), "href"), "/mailbox/me@x.test/inbox");
  }
}

TEST_F(Render, NeighbourButtonsAndHiddenIds) {
  auto mc = msg();
  // PrevID is the older neighbour. NextID stays unset, which the page writes as "0" and shows as a
  // disabled button.
  mc.PrevID = 4;
  Html h(message(mc));
  EXPECT_EQ(Html::attr(h.byId("msg-prev-id"), "value"), "4");
  EXPECT_EQ(Html::attr(h.byId("msg-next-id"), "value"), "0");
  auto older = h.select([](Html::Node n) { return Html::attr(n, "title") == "Older message (k)"; });
  ASSERT_EQ(older.size(), 1u);
  EXPECT_NE(Html::attr(older[0], "onclick").find("gotoNeighborMessage(4)"), std::string::npos);
  auto no_newer = h.select([](Html::Node n) { return Html::attr(n, "title") == "No newer message"; });
  ASSERT_EQ(no_newer.size(), 1u);
  // A disabled attribute may have an empty value, so its presence is tested by comparing with the
  // marker for a missing attribute.
  EXPECT_NE(Html::attr(no_newer[0], "disabled"), "<absent>");
  EXPECT_EQ(Html::text(h.byId("msg-headers-pre")), "Loading headers...");
  EXPECT_EQ(Html::squashed(h.byId("detail-current-labels")), "No labels");
}

// The card's colour follows the answer: blue for none, green for accepted, yellow for tentative,
// red for declined. The three buttons remain after an answer, so it can be changed, while a
// cancellation has no buttons and puts "Canceled: " before the summary.
TEST_F(Render, InvitationCardByAnswer) {
  struct Case {
    std::string method, rsvp;
    bool replied;
    std::string summary, status;  // status: the answer line or the cancellation text
    size_t buttons;
    std::string colour;
  };
  const Case cases[] = {
      {"REQUEST", "", false, "Planning", "", 3, "bg-blue-50"},
      {"REQUEST", "accepted", true, "Planning", "You accepted this invite · May 1, 2024 10:00 AM", 3, "bg-green-50"},
      {"REQUEST", "tentative", false, "Planning", "You replied tentatively this invite", 3, "bg-yellow-50"},
      {"REQUEST", "declined", false, "Planning", "You declined this invite", 3, "bg-red-50"},
      {"CANCEL", "", false, "Canceled: Planning", "This meeting was canceled by the organizer.", 0, "bg-blue-50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + c.rsvp);
    auto mc = msg();
    mail::MessageInvite inv;
    inv.Method = c.method;
    inv.Summary = "Planning";
    inv.RSVPStatus = c.rsvp;
    inv.StartAt = Time::from_unix(1714557600);
    inv.EndAt = Time::from_unix(1714561200);
    inv.OrganizerName = "Olga";
    inv.OrganizerEmail = "olga@x.test";
    inv.RRule = "FREQ=WEEKLY";
    // 1714557600 is 2024-05-01 10:00 UTC, the time expected after the accepted text. The tentative
    // and declined cases leave RepliedAt unset, and their answer line is still expected.
    if (c.replied) inv.RepliedAt = Time::from_unix(1714557600);
    mc.Invite = inv;
    Html h(message(mc));
    auto card = h.byId("invite-card");
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(Html::hasClass(card, c.colour));
    const std::string text = Html::squashed(card);
    EXPECT_TRUE(text.starts_with(c.summary + " ")) << text;
    EXPECT_NE(text.find("Organizer: Olga (olga@x.test)"), std::string::npos) << text;
    EXPECT_NE(text.find("Recurring: FREQ=WEEKLY"), std::string::npos) << text;
    if (!c.status.empty()) {
      EXPECT_NE(text.find(c.status), std::string::npos) << text;
    }
    // The 5 is the message id that msg sets, so a button wired to another message would not be
    // counted.
    auto buttons = h.select([](Html::Node n) { return Html::attr(n, "onclick").starts_with("rsvpInvite(5, "); });
    EXPECT_EQ(buttons.size(), c.buttons);
  }
  EXPECT_EQ(Html(message(msg())).byId("invite-card"), nullptr);
}

TEST_F(Render, MailDataCannotInjectMarkup) {
  // The leading "</style>" tries to leave a style block, the script tag tests plain text fields,
  // and the image tests event attributes.
  const std::string evil = R"(</style><script>alert(1)</script><img src=x onerror=alert(2)>)";
  // "red;}" would close a CSS rule if the colour were copied as it stands, letting the rest of the
  // text follow as markup.
  models::Label l = label(8, evil, "work", "red;}" + evil);
  auto row = item(1, evil);
  row.FromName = evil;
  row.Labels = {l};
  ListContent lc;
  lc.LabelSlug = "inbox";
  lc.SearchQuery = evil;
  lc.Messages = {row};
  auto mc = msg();
  mc.Message.Subject = evil;
  mc.Message.FromName = evil;
  // Unlike the subject and names, the body is meant to be HTML, so it cannot just be escaped: its
  // script and onerror have to be removed while other markup may stay.
  mc.Message.BodyHTML = evil;
  mc.MessageLabels = {l};
  mc.SearchQuery = evil;
  for (const std::string& html : {list(lc), message(mc)}) {
    Html h(html);
    EXPECT_TRUE(h.tag(GUMBO_TAG_SCRIPT).empty());
    EXPECT_TRUE(h.select([](Html::Node n) { return Html::attr(n, "onerror") != "<absent>"; }).empty());
    // The bad colour is replaced by the label's default, never spliced into CSS.
    for (auto* chip : h.withClass("label-chip")) {
      std::string style = Html::attr(chip, "style");
      EXPECT_EQ(style.find("red"), std::string::npos) << style;
      EXPECT_EQ(style.find('<'), std::string::npos) << style;
      // The label name must still be shown in full, as text, so dropping or cutting it would fail
      // as well.
      EXPECT_EQ(Html::text(chip), evil);
    }
  }
}

}  // namespace
}  // namespace mq::mailweb
