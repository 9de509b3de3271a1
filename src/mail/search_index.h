// The background indexer of the SQLite trigram index of message text
// (messages_fts; see the SQLite schema). Indexing stays off the sync path:
// stored rows are not indexed when written; this indexer brings the index up
// to date in batches behind its watermark (the highest message id indexed)
// and re-indexes the rows the triggers queued (text changed, body stored,
// deleted, or inserted below the watermark). Searches cover what the index
// does not yet, so results never depend on its progress.
//
// Every function does nothing (and reports itself caught up) unless the
// process-wide database is SQLite with the mail layout. Each batch runs in
// one write transaction; a batch is short, so sync writes interleave.
// Thread-safe; one indexer per process is enough (two would only take turns).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/result.h"
#include "core/tasks.h"
#include "db/db.h"
#include "search/search.h"

namespace mq::mail {

struct TextIndexBatch {
  int64_t reindexed = 0;  // queued rows taken out of the queue
  int64_t indexed = 0;    // rows above the old watermark now indexed
  bool caught_up = false; // nothing queued and nothing above the watermark is left
};

// One batch: up to `batch` queued rows (their indexed text removed with the
// values the queue kept, their current text added when the message still
// exists), then up to `batch` rows above the watermark, which moves to the
// last of them.
Result<TextIndexBatch> IndexMessageTextBatch(int batch = 500);

// Batches until caught up or `stop` is requested; the rows done (queued and
// new). An error ends the run.
Result<int64_t> IndexMessageText(std::stop_token stop, int batch = 500);

// Merges the index into one segment (FTS5 'optimize').
Status OptimizeMessageTextIndex();

// How many rows of the index hold each of `grams` in its columns, counted up
// to search::kTrigramCountLimit (see search::TrigramCountSQL), in `pool`.
// The counts only steer which trigrams a search matches, so they are kept in
// memory and counted again only after the indexer of this process has done
// kTrigramCountRefreshRows rows since (or when the database changes): a stale
// count costs speed, never a result. The cache holds a few thousand trigrams
// at most. Thread-safe.
Result<search::TrigramCounts> CountTrigrams(const std::shared_ptr<db::Pool>& pool,
                                           const std::vector<search::Trigram>& grams);
inline constexpr int64_t kTrigramCountRefreshRows = 2000;

// The indexer as a tracked periodic task "mail text index": every `interval`
// it runs IndexMessageText, and after it caught up it optimises the index
// once at least `optimizeAfter` rows were done since the last optimize. The
// first run starts at once on the task's own thread (start-up does not wait
// for it); it ends on the runner's stop request. Errors are logged with
// "[search]".
void StartSearchIndexer(TaskRunner& runner, std::chrono::milliseconds interval = std::chrono::seconds(2),
                        int64_t optimizeAfter = 5000);

}  // namespace mq::mail
