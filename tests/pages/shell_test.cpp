// The page shell: which page fields and sidebar it takes by page name, the
// three badges, the settings scope, and its error replies. The shell's data
// look-ups go through a recording fake (their queries have their own tests
// on both engines); templates are the compiled ones unless a case replaces
// one to make it fail.
#include "pages/shell.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "auth/auth.h"

namespace mq::pages {
namespace {

using namespace std::chrono_literals;

class FakeSources : public ShellSources {
 public:
  Result<std::vector<delegation::DelegatedAccount>> DelegatedAccounts(const std::string& email) override {
    delegated_for = email;
    if (fail_all) return fail("down");
    return delegated;
  }
  Result<std::vector<mail::SavedSearch>> SavedSearches(const std::string&) override {
    if (fail_all) return fail("down");
    return searches;
  }
  Result<std::vector<mail::ContactLabel>> ContactLabels(const std::string& email) override {
    contact_labels_for = email;
    if (fail_all) return fail("down");
    return contact_labels;
  }
  Result<int64_t> TotalUnread(const std::string& email) override {
    total_unread_for = email;
    if (fail_all) return fail("down");
    return total_unread;
  }
  Result<std::map<int64_t, int64_t>> UnreadCounts(const std::string& email) override {
    counts_for = email;
    if (fail_all) return fail("down");
    return counts;
  }
  std::optional<int64_t> InboxLabelID(const std::string&) override { return inbox_id; }
  Result<std::vector<ChatConversationSummary>> ChatConversations(const std::string&) override {
    if (fail_all) return fail("down");
    return chats;
  }
  Result<int64_t> TodaysUpcomingEvents(const std::string& email, const Time& now) override {
    events_for = email;
    events_now = now;
    if (fail_all) return fail("down");
    return events;
  }

  bool fail_all = false;
  std::vector<delegation::DelegatedAccount> delegated;
  std::vector<mail::SavedSearch> searches;
  std::vector<mail::ContactLabel> contact_labels;
  int64_t total_unread = 0;
  std::map<int64_t, int64_t> counts;
  std::optional<int64_t> inbox_id;
  std::vector<ChatConversationSummary> chats;
  int64_t events = 0;

  std::string delegated_for, contact_labels_for, total_unread_for, counts_for, events_for;
  std::optional<Time> events_now;
};

// 2026-03-10 22:30 UTC: already the 11th in Auckland (+13:00).
const Time kNow = Time::from_unix(1773181800);

class ShellTest : public ::testing::Test {
 protected:
  std::unique_ptr<AppShell> make(std::map<std::string, std::string, std::less<>> overrides = {}) {
    AppShell::Deps deps;
    deps.sources = sources;
    deps.clock = std::make_shared<FakeClock>(kNow);
    deps.display_zone = date::locate_zone("Pacific/Auckland");
    deps.app_version = "9.8.7";
    deps.asset_version = [] { return std::string("abcdef0123456789"); };
    deps.template_overrides = std::move(overrides);
    auto s = AppShell::Create(std::move(deps));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  static http::Request own_request() {
    http::Request req;
    auth::SetIdentity(req, "alice@example.test", "alice@example.test", false);
    return req;
  }
  static http::Request delegated_request() {
    http::Request req;
    auth::SetIdentity(req, "boss@example.test", "alice@example.test", false);
    auth::SetDelegation(req, auth::DelegationContext{"boss@example.test", "alice@example.test", {"read", "send"}});
    return req;
  }

  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
};

PageRecord full_record() {
  PageRecord r;
  web::Label inbox;
  inbox.ID = 1;
  inbox.Slug = "inbox";
  inbox.Name = "Inbox";
  r.Labels = {inbox};
  r.TotalUnread = 4;
  r.TotalRead = 9;
  r.DarkMode = true;
  r.Settings = models::UserSettings{};
  r.LabelSlug = "inbox";
  r.NoteLabels = {NoteLabel{7, "Ideas", "ideas", "#ff0000", 2}};
  return r;
}

TEST_F(ShellTest, PageNameTablePicksContentViewAndFields) {
  auto shell = make();
  ASSERT_TRUE(shell);
  struct Case {
    std::string page, content, view, slug, settings_url;
    bool labels, totals, dark, note_labels, hide;
  };
  const Case cases[] = {
      {"mailbox", "mailbox_content", "messages", "inbox", "/settings", true, true, true, false, false},
      {"message", "message_content", "messages", "inbox", "/settings", true, true, true, false, false},
      {"outbox", "outbox_content", "messages", "outbox", "/settings", true, true, true, false, false},
      {"filters", "filters_content", "messages", "", "/settings", true, true, true, false, false},
      {"delegates", "delegates_content", "messages", "", "/settings", true, false, true, false, false},
      {"contacts", "contacts_content", "contacts", "inbox", "/settings/contacts", true, false, true, false, false},
      {"calendar", "calendar_content", "calendar", "", "/settings/calendar", false, false, false, false, false},
      {"notes", "notes_content", "notes", "inbox", "/settings/notes", true, false, true, true, false},
      {"chat", "chat_content", "chat", "", "/settings/chat", true, false, true, false, true},
      {"files", "files_content", "files", "", "/settings/files", false, false, false, false, false},
      {"no-such-page", "mailbox_content", "messages", "", "/settings", false, false, false, false, false},
  };
  const PageRecord rec = full_record();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.page);
    EXPECT_EQ(PageSpecFor(tc.page).Content, tc.content);
    AppShellData d = shell->Collect(own_request(), tc.page, &rec);
    EXPECT_EQ(d.SidebarView, tc.view);
    EXPECT_EQ(d.CurrentLabelSlug, tc.slug);
    EXPECT_EQ(d.SettingsURL, tc.settings_url);
    EXPECT_EQ(d.HideSidebar, tc.hide);
    EXPECT_EQ(!d.Labels.empty(), tc.labels);
    EXPECT_EQ(d.Settings.has_value(), tc.labels);  // taken together with the labels
    EXPECT_EQ(d.TotalUnread, tc.totals ? 4 : 0);
    EXPECT_EQ(d.TotalRead, tc.totals ? 9 : 0);
    EXPECT_EQ(d.DarkMode, tc.dark);
    EXPECT_EQ(!d.NoteLabels.empty(), tc.note_labels);
    EXPECT_EQ(d.Email, "alice@example.test");
    EXPECT_EQ(d.AppVersion, "9.8.7");
    EXPECT_EQ(d.AssetVersion, "abcdef0123456789");
  }
}

TEST_F(ShellTest, SettingsPageFollowsItsAppScope) {
  auto shell = make();
  ASSERT_TRUE(shell);
  sources->contact_labels = {mail::ContactLabel{3, "alice@example.test", "Friends", "friends", "#00ff00", 2}};
  struct Case {
    std::string scope, view, url;
    bool hide, contact_labels;
  };
  const Case cases[] = {
      {"", "", "/settings", false, false},
      {"notes", "notes", "/settings/notes", true, false},
      {"chat", "chat", "/settings/chat", true, false},
      {"contacts", "contacts", "/settings/contacts", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("scope '" + tc.scope + "'");
    PageRecord rec;
    rec.AppScope = tc.scope;
    AppShellData d = shell->Collect(own_request(), "settings", &rec);
    EXPECT_EQ(d.SidebarView, tc.view);
    EXPECT_EQ(d.SettingsURL, tc.url);
    EXPECT_EQ(d.HideSidebar, tc.hide);
    EXPECT_EQ(d.ContactLabels.size(), tc.contact_labels ? 1u : 0u);
  }
  // The mail settings page shows the mail sidebar with its label tree.
  PageRecord rec = full_record();
  http::Response res;
  shell->render(res, own_request(), "settings", &rec);
  EXPECT_NE(res.body().find("id=\"label-tree-nav\""), std::string::npos);
  EXPECT_EQ(res.body().find("id=\"sidebar\" class=\"zq-sidebar w-60 shrink-0 overflow-y-auto border-r border-gray-200 dark:border-gray-700 p-3 flex flex-col gap-3 hidden\""),
            std::string::npos);
}

TEST_F(ShellTest, MailBadgeOfOwnAndDelegatedMailbox) {
  auto shell = make();
  ASSERT_TRUE(shell);
  sources->total_unread = 12;
  sources->counts = {{5, 3}, {6, 40}};

  // Own mailbox: the inbox total of the effective address.
  EXPECT_EQ(shell->Collect(own_request(), "mailbox", nullptr).TabBadgeMail, 12);
  EXPECT_EQ(sources->total_unread_for, "alice@example.test");
  // A mail page's record already carries that total; other pages count.
  PageRecord rec;
  rec.TotalUnread = 12;
  sources->total_unread_for.clear();
  EXPECT_EQ(shell->Collect(own_request(), "mailbox", &rec).TabBadgeMail, 12);
  EXPECT_EQ(sources->total_unread_for, "");
  EXPECT_EQ(shell->Collect(own_request(), "contacts", &rec).TabBadgeMail, 12);
  EXPECT_EQ(sources->total_unread_for, "alice@example.test");

  // Delegated: the Inbox label's entry of the delegator's counts.
  sources->inbox_id = 6;
  AppShellData d = shell->Collect(delegated_request(), "mailbox", nullptr);
  EXPECT_EQ(d.TabBadgeMail, 40);
  EXPECT_EQ(sources->counts_for, "boss@example.test");
  ASSERT_TRUE(d.Delegation);
  EXPECT_EQ(d.Delegation->DelegatorEmail, "boss@example.test");
  // Accounts and searches belong to the signed-in user.
  EXPECT_EQ(sources->delegated_for, "alice@example.test");

  sources->inbox_id = 9;  // no entry for the label
  EXPECT_EQ(shell->Collect(delegated_request(), "mailbox", nullptr).TabBadgeMail, 0);
  sources->inbox_id.reset();  // no Inbox label at all
  EXPECT_EQ(shell->Collect(delegated_request(), "mailbox", nullptr).TabBadgeMail, 0);
}

TEST_F(ShellTest, ChatAndCalendarBadges) {
  auto shell = make();
  ASSERT_TRUE(shell);
  sources->chats = {{1, 2}, {2, 0}, {3, 5}};
  sources->events = 3;
  AppShellData d = shell->Collect(delegated_request(), "calendar", nullptr);
  EXPECT_EQ(d.TabBadgeChat, 7);
  EXPECT_EQ(d.TabBadgeCal, 3);
  // Today's events of the signed-in user, counted at now in the display zone.
  EXPECT_EQ(sources->events_for, "alice@example.test");
  ASSERT_TRUE(sources->events_now);
  EXPECT_EQ(*sources->events_now, kNow);
  EXPECT_EQ(sources->events_now->offset_seconds, 13 * 3600);
}

TEST_F(ShellTest, LookupFailuresLeaveFieldsEmpty) {
  auto shell = make();
  ASSERT_TRUE(shell);
  sources->fail_all = true;
  sources->inbox_id = 1;
  for (bool delegated : {false, true}) {
    http::Request req = delegated ? delegated_request() : own_request();
    AppShellData d = shell->Collect(req, "contacts", nullptr);
    EXPECT_EQ(d.TabBadgeMail, 0);
    EXPECT_EQ(d.TabBadgeChat, 0);
    EXPECT_EQ(d.TabBadgeCal, 0);
    EXPECT_TRUE(d.DelegatedAccounts.empty());
    EXPECT_TRUE(d.ContactLabels.empty());
    http::Response res;
    shell->render(res, req, "contacts", nullptr);
    EXPECT_EQ(res.status(), 200);
  }
}

TEST_F(ShellTest, RendersShellAroundContent) {
  auto shell = make({{"mailbox_content", R"({{%AUTOESCAPE context="HTML"}}<p id="marker">{{WHO}}</p>)"}});
  ASSERT_TRUE(shell);
  sources->total_unread = 100;
  sources->events = 1;
  PageRecord rec = full_record();
  rec.FillContent = [](ctemplate::TemplateDictionary& d) { d.SetValue("WHO", "<b>x</b>"); };
  http::Response res;
  // An unknown page renders the mailbox content in the mail area.
  shell->render(res, own_request(), "unknown", &rec);
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  const std::string& body = res.body();
  EXPECT_NE(body.find(R"(<main id="main-content" class="flex-1 min-w-0 overflow-y-auto"><p id="marker">&lt;b&gt;x&lt;/b&gt;</p></main>)"),
            std::string::npos);
  EXPECT_NE(body.find(R"(data-view="messages")"), std::string::npos);
  EXPECT_NE(body.find(R"(data-switch-badge="mail">99+</span>)"), std::string::npos);
  EXPECT_NE(body.find(R"(data-switch-badge="cal">1</span>)"), std::string::npos);
  EXPECT_EQ(body.find(R"(data-switch-badge="chat")"), std::string::npos);  // 0 is not drawn
  EXPECT_NE(body.find("window.__zqBodyMirrorInstalled"), std::string::npos);
  EXPECT_NE(body.find("<style>"), std::string::npos);  // stylesheet inlined
  EXPECT_NE(body.find(">v9.8.7<"), std::string::npos);
}

TEST_F(ShellTest, PageGlobalsAreScriptSafeJSON) {
  auto shell = make();
  ASSERT_TRUE(shell);
  http::Request req;
  auth::SetIdentity(req, "</script><b>@x.test", "a@x.test", true);
  http::Response res;
  shell->render(res, req, "mailbox", nullptr);
  ASSERT_EQ(res.status(), 200);
  EXPECT_EQ(res.body().find("</script><b>"), std::string::npos);
  EXPECT_NE(res.body().find(R"(window.__mailquillEmail = "\u003c/script\u003e\u003cb\u003e@x.test";)"), std::string::npos);
  EXPECT_NE(res.body().find("window.__mailquillIsAdmin = true;"), std::string::npos);
}

TEST_F(ShellTest, FailingContentRenderAnswers500WithoutShell) {
  // An include the set does not hold fails the render.
  auto shell = make({{"files_content", R"({{%AUTOESCAPE context="HTML"}}<div>{{>MISSING}}</div>)"}});
  ASSERT_TRUE(shell);
  PageRecord rec;
  rec.FillContent = [](ctemplate::TemplateDictionary& d) {
    d.AddIncludeDictionary("MISSING")->SetFilename("no/such/template.html");
  };
  http::Response res;
  shell->render(res, own_request(), "files", &rec);
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(res.body().starts_with("Content render error: ")) << res.body();
  EXPECT_EQ(res.body().find("<html"), std::string::npos);
}

TEST_F(ShellTest, TemplateThatDoesNotParseFailsCreation) {
  AppShell::Deps deps;
  deps.sources = sources;
  deps.clock = std::make_shared<FakeClock>(kNow);
  deps.display_zone = date::locate_zone("UTC");
  deps.template_overrides = {{"chat_content", "<div>no pragma</div>"}};
  EXPECT_FALSE(AppShell::Create(std::move(deps)));
}

TEST_F(ShellTest, SidebarTreeFragmentNestsChildren) {
  auto shell = make();
  ASSERT_TRUE(shell);
  AppShellData d;
  d.Email = "alice@example.test";
  d.CurrentLabelSlug = "work-a";
  web::Label work, child;
  work.ID = 10;
  work.Slug = "work";
  work.Name = "Work";
  work.Color = "#123456";
  child.ID = 11;
  child.Slug = "work-a";
  child.Name = "Work/A";
  child.ParentID = 10;
  child.UnreadCount = 2;
  d.Labels = {work, child};
  auto html = shell->SidebarTreeFragment(d);
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_NE(html->find(R"(data-children-of="10")"), std::string::npos);
  auto child_at = html->find(R"(data-label-id="11")");
  ASSERT_NE(child_at, std::string::npos);
  EXPECT_GT(child_at, html->find(R"(data-children-of="10")"));
  EXPECT_NE(html->find("+ Create label"), std::string::npos);
  const std::string link = "href=\"" + std::string("/mailbox/") + d.Email + "/" + d.CurrentLabelSlug + "\"";
  EXPECT_NE(html->find(link), std::string::npos) << link;
}

TEST_F(ShellTest, OutboxFollowsTheInboxAndIsHighlightedOnlyItself) {
  auto shell = make();
  ASSERT_TRUE(shell);
  web::Label inbox;
  inbox.ID = 1;
  inbox.Slug = "inbox";
  inbox.Name = "Inbox";
  const std::string highlighted = " bg-blue-50 dark:bg-gray-800 font-medium\">";
  for (std::string current : {"inbox", "outbox"}) {
    SCOPED_TRACE(current);
    AppShellData d;
    d.Email = "alice@example.test";
    d.CurrentLabelSlug = current;
    d.Labels = {inbox};
    auto html = shell->SidebarTreeFragment(d);
    ASSERT_TRUE(html);
    auto inbox_link = html->find(R"(href="/mailbox/alice@example.test/inbox")");
    auto outbox_link = html->find(R"(href="/mailbox/alice@example.test/outbox")");
    ASSERT_NE(inbox_link, std::string::npos);
    ASSERT_NE(outbox_link, std::string::npos);
    EXPECT_LT(inbox_link, outbox_link);
    auto lit = [&](size_t at) { return html->substr(at, html->find('>', at) - at + 1).ends_with(highlighted); };
    EXPECT_EQ(lit(inbox_link), current == "inbox");
    EXPECT_EQ(lit(outbox_link), current == "outbox");
  }
}

}  // namespace
}  // namespace mq::pages
