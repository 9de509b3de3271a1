// The portable mailbox file over a mailbox of 20,000 messages with 4 KB
// bodies (each with a flags row, two label links and one folder mapping):
//  - BM_Export: the whole mailbox written to a new file;
//  - BM_Import: that file merged into an empty account;
//  - BM_ReimportAllSkipped: the same file merged again into an account that
//    holds every message already.
// Argument 0 runs on SQLite; argument 1 on the test MariaDB server
// (MQ_TEST_MYSQL_*, as scripts/test-services.sh exports them; skipped when
// unset), reported beside it.
//
// Build Release; run after `source .cache/test-services.env`.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "accounts/labels.h"
#include "core/log.h"
#include "db/db.h"
#include "db/mysql.h"
#include "db/schema.h"
#include "mailexport/mailexport.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace mq;

constexpr int kMessages = 20000;
constexpr size_t kBodyBytes = 4096;
const std::string kOwner = "source@example.test";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One engine's database with the source mailbox, its export file and the
// accounts the imports go to.
struct Site {
  std::filesystem::path dir;
  std::shared_ptr<db::Pool> pool;
  bool sqlite = true;
  std::string error;
  std::string maria_name;
  db::MySQLParams server;
  int next_target = 0;

  explicit Site(bool use_sqlite) : sqlite(use_sqlite) {
    log::set_sink([](std::string_view) {});
    dir = std::filesystem::temp_directory_path() / ("mq-export-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    if (sqlite) {
      auto p = sqlitedb::Connect((dir / "live.db").string());
      if (!p) {
        error = p.error().message();
        return;
      }
      pool = *p;
      install();
      db::ensureSQLiteSchema();
      db::ensureSQLiteColumns();
    } else {
      server.host = env("MQ_TEST_MYSQL_HOST");
      server.port = std::atoi(env("MQ_TEST_MYSQL_PORT").c_str());
      server.user = env("MQ_TEST_MYSQL_USER");
      server.password = env("MQ_TEST_MYSQL_PASS");
      if (server.host.empty() || server.port == 0) {
        error = "MQ_TEST_MYSQL_* not set: source .cache/test-services.env";
        return;
      }
      maria_name = fmt::format("mq_test_exportbench_{}", std::random_device{}());
      auto admin = db::Pool::create(db::mysqlConnector(server), db::Pool::Options{1, 1, {}});
      if (auto r = admin->exec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", maria_name)); !r)
        error = r.error().message();
      admin->close();
      if (!error.empty()) return;
      db::MySQLParams p = server;
      p.name = maria_name;
      pool = db::openMySQLPool(p);
      install();
      if (auto s = db::ApplySchema(*pool); !s) {
        error = s.error().message();
        return;
      }
    }
    fill();
  }

  ~Site() {
    if (pool) pool->close();
    db::install(nullptr);
    if (!maria_name.empty()) {
      auto admin = db::Pool::create(db::mysqlConnector(server), db::Pool::Options{1, 1, {}});
      (void)admin->exec(fmt::format("DROP DATABASE IF EXISTS `{}`", maria_name));
      admin->close();
    }
    std::filesystem::remove_all(dir);
    log::set_sink(nullptr);
  }

  void install() {
    db::install(pool);
    db::set_engine(sqlite ? "sqlite" : "");
  }

  void fill() {
    if (!pool->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {kOwner, kOwner})) {
      error = "insert user";
      return;
    }
    (void)accounts::EnsureSystemLabels(kOwner);
    std::vector<int64_t> folders;
    for (int i = 0; i < 5; ++i) {
      auto id = accounts::CreateLabel(kOwner, fmt::format("Folder {}", i), fmt::format("folder-{}", i), "#6366f1",
                                      std::nullopt);
      if (!id) {
        error = id.error().message();
        return;
      }
      folders.push_back(*id);
    }
    auto inbox = accounts::GetLabelBySlug(kOwner, "inbox");
    if (!inbox || !*inbox) {
      error = "no inbox label";
      return;
    }
    std::mt19937 rng(7);
    std::string body(kBodyBytes, 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + rng() % 26);
    for (size_t i = 80; i < body.size(); i += 81) body[i] = '\n';
    const Time base = Time::from_unix(1700000000);
    auto status = db::with_tx(*pool, [&](db::Tx& tx) -> Status {
      auto msg = tx.prepare(
          "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, "
          "cc_address, bcc_address, date, size, has_attachments, body_text, body_html, internal_date) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, '[]', '[]', ?, ?, FALSE, ?, NULL, ?)");
      auto flags = tx.prepare(
          "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
          "is_archived) VALUES (?, ?, ?, ?, FALSE, FALSE, FALSE, FALSE)");
      auto link = tx.prepare("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)");
      auto map = tx.prepare(
          "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, TRUE)");
      if (!msg || !flags || !link || !map) return fail("prepare");
      for (int i = 0; i < kMessages; ++i) {
        Time t = base.add(std::chrono::minutes(i));
        auto r = msg->exec({kOwner, fmt::format("<m{}@bench>", i), fmt::format("<m{}@bench>", i),
                            fmt::format("subject {}", i), fmt::format("sender{}@example.org", i % 300),
                            fmt::format("Sender {}", i % 300), R"([{"name":"","address":"source@example.test"}])", t,
                            int64_t(kBodyBytes + 500), body, t});
        if (!r) return fail(r.error());
        int64_t id = r->last_insert_id;
        if (auto f = flags->exec({kOwner, id, i % 7 != 0, i % 20 == 0}); !f) return fail(f.error());
        if (auto l = link->exec({kOwner, id, (*inbox)->ID}); !l) return fail(l.error());
        if (auto l = link->exec({kOwner, id, folders[i % 5]}); !l) return fail(l.error());
        if (auto m = map->exec({kOwner, id, "INBOX", int64_t(i + 1)}); !m) return fail(m.error());
      }
      return ok();
    });
    if (!status) error = status.error().message();
  }

  std::filesystem::path file() const { return dir / "source.mqx"; }

  // A new account without mail.
  std::string new_target() {
    std::string email = fmt::format("target{}@example.test", next_target++);
    (void)pool->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {email, email});
    return email;
  }
};

Site* site_for(benchmark::State& state) {
  static std::unique_ptr<Site> sites[2];
  int i = static_cast<int>(state.range(0));
  if (!sites[i]) sites[i] = std::make_unique<Site>(i == 0);
  Site* s = sites[i].get();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return nullptr;
  }
  s->install();
  return s;
}

bool ensure_file(benchmark::State& state, Site& s) {
  if (std::filesystem::exists(s.file())) return true;
  auto r = mailexport::Export(kOwner, s.file());
  if (!r) {
    state.SkipWithError(r.error().message().c_str());
    return false;
  }
  return true;
}

void BM_Export(benchmark::State& state) {
  Site* s = site_for(state);
  if (!s) return;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto r = mailexport::Export(kOwner, s->file());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    if (r->first.Messages != kMessages) state.SkipWithError("wrong message count");
    bytes = static_cast<int64_t>(std::filesystem::file_size(s->file()));
  }
  state.counters["file_MB"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_Import(benchmark::State& state) {
  Site* s = site_for(state);
  if (!s || !ensure_file(state, *s)) return;
  for (auto _ : state) {
    state.PauseTiming();
    std::string target = s->new_target();
    state.ResumeTiming();
    auto r = mailexport::Import(s->file(), target, {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    if (r->Messages != kMessages) state.SkipWithError("wrong message count");
  }
}

void BM_ReimportAllSkipped(benchmark::State& state) {
  Site* s = site_for(state);
  if (!s || !ensure_file(state, *s)) return;
  static std::string held[2];
  std::string& target = held[state.range(0)];
  if (target.empty()) {
    target = s->new_target();
    if (auto r = mailexport::Import(s->file(), target, {}); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto r = mailexport::Import(s->file(), target, {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    if (r->Skipped != kMessages) state.SkipWithError("not all skipped");
  }
}

BENCHMARK(BM_Export)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Import)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReimportAllSkipped)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
