// One server process's scheduled-send worker for the two-process tests: the
// application's worker (NewSchedulerWorker over the module services) on a
// database shared with another such process, driven line by line.
//
//   scheduler_node sqlite <file> | scheduler_node mariadb <database>
//
// Environment: MQ_TEST_SMTP_HOST and MQ_NODE_SMTP_PORT (the outgoing
// server), MQ_TEST_IMAP_HOST and MQ_NODE_IMAP_PORT (Sent copies),
// MQ_NODE_KEY (the encryption key of the stored passwords), and for MariaDB
// the test server's MQ_TEST_MYSQL_* settings.
//
// Standard output, one line each: "log <line>" for every log line,
// "sleep <ms>" whenever the worker waits. Each wait reads one line of
// standard input: "tick" ends it; anything else, or the end of the input,
// stops the worker. The process then waits for its Sent copies, prints
// "exit" and ends with 0 (2: bad start).
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "auth/hooks.h"
#include "core/log.h"
#include "db/db.h"
#include "db/mysql.h"
#include "server/module_services.h"
#include "server/queue_workers.h"
#include "sqlitedb/sqlitedb.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::mutex out_mu;
void say(std::string_view line) {
  std::lock_guard lock(out_mu);
  std::cout << line << '\n' << std::flush;
}

// Waits by the line: "tick" ends a wait, anything else stops the worker.
class LineSleeper : public mq::Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    say("sleep " + std::to_string(d.count()));
    std::string line;
    if (std::getline(std::cin, line) && line == "tick") return true;
    std::call_once(once_, [this] { quit_.set_value(); });
    return false;
  }
  std::future<void> quit() { return quit_.get_future(); }

 private:
  std::once_flag once_;
  std::promise<void> quit_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace mq;
  if (argc != 3) return 2;
  const std::string engine = argv[1];
  std::shared_ptr<db::Pool> pool;
  if (engine == "sqlite") {
    auto p = sqlitedb::Connect(argv[2]);
    if (!p) {
      std::fprintf(stderr, "node: %s\n", p.error().message().c_str());
      return 2;
    }
    pool = *p;
    db::install(pool);
    db::set_engine("sqlite");
  } else {
    db::MySQLParams params;
    params.host = env("MQ_TEST_MYSQL_HOST");
    params.port = std::atoi(env("MQ_TEST_MYSQL_PORT").c_str());
    params.user = env("MQ_TEST_MYSQL_USER");
    params.password = env("MQ_TEST_MYSQL_PASS");
    params.name = argv[2];
    pool = db::openMySQLPool(params);
    if (auto s = pool->ping(); !s) {
      std::fprintf(stderr, "node: %s\n", s.error().message().c_str());
      return 2;
    }
    db::install(pool);
    db::set_engine("");
  }
  log::set_sink([](std::string_view line) { say("log " + std::string(line)); });

  config::Config cfg;
  cfg.EncryptionKey = env("MQ_NODE_KEY");
  cfg.IMAPHost = env("MQ_TEST_IMAP_HOST");
  cfg.IMAPPort = std::atoi(env("MQ_NODE_IMAP_PORT").c_str());
  cfg.IMAPTLS = false;
  config::MailServers servers = cfg.GetMailServers();
  servers.SMTPHost = env("MQ_TEST_SMTP_HOST");
  servers.SMTPPort = std::atoi(env("MQ_NODE_SMTP_PORT").c_str());
  servers.SMTPTLS = false;
  cfg.SetMailServers(servers);

  auto sleeper = std::make_shared<LineSleeper>();
  auto quit = sleeper->quit();
  {
    server::ModuleServices services(cfg, {}, sleeper);
    TaskRunner runner(sleeper);
    auto worker = server::NewSchedulerWorker(services, sleeper);
    std::stop_source parent;
    worker->Start(parent.get_token(), runner);
    quit.wait();
    worker->Stop(std::chrono::seconds(60));
    (void)auth::DefaultTaskRunner().wait_idle(std::chrono::seconds(60));
  }
  log::set_sink(nullptr);
  say("exit");
  pool->close();
  return 0;
}
