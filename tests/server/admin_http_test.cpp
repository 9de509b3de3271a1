// The administrator page and endpoints, mailbox exports and one-shot
// download links through real HTTP: the whole application on both engines,
// two users signed in against Dovecot (the first is the administrator), the
// notice mail sent to the SMTP recorder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "accounts/users.h"
#include "backups/backups.h"
#include "core/log.h"
#include "core/zone.h"
#include "db/switch.h"
#include "mailexport/mailexport.h"
#include "server/admin.h"
#include "server/live_app.h"
#include "sync/progress.h"

namespace mq::server {
namespace {

using Clock_ = std::chrono::steady_clock;

// The text goes into the JSON unescaped, so it must hold no quote or backslash. The closing
// newline is part of the expected body, because the tests compare whole bodies byte for byte.
std::string errBody(std::string_view text) { return std::string(R"({"error":")") + std::string(text) + "\"}\n"; }

// Waits (without a fixed sleep) until `pred` holds or 60 seconds pass.
template <class F>
bool eventually(F pred) {
  // The deadline runs on the steady clock, so the fake clocks the tests install neither stretch
  // nor shorten it.
  auto until = Clock_::now() + std::chrono::seconds(60);
  while (Clock_::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline: a condition that came true during the final 20 ms sleep
  // still counts. The predicate may run many times, so it has to bear being repeated.
  return pred();
}

// Decodes one byte at a time. An "=" before a line end is a soft break and vanishes with it;
// otherwise the next two characters are read as hex, so "=E2=80=94" becomes the three UTF-8 bytes
// of an em dash. With fewer than two characters left, the "=" alone is dropped and the rest is
// copied. Non-hex digits make std::stoi throw.
std::string qpDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out += s[i];
      continue;
    }
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') {
      i += 2;
    } else if (i + 1 < s.size() && s[i + 1] == '\n') {
      i += 1;
    } else if (i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// The plain-text part of a recorded message (quoted-printable decoded,
// CR LF as LF).
std::string textPart(const std::string& eml) {
  // Takes the first text/plain part: its body starts after the blank line that ends the part's
  // headers and stops before the next line that begins with "--". The cut is made on the raw
  // message, before decoding, so decoded text cannot be taken for a boundary. A message without
  // such a part gives an empty string.
  auto at = eml.find("Content-Type: text/plain");
  if (at == std::string::npos) return "";
  auto start = eml.find("\r\n\r\n", at);
  auto end = eml.find("\r\n--", start + 4);
  // The 4 skips the CR LF CR LF itself. If no boundary follows, the length is larger than what is
  // left and substr takes everything to the end.
  std::string body = qpDecode(eml.substr(start + 4, end - start - 4));
  std::string lf;
  for (size_t i = 0; i < body.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays in the text.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    lf += body[i];
  }
  return lf;
}

// Fixture for the tests that need the whole application. The count cache, the attempt limiter and
// the set of running exports are reached through free functions and outlive a single test, so the
// set-up and the tear-down put their clocks and loader into a known state.
class AdminHTTP : public testing::LiveApp {
 protected:
  void SetUp() override {
    // Export files go to a folder of the test.
    ::setenv("EXPORTS_DIR", (scratch / "exports").c_str(), 1);
    // The base set-up comes after the environment change, so the export folder is already in place
    // when the application starts.
    LiveApp::SetUp();
    // A fatal assertion inside the base set-up only leaves that function. Without this check the
    // lines below would go on to use an IMAP server that may not be there.
    if (HasFatalFailure()) return;
    alice = imap->user1;
    bob = imap->user2;
    // The order of the two sign-ins matters: the tests rely on alice being the administrator and
    // bob an ordinary user.
    ta = sign_in(alice, imap->password1);  // the first sign-in: administrator
    tb = sign_in(bob, imap->password2);
    ASSERT_FALSE(ta.empty() || tb.empty());
    // The limiter's time stands still unless a test moves it, so a slow run cannot let failures
    // drop out of the window by themselves.
    limiterClock = std::make_shared<FakeClock>(Time::from_unix(1'800'000'000));
    downloadAttemptLimiter().set_clock(limiterClock);
  }
  void TearDown() override {
    // Background exports and syncs end before the database goes away.
    if (app) app->Stop();
    // The loaders set by the tests capture local variables of the test body by reference, and
    // those are gone by now. Dropping the loader here keeps a later test from calling into them.
    messageCounts().set_loader(nullptr);
    messageCounts().set_clock(nullptr);
    downloadAttemptLimiter().set_clock(nullptr);
    LiveApp::TearDown();
  }

  // A body that is not JSON is recorded as a failure, but the test goes on with a default value,
  // so the checks that follow may fail as well.
  json::Value parsed(const mq::test::RawResponse& r) {
    auto v = json::parse_first(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }
  // Starts an export of `email` and waits for its row to end.
  backups::Backup exportAndWait(const std::string& email) {
    // The request only starts the job and answers with the id of its row; the outcome is found by
    // polling that row.
    auto r = as(ta, "POST", "/api/admin/export-mailbox?email=" + email);
    EXPECT_EQ(r.status, 200) << r.body;
    int64_t id = parsed(r).value("backupId", int64_t{0});
    std::optional<backups::Backup> row;
    EXPECT_TRUE(eventually([&] {
      auto b = backups::GetBackupByID(id);
      // The row is copied only in one of its two end states, so the caller never sees a
      // half-finished export. A failed read just means another try.
      if (b && *b && ((*b)->Status == "completed" || (*b)->Status == "failed")) row = **b;
      return row.has_value();
    }));
    // The user's guard is released when the job ends, just after the row.
    EXPECT_TRUE(eventually([&] { return !runningExports().contains(email); }));
    // After a timeout the caller gets a default row, with the failure already recorded. Callers
    // therefore check the Status before they use the path or the size.
    return row.value_or(backups::Backup{});
  }
  // A completed export row of alice pointing at `path`, with a link token.
  std::pair<int64_t, std::string> completedRow(const std::string& path, int64_t size,
                                               std::optional<Time> tokenMadeAt = std::nullopt) {
    // Walks the row through the same states as a real export, created, running, completed, without
    // running one. The file at `path` is not made here: a test writes it first, or leaves it out
    // to act as a deleted file.
    auto id = backups::CreateBackup(alice, "archive");
    EXPECT_TRUE(id);
    EXPECT_TRUE(backups::SetBackupRunning(*id));
    // The message count and the checksum are made up. The checksum does not match the file, and
    // the downloads that use this row are served all the same.
    EXPECT_TRUE(backups::CompleteBackup(*id, 3, path, size, std::string(64, 'a')));
    // The link's 24 hours count from this clock. A `tokenMadeAt` of 24 hours and one second ago
    // therefore gives a link that ran out one second ago.
    FakeClock at(tokenMadeAt.value_or(system_clock()->now()));
    auto tok = backups::CreateDownloadToken(*id, alice, std::chrono::hours(24), at);
    EXPECT_TRUE(tok);
    return {*id, tok ? tok->Token : ""};
  }

  // The addresses of the two users and what their sign-ins returned; `as(ta, ...)` sends a request
  // as alice, `as(tb, ...)` as bob.
  std::string alice, bob, ta, tb;
  std::shared_ptr<FakeClock> limiterClock;
  mq::test::TempDir scratch;
};

// ---- access ----

TEST_P(AdminHTTP, NonAdministratorIsSentBackOrRefusedEverywhere) {
  // Each admin page with the place a non-administrator is sent: the settings section it belongs
  // to.
  const std::pair<const char*, const char*> pages[] = {
      {"/settings/admin", "/settings"},
      {"/settings/chat/admin", "/settings/chat"},
      {"/settings/calendar/admin", "/settings/calendar"},
      {"/settings/notes/admin", "/settings/notes"},
      {"/settings/contacts/admin", "/settings/contacts"},
  };
  for (const auto& [path, back] : pages) {
    auto r = as(tb, "GET", path);
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.header("Location"), back) << path;
  }
  const std::pair<const char*, const char*> endpoints[] = {
      {"POST", "/api/admin/toggle-admin?email=x@y.test"},
      {"GET", "/api/admin/user-counts"},
      {"GET", "/api/admin/sync-progress?email=x@y.test"},
      {"POST", "/api/admin/resync?email=x@y.test"},
      {"POST", "/api/admin/export-mailbox?email=x@y.test"},
      {"GET", "/api/admin/export-status"},
      {"GET", "/api/admin/export-download?backupId=1"},
  };
  for (const auto& [method, target] : endpoints) {
    auto r = as(tb, method, target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, errBody("Admin access required")) << target;
  }
  // The refused export request left no row behind.
  EXPECT_EQ(count("backups"), 0);
}

TEST_P(AdminHTTP, PageEmbedsUserRowsAndSelf) {
  // The worst case for a name inside a script element: it holds the closing tag itself, another
  // tag and an ampersand.
  ASSERT_TRUE(pool().exec("UPDATE users SET display_name = ? WHERE email = ?", {"</script><b>&", bob}));
  auto r = as(ta, "GET", "/settings/calendar/admin");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("href=\"/settings/calendar\""), std::string::npos);
  EXPECT_NE(r.body.find("data-self=\"" + alice + "\""), std::string::npos);
  auto open = r.body.find("<script type=\"application/json\" id=\"admin-users-data\">");
  ASSERT_NE(open, std::string::npos);
  auto start = r.body.find('>', open) + 1;
  // The data ends at the first closing tag after the opening one. A name written without escaping
  // would end it early, and the JSON parse below would then fail.
  std::string data = r.body.substr(start, r.body.find("</script>", start) - start);
  // The display name cannot end the script element.
  EXPECT_EQ(data.find('<'), std::string::npos) << data;
  auto rows = json::parse_first(data);
  ASSERT_TRUE(rows && rows->is_array() && rows->size() == 2) << data;
  for (const auto& row : *rows) {
    // For alice the whole object is compared, so an extra or missing key fails too. Her expected
    // name is the part of her address before the "@".
    if (row["email"] == alice) {
      EXPECT_EQ(row, json::parse_first(R"({"email":")" + alice + R"(","name":")" + alice.substr(0, alice.find('@')) +
                                       R"(","isAdmin":true})")
                         .value());
    } else {
      EXPECT_EQ(row["email"], bob);
      // Once parsed, the name is back character for character: the escaping changes how it is
      // written in the page, not its value.
      EXPECT_EQ(row["name"], "</script><b>&");
      EXPECT_EQ(row["isAdmin"], false);
    }
  }
}

// ---- toggle-admin ----

TEST_P(AdminHTTP, ToggleAdmin) {
  // Reads the user afresh on each call. A failed read or an unknown user counts as not an
  // administrator.
  auto isAdmin = [](const std::string& e) {
    auto u = accounts::GetUser(e);
    return u && *u && (*u)->IsAdmin;
  };
  struct Case {
    const char* method;
    std::string query;
    int status;
    std::string body;
  };
  // An unknown address is no error here: the answer is the same success as for a real change. The
  // caller's own address is refused, so an administrator cannot remove their own rights.
  const Case cases[] = {
      {"POST", "", 400, errBody("Email required")},
      {"POST", "?email=" + alice, 400, errBody("Cannot modify your own admin status")},
      {"POST", "?email=nobody%40nowhere.test", 200, R"({"success":true})"},
  };
  for (const auto& c : cases) {
    auto r = as(ta, c.method, "/api/admin/toggle-admin" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_TRUE(isAdmin(alice));
  // A GET is not the toggle route: it changes nothing.
  auto get = as(ta, "GET", "/api/admin/toggle-admin?email=" + bob);
  // What a GET answers is left open; the test only rules out the success body and then looks at
  // the stored flag.
  EXPECT_NE(get.body, R"({"success":true})");
  EXPECT_FALSE(isAdmin(bob));

  auto flip = as(ta, "POST", "/api/admin/toggle-admin?email=" + bob);
  EXPECT_EQ(flip.status, 200);
  EXPECT_EQ(flip.header("Content-Type"), "application/json");
  EXPECT_TRUE(isAdmin(bob));
  // The endpoint flips the flag and takes no wanted value, so the same request sent twice ends
  // where it began.
  EXPECT_EQ(as(ta, "POST", "/api/admin/toggle-admin?email=" + bob).status, 200);
  EXPECT_FALSE(isAdmin(bob));
}

// ---- user counts ----

TEST_P(AdminHTTP, UserCountsAreLoadedOnceAndCachedForAMinute) {
  auto clock = std::make_shared<FakeClock>(Time::from_unix(1'800'000'000));
  messageCounts().set_clock(clock);
  std::atomic<int> loads{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Runs on a request thread and holds the first load open until `release` is set, which gives a
  // second request time to arrive. The wait lets go of `mu`, so the test can take it to set the
  // flag.
  messageCounts().set_loader([&]() -> Result<std::map<std::string, int64_t>> {
    ++loads;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    // Only bob has an entry. Users missing from the map must still be listed, with a count of 0.
    return std::map<std::string, int64_t>{{bob, 7}};
  });
  auto first = std::async(std::launch::async, [&] { return as(ta, "GET", "/api/admin/user-counts"); });
  ASSERT_TRUE(eventually([&] { return loads.load() == 1; }));
  auto second = std::async(std::launch::async, [&] { return as(ta, "GET", "/api/admin/user-counts"); });
  // The load is let go only once the second request is known to be waiting on it. Released
  // earlier, that request could find a filled cache, and the test would no longer show that two
  // requests share one load.
  ASSERT_TRUE(eventually([&] { return messageCounts().waiting() == 1; }));
  {
    // The flag changes under the mutex, so the loader cannot test it, miss the notification and
    // then sleep on.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto a = first.get(), b = second.get();
  json::Value wantRows = json::Value::array();
  auto all = accounts::GetAllUsers();
  ASSERT_TRUE(all);
  for (const auto& u : *all) {
    json::Value row = json::Value::object();
    row["email"] = u.Email;
    row["msgCount"] = u.Email == bob ? 7 : 0;
    wantRows.push_back(row);
  }
  const std::string want = json::dump(wantRows) + "\n";
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, want);
  EXPECT_EQ(b.body, want);
  EXPECT_EQ(loads.load(), 1);

  // 59 seconds after the load the counts still come from the cache. Two more seconds make 61, past
  // the minute, and the next request loads again; `release` is still true, so that load does not
  // block.
  clock->set(clock->now().add(std::chrono::seconds(59)));
  EXPECT_EQ(as(ta, "GET", "/api/admin/user-counts").body, want);
  EXPECT_EQ(loads.load(), 1);
  clock->set(clock->now().add(std::chrono::seconds(2)));
  EXPECT_EQ(as(ta, "GET", "/api/admin/user-counts").status, 200);
  EXPECT_EQ(loads.load(), 2);
}

TEST_P(AdminHTTP, FailedCountQueryFailsTheWaiterToo) {
  std::atomic<int> loads{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  messageCounts().set_loader([&]() -> Result<std::map<std::string, int64_t>> {
    ++loads;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    // The error is returned only after the gate opens, so the second request is already waiting
    // when the load fails.
    return fail("count exploded");
  });
  auto first = std::async(std::launch::async, [&] { return as(ta, "GET", "/api/admin/user-counts"); });
  ASSERT_TRUE(eventually([&] { return loads.load() == 1; }));
  auto second = std::async(std::launch::async, [&] { return as(ta, "GET", "/api/admin/user-counts"); });
  ASSERT_TRUE(eventually([&] { return messageCounts().waiting() == 1; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto a = first.get(), b = second.get();
  EXPECT_EQ(a.status, 500);
  // The request that ran the load reports the loader's own error. The one that waited gets a fixed
  // text, and the single load below shows that it did not try again for itself.
  EXPECT_EQ(a.body, errBody("count exploded"));
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, errBody("message counts unavailable"));
  EXPECT_EQ(loads.load(), 1);
}

TEST_P(AdminHTTP, UserCountsFromTheDatabase) {
  const std::string counted = "counted@admin.test";
  ASSERT_TRUE(add_user(counted));
  for (const char* subject : {"a", "b"}) {
    // No loader is set in this test, so the counts come from these two rows through the real query
    // on the engine under test.
    ASSERT_TRUE(pool().exec("INSERT INTO messages (email, subject) VALUES (?, ?)", {counted, subject}));
  }
  messageCounts().set_clock(nullptr);  // an empty cache
  auto r = as(ta, "GET", "/api/admin/user-counts");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto v = parsed(r);
  // The three are alice, bob and the user added above; both signed-in users are listed whatever
  // their counts.
  ASSERT_EQ(v.size(), 3u) << r.body;
  // In user order (creation time): the user added last comes last.
  EXPECT_EQ(v[2], json::parse_first(R"({"email":"counted@admin.test","msgCount":2})").value());
}

// The list behind the page and the counts reads three columns only; it must
// give what the full user read gives, in the same order.
TEST_P(AdminHTTP, AdminUserListMatchesTheFullUserRead) {
  // A NULL display name has to read the same through both paths.
  ASSERT_TRUE(pool().exec("INSERT INTO users (email, display_name, is_admin) VALUES (?, NULL, 1)", {"z@admin.test"}));
  // Inserted last but with a creation time in 2001, so this user comes first only if the list is
  // ordered by creation time and not by insertion.
  ASSERT_TRUE(pool().exec("INSERT INTO users (email, display_name, is_admin, created_at) VALUES (?, ?, 0, ?)",
                          {"early@admin.test", "Early", Time::from_unix(1'000'000'000)}));
  auto full = accounts::GetAllUsers();
  auto list = listAdminUsers();
  ASSERT_TRUE(full && list);
  ASSERT_EQ(list->size(), full->size());
  for (size_t i = 0; i < full->size(); ++i) {
    EXPECT_EQ((*list)[i].Email, (*full)[i].Email) << i;
    EXPECT_EQ((*list)[i].Name, (*full)[i].DisplayName) << i;
    EXPECT_EQ((*list)[i].IsAdmin, (*full)[i].IsAdmin) << i;
  }
  EXPECT_EQ(list->front().Email, "early@admin.test");
}

// ---- sync progress and resync (Dovecot) ----

TEST_P(AdminHTTP, SyncProgressAndResync) {
  const std::string idle = "never-synced@admin.test";
  ASSERT_TRUE(add_user(idle));
  // The address is sent with a leading space and in mixed case. The answer names the stored user,
  // so the endpoint trims and lowercases what it gets.
  auto before = parsed(as(ta, "GET", "/api/admin/sync-progress?email=%20" + std::string("NEVER-synced@admin.test")));
  EXPECT_EQ(before["email"], idle);
  // A user with no sync on record has no "progress" key at all, while the other three keys are
  // present even then.
  EXPECT_FALSE(before.contains("progress"));
  EXPECT_TRUE(before.contains("folders"));
  EXPECT_TRUE(before.contains("labels"));
  EXPECT_TRUE(before.contains("syncState"));
  EXPECT_EQ(as(ta, "GET", "/api/admin/sync-progress").body, errBody("email required"));

  // bob's sign-in sync may still run; once it ended a resync starts another.
  ASSERT_TRUE(eventually([&] { return !sync::Progress().IsActive(bob); }));
  auto started = as(ta, "POST", "/api/admin/resync?email=" + bob);
  EXPECT_EQ(started.body, R"({"status":"syncing","email":")" + bob + "\"}\n");
  ASSERT_TRUE(eventually([&] {
    auto snap = sync::Progress().Snapshot(bob);
    return snap && !snap->Active;
  }));
  auto after = parsed(as(ta, "GET", "/api/admin/sync-progress?email=" + bob));
  ASSERT_TRUE(after.contains("progress")) << after.dump();
  EXPECT_EQ(after["progress"]["phase"], "done") << after.dump();
  ASSERT_TRUE(after["folders"].is_array());
  EXPECT_TRUE(after["syncState"].is_array());

  // While a sync of the user runs, a resync starts nothing.
  sync::Progress().Start(bob);
  EXPECT_EQ(as(ta, "POST", "/api/admin/resync?email=" + bob).body,
            R"({"status":"already_syncing","email":")" + bob + "\"}\n");
  sync::Progress().Finish(bob, std::nullopt);

  EXPECT_EQ(as(ta, "POST", "/api/admin/resync?email=ghost@admin.test").body, errBody("user not found"));
  EXPECT_EQ(as(ta, "POST", "/api/admin/resync?email=ghost@admin.test").status, 404);
}

// ---- exports ----

TEST_P(AdminHTTP, ExportRunsMailsAOneShotLinkAndServesTheFile) {
  auto smtp = mq::test::smtp();
  ASSERT_TRUE(smtp);
  // The mail settings are changed in the running application, before the export is requested, so
  // the notice goes to the recorder.
  auto servers = cfg.GetMailServers();
  servers.SMTPHost = smtp->host;
  servers.SMTPPort = smtp->port;
  servers.SMTPTLS = false;
  cfg.SetMailServers(servers);
  // An origin of this test alone, to find its mail among the recorder's.
  cfg.Origin = "http://admin-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()) + ".test/";
  // A sign-in sync still at work could change alice's mailbox while the export reads it.
  ASSERT_TRUE(eventually([&] { return !sync::Progress().IsActive(alice); }));

  std::vector<std::string> lines;
  // Log lines can come from several threads at once, hence the mutex around the shared list. The
  // sink writes to a local variable, so it is taken down below before the list is searched.
  log::set_sink([&](std::string_view l) {
    static std::mutex m;
    std::lock_guard g(m);
    lines.emplace_back(l);
  });
  auto b = exportAndWait(alice);
  ASSERT_EQ(b.Status, "completed") << b.Error;
  // Finding the prefix at position 0 means the file name starts with it: the address made fit for
  // a file name, then a dash.
  EXPECT_EQ(std::filesystem::path(b.FilePath).filename().string().rfind(mailexport::SanitizeFilename(alice) + "-", 0), 0u);
  auto sha = mailexport::sha256File(b.FilePath);
  ASSERT_TRUE(sha);
  EXPECT_EQ(*sha, b.SHA256);
  struct stat st {};
  ASSERT_EQ(::stat(b.FilePath.c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter its folder (0700
  // below), since it holds a whole mailbox.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, b.FileSize);
  EXPECT_EQ(std::filesystem::path(b.FilePath).parent_path(), scratch / "exports");
  ASSERT_EQ(::stat((scratch / "exports").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The notice mail.
  std::string eml;
  // The spool may hold mail from other tests, and the notice may arrive after the row has
  // completed, so the folder is searched again until this test's origin turns up.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(smtp->spool)) {
      if (e.path().extension() != ".eml") continue;
      std::string text = mq::test::read_file(e.path());
      // The search runs on the decoded text: quoted-printable may break a long link across lines,
      // and the raw message would then not contain it in one piece.
      if (textPart(text).find(cfg.Origin.substr(0, cfg.Origin.size() - 1) + "/download/") != std::string::npos) {
        eml = text;
        return true;
      }
    }
    return false;
  }));
  EXPECT_NE(eml.find("Subject: Your mailbox download is ready"), std::string::npos);
  EXPECT_NE(eml.find("From: <" + alice + ">\r\n"), std::string::npos);
  EXPECT_NE(eml.find("\r\nTo: " + alice + "\r\n"), std::string::npos);
  std::string body = textPart(eml);
  // The 10 is the length of "/download/"; the 48 characters after it are the token.
  auto at = body.find("/download/") + 10;
  std::string token = body.substr(at, 48);
  auto dl = backups::GetDownloadByToken(token);
  ASSERT_TRUE(dl && *dl);
  const std::string link = cfg.Origin.substr(0, cfg.Origin.size() - 1) + "/download/" + token;
  // The whole text is compared, so any change of wording in the mail has to be made here too. The
  // expiry comes from the stored link and not from the current time, which keeps the comparison
  // exact.
  const std::string want = "Your mailbox export is ready.\n\nMessages: " + std::to_string(b.MessageCount) +
                           "\nSize: " + exportSizeText(b.FileSize) + "\n\nDownload (valid until " +
                           exportExpiryText((*dl)->second.ExpiresAt, machine_zone()) + "):\n" + link +
                           "\n\nThis file contains your messages, labels and folder structure. It can be used to "
                           "seed a new MailQuill account.\n\u2014 MailQuill";
  EXPECT_EQ(body, want);
  EXPECT_NE(eml.find("Content-Type: text/html"), std::string::npos);

  // The admin's direct download, in full and by range.
  auto full = as(ta, "GET", "/api/admin/export-download?backupId=" + std::to_string(b.ID));
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.header("Content-Type"), "application/vnd.sqlite3");
  EXPECT_EQ(full.header("Content-Disposition"),
            "attachment; filename=\"" + std::filesystem::path(b.FilePath).filename().string() + "\"");
  EXPECT_EQ(full.body, mq::test::read_file(b.FilePath));
  // Both ends of a range are included, so 0-15 asks for 16 bytes: the 15 characters "SQLite format
  // 3" and the zero byte that ends the SQLite header string. The zero byte is added separately
  // because a literal would stop at it.
  auto part = as(ta, "GET", "/api/admin/export-download?backupId=" + std::to_string(b.ID), {}, {{"Range", "bytes=0-15"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "SQLite format 3" + std::string(1, '\0'));

  // The link: a HEAD leaves it usable, the first GET spends it.
  auto head = call("HEAD", "/download/" + token);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(b.FileSize));
  auto got = call("GET", "/download/" + token);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, full.body);
  auto again = call("GET", "/download/" + token);
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.body, "This download link has already been used. Ask your admin to generate a new export.");

  // The status list, newest first.
  auto status = parsed(as(ta, "GET", "/api/admin/export-status?email=" + alice));
  EXPECT_EQ(status["email"], alice);
  ASSERT_EQ(status["exports"].size(), 1u);
  EXPECT_EQ(status["exports"][0]["status"], "completed");
  EXPECT_EQ(status["exports"][0]["sha256"], b.SHA256);
  auto none = parsed(as(ta, "GET", "/api/admin/export-status?email=" + bob));
  EXPECT_EQ(none["exports"], json::Value::array());
  log::set_sink(nullptr);
  auto logged = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(prefix) != std::string::npos; });
  };
  // The pattern stops after the message count; the rest of the line is left unchecked.
  EXPECT_TRUE(logged(fmt::format("[admin] export #{} ({}): {} messages, ", b.ID, alice, b.MessageCount)));
  EXPECT_TRUE(logged(fmt::format("[admin] export #{}: notification email sent to {}", b.ID, alice)));

  // After it completed, a new request makes a new row and a new file.
  auto second = exportAndWait(alice);
  EXPECT_EQ(second.Status, "completed");
  EXPECT_NE(second.ID, b.ID);
  EXPECT_NE(second.FilePath, b.FilePath);
  EXPECT_TRUE(std::filesystem::exists(b.FilePath));
}

TEST_P(AdminHTTP, ExportRequestErrors) {
  EXPECT_EQ(as(ta, "POST", "/api/admin/export-mailbox").body, errBody("email required"));
  auto ghost = as(ta, "POST", "/api/admin/export-mailbox?email=ghost@admin.test");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.body, errBody("user not found"));

  // Maintenance is a switch for the whole process, so it is turned off straight after the one
  // request that needs it, before any check.
  db::SetMaintenance(true);
  auto maint = as(ta, "POST", "/api/admin/export-mailbox?email=" + alice);
  db::SetMaintenance(false);
  EXPECT_EQ(maint.status, 503);
  EXPECT_EQ(maint.body, errBody("maintenance in progress \u2014 try again when the database switch finishes"));

  // A running row of the user, or an export of this process still going.
  auto id = backups::CreateBackup(bob, "archive");
  ASSERT_TRUE(id && backups::SetBackupRunning(*id));
  auto busy = as(ta, "POST", "/api/admin/export-mailbox?email=" + bob);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, errBody("an export is already running for this user"));
  ASSERT_TRUE(runningExports().try_add(alice));
  auto claimed = as(ta, "POST", "/api/admin/export-mailbox?email=" + alice);
  runningExports().remove(alice);
  EXPECT_EQ(claimed.status, 409);
  // The one row is bob's, made by hand above. None of the refused requests added another.
  EXPECT_EQ(count("backups"), 1);

  // Two requests at once start one export.
  auto r1 = std::async(std::launch::async, [&] { return as(ta, "POST", "/api/admin/export-mailbox?email=" + alice); });
  auto r2 = std::async(std::launch::async, [&] { return as(ta, "POST", "/api/admin/export-mailbox?email=" + alice); });
  // Normally one request wins and the other gets 409. If both get 200, the exports ran one after
  // the other, and bob's row plus two new ones make 3.
  int s1 = r1.get().status, s2 = r2.get().status;
  EXPECT_TRUE((s1 == 200 && s2 == 409) || (s1 == 409 && s2 == 200) ||
              // the first job ended before the second request came in
              (s1 == 200 && s2 == 200 && count("backups") == 3))
      << s1 << " " << s2;
  // The accepted export is still going when its request returns; the test waits for it to let go
  // of alice.
  ASSERT_TRUE(eventually([&] { return !runningExports().contains(alice); }));
}

TEST_P(AdminHTTP, DownloadErrors) {
  // A file that was deleted: 404 on both endpoints, the link not spent.
  auto [goneID, goneToken] = completedRow((scratch / "gone.sqlite").string(), 10);
  auto gone = call("GET", "/download/" + goneToken);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Export file is no longer available on the server.");
  auto goneAdmin = as(ta, "GET", "/api/admin/export-download?backupId=" + std::to_string(goneID));
  EXPECT_EQ(goneAdmin.status, 404);
  EXPECT_EQ(goneAdmin.body, "Export file is no longer available on the server.");
  auto row = backups::GetDownloadByToken(goneToken);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->second.Downloaded);

  // A running row: 409 on both.
  auto running = backups::CreateBackup(alice, "archive");
  ASSERT_TRUE(running && backups::SetBackupRunning(*running));
  auto runTok = backups::CreateDownloadToken(*running, alice, std::chrono::hours(24));
  ASSERT_TRUE(runTok);
  auto r1 = call("GET", "/download/" + runTok->Token);
  EXPECT_EQ(r1.status, 409);
  EXPECT_EQ(r1.body, "This export is not ready (status: running).");
  auto r2 = as(ta, "GET", "/api/admin/export-download?backupId=" + std::to_string(*running));
  EXPECT_EQ(r2.status, 409);
  EXPECT_EQ(r2.body, "Export not ready (status: running).");

  // Expired: made 24 hours and one second ago.
  {
    std::ofstream(scratch / "old.sqlite") << "old";
  }
  // The file exists and the row is complete, so only the age of the link can cause the 410.
  auto [oldID, oldToken] = completedRow((scratch / "old.sqlite").string(), 3,
                                        system_clock()->now().add(-std::chrono::hours(24) - std::chrono::seconds(1)));
  auto expired = call("GET", "/download/" + oldToken);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body, "This download link has expired. Ask your admin to generate a new export.");

  // Admin download ids.
  for (const char* q : {"", "?backupId=", "?backupId=abc", "?backupId=0", "?backupId=-4"}) {
    auto r = as(ta, "GET", std::string("/api/admin/export-download") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, errBody("backupId required")) << q;
  }
  auto missing = as(ta, "GET", "/api/admin/export-download?backupId=999999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_P(AdminHTTP, WrongTokensAreLimitedPerAddress) {
  {
    std::ofstream(scratch / "ok.sqlite") << "fine";
  }
  auto [okID, okToken] = completedRow((scratch / "ok.sqlite").string(), 4);
  // Not attempts at all.
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(call("GET", "/download/").status, 404);
    EXPECT_EQ(call("GET", "/download/a/b").status, 404);
  }
  for (int i = 0; i < 20; ++i) {
    // A token of the right length that no link has. All 20 are looked up and answered with 404,
    // which fills the window.
    auto r = call("GET", "/download/" + std::string(48, 'f'));
    ASSERT_EQ(r.status, 404) << i;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // A different token is refused as well, so the limit belongs to the address and not to the token
  // tried.
  auto refused = call("GET", "/download/" + std::string(48, 'e'));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, errBody("too many attempts"));
  // A valid link still works while its address is over the limit, so a user is not shut out by
  // earlier wrong guesses.
  auto valid = call("GET", "/download/" + okToken);
  EXPECT_EQ(valid.status, 200);
  EXPECT_EQ(valid.body, "fine");
  // The oldest failure ages out of the window.
  limiterClock->set(limiterClock->now().add(std::chrono::seconds(60)));
  EXPECT_EQ(call("GET", "/download/" + std::string(48, 'f')).status, 404);
}

// Runs each TEST_P above once for each database engine; the tests below need no database and run
// once.
MQ_DB_ENGINES(AdminHTTP);

// ---- pieces without the application ----

TEST(AdminPieces, ClientIP) {
  // The bare "::1" has colons but no port: cutting at the last colon would ruin it, so only the
  // bracketed form loses its port.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:5555", "127.0.0.1"}, {"[::1]:80", "::1"}, {"::1", "::1"}, {"10.0.0.1", "10.0.0.1"}, {"", ""},
  };
  for (const auto& [remote, want] : cases) {
    http::Request req;
    req.set_remote_addr(remote);
    // Set in every case and expected to change nothing: the result comes from the connection's own
    // address and not from a header the client can write.
    req.set_header("X-Forwarded-For", "9.9.9.9");
    EXPECT_EQ(clientIP(req), want) << remote;
  }
}

TEST(AdminPieces, LimiterWindowAndForgetting) {
  DownloadAttemptLimiter lim;
  auto clock = std::make_shared<FakeClock>(Time::from_unix(1'000'000));
  lim.set_clock(clock);
  // Each allowed call also records an attempt. The 20 land on seconds 0 to 19 and the clock ends
  // at second 20, so the next call finds a full window.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(lim.allow("a")) << i;
    clock->set(clock->now().add(std::chrono::seconds(1)));
  }
  EXPECT_FALSE(lim.allow("a"));
  EXPECT_TRUE(lim.allow("b"));  // per address
  // 60 s after the first failure it leaves the window: one more is allowed.
  clock->set(Time::from_unix(1'000'060));
  // At second 60 the attempt of second 0 is out and 19 remain, so this call makes 20 and the next
  // is refused. The call refused at second 20 was not recorded; otherwise this one would be
  // refused too.
  EXPECT_TRUE(lim.allow("a"));
  EXPECT_FALSE(lim.allow("a"));
  EXPECT_EQ(lim.tracked(), 2u);
  // Long after, the next check sweeps every address whose failures are all old.
  clock->set(Time::from_unix(1'100'000));
  EXPECT_TRUE(lim.allow("c"));
  // Only "c" is left: "a" and "b" were dropped during the check for "c", which keeps the table
  // from growing with every address ever seen.
  EXPECT_EQ(lim.tracked(), 1u);
}

TEST(AdminPieces, ExpiryTextAndBackLinks) {
  const auto* ny = date::locate_zone("America/New_York");
  struct Case {
    int64_t unix;
    const date::time_zone* zone;
    const char* want;
  };
  // A null zone means UTC. The first two rows are one instant: 2:05 AM in UTC is 9:05 PM the day
  // before in New York, five hours behind. In July the gap is four hours, so 13:30 UTC becomes
  // 9:30 AM. Hours 0 and 12 both print as 12.
  const Case cases[] = {
      {1772935500, nullptr, "Mar 8, 2026 2:05 AM"},   // 2026-03-08T02:05:00Z
      {1772935500, ny, "Mar 7, 2026 9:05 PM"},
      {1767225600, nullptr, "Jan 1, 2026 12:00 AM"},  // midnight
      {1767268800, nullptr, "Jan 1, 2026 12:00 PM"},  // noon
      {1783085400, ny, "Jul 3, 2026 9:30 AM"},         // summer time
  };
  for (const auto& c : cases) EXPECT_EQ(exportExpiryText(Time::from_unix(c.unix), c.zone), c.want) << c.unix;
  // A megabyte here is 1,048,576 bytes, and 1.5 times that is 1,572,864.
  EXPECT_EQ(exportSizeText(1572864), "1.5 MB");
  EXPECT_EQ(exportSizeText(0), "0.0 MB");
  EXPECT_EQ(adminBackURL("/settings/notes/admin"), "/settings/notes");
  EXPECT_EQ(adminBackURL("/settings/admin"), "/settings");
  // The section has to match as a whole: "chatty" only begins like "chat", so it falls back to the
  // main settings page.
  EXPECT_EQ(adminBackURL("/settings/chatty/admin"), "/settings");
}

}  // namespace
}  // namespace mq::server
