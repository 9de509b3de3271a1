// The engine-neutral database API every data function uses.
//
// Statements are written once in the MariaDB/MySQL dialect. On SQLite the
// driver layer (src/sqlitedb) rewrites each statement when it is prepared,
// stores every bound time as UTC text "YYYY-MM-DDTHH:MM:SSZ" and reads text
// that looks like a date-time back as a Time. On MariaDB/MySQL times are
// exchanged in the machine's local zone.
//
// Shape:
//   auto pool = db::current();                 // take the pool at every call
//   auto r = pool->query("SELECT id, name FROM labels WHERE email = ?", {email});
//   for (const db::Row& row : r->rows) { int64_t id; std::string name;
//                                        if (auto s = row.scan(id, name); !s) ...; }
//   auto tx = pool->begin();                   // SQLite: BEGIN IMMEDIATE
//   tx->exec("INSERT ...", {a, b}); tx->commit();
//
// Ownership and threads: a Pool is shared (std::shared_ptr) and thread-safe.
// A Conn, Tx or Stmt belongs to one thread at a time; a Stmt must not outlive
// the Conn or Tx it was prepared on. Inside a transaction run every statement
// on the Tx: a second connection of the same SQLite pool would wait for the
// transaction's write lock (and a ":memory:" pool has only one connection).
// Rows are plain values with no tie to a connection. A missing row is an
// empty Rows; query_row reports it as an error of kind NotFound
// ("sql: no rows in result set").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace mq::db {

// Bytes bound or read as a BLOB (not text).
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One bound argument or one column value.
// Kinds: NULL, 64-bit integer, real, text, blob, time. bool binds as 0/1.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, int64_t, double, std::string, Blob, Time>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(int64_t(b ? 1 : 0)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : v_(int64_t(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(double(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  Value(Time t) : v_(t) {}
  // An empty optional binds NULL.
  template <class T>
  Value(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = Value(*o);
  }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const { return std::holds_alternative<Blob>(v_); }
  bool is_time() const { return std::holds_alternative<Time>(v_); }
  const Storage& storage() const { return v_; }

  // Conversions in the manner of a typed scan. NULL is an error for every
  // non-optional target ("converting NULL to string is unsupported").
  //  string: text and blob as they are, integers in decimal, reals in the
  //          shortest form, times as RFC 3339 with fraction.
  //  int64:  integers; integral reals; text/blob holding a decimal integer.
  //  bool:   integers 0/1; text "1","t","T","true","TRUE","True" and the false forms.
  //  double: integers, reals, numeric text.
  //  Time:   times; text in a form parse_db_time accepts.
  //  Blob:   blob and text bytes; integers and reals as their text.
  Result<std::string> to_string() const;
  Result<int64_t> to_int64() const;
  Result<bool> to_bool() const;
  Result<double> to_double() const;
  Result<Time> to_time() const;
  Result<Blob> to_blob() const;

  // Human form for messages: NULL is "<nil>".
  std::string debug() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

using Args = std::vector<Value>;

// Assigns one column to a typed target (the rules of Value's conversions).
// std::optional<T> targets take NULL as nullopt.
Status assign(const Value& v, std::string& out);
Status assign(const Value& v, int64_t& out);
Status assign(const Value& v, int& out);
Status assign(const Value& v, bool& out);
Status assign(const Value& v, double& out);
Status assign(const Value& v, Time& out);
Status assign(const Value& v, Blob& out);
Status assign(const Value& v, Value& out);
template <class T>
Status assign(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  T t{};
  if (auto s = assign(v, t); !s) return s;
  out = std::move(t);
  return ok();
}

// One result row: column names (shared by all rows of a result) and values.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const Value& operator[](size_t i) const { return values_.at(i); }
  const std::vector<Value>& values() const { return values_; }
  const std::vector<std::string>& columns() const;

  // Reads columns 0..n-1 into the targets, in order; the error names the
  // column: "sql: Scan error on column index 1, name \"x\": ...". More
  // targets than columns is an error.
  template <class... T>
  Status scan(T&... out) const {
    if (sizeof...(T) > values_.size())
      return fail("sql: expected " + std::to_string(values_.size()) + " destination arguments in Scan, not " +
                  std::to_string(sizeof...(T)));
    size_t i = 0;
    Status st = ok();
    ((st ? (st = scan_one(i++, out)) : st), ...);
    return st;
  }

  // Lenient readers: NULL (or an unconvertible value) gives the default.
  // An index past the last column is a programming error (std::out_of_range,
  // as operator[]).
  std::string text(size_t i, std::string def = "") const;
  int64_t int64(size_t i, int64_t def = 0) const;
  bool boolean(size_t i, bool def = false) const;
  double real(size_t i, double def = 0) const;
  std::optional<Time> time(size_t i) const;

 private:
  template <class T>
  Status scan_one(size_t i, T& out) const {
    auto s = assign(values_[i], out);
    if (!s) return scan_error(i, s.error());
    return s;
  }
  Status scan_error(size_t i, const Error& e) const;

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// A whole result. `columns` is filled from the first row (empty when there is none).
struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  bool empty() const { return rows.empty(); }
  size_t size() const { return rows.size(); }
  auto begin() const { return rows.begin(); }
  auto end() const { return rows.end(); }
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Called once per row of a streamed result; returning an error stops the
// query and is returned by it.
using RowFn = std::function<Status(const Row&)>;

// The text of the no-row error of query_row (kind NotFound).
inline constexpr const char* kNoRows = "sql: no rows in result set";
bool is_no_rows(const Error& e);
// A unique-key violation: "Duplicate" (MariaDB/MySQL) or
// "UNIQUE constraint failed" (SQLite) in the text. Such errors also carry
// ErrorKind::Conflict.
bool is_unique_violation(const Error& e);

// What the drivers implement. Data code never uses this directly.
namespace driver {

class Statement {
 public:
  virtual ~Statement() = default;
  virtual Result<ExecResult> exec(const Args& args) = 0;
  virtual Status query(const Args& args, const RowFn& each) = 0;
  // Rows may be read from the server while `each` runs (no statement of the
  // callback can use this connection). Off by default: rows are buffered.
  virtual void set_streaming(bool) {}
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result<std::unique_ptr<Statement>> prepare(std::string_view sql) = 0;
  // Transaction control; `write` asks SQLite for BEGIN IMMEDIATE.
  virtual Status begin(bool write) = 0;
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
  virtual Status ping() = 0;
  // True once the connection can no longer be used (lost server).
  virtual bool broken() const { return false; }
};

class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<Connection>> open() = 0;
};

}  // namespace driver

class Stmt;
class Tx;

// Anything statements run on: the pool (one connection per call), one
// connection, or a transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<ExecResult> exec(std::string_view sql, const Args& args = {}) = 0;
  // Streams the rows of a query through `each`.
  virtual Status each(std::string_view sql, const Args& args, const RowFn& each) = 0;

  // The whole result.
  Result<Rows> query(std::string_view sql, const Args& args = {});
  // The first row; kNoRows (kind NotFound) when there is none.
  Result<Row> query_row(std::string_view sql, const Args& args = {});
};

class Pool;

// One pooled connection, returned to its pool when destroyed.
class Conn : public Executor {
 public:
  Conn() = default;
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  Result<ExecResult> exec(std::string_view sql, const Args& args = {}) override;
  Status each(std::string_view sql, const Args& args, const RowFn& each) override;
  using Executor::query;
  using Executor::query_row;

  // A statement prepared once and run many times; valid while this Conn is.
  Result<Stmt> prepare(std::string_view sql);
  Status ping();
  explicit operator bool() const { return conn_ != nullptr; }
  driver::Connection* raw() const { return conn_.get(); }

 private:
  friend class Pool;
  friend class Tx;
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<driver::Connection> conn_;
  std::chrono::steady_clock::time_point created_{};
};

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(std::unique_ptr<driver::Statement> s) : s_(std::move(s)) {}
  Result<ExecResult> exec(const Args& args = {});
  Status each(const Args& args, const RowFn& each);
  Result<Rows> query(const Args& args = {});

 private:
  std::unique_ptr<driver::Statement> s_;
};

// A transaction on one connection. Destroying an unfinished Tx rolls it back.
class Tx : public Executor {
 public:
  Tx() = default;
  Tx(Tx&& o) noexcept : conn_(std::move(o.conn_)), active_(o.active_) { o.active_ = false; }
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Result<ExecResult> exec(std::string_view sql, const Args& args = {}) override;
  Status each(std::string_view sql, const Args& args, const RowFn& each) override;
  using Executor::query;
  using Executor::query_row;
  Result<Stmt> prepare(std::string_view sql);

  // Both end the transaction; the connection goes back to the pool.
  // A failed commit is rolled back.
  Status commit();
  Status rollback();

 private:
  friend class Pool;
  Conn conn_;
  bool active_ = false;
};

// A pool of connections of one engine. Thread-safe; create with Pool::create.
class Pool : public Executor, public std::enable_shared_from_this<Pool> {
 public:
  struct Options {
    int max_open = 4;                     // connections open at once (callers wait beyond)
    int max_idle = 4;                     // connections kept when returned
    std::chrono::seconds max_lifetime{0}; // 0: never retired for age
    // How long a caller waits for a free connection before it gets
    // "sql: timed out waiting for a free connection" (Unavailable).
    std::chrono::milliseconds max_wait{30000};
  };

  static std::shared_ptr<Pool> create(std::unique_ptr<driver::Connector> connector, Options opts);
  ~Pool() override;

  // A connection for several statements in a row (waits while all are busy,
  // up to max_wait). "sql: database is closed" after close().
  Result<Conn> acquire();
  // Begins a transaction; `write` (the default) begins SQLite transactions
  // IMMEDIATE so that two writers never dead-lock on lock upgrade.
  Result<Tx> begin(bool write = true);

  // One statement on one connection of the pool. A statement whose pooled
  // connection turns out to be dropped by the server before it ran is tried
  // again on another connection.
  Result<ExecResult> exec(std::string_view sql, const Args& args = {}) override;
  Status each(std::string_view sql, const Args& args, const RowFn& each) override;
  using Executor::query;
  using Executor::query_row;

  // Proves that a connection opens (and, on MariaDB/MySQL, answers).
  Status ping();
  // Closes idle connections now and busy ones when they come back; every
  // later acquire fails. Safe to call twice.
  void close();
  bool closed() const;

  struct Stats {
    int open = 0;
    int idle = 0;
  };
  Stats stats() const;
  const Options& options() const { return opts_; }
  // Changes max_wait (tests, and callers that know better).
  void set_max_wait(std::chrono::milliseconds d);

 private:
  friend class Conn;
  Pool(std::unique_ptr<driver::Connector> connector, Options opts);
  Result<Conn> acquire_impl(bool fresh);
  template <class Run>
  auto with_statement(std::string_view sql, const Run& run) -> decltype(run(std::declval<driver::Statement&>()));
  void give_back(std::unique_ptr<driver::Connection> c, std::chrono::steady_clock::time_point created);

  std::unique_ptr<driver::Connector> connector_;
  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  struct Idle {
    std::unique_ptr<driver::Connection> conn;
    std::chrono::steady_clock::time_point created;
  };
  std::vector<Idle> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// Runs fn inside a transaction on `pool`: commits when fn succeeds (a commit
// error is returned), rolls back and returns fn's error otherwise.
Status with_tx(Pool& pool, const std::function<Status(Tx&)>& fn);

// ---- The process-wide pool slot -------------------------------------------

// The live database target. SQLite: Host "sqlite", Port 0, Name the file path.
struct PoolInfo {
  std::string Host;
  int Port = 0;
  std::string Name;
  std::string User;
  friend bool operator==(const PoolInfo&, const PoolInfo&) = default;
};

// The pool every data function uses; nullptr before Connect. Take it at every
// call (the database switch may replace it): auto pool = db::current();
std::shared_ptr<Pool> current();
// The same as a result: error "sql: database is closed" (kind Unavailable)
// before Connect.
Result<std::shared_ptr<Pool>> open_pool();
// Installs `pool` in one atomic step and returns the pool it replaced.
std::shared_ptr<Pool> install(std::shared_ptr<Pool> pool);

// "sqlite" after an SQLite connect, "" for MariaDB/MySQL.
std::string engine();
void set_engine(std::string name);
inline bool is_sqlite() { return engine() == "sqlite"; }

// The lock the database switch holds for its whole run.
std::mutex& switch_mutex();
// A copy of the live target, read under switch_mutex().
PoolInfo CurrentTarget();
// Records the live target. The caller holds switch_mutex() (or runs at start-up
// before anything reads it).
void set_target(PoolInfo info);

}  // namespace mq::db
