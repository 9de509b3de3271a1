// The settings endpoints over real HTTP on both engines: the first read
// creates the row, partial updates read back normalised, the chat keys are
// written alone, refusals, and delegation leaving settings to their owner.
#include <gtest/gtest.h>

#include "account_app.h"
#include "accounts/settings.h"
#include "mailweb/settings.h"

namespace mq::mailweb {
namespace {

using testing::AccountApp;

// The tests drive the settings endpoint and pages through the fixture's HTTP helpers as a
// signed-in user, and judge the outcome by the reply, by a later read or by the row count of
// user_settings. read() turns the endpoint's JSON into a value that can be indexed or dumped
// whole, so one comparison shows that no other key moved. defaults() spells out the record of an
// untouched account and so pins key order as well as values. The test of the path parser needs no
// database and runs outside the fixture.
class SettingsHttp : public AccountApp {
 protected:
  // A failed check here does not stop the calling test: a body that does not parse gives a default
  // Value, and the caller's own comparison then fails. q is appended as it stands and must bring
  // its own "?".
  json::Value read(const std::string& tok, const std::string& q = "") {
    auto r = get(tok, "/api/settings" + q);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse_first(r.body);
    return v ? *v : json::Value();
  }
  // Literal text rather than built JSON, so tests compare exact bytes; email is pasted in without
  // escaping. Callers add the newline when comparing with a raw body and leave it off against
  // json::dump.
  std::string defaults(const std::string& email) {
    return R"({"email":")" + email +
           R"(","dark_mode":true,"signature":"","calendar_new_tab":false,"contacts_new_tab":false,)"
           R"("notifications_enabled":true,"chat_sound":"ping","chat_upload_types":"","chat_notify_scope":"all",)"
           R"("sort_order":"desc"})";
  }
};

TEST_P(SettingsHttp, FirstReadCreatesTheRowWithTheDefaults) {
  // Without this the count of 1 further down would not prove that the GET made the row.
  ASSERT_EQ(count("user_settings"), 0);
  auto r = get(tme, "/api/settings");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, defaults(me) + "\n");
  EXPECT_EQ(count("user_settings"), 1);
  // The second read must find the stored row and not insert another.
  EXPECT_EQ(get(tme, "/api/settings").body, defaults(me) + "\n");
  EXPECT_EQ(count("user_settings"), 1);
}

TEST_P(SettingsHttp, UpdatesReadBackNormalised) {
  // The steps share one account and depend on their order: the last posts an empty signature and
  // still expects the "<b>Me</b>" stored by the step before it.
  struct Step {
    std::string body;
    // The key as it reads back, which can differ from the spelling posted: "Calendar_New_Tab" is
    // accepted and changes calendar_new_tab.
    std::string key;
    // An unknown choice falls back to the default instead of being refused, so "ASC" reads back as
    // "desc" and "boom" as "ping". For ".PDF;png,,doc*" the dot goes, case is lowered, ";"
    // separates like a comma, and the empty entry and "doc*" are dropped, leaving "pdf,png"; a
    // lone "*" is kept.
    json::Value want;
    bool json_answer;  // the merged write answers JSON, chat-only writes plain text
  } steps[] = {
      {R"({"sort_order":"asc"})", "sort_order", "asc", true},
      {R"({"sort_order":"ASC"})", "sort_order", "desc", true},
      {R"({"chat_sound":"ding"})", "chat_sound", "ding", false},
      {R"({"chat_sound":"boom"})", "chat_sound", "ping", false},
      {R"({"chat_notify_scope":"dm"})", "chat_notify_scope", "dm", false},
      {R"({"chat_notify_scope":"x"})", "chat_notify_scope", "all", false},
      {R"({"chat_upload_types":".PDF;png,,doc*"})", "chat_upload_types", "pdf,png", false},
      {R"({"chat_upload_types":" * "})", "chat_upload_types", "*", false},
      {R"({"Calendar_New_Tab":true})", "calendar_new_tab", true, true},
      {R"({"notifications_enabled":false})", "notifications_enabled", false, true},
      {R"({"signature":"<b>Me</b>"})", "signature", "<b>Me</b>", true},
      {R"({"signature":""})", "signature", "<b>Me</b>", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    // Read afresh in each step, so that setting the one wanted key gives the whole record expected
    // afterwards, whatever earlier steps stored.
    json::Value before = read(tme);
    auto r = post(tme, "/api/settings", s.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"success\":true}\n");
    // The body is the same JSON text either way, so only the header shows which kind of write
    // answered.
    EXPECT_EQ(r.header("Content-Type"), s.json_answer ? "application/json" : "text/plain; charset=utf-8");
    json::Value after = read(tme);
    EXPECT_EQ(after.at(s.key), s.want);
    // Nothing else moved.
    before[s.key] = s.want;
    EXPECT_EQ(json::dump(after), json::dump(before));
  }
}

TEST_P(SettingsHttp, OneKeyLeavesTheRestAndNoKeyChangesNothing) {
  // Moves every key except dark_mode and calendar_new_tab off its default, so a later write that
  // reset the others would show. The body mixes chat and other keys, and both kinds must be
  // stored.
  ASSERT_EQ(post(tme, "/api/settings",
                 R"({"signature":"sig","sort_order":"asc","chat_sound":"chime","chat_notify_scope":"dm",)"
                 R"("chat_upload_types":"pdf","notifications_enabled":false,"contacts_new_tab":true})")
                .status,
            200);
  json::Value set = read(tme);
  EXPECT_EQ(json::dump(set),
            R"({"email":")" + me +
                R"(","dark_mode":true,"signature":"sig","calendar_new_tab":false,"contacts_new_tab":true,)"
                R"("notifications_enabled":false,"chat_sound":"chime","chat_upload_types":"pdf",)"
                R"("chat_notify_scope":"dm","sort_order":"asc"})");

  // false has to count as a value that was sent, not as a missing key.
  ASSERT_EQ(post(tme, "/api/settings", R"({"dark_mode":false})").status, 200);
  json::Value after = read(tme);
  set["dark_mode"] = false;
  EXPECT_EQ(json::dump(after), json::dump(set));

  // A JSON null is taken like an empty object and an unknown key is ignored; each still answers
  // success.
  for (const char* body : {"{}", "null", R"({"unknown":1})"}) {
    SCOPED_TRACE(body);
    auto r = post(tme, "/api/settings", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"success\":true}\n");
    EXPECT_EQ(json::dump(read(tme)), json::dump(set));
  }
}

TEST_P(SettingsHttp, UnreadableBodiesAreRefused) {
  // A single value of the wrong type refuses the whole body, just like text that is not JSON or an
  // array at the top.
  for (const char* body : {"", "not json", "[]", R"({"dark_mode":"yes"})", R"({"chat_sound":1})",
                           R"({"signature":{}})"}) {
    SCOPED_TRACE(body);
    auto r = post(tme, "/api/settings", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, err("Invalid request"));
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Counted in the table because a GET would create the row itself; zero shows that a refused body
  // does not get as far as creating it.
  EXPECT_EQ(count("user_settings"), 0);
}

TEST_P(SettingsHttp, AFailedWriteKeepsTheEarlierOnes) {
  // The merged write fails on a signature the column cannot take; the chat
  // sound before it stays written.
  if (!is_sqlite()) GTEST_SKIP() << "needs a write that fails only after the chat keys";
  // Creates the row first, since the trigger fires only on updates of an existing one.
  read(tme);
  // SQLite fires this for an UPDATE that names signature among its set columns, so the chat sound
  // can be stored only by a statement that leaves signature out.
  ASSERT_TRUE(pool().exec("CREATE TRIGGER no_sig BEFORE UPDATE OF signature ON user_settings "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = post(tme, "/api/settings", R"({"chat_sound":"pop","signature":"new"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, err("Failed to update"));
  // A 500 from this endpoint therefore does not mean that nothing changed: the two writes do not
  // share a transaction.
  json::Value after = read(tme);
  EXPECT_EQ(after.at("chat_sound"), "pop");
  EXPECT_EQ(after.at("signature"), "");
}

TEST_P(SettingsHttp, ADelegatedMailboxUsesTheSignedInUsersOwnSettings) {
  grant(boss, me, R"(["read","edit","send"])");
  const std::string q = "?email=" + boss;
  // The email parameter names boss, yet the record that comes back is the caller's own.
  ASSERT_EQ(read(tme, q).at("email"), me);
  auto r = post(tme, "/api/settings" + q, R"({"sort_order":"asc","chat_sound":"pop"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read(tme).at("sort_order"), "asc");
  EXPECT_EQ(read(tme).at("chat_sound"), "pop");
  // The untouched defaults show that neither the merged nor the chat write reached boss.
  EXPECT_EQ(json::dump(read(tboss)), defaults(boss));
}

// Only the four app segments give a scope, and the back link is then "/" plus that scope; other
// pages such as filters and delegates get two empty strings.
TEST(SettingsApp, ScopeAndBackLinkFromThePath) {
  struct Case {
    const char* path;
    const char* scope;
    const char* back;
  } cases[] = {
      {"/settings", "", ""},
      {"/settings/filters", "", ""},
      {"/settings/chat", "chat", "/chat"},
      {"/settings/calendar", "calendar", "/calendar"},
      {"/settings/notes", "notes", "/notes"},
      {"/settings/contacts", "contacts", "/contacts"},
      {"/settings/delegates", "", ""},
  };
  for (const auto& c : cases) {
    auto app = parseSettingsApp(c.path);
    EXPECT_EQ(app.Scope, c.scope) << c.path;
    EXPECT_EQ(app.BackURL, c.back) << c.path;
  }
}

TEST_P(SettingsHttp, PagesShowTheirAppsSections) {
  struct Case {
    std::string path;
    std::string back;  // "" = no back link
    std::vector<std::string> headings;
  } cases[] = {
      {"/settings", "", {"General", "Email Signature", "API Keys", "Mailto Links", "Keyboard Shortcuts"}},
      {"/settings/filters", "", {"General", "Email Signature", "API Keys", "Mailto Links", "Keyboard Shortcuts"}},
      {"/settings/chat", "Chat", {"Notifications", "Attachments"}},
      {"/settings/calendar", "Calendar", {"General"}},
      {"/settings/notes", "Notes", {"General"}},
      {"/settings/contacts", "Contacts", {"General"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(tme, c.path);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    // The page's own content, up to its script.
    const size_t start = r.body.find("id=\"settings-page\"");
    ASSERT_NE(start, std::string::npos);
    // The version in the script address is part of the search text, so raising it in the page
    // means raising it here too.
    const size_t end = r.body.find("<script src=\"/static/js/settings.js?v=21\"", start);
    ASSERT_NE(end, std::string::npos);
    const std::string html = r.body.substr(start, end - start);
    EXPECT_NE(html.find(">Settings</h1>"), std::string::npos);
    std::vector<std::string> seen;
    // Skips the tag's attributes up to ">" and keeps the text before "</h2>", so a heading tag
    // with a class still yields just "General". The list keeps page order, which the comparison
    // checks as well.
    for (size_t at = html.find("<h2"); at != std::string::npos; at = html.find("<h2", at + 1)) {
      size_t open = html.find('>', at) + 1;
      seen.push_back(html.substr(open, html.find("</h2>", open) - open));
    }
    EXPECT_EQ(seen, c.headings);
    const bool back = html.find("id=\"settings-back\"") != std::string::npos;
    EXPECT_EQ(back, !c.back.empty());
    if (back) {
      EXPECT_NE(html.find("&larr; Back to " + c.back + "</a>"), std::string::npos);
    }
  }
}

// The controls start from the stored record; the signature reaches the
// editor only sanitised, inside a script global that cannot end its script.
TEST_P(SettingsHttp, PagePresetsControlsAndSanitisesTheSignature) {
  // The signature mixes markup that should survive with an event handler, a stray closing script
  // tag and a whole script element.
  ASSERT_EQ(post(tme, "/api/settings",
                 R"({"calendar_new_tab":true,"signature":"<b>Me</b><img src=x onerror=alert(1)></script><script>x()</script>"})")
                .status,
            200);
  ASSERT_EQ(post(tme, "/api/settings", R"({"chat_sound":"chime","chat_upload_types":"pdf,png"})").status, 200);
  auto mail = get(tme, "/settings");
  ASSERT_EQ(mail.status, 200);
  // Matched up to the closing ">", so a checked box and an unchecked one cannot be confused; the
  // contacts box is the unchecked counterpart.
  EXPECT_NE(mail.body.find(R"(id="setting-calendar-new-tab" type="checkbox" class="mt-1" checked>)"), std::string::npos);
  EXPECT_NE(mail.body.find(R"(id="setting-contacts-new-tab" type="checkbox" class="mt-1">)"), std::string::npos);
  const size_t sig = mail.body.find("window.__mailquillSignature = ");
  ASSERT_NE(sig, std::string::npos);
  // The search stops at the newline, so the checks below see only the assignment and not other
  // scripts on the page.
  const std::string line = mail.body.substr(sig, mail.body.find('\n', sig) - sig);
  EXPECT_NE(line.find(R"(\u003cb\u003eMe\u003c/b\u003e)"), std::string::npos) << line;
  EXPECT_EQ(line.find("onerror"), std::string::npos) << line;
  EXPECT_EQ(line.find("x()"), std::string::npos) << line;
  // "</script>" is 9 characters long, so a first match at size() - 9 means the line's own closing
  // tag is the only one and none came from the signature.
  EXPECT_EQ(line.find("</script>"), line.size() - 9) << line;

  auto chat = get(tme, "/settings/chat");
  ASSERT_EQ(chat.status, 200);
  EXPECT_NE(chat.body.find(R"(<option value="chime" selected>Chime</option>)"), std::string::npos);
  EXPECT_NE(chat.body.find(R"(id="setting-chat-upload-types" type="text" value="pdf,png")"), std::string::npos);
  // The chat page has no signature editor section, so the global must be absent there.
  EXPECT_EQ(chat.body.find("__mailquillSignature"), std::string::npos);
}

MQ_DB_ENGINES(SettingsHttp);

}  // namespace
}  // namespace mq::mailweb
