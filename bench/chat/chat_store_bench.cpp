// The chat store at the size of a busy team, on SQLite and, beside it, on the
// test MariaDB server (MQ_TEST_MYSQL_*, as scripts/test-services.sh exports
// them; skipped when unset).
//
// One user is a member of 100 conversations (60 channels, 40 direct
// conversations) holding 200,000 messages, a quarter of them thread replies,
// 2,000 of them unread for that user. One channel holds 50,000 of them
// (10,000 roots). Reported, as medians of repeated runs:
//  - ListChatConversationsFor of that user (the shell's chat badge);
//  - the first activity-ordered page and the first chronological page of the
//    big channel;
//  - on SQLite, the mail page of the page shell for that user over a mailbox
//    of 100,000 messages, first before the chat rows exist, then with them
//    (the difference is what the chat badge costs every page).
//
// Build Release; run after `source .cache/test-services.env`.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "accounts/labels.h"
#include "auth/auth.h"
#include "chat/conversations.h"
#include "chat/messages.h"
#include "config/config.h"
#include "core/log.h"
#include "db/mysql.h"
#include "db/schema.h"
#include "pages/shell.h"
#include "server/handlers.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace mq;

// Fills a chat store and a mailbox, then times conversation lists, channel pages and the mail page
// on them. ChatRows writes the same chat data to either engine; SqliteSite and MariaSite own the
// databases and are built on first use. The store functions take no pool and work on the
// process-wide one, so each benchmark goes through rows_for() or install() first. Order matters on
// SQLite: the mail page has to be timed once before ensure_chat() adds the chat rows, and nothing
// takes them out again.
constexpr int kChannels = 60;
constexpr int kDMs = 40;
constexpr int kMessages = 200'000;
constexpr int kBigMessages = 50'000;  // every fourth message
constexpr int kBigRoots = 10'000;     // every fifth message of the big channel
constexpr int kOtherReplies = 10'000; // of the other 150,000: 50,000 replies in all
constexpr int kUnreadPerConversation = 20;  // 2,000 in all
constexpr int kMailMessages = 100'000;
const std::string kUser = "bench@example.test";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The chat rows on the installed pool. Message ids are 1..kMessages in
// insertion order (a new database).
struct ChatRows {
  std::vector<int64_t> conversations;
  int64_t big = 0;
  int64_t unread = 0;
  std::string error;

  // Writes conversations, then messages, then read marks, and stops at the first error, which
  // stays in error. The pool passed in must also be the installed one, because the unread total at
  // the end is read without a pool argument. It needs an empty message table, since thread roots
  // are stored by ids worked out in advance.
  void fill(db::Pool& pool) {
    auto must = [&](const Result<db::ExecResult>& r) {
      if (!r && error.empty()) error = r.error().message();
      return bool(r);
    };
    for (int i = 0; i < kChannels + kDMs; ++i) {
      const bool channel = i < kChannels;
      // The first 60 rows are channels with a name and slug; the 40 direct conversations store
      // null for both.
      auto r = pool.exec("INSERT INTO chat_conversations (kind, name, slug, is_private, created_by) VALUES (?, ?, ?, ?, ?)",
                         {channel ? "channel" : "dm", channel ? db::Value(fmt::format("Channel {}", i)) : db::Value(),
                          channel ? db::Value(fmt::format("channel-{}", i)) : db::Value(), i % 3 == 0, kUser});
      // Returns at once, unlike the inserts below, because the new id is read from the result
      // next.
      if (!must(r)) return;
      conversations.push_back(r->last_insert_id);
      must(pool.exec("INSERT INTO chat_participants (conversation_id, email, role) VALUES (?, ?, ?)",
                     {r->last_insert_id, kUser, i == 0 ? "owner" : "member"}));
      must(pool.exec("INSERT INTO chat_participants (conversation_id, email) VALUES (?, ?)",
                     {r->last_insert_id, "peer" + std::to_string(i % 7) + "@example.test"}));
    }
    // The big channel is the first conversation, the one where the user is the owner.
    big = conversations[0];

    std::mt19937_64 rng(7);
    std::map<int64_t, std::vector<int64_t>> roots;  // conversation -> its roots so far
    int big_count = 0, other_replies = 0, other_count = 0;
    const int batch = 500;
    std::string sql;
    db::Args args;
    // Sends the collected rows as one INSERT. sql holds the placeholder groups and args their
    // values, so both are cleared together. With no rows the statement would end after VALUES and
    // be invalid, hence the early return.
    auto flush = [&] {
      if (args.empty()) return;
      must(pool.exec("INSERT INTO chat_messages (conversation_id, sender_email, body_md, body_html, thread_root_id) "
                     "VALUES " + sql,
                     args));
      sql.clear();
      args.clear();
    };
    // id is the id the database is expected to give the row. Replies refer to their root by it,
    // even when that root is still waiting in the same batch; the check after the loop confirms
    // the guess.
    for (int64_t id = 1; id <= kMessages && error.empty(); ++id) {
      int64_t conv;
      int64_t root = 0;
      if (id % 4 == 0) {
        conv = big;
        // Positions 0, 5, 10 and so on in the channel become roots: message 4 is a root, 8, 12, 16
        // and 20 are replies, 24 is the next root. That makes 10,000 roots and 40,000 replies. As
        // the first message is a root, a reply finds at least one to choose from.
        if (big_count++ % (kBigMessages / kBigRoots) != 0) {
          auto& rs = roots[conv];
          // Picks one of the latest 50 roots, so replies gather on recent threads. With 60 roots
          // the index runs from 10 to 59; with one root it is 0. The min keeps the subtraction
          // from going below zero.
          root = rs[rs.size() - 1 - rng() % std::min<size_t>(rs.size(), 50)];
        }
      } else {
        // The offset of 1 leaves out the big channel, so its size stays exactly a quarter of the
        // messages.
        conv = conversations[1 + rng() % (conversations.size() - 1)];
        ++other_count;
        auto& rs = roots[conv];
        // Spread the replies evenly over the other messages.
        if (!rs.empty() && int64_t(other_replies) * (kMessages - kBigMessages) < int64_t(other_count) * kOtherReplies) {
          root = rs[rs.size() - 1 - rng() % std::min<size_t>(rs.size(), 20)];
          ++other_replies;
        }
      }
      // Done after the choice of a root, so a message cannot become a reply to itself.
      if (root == 0) roots[conv].push_back(id);
      const bool own = rng() % 10 == 0;
      // One group of five placeholders per row; it has to match the five values appended to args
      // below.
      sql += args.empty() ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
      std::string body = fmt::format("message {} about the quarterly plan", id);
      args.insert(args.end(), {conv, own ? kUser : "peer" + std::to_string(id % 7) + "@example.test", body,
                               "<p>" + body + "</p>", root > 0 ? db::Value(root) : db::Value()});
      // args counts values, not rows: 500 rows of five values make a flush at 2,500.
      if (args.size() >= size_t(batch) * 5) flush();
    }
    // Sends what is left of a last, partly filled batch. 200,000 divides evenly by 500, so with
    // the present numbers nothing is left.
    flush();
    if (!error.empty()) return;
    // Ids are unique and positive, so a highest id and a count that both equal 200,000 mean that
    // no id was skipped. With a gap, replies would point at the wrong messages.
    auto max = pool.query_row("SELECT MAX(id), COUNT(*) FROM chat_messages");
    if (!max || max->int64(0) != kMessages || max->int64(1) != kMessages) {
      error = "message ids are not 1.." + std::to_string(kMessages);
      return;
    }
    // Read marks: 20 messages of others above the mark in every conversation.
    for (int64_t conv : conversations) {
      // Newest first, the offset skips 20 messages of others and returns the 21st, whose id
      // becomes the mark. The user's own messages are left out of the count. A conversation with
      // fewer than 21 messages of others returns no row, which is treated as an error.
      auto r = pool.query_row(
          "SELECT id FROM chat_messages WHERE conversation_id = ? AND sender_email <> ? ORDER BY id DESC LIMIT 1 "
          "OFFSET ?",
          {conv, kUser, kUnreadPerConversation});
      if (!r) {
        error = r.error().message();
        return;
      }
      must(pool.exec("UPDATE chat_participants SET last_read_msg_id = ? WHERE conversation_id = ? AND email = ?",
                     {r->int64(0), conv, kUser}));
    }
    unread = chat::ChatUnreadTotal(kUser);
  }
};

struct SqliteSite {
  std::filesystem::path dir;
  std::shared_ptr<db::Pool> pool;
  config::Config cfg;
  std::string cookie;
  http::Handler page;
  ChatRows chat;
  // Tells whether the fill was started, not whether it succeeded; chat.error holds the outcome.
  bool chat_filled = false;

  SqliteSite() {
    dir = std::filesystem::temp_directory_path() / ("mq-chat-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    ::setenv("JWT_SECRET", "0123456789abcdef0123456789abcdef-bench", 1);
    ::setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
    ::setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
    cfg = *config::TryLoad();
    log::set_sink([](std::string_view) {});
    pool = *sqlitedb::Connect((dir / "bench.db").string());
    // Comes before the schema calls and fill_mail(), where the schema and label functions rely on
    // the installed pool.
    install();
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    // Only the mail is written here. The chat rows wait for ensure_chat(), so that the first mail
    // benchmark can run without them.
    fill_mail();
    auto token = auth::IssueSession(kUser, false, cfg);
    if (!token) std::abort();
    cookie = std::string(auth::kSessionCookie) + "=" + *token;
    page = auth::Auth([](http::Request& req, http::Response& res) { server::shellPage(req, res, "mailbox"); }, cfg);
  }
  ~SqliteSite() {
    // The pool is closed before the directory with its database file is deleted.
    pool->close();
    db::install(nullptr);
    std::filesystem::remove_all(dir);
  }
  void install() {
    db::install(pool);
    db::set_engine("sqlite");
  }
  // Installs the pool on each call, since the MariaDB site may have been the last to install its
  // own. The flag is set before the fill, so a failed fill is not repeated on top of the rows it
  // left.
  void ensure_chat() {
    install();
    if (chat_filled) return;
    chat_filled = true;
    chat.fill(*pool);
  }

  // The mailbox of the shell benchmark's shape: system labels, 100,000
  // messages over the inbox and a few folders, 15% unread.
  void fill_mail() {
    (void)pool->exec("INSERT INTO users (email) VALUES (?)", {kUser});
    (void)accounts::EnsureSystemLabels(kUser);
    auto labels = *accounts::GetLabels(kUser);
    std::vector<int64_t> carriers;
    // The two skipped labels carry no messages here; the remaining system labels and the 20
    // folders below share them.
    for (const auto& l : labels)
      if (l.Slug != "starred" && l.Slug != "all-mail") carriers.push_back(l.ID);
    for (int i = 0; i < 20; ++i) {
      auto r = pool->exec("INSERT INTO labels (email, name, slug, sort_order) VALUES (?, ?, ?, 100)",
                          {kUser, "Folder " + std::to_string(i), "folder-" + std::to_string(i)});
      carriers.push_back(r->last_insert_id);
    }
    std::mt19937_64 rng(42);
    // One transaction around 300,000 inserts, three per message; separate commits would make the
    // setup far slower on SQLite.
    auto tx = pool->begin();
    auto ins_msg = *tx->prepare(
        "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, "
        "cc_address, bcc_address, date, size, body_text, body_fetched, internal_date) "
        "VALUES (?, ?, ?, ?, 's@example.test', 'Sender', '[]', '[]', '[]', ?, 4000, 'body', 1, ?)");
    auto ins_flags = *tx->prepare(
        "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
        "is_archived) VALUES (?, ?, ?, 0, 0, 0, 0, 0)");
    auto ins_label = *tx->prepare("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)");
    for (int n = 0; n < kMailMessages; ++n) {
      // Messages lie ten minutes apart, so the 100,000 of them span about 694 days.
      auto t = Time::from_unix(1600000000 + int64_t(n) * 600);
      std::string mid = "<" + std::to_string(n) + "@bench.example.test>";
      // mid serves as message id and thread id alike, so each message is a thread of its own.
      auto r = ins_msg.exec({kUser, mid, mid, "Subject " + std::to_string(n), t, t});
      // Flags and labels refer to the message by this row id, although their column is also called
      // message_id.
      int64_t id = r->last_insert_id;
      (void)ins_flags.exec({kUser, id, rng() % 100 >= 15});
      (void)ins_label.exec({kUser, id, carriers[size_t(n) % carriers.size()]});
    }
    (void)tx->commit();
  }
};

SqliteSite& sqlite_site() {
  static SqliteSite s;
  return s;
}

// Creates a database with a random name on the test server, fills it with the chat rows at once
// and drops it at exit. If a step fails, error is set and the constructor returns early, so pool
// can be null; rows_for() checks error before it installs the pool.
struct MariaSite {
  db::MySQLParams server;
  std::shared_ptr<db::Pool> pool;
  ChatRows chat;
  std::string error;
  const std::string name = fmt::format("mq_test_chatbench_{}", std::random_device{}());

  MariaSite() {
    server.host = env("MQ_TEST_MYSQL_HOST");
    server.port = std::atoi(env("MQ_TEST_MYSQL_PORT").c_str());
    server.user = env("MQ_TEST_MYSQL_USER");
    server.password = env("MQ_TEST_MYSQL_PASS");
    if (server.host.empty() || server.port == 0) {
      error = "MQ_TEST_MYSQL_* not set: source .cache/test-services.env";
      return;
    }
    // Connects without a database name, as the new database does not exist yet. The destructor
    // connects the same way to drop it.
    auto admin = db::Pool::create(db::mysqlConnector(server), db::Pool::Options{1, 1, {}});
    if (auto r = admin->exec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name)); !r)
      error = r.error().message();
    admin->close();
    if (!error.empty()) return;
    // The name goes into a copy, so that server stays usable for connections that choose no
    // database.
    db::MySQLParams p = server;
    p.name = name;
    pool = db::openMySQLPool(p);
    // Has to come before the fill, which reads the unread total from the installed pool.
    install();
    if (auto s = db::ApplySchema(*pool); !s) {
      error = s.error().message();
      return;
    }
    chat.fill(*pool);
    error = chat.error;
  }
  ~MariaSite() {
    if (pool) pool->close();
    db::install(nullptr);
    if (server.host.empty()) return;
    auto admin = db::Pool::create(db::mysqlConnector(server), db::Pool::Options{1, 1, {}});
    (void)admin->exec(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
    admin->close();
  }
  void install() {
    db::install(pool);
    // Replaces the engine name that the SQLite site may have left behind.
    db::set_engine("");
  }
};

MariaSite& maria_site() {
  static MariaSite s;
  return s;
}

// The chat rows of the engine, installed as the process-wide pool; nullptr
// after reporting why not.
ChatRows* rows_for(benchmark::State& state, bool sqlite) {
  if (sqlite) {
    SqliteSite& s = sqlite_site();
    // On the first call this fills the chat tables, which takes place before the caller's timed
    // loop.
    s.ensure_chat();
    if (!s.chat.error.empty()) {
      state.SkipWithError(s.chat.error.c_str());
      return nullptr;
    }
    return &s.chat;
  }
  MariaSite& m = maria_site();
  if (!m.error.empty()) {
    state.SkipWithError(m.error.c_str());
    return nullptr;
  }
  // The SQLite benchmarks share the process-wide pool, so it is switched on each call and not only
  // at construction.
  m.install();
  return &m.chat;
}

void BM_ListConversations(benchmark::State& state, bool sqlite) {
  ChatRows* rows = rows_for(state, sqlite);
  if (!rows) return;
  int64_t unread = 0;
  size_t n = 0;
  for (auto _ : state) {
    auto list = chat::ListChatConversationsFor(kUser);
    if (!list) {
      state.SkipWithError(list.error().message().c_str());
      break;
    }
    // Cleared in each round, so the counter shows the total of one call rather than of all rounds.
    unread = 0;
    for (const auto& c : *list) unread += c.Unread;
    n = list->size();
  }
  state.counters["conversations"] = double(n);
  state.counters["unread"] = double(unread);
}

// The two orders read the same channel with the same page size, so a difference in time comes from
// the ordering alone.
void BM_BigChannelPage(benchmark::State& state, bool sqlite, bool byActivity) {
  ChatRows* rows = rows_for(state, sqlite);
  if (!rows) return;
  size_t n = 0;
  for (auto _ : state) {
    auto page = chat::ListChatMessages(rows->big, 0, 0, 50, byActivity);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    n = page->size();
  }
  state.counters["messages"] = double(n);
}

// Both mail benchmarks run this same loop; what differs is the state of the chat tables. The
// caller must have installed the SQLite pool and the chat source.
void MailPage(benchmark::State& state) {
  SqliteSite& s = sqlite_site();
  size_t bytes = 0;
  for (auto _ : state) {
    http::Request req;
    req.set_method("GET");
    req.set_target("/mailbox/" + kUser + "/inbox");
    req.set_header("Host", "127.0.0.1:5174");
    req.set_header("Cookie", s.cookie);
    http::Response res;
    s.page(req, res);
    if (res.status() != 200) state.SkipWithError(("status " + std::to_string(res.status())).c_str());
    bytes = res.body().size();
  }
  state.counters["page_bytes"] = double(bytes);
}

// The chat source the server installs at start.
class StoreSource : public pages::ChatSource {
 public:
  // Passes on id and unread count only, and hands a store error back to the caller as it is.
  Result<std::vector<pages::ChatConversationSummary>> ListChatConversationsFor(const std::string& email) override {
    auto list = chat::ListChatConversationsFor(email);
    if (!list) return fail(list.error());
    std::vector<pages::ChatConversationSummary> out;
    for (const auto& c : *list) out.push_back({c.ID, c.Unread});
    return out;
  }
};

void BM_MailPageWithoutChatRows(benchmark::State& state) {
  // Installs the pool directly, because rows_for() would fill the chat tables and spoil the
  // comparison.
  sqlite_site().install();
  // Set here too, so that both mail benchmarks use the same chat source and only the rows make the
  // difference.
  pages::SetChatSource(std::make_shared<StoreSource>());
  MailPage(state);
}

void BM_MailPageWithChatRows(benchmark::State& state) {
  // The first of the 15 repetitions fills the chat rows; the others find them in place.
  ChatRows* rows = rows_for(state, true);
  if (!rows) return;
  pages::SetChatSource(std::make_shared<StoreSource>());
  MailPage(state);
  state.counters["chat_unread"] = double(rows->unread);
}

// Registration order is run order: the mail page before the chat rows exist.
BENCHMARK(BM_MailPageWithoutChatRows)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_MailPageWithChatRows)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_ListConversations, sqlite, true)
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_BigChannelPage, sqlite_activity, true, true)
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_BigChannelPage, sqlite_chronological, true, false)
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
// The MariaDB runs come last, and maria_site() is first called here, so its database is not built
// while the SQLite benchmarks are running.
BENCHMARK_CAPTURE(BM_ListConversations, mariadb, false)
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_BigChannelPage, mariadb_activity, false, true)
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_BigChannelPage, mariadb_chronological, false, false)
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
