// The one-time migrations of a real start-up on a new database of each engine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "chat/markdown_cases.h"
#include "core/log.h"
#include "db/db_fixture.h"
#include "db/schema.h"
#include "server/app.h"
#include "server/fixture.h"
#include "server/module_services.h"

namespace mq::server {
namespace {

using namespace std::chrono_literals;

// The real services, noting each migration call once it has returned.
class NotingServices : public ModuleServices {
 public:
  using ModuleServices::ModuleServices;
  // The base call comes first and outside the lock, so a name enters the list only after its work
  // is over, and a slow migration doesn't block a waiter on the mutex. A name is added on each
  // call, whether or not the migration had anything left to do.
  void RunOneTimeMigration(std::string_view name) override {
    ModuleServices::RunOneTimeMigration(name);
    std::lock_guard lk(mu_);
    done_.emplace_back(name);
    cv_.notify_all();
  }
  // The predicate is tested before the first sleep, so calls that returned before the wait began
  // still count. The result is false if fewer than n calls have returned after 60 seconds, which
  // keeps a stuck start from hanging the test.
  bool wait_for(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return done_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> done_;
};

// Each test gets an empty database and may start the server on it more than once. The starts share
// cfg_, so the second one finds what the first one stored.
class StartUpMigrations : public ::testing::TestWithParam<test::Engine> {
 protected:
  void SetUp() override {
    // Starting the server replaces the process-wide pool and engine name, so both are kept here
    // for TearDown to put back.
    previous_ = db::current();
    previous_engine_ = db::engine();
    cfg_ = testing::good_config();
    if (GetParam() == test::Engine::SQLite) {
      cfg_.DBName = "sqlite";
      cfg_.SQLitePath = (dir_ / "mail.db").string();
      return;
    }
    scratch_ = test::ScratchMariaDb::create();
    // A fatal check, because the next line dereferences the pointer.
    ASSERT_TRUE(scratch_);
    const auto& p = scratch_->params();
    cfg_.DBHost = p.host;
    cfg_.DBPort = p.port;
    cfg_.DBName = p.name;
    cfg_.DBUser = p.user;
    cfg_.DBPass = p.password;
  }
  void TearDown() override {
    // install hands back the pool it displaces, here the one left by the test's last start, and
    // that pool is closed once it is no longer current.
    if (auto pool = db::install(previous_)) pool->close();
    db::set_engine(previous_engine_);
  }

  // One start of the server until its five migration calls have returned.
  std::string start() {
    // Capturing begins before the app is built, so lines logged during its construction are in the
    // returned text too.
    log::Capture cap;
    auto svc = std::make_shared<NotingServices>(cfg_);
    AppOptions opts;
    opts.migration_delay = 1ms;
    auto app = NewDesktop(cfg_, "", svc, opts);
    EXPECT_TRUE(app) << app.error().message();
    // A fatal assertion can't be used in a function that returns a string, so the failure is
    // recorded above and the method leaves before app is dereferenced.
    if (!app) return cap.text();
    // Stop must come after this wait, or the migrations could be cut short. The count is five on a
    // repeated start as well, since the calls are made even when every migration is already
    // recorded.
    EXPECT_TRUE(svc->wait_for(5)) << cap.text();
    (*app)->Stop();
    return cap.text();
  }
  // Reads through the pool that the last start left installed, so it must run before that pool is
  // closed.
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    auto r = db::current()->query("SELECT name FROM schema_migrations ORDER BY name");
    EXPECT_TRUE(r) << r.error().message();
    if (r)
      for (const auto& row : r->rows) out.push_back(row.text(0));
    return out;
  }

  config::Config cfg_;
  test::TempDir dir_;
  std::unique_ptr<test::ScratchMariaDb> scratch_;
  std::shared_ptr<db::Pool> previous_;
  std::string previous_engine_;
};

TEST_P(StartUpMigrations, NewDatabaseRunsThemOnce) {
  std::string first = start();
  for (const char* name : {"backfill_message_mailboxes_is_current", "backfill_chat_attachment_html",
                           "backfill_chat_attachment_img_dims", "backfill_chat_body_html", "normalize_calendar_colors"})
    EXPECT_NE(first.find(std::string("[db] one-time migration ") + name + " applied"), std::string::npos) << first;
  EXPECT_EQ(first.find("re-rendered"), std::string::npos) << first;  // no messages yet
  EXPECT_EQ(first.find("failed (will retry"), std::string::npos) << first;
  std::vector<std::string> want = {"backfill_chat_attachment_html", "backfill_chat_attachment_img_dims",
                                   "backfill_chat_body_html", "backfill_message_mailboxes_is_current",
                                   "normalize_calendar_colors"};
  // These two are recorded on MariaDB only and aren't among the five calls that start waits for.
  if (GetParam() == test::Engine::MariaDB) {
    want.push_back("mysql_user_times_datetime");
    want.push_back("mysql_chat_bodies_mediumtext");
  }
  // The appended names belong in the middle: the mysql_ entries sort before
  // normalize_calendar_colors, and the query returns its rows in name order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(recorded(), want);

  db::current()->close();
  std::string second = start();
  EXPECT_EQ(second.find("one-time migration"), std::string::npos) << second;
  EXPECT_EQ(second.find("[db] migration"), std::string::npos) << second;
  EXPECT_EQ(recorded(), want);
}

// A database from before stored HTML: messages written without body_html
// get the renderer's HTML at the next start, and only once.
TEST_P(StartUpMigrations, ChatBodiesWithoutHTMLAreRenderedOnce) {
  // Connecting is enough to create the tables, but the five migration calls come only with a
  // server start, so rows inserted now are old data to them.
  ASSERT_TRUE(db::Connect(cfg_));
  const auto& cases = test::chat_markdown_cases();
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    auto r = db::current()->exec(
        "INSERT INTO chat_messages (conversation_id, sender_email, body_md) VALUES (1, 'ann@x.test', ?)", {c.md});
    ASSERT_TRUE(r) << r.error().message();
    ids.push_back(r->last_insert_id);
  }
  db::current()->close();

  std::string first = start();
  std::istringstream lines(first);
  int done = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("[db] chat body_html backfill: re-rendered") == std::string::npos) continue;
    ++done;
    // The whole backfill reports one total, so the single line must carry the number of cases
    // inserted above.
    EXPECT_NE(l.find(fmt::format("re-rendered {} messages", cases.size())), std::string::npos) << l;
  }
  EXPECT_EQ(done, 1) << first;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto row = db::current()->query_row("SELECT body_html FROM chat_messages WHERE id = ?", {ids[i]});
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->text(0), cases[i].html) << cases[i].name;
  }

  // Stored HTML changed behind the migration's back stays as it is.
  ASSERT_TRUE(db::current()->exec("UPDATE chat_messages SET body_html = 'kept' WHERE id = ?", {ids[0]}));
  db::current()->close();
  std::string second = start();
  EXPECT_EQ(second.find("body_html backfill"), std::string::npos) << second;
  auto row = db::current()->query_row("SELECT body_html FROM chat_messages WHERE id = ?", {ids[0]});
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->text(0), "kept");
}

// Messages with attachment references stored before the re-renders: both
// re-renders fill them at the first start (and the later body re-render
// keeps their markup); the next start leaves them alone.
TEST_P(StartUpMigrations, AttachmentReferencesAreRenderedOnce) {
  ASSERT_TRUE(db::Connect(cfg_));
  // The attachment goes in first because the message text needs its id. No row has id 99999, so
  // that reference must come out as a plain download link.
  auto att = db::current()->exec(
      "INSERT INTO chat_attachments (message_id, filename, content_type, size, storage_path, content_hash, width, "
      "height) VALUES (1, 'cat.png', 'image/png', 2048, '/x', ?, 40, 30)",
      {std::string(64, 'a')});
  ASSERT_TRUE(att) << att.error().message();
  const int64_t id = att->last_insert_id;
  auto msg = db::current()->exec(
      "INSERT INTO chat_messages (conversation_id, sender_email, body_md, body_html) VALUES (1, 'ann@x.test', ?, '')",
      {fmt::format("look [attachment:{}] and [attachment:99999]", id)});
  ASSERT_TRUE(msg) << msg.error().message();
  db::current()->close();

  std::string first = start();
  std::istringstream lines(first);
  int done = 0;
  // Each matching line adds one. The text after the number matters: a report of 11 messages would
  // not match.
  for (std::string l; std::getline(lines, l);)
    done += l.find("[db] chat attachment HTML backfill: re-rendered 1 messages") != std::string::npos;
  EXPECT_EQ(done, 2) << first;
  // Width, height and alt text come from the attachment row. With id 1 the image source is
  // /api/chat/attachments/1.
  const std::string want = fmt::format(
      "<p>look <img src=\"/api/chat/attachments/{0}\" alt=\"cat.png\" width=\"40\" height=\"30\" "
      "class=\"chat-attachment\" loading=\"lazy\"> and <a href=\"/api/chat/attachments/99999\" "
      "class=\"chat-attachment-link\" download>attachment 99999</a></p>\n",
      id);
  auto row = db::current()->query_row("SELECT body_html FROM chat_messages WHERE id = ?", {msg->last_insert_id});
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->text(0), want);

  // A marker no renderer would produce, so another rendering of the row would show.
  ASSERT_TRUE(db::current()->exec("UPDATE chat_messages SET body_html = 'kept'"));
  db::current()->close();
  std::string second = start();
  EXPECT_EQ(second.find("re-rendered"), std::string::npos) << second;
  row = db::current()->query_row("SELECT body_html FROM chat_messages WHERE id = ?", {msg->last_insert_id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), "kept");
}

INSTANTIATE_TEST_SUITE_P(Engines, StartUpMigrations,
                         ::testing::Values(test::Engine::SQLite, test::Engine::MariaDB), test::EngineName);

}  // namespace
}  // namespace mq::server
