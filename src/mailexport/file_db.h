// A plain SQLite connection to one portable mailbox file, in SQLite's own
// dialect, apart from the live database's pool. Not part of the module's API.
//
// One FileDb and its statements belong to one thread at a time; a FileStmt
// must not outlive its FileDb.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mq::mailexport::filedb {

// A value bound to a statement of the file.
using Bind = std::variant<std::nullptr_t, int64_t, std::string_view>;

class FileStmt {
 public:
  FileStmt() = default;
  FileStmt(FileStmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  FileStmt& operator=(FileStmt&& o) noexcept;
  FileStmt(const FileStmt&) = delete;
  FileStmt& operator=(const FileStmt&) = delete;
  ~FileStmt();

  // Resets the statement and binds these values, for next().
  Status bind(std::initializer_list<Bind> values);
  // Runs the statement once with these values (reset first).
  Status run(std::initializer_list<Bind> values);
  // Steps: true with a row, false at the end, or the database's error.
  Result<bool> next();

  bool is_null(int col) const;
  // An integer column: NULL, text or a real is an error naming the column.
  Result<int64_t> integer(int col) const;
  // The same, NULL allowed.
  Result<std::optional<int64_t>> opt_integer(int col) const;
  // Any non-NULL value as its text; nullopt for NULL.
  std::optional<std::string> text(int col) const;

 private:
  friend class FileDb;
  FileStmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Error error() const;
  std::string column_name(int col) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

class FileDb {
 public:
  // A file to write: created when missing (an existing file keeps its mode),
  // with journal and synchronous writes off.
  static Result<FileDb> open_for_write(const std::filesystem::path& path);
  // A file from outside, read-only by file name: defensive mode, untrusted
  // schema, no extension loading, query-only, values of at most
  // `max_value_bytes`.
  static Result<FileDb> open_untrusted(const std::filesystem::path& path, int max_value_bytes);

  FileDb() = default;
  FileDb(FileDb&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  FileDb& operator=(FileDb&& o) noexcept;
  FileDb(const FileDb&) = delete;
  FileDb& operator=(const FileDb&) = delete;
  ~FileDb();

  // Runs statements without results (a script of several is fine).
  Status exec(std::string_view sql);
  Result<FileStmt> prepare(std::string_view sql);
  // Closes the connection; the error when the database will not close.
  Status close();

  // Fails unless `name` is a plain table of the file (not a view, not a
  // virtual table): "no such table: <name>" / "<name> is not a plain table".
  Status require_table(std::string_view name);

 private:
  explicit FileDb(sqlite3* db) : db_(db) {}
  Error error() const;
  sqlite3* db_ = nullptr;
};

}  // namespace mq::mailexport::filedb
