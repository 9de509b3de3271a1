// Times from mail, calendars and people outside 1970–2038, and the one-time
// migration that brings MariaDB databases made by the older schema text there.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "core/log.h"
#include "db/db_fixture.h"
#include "db/migrations.h"
#include "db/schema.h"

namespace mq::db {
namespace {

using test::DbTest;

const std::string kTimesUser = "me@example.test";

Time at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  auto day = sys_days(year(y) / mo / d);
  return Time{SysMicros(day + hours(h) + minutes(mi) + seconds(s)), 0};
}

class UserTimes : public DbTest {};

TEST_P(UserTimes, CalendarInviteAndScheduleTimesOutside1970To2038AreKept) {
  ASSERT_TRUE(add_user(kTimesUser));
  auto cal = pool().exec("INSERT INTO calendars (email, name) VALUES (?, 'Home')", {kTimesUser});
  ASSERT_TRUE(cal) << cal.error().message();
  ASSERT_TRUE(pool().exec("INSERT INTO messages (id, email) VALUES (1, ?)", {kTimesUser}));
  struct Case {
    Time start, end;
  };
  const Case cases[] = {
      {at(2040, 3, 1, 9, 30), at(2040, 3, 1, 10, 30)},
      {at(1965, 7, 20, 20, 17), at(1965, 7, 21, 2, 56)},
      {at(1970, 1, 1), at(2099, 12, 31, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rfc3339(c.start));
    auto ev = pool().exec(
        "INSERT INTO calendar_events (calendar_id, title, start_at, end_at, created_by) VALUES (?, 't', ?, ?, ?)",
        {cal->last_insert_id, c.start, c.end, kTimesUser});
    ASSERT_TRUE(ev) << ev.error().message();
    auto row = pool().query_row("SELECT start_at, end_at FROM calendar_events WHERE id = ?", {ev->last_insert_id});
    ASSERT_TRUE(row);
    Time s, e;
    ASSERT_TRUE(row->scan(s, e));
    EXPECT_EQ(rfc3339(s.in_utc()), rfc3339(c.start));
    EXPECT_EQ(rfc3339(e.in_utc()), rfc3339(c.end));

    ASSERT_TRUE(pool().exec("DELETE FROM message_invites"));
    ASSERT_TRUE(pool().exec("INSERT INTO message_invites (email, message_id, start_at, end_at) VALUES (?, 1, ?, ?)",
                            {kTimesUser, c.start, c.end}));
    row = pool().query_row("SELECT start_at, end_at FROM message_invites");
    ASSERT_TRUE(row && row->scan(s, e));
    EXPECT_EQ(rfc3339(s.in_utc()), rfc3339(c.start));
    EXPECT_EQ(rfc3339(e.in_utc()), rfc3339(c.end));

    auto sched = pool().exec("INSERT INTO scheduled_emails (email, to_recipients, subject, scheduled_at) "
                             "VALUES (?, '[]', 's', ?)",
                             {kTimesUser, c.end});
    ASSERT_TRUE(sched) << sched.error().message();
    row = pool().query_row("SELECT scheduled_at FROM scheduled_emails WHERE id = ?", {sched->last_insert_id});
    ASSERT_TRUE(row && row->scan(s));
    EXPECT_EQ(rfc3339(s.in_utc()), rfc3339(c.end));
  }
  // Calendar ranges compare as times on both engines.
  auto n = pool().query_row("SELECT COUNT(*) FROM calendar_events WHERE start_at < ? AND end_at > ?",
                            {at(1970, 1, 1, 0, 0, 1), at(1965, 7, 21)});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->int64(0), 2);
}

MQ_DB_ENGINES(UserTimes);

// ---- the MariaDB migration -------------------------------------------------

// The MariaDB text as it was before user-data times became DATETIME.
std::string previous_mysql_schema() {
  std::string text(kMySQLSchema);
  for (const UserTimeColumn& c : kUserTimeColumns) {
    std::string now = fmt::format("    {} {}", c.column, c.definition);
    std::string before = fmt::format("    {} TIMESTAMP{}", c.column, c.definition.substr(8));
    size_t pos = text.find(now);
    EXPECT_NE(pos, std::string::npos) << now;
    if (pos == std::string::npos) continue;
    EXPECT_EQ(text.find(now, pos + 1), std::string::npos) << now;
    text.replace(pos, now.size(), before);
  }
  return text;
}

std::map<std::string, std::string> column_types(Pool& pool) {
  std::map<std::string, std::string> out;
  auto r = pool.query(
      "SELECT table_name, column_name, column_type, is_nullable FROM information_schema.columns "
      "WHERE table_schema = DATABASE()");
  EXPECT_TRUE(r);
  if (r)
    for (const auto& row : r->rows) out[row.text(0) + "." + row.text(1)] = row.text(2) + " " + row.text(3);
  return out;
}

// Every time value of the given columns, as the driver reads them, in id order.
std::vector<std::string> time_values(Pool& pool) {
  const char* queries[] = {
      "SELECT id, date, internal_date, created_at FROM messages ORDER BY id",
      "SELECT id, start_at, end_at, created_at, updated_at FROM calendar_events ORDER BY id",
      "SELECT id, start_at, end_at, replied_at, created_at FROM message_invites ORDER BY id",
      "SELECT id, scheduled_at, created_at, sent_at FROM scheduled_emails ORDER BY id",
      "SELECT id, from_date, to_date, created_at FROM backups ORDER BY id",
  };
  std::vector<std::string> out;
  for (const char* q : queries) {
    auto r = pool.query(q);
    EXPECT_TRUE(r) << q << ": " << r.error().message();
    if (!r) continue;
    for (const auto& row : r->rows) {
      std::string line = q;
      for (size_t i = 0; i < row.size(); ++i) {
        auto t = row.time(i);
        line += " | " + (t ? rfc3339(*t) : row[i].debug());
      }
      out.push_back(line);
    }
  }
  return out;
}

TEST(UserTimesMigration, OlderMariaDbDatabaseIsConvertedWithEveryValueKept) {
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  auto pool = scratch->open();
  {
    log::Capture quiet;
    for (const auto& st : splitSQLStatements(previous_mysql_schema())) (void)pool->exec(st);
  }
  // A column declared with a fraction keeps it.
  ASSERT_TRUE(pool->exec("ALTER TABLE backups MODIFY from_date TIMESTAMP(3) NULL"));
  auto before_types = column_types(*pool);
  ASSERT_EQ(before_types["messages.date"], "timestamp YES");
  ASSERT_EQ(before_types["calendar_events.start_at"].substr(0, 9), "timestamp");

  // The strict server refuses what TIMESTAMP cannot hold: the fault itself.
  ASSERT_TRUE(pool->exec("INSERT INTO users (email) VALUES (?)", {kTimesUser}));
  auto refused = pool->exec("INSERT INTO messages (email, date) VALUES (?, ?)", {kTimesUser, at(1969, 12, 31, 23, 59, 59)});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Incorrect datetime value"), std::string::npos)
      << refused.error().message();

  // Rows with every kind of value the old columns could hold.
  ASSERT_TRUE(pool->exec("INSERT INTO messages (id, email, date, internal_date) VALUES (1, ?, ?, ?), (2, ?, NULL, ?), "
                         "(3, ?, ?, NULL)",
                         {kTimesUser, at(1970, 1, 1, 0, 0, 1), at(2038, 1, 19, 3, 14, 7), kTimesUser, at(2024, 5, 1, 8, 30), kTimesUser,
                          at(2001, 9, 9, 1, 46, 40)}));
  auto cal = pool->exec("INSERT INTO calendars (email, name) VALUES (?, 'Home')", {kTimesUser});
  ASSERT_TRUE(cal);
  ASSERT_TRUE(pool->exec(
      "INSERT INTO calendar_events (calendar_id, title, start_at, end_at, created_by) VALUES (?, 'e', ?, ?, ?)",
      {cal->last_insert_id, at(2030, 6, 1, 12), at(2030, 6, 1, 13), kTimesUser}));
  ASSERT_TRUE(pool->exec("INSERT INTO message_invites (email, message_id, start_at, end_at, replied_at) "
                         "VALUES (?, 1, ?, NULL, ?)",
                         {kTimesUser, at(2025, 2, 2, 2, 2, 2), at(2025, 1, 1)}));
  ASSERT_TRUE(pool->exec("INSERT INTO scheduled_emails (email, to_recipients, subject, scheduled_at) "
                         "VALUES (?, '[]', 's', ?)",
                         {kTimesUser, at(2026, 12, 24, 18)}));
  ASSERT_TRUE(pool->exec("INSERT INTO backups (email, from_date, to_date) VALUES (?, ?, ?)",
                         {kTimesUser, Time{at(2020, 1, 1).utc + std::chrono::milliseconds(250), 0}, at(2021, 1, 1)}));
  auto before = time_values(*pool);
  ASSERT_EQ(before.size(), 7u);

  // The next start applies the schema text and the named migration.
  log::Capture cap;
  ensureSchemaOn(*pool);
  auto applied = fmt::format("[db] one-time migration {} applied", kUserTimesDatetimeMigration);
  EXPECT_TRUE(cap.contains(applied)) << cap.text();
  EXPECT_FALSE(cap.contains("failed (will retry")) << cap.text();

  auto types = column_types(*pool);
  for (const UserTimeColumn& c : kUserTimeColumns) {
    std::string key = fmt::format("{}.{}", c.table, c.column);
    std::string want = c.definition.find("NOT NULL") != std::string_view::npos ? "datetime NO" : "datetime YES";
    if (key == "backups.from_date") want = "datetime(3) YES";
    EXPECT_EQ(types[key], want) << key;
  }
  // Columns stamped by the server's clock keep TIMESTAMP.
  for (const char* key : {"messages.created_at", "calendar_events.updated_at", "message_invites.replied_at",
                          "scheduled_emails.sent_at", "backups.completed_at", "users.created_at"})
    EXPECT_EQ(types[key].substr(0, 9), "timestamp") << key;
  // The old auto-update of the first TIMESTAMP column (on servers that give
  // it one) is gone with the type: no column of the list carries a default.
  auto defaults = pool->query_row(
      "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
      "table_name = 'calendar_events' AND column_name IN ('start_at', 'end_at') AND (column_default IS NOT NULL "
      "OR extra <> '')");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->int64(0), 0);

  EXPECT_EQ(time_values(*pool), before);
  auto rec = pool->query_row("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", {kUserTimesDatetimeMigration});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->int64(0), 1);

  // Values outside TIMESTAMP's range are stored now.
  ASSERT_TRUE(pool->exec("INSERT INTO messages (id, email, date, internal_date) VALUES (4, ?, ?, ?)",
                         {kTimesUser, at(1969, 12, 31, 23, 59, 59), at(2099, 1, 1)}));
  auto row = pool->query_row("SELECT date, internal_date FROM messages WHERE id = 4");
  ASSERT_TRUE(row);
  EXPECT_EQ(rfc3339(row->time(0)->in_utc()), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339(row->time(1)->in_utc()), "2099-01-01T00:00:00Z");

  // A later start neither converts nor logs the migration again.
  log::Capture again;
  ensureSchemaOn(*pool);
  EXPECT_FALSE(again.contains(std::string(kUserTimesDatetimeMigration))) << again.text();
  EXPECT_EQ(pool->query_row("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", {kUserTimesDatetimeMigration})
                ->int64(0),
            1);
  pool->close();
}

TEST(UserTimesMigration, ConversionIsIdempotentAndSkipsMissingTables) {
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  auto pool = scratch->open();
  // Only one of the listed tables exists, in its old form.
  ASSERT_TRUE(pool->exec("CREATE TABLE scheduled_emails (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
                         "scheduled_at TIMESTAMP NOT NULL, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP) "
                         "ENGINE=InnoDB"));
  ASSERT_TRUE(pool->exec("INSERT INTO scheduled_emails (scheduled_at) VALUES (?)", {at(2030, 1, 1, 6)}));
  ASSERT_TRUE(ConvertUserTimesToDatetime(*pool));
  ASSERT_TRUE(ConvertUserTimesToDatetime(*pool));
  auto types = column_types(*pool);
  EXPECT_EQ(types["scheduled_emails.scheduled_at"], "datetime NO");
  EXPECT_EQ(types["scheduled_emails.created_at"], "timestamp NO");
  auto t = pool->query_row("SELECT scheduled_at FROM scheduled_emails");
  ASSERT_TRUE(t);
  EXPECT_EQ(rfc3339(t->time(0)->in_utc()), "2030-01-01T06:00:00Z");
  pool->close();
}

}  // namespace
}  // namespace mq::db
