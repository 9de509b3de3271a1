// The administrator's database settings: the database in use, a connection
// test, and the switch of the running installation onto a MariaDB/MySQL
// target (optionally copying every table first) as one background job.
//
// One switch at a time: the job slot and its working mark are read and
// written only under the slot's mutex. Past requireAdmin every answer,
// errors included, is written by writeJSON.
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "auth/hooks.h"
#include "config/config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/mysql.h"
#include "db/schema.h"
#include "db/switch.h"
#include "dbmigrate/dbmigrate.h"
#include "server/admin.h"
#include "server/handlers.h"
#include "sync/idle.h"

namespace mq::server {

// Shared by the slot, the background task and status requests, so it lives until the last of them
// lets go. The target's name and host are set before the job enters the slot and only read
// afterwards, which is why they need no lock.
struct DBSwitchJob {
  dbmigrate::Tracker tracker;
  std::string targetName;
  std::string targetHost;
  bool working = true;  // guarded by the slot's mutex
};

namespace admin_db_detail {

// The job is null until the first switch of this process. A finished job stays here for status
// requests until the next switch replaces it.
struct Slot {
  std::mutex mu;
  std::shared_ptr<DBSwitchJob> job;
};

Slot& slot() {
  static Slot s;
  return s;
}

void answer(http::Response& res, int status, const json::Value& v) { http::writeJSON(res, status, v); }

void answerError(http::Response& res, int status, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  http::writeJSON(res, status, v);
}

// "true" in any letter case, white space around it ignored.
bool headerTrue(const http::Request& req, std::string_view name) {
  return text::to_lower(text::trim(req.header(name))) == "true";
}

}  // namespace admin_db_detail

namespace adb = admin_db_detail;

// Every rejection carries the same message. A key that is absent or null keeps the DBTarget
// default, and keys match in any letter case.
Result<DBTarget> parseDBConfig(const http::Request& req) {
  auto body = json::parse_first(req.body());
  if (!body || !body->is_object()) return fail("invalid request body", ErrorKind::Invalid);
  DBTarget t;
  // Each pair ties a key to the field it fills; this "slot" is a string pointer, unrelated to the
  // job slot.
  for (auto [key, slot] : {std::pair{"host", &t.host}, std::pair{"name", &t.name}, std::pair{"user", &t.user},
                           std::pair{"pass", &t.pass}}) {
    if (const auto* x = json::find_ci(*body, key); x && !x->is_null()) {
      if (!x->is_string()) return fail("invalid request body", ErrorKind::Invalid);
      *slot = x->get<std::string>();
    }
  }
  // The port must be a JSON integer, so "3306" in quotes is rejected. Zero is accepted, and
  // runDBSwitch reads it as the default port.
  if (const auto* x = json::find_ci(*body, "port"); x && !x->is_null()) {
    if (!x->is_number_integer()) return fail("invalid request body", ErrorKind::Invalid);
    // The range is checked on the 64-bit value before narrowing: 4294967297 would otherwise turn
    // into 1 in a 32-bit int.
    int64_t p = x->get<int64_t>();
    if (p < 0 || p > 65535) return fail("invalid request body", ErrorKind::Invalid);
    t.port = static_cast<int>(p);
  }
  // Host, name and user are trimmed, but the password is kept exactly as sent, since spaces may
  // belong to it.
  t.host = std::string(text::trim(t.host));
  t.name = std::string(text::trim(t.name));
  t.user = std::string(text::trim(t.user));
  t.transfer = adb::headerTrue(req, "X-Transfer-Data");
  return t;
}

void AdminAPIHandler::DBConfigInfo(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  db::PoolInfo cur = db::CurrentTarget();
  json::Value v = json::Value::object();
  v["host"] = cur.Host;
  v["port"] = cur.Port;
  v["name"] = cur.Name;
  v["user"] = cur.User;
  v["override"] = config::HasDBOverride();
  adb::answer(res, 200, v);
}

// A failed connection is a result, not a request error: the answer is 200 with "ok" false and the
// reason. Only an unreadable body gives 400.
void AdminAPIHandler::DBTest(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  auto t = parseDBConfig(req);
  if (!t) return adb::answerError(res, 400, "invalid request body");
  bool create = adb::headerTrue(req, "X-Create-If-Missing");
  auto st = db::TestConnection(t->host, t->port, t->name, t->user, t->pass, create);
  json::Value v = json::Value::object();
  v["ok"] = static_cast<bool>(st);
  if (!st) v["error"] = st.error().message();
  adb::answer(res, 200, v);
}

// The 202 says only that the job was started; its outcome is read through DBMigrationStatus.
void AdminAPIHandler::DBSwitch(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  auto t = parseDBConfig(req);
  if (!t) return adb::answerError(res, 400, "invalid request body");
  auto job = std::make_shared<DBSwitchJob>();
  job->targetName = t->name;
  job->targetHost = t->host;
  {
    auto& s = adb::slot();
    // Checking and storing under one lock lets just one of two simultaneous requests through. The
    // lock ends before the spawn because the task takes the same mutex when it finishes.
    std::lock_guard lk(s.mu);
    if (s.job && s.job->working) return adb::answerError(res, 409, "a database migration is already in progress");
    s.job = job;
  }
  TaskRunner& runner = tasks ? *tasks : auth::DefaultTaskRunner();
  bool started = runner.spawn("admin db switch", [this, target = *t, job](std::stop_token) {
    runDBSwitch(target, job);
  });
  if (!started) {
    // The failure is recorded before the working mark is cleared, since a status request shows the
    // tracker's own state as soon as the mark is off.
    job->tracker.Fail(Error("server is shutting down"));
    std::lock_guard lk(adb::slot().mu);
    job->working = false;
    return adb::answerError(res, 503, "server is shutting down");
  }
  json::Value v = json::Value::object();
  v["status"] = "started";
  v["transfer"] = t->transfer;
  adb::answer(res, 202, v);
}

// Prepares the target completely before the cutover: test, own pool, schema, optional copy. A
// failure in any of these steps returns with the installation still on its old database.
void AdminAPIHandler::runDBSwitch(const DBTarget& t, std::shared_ptr<DBSwitchJob> job) {
  log::line(fmt::format("[admin-db] switch started: {}:{}/{} (transfer={})", t.host, t.port, t.name, t.transfer));
  db::SetMaintenance(true);
  std::shared_ptr<db::Pool> target;
  // However the task ends: own pool closed, maintenance cleared, the IDLE
  // loops started again in the background, the job no longer working.
  struct Cleanup {
    // These are references so that the destructor sees the pool assigned further down. The object
    // must stay declared after that pointer, because locals are destroyed in reverse order.
    AdminAPIHandler& h;
    std::shared_ptr<db::Pool>& target;
    std::shared_ptr<DBSwitchJob>& job;
    ~Cleanup() {
      // Null when the task failed before creating the pool. SwitchDatabase receives connection
      // settings, not this pool, so closing it leaves the new database in use.
      if (target) target->close();
      db::SetMaintenance(false);
      const config::Config& c = h.cfg;
      TaskRunner& runner = h.tasks ? *h.tasks : auth::DefaultTaskRunner();
      runner.spawn("idle restart", [&c](std::stop_token) { sync::StartIdleLoopsForAllUsers(c); });
      // Cleared last: a new switch admitted earlier could have its maintenance mark removed by
      // this one's cleanup.
      std::lock_guard lk(adb::slot().mu);
      job->working = false;
    }
  } cleanup{*this, target, job};

  int stopped = sync::StopAllIdleLoops(std::chrono::seconds(30));
  if (stopped > 0) log::line(fmt::format("[admin-db] stopped {} IDLE loops for migration", stopped));

  // The final true asks for a missing database to be created, which DBTest does only on request by
  // header.
  if (auto st = db::TestConnection(t.host, t.port, t.name, t.user, t.pass, true); !st) {
    job->tracker.Fail(st.error());
    log::line(fmt::format("[admin-db] target connection failed: {}", st.error().message()));
    return;
  }
  int port = t.port == 0 ? config::kDefaultDBPort : t.port;
  target = db::Pool::create(db::mysqlConnector(db::BuildDSN(t.host, port, t.name, t.user, t.pass)),
                            db::Pool::Options{.max_open = 4, .max_idle = 4, .max_lifetime = std::chrono::minutes(10)});
  if (!target) {
    job->tracker.Fail(Error("open: cannot create the pool"));
    return;
  }
  if (auto st = target->ping(); !st) {
    job->tracker.Fail(st.error().wrap("connect target"));
    return;
  }
  // Also needed without a transfer, where the installation starts on the target with its tables in
  // place but no rows copied by this job.
  if (auto st = db::ApplySchema(*target); !st) {
    job->tracker.Fail(st.error().wrap("prepare target"));
    log::line(fmt::format("[admin-db] target schema prepare failed: {}", st.error().message()));
    return;
  }
  if (t.transfer) {
    auto source = db::current();
    Status st = source ? dbmigrate::CopyAll(*source, *target, job->tracker) : Status(fail("no database pool"));
    if (!st) {
      // The tracker holds the copy's own failure text; keep it.
      if (job->tracker.Snapshot().State != "error") job->tracker.Fail(st.error());
      log::line(fmt::format("[admin-db] migration failed: {}", st.error().message()));
      return;
    }
  }
  // The first step that changes which database the installation uses.
  if (auto info = db::SwitchDatabase(t.host, t.port, t.name, t.user, t.pass); !info) {
    job->tracker.Fail(info.error().wrap("cutover failed (still on the old database)"));
    log::line(fmt::format("[admin-db] cutover failed: {}", info.error().message()));
    return;
  }
  // The switch has already happened, so a failed save is only logged and the job still ends as a
  // success.
  if (auto st = config::SaveDBOverride(cfg, t.host, t.port, t.name, t.user, t.pass); !st) {
    log::line(fmt::format("[admin-db] WARNING: switched but failed to persist dbconfig.json: {}", st.error().message()));
  }
  // Without a copy nothing else has marked the tracker finished. With one, CopyAll was given the
  // tracker and its state is left alone.
  if (!t.transfer) job->tracker.MarkDone();
  log::line(fmt::format("[admin-db] switch complete \u2192 {}:{}/{}", t.host, t.port, t.name));
}

void AdminAPIHandler::DBMigrationStatus(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  std::shared_ptr<DBSwitchJob> job;
  bool working = false;
  {
    auto& s = adb::slot();
    std::lock_guard lk(s.mu);
    // Pointer and mark are read under one lock so they belong together. The shared pointer keeps
    // the job alive afterwards, even if a new switch replaces it in the slot.
    job = s.job;
    if (job) working = job->working;
  }
  json::Value v = json::Value::object();
  if (!job) {
    v["state"] = "none";
    return adb::answer(res, 200, v);
  }
  dbmigrate::Progress p = job->tracker.Snapshot();
  // The working mark outranks the tracker: after a finished copy the cutover and cleanup are still
  // to come, so "running" is shown until the task has really ended.
  v["state"] = working ? std::string("running") : p.State;
  v["targetName"] = job->targetName;
  v["targetHost"] = job->targetHost;
  v["progress"] = dbmigrate::ProgressJSON(p);
  adb::answer(res, 200, v);
}

}  // namespace mq::server
