/*
 * Sits between the database drivers and the rest of the program: it converts column values, lends
 * out pooled connections and runs statements and transactions on them. A call on the pool borrows
 * a connection, prepares the statement, runs it and gives the connection back when the Conn is
 * destroyed; a Tx holds its connection until commit or rollback. The collecting queries are built
 * on the row-by-row `each`. The pool's idle list and open count change only under its mutex, and
 * slow work such as opening or closing a connection is done outside it. A process-wide slot holds
 * the pool in use.
 */
#include "db/db.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text.h"

namespace mq::db {
namespace {

// Shortest round-trip digits; exponent form when the decimal exponent is
// below -4 or at least `exp_limit` ("1e+21", "1e-05").
std::string format_real(double d, int exp_limit) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  char buf[64];
  // The scientific form is made first to learn the exponent: 0.00000015 gives "1.5e-07", so exp is
  // -7 and the mantissa "1.5" is put together again with a sign and at least two exponent digits.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= exp_limit) {
    std::string mant = sci.substr(0, e);
    int a = exp < 0 ? -exp : exp;
    return fmt::format("{}e{}{:02}", mant, exp < 0 ? '-' : '+', a);
  }
  // Only exponents from -4 to below exp_limit arrive here, so with a limit of 21 the digits fit
  // the buffer easily.
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

const char* kind_name(const Value& v) {
  // The numbers follow the order of the variant's alternatives; a change of that order must be
  // made here too.
  switch (v.storage().index()) {
    case 0: return "nil";
    case 1: return "int64";
    case 2: return "float64";
    case 3: return "string";
    case 4: return "[]uint8";
    default: return "time.Time";
  }
}

Error convert_error(const Value& v, const char* target, std::string_view why) {
  // The text "abc" read as an integer gives: converting driver.Value type string ("abc") to a
  // int64: invalid syntax.
  return Error(fmt::format("converting driver.Value type {} ({}) to a {}: {}", kind_name(v),
                           text::quote(v.debug()), target, why),
               ErrorKind::Invalid);
}

Error null_error(const char* target) {
  return Error(fmt::format("converting NULL to {} is unsupported", target), ErrorKind::Invalid);
}

std::optional<double> parse_real(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be used up, so "1.5x" fails, as do a leading space or "+" and a number too
  // large for a double.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

}  // namespace

// ---- Value -----------------------------------------------------------------

Result<std::string> Value::to_string() const {
  // NULL is the only alternative that fails; debug() relies on this when it unwraps the result.
  return std::visit(
      [&](const auto& x) -> Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return fail(null_error("string"));
        else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return format_real(x, 21);
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, Blob>) return x.bytes;
        else return rfc3339(x);
      },
      v_);
}

Result<int64_t> Value::to_int64() const {
  if (is_null()) return fail(null_error("int64"));
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) {
    // Only whole numbers pass: 3.0 gives 3, 3.5 fails. The limit lies just under 2^63, about
    // 9.22e18, because casting a larger double is undefined. NaN fails the first test and infinity
    // the second.
    if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return int64_t(*d);
    return fail(convert_error(*this, "int64", "invalid syntax"));
  }
  if (is_time()) return fail(convert_error(*this, "int64", "unsupported"));
  // NULL, integer, real and time have returned by now, so what is not text must be a Blob and
  // std::get cannot throw.
  std::string_view s = is_text() ? std::string_view(std::get<std::string>(v_))
                                 : std::string_view(std::get<Blob>(v_).bytes);
  if (auto n = text::parse_int64(s)) return *n;
  return fail(convert_error(*this, "int64", "invalid syntax"));
}

Result<bool> Value::to_bool() const {
  if (is_null()) return fail(null_error("bool"));
  if (auto* i = std::get_if<int64_t>(&v_)) {
    // Not the C rule: 2 is an error, not true.
    if (*i == 0 || *i == 1) return *i == 1;
    return fail(convert_error(*this, "bool", "value out of range"));
  }
  if (is_text() || is_blob()) {
    std::string_view s = is_text() ? std::string_view(std::get<std::string>(v_))
                                   : std::string_view(std::get<Blob>(v_).bytes);
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  }
  if (auto* d = std::get_if<double>(&v_)) {
    if (*d == 0 || *d == 1) return *d == 1;
  }
  return fail(convert_error(*this, "bool", "invalid syntax"));
}

Result<double> Value::to_double() const {
  if (is_null()) return fail(null_error("float64"));
  if (auto* i = std::get_if<int64_t>(&v_)) return double(*i);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (is_text() || is_blob()) {
    std::string_view s = is_text() ? std::string_view(std::get<std::string>(v_))
                                   : std::string_view(std::get<Blob>(v_).bytes);
    if (auto d = parse_real(s)) return *d;
  }
  return fail(convert_error(*this, "float64", "invalid syntax"));
}

Result<Time> Value::to_time() const {
  if (is_null()) return fail(null_error("time.Time"));
  if (auto* t = std::get_if<Time>(&v_)) return *t;
  if (is_text() || is_blob()) {
    std::string_view s = is_text() ? std::string_view(std::get<std::string>(v_))
                                   : std::string_view(std::get<Blob>(v_).bytes);
    // Text and blobs go through the database time parser. Numbers are refused, not read as Unix
    // seconds.
    if (auto t = parse_db_time(s)) return *t;
  }
  return fail(convert_error(*this, "time.Time", "unsupported"));
}

Result<Blob> Value::to_blob() const {
  if (is_null()) return fail(null_error("[]byte"));
  if (auto* b = std::get_if<Blob>(&v_)) return *b;
  // Other kinds become the bytes of their text form, so the integer 42 gives the two bytes "42".
  auto s = to_string();
  if (!s) return fail(s.error());
  return Blob{std::move(*s)};
}

std::string Value::debug() const {
  if (is_null()) return "<nil>";
  if (auto* d = std::get_if<double>(&v_)) return format_real(*d, 21);
  return *to_string();
}

// All the assign overloads write `out` only on success; after an error the caller's variable keeps
// its old value.
Status assign(const Value& v, std::string& out) {
  auto r = v.to_string();
  if (!r) return fail(r.error());
  out = std::move(*r);
  return ok();
}
Status assign(const Value& v, int64_t& out) {
  auto r = v.to_int64();
  if (!r) return fail(r.error());
  out = *r;
  return ok();
}
Status assign(const Value& v, int& out) {
  auto r = v.to_int64();
  if (!r) return fail(r.error());
  // 3000000000 fits int64_t but not int, so it is refused instead of being cut.
  if (*r < INT32_MIN || *r > INT32_MAX) return fail(convert_error(v, "int", "value out of range"));
  out = int(*r);
  return ok();
}
Status assign(const Value& v, bool& out) {
  auto r = v.to_bool();
  if (!r) return fail(r.error());
  out = *r;
  return ok();
}
Status assign(const Value& v, double& out) {
  auto r = v.to_double();
  if (!r) return fail(r.error());
  out = *r;
  return ok();
}
Status assign(const Value& v, Time& out) {
  auto r = v.to_time();
  if (!r) return fail(r.error());
  out = *r;
  return ok();
}
Status assign(const Value& v, Blob& out) {
  auto r = v.to_blob();
  if (!r) return fail(r.error());
  out = std::move(*r);
  return ok();
}
Status assign(const Value& v, Value& out) {
  // Accepts NULL as well, unlike the typed overloads above, so it can take a column that may be
  // NULL.
  out = v;
  return ok();
}

// ---- Row -------------------------------------------------------------------

const std::vector<std::string>& Row::columns() const {
  // A row without a column list needs something that outlives the call to refer to.
  static const std::vector<std::string> none;
  return columns_ ? *columns_ : none;
}

Status Row::scan_error(size_t i, const Error& e) const {
  // The name is left empty when the row has no name for that index; the error kind is passed on
  // unchanged.
  std::string name = columns_ && i < columns_->size() ? (*columns_)[i] : "";
  return fail(Error(fmt::format("sql: Scan error on column index {}, name {}: {}", i, text::quote(name),
                                e.message()),
                    e.kind()));
}

std::string Row::text(size_t i, std::string def) const {
  // at() throws std::out_of_range for a column the row does not have, which makes the plain index
  // below valid. `def` stands both for NULL and for a value that will not convert, and the caller
  // cannot tell which. The getters below work the same way.
  if (values_.at(i).is_null()) return def;
  auto r = values_[i].to_string();
  return r ? *r : def;
}
int64_t Row::int64(size_t i, int64_t def) const {
  if (values_.at(i).is_null()) return def;
  auto r = values_[i].to_int64();
  return r ? *r : def;
}
bool Row::boolean(size_t i, bool def) const {
  if (values_.at(i).is_null()) return def;
  auto r = values_[i].to_bool();
  return r ? *r : def;
}
double Row::real(size_t i, double def) const {
  if (values_.at(i).is_null()) return def;
  auto r = values_[i].to_double();
  return r ? *r : def;
}
std::optional<Time> Row::time(size_t i) const {
  if (values_.at(i).is_null()) return std::nullopt;
  auto r = values_[i].to_time();
  if (!r) return std::nullopt;
  return *r;
}

// Kind and text must both match, so other not-found errors are not mistaken for an empty result.
bool is_no_rows(const Error& e) { return e.is(ErrorKind::NotFound) && e.message() == kNoRows; }

bool is_unique_violation(const Error& e) {
  const std::string& m = e.message();
  // Recognised by wording alone: the first is MariaDB's, the second SQLite's.
  return m.find("Duplicate") != std::string::npos || m.find("UNIQUE constraint failed") != std::string::npos;
}

// ---- Executor --------------------------------------------------------------

Result<Rows> Executor::query(std::string_view sql, const Args& args) {
  Rows out;
  auto st = each(sql, args, [&](const Row& r) -> Status {
    // Names come from the first row, so a result without rows has no column names. When the query
    // fails midway, the rows already read are dropped.
    if (out.columns.empty()) out.columns = r.columns();
    out.rows.push_back(r);
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Result<Row> Executor::query_row(std::string_view sql, const Args& args) {
  // The first row ends the query early; kStop marks that stop, not a failure.
  static constexpr std::string_view kStop = "\x01first row read";
  std::optional<Row> first;
  auto st = each(sql, args, [&](const Row& r) -> Status {
    first = r;
    return fail(std::string(kStop));
  });
  // The stop counts as success only if a row was stored and the error text is exactly kStop, so
  // `each` must pass the callback's message on unchanged. Any other error is returned, even after
  // a row was read.
  if (!st && !(first && st.error().message() == kStop)) return fail(st.error());
  if (!first) return fail(kNoRows, ErrorKind::NotFound);
  return std::move(*first);
}

// ---- Stmt ------------------------------------------------------------------

Result<ExecResult> Stmt::exec(const Args& args) {
  // An empty handle gives an error instead of a null access; the other calls here check in the
  // same way.
  if (!s_) return fail("sql: statement is closed");
  return s_->exec(args);
}
Status Stmt::each(const Args& args, const RowFn& fn) {
  if (!s_) return fail("sql: statement is closed");
  return s_->query(args, fn);
}
Result<Rows> Stmt::query(const Args& args) {
  Rows out;
  auto st = each(args, [&](const Row& r) -> Status {
    if (out.columns.empty()) out.columns = r.columns();
    out.rows.push_back(r);
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

// ---- Conn ------------------------------------------------------------------

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back to its pool first; overwriting it would destroy it
    // while the pool still counted it as open.
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    created_ = o.created_;
  }
  return *this;
}

Conn::~Conn() { release(); }

// May be called repeatedly, since the second call finds no connection. pool_ is dropped last
// because it may be the final owner, and the pool must live until give_back has returned.
void Conn::release() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_), created_);
  conn_.reset();
  pool_.reset();
}

Result<ExecResult> Conn::exec(std::string_view sql, const Args& args) {
  if (!conn_) return fail("sql: connection is already closed");
  auto st = conn_->prepare(sql);
  if (!st) return fail(st.error());
  return (*st)->exec(args);
}

Status Conn::each(std::string_view sql, const Args& args, const RowFn& fn) {
  if (!conn_) return fail("sql: connection is already closed");
  auto st = conn_->prepare(sql);
  if (!st) return fail(st.error());
  return (*st)->query(args, fn);
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  if (!conn_) return fail("sql: connection is already closed");
  auto st = conn_->prepare(sql);
  if (!st) return fail(st.error());
  // The Stmt holds the driver's statement but not the Conn, so the Conn must be kept while it is
  // used; after release the same connection can be lent to someone else.
  return Stmt(std::move(*st));
}

Status Conn::ping() {
  if (!conn_) return fail("sql: connection is already closed");
  return conn_->ping();
}

// ---- Tx --------------------------------------------------------------------

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // The transaction being replaced is ended before its connection is overwritten.
    if (active_) (void)rollback();
    conn_ = std::move(o.conn_);
    active_ = o.active_;
    // Otherwise the moved-from object's destructor would still count itself as active.
    o.active_ = false;
  }
  return *this;
}

Tx::~Tx() {
  // Leaving a scope without commit, by early return or exception, undoes the work.
  if (active_) (void)rollback();
}

Result<ExecResult> Tx::exec(std::string_view sql, const Args& args) {
  if (!active_) return fail("sql: transaction has already been committed or rolled back");
  return conn_.exec(sql, args);
}

Status Tx::each(std::string_view sql, const Args& args, const RowFn& fn) {
  if (!active_) return fail("sql: transaction has already been committed or rolled back");
  return conn_.each(sql, args, fn);
}

Result<Stmt> Tx::prepare(std::string_view sql) {
  if (!active_) return fail("sql: transaction has already been committed or rolled back");
  return conn_.prepare(sql);
}

Status Tx::commit() {
  if (!active_ || !conn_) return fail("sql: transaction has already been committed or rolled back");
  // Cleared before the driver is called, so whatever the outcome a second commit or rollback is
  // refused and the destructor does nothing.
  active_ = false;
  auto st = conn_.raw()->commit();
  // A failed commit can leave the transaction open, and the next borrower of this connection would
  // then start inside it. The caller still gets the commit's error.
  if (!st) (void)conn_.raw()->rollback();
  conn_.release();
  return st;
}

Status Tx::rollback() {
  if (!active_ || !conn_) return fail("sql: transaction has already been committed or rolled back");
  active_ = false;
  auto st = conn_.raw()->rollback();
  conn_.release();
  return st;
}

// ---- Pool ------------------------------------------------------------------

Pool::Pool(std::unique_ptr<driver::Connector> connector, Options opts)
    : connector_(std::move(connector)), opts_(opts) {
  // With no connection allowed, each acquire would only wait for its timeout, so one is the
  // minimum. Idle connections cannot outnumber the open ones.
  if (opts_.max_open < 1) opts_.max_open = 1;
  if (opts_.max_idle < 0) opts_.max_idle = 0;
  if (opts_.max_idle > opts_.max_open) opts_.max_idle = opts_.max_open;
}

std::shared_ptr<Pool> Pool::create(std::unique_ptr<driver::Connector> connector, Options opts) {
  // The pool must be owned by a shared_ptr, because acquire_impl uses shared_from_this to keep it
  // alive for each borrowed connection.
  return std::shared_ptr<Pool>(new Pool(std::move(connector), opts));
}

Pool::~Pool() { close(); }

Result<Conn> Pool::acquire() { return acquire_impl(false); }

void Pool::set_max_wait(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  opts_.max_wait = d;
}

// Tries in turn an idle connection, a new one while below max_open, and a wait for one to be
// returned. `fresh` skips idle connections and, at the limit, closes one to make room. open_
// counts idle, lent and currently opening connections alike.
Result<Conn> Pool::acquire_impl(bool fresh) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  // Fixed once, so repeated wake-ups do not stretch the total wait.
  const auto deadline = clock::now() + opts_.max_wait;
  for (;;) {
    if (closed_) return fail("sql: database is closed");
    while (!fresh && !idle_.empty()) {
      // The most recently returned connection is reused first.
      Idle c = std::move(idle_.back());
      idle_.pop_back();
      // Age runs from the opening, not from the last use; a lifetime of 0 turns expiry off.
      bool expired = opts_.max_lifetime.count() > 0 && clock::now() - c.created >= opts_.max_lifetime;
      if (expired || c.conn->broken()) {
        --open_;
        // Closing may take time, so the mutex is let go; the loop then looks at the idle list
        // afresh, as others may have changed it.
        lk.unlock();
        c.conn.reset();
        lk.lock();
        continue;
      }
      Conn out;
      out.pool_ = shared_from_this();
      out.conn_ = std::move(c.conn);
      out.created_ = c.created;
      return out;
    }
    if (open_ < opts_.max_open) {
      // The slot is taken before unlocking, so callers that open at the same time cannot exceed
      // max_open together. If opening fails, the slot is given back and a waiter is woken to use
      // it.
      ++open_;
      lk.unlock();
      auto c = connector_->open();
      if (!c) {
        lk.lock();
        --open_;
        cv_.notify_one();
        return fail(c.error());
      }
      Conn out;
      out.pool_ = shared_from_this();
      out.conn_ = std::move(*c);
      out.created_ = clock::now();
      return out;
    }
    if (fresh && !idle_.empty()) {
      // Make room for a new connection by closing an idle one.
      Idle c = std::move(idle_.front());
      // The front entry has been idle longest.
      idle_.erase(idle_.begin());
      --open_;
      lk.unlock();
      c.conn.reset();
      lk.lock();
      continue;
    }
    // A wake-up hands over nothing: the loop starts again, and another caller may have been
    // quicker.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && clock::now() >= deadline) {
      return fail("sql: timed out waiting for a free connection", ErrorKind::Unavailable);
    }
  }
}

void Pool::give_back(std::unique_ptr<driver::Connection> c, std::chrono::steady_clock::time_point created) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  bool expired = opts_.max_lifetime.count() > 0 && clock::now() - created >= opts_.max_lifetime;
  // Kept only if still usable and there is room: with max_idle 2 and two already idle, a third is
  // closed.
  if (closed_ || expired || c->broken() || int(idle_.size()) >= opts_.max_idle) {
    --open_;
    // Closing frees a slot, so a waiter can now open a connection of its own.
    cv_.notify_one();
    lk.unlock();
    c.reset();
    return;
  }
  idle_.push_back(Idle{std::move(c), created});
  cv_.notify_one();
}

Result<Tx> Pool::begin(bool write) {
  auto c = acquire();
  if (!c) return fail(c.error());
  // On failure `c` goes out of scope and the connection returns to the pool.
  if (auto st = c->raw()->begin(write); !st) return fail(st.error());
  Tx tx;
  tx.conn_ = std::move(*c);
  tx.active_ = true;
  return tx;
}

// A pooled connection that the server dropped while it was idle fails when
// the statement is prepared, before anything ran: such a statement is tried
// again, the third time on a new connection.
template <class Run>
auto Pool::with_statement(std::string_view sql, const Run& run) -> decltype(run(std::declval<driver::Statement&>())) {
  // Attempts 0 and 1 may take idle connections, attempt 2 insists on a new one. Each broken
  // connection is closed on its return to the pool, so two dead ones in a row still lead to a live
  // third.
  for (int attempt = 0;; ++attempt) {
    auto c = acquire_impl(attempt == 2);
    if (!c) return fail(c.error());
    auto st = c->raw()->prepare(sql);
    if (!st) {
      // Other prepare errors, such as bad SQL, would only repeat and are returned at once.
      if (attempt < 2 && c->raw()->broken()) continue;
      return fail(st.error());
    }
    // Not retried, since the statement may already have changed data. `st` is declared after `c`,
    // so the statement is destroyed before its connection is given back.
    return run(**st);
  }
}

Result<ExecResult> Pool::exec(std::string_view sql, const Args& args) {
  return with_statement(sql, [&](driver::Statement& st) { return st.exec(args); });
}

Status Pool::each(std::string_view sql, const Args& args, const RowFn& fn) {
  // The connection is private to this call, so a large result can stream.
  return with_statement(sql, [&](driver::Statement& st) {
    // The callback runs while this connection is lent, so a callback that uses the pool needs a
    // second one; with max_open 1 it would wait until the timeout.
    st.set_streaming(true);
    return st.query(args, fn);
  });
}

Status Pool::ping() {
  auto c = acquire();
  if (!c) return fail(c.error());
  return c->ping();
}

// Idle connections are closed here; lent ones stay counted and are closed by give_back when they
// return. Waiters are woken so that they see the closed state. `drop` is emptied after the lock is
// released.
void Pool::close() {
  std::vector<Idle> drop;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    drop.swap(idle_);
    open_ -= int(drop.size());
    cv_.notify_all();
  }
  drop.clear();
}

bool Pool::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Pool::Stats Pool::stats() const {
  std::lock_guard lk(mu_);
  return Stats{open_, int(idle_.size())};
}

// Commits when `fn` succeeds, otherwise rolls back and returns fn's own error. An exception from
// `fn` rolls back through the Tx destructor. `fn` must not commit itself, or the commit here
// reports an error.
Status with_tx(Pool& pool, const std::function<Status(Tx&)>& fn) {
  auto tx = pool.begin();
  if (!tx) return fail(tx.error());
  auto st = fn(*tx);
  if (!st) {
    (void)tx->rollback();
    return st;
  }
  return tx->commit();
}

// ---- Process-wide slot -----------------------------------------------------

namespace {
// The pool is atomic and read without a lock; `engine` belongs to engine_mu and `target` to
// switch_mu.
struct Slot {
  std::atomic<std::shared_ptr<Pool>> pool;
  std::mutex engine_mu;
  std::string engine;
  std::mutex switch_mu;
  PoolInfo target;
};
Slot& slot() {
  // Made on first use, so code that runs during static initialisation can already call it.
  static Slot s;
  return s;
}
}  // namespace

// The returned pointer keeps the pool alive for its holder even if install() replaces it
// meanwhile.
std::shared_ptr<Pool> current() { return slot().pool.load(); }

Result<std::shared_ptr<Pool>> open_pool() {
  auto p = current();
  if (!p) return fail("sql: database is closed", ErrorKind::Unavailable);
  return p;
}

// Returns the previous pool without closing it; it closes itself when its last owner lets go.
std::shared_ptr<Pool> install(std::shared_ptr<Pool> pool) { return slot().pool.exchange(std::move(pool)); }

std::string engine() {
  std::lock_guard lk(slot().engine_mu);
  return slot().engine;
}

void set_engine(std::string name) {
  std::lock_guard lk(slot().engine_mu);
  slot().engine = std::move(name);
}

std::mutex& switch_mutex() { return slot().switch_mu; }

PoolInfo CurrentTarget() {
  // Must not be called while holding switch_mutex(): it is the same mutex, and it is not
  // recursive.
  std::lock_guard lk(slot().switch_mu);
  return slot().target;
}

// Takes no lock, so the caller must hold switch_mutex(); locking here would block callers that
// already do.
void set_target(PoolInfo info) { slot().target = std::move(info); }

}  // namespace mq::db
