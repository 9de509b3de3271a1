// The mail list reads on SQLite over one mailbox of 100,000 messages spread
// over 20 labels: the first inbox page, inbox page 100, all-mail and starred
// page 1, trash page 100, the unread counts of all labels, the neighbours of
// a message in the middle of the inbox and of all mail, and searches of a
// word (anywhere, and in subjects only), of a sender and of a word found in
// about 20% of the mail. Each case reports the median of its repetitions.
//
// The text index is built before the cases run; the time it takes is
// printed as the indexer's rate, with the file size per 100,000 messages
// before and after. MQ_MAIL_BENCH_PLAIN=1 runs the plain statements (as
// before the SQLite mail layout) for comparison.
//
// The mailbox: 5,000 messages in each of 20 labels (inbox, sent, drafts,
// spam, trash and 15 folders, one of them below Trash), so that inbox page 100
// is the last full page; the "archive" folder's mail is archived; 15% of all
// mail unread, 5% starred; subjects of 4-8 words from a 400-word vocabulary,
// the searched word in about 1% of them; 300 senders; bodies of about 600
// bytes, "quarterly" in about 20% of them; Message-IDs, internal and header
// dates set as the sync stores them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stop_token>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "accounts/labels.h"
#include "core/log.h"
#include "db/schema.h"
#include "mail/lists.h"
#include "mail/search_index.h"
#include "sqlitedb/sqlitedb.h"

namespace {

constexpr int kMessages = 100000;
const std::string kOwner = "bench@example.test";

struct Mailbox {
  std::filesystem::path dir;
  std::shared_ptr<mq::db::Pool> pool;

  Mailbox() {
    dir = std::filesystem::temp_directory_path() / ("mq-mail-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    pool = *mq::sqlitedb::Connect((dir / "bench.db").string());
    mq::db::install(pool);
    mq::db::set_engine("sqlite");
    mq::log::set_sink([](std::string_view) {});
    mq::db::ensureSQLiteSchema();
    mq::db::ensureSQLiteColumns();
    fill();
    index();
    if (getenv("MQ_MAIL_BENCH_PLAIN")) mq::db::setSQLiteMailLayout(false);
    // MQ_MAIL_BENCH_PRAGMA (say "cache_size=-65536") is applied to every
    // pooled connection, to compare engine settings.
    if (const char* pragma = getenv("MQ_MAIL_BENCH_PRAGMA")) {
      std::vector<mq::db::Conn> conns;
      for (int i = 0; i < pool->options().max_open; ++i) {
        auto c = pool->acquire();
        (void)c->query(std::string("PRAGMA ") + pragma);
        conns.push_back(std::move(*c));
      }
    }
  }
  ~Mailbox() {
    pool->close();
    mq::db::install(nullptr);
    mq::log::set_sink(nullptr);
    if (getenv("MQ_MAIL_BENCH_KEEP")) fprintf(stderr, "kept %s\n", (dir / "bench.db").c_str());
    else std::filesystem::remove_all(dir);
  }

  int64_t file_bytes() {
    auto r = pool->query_row("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
    return r ? r->int64(0) : 0;
  }

  void index() {
    (void)pool->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    int64_t before = file_bytes();
    auto t0 = std::chrono::steady_clock::now();
    auto done = mq::mail::IndexMessageText(std::stop_token{}, 500);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto t1 = std::chrono::steady_clock::now();
    (void)mq::mail::OptimizeMessageTextIndex();
    double opt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    (void)pool->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    int64_t after = file_bytes();
    fprintf(stderr,
            "text index: %lld rows in %.2f s (%.0f rows/s), optimize %.2f s; file %.1f MB before, %.1f MB after "
            "(per 100,000 messages)\n",
            done ? (long long)*done : -1LL, secs, done ? double(*done) / secs : 0.0, opt, before / 1e6 * 100000 / kMessages,
            after / 1e6 * 100000 / kMessages);
    middle_inbox = pool->query_row(
                           "SELECT ml.message_id FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
                           "WHERE l.slug = 'inbox' ORDER BY ml.message_id LIMIT 1 OFFSET 2500")
                       ->int64(0);
    middle_all = kMessages / 2;
  }

  int64_t middle_inbox = 0;
  int64_t middle_all = 0;

  int64_t make_label(const std::string& name, const std::string& slug, std::optional<int64_t> parent = {}) {
    auto r = pool->exec("INSERT INTO labels (email, name, slug, color, sort_order, parent_id) VALUES (?, ?, ?, "
                        "'#6366f1', 100, ?)",
                        {kOwner, name, slug, parent});
    return r->last_insert_id;
  }

  void fill() {
    (void)pool->exec("INSERT INTO users (email) VALUES (?)", {kOwner});
    (void)mq::accounts::EnsureSystemLabels(kOwner);
    auto id = [&](const char* slug) { return (*mq::accounts::GetLabelBySlug(kOwner, slug))->ID; };
    int64_t inbox = id("inbox"), sent = id("sent"), drafts = id("drafts"), spam = id("spam"), trash = id("trash");
    // 20 labels that carry mail; "starred" and "all-mail" are views.
    std::vector<int64_t> carriers{inbox, sent, drafts, spam, trash, make_label("Trash/Old", "trash-old", trash)};
    int64_t archive = make_label("Archive", "archive");
    carriers.push_back(archive);
    for (int i = 0; carriers.size() < 20; ++i)
      carriers.push_back(make_label("Folder " + std::to_string(i), "folder-" + std::to_string(i)));
    std::mt19937_64 rng(42);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) words.push_back("w" + std::to_string(i * 7919 % 100003));
    auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
    auto sentence = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) (s += i ? " " : "") += words[pick(int(words.size()))];
      return s;
    };

    auto tx = pool->begin();
    auto ins_msg = *tx->prepare(
        "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, "
        "cc_address, bcc_address, date, size, body_text, body_fetched, internal_date) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, '[]', '[]', ?, ?, ?, 1, ?)");
    auto ins_flags = *tx->prepare(
        "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
        "is_archived) VALUES (?, ?, ?, ?, 0, 0, 0, ?)");
    auto ins_label = *tx->prepare("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)");
    const int64_t base = 1600000000;
    for (int n = 0; n < kMessages; ++n) {
      std::string subject = sentence(4 + pick(5));
      if (pick(100) == 0) subject += " invoice";
      int sender = pick(300);
      auto internal = mq::Time::from_unix(base + int64_t(n) * 600 + pick(600));
      auto date = internal.add(std::chrono::seconds(-pick(120)));
      std::string mid = "<" + std::to_string(n) + "@bench.example.test>";
      std::string body = sentence(90);
      if (pick(5) == 0) body += " quarterly";
      auto r = ins_msg.exec({kOwner, mid, mid, subject, "sender" + std::to_string(sender) + "@example.test",
                             "Sender " + std::to_string(sender),
                             R"([{"name":"Bench","address":"bench@example.test"}])", date, int64_t(2000 + pick(50000)),
                             body, internal});
      int64_t mid_id = r->last_insert_id;
      int64_t label = carriers[size_t(n % 20)];
      bool archived = label == archive;
      (void)ins_flags.exec({kOwner, mid_id, pick(100) >= 15, pick(100) < 5, archived});
      (void)ins_label.exec({kOwner, mid_id, label});
    }
    (void)tx->commit();
  }
};

Mailbox& mailbox() {
  static Mailbox m;
  return m;
}

void Check(benchmark::State& state, bool ok, size_t rows) {
  if (!ok) state.SkipWithError("query failed");
  state.counters["rows"] = double(rows);
}

void BM_InboxFirstPage(benchmark::State& state) {
  mailbox();
  for (auto _ : state) {
    auto p = mq::mail::GetMessageListSorted(kOwner, "inbox", 1, 50, "desc");
    Check(state, p.has_value(), p ? p->Items.size() : 0);
  }
}

void BM_Page(benchmark::State& state, const char* slug, int page) {
  mailbox();
  for (auto _ : state) {
    auto p = mq::mail::GetMessageListSorted(kOwner, slug, page, 50, "desc");
    Check(state, p.has_value(), p ? p->Items.size() : 0);
    if (p) state.counters["total"] = double(p->Total);
  }
}

void BM_InboxPage100(benchmark::State& state) { BM_Page(state, "inbox", 100); }

void BM_Neighbors(benchmark::State& state, const char* slug) {
  auto& m = mailbox();
  int64_t id = std::string(slug) == "inbox" ? m.middle_inbox : m.middle_all;
  for (auto _ : state) {
    auto n = mq::mail::GetMessageNeighbors(kOwner, slug, id);
    Check(state, n.has_value() && n->first && n->second, n ? 2 : 0);
  }
}

void BM_UnreadCounts(benchmark::State& state) {
  mailbox();
  for (auto _ : state) {
    auto c = mq::mail::GetUnreadCounts(kOwner);
    Check(state, c.has_value(), c ? c->size() : 0);
  }
}

void BM_Search(benchmark::State& state, const char* query) {
  mailbox();
  for (auto _ : state) {
    auto p = mq::mail::SearchMessagesSorted(kOwner, query, 1, 50, "desc");
    Check(state, p.has_value(), p ? p->Items.size() : 0);
    if (p) state.counters["total"] = double(p->Total);
  }
}

constexpr int kReps = 15;
BENCHMARK(BM_InboxFirstPage)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_InboxPage100)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Page, all_mail_page1, "all-mail", 1)
    ->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Page, starred_page1, "starred", 1)
    ->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Page, trash_page100, "trash", 100)
    ->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Neighbors, inbox_middle, "inbox")
    ->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Neighbors, all_mail_middle, "all-mail")
    ->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_UnreadCounts)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Search, word, "invoice")
    ->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Search, subject_word, "subject:invoice")
    ->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Search, from, "from:sender42@")
    ->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Search, word_in_20_percent, "quarterly")
    ->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
