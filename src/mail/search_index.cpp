#include "mail/search_index.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "db/schema.h"
#include "mail/internal.h"

namespace mq::mail {
namespace {

using detail::placeholders;

bool layout_ready() { return db::is_sqlite() && db::sqliteMailLayout(); }

// The index holds each column lower-cased by SQLite's lower() (ASCII), the
// folding LIKE applies.
constexpr const char* kColumns = "subject, from_address, from_name, to_address, body_text";
constexpr const char* kLowered =
    "lower(subject), lower(from_address), lower(from_name), lower(to_address), lower(body_text)";

// Rows the indexer of this process has indexed or re-indexed: the clock of
// the trigram count cache.
std::atomic<int64_t> g_index_work{0};

struct TrigramCountCache {
  struct Entry {
    int64_t rows;
    int64_t work;  // g_index_work when counted
  };
  static constexpr size_t kMaxEntries = 4096;
  std::mutex mu;
  std::weak_ptr<db::Pool> owner;  // the database the counts are of
  std::unordered_map<std::string, Entry> entries;  // "<columns>\n<gram>"
};

TrigramCountCache& count_cache() {
  static TrigramCountCache c;
  return c;
}

std::string cache_key(const search::Trigram& t) { return t.columns + '\n' + t.gram; }

}  // namespace

Result<search::TrigramCounts> CountTrigrams(const std::shared_ptr<db::Pool>& pool,
                                           const std::vector<search::Trigram>& grams) {
  search::TrigramCounts out;
  out.limit = search::kTrigramCountLimit;
  out.rows.assign(grams.size(), 0);
  auto& cache = count_cache();
  std::vector<size_t> missing;
  {
    std::lock_guard lock(cache.mu);
    if (cache.owner.lock() != pool) {
      cache.entries.clear();
      cache.owner = pool;
    }
    int64_t now = g_index_work.load();
    for (size_t i = 0; i < grams.size(); ++i) {
      auto it = cache.entries.find(cache_key(grams[i]));
      if (it != cache.entries.end() && now - it->second.work < kTrigramCountRefreshRows) out.rows[i] = it->second.rows;
      else missing.push_back(i);
    }
  }
  if (missing.empty()) return out;
  std::vector<search::Trigram> ask;
  for (size_t i : missing) ask.push_back(grams[i]);
  int64_t work = g_index_work.load();
  db::Args args;
  for (const auto& a : search::TrigramCountArgs(ask)) args.emplace_back(std::get<std::string>(a));
  auto row = pool->query_row(search::TrigramCountSQL(ask.size(), out.limit), args);
  if (!row) return fail(row.error());
  std::lock_guard lock(cache.mu);
  if (cache.entries.size() + ask.size() > TrigramCountCache::kMaxEntries) cache.entries.clear();
  for (size_t k = 0; k < missing.size(); ++k) {
    out.rows[missing[k]] = row->int64(k);
    if (cache.owner.lock() == pool) cache.entries[cache_key(ask[k])] = {row->int64(k), work};
  }
  return out;
}

Result<TextIndexBatch> IndexMessageTextBatch(int batch) {
  TextIndexBatch out;
  if (!layout_ready()) {
    out.caught_up = true;
    return out;
  }
  if (batch < 1) batch = 1;
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto tx = (*p)->begin();
  if (!tx) return fail(tx.error());

  // Queued rows: the index holds the queue's values for those marked indexed.
  auto queued = tx->query("SELECT message_id FROM messages_fts_pending ORDER BY message_id LIMIT ?", {batch});
  if (!queued) return fail(queued.error());
  if (!queued->empty()) {
    db::Args ids;
    for (const auto& row : queued->rows) ids.emplace_back(row.int64(0));
    std::string in = "(" + placeholders(ids.size()) + ")";
    for (const std::string& sql :
         {std::string("INSERT INTO messages_fts (messages_fts, rowid, ") + kColumns + ") SELECT 'delete', message_id, " +
              kLowered + " FROM messages_fts_pending WHERE indexed = 1 AND message_id IN " + in,
          std::string("INSERT INTO messages_fts (rowid, ") + kColumns + ") SELECT id, " + kLowered +
              " FROM messages WHERE id IN " + in,
          std::string("DELETE FROM messages_fts_pending WHERE message_id IN ") + in}) {
      if (auto r = tx->exec(sql, ids); !r) return fail(r.error());
    }
    out.reindexed = int64_t(ids.size());
  }

  // Rows above the watermark.
  auto wm = tx->query_row("SELECT watermark FROM messages_fts_state WHERE id = 1");
  if (!wm) return fail(wm.error());
  int64_t from = wm->int64(0);
  auto top = tx->query_row("SELECT MAX(id), COUNT(*) FROM (SELECT id FROM messages WHERE id > ? ORDER BY id LIMIT ?)",
                           {from, batch});
  if (!top) return fail(top.error());
  if (!(*top)[0].is_null()) {
    int64_t to = top->int64(0);
    if (auto r = tx->exec(std::string("INSERT INTO messages_fts (rowid, ") + kColumns + ") SELECT id, " + kLowered +
                              " FROM messages WHERE id > ? AND id <= ?",
                          {from, to});
        !r)
      return fail(r.error());
    if (auto r = tx->exec("UPDATE messages_fts_state SET watermark = ? WHERE id = 1", {to}); !r) return fail(r.error());
    out.indexed = top->int64(1);
  }
  if (auto s = tx->commit(); !s) return fail(s.error());
  g_index_work += out.reindexed + out.indexed;
  out.caught_up = out.reindexed < batch && out.indexed < batch;
  return out;
}

Result<int64_t> IndexMessageText(std::stop_token stop, int batch) {
  int64_t done = 0;
  while (!stop.stop_requested()) {
    auto b = IndexMessageTextBatch(batch);
    if (!b) return fail(b.error());
    done += b->reindexed + b->indexed;
    if (b->caught_up) break;
  }
  return done;
}

Status OptimizeMessageTextIndex() {
  if (!layout_ready()) return ok();
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("INSERT INTO messages_fts (messages_fts) VALUES ('optimize')");
  if (!r) return fail(r.error());
  return ok();
}

void StartSearchIndexer(TaskRunner& runner, std::chrono::milliseconds interval, int64_t optimizeAfter) {
  auto since_optimize = std::make_shared<int64_t>(0);
  runner.every("mail text index", interval, [since_optimize, optimizeAfter](std::stop_token stop) {
    auto done = IndexMessageText(stop, 500);
    if (!done) {
      log::printf("[search] text index: {}", done.error().message());
      return;
    }
    *since_optimize += *done;
    if (stop.stop_requested() || *since_optimize < optimizeAfter || *since_optimize == 0) return;
    if (auto s = OptimizeMessageTextIndex(); !s) {
      log::printf("[search] text index optimize: {}", s.error().message());
      return;
    }
    *since_optimize = 0;
  });
}

}  // namespace mq::mail
