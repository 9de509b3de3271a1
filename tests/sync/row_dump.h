// Text dumps of the rows ingestion writes, for comparing two ways of storing
// the same mail. "?1" in a query stands for the owner.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/db.h"

namespace mq::sync::rowdump {

// An id as its place among the owner's rows of its table: on SQLite counted
// from the first id (ids must match exactly); on MariaDB its rank, as InnoDB
// does not give back the ids of a rolled-back group.
inline std::string ownerPlace(const std::string& table, const std::string& column) {
  if (db::is_sqlite()) return column + " - (SELECT MIN(id) FROM " + table + " WHERE email = ?1)";
  return "(SELECT COUNT(*) FROM " + table + " x WHERE x.email = ?1 AND x.id < " + column + ")";
}

// Appends `title` and every row of `sql` (one line each, columns joined by
// "|", NULL as "NULL") to `out`.
inline void appendRows(db::Pool& pool, const std::string& owner, const std::string& title, std::string sql,
                       std::string& out) {
  for (size_t at; (at = sql.find("?1")) != std::string::npos;) sql.replace(at, 2, "'" + owner + "'");
  auto r = pool.query(sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  if (!r) return;
  out += title + ":\n";
  for (const auto& row : *r) {
    out += " ";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row.text(i, "NULL");
    out += "\n";
  }
}

}  // namespace mq::sync::rowdump
