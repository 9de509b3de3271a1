#include "mailexport/export_fixture.h"

#include <sqlite3.h>

#include <algorithm>

#include "core/log.h"
#include "db/schema.h"
#include "sqlitedb/sqlitedb.h"

namespace mq::test {

namespace export_fixture_detail {

struct PlainDb {
  sqlite3* db = nullptr;
  explicit PlainDb(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "open " << file << ": " << sqlite3_errmsg(db);
  }
  ~PlainDb() { sqlite3_close(db); }
};

std::string show(const db::Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_time()) return std::to_string(v.to_time()->unix_seconds());
  return v.to_string().value_or("?");
}

}  // namespace export_fixture_detail

using export_fixture_detail::PlainDb;

std::vector<FileRow> file_query(const std::filesystem::path& file, const std::string& sql) {
  PlainDb p(file);
  std::vector<FileRow> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(p.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(p.db);
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    FileRow row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (sqlite3_column_type(st, i) == SQLITE_NULL) {
        row.push_back(std::nullopt);
      } else {
        row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                  static_cast<size_t>(sqlite3_column_bytes(st, i))));
      }
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

void file_exec(const std::filesystem::path& file, const std::string& sql) {
  PlainDb p(file);
  char* err = nullptr;
  if (sqlite3_exec(p.db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << sql << ": " << err;
  sqlite3_free(err);
}

std::vector<std::string> account_dump(const std::string& email) {
  using export_fixture_detail::show;
  auto pool = db::current();
  std::vector<std::string> out;
  auto msgs = pool->query(
      "SELECT m.id, m.message_id, m.thread_id, m.in_reply_to, m.subject, m.from_address, m.from_name, m.to_address, "
      "m.cc_address, m.bcc_address, m.reply_to, m.date, m.size, m.has_attachments, m.body_text, m.body_html, "
      "m.internal_date FROM messages m WHERE m.email = ?",
      {email});
  EXPECT_TRUE(msgs) << msgs.error().message();
  if (!msgs) return out;
  for (const auto& row : *msgs) {
    int64_t id = row.int64(0);
    std::string line;
    for (size_t i = 1; i < row.size(); ++i) {
      // Booleans read back as 0/1 on both engines.
      line += show(row[i]) + "|";
    }
    auto flags = pool->query(
        "SELECT is_read, is_starred, is_answered, is_forwarded, is_draft, is_archived FROM message_flags "
        "WHERE email = ? AND message_id = ?",
        {email, id});
    EXPECT_TRUE(flags);
    // A message without flags row reads as all flags off, as the mail views
    // read it.
    if (flags && flags->size() == 1) {
      for (size_t i = 0; i < 6; ++i) line += flags->rows[0].boolean(i) ? "1" : "0";
    } else if (flags && flags->empty()) {
      line += "000000";
    } else {
      line += "flags*" + std::to_string(flags ? flags->size() : 0);
    }
    auto labels = pool->query(
        "SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id AND l.email = ml.email "
        "WHERE ml.email = ? AND ml.message_id = ? ORDER BY l.slug",
        {email, id});
    EXPECT_TRUE(labels);
    line += "|labels:";
    if (labels)
      for (const auto& l : *labels) line += l.text(0) + ",";
    auto maps = pool->query(
        "SELECT mailbox, uid, is_current FROM message_mailboxes WHERE email = ? AND message_id = ? ORDER BY mailbox",
        {email, id});
    EXPECT_TRUE(maps);
    line += "|maps:";
    if (maps)
      for (const auto& m : *maps)
        line += m.text(0) + ":" + show(m[1]) + ":" + (m.boolean(2) ? "current" : "old") + ",";
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

OtherEngine::OtherEngine(Engine current) {
  previous_ = db::current();
  previous_engine_ = db::engine();
  log::Capture quiet;
  if (current == Engine::MariaDB) {
    dir_ = std::make_unique<TempDir>();
    auto p = sqlitedb::Connect((dir_->path() / "other.db").string());
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    pool_ = *p;
    db::install(pool_);
    db::set_engine("sqlite");
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    return;
  }
  scratch_ = ScratchMariaDb::create();
  if (!scratch_) return;
  pool_ = scratch_->open();
  db::ensureSchemaOn(*pool_);
  db::install(pool_);
  db::set_engine("");
}

OtherEngine::~OtherEngine() {
  db::install(previous_);
  db::set_engine(previous_engine_);
  if (pool_) pool_->close();
  pool_.reset();
  scratch_.reset();
}

}  // namespace mq::test
