// A select-all through the bulk endpoints on SQLite with the mail layout the
// server's connect applies (the link-row copies and the per-label counters):
// one mailbox of 100,000 messages, all in the inbox, 15% unread. Each
// request carries 50,000 ids and goes through the session middleware
// (cookie check against the session table) and the bulk handler, in
// process, with its job queued and its event published; the socket is left
// out. Between repetitions (untimed) the messages are put back in the
// inbox, or their read state flipped back, so every repetition does the
// whole change.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "accounts/labels.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/json.h"
#include "core/log.h"
#include "db/schema.h"
#include "mailweb/bulk.h"
#include "sqlitedb/sqlitedb.h"

namespace {

constexpr int kMessages = 100000;
constexpr int kSelected = 50000;
const std::string kOwner = "bench@example.test";

struct BulkSite {
  std::filesystem::path dir;
  std::shared_ptr<mq::db::Pool> pool;
  mq::config::Config cfg;
  std::string cookie;
  std::unique_ptr<mq::mailweb::BulkHandler> bulk;
  int64_t inbox = 0;
  std::string body;  // {"message_ids":[... 50,000 ids ...]}
  std::string unread_body;

  BulkSite() {
    dir = std::filesystem::temp_directory_path() / ("mq-bulk-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    ::setenv("JWT_SECRET", "0123456789abcdef0123456789abcdef-bench", 1);
    ::setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
    ::setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
    cfg = *mq::config::TryLoad();
    pool = *mq::sqlitedb::Connect((dir / "bench.db").string());
    mq::db::install(pool);
    mq::db::set_engine("sqlite");
    mq::log::set_sink([](std::string_view) {});
    mq::db::ensureSQLiteSchema();
    mq::db::ensureSQLiteColumns();
    if (!mq::db::sqliteMailLayout()) std::abort();
    fill();
    auto token = mq::auth::IssueSession(kOwner, false, cfg);
    if (!token) std::abort();
    cookie = std::string(mq::auth::kSessionCookie) + "=" + *token;
    bulk = std::make_unique<mq::mailweb::BulkHandler>(mq::mailweb::BulkHandler{cfg});
  }
  ~BulkSite() {
    pool->close();
    mq::db::install(nullptr);
    mq::log::set_sink(nullptr);
    std::filesystem::remove_all(dir);
  }

  void fill() {
    (void)pool->exec("INSERT INTO users (email) VALUES (?)", {kOwner});
    (void)mq::accounts::EnsureSystemLabels(kOwner);
    inbox = pool->query_row("SELECT id FROM labels WHERE email = ? AND slug = 'inbox'", {kOwner})->int64(0);
    std::mt19937_64 rng(42);
    auto tx = pool->begin();
    auto ins_msg = *tx->prepare(
        "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, "
        "cc_address, bcc_address, date, size, body_text, body_fetched, internal_date) "
        "VALUES (?, ?, ?, ?, ?, ?, '[]', '[]', '[]', ?, 4000, 'body', 1, ?)");
    auto ins_flags = *tx->prepare(
        "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
        "is_archived) VALUES (?, ?, ?, 0, 0, 0, 0, 0)");
    auto ins_label = *tx->prepare("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)");
    mq::json::Map ids = mq::json::Map::array();
    for (int n = 0; n < kMessages; ++n) {
      auto t = mq::Time::from_unix(1600000000 + int64_t(n) * 600);
      std::string mid = "<" + std::to_string(n) + "@bench.example.test>";
      int64_t id = ins_msg.exec({kOwner, mid, mid, "Subject " + std::to_string(n), "s@example.test", "Sender", t, t})
                       ->last_insert_id;
      (void)ins_flags.exec({kOwner, id, rng() % 100 >= 15});
      (void)ins_label.exec({kOwner, id, inbox});
      if (n % 2 == 0) ids.push_back(id);  // the selection: every other message
    }
    (void)tx->commit();
    mq::json::Map b = mq::json::Map::object();
    b["message_ids"] = ids;
    body = mq::json::dump(b);
    b["is_read"] = false;
    unread_body = mq::json::dump(b);
  }

  // The session middleware around one bulk method, as the route table binds it.
  void call(void (mq::mailweb::BulkHandler::*m)(mq::http::Request&, mq::http::Response&), const std::string& route,
            const std::string& payload, benchmark::State& state) {
    mq::http::Request req;
    req.set_method("POST");
    req.set_target(route);
    req.set_header("Cookie", cookie);
    req.set_header("Content-Type", "application/json");
    req.set_body(payload);
    mq::http::Response res;
    mq::auth::Auth([&](mq::http::Request& r, mq::http::Response& w) { (bulk.get()->*m)(r, w); }, cfg)(req, res);
    if (res.status() != 200) state.SkipWithError(("status " + std::to_string(res.status()) + " " + res.body()).c_str());
  }

  // Every message back in the inbox, none archived.
  void restore_inbox() {
    (void)pool->exec("UPDATE message_flags SET is_archived = FALSE WHERE email = ? AND is_archived", {kOwner});
    (void)pool->exec(
        "INSERT OR IGNORE INTO message_labels (email, message_id, label_id) SELECT email, id, ? FROM messages "
        "WHERE email = ?",
        {inbox, kOwner});
  }
};

BulkSite& bulk_site() {
  static BulkSite s;
  return s;
}

void BM_BulkArchive(benchmark::State& state) {
  BulkSite& s = bulk_site();
  for (auto _ : state) {
    s.call(&mq::mailweb::BulkHandler::Archive, "/api/messages/bulk/archive", s.body, state);
    state.PauseTiming();
    s.restore_inbox();
    state.ResumeTiming();
  }
  state.counters["ids"] = kSelected;
}

void BM_BulkRead(benchmark::State& state) {
  BulkSite& s = bulk_site();
  for (auto _ : state) {
    s.call(&mq::mailweb::BulkHandler::MarkRead, "/api/messages/bulk/read", s.body, state);
    state.PauseTiming();
    s.call(&mq::mailweb::BulkHandler::MarkRead, "/api/messages/bulk/read", s.unread_body, state);
    state.ResumeTiming();
  }
  state.counters["ids"] = kSelected;
}

BENCHMARK(BM_BulkArchive)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BulkRead)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
