// Account seeding through real HTTP: the whole application on both engines,
// two users signed in against Dovecot (the first is the administrator),
// portable mailbox files made by the export and filled with generated mail.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backups/backups.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "db/switch.h"
#include "mailexport/export_fixture.h"
#include "mailexport/mailexport.h"
#include "server/admin.h"
#include "server/live_app.h"

namespace mq::server {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Builds the expected error answer: an object with the single key "error", followed by a newline.
// Going through the JSON writer keeps quotes and non-ASCII characters, such as the dash in some
// messages, encoded properly without escaping them by hand.
std::string errBody(std::string_view text) {
  json::Value v = json::Value::object();
  v["error"] = std::string(text);
  return json::dump(v) + "\n";
}

// Polls every 20 ms until the condition holds or the limit has passed. The last call after the
// loop catches a condition that came true during the final sleep, and it means that even a zero
// limit tests once. The condition can run many times, so it must be fit for repetition.
template <class F>
bool eventually(F pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

const std::string kSource = "source@seed.test";
// An account that exists (as after its first sign-in) and that nothing
// else writes to.
const std::string kTarget = "target@seed.test";
// Part contents are not escaped in a multipart body, so this text must not occur as a delimiter
// line inside an uploaded file.
const std::string kBoundary = "seedBoundary7MA4YWxkTrZu0gW";

class SeedHTTP : public testing::LiveApp {
 protected:
  // The variable is set before the base class starts the application, so the export folder is
  // known from the start. The folder itself is not created here; the test of refused uploads
  // relies on its absence.
  void SetUp() override {
    ::setenv("EXPORTS_DIR", exports().c_str(), 1);
    LiveApp::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // lines below would use a mail server or application that may not have come up.
    if (HasFatalFailure()) return;
    alice = imap->user1;
    bob = imap->user2;
    ta = sign_in(alice, imap->password1);  // the first sign-in: administrator
    tb = sign_in(bob, imap->password2);
    ASSERT_FALSE(ta.empty() || tb.empty());
    ASSERT_TRUE(add_user(kSource));
    ASSERT_TRUE(add_user(kTarget));
  }
  void TearDown() override {
    // The observer and the maintenance flag are reached through free functions and not through the
    // application object, so they are reset here to keep them from carrying over into the next
    // test. The application is stopped before the base class takes down the rest.
    seedJobs().observe(nullptr);
    db::SetMaintenance(false);
    if (app) app->Stop();
    LiveApp::TearDown();
  }

  std::filesystem::path exports() const { return scratch.path() / "exports"; }

  // A portable file of `n` generated messages (INBOX, inbox label), each
  // with a body of `body_bytes` bytes, made from the export of an account
  // without mail.
  std::filesystem::path generated(const std::string& name, int n, size_t body_bytes = 20) {
    auto path = scratch.path() / name;
    auto made = mailexport::Export(kSource, path);
    // A non-fatal check, because the ASSERT macros return without a value and can't be used in a
    // function that returns something. The other helpers here use EXPECT for the same reason.
    EXPECT_TRUE(made) << made.error().message();
    // The first row of the recursion is produced unconditionally, so n has to be at least 1; 0
    // would still give one message. hex() of n zero bytes gives 2n characters, cut to body_bytes
    // and followed by the id: with the default 20, message 7 has twenty zeros and then "7" as its
    // text. Each message gets its own Message-ID, one mailbox row and one label row, so all three
    // tables grow by n.
    test::file_exec(path,
                    fmt::format("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {}) "
                                "INSERT INTO messages (id, message_id, subject, from_address, date, size, body_text) "
                                "SELECT x, '<seed' || x || '@gen>', 'seed ' || x, 'g@example.test', "
                                "'2024-05-01T08:00:00Z', {}, substr(hex(zeroblob({})), 1, {}) || x FROM c;"
                                "INSERT INTO message_mailboxes (message_id, mailbox, uid, is_current) "
                                "SELECT id, 'INBOX', id, 1 FROM messages;"
                                "INSERT INTO message_labels (message_id, label_slug) SELECT id, 'inbox' FROM messages;",
                                n, body_bytes, body_bytes, body_bytes));
    return path;
  }

  // Posts `file` as the form field `field` named `filename`, streaming it in
  // pieces, as the administrator (or with `token`).
  mq::test::RawResponse upload(const std::filesystem::path& file, const std::string& filename,
                               const std::string& field = "file", std::string token = "") {
    // A default argument can't name a member of the object, so the administrator's token is filled
    // in here when the caller gives none.
    if (token.empty()) token = ta;
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(file, ec);
    EXPECT_FALSE(ec) << file;
    std::string head = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                                   "Content-Type: application/octet-stream\r\n\r\n",
                                   kBoundary, field, filename);
    std::string tail = "\r\n--" + kBoundary + "--\r\n";
    mq::test::Conn conn(port, 120000);
    // The length counts the part header, the file and the closing boundary, although only the part
    // header travels with this first send. It has to match to the byte: too large and the server
    // waits for data that does not come, too small and the closing boundary is cut off.
    std::string req = fmt::format(
        "POST /api/admin/seed-upload HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n"
        "Cookie: authToken={}\r\nContent-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        token, kBoundary, head.size() + size + tail.size(), head);
    EXPECT_TRUE(conn.ok() && conn.send(req));
    std::ifstream in(file, std::ios::binary);
    // 4 MiB per piece, so a file of 300 MiB goes out in about 75 sends and is not held in memory
    // as a whole.
    std::vector<char> buf(4 << 20);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read is usually short and sets the stream's fail state, yet gcount() still gives
      // the bytes it delivered; they are sent before the loop condition ends the loop. A failed
      // send only leaves the loop, and the response is read below in either case.
      if (in.gcount() > 0 && !conn.send(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) break;
    }
    conn.send(tail);
    auto r = conn.read();
    EXPECT_TRUE(r);
    return r ? *r : mq::test::RawResponse{};
  }

  json::Value parsed(const mq::test::RawResponse& r) {
    auto v = json::parse_first(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }
  mq::test::RawResponse seed(const json::Value& body) { return as(ta, "POST", "/api/admin/seed-account", json::dump(body)); }
  json::Value status(const std::string& email) {
    return parsed(as(ta, "GET", "/api/admin/seed-status?email=" + email));
  }
  // Waits for the target's job to end; returns it.
  json::Value waitDone(const std::string& email) {
    // Refreshed on each poll, so the last answer seen is returned. Any state other than "running"
    // ends the wait, including "error", so callers check the state themselves. If there is no job
    // for the account, the value is not an object and the wait runs to its limit.
    json::Value job;
    EXPECT_TRUE(eventually([&] {
      job = status(email)["job"];
      return job.is_object() && job["state"] != "running";
    }));
    return job;
  }
  int64_t messagesOf(const std::string& email) {
    auto r = pool().query_row("SELECT COUNT(*) FROM messages WHERE email = ?", {email});
    // A failed query gives -1, which can't be mistaken for an account without mail.
    return r ? r->int64(0) : -1;
  }

  std::string alice, bob, ta, tb;
  mq::test::TempDir scratch;
};

TEST_P(SeedHTTP, UploadNamesChecksAndStoresTheFile) {
  auto good = generated("good.sqlite", 3);
  auto plain = scratch.path() / "plain.sqlite";
  // An empty file is a valid empty SQLite database. The statement below turns it into a real one
  // that lacks the tables of an export, so the upload has to be refused for its content and not
  // for its format.
  std::ofstream(plain).close();
  test::file_exec(plain, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");

  // The upper-case extension shows that the check ignores case, and the name is expected back in
  // the stored file exactly as it was sent.
  auto r = upload(good, "Archive.SQLITE3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto v = parsed(r);
  EXPECT_EQ(v["status"], "ok");
  EXPECT_EQ(v["schemaVersion"], "1");
  std::filesystem::path stored = v["filePath"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), exports());
  std::string name = stored.filename().string();
  ASSERT_TRUE(name.starts_with("uploaded-") && name.ends_with("-Archive.SQLITE3")) << name;
  // The prefix "uploaded-" has 9 characters and the suffix "-Archive.SQLITE3" has 16; what is left
  // between them is the time in Unix seconds. For "uploaded-1714550400-Archive.SQLITE3", 35
  // characters long, that is the 10 characters from position 9.
  int64_t secs = std::stoll(name.substr(9, name.size() - 9 - 16));
  EXPECT_LE(std::abs(secs - system_clock()->now().unix_seconds()), 60);
  EXPECT_EQ(mailexport::sha256File(stored).value(), mailexport::sha256File(good).value());
  // The file holds a user's mail, so only its owner may read and write it, and only the owner may
  // enter the folder.
  EXPECT_EQ(files::mode_of(stored), 0600u);
  EXPECT_EQ(files::mode_of(exports()), 0700u);

  // The name "sqlite" has no dot and therefore no extension. "plain.db" has an accepted extension
  // and is refused after a look inside; its message goes on with a detail, so the body is left
  // blank here and its beginning is checked after the loop.
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string filename, field;
    int status;
    std::string body;
  } cases[] = {
      {"zip", good, "mail.zip", "file", 400, errBody("expected a .sqlite file")},
      {"no extension", good, "sqlite", "file", 400, errBody("expected a .sqlite file")},
      {"other field", good, "a.sqlite", "upload", 400, errBody("file field required")},
      {"no meta table", plain, "plain.db", "file", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the entries; the braces stand for the default iterator, which marks the end. Opening
    // an iterator on a missing folder throws, so this relies on the successful upload above having
    // created it.
    auto before = std::distance(std::filesystem::directory_iterator(exports()), {});
    auto x = upload(c.file, c.filename, c.field);
    EXPECT_EQ(x.status, c.status) << x.body;
    if (!c.body.empty()) EXPECT_EQ(x.body, c.body);
    // Nothing is left behind by a refused upload.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(exports()), {}), before);
  }
  auto noMeta = upload(plain, "plain.db");
  EXPECT_TRUE(parsed(noMeta)["error"].get<std::string>().starts_with("not a valid MailQuill export file: "))
      << noMeta.body;

  auto notForm = as(ta, "POST", "/api/admin/seed-upload", "{}");
  EXPECT_EQ(notForm.status, 400);
  EXPECT_EQ(notForm.body, errBody("upload too large or invalid"));
}

// A signed-in user who is not an administrator, and a stranger, are
// answered from the request head: the server never waits for the body.
TEST_P(SeedHTTP, UploadIsRefusedFromTheHeadBeforeAnyBodyByte) {
  // Both elements must be the same pair type for the list to be deduced, hence the explicit
  // std::string for the request without a cookie.
  for (const auto& [cookie, status] : {std::pair{"Cookie: authToken=" + tb + "\r\n", 403}, std::pair{std::string(), 401}}) {
    mq::test::Conn conn(port, 20000);
    // The head announces 3 GiB (3 x 1024^3 = 3221225472) and nothing follows it. A server that
    // waited for the body could not answer, so any response read below was decided from the head.
    ASSERT_TRUE(conn.send("POST /api/admin/seed-upload HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n" +
                          cookie + "Content-Type: multipart/form-data; boundary=x\r\n"
                          "Content-Length: 3221225472\r\n\r\n"));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    if (status == 403) EXPECT_EQ(r->body, errBody("Admin access required"));
    // To reuse the connection the server would first have to read the announced body, so it closes
    // the connection after the refusal.
    EXPECT_TRUE(conn.closed_by_peer());
  }
  // Not even the folder was made, so both refusals came before anything touched the disk.
  EXPECT_FALSE(std::filesystem::exists(exports()));
  // The administrator's head passes: the route takes far more than the
  // other upload routes.
  EXPECT_EQ(app->body_limit("POST", "/api/admin/seed-upload"), kSeedUploadBodyLimit);
}

TEST_P(SeedHTTP, RefusalsBeforeAJobStarts) {
  auto file = generated("x.sqlite", 1);
  // A path that would be accepted, used in the cases about the target so that they can fail only
  // for the reason they name.
  auto stored = parsed(upload(file, "x.sqlite"))["filePath"].get<std::string>();
  auto running = backups::CreateBackup(alice, "archive");
  ASSERT_TRUE(running);
  ASSERT_TRUE(backups::SetBackupRunning(*running));
  const std::string ex = exports().string();
  // Paths are judged by the folder they resolve to, not by their text. "exports-old" begins with
  // the same characters as the export folder but is a different one. "exports/../x.sqlite" leads
  // to the file generated above, which does exist, so its refusal is about the place and not about
  // a missing file. A path outside gets the same answer as no source at all, which doesn't reveal
  // whether the file is there.
  struct Case {
    const char* name;
    std::string raw;  // the body as sent
    int status;
    std::string answer;
  } cases[] = {
      {"not JSON", "{", 400, errBody("invalid request body")},
      {"not an object", "[1]", 400, errBody("invalid request body")},
      {"id of the wrong type", R"({"sourceBackupId":"7","targetEmail":"a@b.test"})", 400, errBody("invalid request body")},
      {"no target", R"({"sourceFilePath":")" + stored + R"("})", 400, errBody("targetEmail required")},
      {"blank target", R"({"sourceFilePath":")" + stored + R"(","targetEmail":"  "})", 400, errBody("targetEmail required")},
      {"no source", R"({"targetEmail":")" + bob + R"("})", 400, errBody("sourceBackupId or sourceFilePath required")},
      {"missing backup", R"({"sourceBackupId":999999,"targetEmail":")" + bob + R"("})", 404, errBody("backup not found")},
      {"running backup", fmt::format(R"({{"sourceBackupId":{},"targetEmail":"{}"}})", *running, bob), 409,
       errBody("backup not completed (status: running)")},
      {"file elsewhere", R"({"sourceFilePath":")" + file.string() + R"(","targetEmail":")" + bob + R"("})", 400,
       errBody("sourceBackupId or sourceFilePath required")},
      {"sibling folder with the same prefix", R"({"sourceFilePath":")" + ex + R"(-old/x.sqlite","targetEmail":")" + bob + R"("})",
       400, errBody("sourceBackupId or sourceFilePath required")},
      {"climbs out", R"({"sourceFilePath":")" + ex + R"(/../x.sqlite","targetEmail":")" + bob + R"("})", 400,
       errBody("sourceBackupId or sourceFilePath required")},
      {"the folder itself", R"({"sourceFilePath":")" + ex + R"(/","targetEmail":")" + bob + R"("})", 400,
       errBody("sourceBackupId or sourceFilePath required")},
      {"never signed in", R"({"sourceFilePath":")" + stored + R"(","targetEmail":"Ghost@Seed.test"})", 404,
       errBody("target user not found \u2014 the account must log in once before it can be seeded")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = as(ta, "POST", "/api/admin/seed-account", c.raw);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.answer);
  }
  // None of the refusals may leave a job behind, not even a failed one.
  EXPECT_EQ(status(bob), json::parse_first(R"({"email":")" + bob + R"(","state":"none"})").value());
  EXPECT_EQ(as(ta, "GET", "/api/admin/seed-status?email=%20").body, errBody("email required"));
  for (const char* target : {"/api/admin/seed-account", "/api/admin/seed-status?email=x@y.test"}) {
    // POST goes to both paths, including the one that is otherwise read with GET. The expected 403
    // means that the administrator check answers before the method or the body is looked at.
    EXPECT_EQ(as(tb, "POST", target, "{}").status, 403) << target;
  }

  // The same kind of request as above but with a valid file and an existing account, so
  // maintenance is the one reason left to refuse it. The state read afterwards shows that the job
  // was not queued for later.
  db::SetMaintenance(true);
  auto r = as(ta, "POST", "/api/admin/seed-account", R"({"sourceFilePath":")" + stored + R"(","targetEmail":")" + bob + R"("})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, errBody("maintenance in progress \u2014 try again when the database switch finishes"));
  db::SetMaintenance(false);
  EXPECT_EQ(status(bob)["state"], "none");
}

// The job is visible while it runs (one seed per account at a time), ends
// with the import's counts, and a second seed of the same file skips
// everything.
TEST_P(SeedHTTP, SeedRunsOncePerAccountReportsProgressAndStats) {
  // Progress is first seen at 500, so 1100 messages take more than one step (500, 500, 100) and
  // the job can be caught while part of the work is still ahead.
  constexpr int kMessages = 1100;
  auto file = generated("big.sqlite", kMessages);
  auto stored = parsed(upload(file, "big.sqlite"))["filePath"].get<std::string>();
  const int64_t before = messagesOf(kTarget);

  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  seedJobs().observe([&](const SeedJob&) {
    std::unique_lock lk(mu);
    // Only the first call blocks. The flag stays set, so calls for later progress return at once
    // and the job runs to its end after the release.
    if (held) return;
    held = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the test thread see that the job is held and later
    // set the release flag.
    cv.wait(lk, [&] { return release; });
  });
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::set_sink([&](std::string_view l) {
    // Lines may be logged from the server's threads and the job's, so the list has its own mutex.
    // The text is copied into a string because the view need not outlive the call.
    std::lock_guard g(lines_mu);
    lines.emplace_back(l);
  });

  json::Value req = json::Value::object();
  req["sourceFilePath"] = stored;
  req["targetEmail"] = " " + text::to_upper(kTarget) + " ";
  auto r = seed(req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"started","targetEmail":")" + kTarget + "\"}\n");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(120), [&] { return held; }));
  }
  // Held after the first batch.
  auto mid = status(kTarget);
  EXPECT_EQ(mid["job"]["state"], "running");
  EXPECT_EQ(mid["job"]["source"], "uploaded file");
  EXPECT_EQ(mid["job"]["done"], 500);
  EXPECT_EQ(mid["job"]["total"], kMessages);
  EXPECT_FALSE(mid["job"].contains("stats"));
  EXPECT_FALSE(mid["job"].contains("error"));
  // The first job is still held, so this can't succeed by arriving after its end.
  auto again = seed(req);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, errBody("a seed is already running for this account"));
  {
    // Changed under the mutex the observer waits with; otherwise the change could fall between its
    // check and its sleep, and the notification would be lost.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();

  auto job = waitDone(kTarget);
  EXPECT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["stats"]["Messages"], kMessages);
  EXPECT_EQ(job["stats"]["Skipped"], 0);
  // Every generated message carries exactly one label row, so this count equals the number of
  // messages.
  EXPECT_EQ(job["stats"]["LabelMap"], kMessages);
  EXPECT_EQ(messagesOf(kTarget), before + kMessages);
  auto st = as(ta, "GET", "/api/admin/seed-status?email=" + kTarget);
  EXPECT_EQ(st.header("Content-Type"), "application/json");
  {
    std::lock_guard g(lines_mu);
    // The counts for labels and mappings are taken from the job's own report, so the log line and
    // the status answer must agree. Doubled braces print as single ones, and the line is searched
    // for this text because the logger may put something in front of it.
    std::string want = fmt::format("[admin] seed {} from uploaded file complete: {{Labels:{} Messages:{} LabelMap:{} "
                                   "Mappings:{} Skipped:0}}",
                                   kTarget, job["stats"]["Labels"].get<int64_t>(), kMessages, kMessages,
                                   job["stats"]["Mappings"].get<int64_t>());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; }))
        << want;
  }

  // Again, now from a completed export row of the same file: a new job
  // replaces the finished one and skips every message.
  auto id = backups::CreateBackup(alice, "archive");
  ASSERT_TRUE(id);
  // The row is taken through running to completed, because a backup that is still running is
  // refused with 409. It points at the stored upload, so both seeds read the same file.
  ASSERT_TRUE(backups::SetBackupRunning(*id));
  ASSERT_TRUE(backups::CompleteBackup(*id, kMessages, stored, 1, std::string(64, 'a')));
  json::Value byId = json::Value::object();
  byId["sourceBackupId"] = *id;
  byId["targetEmail"] = kTarget;
  ASSERT_EQ(seed(byId).status, 200);
  auto second = waitDone(kTarget);
  EXPECT_EQ(second["state"], "done");
  EXPECT_EQ(second["source"], fmt::format("backup #{}", *id));
  EXPECT_EQ(second["stats"]["Messages"], 0);
  EXPECT_EQ(second["stats"]["Skipped"], kMessages);
  EXPECT_EQ(messagesOf(kTarget), before + kMessages);
  log::set_sink(nullptr);
}

TEST_P(SeedHTTP, FailedImportEndsTheJobWithItsError) {
  auto file = generated("bad.sqlite", 2);
  // The upload accepts this file, since its meta table is there; the version is refused by the
  // import. The request therefore still answers 200, and the failure is visible only in the job's
  // status.
  test::file_exec(file, "UPDATE meta SET value = '99' WHERE key = 'schema_version';");
  auto stored = parsed(upload(file, "bad.sqlite"))["filePath"].get<std::string>();
  json::Value req = json::Value::object();
  req["sourceFilePath"] = stored;
  req["targetEmail"] = kTarget;
  ASSERT_EQ(seed(req).status, 200);
  auto job = waitDone(kTarget);
  EXPECT_EQ(job["state"], "error");
  EXPECT_EQ(job["error"], "unsupported export schema version \"99\" (want 1)");
  // The two fields exclude each other: a failed job has an error and no counts, as a running one
  // has neither.
  EXPECT_FALSE(job.contains("stats"));
}

// A real mailbox export is far larger than the other upload routes take: a
// 300 MiB file streams to disk, is stored whole and seeds. The bulk of the
// file is a table the import does not read, so the test measures the upload
// path rather than the import (whose batches other tests cover).
TEST_P(SeedHTTP, LargeExportUploadsAndSeeds) {
  if (!is_sqlite()) GTEST_SKIP() << "the size is the server's concern, not the engine's";
  constexpr int kMessages = 300;
  auto file = generated("large.sqlite", kMessages, 4096);
  // 300 rows of 1048576 zero bytes make 314572800 bytes, which is exactly 300 MiB. The messages
  // and SQLite's own pages come on top, so the strict comparison below holds.
  test::file_exec(file, "CREATE TABLE padding (b BLOB);"
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
                        "INSERT INTO padding SELECT zeroblob(1048576) FROM c;");
  ASSERT_GT(std::filesystem::file_size(file), uint64_t{300} << 20);
  auto r = upload(file, "large.sqlite");
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = parsed(r)["filePath"].get<std::string>();
  // Equal sizes show that nothing was cut off on the way, and that the multipart framing did not
  // end up in the stored file.
  EXPECT_EQ(std::filesystem::file_size(stored), std::filesystem::file_size(file));
  json::Value req = json::Value::object();
  req["sourceFilePath"] = stored;
  req["targetEmail"] = kTarget;
  ASSERT_EQ(seed(req).status, 200);
  auto job = waitDone(kTarget);
  EXPECT_EQ(job["state"], "done") << job.dump();
  // The padding table adds nothing to the count; only the generated messages are imported.
  EXPECT_EQ(job["stats"]["Messages"], kMessages);
}

// The tests above are parameterized and do not run by themselves; this line supplies the database
// engines to run them with.
MQ_DB_ENGINES(SeedHTTP);

}  // namespace
}  // namespace mq::server
