/*
 * Checks the routes of a freshly built desktop application by passing calls straight to its
 * handler. Some tests compare the router's table (patterns, wrapper tags and linkable flags) with
 * lists written out here; others send requests through the full chain and look at status, body and
 * headers. The fixture builds the application with fake services and a temporary folder and stops
 * it after the test. The last test drives the mailbox dispatcher alone, with a recorder in place
 * of the handlers. Adding a route means updating the ordered list and the route counts too.
 */
#include "auth/token.h"
#include "server/routes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/fixture.h"
#include "support/services.h"

namespace mq::server {
namespace {

using testing::Call;
using testing::FakeServices;
using testing::run;

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = testing::good_config();
    services_ = std::make_shared<FakeServices>();
    auto app = NewDesktop(cfg_, dir_.path(), services_);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
  }
  void TearDown() override {
    // A failed ASSERT in SetUp skips the test body, but TearDown still runs, so the pointer may be
    // null here.
    if (app_) app_->Stop();
  }
  http::Response call(Call c) { return run(app_->Handler, c); }

  // Members are destroyed in reverse order of declaration, so the application goes first and the
  // services, configuration and folder it was built from outlive it. Keep app_ last.
  test::TempDir dir_;
  config::Config cfg_;
  std::shared_ptr<FakeServices> services_;
  std::unique_ptr<App> app_;
};

// A bare address as the cookie value gets past the Auth wrapper in this fixture, as the 405 and
// 400 answers below show. The root redirect is the exception: it reads the address out of a
// generated token, so its case makes one.
const std::pair<std::string, std::string> kSession{"Cookie", "authToken=user@example.com"};

// Two vectors are compared whole, so the order in which the router lists its routes counts as much
// as the patterns and tags. A route that is missing, added, moved or wrapped differently fails the
// test.
TEST_F(RoutesTest, EveryRouteWithItsWrapper) {
  // The second value is the tag stored with the route, which names its wrappers. "Auth+POST" gives
  // them from the outside in: the session is checked first and the method after it, so a GET
  // without a session gets 401 and a GET with one gets 405. A pattern may also start with a
  // method, as the toggle-admin entry does; the router then matches that method alone.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/static/", "none"},
      {"/api/asset-version", "none"},
      {"/login", "none"},
      {"/api/auth/login", "none"},
      {"/api/auth/logout", "none"},
      {"/api/auth/check", "none"},
      {"/setup", "none"},
      {"/api/desktop/mail-config", "none"},
      {"/reauth", "Auth"},
      {"/api/auth/reauth", "Auth"},
      {"/zudirazav/", "Auth"},
      {"/zudirazav-test", "Auth"},
      {"/api/version", "none"},
      {"/", "none"},
      {"/download/", "none"},
      {"/mailbox/", "Auth"},
      {"/api/messages/star", "Auth+POST"},
      {"/api/messages/archive", "Auth+POST"},
      {"/api/messages/delete", "Auth+POST"},
      {"/api/messages/read", "Auth+POST"},
      {"/api/messages/spam", "Auth+POST"},
      {"/api/messages/ham", "Auth+POST"},
      {"/api/messages/bulk/not-spam", "Auth+POST"},
      {"/api/messages/since", "Auth"},
      {"/api/search", "Auth"},
      {"/api/messages/bulk/archive", "Auth+POST"},
      {"/api/messages/bulk/delete", "Auth+POST"},
      {"/api/messages/bulk/read", "Auth+POST"},
      {"/api/messages/bulk/add-label", "Auth+POST"},
      {"/api/messages/bulk/remove-label", "Auth+POST"},
      {"/api/labels", "Auth"},
      {"/api/labels/create", "Auth+POST"},
      {"/api/labels/update", "Auth+POST"},
      {"/api/labels/delete", "Auth+POST"},
      {"/api/sidebar/tree", "Auth"},
      {"/api/labels/counts", "Auth"},
      {"/api/counts", "Auth"},
      {"/api/push/register", "Auth"},
      {"/api/push/register/unregister", "Auth"},
      {"/api/push/scope", "Auth"},
      {"/compose", "Auth"},
      {"/api/compose", "Auth"},
      {"/api/compose/schedule", "Auth"},
      {"/api/compose/scheduled", "Auth"},
      {"/api/compose/scheduled/cancel", "Auth"},
      {"/api/compose/scheduled/reschedule", "Auth"},
      {"/api/messages/get", "Auth"},
      {"/api/invites/get", "Auth"},
      {"/api/invites/rsvp", "Auth"},
      {"/api/mailto-helper/download", "Auth"},
      {"/api/messages/headers", "Auth"},
      {"/api/attachments/", "Auth"},
      {"/api/sync", "Auth"},
      {"/api/sync/status", "Auth"},
      {"/api/sync/start", "Auth"},
      {"/api/events", "Auth"},
      {"/contacts", "Auth"},
      {"/api/contacts/autocomplete", "Auth"},
      {"/api/contacts/get", "Auth"},
      {"/api/contacts/sidebar", "Auth"},
      {"/api/contacts/create", "Auth"},
      {"/api/contacts/update", "Auth"},
      {"/api/contacts/delete", "Auth"},
      {"/api/contacts/labels/create", "Auth"},
      {"/api/contacts/labels/delete", "Auth"},
      {"/api/contacts/labels/add", "Auth"},
      {"/api/contacts/labels/remove", "Auth"},
      {"/chat", "Auth"},
      {"/api/chat/bootstrap", "Auth"},
      {"/api/chat/search", "Auth"},
      {"/api/chat/messages", "Auth"},
      {"/api/chat/messages/send", "Auth"},
      {"/api/chat/read", "Auth"},
      {"/api/chat/typing", "Auth"},
      {"/api/chat/channels", "Auth"},
      {"/api/chat/channels/create", "Auth"},
      {"/api/chat/channels/join", "Auth"},
      {"/api/chat/channels/leave", "Auth"},
      {"/api/chat/channels/invite", "Auth"},
      {"/api/chat/channels/remove", "Auth"},
      {"/api/chat/channels/set-role", "Auth"},
      {"/api/chat/members", "Auth"},
      {"/api/chat/invite-users", "Auth"},
      {"/api/chat/dm/request", "Auth"},
      {"/api/chat/dm/users", "Auth"},
      {"/api/chat/dm/rules", "Auth"},
      {"/api/chat/dm/decide", "Auth"},
      {"/api/chat/upload", "Auth"},
      {"/api/chat/admin/bots", "Auth"},
      {"/api/chat/admin/bots/create", "Auth"},
      {"/api/chat/admin/bots/invite", "Auth"},
      {"/api/chat/admin/bots/uninvite", "Auth"},
      {"/api/chat/admin/bots/rename", "Auth"},
      {"/api/chat/admin/bots/delete", "Auth"},
      {"/api/chat/admin/bots/channels", "Auth"},
      {"/api/chat/bot/send", "APIKey"},
      {"/api/chat/bot/upload", "APIKey"},
      {"/api/chat/bot/register", "APIKey"},
      {"/api/chat/bot/stream", "APIKey"},
      {"/api/chat/bot/events", "APIKey"},
      {"/api/chat/bot/messages", "APIKey"},
      {"/api/chat/attachments/", "Auth"},
      {"/notes", "Auth"},
      {"/api/notes/create", "Auth"},
      {"/api/notes/get", "Auth"},
      {"/api/notes/sheet-preview", "Auth"},
      {"/api/notes/update", "Auth"},
      {"/api/notes/delete", "Auth"},
      {"/api/notes/versions", "Auth"},
      {"/api/notes/restore-version", "Auth"},
      {"/api/notes/shares", "Auth"},
      {"/api/notes/set-shares", "Auth"},
      {"/api/notes/labels/create", "Auth"},
      {"/api/notes/labels/delete", "Auth"},
      {"/api/notes/folders", "Auth"},
      {"/api/notes/folders/create", "Auth"},
      {"/api/notes/folders/rename", "Auth"},
      {"/api/notes/folders/delete", "Auth"},
      {"/api/notes/folders/tree", "Auth"},
      {"/api/notes/folders/move", "Auth"},
      {"/api/notes/folders/delete-tree", "Auth"},
      {"/api/notes/set-folder", "Auth"},
      {"/api/notes/import", "Auth"},
      {"/api/notes/image", "Auth"},
      {"/api/notes/image/", "Auth"},
      {"/files", "Auth"},
      {"/files/view", "Auth"},
      {"/api/files/list", "Auth"},
      {"/api/files/upload", "Auth"},
      {"/api/files/get", "Auth"},
      {"/api/files/download/", "Auth"},
      {"/api/files/create", "Auth"},
      {"/api/files/update", "Auth"},
      {"/api/files/rename", "Auth"},
      {"/api/files/delete", "Auth"},
      {"/api/files/set-folder", "Auth"},
      {"/api/files/convert", "Auth"},
      {"/api/files/shares", "Auth"},
      {"/api/files/set-shares", "Auth"},
      {"/api/files/preview", "Auth"},
      {"/api/files/relay", "Auth"},
      {"/api/files/relay/stream", "Auth"},
      {"/api/files/lease", "Auth"},
      {"/api/files/lease-acquire", "Auth"},
      {"/api/files/lease-release", "Auth"},
      {"/calendar", "Auth"},
      {"/calendar/", "Auth"},
      {"/settings", "Auth"},
      {"/settings/chat", "Auth"},
      {"/settings/calendar", "Auth"},
      {"/settings/notes", "Auth"},
      {"/settings/contacts", "Auth"},
      {"/settings/filters", "Auth"},
      {"/settings/delegates", "Auth"},
      {"/settings/admin", "Auth"},
      {"/settings/chat/admin", "Auth"},
      {"/settings/calendar/admin", "Auth"},
      {"/settings/notes/admin", "Auth"},
      {"/settings/contacts/admin", "Auth"},
      {"POST /api/admin/toggle-admin", "Auth"},
      {"/api/admin/sync-progress", "Auth"},
      {"/api/admin/user-counts", "Auth"},
      {"/api/admin/resync", "Auth"},
      {"/api/admin/export-mailbox", "Auth"},
      {"/api/admin/export-status", "Auth"},
      {"/api/admin/seed-account", "Auth"},
      {"/api/admin/export-download", "Auth"},
      {"/api/admin/seed-upload", "Auth+admin"},
      {"/api/admin/seed-status", "Auth"},
      {"/api/admin/db-config", "Auth"},
      {"/api/admin/db-config/switch", "Auth"},
      {"/api/admin/db-config/migration-status", "Auth"},
      {"/api/admin/cluster", "Auth"},
      {"/filters", "Auth"},
      {"/api/mailbox/mark-all-read", "Auth"},
      {"/api/mailbox/empty-trash", "Auth"},
      {"/api/mailbox/spam-to-trash", "Auth"},
      {"/api/messages/delete-imap", "Auth"},
      {"/api/messages/all-ids", "Auth"},
      {"/api/testing/e2e-seed-count", "Auth"},
      {"/api/testing/purge-e2e-seeds", "Auth"},
      {"/api/saved-searches", "Auth"},
      {"/api/saved-searches/create", "Auth"},
      {"/api/saved-searches/delete", "Auth"},
      {"/api/settings", "Auth"},
      {"/api/filters", "Auth"},
      {"/api/filters/create", "Auth"},
      {"/api/filters/update", "Auth"},
      {"/api/filters/delete", "Auth"},
      {"/api/filters/run-on-inbox", "Auth"},
      {"/api/delegates", "Auth"},
      {"/api/delegates/accounts", "Auth"},
      {"/api/delegates/switch", "Auth"},
      {"/api/api-keys/generate", "Auth"},
      {"/api/api-keys/list", "Auth"},
      {"/api/api-keys/revoke", "Auth"},
      {"/api/v1/calendar/events", "APIKey"},
  };
  // This checks the list above, not the router, so a line lost while editing shows up as a wrong
  // count before the long comparison of both lists. The application without a data folder has one
  // route fewer, and that number is kept in its own test below.
  ASSERT_EQ(want.size(), 197u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : app_->router().routes()) got.emplace_back(r.pattern, r.options.tag);
  EXPECT_EQ(got, want);
}

// The cases tell two kinds of 405 apart. The POST wrapper answers with an Allow header naming
// POST, while handlers that sort out the methods themselves refuse without one; hence the empty
// Allow value for PATCH on /api/delegates and PUT on /api/admin/db-config. A 400 or an "Admin
// access required" answer is also a good sign here: it shows that the request got through routing
// and the session check and was refused by the handler.
TEST_F(RoutesTest, AnswersThroughTheWholeChain) {
  // The root redirect reads the address from a real session token.
  const std::pair<std::string, std::string> rootSession{
      "Cookie", "authToken=" + *auth::GenerateWebToken("user@example.com", 0, cfg_)};
  // Paths are cleaned before a route is chosen: "/static/../api/version" is redirected to
  // "/api/version" instead of reaching the static files, and "//api//version" ends at the same
  // place. A subtree pattern such as "/mailbox/" also answers "/mailbox" with a redirect and
  // carries the query over. A GET on toggle-admin gives 404, not 405, because the pattern takes
  // POST alone and the request falls through to the "/" route, which knows no such page.
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string body;  // "*" = not checked
    std::vector<std::pair<std::string, std::string>> headers;  // value "" = must be absent
  } cases[] = {
      {"version", {"GET", "/api/version"}, 200, "{\"version\":\"1.5.0\"}", {{"Content-Type", "application/json"}}},
      {"version, any method", {"POST", "/api/version"}, 200, "{\"version\":\"1.5.0\"}", {}},
      {"unknown path", {"GET", "/nope"}, 404, "404 page not found\n", {}},
      {"cross-origin write", {"POST", "/api/messages/star", {kSession, {"Origin", "http://evil.example"}}}, 403,
       "{\"error\":\"cross-origin request rejected\"}\n", {}},
      {"POST-only route, GET with session", {"GET", "/api/messages/star", {kSession}}, 405,
       "{\"error\":\"Method not allowed\"}\n", {{"Allow", "POST"}, {"Content-Type", "text/plain; charset=utf-8"}}},
      {"POST-only route, GET without session: Auth first", {"GET", "/api/messages/star"}, 401, "*", {{"Allow", ""}}},
      {"POST-only route, POST", {"POST", "/api/labels/create", {kSession}}, 400,
       "{\"error\":\"Invalid request\"}\n", {{"Content-Type", "text/plain; charset=utf-8"}}},
      {"method pattern, other method reaches the catch-all", {"GET", "/api/admin/toggle-admin", {kSession}}, 404,
       "404 page not found\n", {}},
      {"method pattern", {"POST", "/api/admin/toggle-admin", {kSession}}, 403,
       "{\"error\":\"Admin access required\"}\n", {}},
      {"method dispatcher refuses without Allow", {"PATCH", "/api/delegates", {kSession}}, 405,
       "{\"error\":\"Method not allowed\"}\n", {{"Allow", ""}}},
      {"db-config PUT", {"PUT", "/api/admin/db-config", {kSession}}, 405, "*", {{"Allow", ""}}},
      {"db-config GET reaches the handler", {"GET", "/api/admin/db-config", {kSession}}, 403,
       "{\"error\":\"Admin access required\"}\n", {}},
      {"settings take every method", {"PATCH", "/api/settings", {kSession}}, 400,
       "{\"error\":\"Invalid request\"}\n", {}},
      {"mail-config PUT", {"PUT", "/api/desktop/mail-config"}, 405, "*", {{"Allow", ""}}},
      {"subtree root redirect", {"GET", "/mailbox"}, 301, "*", {{"Location", "/mailbox/"}}},
      {"subtree root redirect keeps the query", {"GET", "/mailbox?x=1&y=2"}, 301, "*",
       {{"Location", "/mailbox/?x=1&y=2"}}},
      {"dot segments", {"GET", "/static/../api/version"}, 301, "*", {{"Location", "/api/version"}}},
      {"double slash", {"GET", "//api//version"}, 301, "*", {{"Location", "/api/version"}}},
      {"calendar root", {"GET", "/calendar/", {kSession}}, 404, "404 page not found\n", {}},
      {"calendar with trailing slash", {"GET", "/calendar/events/", {kSession}}, 404, "*", {}},
      {"calendar events", {"GET", "/calendar/events", {kSession}}, 200, "*",
       {{"Cache-Control", "no-cache, no-store, must-revalidate"}}},
      {"outbox below", {"GET", "/mailbox/a/outbox/x", {kSession}}, 200, "", {}},
      {"bot route without key", {"POST", "/api/chat/bot/send"}, 401, "*", {}},
      {"bot route with key", {"POST", "/api/chat/bot/send", {{"X-API-Key", "good"}}}, 400,
       "{\"error\":\"invalid request\"}\n", {}},
      {"session route without session", {"GET", "/api/labels"}, 401, "*", {}},
      {"root without session", {"GET", "/"}, 303, "*", {{"Location", "/login"}}},
      {"root with session", {"GET", "/", {rootSession}}, 303, "*", {{"Location", "/mailbox/user@example.com/inbox"}}},
      {"asset version", {"GET", "/api/asset-version"}, 200, "{\"version\":\"0123456789abcdef\"}",
       {{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}}},
      {"static file", {"GET", "/static/app.css"}, 200, "body",
       {{"Cache-Control", "public, max-age=86400"}, {"ETag", "\"zq-0123456789abcdef\""}}},
  };
  for (const auto& c : cases) {
    // As the suite's own pages send them.
    Call sent = c.call;
    // Added to a copy, so the table keeps the calls as written. The cross-origin write also gets
    // this header and must still be refused, which shows that a foreign Origin counts even when
    // the fetch metadata says same-origin.
    sent.headers.emplace_back("Sec-Fetch-Site", "same-origin");
    auto res = call(sent);
    EXPECT_EQ(res.status(), c.status) << c.name;
    if (c.body != "*") {
      EXPECT_EQ(res.body(), c.body) << c.name;
    }
    for (const auto& [k, v] : c.headers) {
      // Absence is checked through has(), so a header that is present but blank fails too.
      if (v.empty()) {
        EXPECT_FALSE(res.headers().has(k)) << c.name << ": " << k;
      } else {
        EXPECT_EQ(res.header(k), v) << c.name << ": " << k;
      }
    }
    // Every answer carries the security headers; only handlers with their
    // own caching replace the no-cache default.
    EXPECT_EQ(res.header("Content-Security-Policy"), kContentSecurityPolicy) << c.name;
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(res.header("Referrer-Policy"), "strict-origin-when-cross-origin") << c.name;
    // A browser that receives this header over HTTPS refuses plain HTTP for the host from then on,
    // so its absence is checked for every case, redirects and errors included.
    EXPECT_FALSE(res.headers().has("Strict-Transport-Security")) << c.name;
    std::string target = c.call.target;
    // The test looks at the target as it was sent, not at the cleaned path. The case
    // "/static/../api/version" is therefore left out of this check although a redirect answers it,
    // while "//api//version" is included.
    if (!target.starts_with("/static/") && target != "/api/asset-version") {
      EXPECT_EQ(res.header("Cache-Control"), "no-cache, no-store, must-revalidate") << c.name;
    }
  }
}

// A link on another site (or in a mail) carries the SameSite=Lax session
// cookie: it opens pages, static files, one-shot downloads and the API-key
// routes, and reaches nothing else.
TEST_F(RoutesTest, OnlyLinkableRoutesAnswerAnotherSite) {
  // Listed in the order of the route table, since the patterns are collected in that order and
  // compared as a whole. The last entry is the only one below /api/, and it is guarded by an API
  // key instead of the session cookie. Note that "/calendar" is listed and "/calendar/" is not,
  // because paths below the latter can write.
  const std::vector<std::string> linkable = {
      "/static/", "/login", "/setup", "/reauth", "/zudirazav/", "/zudirazav-test", "/", "/download/",
      "/mailbox/", "/compose", "/contacts", "/chat", "/notes", "/files", "/files/view", "/calendar",
      "/settings", "/settings/chat", "/settings/calendar", "/settings/notes", "/settings/contacts",
      "/settings/filters", "/settings/delegates", "/settings/admin", "/settings/chat/admin",
      "/settings/calendar/admin", "/settings/notes/admin", "/settings/contacts/admin", "/filters",
      "/api/v1/calendar/events",
  };
  std::vector<std::string> got;
  for (const auto& r : app_->router().routes())
    if (r.options.linkable) got.push_back(r.pattern);
  EXPECT_EQ(got, linkable);

  const std::pair<std::string, std::string> key{"X-API-Key", "good"};
  // The flag is the expected outcome for this method and path together, not just a copy of the
  // route's own flag. HEAD counts like GET on a page, but OPTIONS on /contacts is expected to be
  // refused although the route is linkable. "/calendar/x/../delete" must come out the same as
  // "/calendar/delete", so dot segments can't be used to reach a different verdict.
  struct Target {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool linkable;
  } targets[] = {
      {"page", "GET", "/mailbox/user@example.com/inbox", {kSession}, true},
      {"page, HEAD", "HEAD", "/contacts", {kSession}, true},
      {"static file", "GET", "/static/app.css", {}, true},
      {"one-shot download", "GET", "/download/0123456789abcdef", {}, true},
      {"API-key route", "GET", "/api/v1/calendar/events", {key}, true},
      {"API route", "GET", "/api/counts", {kSession}, false},
      {"API route, HEAD", "HEAD", "/api/labels", {kSession}, false},
      {"invitation answer by a link", "GET", "/api/invites/rsvp?id=1&action=accept", {kSession}, false},
      {"asset version", "GET", "/api/asset-version", {}, false},
      {"writing route outside the API", "GET", "/calendar/delete?id=1", {kSession}, false},
      {"writing route behind dot segments", "GET", "/calendar/x/../delete?id=1", {kSession}, false},
      {"page by OPTIONS", "OPTIONS", "/contacts", {kSession}, false},
  };
  for (const auto& t : targets) {
    // Twelve targets with five values make 60 requests. The last value stands for a client that
    // sends no fetch metadata, and the header is then left out instead of being sent blank.
    for (const char* site : {"cross-site", "same-site", "same-origin", "none", ""}) {
      SCOPED_TRACE(std::string(t.name) + ", Sec-Fetch-Site " + site);
      auto headers = t.headers;
      if (*site) headers.emplace_back("Sec-Fetch-Site", site);
      auto res = call({t.method, t.target, headers});
      // "same-site" means another origin under the same registrable domain, for example a
      // neighbouring subdomain, so it is treated like a foreign site. "none" is what browsers send
      // when the user opened the address directly, and it passes like "same-origin".
      const bool other_site = std::string_view(site) == "cross-site" || std::string_view(site) == "same-site";
      // Without fetch metadata a read that carries the session needs an
      // Origin or Referer of this origin; these carry neither.
      const bool session = std::ranges::any_of(t.headers, [](const auto& h) { return h.first == "Cookie"; });
      // Without the header, GET /api/counts with the session cookie is such a read and must be
      // refused. GET /api/asset-version carries no cookie, so it passes, and OPTIONS /contacts is
      // neither GET nor HEAD, so it passes in this round too, although it is refused for the two
      // foreign values.
      const bool bare_read = !*site && session && (std::string_view(t.method) == "GET" || std::string_view(t.method) == "HEAD");
      // A linkable target passes in both situations; the flag outweighs the foreign site as well
      // as the missing metadata.
      if ((other_site || bare_read) && !t.linkable) {
        EXPECT_EQ(res.status(), 403);
        EXPECT_EQ(res.body(), "{\"error\":\"cross-origin request rejected\"}\n");
        // The error text is JSON but goes out as plain text, like the 405 and 400 answers checked
        // further up. Code that picks a parser by Content-Type would not see it as JSON.
        EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      } else {
        // Passed the origin check (the handler may still refuse on its own).
        EXPECT_NE(res.body(), "{\"error\":\"cross-origin request rejected\"}\n") << res.status();
      }
    }
  }
}

TEST_F(RoutesTest, StaticNotModified) {
  const std::string tag = "\"zq-0123456789abcdef\"";
  // If-None-Match may hold a single tag, a list separated by commas, or a star, with spaces around
  // the parts. A leading W/ is ignored in the comparison, so a weak form of the tag matches as
  // well. The last case lacks the closing quote: text that merely begins like the tag must not
  // count as a match, and the whole file is sent.
  struct Case {
    std::string inm;
    bool not_modified;
  } cases[] = {
      {tag, true},
      {"W/" + tag, true},
      {" * ", true},
      {"\"other\", " + tag, true},
      {"\"other\",W/" + tag + " ", true},
      {"\"other\"", false},
      {"\"zq-0123456789abcdef", false},
  };
  for (const auto& c : cases) {
    auto res = call(Call{"GET", "/static/app.css", {{"If-None-Match", c.inm}}});
    EXPECT_EQ(res.status(), c.not_modified ? 304 : 200) << c.inm;
    // Sent with the 304 as well as with the 200, so a client that keeps its stored copy can renew
    // the caching time and the tag for it.
    EXPECT_EQ(res.header("Cache-Control"), "public, max-age=86400") << c.inm;
    EXPECT_EQ(res.header("ETag"), tag) << c.inm;
    if (c.not_modified) {
      // A 304 ends after its headers. A Content-Length here would describe a body that does not
      // follow.
      EXPECT_FALSE(res.headers().has("Content-Length")) << c.inm;
      EXPECT_EQ(res.body(), "") << c.inm;
    }
  }
}

TEST(RoutesNoDataFolderTest, MailConfigFallsToTheCatchAll) {
  auto cfg = testing::good_config();
  auto app = NewDesktop(cfg, "", std::make_shared<FakeServices>());
  ASSERT_TRUE(app);
  // An empty folder argument leaves out the mail-config route, so the 197 routes of the full table
  // become 196. The path is then served by "/", which answers 404, whereas in the full application
  // the same path has a handler that refuses PUT with 405.
  EXPECT_EQ((*app)->router().routes().size(), 196u);
  auto res = run((*app)->Handler, Call{"GET", "/api/desktop/mail-config"});
  EXPECT_EQ(res.status(), 404);
  EXPECT_EQ(res.body(), "404 page not found\n");
  (*app)->Stop();
}

// Records which handler method a dispatcher chose.
struct FakeMail {
  // Points at a string owned by the test, so the result arrives there whether the dispatcher keeps
  // the recorder itself or a copy. The string has to outlive the dispatcher's last call.
  std::string* got;
  void MailboxView(http::Request&, http::Response&) { *got = "MailboxView"; }
  void MessageListFragment(http::Request&, http::Response&) { *got = "MessageListFragment"; }
  void MessageDetail(http::Request&, http::Response&) { *got = "MessageDetail"; }
  void MessageDetailFragment(http::Request&, http::Response&) { *got = "MessageDetailFragment"; }
  void OutboxPage(http::Request&, http::Response&) { *got = "OutboxPage"; }
  void OutboxFragment(http::Request&, http::Response&) { *got = "OutboxFragment"; }
};

TEST(DispatcherTest, Mailbox) {
  std::string got;
  FakeMail m{&got};
  // One object is passed for both parameters, since the recorder has the mailbox methods as well
  // as the outbox methods. The recorded name alone then tells which one was chosen.
  auto h = mailboxDispatcher(m, m);
  // The choice follows the number of parts after "/mailbox/". "a/inbox" has two and gives the
  // list, "a/inbox/42" has three and gives one message, and "a/inbox/" also has three, the last
  // one blank, so it counts as a message too. The name "outbox" in second place is special: with
  // exactly two parts it gives the outbox, and with a third part no method is called at all. The
  // HX-Request header swaps the full page for its fragment.
  struct Case {
    const char* path;
    bool htmx;
    const char* want;
  } cases[] = {
      {"/mailbox/a/inbox", false, "MailboxView"},
      {"/mailbox/a/inbox", true, "MessageListFragment"},
      {"/mailbox/a", false, "MailboxView"},
      {"/mailbox/", false, "MailboxView"},
      {"/mailbox/a/inbox/42", false, "MessageDetail"},
      {"/mailbox/a/inbox/42", true, "MessageDetailFragment"},
      {"/mailbox/a/inbox/", false, "MessageDetail"},  // empty parts count
      {"/mailbox/a/outbox", false, "OutboxPage"},
      {"/mailbox/a/outbox", true, "OutboxFragment"},
      {"/mailbox/a/outbox/x", false, ""},
      {"/mailbox/a/outbox/", true, ""},
  };
  for (const auto& c : cases) {
    // Without this, a path for which nothing is called would still show the name left by the case
    // before it. For "/mailbox/a/outbox/x" the string must stay as it is cleared here.
    got.clear();
    Call call{"GET", c.path};
    if (c.htmx) call.headers.emplace_back("HX-Request", "true");
    auto res = run(h, call);
    EXPECT_EQ(got, c.want) << c.path << (c.htmx ? " (htmx)" : "");
    // The recorder leaves the response untouched, so this shows that the dispatcher sets no error
    // of its own, not even for the outbox paths where it calls nothing.
    EXPECT_EQ(res.status(), 200);
  }
  // Only exactly "true" makes a fragment request.
  got.clear();
  run(h, Call{"GET", "/mailbox/a/inbox", {{"HX-Request", "True"}}});
  EXPECT_EQ(got, "MailboxView");
}

}  // namespace
}  // namespace mq::server
