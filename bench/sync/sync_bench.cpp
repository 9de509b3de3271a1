// Header synchronisation of a 20,000-message INBOX from the test Dovecot:
//   BM_FullSync            a full synchronisation into a fresh SQLite file
//   BM_RawFetch            the same headers fetched through the IMAP client
//                          alone (ENVELOPE FLAGS UID RFC822.SIZE INTERNALDATE)
//   BM_FullSyncCommitEach  the full synchronisation committing after every
//                          message, with SQLite syncing to disk at each commit
//   BM_FullSyncFilterSpam  BM_FullSync with the filter and spam hooks of a
//                          running server and two filters of the owner (one
//                          labelling by sender, one "Allow: " row)
//
// Needs the test services (scripts/test-services.sh start, then source the
// env file). The first run fills the INBOX of the bench account
// (MQ_TEST_IMAP_SYNCBENCH_USER); later runs reuse it.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "core/log.h"
#include "db/db.h"
#include "db/schema.h"
#include "imap/client.h"
#include "mail/filters.h"
#include "sync/spam_sync.h"
#include "sync/sync.h"

namespace {

constexpr int kMessages = 20000;

struct Env {
  std::string host, user, password, maildir;
  int port = 0;
};

const Env& env() {
  static Env e = [] {
    auto get = [](const char* name) {
      const char* v = std::getenv(name);
      if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set: start the test services");
      return std::string(v);
    };
    Env x;
    x.host = get("MQ_TEST_IMAP_HOST");
    x.port = std::stoi(get("MQ_TEST_IMAP_PORT"));
    x.user = get("MQ_TEST_IMAP_SYNCBENCH_USER");
    x.password = get("MQ_TEST_IMAP_SYNCBENCH_PASS");
    x.maildir = get("MQ_TEST_IMAP_MAILDIR");
    return x;
  }();
  return e;
}

mq::config::Config imap_config() {
  mq::config::Config cfg;
  cfg.IMAPHost = env().host;
  cfg.IMAPPort = env().port;
  cfg.IMAPTLS = false;
  return cfg;
}

std::string sample_message(int i) {
  static const char* names[] = {"=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?=", "Alice Example", "\"Doe, John\"",
                                "=?ISO-8859-1?Q?Fran=E7ois?="};
  static const char* subjects[] = {"=?UTF-8?Q?Rechnung_f=C3=BCr_M=C3=A4rz?=", "Weekly report",
                                   "Re: =?UTF-8?B?w5xiZXIgZGllIEJyw7xja2U=?=", "Lunch on Friday?"};
  char date[64];
  std::snprintf(date, sizeof date, "Tue, %02d Mar 2024 %02d:%02d:00 +0100", 1 + i % 28, i % 24, i % 60);
  return std::string("From: ") + names[i % 4] + " <sender" + std::to_string(i % 97) + "@example.org>\r\n" +
         "To: Bench <syncbench@example.test>, team" + std::to_string(i % 13) + "@example.org\r\n" +
         "Cc: =?UTF-8?Q?B=C3=A4rbel?= <baerbel@example.org>\r\n" + "Subject: " + subjects[i % 4] + " #" +
         std::to_string(i) + "\r\n" + "Date: " + date + "\r\n" + "Message-ID: <syncbench-" + std::to_string(i) +
         "@example.org>\r\n" + "\r\nBody " + std::to_string(i) + "\r\n";
}

// Writes the messages straight into the INBOX Maildir (Dovecot indexes them
// at the first SELECT), then checks the count over IMAP.
void ensure_mailbox() {
  static bool done = false;
  if (done) return;
  auto c = mq::sync::connectIMAP(env().user, env().password, imap_config());
  if (!c) throw std::runtime_error(c.error().message());
  auto st = (*c)->status("INBOX");
  if (!st) throw std::runtime_error(st.error().message());
  if (st->messages.value_or(0) == 0) {
    std::filesystem::path box =
        std::filesystem::path(env().maildir) / env().user.substr(0, env().user.find('@')) / "Maildir";
    passwd* owner = ::getpwnam("nobody");
    group* grp = ::getgrnam("nogroup");
    if (owner == nullptr || grp == nullptr) throw std::runtime_error("no nobody:nogroup");
    for (int i = 0; i < kMessages; ++i) {
      std::string m = sample_message(i);
      auto file = box / "cur" / ("1700000000.M" + std::to_string(i) + "P1.syncbench:2," + (i % 3 ? "" : "S"));
      std::FILE* f = std::fopen(file.c_str(), "wb");
      if (f == nullptr) throw std::runtime_error("cannot write " + file.string());
      std::fwrite(m.data(), 1, m.size(), f);
      std::fclose(f);
      if (::chown(file.c_str(), owner->pw_uid, grp->gr_gid) != 0) throw std::runtime_error("chown failed");
    }
  }
  (void)(*c)->logout();
  auto again = mq::sync::connectIMAP(env().user, env().password, imap_config());
  if (!again) throw std::runtime_error(again.error().message());
  auto sel = (*again)->examine("INBOX");  // indexes new files
  if (!sel || sel->exists != kMessages)
    throw std::runtime_error("bench INBOX holds " + std::to_string(sel ? sel->exists : 0) + " messages, not " +
                             std::to_string(kMessages));
  done = true;
}

// A fresh SQLite database with the bench user, installed as the process pool.
struct FreshDb {
  std::filesystem::path dir;
  explicit FreshDb(bool sync_each_commit) {
    dir = std::filesystem::temp_directory_path() / ("mq-sync-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    mq::config::Config cfg;
    cfg.DBName = "sqlite";
    cfg.SQLitePath = (dir / "bench.db").string();
    if (auto s = mq::db::Connect(cfg); !s) throw std::runtime_error(s.error().message());
    auto pool = mq::db::current();
    if (auto r = pool->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {env().user, env().user}); !r)
      throw std::runtime_error(r.error().message());
    if (sync_each_commit) {
      // Every connection of the pool syncs the file at each commit.
      std::vector<mq::db::Conn> conns;
      for (int i = 0; i < pool->options().max_open; ++i) {
        auto c = pool->acquire();
        if (!c) throw std::runtime_error(c.error().message());
        (void)c->exec("PRAGMA synchronous = FULL");
        conns.push_back(std::move(*c));
      }
    }
  }
  ~FreshDb() {
    if (auto p = mq::db::install(nullptr)) p->close();
    std::filesystem::remove_all(dir);
  }
};

void run_full_sync(benchmark::State& state, bool commit_each, bool filters = false) {
  ensure_mailbox();
  mq::log::Capture quiet;
  if (filters) mq::sync::InstallFilterSpamHooks();
  for (auto _ : state) {
    state.PauseTiming();
    {
      FreshDb db(commit_each);
      if (filters) {
        (void)mq::mail::CreateFilter(env().user, "senders", true,
                                     R"([{"field":"from","operator":"contains","value":"sender7"}])",
                                     R"([{"type":"label","value":"Seven"}])", 0);
        (void)mq::mail::CreateFilter(env().user, "Allow: sender1@example.org", true, "[]", "[]", 1);
      }
      state.ResumeTiming();
      mq::sync::SyncOptions opts;
      if (commit_each) opts.checkpoint_interval = 1;
      auto s = mq::sync::FullSync(env().user, env().password, imap_config(), {}, opts);
      if (!s) state.SkipWithError(s.error().message().c_str());
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  if (filters) mq::sync::SetIngestHooks(nullptr);
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_FullSync(benchmark::State& state) { run_full_sync(state, false); }
void BM_FullSyncCommitEach(benchmark::State& state) { run_full_sync(state, true); }
void BM_FullSyncFilterSpam(benchmark::State& state) { run_full_sync(state, false, true); }

void BM_RawFetch(benchmark::State& state) {
  ensure_mailbox();
  for (auto _ : state) {
    auto c = mq::sync::connectIMAP(env().user, env().password, imap_config());
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    (void)(*c)->examine("INBOX");
    size_t n = 0;
    auto s = (*c)->fetch(mq::imap::NumSet::all(), mq::imap::FetchItems::headers(),
                         [&](mq::imap::Message&& m) { n += m.uid > 0; });
    if (!s || n != kMessages) state.SkipWithError("fetch failed");
    (void)(*c)->logout();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

BENCHMARK(BM_FullSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FullSyncCommitEach)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FullSyncFilterSpam)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
