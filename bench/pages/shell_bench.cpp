// A signed-in GET of the mail page (the page shell around the mailbox
// content) on SQLite with the mail layout the server's connect applies (the
// link-row copies and the per-label counters): one mailbox of 100,000 messages in 30 labels (the
// system labels and 25 folders, three of them nested), 15% unread. The
// request goes through the session middleware (cookie check against the
// session table) and the page handler, in process; the socket is left out.
// Reports the median of its repetitions, and beside it the parts of the page
// (the three count queries of the mail pages, the label list, the session
// check, and the shell alone around the files page) to show where the time
// goes.
//
// The mail views of the mailbox handler go through the same middleware: the
// inbox page, its htmx fragment and a read message with a stored HTML body
// of 300 bytes (no refetch, no write). Each is reported beside the data
// reads it makes (the same calls in the same order, the session check and
// the shell's own look-ups included), so that the handler's and the
// templates' own cost is the difference.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "accounts/labels.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/log.h"
#include "db/schema.h"
#include "accounts/settings.h"
#include "mail/attachments.h"
#include "mail/lists.h"
#include "mail/messages.h"
#include "pages/shell.h"
#include "server/handlers.h"
#include "sqlitedb/sqlitedb.h"

namespace {

constexpr int kMessages = 100000;
constexpr int kLabels = 30;
const std::string kOwner = "bench@example.test";

struct Site {
  std::filesystem::path dir;
  std::shared_ptr<mq::db::Pool> pool;
  mq::config::Config cfg;
  std::string cookie;
  mq::http::Handler page;
  std::unique_ptr<mq::server::MailboxHandler> mailbox;
  int64_t readID = 0;  // a read inbox message with a 300-byte HTML body

  Site() {
    dir = std::filesystem::temp_directory_path() / ("mq-shell-bench-" + std::to_string(std::random_device{}()));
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
    mq::db::ensureSQLiteColumns();  // the mail layout, as the server's connect applies it
    if (!mq::db::sqliteMailLayout()) std::abort();
    fill();
    auto token = mq::auth::IssueSession(kOwner, false, cfg);
    if (!token) std::abort();
    cookie = std::string(mq::auth::kSessionCookie) + "=" + *token;
    page = mq::auth::Auth([](mq::http::Request& req, mq::http::Response& res) {
      mq::server::shellPage(req, res, "mailbox");
    }, cfg);
    mailbox = std::make_unique<mq::server::MailboxHandler>(mq::server::MailboxHandler{cfg});
    auto inbox = pool->query_row(
        "SELECT ml.message_id FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
        "WHERE l.email = ? AND l.slug = 'inbox' ORDER BY ml.message_id DESC LIMIT 1",
        {kOwner});
    readID = inbox->int64(0);
    (void)mq::mail::SetMessageBody(kOwner, readID, "text", "<p>" + std::string(293, 'x') + "</p>");
    (void)mq::mail::MarkMessageRead(kOwner, readID, true);
  }
  ~Site() {
    pool->close();
    mq::db::install(nullptr);
    mq::log::set_sink(nullptr);
    std::filesystem::remove_all(dir);
  }

  int64_t make_label(const std::string& name, const std::string& slug, std::optional<int64_t> parent = {}) {
    auto r = pool->exec("INSERT INTO labels (email, name, slug, color, sort_order, parent_id) VALUES (?, ?, ?, "
                        "'#6366f1', 100, ?)",
                        {kOwner, name, slug, parent});
    return r->last_insert_id;
  }

  void fill() {
    (void)pool->exec("INSERT INTO users (email) VALUES (?)", {kOwner});
    (void)mq::accounts::EnsureSystemLabels(kOwner);
    auto labels = *mq::accounts::GetLabels(kOwner);
    std::vector<int64_t> carriers;
    for (const auto& l : labels) {
      if (l.Slug != "starred" && l.Slug != "all-mail") carriers.push_back(l.ID);
    }
    int64_t projects = make_label("Projects", "projects");
    carriers.push_back(projects);
    for (int i = 0; i < 3; ++i) {
      std::string n = std::to_string(i);
      carriers.push_back(make_label("Projects/P" + n, "projects-p" + n, projects));
    }
    for (int i = 0; int(labels.size()) + 4 + i < kLabels; ++i) {
      carriers.push_back(make_label("Folder " + std::to_string(i), "folder-" + std::to_string(i)));
    }
    std::mt19937_64 rng(42);
    auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
    auto tx = pool->begin();
    auto ins_msg = *tx->prepare(
        "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, "
        "cc_address, bcc_address, date, size, body_text, body_fetched, internal_date) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, '[]', '[]', ?, ?, ?, 1, ?)");
    auto ins_flags = *tx->prepare(
        "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
        "is_archived) VALUES (?, ?, ?, 0, 0, 0, 0, 0)");
    auto ins_label = *tx->prepare("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)");
    for (int n = 0; n < kMessages; ++n) {
      auto t = mq::Time::from_unix(1600000000 + int64_t(n) * 600);
      std::string mid = "<" + std::to_string(n) + "@bench.example.test>";
      auto r = ins_msg.exec({kOwner, mid, mid, "Subject " + std::to_string(n), "s@example.test", "Sender",
                             R"([{"name":"Bench","address":"bench@example.test"}])", t, int64_t(4000),
                             std::string("body"), t});
      int64_t id = r->last_insert_id;
      (void)ins_flags.exec({kOwner, id, pick(100) >= 15});
      (void)ins_label.exec({kOwner, id, carriers[size_t(n) % carriers.size()]});
    }
    (void)tx->commit();
  }
};

Site& site() {
  static Site s;
  return s;
}

void BM_MailShellPage(benchmark::State& state) {
  Site& s = site();
  size_t bytes = 0;
  for (auto _ : state) {
    mq::http::Request req;
    req.set_method("GET");
    req.set_target("/mailbox/" + kOwner + "/inbox");
    req.set_header("Host", "127.0.0.1:5174");
    req.set_header("Cookie", s.cookie);
    mq::http::Response res;
    s.page(req, res);
    if (res.status() != 200) state.SkipWithError(("status " + std::to_string(res.status())).c_str());
    bytes = res.body().size();
  }
  state.counters["page_bytes"] = double(bytes);
  auto labels = mq::accounts::GetLabels(kOwner);
  state.counters["labels"] = labels ? double(labels->size()) : 0;
}

// The parts of the page, to see where its time goes.
void BM_Part(benchmark::State& state, int part) {
  Site& s = site();
  for (auto _ : state) {
    switch (part) {
      case 0: benchmark::DoNotOptimize(mq::mail::GetUnreadCounts(kOwner)); break;
      case 1: benchmark::DoNotOptimize(mq::mail::GetTotalUnread(kOwner)); break;
      case 2: benchmark::DoNotOptimize(mq::mail::GetTotalRead(kOwner)); break;
      case 3: benchmark::DoNotOptimize(mq::accounts::GetLabels(kOwner)); break;
      case 4: {
        mq::http::Request req;
        req.set_method("GET");
        req.set_target("/api/x");
        req.set_header("Cookie", s.cookie);
        mq::http::Response res;
        mq::auth::Auth([](mq::http::Request&, mq::http::Response&) {}, s.cfg)(req, res);
        break;
      }
      case 5: {
        // The shell around the files page: no label or count queries.
        mq::http::Request req;
        req.set_method("GET");
        req.set_target("/files");
        req.set_header("Cookie", s.cookie);
        mq::http::Response res;
        mq::auth::Auth([](mq::http::Request& r, mq::http::Response& w) { mq::server::shellPage(r, w, "files"); },
                       s.cfg)(req, res);
        break;
      }
    }
  }
}
BENCHMARK_CAPTURE(BM_Part, unread_counts, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Part, total_unread, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Part, total_read, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Part, labels, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Part, session_check, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Part, files_page, 5)->Unit(benchmark::kMillisecond);

// The mailbox handler's views through the session middleware.
enum View { kInboxPage, kInboxFragment, kReadMessage };

mq::http::Request view_request(const Site& s, View v) {
  mq::http::Request req;
  req.set_method("GET");
  req.set_target(v == kReadMessage ? "/mailbox/" + kOwner + "/inbox/" + std::to_string(s.readID)
                                   : "/mailbox/" + kOwner + "/inbox");
  req.set_header("Host", "127.0.0.1:5174");
  req.set_header("Cookie", s.cookie);
  if (v == kInboxFragment) req.set_header("HX-Request", "true");
  return req;
}

void BM_MailView(benchmark::State& state, View v) {
  Site& s = site();
  auto* h = s.mailbox.get();
  mq::http::Handler handler = mq::auth::Auth(
      [h, v](mq::http::Request& req, mq::http::Response& res) {
        if (v == kInboxPage) h->MailboxView(req, res);
        if (v == kInboxFragment) h->MessageListFragment(req, res);
        if (v == kReadMessage) h->MessageDetail(req, res);
      },
      s.cfg);
  size_t bytes = 0;
  for (auto _ : state) {
    auto req = view_request(s, v);
    mq::http::Response res;
    handler(req, res);
    if (res.status() != 200) state.SkipWithError(("status " + std::to_string(res.status())).c_str());
    bytes = res.body().size();
  }
  state.counters["bytes"] = double(bytes);
}

// The data reads of the same view, without the handler and templates.
void BM_MailViewReads(benchmark::State& state, View v) {
  Site& s = site();
  for (auto _ : state) {
    auto req = view_request(s, v);
    mq::http::Response res;
    mq::auth::Auth(
        [&s, v](mq::http::Request& r, mq::http::Response&) {
          auto sidebar = [] {
            benchmark::DoNotOptimize(mq::accounts::GetLabels(kOwner));
            benchmark::DoNotOptimize(mq::mail::GetUnreadCounts(kOwner));
            benchmark::DoNotOptimize(mq::mail::GetTotalUnread(kOwner));
            benchmark::DoNotOptimize(mq::mail::GetTotalRead(kOwner));
            benchmark::DoNotOptimize(mq::accounts::GetUserSettings(kOwner));
          };
          mq::pages::PageRecord rec;
          if (v == kReadMessage) {
            benchmark::DoNotOptimize(mq::mail::GetMessage(kOwner, s.readID));
            benchmark::DoNotOptimize(mq::mail::GetAttachments(s.readID));
            sidebar();
            benchmark::DoNotOptimize(mq::mail::GetMessageLabels(kOwner, s.readID));
            benchmark::DoNotOptimize(mq::mail::GetMessageNeighbors(kOwner, "inbox", s.readID));
            benchmark::DoNotOptimize(mq::pages::DefaultShell().Collect(r, "message", &rec));
          } else {
            benchmark::DoNotOptimize(mq::accounts::GetUserSettings(kOwner));  // the saved sort
            benchmark::DoNotOptimize(mq::mail::GetMessageListSorted(kOwner, "inbox", 1, 50, "desc"));
            if (v == kInboxPage) {
              sidebar();
              benchmark::DoNotOptimize(mq::pages::DefaultShell().Collect(r, "mailbox", &rec));
            }
          }
        },
        s.cfg)(req, res);
  }
}

BENCHMARK_CAPTURE(BM_MailView, inbox_page, kInboxPage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MailViewReads, inbox_page_reads, kInboxPage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MailView, inbox_fragment, kInboxFragment)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MailViewReads, inbox_fragment_reads, kInboxFragment)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MailView, read_message, kReadMessage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MailViewReads, read_message_reads, kReadMessage)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_MailShellPage)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
