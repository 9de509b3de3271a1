// A claimer process for the queue race tests: a server process's view of one
// MariaDB database, claiming from one queue until it is empty.
//
//   mail_queue_claimer <outbox|scheduled> <out-file>
//
// Connects with the test server's MQ_TEST_MYSQL_* settings to the database
// named in MQ_CLAIMER_DB, creates "<out-file>.ready", waits for one byte on
// standard input, then claims. A claim error (a lock wait or a dead-lock
// victim) is counted and the claim tried again. Standard input reaching its
// end means no more rows will be added: the first empty claim after that
// ends the run. Each claimed id goes to the out file on a line of its own,
// then "end <errors>". Exit codes: 0 done, 2 bad start, 3 too many errors,
// 4 out of time.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/mysql.h"
#include "mail/jobs.h"
#include "mail/scheduled.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// True once standard input has reached its end.
bool input_closed() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(0, &c, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mq;
  if (argc != 3) return 2;
  std::string queue = argv[1];
  std::string out_path = argv[2];

  db::MySQLParams params;
  params.host = env("MQ_TEST_MYSQL_HOST");
  params.port = std::atoi(env("MQ_TEST_MYSQL_PORT").c_str());
  params.user = env("MQ_TEST_MYSQL_USER");
  params.password = env("MQ_TEST_MYSQL_PASS");
  params.name = env("MQ_CLAIMER_DB");
  auto pool = db::openMySQLPool(params);
  if (auto s = pool->ping(); !s) {
    std::fprintf(stderr, "claimer: %s\n", s.error().message().c_str());
    return 2;
  }
  db::install(pool);
  db::set_engine("");

  { std::ofstream ready(out_path + ".ready"); }
  char go = 0;
  if (::read(0, &go, 1) != 1) return 2;

  std::vector<int64_t> claimed;
  int errors = 0;
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return 4;
    if (!closed) closed = input_closed();
    std::vector<int64_t> got;
    Status st = ok();
    if (queue == "outbox") {
      auto job = mail::ClaimNextOutboxJob();
      if (!job) st = fail(job.error());
      else if (job->has_value()) got.push_back((*job)->ID);
    } else {
      auto rows = mail::ClaimDueScheduledEmails();
      if (!rows) st = fail(rows.error());
      else
        for (const auto& r : *rows) got.push_back(r.ID);
    }
    if (!st) {
      if (++errors > 1000) return 3;
      std::fprintf(stderr, "claimer %d: %s\n", int(::getpid()), st.error().message().c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!got.empty()) {
      claimed.insert(claimed.end(), got.begin(), got.end());
      continue;
    }
    if (closed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::ofstream out(out_path);
  for (int64_t id : claimed) out << id << '\n';
  out << "end " << errors << '\n';
  out.close();
  pool->close();
  return out ? 0 : 2;
}
