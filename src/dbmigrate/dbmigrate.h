// The table copier: copies every table that a source database and a
// MariaDB/MySQL target both have, in primary-key order and in batches, while
// a Tracker records the progress for the administrator's status page.
//
// The source may be MariaDB/MySQL or SQLite. Tables, columns and keys come
// from information_schema (MariaDB/MySQL) or from SQLite's own catalogue
// (sqlite_master, pragma_table_info); tables or columns that only one side
// has are left alone, so SQLite-only tables (full-text shadow tables and the
// like) are never read. Values from SQLite are turned into what the target
// column expects: canonical UTC time text into the target's time types (the
// driver then writes them in the machine's local zone), flags and numeric
// text into numbers, and the exact stored bytes into text and blob columns.
//
// The source is only read. The target's shared tables are emptied first, then
// filled; a failure stops the copy and leaves what was written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "db/db.h"

namespace mq::dbmigrate {

// The state of one copy.
struct Progress {
  std::string State;         // "", "running", "done" or "error"
  std::string CurrentTable;  // table being copied
  int TablesDone = 0;
  int TablesTotal = 0;
  int64_t RowsCopied = 0;    // rows of the finished tables
  int64_t TableDone = 0;     // rows of the current table copied so far
  int64_t TableTotal = 0;    // row count of the current table in the source
  std::string Error;
  Time StartedAt;            // zero time until the copy starts
  Time FinishedAt;           // zero time until it ends
  double DurationSec = 0;    // filled in by Snapshot
};

// {"state","currentTable","tablesDone","tablesTotal","rowsCopied",
// "tableRows","tableTotal","error" (left out when empty),"startedAt",
// "finishedAt","durationSec"}; times in RFC 3339 with the local zone's
// offset, the zero time as 0001-01-01T00:00:00Z.
json::Value ProgressJSON(const Progress& p);

// The progress of one copy, safe to read from any thread while the copy
// writes it. Make a new one for each database move.
class Tracker {
 public:
  explicit Tracker(std::shared_ptr<Clock> clock = system_clock());

  // A copy of the progress with DurationSec filled in: 0 before the start,
  // FinishedAt - StartedAt once finished, else the seconds since the start.
  Progress Snapshot() const;
  // State "error", Error the error's text, FinishedAt now (whatever the state).
  void Fail(const Error& e);
  // From "" or "running" to "done" with FinishedAt now; otherwise nothing.
  void MarkDone();

  // Runs one change of the progress under the lock.
  void set(const std::function<void(Progress&)>& change);
  // Called under the lock after every change with the new progress (tests
  // watch the figures move with it). Must not call back into the tracker.
  void observe(std::function<void(const Progress&)> fn);

  Time now() const { return clock_->now(); }

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  Progress p_;
  std::function<void(const Progress&)> observer_;
};

// Copies every table both databases have from `source` into `target`, whose
// schema must exist already. Runs to the end on the caller's thread; writes
// go through one connection of `target` with foreign-key checks off. The
// tracker holds the failure with its context ("copy messages: ..."); the
// result is the underlying error, or "no tables to copy" when the two share
// no table. `target` must be MariaDB/MySQL.
Status CopyAll(db::Pool& source, db::Pool& target, Tracker& tracker);

// The base tables of the pool's database, by name (SQLite's internal
// sqlite_* tables left out).
Result<std::vector<std::string>> listTables(db::Pool& pool);

// How many rows go into one insert at most, and how many rows one page of
// the source holds.
inline constexpr int kBatchRows = 500;
inline constexpr int kPageRows = 500;

}  // namespace mq::dbmigrate
