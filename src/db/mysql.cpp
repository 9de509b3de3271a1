/*
 * Implements the driver interfaces on the MySQL/MariaDB C client, using prepared statements for
 * all parameterised SQL. The Connector opens a configured session, its Connection prepares
 * statements, and a Statement binds the arguments, executes and passes rows one by one to a
 * callback. A statement reports a lost server through a pointer to its connection's broken flag,
 * so a connection must outlive its statements. Times cross this boundary as local times of the
 * machine's zone and are UTC on the program's side.
 */
#include "db/mysql.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <mysql.h>

#include <cstring>
#include <mutex>

#include "core/zone.h"

namespace mq::db {
namespace {

using namespace std::chrono;

// The client's global setup is not safe to run from several threads at once, and mysql_init would
// otherwise trigger it on first use. call_once makes concurrent opens wait until it is done.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// These codes become ErrorKind::Unavailable, which in turn makes note() mark the connection as
// broken.
bool is_lost(unsigned code) {
  return code == 2006 /* server gone */ || code == 2013 /* lost */ || code == 2055 || code == 2002 || code == 2003;
}

// The kind is what callers can branch on, while the text keeps the server's code, state and
// message. Null state or message pointers are replaced before formatting.
Error make_error(unsigned code, const char* state, const char* msg) {
  ErrorKind kind = ErrorKind::Other;
  if (code == 1062) kind = ErrorKind::Conflict;
  else if (is_lost(code)) kind = ErrorKind::Unavailable;
  return Error(fmt::format("Error {} ({}): {}", code, state ? state : "HY000", msg ? msg : ""), kind);
}

// Connection and statement handles keep separate errors, so each has its own reader. Both must be
// called before the handle is closed, since the texts live in it.
Error conn_error(MYSQL* m) { return make_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Error stmt_error(MYSQL_STMT* s) {
  return make_error(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}


MYSQL_TIME to_mysql_time(const Time& t) {
  MYSQL_TIME mt{};
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  if (t.is_zero()) return mt;  // 0000-00-00 00:00:00
  // Splits the local time into fields by taking off days, hours, minutes and seconds in turn; the
  // remainder is microseconds. A remainder of 13:05:09.25 gives 13, 5, 9 and 250000.
  auto local = machine_zone()->to_local(t.utc);
  // floor, unlike a truncating cast, keeps the remainder non-negative before 1970: one hour before
  // the epoch is day -1 plus 23 hours.
  auto days = floor<date::days>(local);
  date::year_month_day ymd(days);
  auto rest = local - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto mi = duration_cast<minutes>(rest);
  rest -= mi;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  mt.year = unsigned(int(ymd.year()));
  mt.month = unsigned(ymd.month());
  mt.day = unsigned(ymd.day());
  mt.hour = unsigned(h.count());
  mt.minute = unsigned(mi.count());
  mt.second = unsigned(s.count());
  mt.second_part = static_cast<unsigned long>(duration_cast<microseconds>(rest).count());
  return mt;
}

Time from_mysql_time(const MYSQL_TIME& mt) {
  // The counterpart of the zero case in to_mysql_time: a zero date becomes an empty Time. Dates
  // that do not exist, such as 30 February, end the same way just below.
  if (mt.year == 0 && mt.month == 0 && mt.day == 0) return Time{};
  date::year_month_day ymd{date::year(int(mt.year)), date::month(mt.month), date::day(mt.day)};
  if (!ymd.ok()) return Time{};
  date::local_time<microseconds> lt = date::local_days(ymd) + hours(mt.hour) + minutes(mt.minute) +
                                      seconds(mt.second) + microseconds(mt.second_part);
  // A local time can occur twice or not at all when clocks change. choose::earliest takes the
  // first of two and maps a skipped one to the moment of the change, where a call without it would
  // throw.
  auto sys = machine_zone()->to_sys(lt, date::choose::earliest);
  // The offset is the one in force at that instant, in seconds, so summer and winter values
  // differ.
  int off = int(machine_zone()->get_info(sys).offset.count());
  return Time{SysMicros(sys.time_since_epoch()), off};
}

// Parameter buffers for one execution.
struct Params {
  // The binds point into the vectors beside them, so those are sized once in the constructor and
  // must not grow afterwards.
  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> ints;
  std::vector<double> reals;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  explicit Params(const Args& args) {
    size_t n = args.size();
    binds.assign(n, MYSQL_BIND{});
    ints.assign(n, 0);
    reals.assign(n, 0);
    times.assign(n, MYSQL_TIME{});
    lengths.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, int64_t>) {
              ints[i] = x;
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = &ints[i];
            } else if constexpr (std::is_same_v<T, double>) {
              reals[i] = x;
              b.buffer_type = MYSQL_TYPE_DOUBLE;
              b.buffer = &reals[i];
            } else if constexpr (std::is_same_v<T, std::string>) {
              // Text and blobs are not copied: the bind points into the argument itself, so the
              // Args must live until the statement has executed. The const_cast is needed because
              // MYSQL_BIND has one non-const buffer pointer for both directions; input is only
              // read.
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = const_cast<char*>(x.data());
              b.buffer_length = x.size();
              lengths[i] = x.size();
              b.length = &lengths[i];
            } else if constexpr (std::is_same_v<T, Blob>) {
              b.buffer_type = MYSQL_TYPE_BLOB;
              b.buffer = const_cast<char*>(x.bytes.data());
              b.buffer_length = x.bytes.size();
              lengths[i] = x.bytes.size();
              b.length = &lengths[i];
            } else {
              // The alternative left over is the time type. It is converted into its own slot, as
              // the bind needs an address that stays valid.
              times[i] = to_mysql_time(x);
              b.buffer_type = MYSQL_TYPE_DATETIME;
              b.buffer = &times[i];
            }
          },
          args[i].storage());
    }
  }
};

// Chosen once per result column; it decides both the buffer bound for fetching and the Value built
// from it.
enum class ColKind { Int, Real, Time, Text, Bytes };

// Owns the statement handle and closes it, but only borrows the connection's flag.
class Statement : public driver::Statement {
 public:
  Statement(MYSQL* m, MYSQL_STMT* st, bool* broken) : m_(m), st_(st), broken_(broken) {}
  ~Statement() override { mysql_stmt_close(st_); }

  Result<ExecResult> exec(const Args& args) override {
    if (auto s = run(args); !s) return fail(s.error());
    ExecResult r{int64_t(mysql_stmt_affected_rows(st_)), int64_t(mysql_stmt_insert_id(st_))};
    // A statement that returns rows may also come through exec. Its result must be read and freed,
    // or the next command on this connection fails as out of sync. The counts are taken before
    // that, because storing a result changes the affected-row count.
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(st_)) {
      mysql_free_result(meta);
      mysql_stmt_store_result(st_);
      mysql_stmt_free_result(st_);
    }
    return r;
  }

  Status query(const Args& args, const RowFn& each) override {
    if (auto s = run(args); !s) return s;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
    if (!meta) return ok();  // no result set
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // Every row shares this one list of column names instead of carrying a copy.
    auto cols = std::make_shared<std::vector<std::string>>();
    std::vector<ColKind> kinds(n);
    std::vector<char> uns(n);
    for (unsigned i = 0; i < n; ++i) {
      cols->emplace_back(fields[i].name, fields[i].name_length);
      uns[i] = (fields[i].flags & UNSIGNED_FLAG) != 0;
      switch (fields[i].type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR: kinds[i] = ColKind::Int; break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE: kinds[i] = ColKind::Real; break;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP: kinds[i] = ColKind::Time; break;
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
          // The client reports TEXT and BLOB columns with the same type codes, so the charset
          // number tells them apart: 63 gives Bytes, others Text.
          kinds[i] = fields[i].charsetnr == 63 ? ColKind::Bytes : ColKind::Text;
          break;
        case MYSQL_TYPE_BIT: kinds[i] = ColKind::Bytes; break;
        // Types not listed arrive as text. That includes DECIMAL, which MySQL also returns for SUM
        // over integers.
        default: kinds[i] = ColKind::Text; break;
      }
    }
    // The field array belongs to the metadata, so names, flags and types are copied out before
    // this.
    mysql_free_result(meta);

    std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
    std::vector<int64_t> ints(n);
    std::vector<double> reals(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n), errors(n);
    std::vector<std::string> bufs(n);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      b.is_null = &nulls[i];
      b.length = &lengths[i];
      b.error = &errors[i];
      switch (kinds[i]) {
        case ColKind::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = uns[i] ? 1 : 0;
          break;
        case ColKind::Real:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &reals[i];
          break;
        case ColKind::Time:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
        default:
          b.buffer_type = kinds[i] == ColKind::Bytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
          // Long values do not need a buffer of full size: 256 bytes are bound, and a longer value
          // is fetched again below.
          bufs[i].resize(256);
          b.buffer = bufs[i].data();
          b.buffer_length = bufs[i].size();
          break;
      }
    }
    if (mysql_stmt_bind_result(st_, binds.data())) return fail(stmt_error(st_));
    // Storing brings the whole result to the client, so the connection is free for other
    // statements while the callback runs. When streaming, rows stay pending and the connection is
    // occupied until the result is freed.
    if (!streaming_ && mysql_stmt_store_result(st_)) return fail(note(stmt_error(st_)));
    std::shared_ptr<const std::vector<std::string>> ccols = cols;
    Status result = ok();
    for (;;) {
      int rc = mysql_stmt_fetch(st_);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. A truncation code passes on purpose, as the length check below deals
      // with values that did not fit.
      if (rc == 1) {
        result = fail(note(stmt_error(st_)));
        break;
      }
      std::vector<Value> vals;
      vals.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          vals.emplace_back();
          continue;
        }
        switch (kinds[i]) {
          case ColKind::Int: vals.emplace_back(ints[i]); break;
          case ColKind::Real: vals.emplace_back(reals[i]); break;
          case ColKind::Time: vals.emplace_back(from_mysql_time(times[i])); break;
          default: {
            // The reported length is that of the full value, even when only part was stored. 256
            // bytes still fit; for 1000 bytes, the string is resized and the column read again
            // from offset 0.
            unsigned long len = lengths[i];
            std::string s;
            if (len <= bufs[i].size()) {
              s.assign(bufs[i].data(), len);
            } else {
              // Longer than the buffer: fetch this column whole.
              s.resize(len);
              MYSQL_BIND one{};
              unsigned long got = 0;
              one.buffer_type = binds[i].buffer_type;
              one.buffer = s.data();
              one.buffer_length = len;
              one.length = &got;
              if (mysql_stmt_fetch_column(st_, &one, i, 0)) {
                result = fail(stmt_error(st_));
                break;
              }
            }
            if (kinds[i] == ColKind::Bytes) vals.emplace_back(Blob{std::move(s)});
            else vals.emplace_back(std::move(s));
          }
        }
      }
      // The break after a failed column fetch leaves only the switch, so this test is what keeps
      // an incomplete row from the callback.
      if (!result) break;
      // An error from the callback stops the fetch and becomes the result of the query.
      if (auto s = each(Row(ccols, std::move(vals))); !s) {
        result = s;
        break;
      }
    }
    // Runs however the loop ended, and discards unread rows so that the connection accepts its
    // next command.
    mysql_stmt_free_result(st_);
    return result;
  }

  void set_streaming(bool on) override { streaming_ = on; }

 private:
  // Sets the connection's flag for lost-server errors and passes the error through unchanged.
  // Other errors leave the connection usable.
  Error note(Error e) {
    if (e.is(ErrorKind::Unavailable)) *broken_ = true;
    return e;
  }

  Status run(const Args& args) {
    unsigned long want = mysql_stmt_param_count(st_);
    // The client reads as many binds as the statement has placeholders, so a shorter argument list
    // would make it read past the array.
    if (args.size() != want)
      return fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()), ErrorKind::Invalid);
    Params p(args);
    if (want > 0 && mysql_stmt_bind_param(st_, p.binds.data())) return fail(stmt_error(st_));
    if (mysql_stmt_execute(st_)) return fail(note(stmt_error(st_)));
    return ok();
  }

  MYSQL* m_;
  MYSQL_STMT* st_;
  bool* broken_;
  bool streaming_ = false;
};

// Owns the client handle. Once set, the broken flag is not cleared, so a connection that lost its
// server stays marked until it is destroyed.
class Connection : public driver::Connection {
 public:
  explicit Connection(MYSQL* m) : m_(m) {}
  ~Connection() override { mysql_close(m_); }

  Result<std::unique_ptr<driver::Statement>> prepare(std::string_view sql) override {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) return fail(note(conn_error(m_)));
    if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size()))) {
      // The error is copied before the close, which frees the handle holding it.
      Error e = note(stmt_error(st));
      mysql_stmt_close(st);
      return fail(e);
    }
    return std::unique_ptr<driver::Statement>(new Statement(m_, st, &broken_));
  }

  // The argument makes no difference here: each transaction starts with the same statement.
  Status begin(bool) override { return run("START TRANSACTION"); }
  Status commit() override {
    if (mysql_commit(m_)) return fail(note(conn_error(m_)));
    return ok();
  }
  Status rollback() override {
    if (mysql_rollback(m_)) return fail(note(conn_error(m_)));
    return ok();
  }
  Status ping() override {
    if (mysql_ping(m_)) return fail(note(conn_error(m_)));
    return ok();
  }
  bool broken() const override { return broken_; }

 private:
  Error note(Error e) {
    if (e.is(ErrorKind::Unavailable)) broken_ = true;
    return e;
  }
  Status run(const char* sql) {
    if (mysql_real_query(m_, sql, static_cast<unsigned long>(std::strlen(sql)))) return fail(note(conn_error(m_)));
    return ok();
  }

  MYSQL* m_;
  bool broken_ = false;
};

class Connector : public driver::Connector {
 public:
  explicit Connector(MySQLParams p) : p_(std::move(p)) {
    // The C client takes "localhost" as a request for the Unix socket; the numeric address goes
    // with the TCP protocol chosen in open().
    if (p_.host == "localhost") p_.host = "127.0.0.1";
  }

  Result<std::unique_ptr<driver::Connection>> open() override {
    library_init();
    MYSQL* m = mysql_init(nullptr);
    if (!m) return fail("mysql: out of memory");
    // The client reads these options through a pointer to unsigned int, hence the local copies in
    // that type.
    unsigned int ct = unsigned(p_.connect_timeout.count());
    unsigned int rt = unsigned(p_.read_timeout.count());
    unsigned int proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &rt);
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // An empty database name is passed as null, which connects without selecting a default
    // database.
    if (!mysql_real_connect(m, p_.host.c_str(), p_.user.c_str(), p_.password.c_str(),
                            p_.name.empty() ? nullptr : p_.name.c_str(), unsigned(p_.port), nullptr, 0)) {
      Error e = conn_error(m);
      mysql_close(m);
      return fail(e);
    }
    // The charset option alone would leave the collation at the charset's default, so it is set
    // explicitly for comparisons in this session. The length passed leaves out the terminating
    // NUL.
    static const char kNames[] = "SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci";
    if (mysql_real_query(m, kNames, sizeof kNames - 1)) {
      Error e = conn_error(m);
      mysql_close(m);
      return fail(e);
    }
    // From here the Connection owns the handle; each failure above had to close it itself.
    return std::unique_ptr<driver::Connection>(new Connection(m));
  }

 private:
  MySQLParams p_;
};

}  // namespace

std::unique_ptr<driver::Connector> mysqlConnector(MySQLParams params) {
  return std::make_unique<Connector>(std::move(params));
}

// The pool limits are fixed here and do not come from the parameters: at most 25 open connections,
// 10 kept idle, each with a lifetime of 5 minutes.
std::shared_ptr<Pool> openMySQLPool(MySQLParams params) {
  Pool::Options o;
  o.max_open = 25;
  o.max_idle = 10;
  o.max_lifetime = std::chrono::minutes(5);
  return Pool::create(mysqlConnector(std::move(params)), o);
}

}  // namespace mq::db
