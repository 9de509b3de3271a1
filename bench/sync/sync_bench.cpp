// Header synchronisation of a 20,000-message INBOX from the test Dovecot:
//   BM_FullSync            a full synchronisation into a fresh SQLite file
//   BM_RawFetch            the same headers fetched through the IMAP client
//                          alone (ENVELOPE FLAGS UID RFC822.SIZE INTERNALDATE)
//   BM_FullSyncCommitEach  the full synchronisation committing after every
//                          message, with SQLite syncing to disk at each commit
//   BM_FullSyncFilterSpam  BM_FullSync with the filter and spam hooks of a
//                          running server and two filters of the owner (one
//                          labelling by sender, one "Allow: " row)
//   BM_FullSyncMariaDB     BM_FullSync into a fresh database on the test
//                          MariaDB server
// and of a 100,000-message INBOX of realistic shape (a seeded generator:
// several thousand senders, subjects with non-ASCII words, 10% replies,
// Message-IDs of real length, some repeated as list copies and resent mail
// are, sizes from 2 KB to 200 KB on the server; headers only fetched):
//   BM_FullSync100k        a full synchronisation into a fresh SQLite file
//   BM_RawFetch100k        the same headers fetched through the IMAP client
//   BM_ReconcileEnforceIdle  the INBOX repairs with nothing to do on that
//                          INBOX, all 100,000 messages stored and mapped (in
//                          SQLite): EXAMINE, reconciliation, archive
//                          enforcement, UNSELECT on an open connection, as
//                          every IDLE wake-up runs them
//   BM_RawUIDSearch        EXAMINE and the UID SEARCH of all INBOX UIDs alone
//
// Needs the test services (scripts/test-services.sh start, then source the
// env file). The first run fills the INBOXes of the bench accounts
// (MQ_TEST_IMAP_SYNCBENCH_USER, MQ_TEST_IMAP_SYNCBIG_USER); later runs
// reuse them.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/log.h"
#include "db/db.h"
#include "db/mysql.h"
#include "db/schema.h"
#include "imap/client.h"
#include "mail/filters.h"
#include "accounts/labels.h"
#include "mail/sync_state.h"
#include "sync/reconcile.h"
#include "sync/spam_sync.h"
#include "sync/sync.h"

namespace {

constexpr int kMessages = 20000;
constexpr int kBig = 100000;

struct Env {
  std::string host, user, password, maildir, big_user, big_password;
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
    x.big_user = get("MQ_TEST_IMAP_SYNCBIG_USER");
    x.big_password = get("MQ_TEST_IMAP_SYNCBIG_PASS");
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

// A seeded generator of mail of realistic shape.
class RealisticMail {
 public:
  RealisticMail() : rng_(20240305) {
    static const char* first[] = {"Anna", "Jürgen", "Mei", "Olga", "Pierre", "Sven", "Zoë", "Ahmed", "Chloé",
                                  "Dmitri", "Eva", "Fatima", "Gustav", "Hannah", "Ian", "José", "Kasia", "Lars"};
    static const char* last[] = {"Müller", "Smith", "Nakamura", "Ødegaard", "Dubois", "García", "Kowalski",
                                 "Johansson", "Rossi", "Novák", "O'Brien", "Schäfer", "Lee", "Popescu"};
    static const char* domains[] = {"example.org", "mail.example.com", "lists.example.net", "corp.example",
                                    "uni-example.de", "example.co.uk"};
    for (int i = 0; i < 4000; ++i) {
      Sender s;
      s.name = std::string(first[i % 18]) + " " + last[(i / 18) % 14];
      s.address = text_lower(first[i % 18]) + "." + std::to_string(i) + "@" + domains[i % 6];
      senders_.push_back(std::move(s));
    }
  }

  // Message i (0-based) as file text, and its size on the server.
  std::string next(int i) {
    static const char* words[] = {"Rechnung", "für", "März", "Übersicht", "projet", "réunion", "café", "Angebot",
                                  "weekly", "report", "budget", "Q3", "release", "notes", "Straße", "déjà",
                                  "vu", "invoice", "meeting", "agenda", "naïve", "résumé", "Grüße", "update"};
    const Sender& from = senders_[zipf(senders_.size())];
    std::string subject;
    const int n = 3 + int(rng_() % 6);
    for (int w = 0; w < n; ++w) subject += (w ? " " : "") + std::string(words[rng_() % 24]);
    std::string id = message_id();
    std::string headers;
    const bool reply = !ids_.empty() && rng_() % 10 == 0;
    if (reply) {
      const std::string& parent = ids_[rng_() % ids_.size()];
      subject = "Re: " + subject;
      headers += "In-Reply-To: " + parent + "\r\nReferences: " + parent + "\r\n";
    }
    // List copies and resent mail: now and then a Message-ID seen before.
    if (!ids_.empty() && rng_() % 200 == 0) id = ids_[rng_() % ids_.size()];
    ids_.push_back(id);
    const int64_t when = 1577836800 + int64_t(i) * 900 + int64_t(rng_() % 600);
    char date[64];
    std::time_t t = when;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    std::string out = "Return-Path: <" + from.address + ">\r\nFrom: " + encode(from.name) + " <" + from.address +
                      ">\r\nTo: Big Box <syncbig@example.test>\r\n" +
                      (rng_() % 3 == 0 ? "Cc: team-" + std::to_string(rng_() % 50) + "@example.org\r\n" : "") +
                      "Subject: " + encode(subject) + "\r\nDate: " + date + "\r\nMessage-ID: " + id + "\r\n" +
                      headers + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    // 90% between 2 and 20 KB, the rest up to 200 KB (log-uniform).
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    const bool large = rng_() % 10 == 0;
    const size_t size = size_t(large ? 20000 * std::pow(10.0, u) : 2000 * std::pow(10.0, u));
    static const std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\r\n";
    while (out.size() + line.size() <= size) out += line;
    return out;
  }

 private:
  struct Sender {
    std::string name, address;
  };
  static std::string text_lower(std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
  }
  // An RFC 2047 encoded word for text outside ASCII.
  static std::string encode(const std::string& s) {
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii) return s;
    static const char* hex = "0123456789ABCDEF";
    std::string out = "=?UTF-8?Q?";
    for (unsigned char c : s) {
      if (c == ' ') out += '_';
      else if (c < 0x80 && c != '=' && c != '?' && c != '_') out += char(c);
      else {
        out += '=';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out + "?=";
  }
  // A few senders write most of the mail.
  size_t zipf(size_t n) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return std::min(n - 1, size_t(std::pow(double(n), u)) - 1);
  }
  std::string message_id() {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id = "<CA";
    for (int k = 0; k < 44; ++k) id += alphabet[rng_() % 62];
    return id + (rng_() % 2 ? "@mail.gmail.com>" : "@mx.example.org>");
  }

  std::mt19937_64 rng_;
  std::vector<Sender> senders_;
  std::vector<std::string> ids_;
};

// Writes the messages straight into the INBOX Maildir of the account
// (Dovecot indexes them at the first SELECT), then checks the count over IMAP.
void fill_mailbox(const std::string& user, const std::string& password, int count,
                  const std::function<std::string(int)>& message) {
  auto c = mq::sync::connectIMAP(user, password, imap_config());
  if (!c) throw std::runtime_error(c.error().message());
  auto st = (*c)->status("INBOX");
  if (!st) throw std::runtime_error(st.error().message());
  if (st->messages.value_or(0) == 0) {
    std::filesystem::path box = std::filesystem::path(env().maildir) / user.substr(0, user.find('@')) / "Maildir";
    passwd* owner = ::getpwnam("nobody");
    group* grp = ::getgrnam("nogroup");
    if (owner == nullptr || grp == nullptr) throw std::runtime_error("no nobody:nogroup");
    for (int i = 0; i < count; ++i) {
      std::string m = message(i);
      auto file = box / "cur" /
                  ("1700000000.M" + std::to_string(i) + "P1.syncbench,S=" + std::to_string(m.size()) + ":2," +
                   (i % 3 ? "" : "S"));
      std::FILE* f = std::fopen(file.c_str(), "wb");
      if (f == nullptr) throw std::runtime_error("cannot write " + file.string());
      std::fwrite(m.data(), 1, m.size(), f);
      std::fclose(f);
      if (::chown(file.c_str(), owner->pw_uid, grp->gr_gid) != 0) throw std::runtime_error("chown failed");
    }
  }
  (void)(*c)->logout();
  auto again = mq::sync::connectIMAP(user, password, imap_config());
  if (!again) throw std::runtime_error(again.error().message());
  auto sel = (*again)->examine("INBOX");  // indexes new files
  if (!sel || int(sel->exists) != count)
    throw std::runtime_error("bench INBOX of " + user + " holds " + std::to_string(sel ? sel->exists : 0) +
                             " messages, not " + std::to_string(count));
}

void ensure_mailbox() {
  static bool done = false;
  if (done) return;
  fill_mailbox(env().user, env().password, kMessages, sample_message);
  done = true;
}

void ensure_big_mailbox() {
  static bool done = false;
  if (done) return;
  RealisticMail gen;
  fill_mailbox(env().big_user, env().big_password, kBig, [&](int i) { return gen.next(i); });
  done = true;
}

// A fresh database with the bench users, installed as the process pool:
// an SQLite file, or a database of its own on the test MariaDB server.
struct FreshDb {
  std::filesystem::path dir;
  mq::db::MySQLParams admin;
  std::string mariadb;
  explicit FreshDb(bool sync_each_commit, bool on_mariadb = false) {
    mq::config::Config cfg;
    if (on_mariadb) {
      auto get = [](const char* name) {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set");
        return std::string(v);
      };
      admin.host = get("MQ_TEST_MYSQL_HOST");
      admin.port = std::stoi(get("MQ_TEST_MYSQL_PORT"));
      admin.user = get("MQ_TEST_MYSQL_USER");
      admin.password = get("MQ_TEST_MYSQL_PASS");
      mariadb = "mq_test_syncbench_" + std::to_string(::getpid());
      admin_exec("DROP DATABASE IF EXISTS `" + mariadb + "`");
      admin_exec("CREATE DATABASE `" + mariadb + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
      cfg.DBHost = admin.host;
      cfg.DBPort = admin.port;
      cfg.DBName = mariadb;
      cfg.DBUser = admin.user;
      cfg.DBPass = admin.password;
    } else {
      dir = std::filesystem::temp_directory_path() / ("mq-sync-bench-" + std::to_string(::getpid()));
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      cfg.DBName = "sqlite";
      cfg.SQLitePath = (dir / "bench.db").string();
    }
    if (auto s = mq::db::Connect(cfg); !s) throw std::runtime_error(s.error().message());
    auto pool = mq::db::current();
    for (const auto& user : {env().user, env().big_user})
      if (auto r = pool->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {user, user}); !r)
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
    if (!mariadb.empty()) admin_exec("DROP DATABASE IF EXISTS `" + mariadb + "`");
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void admin_exec(const std::string& sql) {
    auto pool = mq::db::Pool::create(mq::db::mysqlConnector(admin), mq::db::Pool::Options{1, 1, {}});
    auto r = pool->exec(sql);
    pool->close();
    if (!r) throw std::runtime_error(r.error().message());
  }
};

struct SyncCase {
  bool commit_each = false;
  bool filters = false;
  bool mariadb = false;
  bool big = false;
};

void run_full_sync(benchmark::State& state, SyncCase c) {
  if (c.big) ensure_big_mailbox();
  else ensure_mailbox();
  const std::string& user = c.big ? env().big_user : env().user;
  const std::string& password = c.big ? env().big_password : env().password;
  mq::log::Capture quiet;
  if (c.filters) mq::sync::InstallFilterSpamHooks();
  for (auto _ : state) {
    state.PauseTiming();
    {
      FreshDb db(c.commit_each, c.mariadb);
      if (c.filters) {
        (void)mq::mail::CreateFilter(user, "senders", true,
                                     R"([{"field":"from","operator":"contains","value":"sender7"}])",
                                     R"([{"type":"label","value":"Seven"}])", 0);
        (void)mq::mail::CreateFilter(user, "Allow: sender1@example.org", true, "[]", "[]", 1);
      }
      state.ResumeTiming();
      mq::sync::SyncOptions opts;
      if (c.commit_each) opts.checkpoint_interval = 1;
      auto s = mq::sync::FullSync(user, password, imap_config(), {}, opts);
      if (!s) state.SkipWithError(s.error().message().c_str());
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  if (c.filters) mq::sync::SetIngestHooks(nullptr);
  state.SetItemsProcessed(state.iterations() * (c.big ? kBig : kMessages));
}

void BM_FullSync(benchmark::State& state) { run_full_sync(state, {}); }
void BM_FullSyncCommitEach(benchmark::State& state) { run_full_sync(state, {.commit_each = true}); }
void BM_FullSyncFilterSpam(benchmark::State& state) { run_full_sync(state, {.filters = true}); }
void BM_FullSyncMariaDB(benchmark::State& state) { run_full_sync(state, {.mariadb = true}); }
void BM_FullSync100k(benchmark::State& state) { run_full_sync(state, {.big = true}); }

void raw_fetch(benchmark::State& state, bool big) {
  if (big) ensure_big_mailbox();
  else ensure_mailbox();
  const int count = big ? kBig : kMessages;
  for (auto _ : state) {
    auto c = mq::sync::connectIMAP(big ? env().big_user : env().user, big ? env().big_password : env().password,
                                   imap_config());
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    (void)(*c)->examine("INBOX");
    int n = 0;
    auto s = (*c)->fetch(mq::imap::NumSet::all(), mq::imap::FetchItems::headers(),
                         [&](mq::imap::Message&& m) { n += m.uid > 0; });
    if (!s || n != count) state.SkipWithError("fetch failed");
    (void)(*c)->logout();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_RawFetch(benchmark::State& state) { raw_fetch(state, false); }
void BM_RawFetch100k(benchmark::State& state) { raw_fetch(state, true); }

// The big INBOX stored as if synchronised: a message, flags row, inbox label
// and current INBOX mapping per server UID, the INBOX cursor, and the
// enforcement baseline taken by a first run.
void store_big_inbox(mq::imap::Client& c) {
  const std::string& user = env().big_user;
  auto sel = c.examine("INBOX");
  if (!sel) throw std::runtime_error(sel.error().message());
  auto uids = c.uid_search(mq::imap::Search::uids(mq::imap::NumSet::range(1, 0)));
  if (!uids || int(uids->size()) != kBig) throw std::runtime_error("uid search of the big INBOX failed");
  if (auto s = mq::accounts::EnsureSystemLabels(user); !s) throw std::runtime_error(s.error().message());
  auto inbox = mq::accounts::GetLabelBySlug(user, "inbox");
  if (!inbox || !*inbox) throw std::runtime_error("no inbox label");
  auto pool = mq::db::current();
  auto tx = pool->begin();
  if (!tx) throw std::runtime_error(tx.error().message());
  auto must = [](const mq::Result<mq::db::ExecResult>& r) {
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  };
  for (uint32_t uid : *uids) {
    const std::string key = "<big-" + std::to_string(uid) + "@example.org>";
    int64_t id = must(tx->exec("INSERT INTO messages (email, message_id, subject, from_address, to_address, "
                               "cc_address, bcc_address, size) VALUES (?, ?, 'stored', 'a@example.org', '[]', "
                               "'[]', '[]', 1000)",
                               {user, key}))
                     .last_insert_id;
    must(tx->exec("INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, "
                  "is_draft, is_archived) VALUES (?, ?, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE)",
                  {user, id}));
    must(tx->exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                  {user, id, (*inbox)->ID}));
    must(tx->exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                  "VALUES (?, ?, 'INBOX', ?, TRUE)",
                  {user, id, int64_t(uid)}));
  }
  if (auto s = tx->commit(); !s) throw std::runtime_error(s.error().message());
  if (auto s = mq::mail::UpsertSyncStateFull(user, "INBOX", kBig, std::nullopt, sel->uid_validity); !s)
    throw std::runtime_error(s.error().message());
  (void)c.unselect();
  mq::sync::enforceArchiveOnIMAP(user, c);
  (void)c.unselect();
  auto b = mq::mail::GetArchiveEnforcementBaseline(user);
  if (!b || !*b) throw std::runtime_error("no enforcement baseline");
}

void BM_ReconcileEnforceIdle(benchmark::State& state) {
  ensure_big_mailbox();
  mq::log::Capture quiet;
  FreshDb db(false);
  auto c = mq::sync::connectIMAP(env().big_user, env().big_password, imap_config());
  if (!c) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  store_big_inbox(**c);
  const size_t logged = quiet.text().size();
  for (auto _ : state) {
    auto sel = (*c)->examine("INBOX");
    if (!sel) {
      state.SkipWithError(sel.error().message().c_str());
      return;
    }
    int n = mq::sync::reconcileINBOXPresence(env().big_user, **c, *sel, false);
    mq::sync::enforceArchiveOnIMAP(env().big_user, **c);
    (void)(*c)->unselect();
    if (n != 0 || quiet.text().size() != logged) {
      state.SkipWithError("the repairs found work to do");
      return;
    }
  }
  (void)(*c)->logout();
}

void BM_RawUIDSearch(benchmark::State& state) {
  ensure_big_mailbox();
  auto c = mq::sync::connectIMAP(env().big_user, env().big_password, imap_config());
  if (!c) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto sel = (*c)->examine("INBOX");
    if (!sel) {
      state.SkipWithError(sel.error().message().c_str());
      return;
    }
    auto uids = (*c)->uid_search(mq::imap::Search::uids(mq::imap::NumSet::range(1, sel->uid_next)));
    if (!uids || int(uids->size()) != kBig) state.SkipWithError("uid search failed");
    (void)(*c)->unselect();
  }
  (void)(*c)->logout();
}

// Each raw fetch runs before its synchronisation: the first read of a freshly
// filled folder pays the IMAP server's parse of every header, which the
// comparison must not charge to the synchronisation.
BENCHMARK(BM_RawFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FullSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FullSyncCommitEach)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FullSyncFilterSpam)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FullSyncMariaDB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RawFetch100k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FullSync100k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReconcileEnforceIdle)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_RawUIDSearch)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
