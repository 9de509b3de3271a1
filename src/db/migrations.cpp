/*
 * Runs named rewrites of stored data and records each success in schema_migrations, so that a
 * later start skips it. The runner knows only a name and a callback; the other public functions do
 * the work such callbacks can wrap, and hand errors back as a Status or Result. The rewrites of
 * current marks, chat HTML and colours read rows into memory first and update afterwards, and they
 * recompute values from their source or touch only rows that still need it, so they can be
 * repeated. The chat re-renders get their renderers from the caller, so no HTML rules live here.
 * The schema changes at the end take a pool and each speak one SQL dialect.
 */
#include "db/migrations.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/schema.h"

namespace mq::db {

// ---- runner ----------------------------------------------------------------

void RunOneTimeMigrationOn(Pool& pool, bool sqlite, std::string_view name, const std::function<Status()>& work) {
  std::string create =
      "CREATE TABLE IF NOT EXISTS schema_migrations (name VARCHAR(128) PRIMARY KEY, "
      "applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)";
  // The table options follow the closing parenthesis. SQLite has no such clauses and would reject
  // the statement.
  if (!sqlite) create += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
  if (auto r = pool.exec(create); !r) {
    log::printf("[db] create schema_migrations table: {}", r.error().message());
    return;
  }
  auto n = pool.query_row("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", {name});
  int64_t count = 0;
  if (n) {
    // A failed scan is folded into n, so a failed query and an unreadable count leave through the
    // same log line below, without running the work.
    if (auto s = n->scan(count); !s) n = fail(s.error());
  }
  if (!n) {
    log::printf("[db] check migration {}: {}", name, n.error().message());
    return;
  }
  if (count > 0) return;
  // The work runs before its name is recorded. If the process stops between the two, no row exists
  // and the next start repeats the work; recording first would skip work that never finished.
  if (auto st = work(); !st) {
    log::printf("[db] migration {} failed (will retry on next startup): {}", name, st.error().message());
    return;
  }
  // A failed insert does not undo the work. The next start finds no row and repeats it, unless
  // another process has recorded the name meanwhile.
  if (auto r = pool.exec("INSERT INTO schema_migrations (name) VALUES (?)", {name}); !r) {
    log::printf("[db] record migration {}: {}", name, r.error().message());
    return;
  }
  log::printf("[db] one-time migration {} applied", name);
}

void RunOneTimeMigration(std::string_view name, const std::function<Status()>& work) {
  auto pool = current();
  if (!pool) return;
  RunOneTimeMigrationOn(*pool, is_sqlite(), name, work);
}

// ---- is-current replay -----------------------------------------------------

namespace {

// The message ids of a job: a JSON array of integers, else nullopt.
std::optional<std::vector<int64_t>> parse_ids(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value, which is tested before anything
  // else.
  auto v = json::Map::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  std::vector<int64_t> ids;
  // JSON null counts as an empty list, not as a bad one. For the caller both end the same way,
  // with no moves from that job.
  if (v.is_null()) return ids;
  if (!v.is_array()) return std::nullopt;
  for (const auto& e : v) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values and would let a too large one through to the signed conversion.
    if (e.is_number_unsigned()) {
      auto u = e.get<uint64_t>();
      // An id above 9223372036854775807 cannot be held in int64_t. It rejects the whole list, as
      // does a string or a fraction: [5, 6.5] gives nullopt, not {5}.
      if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
      ids.push_back(int64_t(u));
    } else if (e.is_number_integer()) {
      ids.push_back(e.get<int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return ids;
}

// Maps a job's op to the mailbox name it moves to, or nullptr for other ops. The results are
// string literals, so callers may keep the pointer. The ops here match the IN list of the query in
// BackfillIsCurrent; one added only to that query would be skipped there.
const char* move_target(std::string_view op) {
  if (op == "move_to_trash") return "Trash";
  if (op == "move_to_archive") return "Archive";
  if (op == "move_to_junk") return "Junk";
  if (op == "move_to_inbox") return "INBOX";
  return nullptr;
}

}  // namespace

Status BackfillIsCurrent() {
  auto pool = open_pool();
  if (!pool) return fail(pool.error());
  Pool& p = **pool;
  // Id order is what makes the replay end in the right state, since a later move overrides an
  // earlier one.
  auto jobs = p.query(
      "SELECT id, email, op, message_ids FROM imap_outbox WHERE status = 'done' "
      "AND op IN ('move_to_trash','move_to_archive','move_to_junk','move_to_inbox') ORDER BY id ASC");
  if (!jobs) return fail(jobs.error().wrap("query outbox"));

  // One message of one job. The mailbox points at a literal from move_target and needs no owner.
  struct Move {
    std::string email;
    const char* mailbox;
    int64_t message_id;
  };
  std::vector<Move> moves;
  for (const Row& row : jobs->rows) {
    int64_t id = 0;
    std::string email, op, ids_text;
    if (auto s = row.scan(id, email, op, ids_text); !s) return fail(s.error().wrap("scan outbox job"));
    const char* target = move_target(op);
    auto ids = parse_ids(ids_text);
    // An unusable job is passed over and does not stop the replay, while a row that cannot be
    // scanned ends it.
    if (!target || !ids) continue;
    for (int64_t m : *ids) moves.push_back({email, target, m});
  }

  int64_t demoted = 0, promoted = 0;
  // Example: message 7 goes to Trash in job 1 and to INBOX in job 2. The first pass clears its
  // other marks and sets Trash; the second clears Trash and sets INBOX. Both updates also match on
  // email, so the same message id under another account is untouched.
  for (const Move& m : moves) {
    auto d = p.exec(
        "UPDATE message_mailboxes SET is_current = FALSE "
        "WHERE email = ? AND message_id = ? AND is_current = TRUE AND mailbox != ?",
        {m.email, m.message_id, m.mailbox});
    if (!d) return fail(d.error().wrap(fmt::format("replay demote for msg {}", m.message_id)));
    demoted += d->rows_affected;
    auto u = p.exec("UPDATE message_mailboxes SET is_current = TRUE WHERE email = ? AND message_id = ? AND mailbox = ?",
                    {m.email, m.message_id, m.mailbox});
    if (!u) return fail(u.error().wrap(fmt::format("replay promote for msg {}", m.message_id)));
    promoted += u->rows_affected;
  }
  if (!moves.empty() || demoted > 0 || promoted > 0)
    log::printf("[db] is_current backfill: replayed {} message-moves, {} demotions, {} promotions", moves.size(),
                demoted, promoted);
  return ok();
}

// ---- chat re-renders -------------------------------------------------------

ChatAttachmentRerenderInfo MakeChatAttachmentRerenderInfo(std::string_view contentType, std::string filename,
                                                          int64_t size, int64_t width, int64_t height) {
  return {contentType.starts_with("image/"), std::move(filename), size, width, height};
}

ChatAttachmentLookup MakeChatAttachmentLookup(
    std::function<Result<std::optional<ChatAttachmentRerenderInfo>>(int64_t id)> read) {
  // The reader is moved into the closure, so the lookup owns it and can be kept after this call
  // returns. Whatever the reader captured by reference must still live as long as the lookup.
  return [read = std::move(read)](int64_t id) -> std::optional<ChatAttachmentRerenderInfo> {
    auto r = read(id);
    if (!r) return std::nullopt;
    return *r;
  };
}

namespace {

struct ChatSource {
  int64_t id = 0;
  std::string md;
};

// Shared by both chat backfills. The SQL must select the id and then the Markdown source, as the
// scan fills them by position. One unreadable row fails the whole read, so no caller sees a
// partial list.
Result<std::vector<ChatSource>> read_chat_sources(Executor& ex, std::string_view sql, const Args& args) {
  std::vector<ChatSource> out;
  auto rows = ex.query(sql, args);
  if (!rows) return fail(rows.error().wrap("query chat messages"));
  out.reserve(rows->size());
  for (const Row& row : rows->rows) {
    ChatSource s;
    if (auto st = row.scan(s.id, s.md); !st) return fail(st.error().wrap("scan chat message"));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Status BackfillChatAttachmentHTML(const ChatAttachmentRenderer& render, const ChatAttachmentLookup& lookup) {
  auto pool = open_pool();
  if (!pool) return fail(pool.error());
  Pool& p = **pool;
  // A bracket is an ordinary character in LIKE for SQLite and MySQL, so the pattern finds the
  // marker anywhere in the source.
  auto msgs = read_chat_sources(p,
                                "SELECT m.id, m.body_md FROM chat_messages m WHERE m.deleted_at IS NULL "
                                "AND m.body_md LIKE '%[attachment:%' ORDER BY m.id ASC",
                                {});
  if (!msgs) return fail(msgs.error());
  int64_t updated = 0;
  for (const ChatSource& m : *msgs) {
    std::string html = render(m.md, lookup);
    // No transaction is opened, so each message stands alone and a repeat after a failure renders
    // the earlier ones again from the same Markdown.
    auto r = p.exec("UPDATE chat_messages SET body_html = ? WHERE id = ?", {html, m.id});
    if (!r) return fail(r.error().wrap(fmt::format("update message {}", m.id)));
    ++updated;
  }
  if (updated > 0) log::printf("[db] chat attachment HTML backfill: re-rendered {} messages", updated);
  return ok();
}

Status BackfillChatBodyHTML(const ChatBodyRenderer& render) {
  constexpr int64_t kPage = 500;
  auto pool = open_pool();
  if (!pool) return fail(pool.error());
  Pool& p = **pool;
  // Paging starts above id 0 and goes on from the last id seen, not from an offset, so rows
  // deleted or added between pages cannot shift the others. 1200 live messages come as 500, 500
  // and 200 rows; a fourth, empty page ends the loop.
  int64_t last = 0, total = 0;
  for (;;) {
    auto page = read_chat_sources(p,
                                  "SELECT m.id, m.body_md FROM chat_messages m WHERE m.deleted_at IS NULL "
                                  "AND m.id > ? ORDER BY m.id ASC LIMIT ?",
                                  {last, kPage});
    if (!page) return fail(page.error());
    if (page->empty()) break;
    auto tx = p.begin();
    if (!tx) return fail(tx.error().wrap("begin chunk tx"));
    // The statement belongs to this transaction. It is replaced by an empty Stmt before each
    // rollback or commit that follows, so that it is released before the transaction ends.
    auto stmt = tx->prepare("UPDATE chat_messages SET body_html = ? WHERE id = ?");
    if (!stmt) {
      (void)tx->rollback();
      return fail(stmt.error().wrap("prepare update"));
    }
    for (const ChatSource& m : *page) {
      if (auto r = stmt->exec({render(m.md), m.id}); !r) {
        *stmt = Stmt();
        (void)tx->rollback();
        return fail(r.error().wrap(fmt::format("update message {}", m.id)));
      }
    }
    *stmt = Stmt();
    if (auto c = tx->commit(); !c) return fail(c.error().wrap("commit chunk"));
    total += int64_t(page->size());
    // Rows come in ascending id order, so the last one is the highest. The next page starts after
    // it, and each page has at least one row here, so the loop moves forward.
    last = page->back().id;
  }
  if (total > 0) log::printf("[db] chat body_html backfill: re-rendered {} messages", total);
  return ok();
}

// ---- calendar colours ------------------------------------------------------

bool IsValidCalendarColor(std::string_view color) {
  // The length is tested first, so color[0] is not read on an empty view. "#FFF" fails here with
  // its 4 characters.
  if (color.size() != 7 || color[0] != '#') return false;
  for (char c : color.substr(1)) {
    // Plain range tests also hold for negative char values and do not depend on the locale.
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

namespace {

// A NULL colour is read as an empty string, which is not valid, so it gets the default too. This
// differs from the overrides below, where NULL and empty are left as they are.
Status normalizeCalendarTableColors(Pool& p) {
  auto rows = p.query("SELECT id, color FROM calendars");
  if (!rows) return fail(rows.error());
  std::vector<std::pair<int64_t, std::string>> bad;
  for (const Row& row : rows->rows) {
    int64_t id = 0;
    std::optional<std::string> color;
    if (auto s = row.scan(id, color); !s) return s;
    if (!IsValidCalendarColor(color.value_or(""))) bad.emplace_back(id, color.value_or(""));
  }
  for (const auto& [id, old] : bad) {
    if (auto r = p.exec("UPDATE calendars SET color = ? WHERE id = ?", {kDefaultCalendarColor, id}); !r)
      return fail(r.error());
    log::printf("[db] normalized invalid calendar color for calendar {} (was {})", id, text::quote(old));
  }
  return ok();
}

// Overrides are identified by calendar and user together, so both are kept for the update. The old
// text is kept only for the log line.
Status normalizeCalendarOverrideColors(Pool& p) {
  auto rows = p.query("SELECT calendar_id, user_email, color_override FROM calendar_display_settings");
  if (!rows) return fail(rows.error());
  struct Bad {
    int64_t calendar;
    std::string user, old;
  };
  std::vector<Bad> bad;
  for (const Row& row : rows->rows) {
    Bad b;
    std::optional<std::string> color;
    if (auto s = row.scan(b.calendar, b.user, color); !s) return s;
    if (!color || color->empty() || IsValidCalendarColor(*color)) continue;
    b.old = *color;
    bad.push_back(std::move(b));
  }
  for (const Bad& b : bad) {
    auto r = p.exec("UPDATE calendar_display_settings SET color_override = ? WHERE calendar_id = ? AND user_email = ?",
                    {kDefaultCalendarColor, b.calendar, b.user});
    if (!r) return fail(r.error());
    log::printf("[db] normalized invalid color override for calendar {} user {} (was {})", b.calendar, b.user,
                text::quote(b.old));
  }
  return ok();
}

}  // namespace

Status NormalizeCalendarColors() {
  auto pool = open_pool();
  if (!pool) return fail(pool.error());
  // Calendars go first, and an error there returns before the overrides are read.
  if (auto s = normalizeCalendarTableColors(**pool); !s) return s;
  return normalizeCalendarOverrideColors(**pool);
}

// ---- SQLite per-label counters ---------------------------------------------

Result<int64_t> CreateLabelCounts(Pool& pool) {
  auto tx = pool.begin();
  if (!tx) return fail(tx.error().wrap("begin"));
  // The script is run one statement at a time; blank pieces, such as the text after a last
  // semicolon, are skipped. Tables and triggers exist before the fill, inside the same
  // transaction.
  for (const std::string& raw : splitSQLStatements(kSQLiteLabelCounts)) {
    std::string_view st = text::trim(raw);
    if (st.empty()) continue;
    if (auto r = tx->exec(st); !r) return fail(r.error().wrap("create counters"));
  }
  // Clears counts left from an earlier run, which the insert below would otherwise add to or
  // collide with.
  if (auto r = tx->exec("DELETE FROM message_label_counts"); !r) return fail(r.error().wrap("fill counters"));
  auto links = tx->query_row("SELECT COUNT(*) FROM message_labels");
  if (!links) return fail(links.error().wrap("fill counters"));
  // Each condition yields 1 or 0, and IS TRUE turns NULL into 0, so SUM counts matching rows. For
  // one label with an unread, an unread archived and a read unarchived link, the result is unread
  // 1, unread_all 2, read_unarchived 1. Links both read and archived add to no counter, so WHERE
  // drops them.
  auto r = tx->exec(
      "INSERT INTO message_label_counts (email, label_id, unread, unread_all, read_unarchived) "
      "SELECT email, label_id, SUM((is_read = FALSE AND is_archived = FALSE) IS TRUE), "
      "SUM((is_read = FALSE) IS TRUE), SUM((is_read = TRUE AND is_archived = FALSE) IS TRUE) "
      "FROM message_labels WHERE is_read = FALSE OR (is_read = TRUE AND is_archived = FALSE) "
      "GROUP BY email, label_id");
  if (!r) return fail(r.error().wrap("fill counters"));
  if (auto c = tx->commit(); !c) return fail(c.error().wrap("commit"));
  // This is the number of all link rows, including those that add to no counter.
  return links->int64(0);
}

// ---- MariaDB/MySQL user-data times -----------------------------------------

// Times that come from mail (Date header, INTERNALDATE, invitations), from
// calendars and from people (a chosen send time, an export's date range);
// columns stamped by the server's own clock keep TIMESTAMP.
const UserTimeColumn kUserTimeColumns[9] = {
    {"messages", "date", "DATETIME NULL"},
    {"messages", "internal_date", "DATETIME NULL"},
    {"calendar_events", "start_at", "DATETIME NOT NULL"},
    {"calendar_events", "end_at", "DATETIME NOT NULL"},
    {"message_invites", "start_at", "DATETIME NULL"},
    {"message_invites", "end_at", "DATETIME NULL"},
    {"scheduled_emails", "scheduled_at", "DATETIME NOT NULL"},
    {"backups", "from_date", "DATETIME NULL"},
    {"backups", "to_date", "DATETIME NULL"},
};

Status ConvertUserTimesToDatetime(Pool& pool) {
  auto rows = pool.query(
      "SELECT table_name, column_name, data_type, datetime_precision FROM information_schema.columns "
      "WHERE table_schema = DATABASE()");
  if (!rows) return fail(rows.error().wrap("column types"));
  // Maps table and column to data type and fractional precision. Names and types are lowered so
  // that the lookups and the comparison below do not depend on the case the server reports.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, int64_t>> types;
  for (const Row& row : rows->rows)
    types[{text::to_lower(row.text(0)), text::to_lower(row.text(1))}] = {text::to_lower(row.text(2)), row.int64(3)};

  // One ALTER per table, in the order of the list.
  std::vector<std::pair<std::string, std::string>> alters;
  // A clause is joined to the previous one only if its table equals that of the last entry, so
  // columns of one table must stand next to each other in the list to share an ALTER.
  for (const UserTimeColumn& c : kUserTimeColumns) {
    auto it = types.find({std::string(c.table), std::string(c.column)});
    if (it == types.end() || it->second.first != "timestamp") continue;
    std::string def(c.definition);
    // The 8 characters replaced are the word DATETIME, so every definition must begin with it.
    // With precision 6, "DATETIME NULL" becomes "DATETIME(6) NULL".
    if (int64_t prec = it->second.second; prec > 0)
      def.replace(0, 8, fmt::format("DATETIME({})", prec));  // keeps NULL / NOT NULL
    std::string clause = fmt::format("MODIFY COLUMN `{}` {}", c.column, def);
    if (!alters.empty() && alters.back().first == c.table)
      alters.back().second += ", " + clause;
    else
      alters.emplace_back(std::string(c.table), clause);
  }
  for (const auto& [table, clauses] : alters) {
    if (auto r = pool.exec(fmt::format("ALTER TABLE `{}` {}", table, clauses)); !r)
      return fail(r.error().wrap("alter " + table));
  }
  return ok();
}

Status WidenChatBodies(Pool& pool) {
  auto rows = pool.query(
      "SELECT column_name, data_type FROM information_schema.columns "
      "WHERE table_schema = DATABASE() AND table_name = 'chat_messages' AND column_name IN ('body_md', 'body_html')");
  if (!rows) return fail(rows.error().wrap("column types"));
  std::string clauses;
  for (const Row& row : rows->rows) {
    const std::string column = text::to_lower(row.text(0));
    const std::string type = text::to_lower(row.text(1));
    // Only these two types are widened. Any other type, MEDIUMTEXT and LONGTEXT included, is left
    // alone, so a column is not made smaller.
    if (type != "text" && type != "tinytext") continue;
    if (!clauses.empty()) clauses += ", ";
    // MODIFY replaces the whole column definition, so nullability must be spelled out. The query
    // returns just two column names, hence the other branch is body_html.
    clauses += column == "body_md" ? "MODIFY COLUMN `body_md` MEDIUMTEXT NOT NULL"
                                   : "MODIFY COLUMN `body_html` MEDIUMTEXT NULL";
  }
  // Also reached when the table does not exist, since the query then gives no rows.
  if (clauses.empty()) return ok();
  if (auto r = pool.exec("ALTER TABLE `chat_messages` " + clauses); !r)
    return fail(r.error().wrap("alter chat_messages"));
  return ok();
}

}  // namespace mq::db
