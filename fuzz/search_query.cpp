// libFuzzer entry: the search box. Every query it reads must give SQL that
// SQLite prepares against the real schema, with one placeholder per bound
// argument, whose text does not depend on the words typed (every term is an
// argument), and that runs (the trigram MATCH expression included).
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "db/schema.h"
#include "fuzz_support.h"
#include "search/search.h"

namespace mq::fuzzing::search_query {

sqlite3* Db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    Check(sqlite3_open(":memory:", &d) == SQLITE_OK, "open SQLite");
    for (std::string_view part : {mq::db::kSQLiteSchema, mq::db::kSQLiteMailLayout}) {
      std::string schema(part);
      char* err = nullptr;
      if (sqlite3_exec(d, schema.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "schema: %s\n", err ? err : "?");
        Check(false, "schema loads");
      }
    }
    return d;
  }();
  return db;
}

// Prepares, binds and runs `sql` over the empty tables.
void Run(const std::string& sql, const std::vector<mq::search::Arg>& first,
         const std::vector<mq::search::Arg>& then) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(Db(), sql.c_str(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n%s\n", sqlite3_errmsg(Db()), sql.c_str());
    Check(false, "search SQL prepares");
  }
  Check(tail == sql.c_str() + sql.size(), "one statement");
  Check(static_cast<size_t>(sqlite3_bind_parameter_count(st)) == first.size() + then.size(),
        "one placeholder per argument");
  int i = 1;
  for (const auto* list : {&first, &then}) {
    for (const mq::search::Arg& a : *list) {
      if (const auto* s = std::get_if<std::string>(&a)) {
        sqlite3_bind_text(st, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(st, i, std::get<Time>(a).unix_seconds());
      }
      ++i;
    }
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s\n%s\n", sqlite3_errmsg(Db()), sql.c_str());
    Check(false, "search SQL runs");
  }
  sqlite3_finalize(st);
}

void RunParts(const mq::search::SQLParts& p) {
  std::string from = "messages m";
  if (!p.candidates.empty()) from = "(" + p.candidates + ") c CROSS JOIN messages m ON m.id = c.id";
  Run("SELECT m.id FROM " + from + " " + p.joins + " WHERE " + p.where, p.candidate_args, p.args);
}

}  // namespace mq::fuzzing::search_query

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mq::fuzzing::search_query;
  using mq::fuzzing::Check;
  std::string_view text = mq::fuzzing::AsText(data, size);
  mq::search::ParsedQuery q = mq::search::Parse(text);
  const std::string owner = "owner@example.test";

  mq::search::SQLParts plain = q.BuildSQL(owner);
  RunParts(plain);
  // The same query with every text replaced: the SQL must not change.
  mq::search::ParsedQuery other = q;
  for (std::string* s : {&other.Fulltext, &other.From, &other.To, &other.Subject}) {
    if (!s->empty()) *s = "x";
  }
  if (!other.Label.empty() && other.Label != "all" && other.Label != "all-mail") other.Label = "x";
  mq::search::SQLParts shape = other.BuildSQL(owner);
  Check(shape.joins == plain.joins && shape.where == plain.where, "terms are arguments, not SQL text");
  Check(shape.args.size() == plain.args.size(), "same argument count");

  RunParts(q.BuildSQL(owner, true));
  std::vector<mq::search::Trigram> grams = q.Trigrams();
  if (!grams.empty()) Run(mq::search::TrigramCountSQL(grams.size()), {}, mq::search::TrigramCountArgs(grams));
  // Counts chosen from the input's bytes: some rare, some at the limit.
  mq::search::TrigramCounts counts;
  counts.limit = mq::search::kTrigramCountLimit;
  for (size_t i = 0; i < grams.size(); ++i) {
    unsigned char b = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    counts.rows.push_back(b % 2 ? counts.limit : b);
  }
  RunParts(q.BuildSQL(owner, true, &counts));
  return 0;
}
