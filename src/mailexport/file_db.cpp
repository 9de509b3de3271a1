/*
 * Wraps a SQLite connection and its prepared statements in owners that release their handle on
 * destruction and give it up on a move, and turns result codes into errors. A file is opened
 * either for writing or read-only under tightened settings; statements are then prepared, bound or
 * run, and stepped with next(). Column reads refer to the current row, so they belong after a
 * next() that returned true. Connections are opened without SQLite's own mutex, so one connection
 * and its statements must not be used by two threads at once.
 */
#include "mailexport/file_db.h"

#include <sqlite3.h>

#include <cctype>
#include <system_error>

namespace mq::mailexport::filedb {

namespace file_db_detail {

// An absolute name never begins with "file:", so SQLite never reads it as a
// URI, whatever its build's URI default: "?", "#" and "%" stay characters.
Result<std::string> plain_file_name(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return fail(path.string() + ": " + ec.message());
  return abs.string();
}

// Takes over db and closes it, since SQLite usually hands back a handle even when opening fails.
// The message is copied first because it lives in that handle; without a handle the code's general
// text is used.
Error open_error(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_close(db);
  return Error(msg);
}

}  // namespace file_db_detail

// ---- FileStmt --------------------------------------------------------------

FileStmt& FileStmt::operator=(FileStmt&& o) noexcept {
  if (this != &o) {
    // Frees the statement held so far before taking the other. Clearing o.st_ then keeps the two
    // destructors from finalizing the same statement, as finalizing null does nothing.
    sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

FileStmt::~FileStmt() { sqlite3_finalize(st_); }

Error FileStmt::error() const { return Error(sqlite3_errmsg(db_)); }

Status FileStmt::bind(std::initializer_list<Bind> values) {
  // SQLite refuses to bind while a statement is mid-run, so it is reset first. Clearing the old
  // values means that a shorter list leaves the remaining parameters NULL instead of reusing the
  // last call's.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  int i = 1;
  for (const Bind& v : values) {
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st_, i, *n);
    } else if (const auto* s = std::get_if<std::string_view>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before the statement is
      // stepped. A view with a null data pointer is bound as NULL, not as empty text.
      rc = sqlite3_bind_text64(st_, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(st_, i);
    }
    if (rc != SQLITE_OK) return fail(error());
    ++i;
  }
  return ok();
}

// Steps once and discards a row if one comes, so it suits statements run for their effect. The
// reset at the end releases the statement's hold on the database.
Status FileStmt::run(std::initializer_list<Bind> values) {
  if (auto s = bind(values); !s) return s;
  int rc = sqlite3_step(st_);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    // Copied before the reset, which is another call on the connection and could change its error
    // state.
    Error e = error();
    sqlite3_reset(st_);
    return fail(e);
  }
  sqlite3_reset(st_);
  return ok();
}

Result<bool> FileStmt::next() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error());
}

std::string FileStmt::column_name(int col) const {
  const char* n = sqlite3_column_name(st_, col);
  return n ? n : std::to_string(col);
}

bool FileStmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Result<int64_t> FileStmt::integer(int col) const {
  // Checks the stored type instead of letting SQLite convert: the text "12" or the real 12.0 is an
  // error, not 12.
  if (sqlite3_column_type(st_, col) != SQLITE_INTEGER)
    return fail("column " + column_name(col) + ": not an integer", ErrorKind::Invalid);
  return static_cast<int64_t>(sqlite3_column_int64(st_, col));
}

Result<std::optional<int64_t>> FileStmt::opt_integer(int col) const {
  if (is_null(col)) return std::optional<int64_t>{};
  auto v = integer(col);
  if (!v) return fail(v.error());
  return std::optional<int64_t>{*v};
}

std::optional<std::string> FileStmt::text(int col) const {
  if (is_null(col)) return std::nullopt;
  // The order matters: sqlite3_column_text may convert the value to UTF-8, and the byte count has
  // to be that of the converted form. Using the count also keeps embedded NUL bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  if (!p) return std::string();
  return std::string(p, static_cast<size_t>(n));
}

// ---- FileDb ----------------------------------------------------------------

FileDb& FileDb::operator=(FileDb&& o) noexcept {
  if (this != &o) {
    // The v2 close accepts statements that are still open and lets the connection go once the last
    // of them is finalized, so the destruction order of FileDb and FileStmt does not matter.
    sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

FileDb::~FileDb() { sqlite3_close_v2(db_); }

Error FileDb::error() const { return Error(sqlite3_errmsg(db_)); }

Result<FileDb> FileDb::open_for_write(const std::filesystem::path& path) {
  auto name = file_db_detail::plain_file_name(path);
  if (!name) return fail(name.error());
  sqlite3* db = nullptr;
  // An existing file is opened with its contents, not emptied, so a caller that needs a fresh file
  // has to make sure none is there.
  int rc = sqlite3_open_v2(name->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return fail(file_db_detail::open_error(db, rc));
  FileDb out(db);
  // The file is written once, start to end, and thrown away on any failure:
  // no journal and no syncs.
  if (auto s = out.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"); !s) return fail(s.error());
  return out;
}

Result<FileDb> FileDb::open_untrusted(const std::filesystem::path& path, int max_value_bytes) {
  auto name = file_db_detail::plain_file_name(path);
  if (!name) return fail(name.error());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name->c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return fail(file_db_detail::open_error(db, rc));
  // From here on `out` owns the handle, so each failing return below also closes it.
  FileDb out(db);
  auto config = [&](int op, int value) -> Status {
    if (sqlite3_db_config(db, op, value, nullptr) != SQLITE_OK) return fail(out.error());
    return ok();
  };
  // These switches are set before any SQL runs. They block statements that can corrupt the file,
  // keep views and triggers in its schema from calling functions not marked harmless, and turn off
  // extension loading.
  if (auto s = config(SQLITE_DBCONFIG_DEFENSIVE, 1); !s) return fail(s.error());
  if (auto s = config(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0); !s) return fail(s.error());
  if (auto s = config(SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0); !s) return fail(s.error());
  // A string, blob or row above this size makes the statement fail instead of being loaded; a
  // negative value would leave SQLite's limit unchanged.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, max_value_bytes);
  if (auto s = out.exec("PRAGMA query_only = ON"); !s) return fail(s.error());
  // Best effort: a file left with a hot journal is read as it is instead of
  // being refused; a file in WAL mode keeps its mode (changing it would write).
  (void)out.exec("PRAGMA journal_mode = OFF");
  return out;
}

// The copy supplies the terminating NUL that sqlite3_exec needs. Several statements may be given;
// the first failure stops the run, and outside a transaction the earlier ones stay applied.
Status FileDb::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(msg);
  }
  return ok();
}

Result<FileStmt> FileDb::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed, so the view needs no terminator. Only the first statement in the text is
  // compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(error());
  }
  return FileStmt(db_, st);
}

Status FileDb::close() {
  if (!db_) return ok();
  // Unlike the destructor's close, this one fails while a statement is still open. db_ is then
  // kept, so the caller can release the statement and close again.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return fail(error());
  db_ = nullptr;
  return ok();
}

Status FileDb::require_table(std::string_view name) {
  auto st = prepare("SELECT type, sql FROM sqlite_schema WHERE name = ? COLLATE NOCASE");
  if (!st) return fail(st.error());
  if (auto s = st->bind({name}); !s) return s;
  auto row = st->next();
  if (!row) return fail(row.error());
  if (!*row) return fail("no such table: " + std::string(name));
  std::string type = st->text(0).value_or("");
  std::string sql = st->text(1).value_or("");
  std::string head = sql.substr(0, 32);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // SQLite lists virtual tables with type "table" too, so the type alone does not tell them apart;
  // the start of the lowercased CREATE text does. Views already fail on the type.
  if (type != "table" || head.find("virtual") != std::string::npos)
    return fail(std::string(name) + " is not a plain table");
  return ok();
}

}  // namespace mq::mailexport::filedb
