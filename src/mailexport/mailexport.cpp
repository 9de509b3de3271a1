/*
 * Copies one account's mail from the live database into a single SQLite file and loads such a file
 * back into an account. Export writes labels, messages with their label links, and folder mappings
 * to a temporary file, renames it into place and returns its SHA-256 with the counts. Import
 * checks the schema version first, maps the file's label slugs to the target's label ids and holds
 * label links and mappings in memory under the file's message ids. It then streams the messages
 * into a chain of transactions, matching each against the target before inserting. Labels are
 * joined by slug on both sides; a message's id in the file never becomes its id in the live
 * database.
 */
#include "mailexport/mailexport.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "accounts/labels.h"
#include "accounts/users.h"
#include "core/files.h"
#include "core/text.h"
#include "core/time.h"
#include "core/zone.h"
#include "db/db.h"
#include "db/varchar.h"
#include "mail/store.h"
#include "mailexport/file_db.h"

namespace mq::mailexport {

using filedb::FileDb;
using filedb::FileStmt;

// The file's schema: five tables and three indexes, no foreign keys.
const char* const kFileSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS labels (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    color TEXT,
    is_system INTEGER NOT NULL DEFAULT 0,
    is_hidden INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    UNIQUE(slug)
);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY,
    message_id TEXT,
    thread_id TEXT,
    in_reply_to TEXT,
    subject TEXT,
    from_address TEXT,
    from_name TEXT,
    to_address TEXT,
    cc_address TEXT,
    reply_to TEXT,
    date TEXT,
    size INTEGER NOT NULL DEFAULT 0,
    has_attachments INTEGER NOT NULL DEFAULT 0,
    body_text TEXT,
    body_html TEXT,
    internal_date TEXT,
    is_read INTEGER NOT NULL DEFAULT 0,
    is_starred INTEGER NOT NULL DEFAULT 0,
    is_answered INTEGER NOT NULL DEFAULT 0,
    is_forwarded INTEGER NOT NULL DEFAULT 0,
    is_draft INTEGER NOT NULL DEFAULT 0,
    is_archived INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS message_labels (
    message_id INTEGER NOT NULL,
    label_slug TEXT NOT NULL,
    UNIQUE(message_id, label_slug)
);
CREATE TABLE IF NOT EXISTS message_mailboxes (
    message_id INTEGER NOT NULL,
    mailbox TEXT NOT NULL,
    uid INTEGER,
    is_current INTEGER NOT NULL DEFAULT 1,
    UNIQUE(message_id, mailbox)
);
CREATE INDEX IF NOT EXISTS idx_msg_date ON messages(internal_date);
CREATE INDEX IF NOT EXISTS idx_ml_label ON message_labels(label_slug);
CREATE INDEX IF NOT EXISTS idx_mm_mailbox ON message_mailboxes(mailbox);
)sql";

namespace mailexport_detail {

// Messages read from the live database per query of the export.
constexpr int64_t kExportPage = 500;
// Label pairs collected before they are written.
constexpr size_t kPendingPairs = 1000;

// A file label assignment, a file label and a file mapping.
struct labelPair {
  int64_t messageID = 0;
  std::string slug;
};
struct srcLabel {
  int64_t id = 0;
  std::string name, slug, color;
  bool isSystem = false;
};
struct mappingRow {
  int64_t messageID = 0;
  std::string mailbox;
  // Absent when the file holds NULL; applyLabelsAndMappingsTx then stores 0 in the live database.
  std::optional<int64_t> uid;
  bool isCurrent = false;
};

Error wrapped(const Error& e, std::string_view context) { return e.wrap(context); }

// An absent time gives an empty string, so callers must test the optional themselves when the
// column should be NULL instead.
std::string time_text(const std::optional<Time>& t) { return t ? rfc3339_seconds(*t) : std::string(); }

// The Bind returned is only a view into `s`, so the optional must stay alive and unchanged until
// the statement has run.
filedb::Bind opt_text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return std::string_view(*s);
}

// Removes a file when it goes out of scope (errors ignored: there may be
// nothing to remove).
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Creates `dir` and its missing parents, each new folder owner-only.
Status create_private_dirs(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which means the current directory, so there is
  // nothing to create.
  if (dir.empty()) return ok();
  std::error_code ec;
  std::vector<std::filesystem::path> missing;
  // Walks upward and collects folders until one exists. With only /a present, /a/b/c gives
  // {/a/b/c, /a/b}, which the next loop takes in reverse so that each parent exists before its
  // child.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p, ec)) break;
    missing.push_back(p);
    // A root path is its own parent; without this stop the walk would not end if the root could
    // not be found.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A false result without an error code means the folder is already there, for instance because
    // "a/b/" and "a/b" were both collected. Only a set error code is a failure.
    if (!std::filesystem::create_directory(*it, ec) && ec) return fail(it->string() + ": " + ec.message());
    // The mode given at creation depends on the process umask, so it is set explicitly. Folders
    // that existed before the walk are not in the list and keep their mode.
    std::filesystem::permissions(*it, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    if (ec) return fail(it->string() + ": " + ec.message());
  }
  // Catches a `dir` that already exists as something else, such as a regular file: the walk then
  // stops at once and the loop creates nothing.
  if (!std::filesystem::is_directory(dir, ec)) return fail(dir.string() + ": not a directory");
  return ok();
}

// Writes the rows that identify the file. Import compares schema_version as text with its own
// kSchemaVersion, so both sides must keep producing it with std::to_string.
Status write_meta(FileDb& file, const std::string& email) {
  auto st = file.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
  if (!st) return fail(st.error());
  std::string exported = rfc3339_seconds(in_zone(system_clock()->now(), machine_zone()));
  std::string version = std::to_string(kSchemaVersion);
  // The rows hold views, so `exported` and `version` are named strings that live until the loop
  // has bound them.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"app", "mailquill-server"},
      {"schema_version", version},
      {"source_email", email},
      {"exported_at", exported},
  };
  for (const auto& [k, v] : rows) {
    if (auto s = st->run({k, v}); !s) return s;
  }
  return ok();
}

// One message of the live database with its flags (all false without a
// flags row).
struct liveMessage {
  int64_t id = 0;
  std::optional<std::string> messageID, threadID, inReplyTo, subject, fromAddress, fromName, toAddress, ccAddress,
      replyTo;
  std::optional<Time> date;
  std::optional<int64_t> size;
  std::optional<bool> hasAttachments;
  std::optional<std::string> bodyText, bodyHTML;
  std::optional<Time> internalDate;
  // In the order read, starred, answered, forwarded, draft, archived. The same order holds in the
  // SELECT, in scan_live and in the insert, so a change to one must be made in the others.
  std::optional<bool> flags[6];
};

// Scans by position: the order of the fields must match the column list of the SELECT in
// exportMessages.
Status scan_live(const db::Row& row, liveMessage& m) {
  return row.scan(m.id, m.messageID, m.threadID, m.inReplyTo, m.subject, m.fromAddress, m.fromName, m.toAddress,
                  m.ccAddress, m.replyTo, m.date, m.size, m.hasAttachments, m.bodyText, m.bodyHTML, m.internalDate,
                  m.flags[0], m.flags[1], m.flags[2], m.flags[3], m.flags[4], m.flags[5]);
}

// The file's flag columns are NOT NULL, so a missing flag, such as one from the LEFT JOIN without
// a match, is written as 0.
int64_t bit(const std::optional<bool>& b) { return b.value_or(false) ? 1 : 0; }

// Copies the account's messages with their flags and label pairs, a page of
// messages (and one query for their label links) at a time.
Status exportMessages(FileDb& file, const std::string& email, const std::map<int64_t, std::string>& slugs,
                      ExportStats& stats) {
  auto insert = file.prepare(
      "INSERT OR REPLACE INTO messages (id, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
      "to_address, cc_address, reply_to, date, size, has_attachments, body_text, body_html, internal_date, "
      "is_read, is_starred, is_answered, is_forwarded, is_draft, is_archived) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return fail(wrapped(insert.error(), "load messages"));
  // A message linked twice to the same label gives one row, since the file's unique (message_id,
  // label_slug) pair drops the second.
  auto pair = file.prepare("INSERT OR IGNORE INTO message_labels (message_id, label_slug) VALUES (?, ?)");
  if (!pair) return fail(pair.error());

  std::vector<labelPair> pending;
  // Writes the collected pairs within the file transaction that Export has opened, then empties
  // the list so that no pair is sent twice.
  auto flush = [&]() -> Status {
    for (const auto& p : pending) {
      if (auto s = pair->run({p.messageID, std::string_view(p.slug)}); !s) return s;
    }
    pending.clear();
    return ok();
  };

  auto pool = db::open_pool();
  if (!pool) return fail(wrapped(pool.error(), "load messages"));
  // Pages by id rather than by offset: each query starts after the last id seen, so the starting
  // value requires ids above 0. With 1200 messages the pages hold 500, 500 and 200, and the short
  // one ends the loop.
  int64_t after = 0;
  std::vector<liveMessage> page;
  for (;;) {
    auto rows = (*pool)->query(
        "SELECT m.id, m.message_id, m.thread_id, m.in_reply_to, m.subject, m.from_address, m.from_name, "
        "m.to_address, m.cc_address, m.reply_to, m.date, m.size, m.has_attachments, m.body_text, m.body_html, "
        "m.internal_date, f.is_read, f.is_starred, f.is_answered, f.is_forwarded, f.is_draft, f.is_archived "
        "FROM messages m LEFT JOIN message_flags f ON f.email = m.email AND f.message_id = m.id "
        "WHERE m.email = ? AND m.id > ? ORDER BY m.id LIMIT ?",
        {email, after, kExportPage});
    if (!rows) return fail(wrapped(rows.error(), "load messages"));
    // Reached for an account without messages, or when the count is an exact multiple of the page
    // size: 1000 messages take two full pages and then an empty one. It also ensures that front(),
    // back() and the IN list below have at least one message.
    if (rows->empty()) break;
    page.clear();
    // Because the page was cleared first, resize builds fresh messages and no field of the
    // previous page can carry over.
    page.resize(rows->size());
    for (size_t i = 0; i < rows->size(); ++i) {
      if (auto s = scan_live(rows->rows[i], page[i]); !s) return fail(wrapped(s.error(), "scan message"));
    }
    // The page now has its own copies, so the rows are dropped here rather than keeping every body
    // of the page in memory twice.
    rows->rows.clear();

    // The label links of the page's messages, in one query.
    std::string marks;
    // The email fills the first placeholder and the ids follow in page order. Three messages give
    // the marks "?,?,?" and four arguments.
    db::Args args{email};
    for (const auto& m : page) {
      marks += marks.empty() ? "?" : ",?";
      args.push_back(m.id);
    }
    auto links = (*pool)->query(
        "SELECT message_id, label_id FROM message_labels WHERE email = ? AND message_id IN (" + marks +
            ") ORDER BY message_id, id",
        args);
    // One query serves the whole page, so the error can only name the page's first message as a
    // hint to where it happened.
    if (!links)
      return fail(wrapped(links.error(), fmt::format("load labels for message {}", page.front().id)));
    // Groups label ids by message so that the write loop below finds them with one lookup.
    // Messages without labels have no entry.
    std::unordered_map<int64_t, std::vector<int64_t>> labelsOf;
    for (const auto& row : *links) {
      int64_t mid = 0, lid = 0;
      if (auto s = row.scan(mid, lid); !s)
        return fail(wrapped(s.error(), fmt::format("load labels for message {}", page.front().id)));
      labelsOf[mid].push_back(lid);
    }

    for (const auto& m : page) {
      // These strings must outlive the run() call below, which binds views of them.
      std::string date = time_text(m.date), internal = time_text(m.internalDate);
      auto s = insert->run({m.id, opt_text(m.messageID), opt_text(m.threadID), opt_text(m.inReplyTo),
                            opt_text(m.subject), opt_text(m.fromAddress), opt_text(m.fromName),
                            opt_text(m.toAddress), opt_text(m.ccAddress), opt_text(m.replyTo),
                            m.date ? filedb::Bind(std::string_view(date)) : filedb::Bind(nullptr),
                            m.size.value_or(0), bit(m.hasAttachments), opt_text(m.bodyText),
                            opt_text(m.bodyHTML),
                            m.internalDate ? filedb::Bind(std::string_view(internal)) : filedb::Bind(nullptr),
                            bit(m.flags[0]), bit(m.flags[1]), bit(m.flags[2]), bit(m.flags[3]), bit(m.flags[4]),
                            bit(m.flags[5])});
      if (!s) return fail(wrapped(s.error(), fmt::format("write message {}", m.id)));
      ++stats.Messages;
      if (auto it = labelsOf.find(m.id); it != labelsOf.end()) {
        for (int64_t lid : it->second) {
          // `slugs` holds the labels Export has already written to the file. A link to another
          // label id is dropped, so the file gets no pair whose slug lacks a label row.
          auto slug = slugs.find(lid);
          if (slug != slugs.end()) pending.push_back({m.id, slug->second});
        }
      }
      // Checked once per message, not per pair, so the list may pass the limit a little: 998
      // pending pairs and a message with five labels make 1003 before the flush.
      if (pending.size() >= kPendingPairs) {
        if (auto f = flush(); !f) return f;
      }
    }
    // The query orders by id, so the last message has the highest id and the next page starts
    // right after it.
    after = page.back().id;
    if (static_cast<int64_t>(page.size()) < kExportPage) break;
  }
  // Writes the remainder; without this call, pairs collected since the last full batch would be
  // missing from the file.
  return flush();
}

// Receives the mappings in batches through a callback and writes each with one reused statement. A
// missing uid stays NULL in the file. The counter goes up for each row received, including one
// that the unique (message_id, mailbox) pair ignores.
Status exportMappings(FileDb& file, const std::string& email, ExportStats& stats) {
  auto st = file.prepare(
      "INSERT OR IGNORE INTO message_mailboxes (message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?)");
  if (!st) return fail(wrapped(st.error(), "write mapping"));
  return accounts::GetMailboxMappings(email, [&](const std::vector<models::MailboxMapping>& batch) -> Status {
    for (const auto& m : batch) {
      auto s = st->run({m.MessageID, std::string_view(m.Mailbox),
                        m.UID ? filedb::Bind(*m.UID) : filedb::Bind(nullptr), int64_t(m.Current ? 1 : 0)});
      if (!s) return fail(wrapped(s.error(), "write mapping"));
      ++stats.Mappings;
    }
    return ok();
  });
}

// ---- Import ----------------------------------------------------------------

// One open transaction of the import with its five statements and the file
// messages handled in it. The statements are declared after the
// transaction, so they are closed before it.
struct txBatch {
  db::Tx tx;
  db::Stmt insertMessage, upsertFlags, updateBody, insertLabel, upsertMapping;
  // Counts inserted and skipped messages alike, because both write through this transaction;
  // Import commits when it reaches kImportBatch.
  int64_t count = 0;

  // Begins a transaction and prepares its statements. If one cannot be prepared, the half-filled
  // batch is destroyed and the error returned, so a caller gets either a complete batch or none.
  static Result<std::unique_ptr<txBatch>> open() {
    auto pool = db::open_pool();
    if (!pool) return fail(pool.error());
    auto tx = (*pool)->begin();
    if (!tx) return fail(tx.error());
    auto b = std::make_unique<txBatch>();
    // The transaction has to be in the batch before the loop below, which prepares the statements
    // from b->tx.
    b->tx = std::move(*tx);
    const std::pair<db::Stmt*, const char*> stmts[] = {
        {&b->insertMessage,
         "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
         "to_address, cc_address, bcc_address, reply_to, date, size, internal_date) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?)"},
        {&b->upsertFlags,
         "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
         "is_archived) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE is_read = VALUES(is_read), "
         "is_starred = VALUES(is_starred), is_answered = VALUES(is_answered), "
         "is_forwarded = VALUES(is_forwarded), is_draft = VALUES(is_draft), is_archived = VALUES(is_archived)"},
        {&b->updateBody,
         "UPDATE messages SET body_text = ?, body_html = ?, has_attachments = ? WHERE email = ? AND id = ?"},
        {&b->insertLabel, "INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)"},
        // A new mapping takes the file's current flag; an existing one takes
        // the file's uid and keeps its own flag, so a message stays current
        // in at most one folder.
        {&b->upsertMapping,
         "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, ?) "
         "ON DUPLICATE KEY UPDATE uid = VALUES(uid)"},
    };
    for (const auto& [out, sql] : stmts) {
      auto st = b->tx.prepare(sql);
      if (!st) return fail(st.error());
      *out = std::move(*st);
    }
    return b;
  }

  // Replaces the statements with empty ones before committing, keeping the same order as
  // destruction. The batch cannot be used afterwards; Import opens a new one to go on.
  Status commit() {
    insertMessage = {};
    upsertFlags = {};
    updateBody = {};
    insertLabel = {};
    upsertMapping = {};
    return tx.commit();
  }
};

// One message of the file.
struct fileMessage {
  int64_t id = 0;
  std::optional<std::string> messageID, threadID, inReplyTo, subject, fromAddress, fromName, toAddress, ccAddress,
      replyTo, date;
  int64_t size = 0;
  int64_t hasAttachments = 0;
  std::optional<std::string> bodyText, bodyHTML, internalDate;
  int64_t flags[6] = {};
};

// Reads by position, matching the SELECT in Import: 0 is the id, 1 to 10 are texts, 11 and 12
// integers, 13 to 15 texts, 16 to 21 flags. A NULL or non-integer value in an integer column is an
// error, while a NULL text becomes nullopt. Each field is assigned on success, so one fileMessage
// can be reused for row after row.
Status scan_file_message(const FileStmt& st, fileMessage& m) {
  auto integer = [&](int col, int64_t& out) -> Status {
    auto v = st.integer(col);
    if (!v) return fail(v.error());
    out = *v;
    return ok();
  };
  if (auto s = integer(0, m.id); !s) return s;
  std::optional<std::string>* texts[] = {&m.messageID, &m.threadID,  &m.inReplyTo, &m.subject, &m.fromAddress,
                                         &m.fromName,  &m.toAddress, &m.ccAddress, &m.replyTo, &m.date};
  for (int i = 0; i < 10; ++i) *texts[i] = st.text(1 + i);
  if (auto s = integer(11, m.size); !s) return s;
  if (auto s = integer(12, m.hasAttachments); !s) return s;
  m.bodyText = st.text(13);
  m.bodyHTML = st.text(14);
  m.internalDate = st.text(15);
  for (int i = 0; i < 6; ++i) {
    if (auto s = integer(16 + i, m.flags[i]); !s) return s;
  }
  return ok();
}

// Returns a reference into `s` or to a static empty string, so nothing is copied and the absent
// case does not refer to a temporary.
const std::string& or_empty(const std::optional<std::string>& s) {
  static const std::string empty;
  return s ? *s : empty;
}

// Unlike opt_text on the export side, this also turns an empty text into NULL. It does not shorten
// the value, which is what `fitted` is for.
db::Value null_or_text(const std::optional<std::string>& s) {
  if (!s || s->empty()) return nullptr;
  return *s;
}

// Empty and absent texts as NULL; others cut to their column as ingestion
// cuts them.
db::Value fitted(const std::optional<std::string>& s, const db::VarcharColumn& column) {
  if (!s || s->empty()) return nullptr;
  return db::FitVarchar(*s, column);
}

// A text that is not RFC 3339 counts as absent: a date of "yesterday" is stored as NULL and does
// not stop the import.
std::optional<Time> parsed_time(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  auto t = parse_rfc3339(*s);
  if (!t) return std::nullopt;
  return *t;
}

// Attaches the file's labels and folders to a live message, whether just inserted or already
// there. A null pointer means the file has none for this message. Because the label insert ignores
// duplicates and the mapping is an upsert, applying the same rows again adds nothing new.
Status applyLabelsAndMappingsTx(txBatch& b, const std::string& target, int64_t messageID,
                                const std::vector<std::string>* slugs,
                                const std::unordered_map<std::string, int64_t>& labelIDs,
                                const std::vector<mappingRow>* mappings) {
  if (slugs) {
    for (const auto& slug : *slugs) {
      auto id = labelIDs.find(slug);
      // A slug that appears in message_labels but not in the file's labels table has no target id
      // and is passed over without an error.
      if (id == labelIDs.end()) continue;
      if (auto r = b.insertLabel.exec({target, messageID, id->second}); !r)
        return fail(wrapped(r.error(), "insert label " + slug));
    }
  }
  if (mappings) {
    for (const auto& m : *mappings) {
      if (auto r = b.upsertMapping.exec({target, messageID, m.mailbox, m.uid.value_or(0), m.isCurrent}); !r)
        return fail(wrapped(r.error(), "insert mapping " + m.mailbox));
    }
  }
  return ok();
}

// Reads the labels in id order. NULL texts become empty strings and a NULL is_system counts as
// false, but an id that is not an integer fails the read.
Result<std::vector<srcLabel>> read_file_labels(FileDb& file) {
  // Checked before the SELECT so that a view or virtual table of this name in the file is refused
  // instead of queried.
  if (auto s = file.require_table("labels"); !s) return fail(s.error());
  auto st = file.prepare("SELECT id, name, slug, color, is_system FROM labels ORDER BY id");
  if (!st) return fail(st.error());
  std::vector<srcLabel> out;
  for (;;) {
    auto row = st->next();
    if (!row) return fail(row.error());
    if (!*row) break;
    srcLabel l;
    auto id = st->integer(0);
    if (!id) return fail(id.error());
    l.id = *id;
    l.name = st->text(1).value_or("");
    l.slug = st->text(2).value_or("");
    l.color = st->text(3).value_or("");
    auto sys = st->opt_integer(4);
    if (!sys) return fail(sys.error());
    l.isSystem = sys->value_or(0) != 0;
    out.push_back(std::move(l));
  }
  return out;
}

// Loads the pairs whole, keyed by the file's message id, so that Import needs one map lookup per
// message and no further query on the file.
Result<std::unordered_map<int64_t, std::vector<std::string>>> read_file_label_pairs(FileDb& file) {
  if (auto s = file.require_table("message_labels"); !s) return fail(s.error());
  auto st = file.prepare("SELECT message_id, label_slug FROM message_labels");
  if (!st) return fail(st.error());
  std::unordered_map<int64_t, std::vector<std::string>> out;
  for (;;) {
    auto row = st->next();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = st->integer(0);
    if (!id) return fail(id.error());
    out[*id].push_back(st->text(1).value_or(""));
  }
  return out;
}

// Groups the mappings by the file's message id. `rows` is added to, not set, so the caller must
// start it at 0; it also counts mappings whose message is not in the file.
Result<std::unordered_map<int64_t, std::vector<mappingRow>>> read_file_mappings(FileDb& file, int64_t& rows) {
  if (auto s = file.require_table("message_mailboxes"); !s) return fail(s.error());
  auto st = file.prepare("SELECT message_id, mailbox, uid, is_current FROM message_mailboxes");
  if (!st) return fail(st.error());
  std::unordered_map<int64_t, std::vector<mappingRow>> out;
  for (;;) {
    auto row = st->next();
    if (!row) return fail(row.error());
    if (!*row) break;
    mappingRow m;
    auto id = st->integer(0);
    if (!id) return fail(id.error());
    m.messageID = *id;
    m.mailbox = st->text(1).value_or("");
    auto uid = st->opt_integer(2);
    if (!uid) return fail(uid.error());
    m.uid = *uid;
    auto cur = st->integer(3);
    if (!cur) return fail(cur.error());
    m.isCurrent = *cur != 0;
    out[m.messageID].push_back(std::move(m));
    ++rows;
  }
  return out;
}

// "open export file: ..." unless `path` exists.
Status require_export_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(st)) return ok();
  // A missing path may be reported without an error code; the standard text is supplied then, so
  // the message always gives a reason.
  std::string why = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
  return fail(Error("stat " + path.string() + ": " + why, ErrorKind::NotFound).wrap("open export file"));
}

// A key without a row is a NotFound error, whereas a row with a NULL or empty value succeeds with
// an empty string.
Result<std::string> read_meta_value(FileDb& file, const std::string& key) {
  if (auto s = file.require_table("meta"); !s) return fail(s.error());
  auto st = file.prepare("SELECT value FROM meta WHERE key = ?");
  if (!st) return fail(st.error());
  if (auto s = st->bind({std::string_view(key)}); !s) return fail(s.error());
  auto row = st->next();
  if (!row) return fail(row.error());
  if (!*row) return fail("meta key " + text::quote(key) + " not found", ErrorKind::NotFound);
  return st->text(0).value_or("");
}

}  // namespace mailexport_detail

using namespace mailexport_detail;

void to_json(json::Value& j, const ExportStats& s) {
  j = json::Value::object();
  j["Messages"] = s.Messages;
  j["Labels"] = s.Labels;
  j["Mappings"] = s.Mappings;
}

void to_json(json::Value& j, const ImportStats& s) {
  j = json::Value::object();
  j["Labels"] = s.Labels;
  j["Messages"] = s.Messages;
  j["LabelMap"] = s.LabelMap;
  j["Mappings"] = s.Mappings;
  j["Skipped"] = s.Skipped;
}

std::string SanitizeFilename(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '@': out += "-at-"; break;
      case '.':
      case '/':
      case ':': out += '-'; break;
      default: out += c;
    }
  }
  return out;
}

// Hashes the file in blocks of 64 KiB, so memory use does not depend on its size, and returns 64
// lowercase hex digits.
Result<std::string> sha256File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path.string() + ": cannot read");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: init failed");
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and puts the stream in a failed state, but gcount still
    // tells how much arrived. A file of 150000 bytes is hashed as 65536, 65536 and 18928 bytes,
    // and only then does the loop end.
    std::streamsize n = in.gcount();
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1)
      return fail("sha256: update failed");
  }
  // Reaching the end also ends the loop, so only bad() tells a real read error from a normal
  // finish.
  if (in.bad()) return fail("read " + path.string() + ": I/O error");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return fail("sha256: final failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first: 0xAF gives 'a' and then 'f'.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Until the rename, only the temporary file is written, so a failure before that leaves an earlier
// export at `destination` as it was.
Result<std::pair<ExportStats, std::string>> Export(const std::string& email,
                                                   const std::filesystem::path& destination) {
  if (auto s = create_private_dirs(destination.parent_path()); !s) return wrap(s.error(), "create export dir");

  std::filesystem::path work = destination;
  // Appends to the full name, so "box.db" is built as "box.db.tmp" in the same folder, which keeps
  // the rename within one directory.
  work += ".tmp";
  // Declared outside the block that holds the connection, so on an early return the connection is
  // destroyed first and the partial file removed after it. Once the rename has succeeded there is
  // nothing left at this path.
  RemoveOnExit cleanup{work};
  {
    std::error_code ec;
    // Clears what an interrupted export may have left. The schema uses IF NOT EXISTS, so old
    // tables with their rows would otherwise be accepted as they are.
    std::filesystem::remove(work, ec);
  }

  ExportStats stats;
  {
    // Created owner-only before SQLite opens it: SQLite keeps the mode of
    // an existing file.
    if (auto s = files::create_private(work); !s) return wrap(s.error(), "open sqlite");
    auto file = FileDb::open_for_write(work);
    if (!file) return wrap(file.error(), "open sqlite");
    if (auto s = file->exec(kFileSchema); !s) return wrap(s.error(), "create sqlite schema");
    // One transaction for the whole file: pages are written once at the end.
    if (auto s = file->exec("BEGIN"); !s) return wrap(s.error(), "create sqlite schema");
    if (auto s = write_meta(*file, email); !s) return wrap(s.error(), "write meta");

    auto labels = accounts::GetLabels(email);
    if (!labels) return wrap(labels.error(), "load labels");
    // A plain INSERT: two labels with the same slug break UNIQUE(slug) and fail the export, since
    // a slug must name exactly one label in the file.
    auto insertLabel = file->prepare(
        "INSERT INTO labels (id, name, slug, color, is_system, is_hidden, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!insertLabel) return wrap(insertLabel.error(), "load labels");
    // From live label id to slug, for exportMessages, which reads links by id but writes them by
    // slug.
    std::map<int64_t, std::string> slugs;
    for (const auto& l : *labels) {
      auto s = insertLabel->run({l.ID, std::string_view(l.Name), std::string_view(l.Slug),
                                 std::string_view(l.Color), int64_t(l.IsSystem ? 1 : 0),
                                 int64_t(l.IsHidden ? 1 : 0), int64_t(l.SortOrder)});
      if (!s) return wrap(s.error(), "write label " + l.Slug);
      ++stats.Labels;
      slugs[l.ID] = l.Slug;
    }
    // Still in scope when the connection is closed below, so it is released here; SQLite does not
    // fully close a connection that has unfinalized statements.
    insertLabel = FileStmt();

    if (auto s = exportMessages(*file, email, slugs, stats); !s) return fail(s.error());
    if (auto s = exportMappings(*file, email, stats); !s) return wrap(s.error(), "export mailbox mappings");

    if (auto s = file->exec("COMMIT"); !s) return wrap(s.error(), "close sqlite");
    // Closed explicitly, not left to the destructor, so that an error is reported and the file is
    // finished before it is renamed and hashed.
    if (auto s = file->close(); !s) return wrap(s.error(), "close sqlite");
  }

  std::error_code ec;
  std::filesystem::rename(work, destination, ec);
  if (ec) return fail(Error(ec.message()).wrap("finalize export file"));

  // Taken from the file at its final place after closing and renaming, so the digest covers the
  // bytes a reader will find there.
  auto digest = sha256File(destination);
  if (!digest) {
    // A file whose digest cannot be given is no finished export.
    std::filesystem::remove(destination, ec);
    return fail(digest.error());
  }
  return std::pair{stats, *digest};
}

Result<std::string> ReadMeta(const std::filesystem::path& path, const std::string& key) {
  if (auto s = require_export_file(path); !s) return fail(s.error());
  auto file = FileDb::open_untrusted(path, kMaxFileValueBytes);
  if (!file) return fail(file.error());
  // The value is copied into its own string, so it stays valid after the connection is closed.
  auto v = read_meta_value(*file, key);
  (void)file->close();
  return v;
}

// Commits batch by batch, so a failure partway keeps the labels and the batches already committed.
// A later run finds those messages again by Message-ID or by sender, subject and date, and counts
// them as skipped.
Result<ImportStats> Import(const std::filesystem::path& path, const std::string& target, const ProgressFn& progress) {
  if (auto s = require_export_file(path); !s) return fail(s.error());
  auto opened = FileDb::open_untrusted(path, kMaxFileValueBytes);
  if (!opened) return wrap(opened.error(), "open sqlite");
  FileDb& file = *opened;

  // Comes before the first write to the target, so a file of another kind or version changes
  // nothing there.
  auto version = read_meta_value(file, "schema_version");
  if (!version) return wrap(version.error(), "missing schema_version — not a MailQuill export file");
  if (*version != std::to_string(kSchemaVersion))
    return fail(fmt::format("unsupported export schema version {} (want {})", text::quote(*version), kSchemaVersion),
                ErrorKind::Invalid);

  if (auto s = accounts::EnsureSystemLabels(target); !s) return wrap(s.error(), "ensure system labels");

  ImportStats stats;
  auto labels = read_file_labels(file);
  if (!labels) return wrap(labels.error(), "read labels");
  std::unordered_map<std::string, int64_t> labelIDs;
  for (const auto& l : *labels) {
    if (auto s = mail::EnsureMailboxLabel(target, l.name, l.slug, ""); !s)
      return wrap(s.error(), "ensure label " + l.slug);
    // The file's own label id means nothing in the target, so the id is looked up by slug: a label
    // "work" with id 12 in the file and 57 in the target is linked as 57.
    auto got = accounts::GetLabelBySlug(target, l.slug);
    if (!got) return wrap(got.error(), "resolve label " + l.slug + " after ensure");
    // A successful lookup can still come back without a label, which is told apart from a database
    // error here and must be checked before the dereference below.
    if (!*got) return fail(Error("no such label").wrap("resolve label " + l.slug + " after ensure"));
    labelIDs[l.slug] = (*got)->ID;
    ++stats.Labels;
  }

  auto pairs = read_file_label_pairs(file);
  if (!pairs) return wrap(pairs.error(), "read message_labels");
  int64_t mappingRows = 0;
  auto mappings = read_file_mappings(file, mappingRows);
  if (!mappings) return wrap(mappings.error(), "read message_mailboxes");

  if (auto s = file.require_table("messages"); !s) return wrap(s.error(), "read messages");
  int64_t total = 0;
  // The total serves progress reports only, so a failed count leaves it at 0 and the import goes
  // on.
  if (auto count = file.prepare("SELECT COUNT(*) FROM messages"); count) {
    if (auto row = count->next(); row && *row) total = count->integer(0).value_or(0);
  }

  // Message-ID to live id for the whole target account, loaded once so that matching by Message-ID
  // needs no query per message.
  std::unordered_map<std::string, int64_t> known;
  {
    auto pool = db::open_pool();
    if (!pool) return wrap(pool.error(), "preload existing message ids");
    auto s = (*pool)->each("SELECT message_id, id FROM messages WHERE email = ? AND message_id IS NOT NULL",
                           {target}, [&](const db::Row& row) -> Status {
                             std::string mid;
                             int64_t id = 0;
                             if (auto s = row.scan(mid, id); !s) return s;
                             // When several live messages share a Message-ID, emplace keeps the
                             // first one read.
                             known.emplace(std::move(mid), id);
                             return ok();
                           });
    if (!s) return wrap(s.error(), "preload existing message ids");
  }

  auto read = file.prepare(
      "SELECT id, message_id, thread_id, in_reply_to, subject, from_address, from_name, to_address, cc_address, "
      "reply_to, date, size, has_attachments, body_text, body_html, internal_date, is_read, is_starred, "
      "is_answered, is_forwarded, is_draft, is_archived FROM messages ORDER BY id");
  if (!read) return wrap(read.error(), "read messages");
  auto batch = txBatch::open();
  if (!batch) return wrap(batch.error(), "begin seed transaction");

  int64_t n = 0;
  fileMessage m;
  for (;;) {
    auto row = read->next();
    if (!row) return fail(row.error());
    if (!*row) break;
    ++n;
    if (auto s = scan_file_message(*read, m); !s) return wrap(s.error(), "scan message");

    // Points into `pairs`, or is null when the message has no labels; the map is not changed
    // during the loop, so the pointer stays valid.
    const auto* slugs = [&]() -> const std::vector<std::string>* {
      auto it = pairs->find(m.id);
      return it == pairs->end() ? nullptr : &it->second;
    }();
    const auto* maps = [&]() -> const std::vector<mappingRow>* {
      auto it = mappings->find(m.id);
      return it == mappings->end() ? nullptr : &it->second;
    }();

    // An existing message: by Message-ID (cut as it was stored), else by
    // sender, subject and date.
    int64_t existing = 0;
    std::string key;
    if (m.messageID && !m.messageID->empty()) {
      key = db::FitVarcharQuiet(*m.messageID, db::kMessagesMessageID);
      if (auto it = known.find(key); it != known.end()) existing = it->second;
    }
    // Tried when the Message-ID is missing or unknown. Sender, subject and a readable date must
    // all be present, since messages that merely lack these fields would otherwise look alike. The
    // lookup runs in the batch's transaction, so it can also see messages inserted there but not
    // yet committed.
    if (existing == 0 && !or_empty(m.subject).empty() && !or_empty(m.fromAddress).empty()) {
      if (auto date = parsed_time(m.date)) {
        auto found = mail::GetMessageByDedupKey((*batch)->tx, target, *m.fromAddress, *m.subject, *date);
        if (found) existing = *found;
      }
    }

    // Taken anew for each message, because `batch` is replaced after a commit and an older
    // reference would dangle.
    txBatch& b = **batch;
    if (existing != 0) {
      // The existing message keeps its flags, bodies and headers; only labels and mappings from
      // the file are merged into it.
      ++stats.Skipped;
      if (auto s = applyLabelsAndMappingsTx(b, target, existing, slugs, labelIDs, maps); !s) return fail(s.error());
    } else {
      // Inserts the headers first, as flags, bodies, labels and mappings need the new live id. The
      // three statements that follow run in the same transaction, so they are committed together
      // with this row.
      auto ins = b.insertMessage.exec(
          {target, fitted(m.messageID, db::kMessagesMessageID), fitted(m.threadID, db::kMessagesThreadID),
           fitted(m.inReplyTo, db::kMessagesInReplyTo), null_or_text(m.subject),
           fitted(m.fromAddress, db::kMessagesFromAddress), fitted(m.fromName, db::kMessagesFromName),
           null_or_text(m.toAddress), null_or_text(m.ccAddress), fitted(m.replyTo, db::kMessagesReplyTo),
           parsed_time(m.date), m.size, parsed_time(m.internalDate)});
      if (!ins) return wrap(ins.error(), fmt::format("insert message (src {})", m.id));
      int64_t id = ins->last_insert_id;
      if (id <= 0) return fail(Error("no id returned").wrap(fmt::format("message id (src {})", m.id)));
      // Makes a later message in the file with the same Message-ID count as existing, so it adds
      // its labels and mappings to this row instead of a second copy.
      if (!key.empty()) known[key] = id;
      auto flags = b.upsertFlags.exec({target, id, m.flags[0] != 0, m.flags[1] != 0, m.flags[2] != 0,
                                       m.flags[3] != 0, m.flags[4] != 0, m.flags[5] != 0});
      if (!flags) return wrap(flags.error(), fmt::format("insert flags (src {})", m.id));
      // Unlike the header texts, an empty body stays an empty string; only a NULL in the file
      // becomes NULL here.
      auto body = b.updateBody.exec({m.bodyText ? db::Value(*m.bodyText) : db::Value(nullptr),
                                     m.bodyHTML ? db::Value(*m.bodyHTML) : db::Value(nullptr),
                                     m.hasAttachments != 0, target, id});
      if (!body) return wrap(body.error(), fmt::format("update body (src {})", m.id));
      if (auto s = applyLabelsAndMappingsTx(b, target, id, slugs, labelIDs, maps); !s) return fail(s.error());
      ++stats.Messages;
    }
    ++b.count;

    // Counts skipped messages too and reports at full multiples of kImportBatch only, so a shorter
    // remainder at the end brings no call.
    if (progress && n % kImportBatch == 0) progress(n, total);
    if (b.count >= kImportBatch) {
      if (auto s = b.commit(); !s) return wrap(s.error(), "commit batch");
      // The committed batch has no statements left, so it is replaced by a new one before the next
      // message; `b` must not be used after this assignment.
      batch = txBatch::open();
      if (!batch) return wrap(batch.error(), "reopen batch");
    }
  }
  // Commits the remainder. When the number of messages is an exact multiple of kImportBatch, or
  // zero, this transaction is empty.
  if (auto s = (*batch)->commit(); !s) return wrap(s.error(), "final commit");

  // The number of mapping rows read from the file, not of rows inserted or changed in the target.
  stats.Mappings = mappingRows;
  // Counts messages that have label rows, not the rows themselves: three pairs for the messages 4,
  // 4 and 9 give 2.
  stats.LabelMap = static_cast<int64_t>(pairs->size());
  return stats;
}

}  // namespace mq::mailexport
