// The filters run over the inbox on SQLite with the mail layout the
// server's connect applies: 10,000 inbox messages (2 KB bodies, one To
// address each) and 20 active filters of three conditions each. Two label
// 5% of the mail each, one marks 1% read, the other 17 match nothing (half
// of them fail on their first field, half on their last). Each repetition
// goes through the endpoint handler in process (delegation check, the run,
// the answer); beside it, in the same run, a bare GetMessage loop over the
// same ids. Between repetitions (untimed) the marked mail is made unread
// and the labels taken off again, so every repetition does the whole work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "accounts/labels.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/json.h"
#include "core/log.h"
#include "db/schema.h"
#include "mail/filters.h"
#include "mail/messages.h"
#include "mailweb/filters.h"
#include "sqlitedb/sqlitedb.h"

namespace {

// run() compares against a literal answer containing 10000, so a new value here must be carried
// over there. It should stay a multiple of 100, so that the 5% and 1% shares come out whole.
constexpr int kMessages = 10000;
const std::string kOwner = "bench@example.test";

// Builds the conditions JSON of one filter. The parameters come as subject, from, body, but the
// list is written as from, subject, body. That order decides which condition is a filter's first
// and which its last, and the two kinds of non-matching filter in fill() depend on it.
std::string conditions(const std::string& subject, const std::string& from, const std::string& body) {
  mq::json::Value list = mq::json::Value::array();
  // The literals decay to const char* and the values are std::string, so the three tuples share
  // one type, as the braced list requires.
  for (auto [field, op, value] : {std::tuple{"from", "contains", from}, std::tuple{"subject", "contains", subject},
                                  std::tuple{"body", "not_contains", body}}) {
    mq::json::Value c = mq::json::Value::object();
    c["field"] = field;
    c["operator"] = op;
    c["value"] = value;
    list.push_back(c);
  }
  return mq::json::dump(list);
}

struct FilterSite {
  std::filesystem::path dir;
  std::shared_ptr<mq::db::Pool> pool;
  std::vector<int64_t> ids;
  // Called directly with an identity set on the request, so this site needs no configuration,
  // cookie or session.
  mq::mailweb::FilterHandler handler;

  FilterSite() {
    dir = std::filesystem::temp_directory_path() / fmt::format("mq-filters-bench-{}", std::random_device{}());
    std::filesystem::create_directories(dir);
    pool = *mq::sqlitedb::Connect((dir / "bench.db").string());
    mq::db::install(pool);
    mq::db::set_engine("sqlite");
    mq::log::set_sink([](std::string_view) {});
    mq::db::ensureSQLiteSchema();
    mq::db::ensureSQLiteColumns();
    // Comes after the tables exist and before fill(), so the mail is inserted under the layout
    // being measured. Timings from another layout would mislead, hence the abort.
    if (!mq::db::sqliteMailLayout()) std::abort();
    fill();
  }
  ~FilterSite() {
    pool->close();
    mq::db::install(nullptr);
    mq::log::set_sink(nullptr);
    std::filesystem::remove_all(dir);
  }

  void fill() {
    (void)pool->exec("INSERT INTO users (email) VALUES (?)", {kOwner});
    (void)mq::accounts::EnsureSystemLabels(kOwner);
    // EnsureSystemLabels has just created the row read here; its id links every message to the
    // inbox below.
    const int64_t inbox = pool->query_row("SELECT id FROM labels WHERE email = ? AND slug = 'inbox'", {kOwner})->int64(0);
    // The sentence is 57 bytes, so the loop stops after 36 copies, at 2,052 bytes. The text
    // contains "Lorem" but not "unsubscribe", and the filters' body conditions rely on both.
    std::string body;
    while (body.size() < 2000) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
    // One transaction and three statements prepared once serve all 30,000 inserts, which keeps the
    // setup short.
    auto tx = pool->begin();
    auto ins_msg = *tx->prepare(
        "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, "
        "cc_address, bcc_address, date, size, body_text, body_fetched, internal_date) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, '[]', '[]', ?, 4000, ?, 1, ?)");
    auto ins_flags = *tx->prepare(
        "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
        "is_archived) VALUES (?, ?, 0, 0, 0, 0, 0, 0)");
    auto ins_label = *tx->prepare("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)");
    for (int n = 0; n < kMessages; ++n) {
      // Messages lie ten minutes apart and get newer as n grows.
      auto t = mq::Time::from_unix(1600000000 + int64_t(n) * 600);
      std::string mid = fmt::format("<{}@bench.example.test>", n);
      // Tags: 5% "news", 5% "billing", 1% "digest".
      const char* tag = n % 20 == 0 ? "news" : n % 20 == 1 ? "billing" : n % 100 == 2 ? "digest" : "note";
      // The remainders don't overlap: n = 40 becomes "Weekly news 40", n = 41 "Weekly billing 41"
      // and n = 102 "Weekly digest 102". That makes 500, 500 and 100 messages, the numbers
      // BM_RunOnInbox checks.
      std::string subject = fmt::format("Weekly {} {}", tag, n);
      std::string to = R"([{"name":"Bench","address":")" + kOwner + R"("}])";
      int64_t id = ins_msg
                       .exec({kOwner, mid, mid, subject, fmt::format("sender{}@example.test", n % 50),
                              "Sender Name", to, t, body, t})
                       ->last_insert_id;
      (void)ins_flags.exec({kOwner, id});
      (void)ins_label.exec({kOwner, id, inbox});
      // Kept in insertion order for BM_GetMessageLoop, which reads exactly these messages.
      ids.push_back(id);
    }
    (void)tx->commit();
    // The label filters below name these two labels, and the count and reset queries find them by
    // the slugs 'news' and 'billing'.
    for (const char* name : {"News", "Billing"}) {
      (void)mq::accounts::CreateLabelForUser(kOwner, name, "#6b7280", std::nullopt);
    }
    // Stops on failure because a missing filter that matches nothing would make the run cheaper
    // without changing the label and read counts.
    auto add = [&](const std::string& name, const std::string& conds, const std::string& actions) {
      if (!mq::mail::CreateFilter(kOwner, name, true, conds, actions, 0)) std::abort();
    };
    // All three conditions hold for the tagged mail: the sender ends in @example.test, the subject
    // contains the phrase and the body lacks "unsubscribe". The subject match must ignore case,
    // since the stored text starts with "Weekly".
    add("news", conditions("weekly news", "@example.test", "unsubscribe"), R"([{"type":"label","value":"News"}])");
    add("billing", conditions("weekly billing", "@example.test", "unsubscribe"),
        R"([{"type":"label","value":"Billing"}])");
    add("digest", conditions("weekly digest", "@example.test", "unsubscribe"), R"([{"type":"mark_read"}])");
    // Odd k gives 8 filters whose sender domain, such as @other1.test, no message has. Even k
    // gives 9 that hold on sender and subject and fail only on the body, because "lorem" is found
    // in it when case is ignored. Their star and trash actions therefore never fire, and reset()
    // has nothing of theirs to undo.
    for (int k = 0; k < 17; ++k) {
      std::string n = std::to_string(k);
      if (k % 2) {
        add(fmt::format("first {}", n), conditions("weekly", fmt::format("@other{}.test", n), "unsubscribe"),
            R"([{"type":"mark_starred"}])");
      } else {
        add(fmt::format("last {}", n), conditions("weekly", "@example.test", "lorem"), R"([{"type":"move_to_trash"}])");
      }
    }
  }

  // Undoes just what the three matching filters change. Inbox links stay, so the next run sees the
  // same 10,000 messages.
  void reset() {
    (void)pool->exec("UPDATE message_flags SET is_read = FALSE WHERE email = ? AND is_read", {kOwner});
    (void)pool->exec(
        "DELETE FROM message_labels WHERE email = ? AND label_id IN (SELECT id FROM labels WHERE email = ? AND slug "
        "IN ('news', 'billing'))",
        {kOwner, kOwner});
  }

  // Sets the identity itself in place of the session middleware, then checks status and body. The
  // body is compared as a whole, including key order and the final newline, so a change in the
  // answer's format also fails the case.
  void run(benchmark::State& state) {
    mq::http::Request req;
    req.set_method("POST");
    req.set_target("/api/filters/run-on-inbox");
    mq::auth::SetIdentity(req, kOwner, kOwner, false);
    mq::http::Response res;
    handler.RunOnInbox(req, res);
    if (res.status() != 200 || res.body() != "{\"matched\":10000,\"processed\":10000,\"success\":true}\n") {
      state.SkipWithError(("answer " + std::to_string(res.status()) + " " + res.body()).c_str());
    }
  }
};

FilterSite& filter_site() {
  static FilterSite s;
  return s;
}

void BM_RunOnInbox(benchmark::State& state) {
  FilterSite& s = filter_site();
  for (auto _ : state) {
    s.run(state);
    state.PauseTiming();
    // Checked before reset() wipes the evidence, with the timer paused. It expects 1,000 label
    // links (500 news and 500 billing) and 100 read messages; a failed query counts as a wrong
    // result too.
    auto labelled = s.pool->query_row(
        "SELECT COUNT(*) FROM message_labels ml JOIN labels l ON l.id = ml.label_id WHERE ml.email = ? AND l.slug IN "
        "('news', 'billing')",
        {kOwner});
    auto read = s.pool->query_row("SELECT COUNT(*) FROM message_flags WHERE email = ? AND is_read", {kOwner});
    if (!labelled || labelled->int64(0) != kMessages / 10 || !read || read->int64(0) != kMessages / 100) {
      state.SkipWithError("the filters did not label 10% and mark 1% read");
    }
    s.reset();
    state.ResumeTiming();
  }
  state.counters["messages"] = kMessages;
}

// The floor: reading every inbox message once, as the run does.
void BM_GetMessageLoop(benchmark::State& state) {
  FilterSite& s = filter_site();
  for (auto _ : state) {
    for (int64_t id : s.ids) {
      // The outer test catches a failed read, the inner one a message that wasn't found.
      // DoNotOptimize keeps the otherwise unused result from being dropped.
      auto m = mq::mail::GetMessage(kOwner, id);
      if (!m || !*m) state.SkipWithError("message missing");
      benchmark::DoNotOptimize(m);
    }
  }
  state.counters["messages"] = kMessages;
}

// Registered first, so in the default order it reads the mail before a filter run has touched it.
// Each pass covers the whole mailbox, so the iteration count is fixed at 3 rather than left to the
// library, and only the aggregates over the 3 repetitions are reported.
BENCHMARK(BM_GetMessageLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunOnInbox)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
