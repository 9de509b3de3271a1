#include "notes/user_files_table.h"

#include <mutex>

#include "db/schema.h"

namespace mq::notes {
namespace {

const std::vector<const char*> kSQLite = {
    R"(CREATE TABLE IF NOT EXISTS user_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    ext TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL DEFAULT 'file',
    content_type TEXT DEFAULT '',
    size INTEGER NOT NULL DEFAULT 0,
    storage_path TEXT DEFAULT '',
    content_hash TEXT DEFAULT '',
    body TEXT,
    folder_id INTEGER NULL REFERENCES note_folders(id) ON DELETE SET NULL,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
))",
    // Same lookups as on MariaDB: the owner's list and the folder counts.
    "CREATE INDEX IF NOT EXISTS idx_uf_email ON user_files(email, updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_uf_folder ON user_files(folder_id)",
};

const std::vector<const char*> kMySQL = {
    R"(CREATE TABLE IF NOT EXISTS user_files (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(512) NOT NULL,
    ext VARCHAR(32) NOT NULL DEFAULT '',
    kind VARCHAR(16) NOT NULL DEFAULT 'file',
    content_type VARCHAR(255) DEFAULT '',
    size BIGINT NOT NULL DEFAULT 0,
    storage_path VARCHAR(1024) DEFAULT '',
    content_hash CHAR(64) DEFAULT '',
    body LONGTEXT NULL,
    folder_id BIGINT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    INDEX idx_uf_email (email, updated_at),
    INDEX idx_uf_folder (folder_id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",
};

struct Done {
  std::mutex mu;
  std::weak_ptr<db::Pool> pool;  // the pool the table was last made on
};
Done& done() {
  static Done d;
  return d;
}

}  // namespace

const std::vector<const char*>& userFilesTableDDL(bool sqlite) { return sqlite ? kSQLite : kMySQL; }

bool userFilesTableEnsured(const std::shared_ptr<db::Pool>& pool) {
  if (!pool) return false;
  std::lock_guard lk(done().mu);
  return done().pool.lock() == pool;
}

Status EnsureUserFilesTable() {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto& d = done();
  // Held across the statements so that one pool runs them once.
  std::lock_guard lk(d.mu);
  if (d.pool.lock() == *pool) return ok();
  for (const char* stmt : userFilesTableDDL(db::is_sqlite())) {
    if (auto r = (*pool)->exec(stmt); !r) return fail(r.error());
  }
  // MariaDB makes the tables that hang on user_files (file_shares) now that
  // it exists; SQLite's schema text has made them already.
  if (!db::is_sqlite()) db::CreateRunTimeChildren(**pool, "user_files");
  d.pool = *pool;
  return ok();
}

}  // namespace mq::notes
