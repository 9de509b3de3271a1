#include "db/switch.h"

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/log.h"
#include "core/tasks.h"
#include "core/text.h"
#include "db/schema.h"

namespace mq::db {

namespace {

std::atomic<bool> g_maintenance{false};
std::atomic<int64_t> g_grace_ms{10000};

int port_or_default(int port) { return port == 0 ? 3306 : port; }

// A throw-away pool whose connections live at most `life`.
std::shared_ptr<Pool> scratch_pool(MySQLParams p, std::chrono::seconds life) {
  Pool::Options o;
  o.max_open = 2;
  o.max_idle = 1;
  o.max_lifetime = life;
  return Pool::create(mysqlConnector(std::move(p)), o);
}

// Runs the pings that may outlive their caller and the delayed close of a
// replaced pool. Never stopped: both end on their own.
TaskRunner& background() {
  static TaskRunner* runner = new TaskRunner();
  return *runner;
}

}  // namespace

bool SetMaintenance(bool on) { return g_maintenance.exchange(on); }
bool InMaintenance() { return g_maintenance.load(); }

void SetOldPoolGrace(std::chrono::milliseconds grace) { g_grace_ms = grace.count(); }

MySQLParams BuildDSN(std::string_view host, int port, std::string_view name, std::string_view user,
                     std::string_view password) {
  MySQLParams p;
  p.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  p.port = port_or_default(port);
  p.name = name;
  p.user = user;
  p.password = password;
  p.connect_timeout = std::chrono::seconds(30);
  p.read_timeout = std::chrono::seconds(30);
  return p;
}

bool isUnknownDatabase(const Error& e) {
  const std::string& m = e.message();
  return m.find("Error 1049") != std::string::npos || m.find("Unknown database") != std::string::npos;
}

Status pingWithTimeout(std::shared_ptr<Pool> pool, std::chrono::milliseconds limit) {
  auto result = std::make_shared<std::promise<Status>>();
  auto answer = result->get_future();
  // The ping holds its own reference to the pool: a caller that gave up
  // may drop (and close) its own while the ping still runs.
  if (!background().spawn("db ping", [pool, result](std::stop_token) {
        Status st = pool->ping();
        // The caller may end the process as soon as it has the answer: the
        // connection's crypto state is freed before, not at the thread's end.
        crypto::release_thread_state();
        result->set_value(std::move(st));
      }))
    return fail("connection check refused: shutting down", ErrorKind::Unavailable);
  if (answer.wait_for(limit) != std::future_status::ready)
    return fail("connection timed out after " + format_duration(limit), ErrorKind::Timeout);
  return answer.get();
}

Status createDatabase(std::string_view host, int port, std::string_view name, std::string_view user,
                      std::string_view password) {
  MySQLParams p = BuildDSN(host, port, "", user, password);
  p.connect_timeout = std::chrono::seconds(10);
  auto pool = scratch_pool(p, std::chrono::seconds(10));
  if (auto st = pingWithTimeout(pool); !st) {
    pool->close();
    return st;
  }
  std::string clean;
  for (char c : name)
    if (c != '`') clean.push_back(c);
  auto r = pool->exec(fmt::format(
      "CREATE DATABASE IF NOT EXISTS `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", clean));
  pool->close();
  if (!r) return fail(r.error());
  return ok();
}

Status TestConnection(std::string_view host, int port, std::string_view name, std::string_view user,
                      std::string_view password, bool create) {
  if (host.empty() || user.empty()) return fail("host and user are required", ErrorKind::Invalid);
  if (name.empty()) return fail("database name is required", ErrorKind::Invalid);
  MySQLParams p = BuildDSN(host, port, name, user, password);
  auto pool = scratch_pool(p, std::chrono::seconds(5));
  Status st = pingWithTimeout(pool);
  pool->close();
  if (st) return st;
  if (!create || !isUnknownDatabase(st.error())) return st;
  if (auto c = createDatabase(host, port, name, user, password); !c) {
    return fail(fmt::format("database {} does not exist and could not be created: {}", text::quote(name),
                            c.error().message()));
  }
  auto again = scratch_pool(p, std::chrono::seconds(5));
  Status second = pingWithTimeout(again);
  again->close();
  return second;
}

Result<PoolInfo> SwitchDatabase(std::string_view host, int port, std::string_view name, std::string_view user,
                                std::string_view password) {
  std::lock_guard lock(switch_mutex());
  port = port_or_default(port);
  auto pool = openMySQLPool(BuildDSN(host, port, name, user, password));
  if (!pool) return fail("open: cannot create the pool");
  if (auto st = pool->ping(); !st) {
    pool->close();
    return wrap(st.error(), "connect");
  }
  ensureSchemaOn(*pool);
  if (auto probe = pool->query("SELECT 1 FROM users LIMIT 1"); !probe) {
    pool->close();
    return fail(fmt::format("schema could not be applied to {} (check the user's CREATE privilege): {}",
                            text::quote(name), probe.error().message()));
  }
  std::shared_ptr<Pool> old = install(pool);
  set_engine("");
  SeedMarkdownGuideNote();
  auto grace = std::chrono::milliseconds(g_grace_ms.load());
  background().spawn("close old pool", [old, grace](std::stop_token stop) {
    // The pool closes when the grace period ends, or at once when the
    // process stops its background work.
    real_sleeper()->sleep_for(grace, stop);
    if (old) old->close();
  });
  PoolInfo info{std::string(host), port, std::string(name), std::string(user)};
  set_target(info);
  log::printf("[db] Switched database pool to {}:{}/{}", host, port, name);
  return info;
}

}  // namespace mq::db
