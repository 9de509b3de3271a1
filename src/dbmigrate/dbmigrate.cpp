#include "dbmigrate/dbmigrate.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "core/zone.h"
#include "core/log.h"

namespace mq::dbmigrate {

using db::Value;

// ---- Progress and tracker --------------------------------------------------

namespace {

std::string time_json(const Time& t) { return rfc3339(in_zone(t, machine_zone())); }

}  // namespace

json::Value ProgressJSON(const Progress& p) {
  json::Value v = json::Value::object();
  v["state"] = p.State;
  v["currentTable"] = p.CurrentTable;
  v["tablesDone"] = p.TablesDone;
  v["tablesTotal"] = p.TablesTotal;
  v["rowsCopied"] = p.RowsCopied;
  v["tableRows"] = p.TableDone;
  v["tableTotal"] = p.TableTotal;
  if (!p.Error.empty()) v["error"] = p.Error;
  v["startedAt"] = time_json(p.StartedAt);
  v["finishedAt"] = time_json(p.FinishedAt);
  v["durationSec"] = p.DurationSec;
  return v;
}

Tracker::Tracker(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Progress Tracker::Snapshot() const {
  std::lock_guard lk(mu_);
  Progress p = p_;
  if (p.StartedAt.is_zero()) {
    p.DurationSec = 0;
  } else {
    Time end = p.FinishedAt.is_zero() ? clock_->now() : p.FinishedAt;
    p.DurationSec = std::chrono::duration<double>(end.utc - p.StartedAt.utc).count();
  }
  return p;
}

void Tracker::set(const std::function<void(Progress&)>& change) {
  std::lock_guard lk(mu_);
  change(p_);
  if (observer_) observer_(p_);
}

void Tracker::observe(std::function<void(const Progress&)> fn) {
  std::lock_guard lk(mu_);
  observer_ = std::move(fn);
}

void Tracker::Fail(const Error& e) {
  Time now = clock_->now();
  set([&](Progress& p) {
    p.State = "error";
    p.Error = e.message();
    p.FinishedAt = now;
  });
}

void Tracker::MarkDone() {
  Time now = clock_->now();
  set([&](Progress& p) {
    if (p.State == "running" || p.State.empty()) {
      p.State = "done";
      p.FinishedAt = now;
    }
  });
}

// ---- Catalogue -------------------------------------------------------------

namespace {

std::string ident(std::string_view name) { return fmt::format("`{}`", name); }

bool is_sqlite_pool(db::Pool& pool) { return bool(pool.query_row("SELECT sqlite_version()")); }

// What a target column takes, from the lower-case type name of the catalogue.
enum class Kind { Int, Real, Time, Bytes, Text };

Kind kind_of(std::string_view type) {
  static const std::map<std::string_view, Kind> kinds = {
      {"bit", Kind::Int},       {"int", Kind::Int},          {"integer", Kind::Int},    {"tinyint", Kind::Int},
      {"smallint", Kind::Int},  {"mediumint", Kind::Int},    {"bigint", Kind::Int},     {"year", Kind::Int},
      {"decimal", Kind::Real},  {"float", Kind::Real},       {"double", Kind::Real},    {"date", Kind::Time},
      {"time", Kind::Time},     {"datetime", Kind::Time},    {"timestamp", Kind::Time}, {"blob", Kind::Bytes},
      {"tinyblob", Kind::Bytes}, {"mediumblob", Kind::Bytes}, {"longblob", Kind::Bytes}, {"binary", Kind::Bytes},
      {"varbinary", Kind::Bytes},
  };
  auto it = kinds.find(type);
  return it == kinds.end() ? Kind::Text : it->second;
}

// The value a NULL becomes in a NOT NULL column of this kind.
Value zero_of(Kind k) {
  switch (k) {
    case Kind::Int:
    case Kind::Real: return Value(int64_t(0));
    case Kind::Time: return Value(Time{});
    default: return Value(std::string());
  }
}

struct Column {
  std::string name;
  Kind kind = Kind::Text;
  bool not_null = false;
  Value zero;
};

// One table as the copier reads and writes it.
struct Desc {
  std::string table;
  std::vector<Column> columns;          // written, in the target's order
  std::map<std::string, size_t> pos;    // column name -> index in `columns`
  std::vector<std::string> key;         // the source's primary key, in key order
  std::vector<std::string> select;      // read expressions: the columns, then key columns not among them
  std::vector<size_t> key_at;           // index in `select` of each key column
  std::vector<bool> key_from_bytes;     // key column read as bytes: passed back as text
};

struct Source {
  db::Pool& pool;
  bool sqlite;
};

Result<std::vector<std::string>> list_tables(db::Pool& pool, bool sqlite) {
  auto r = sqlite ? pool.query("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                               "substr(name, 1, 7) <> 'sqlite_' ORDER BY name")
                  : pool.query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                               "AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME");
  if (!r) return fail(r.error());
  std::vector<std::string> out;
  for (const db::Row& row : *r) out.push_back(row.text(0));
  return out;
}

// Source columns (name -> nothing) and the source's primary key in key order.
Status source_columns(const Source& src, const std::string& table, std::vector<std::string>& names,
                      std::vector<std::string>& key) {
  if (src.sqlite) {
    auto r = src.pool.query("SELECT name, pk FROM pragma_table_info(?) ORDER BY cid", {table});
    if (!r) return fail(r.error());
    std::vector<std::pair<int64_t, std::string>> pk;
    for (const db::Row& row : *r) {
      names.push_back(row.text(0));
      if (int64_t n = row.int64(1); n > 0) pk.emplace_back(n, row.text(0));
    }
    std::sort(pk.begin(), pk.end());
    for (auto& [_, name] : pk) key.push_back(name);
    return ok();
  }
  auto r = src.pool.query(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {table});
  if (!r) return fail(r.error());
  for (const db::Row& row : *r) names.push_back(row.text(0));
  auto k = src.pool.query(
      "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = ? AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
      {table});
  if (!k) return fail(k.error());
  for (const db::Row& row : *k) key.push_back(row.text(0));
  return ok();
}

Result<Desc> describe(const Source& src, db::Pool& dst, const std::string& table) {
  auto t = dst.query(
      "SELECT COLUMN_NAME, IS_NULLABLE, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = ? AND IS_GENERATED = 'NEVER' ORDER BY ORDINAL_POSITION",  // generated columns fill themselves
      {table});
  if (!t) return fail(t.error());
  std::vector<std::string> names, key;
  if (auto s = source_columns(src, table, names, key); !s) return fail(s.error());
  auto in_source = [&names](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };

  Desc d;
  d.table = table;
  for (const db::Row& row : *t) {
    Column c;
    c.name = row.text(0);
    if (!in_source(c.name)) continue;  // only in the target: takes its default
    c.not_null = row.text(1) != "YES";
    c.kind = kind_of(row.text(2));
    c.zero = zero_of(c.kind);
    d.pos[c.name] = d.columns.size();
    d.columns.push_back(std::move(c));
  }
  // SQLite hands text that looks like a date-time back as a time; text and
  // blob columns are read as their stored bytes instead, unchanged.
  for (const Column& c : d.columns) {
    bool bytes = src.sqlite && (c.kind == Kind::Text || c.kind == Kind::Bytes);
    d.select.push_back(bytes ? fmt::format("CAST({} AS BLOB)", ident(c.name)) : ident(c.name));
  }
  // Pages follow the whole source key, also a key column the target lacks,
  // so that the keyset condition stays exact.
  if (!d.columns.empty()) {
    d.key = key;
    for (const std::string& k : key) {
      auto it = d.pos.find(k);
      if (it != d.pos.end()) {
        d.key_at.push_back(it->second);
        const Column& c = d.columns[it->second];
        d.key_from_bytes.push_back(src.sqlite && (c.kind == Kind::Text || c.kind == Kind::Bytes));
      } else {
        d.key_at.push_back(d.select.size());
        d.key_from_bytes.push_back(false);
        d.select.push_back(ident(k));
      }
    }
  }
  return d;
}

// ---- Values ----------------------------------------------------------------

// Turns one SQLite value into what the target column takes. Values that do
// not fit pass unchanged, for the server to judge.
Value from_sqlite(Value v, Kind kind) {
  switch (kind) {
    case Kind::Int:
      if (v.is_int()) return v;
      if (v.is_real()) {
        double d = std::get<double>(v.storage());
        if (std::trunc(d) == d && std::abs(d) < 9.2e18) return Value(int64_t(d));
        return v;
      }
      if (v.is_text() || v.is_blob()) {
        if (auto i = v.to_int64()) return Value(*i);
        if (auto b = v.to_bool()) return Value(*b);
        if (auto d = v.to_double()) return Value(*d);
      }
      return v;
    case Kind::Real:
      if (v.is_text() || v.is_blob()) {
        if (auto d = v.to_double()) return Value(*d);
      }
      return v;
    case Kind::Time:
      // A bare calendar date stays text: the server reads it as that date
      // in any zone.
      if (v.is_text() && std::get<std::string>(v.storage()).size() > 10) {
        if (auto t = parse_db_time(std::get<std::string>(v.storage()))) return Value(*t);
      }
      return v;
    case Kind::Bytes:
      if (v.is_blob()) return v;
      if (auto b = v.to_blob()) return Value(std::move(*b));
      return v;
    case Kind::Text:
      // `v` is this function's own copy: its bytes may move out.
      if (v.is_blob()) return Value(std::move(const_cast<db::Blob&>(std::get<db::Blob>(v.storage())).bytes));
      if (v.is_time()) return Value(sqlite_text(std::get<Time>(v.storage())));
      return v;
  }
  return v;
}

// Bytes one bound value takes in the statement packet (an estimate from above).
size_t packet_bytes(const Value& v) {
  const auto& s = v.storage();
  if (auto p = std::get_if<std::string>(&s)) return p->size() + 9 + 2;
  if (auto p = std::get_if<db::Blob>(&s)) return p->bytes.size() + 9 + 2;
  if (v.is_time()) return 12 + 2;
  if (v.is_null()) return 2;
  return 8 + 2;
}

// ---- Writing ---------------------------------------------------------------

// Buffers converted rows and writes them as multi-row inserts, each in a
// transaction of its own on the dedicated connection. A batch is written at
// `max_rows` rows or before its values would pass the packet budget.
class Inserter {
 public:
  Inserter(db::Conn& conn, const Desc& d, bool sqlite, size_t packet_budget)
      : conn_(conn), d_(d), sqlite_(sqlite), budget_(packet_budget) {
    size_t n = d.columns.size();
    max_rows_ = n == 0 ? 0 : std::max<size_t>(1, std::min<size_t>(kBatchRows, 65535 / n));
    std::string cols;
    for (size_t i = 0; i < n; ++i) cols += (i ? ", " : "") + ident(d.columns[i].name);
    head_ = fmt::format("INSERT INTO {} ({}) VALUES ", ident(d.table), cols);
    group_ = "(";
    for (size_t i = 0; i < n; ++i) group_ += i ? ", ?" : "?";
    group_ += ")";
  }

  // Converts and buffers one row; writes the batch first when it is full.
  Status add(const db::Row& row) {
    size_t n = d_.columns.size();
    size_t start = args_.size();
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      Value v = row[i];
      const Column& c = d_.columns[i];
      if (v.is_null()) {
        if (c.not_null) v = c.zero;
      } else if (sqlite_) {
        v = from_sqlite(std::move(v), c.kind);
      }
      bytes += packet_bytes(v);
      args_.push_back(std::move(v));
    }
    bytes_ += bytes;
    ++rows_;
    if (rows_ > 1 && bytes_ + 1024 > budget_) {
      // This row would push the batch past the packet limit: write the
      // rows before it and keep it for the next batch.
      std::vector<Value> last(std::make_move_iterator(args_.begin() + long(start)),
                              std::make_move_iterator(args_.end()));
      args_.resize(start);
      --rows_;
      bytes_ -= bytes;
      if (auto s = flush(); !s) return s;
      args_ = std::move(last);
      rows_ = 1;
      bytes_ = bytes;
    }
    if (rows_ >= max_rows_) return flush();
    return ok();
  }

  // Writes what is buffered.
  Status flush() {
    if (rows_ == 0) return ok();
    db::Stmt one_off;
    db::Stmt* st = nullptr;
    if (rows_ == max_rows_ && full_) {
      st = &*full_;
    } else {
      std::string sql = head_;
      sql.reserve(head_.size() + rows_ * (group_.size() + 2));
      for (size_t i = 0; i < rows_; ++i) {
        if (i) sql += ", ";
        sql += group_;
      }
      auto p = conn_.prepare(sql);
      if (!p) return fail(p.error());
      if (rows_ == max_rows_) {
        full_ = std::move(*p);
        st = &*full_;
      } else {
        one_off = std::move(*p);
        st = &one_off;
      }
    }
    if (auto b = conn_.raw()->begin(true); !b) return b;
    if (auto r = st->exec(args_); !r) {
      (void)conn_.raw()->rollback();
      return fail(r.error());
    }
    if (auto c = conn_.raw()->commit(); !c) return c;
    written_ += int64_t(rows_);
    args_.clear();
    rows_ = 0;
    bytes_ = 0;
    return ok();
  }

  int64_t written() const { return written_; }

 private:
  db::Conn& conn_;
  const Desc& d_;
  bool sqlite_;
  size_t budget_;
  size_t max_rows_ = 0;
  std::string head_, group_;
  std::optional<db::Stmt> full_;
  std::vector<Value> args_;
  size_t rows_ = 0;
  size_t bytes_ = 0;
  int64_t written_ = 0;
};

// The source's next id for a one-column key, when it has one.
std::optional<int64_t> next_id(const Source& src, const Desc& d) {
  if (src.sqlite) {
    if (auto r = src.pool.query("SELECT seq FROM sqlite_sequence WHERE name = ?", {d.table}); r && !r->empty()) {
      if (auto seq = (*r).rows[0][0].to_int64()) return *seq + 1;
    }
    auto m = src.pool.query_row(fmt::format("SELECT MAX({}) FROM {}", ident(d.key[0]), ident(d.table)));
    if (m && (*m)[0].is_int()) return std::get<int64_t>((*m)[0].storage()) + 1;
    return std::nullopt;
  }
  auto r = src.pool.query_row(
      "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {d.table});
  if (!r || (*r)[0].is_null()) return std::nullopt;
  auto v = (*r)[0].to_int64();
  if (!v) return std::nullopt;
  return *v;
}

// Reads one page (or the one pass of a table without key) and writes its
// rows through `ins`; the rest of a batch is written after the last row.
// Returns the rows read; `last_key` holds the key values of the last row.
// `done_before` is what earlier pages of the table copied.
Result<int64_t> streamInsert(const Source& src, Inserter& ins, const Desc& d, std::string_view sql,
                             const db::Args& args, Tracker& tracker, int64_t done_before, db::Args& last_key) {
  int64_t n = 0;
  auto st = src.pool.each(sql, args, [&](const db::Row& row) -> Status {
    ++n;
    last_key.clear();
    for (size_t i = 0; i < d.key_at.size(); ++i) {
      const Value& k = row[d.key_at[i]];
      if (d.key_from_bytes[i] && k.is_blob())
        last_key.emplace_back(std::get<db::Blob>(k.storage()).bytes);
      else
        last_key.push_back(k);
    }
    int64_t before = ins.written();
    if (auto s = ins.add(row); !s) return s;
    if (int64_t grew = ins.written() - before; grew > 0) tracker.set([grew](Progress& p) { p.TableDone += grew; });
    return ok();
  });
  if (!st) return fail(st.error());
  if (auto s = ins.flush(); !s) return fail(s.error());
  if (n > 0) tracker.set([&](Progress& p) { p.TableDone = done_before + n; });
  return n;
}

// Reads one table in key-ordered pages (or in one pass without a key) and
// writes it; carries a one-column key's next id over.
Result<int64_t> copyTable(const Source& src, db::Conn& conn, db::Pool& dst, const std::string& table,
                          Tracker& tracker, size_t budget) {
  auto d = describe(src, dst, table);
  if (!d) return fail(d.error());
  int64_t total = 0;
  if (auto c = src.pool.query_row("SELECT COUNT(*) FROM " + ident(table)); c) total = c->int64(0);
  tracker.set([total](Progress& p) { p.TableTotal = total; });
  if (d->columns.empty()) return int64_t(0);

  std::string select;
  for (size_t i = 0; i < d->select.size(); ++i) select += (i ? ", " : "") + d->select[i];
  std::string from = fmt::format("SELECT {} FROM {}", select, ident(table));
  Inserter ins(conn, *d, src.sqlite, budget);
  db::Args last;

  if (d->key.empty()) return streamInsert(src, ins, *d, from, {}, tracker, 0, last);

  std::string keys;
  std::string marks;
  for (size_t i = 0; i < d->key.size(); ++i) {
    keys += (i ? ", " : "") + ident(d->key[i]);
    marks += i ? ", ?" : "?";
  }
  std::string first = fmt::format("{} ORDER BY {} LIMIT {}", from, keys, kPageRows);
  std::string later = fmt::format("{} WHERE ({}) > ({}) ORDER BY {} LIMIT {}", from, keys, marks, keys, kPageRows);
  int64_t copied = 0;
  for (bool first_page = true;; first_page = false) {
    db::Args next;
    auto n = streamInsert(src, ins, *d, first_page ? first : later, last, tracker, copied, next);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    copied += *n;
    last = std::move(next);
  }

  if (d->key.size() == 1 && copied > 0) {
    if (auto next = next_id(src, *d); next && *next > 1) {
      if (auto r = conn.exec(fmt::format("ALTER TABLE {} AUTO_INCREMENT = {}", ident(table), *next)); !r)
        log::printf("[dbmigrate] set AUTO_INCREMENT on {}: {} (non-fatal)", table, r.error().message());
    }
  }
  return copied;
}

// The largest statement the target accepts, less room for the packet's own
// fields.
size_t packet_budget(db::Conn& conn) {
  int64_t max = 0;
  if (auto r = conn.query_row("SELECT @@max_allowed_packet"); r) max = r->int64(0);
  if (max <= 0) max = 4 << 20;
  return size_t(std::max<int64_t>(max - (16 << 10), 64 << 10));
}

}  // namespace

Result<std::vector<std::string>> listTables(db::Pool& pool) { return list_tables(pool, is_sqlite_pool(pool)); }

Status CopyAll(db::Pool& source, db::Pool& target, Tracker& tracker) {
  Time started = tracker.now();
  tracker.set([&](Progress& p) {
    p.State = "running";
    p.StartedAt = started;
  });

  auto conn = target.acquire();
  if (!conn) {
    tracker.Fail(conn.error());
    return fail(conn.error());
  }
  if (auto r = conn->exec("SET FOREIGN_KEY_CHECKS=0"); !r) {
    tracker.Fail(r.error().wrap("disable FK checks"));
    return fail(r.error());
  }
  // Every way out turns the checks back on before the connection goes back.
  struct Restore {
    db::Conn& c;
    ~Restore() {
      if (auto r = c.exec("SET FOREIGN_KEY_CHECKS=1"); !r)
        log::printf("[dbmigrate] re-enable FK checks: {}", r.error().message());
    }
  } restore{*conn};

  Source src{source, is_sqlite_pool(source)};
  auto from = list_tables(source, src.sqlite);
  if (!from) {
    tracker.Fail(from.error().wrap("list source tables"));
    return fail(from.error());
  }
  auto to = listTables(target);
  if (!to) {
    tracker.Fail(to.error().wrap("list target tables"));
    return fail(to.error());
  }
  std::vector<std::string> tables;
  for (const std::string& t : *from)
    if (std::find(to->begin(), to->end(), t) != to->end()) tables.push_back(t);
  if (tables.empty()) {
    tracker.Fail(Error("no tables to copy — target schema missing?"));
    return fail("no tables to copy");
  }
  tracker.set([&](Progress& p) {
    p.TablesTotal = int(tables.size());
    p.TablesDone = 0;
  });

  for (const std::string& t : tables) {
    auto tr = conn->exec("TRUNCATE TABLE " + ident(t));
    if (tr) continue;
    if (auto del = conn->exec("DELETE FROM " + ident(t)); !del) {
      tracker.Fail(Error(fmt::format("wipe {}: {} (delete fallback: {})", t, tr.error().message(),
                                     del.error().message())));
      return fail(tr.error());
    }
  }

  size_t budget = packet_budget(*conn);
  for (const std::string& t : tables) {
    tracker.set([&](Progress& p) {
      p.CurrentTable = t;
      p.TableDone = 0;
      p.TableTotal = 0;
    });
    auto n = copyTable(src, *conn, target, t, tracker, budget);
    if (!n) {
      tracker.Fail(n.error().wrap("copy " + t));
      return fail(n.error());
    }
    tracker.set([&](Progress& p) {
      p.RowsCopied += *n;
      p.TablesDone += 1;
    });
    log::printf("[dbmigrate] copied {}: {} rows", t, *n);
  }

  Time finished = tracker.now();
  tracker.set([&](Progress& p) {
    p.State = "done";
    p.TablesDone = p.TablesTotal;
    p.FinishedAt = finished;
  });
  return ok();
}

}  // namespace mq::dbmigrate
