// Named one-time migrations: rewrites of stored data that the idempotent
// schema statements cannot express, run once per database.
//
// A completed migration leaves a row with its name in schema_migrations; a
// migration whose work fails leaves none and runs again, from the start, at
// the next start-up, so every work below is safe to repeat. The runner never
// fails and never stops the start-up: it logs instead.
//
// Every function works on the process-wide pool (db::current(), taken at the
// call) unless it takes a pool. Two processes sharing one SQLite file may run
// the same migration at once: both do the work, the second record insert
// fails on the primary key and is only logged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/db.h"

namespace mq::db {

// Runs `work` unless a row named `name` exists in schema_migrations, then
// records it. Creates schema_migrations first when missing (MariaDB/MySQL:
// with the usual table options). Log lines: "[db] create schema_migrations
// table: %v", "[db] check migration %s: %v", "[db] migration %s failed (will
// retry on next startup): %v", "[db] record migration %s: %v" and, on
// success, "[db] one-time migration %s applied". A done migration logs
// nothing. Without a pool it does nothing.
void RunOneTimeMigration(std::string_view name, const std::function<Status()>& work);
// The same on a given pool; `sqlite` says which dialect it speaks.
void RunOneTimeMigrationOn(Pool& pool, bool sqlite, std::string_view name, const std::function<Status()>& work);

// ---- "backfill_message_mailboxes_is_current" ----------------------------

// Replays every done move job of imap_outbox (move_to_trash / _archive /
// _junk / _inbox, in id order, then list order) onto the current marks of
// message_mailboxes: each move demotes the message's other current mappings
// and promotes the mapping in the fixed target name ("Trash", "Archive",
// "Junk", "INBOX"); the last move of a message wins. A job whose
// message_ids is not a JSON array of integers is skipped. Logs "[db]
// is_current backfill: replayed %d message-moves, %d demotions, %d
// promotions" when it found or changed anything. Errors: "query outbox: …",
// "scan outbox job: …", "replay demote for msg %d: …", "replay promote for
// msg %d: …"; the moves replayed before a failed update stay.
Status BackfillIsCurrent();

// ---- chat re-renders ("backfill_chat_attachment_html",
// "backfill_chat_attachment_img_dims", "backfill_chat_body_html") ------------

// What the attachment re-render learns of one chat attachment.
struct ChatAttachmentRerenderInfo {
  bool IsImage = false;  // content type begins with "image/" (case-sensitive)
  std::string Filename;
  int64_t Size = 0;    // bytes
  int64_t Width = 0;   // pixels; 0 when not recorded
  int64_t Height = 0;
  friend bool operator==(const ChatAttachmentRerenderInfo&, const ChatAttachmentRerenderInfo&) = default;
};

// Attachment id to its information, or nothing (unknown id, failed read).
using ChatAttachmentLookup = std::function<std::optional<ChatAttachmentRerenderInfo>(int64_t id)>;
// Markdown source and lookup to the message's HTML.
using ChatAttachmentRenderer = std::function<std::string(const std::string& md, const ChatAttachmentLookup&)>;
// Markdown source to the message's HTML.
using ChatBodyRenderer = std::function<std::string(const std::string& md)>;

// The record of a chat attachment as the re-render sees it.
ChatAttachmentRerenderInfo MakeChatAttachmentRerenderInfo(std::string_view contentType, std::string filename,
                                                          int64_t size, int64_t width, int64_t height);

// The lookup over a reader of chat attachments (the chat area's
// GetChatAttachment): a failed read and a missing row both answer nothing.
ChatAttachmentLookup MakeChatAttachmentLookup(
    std::function<Result<std::optional<ChatAttachmentRerenderInfo>>(int64_t id)> read);

// Re-renders every live chat message whose source holds "[attachment:" (all
// read into memory first, in id order) and writes each body_html with its own
// statement. Logs "[db] chat attachment HTML backfill: re-rendered %d
// messages" when it updated any. Errors: "query chat messages: …", "scan chat
// message: …", "update message %d: …" (messages updated before it stay).
Status BackfillChatAttachmentHTML(const ChatAttachmentRenderer& render, const ChatAttachmentLookup& lookup);

// Re-renders every live chat message in pages of 500 by id, one transaction
// with one prepared update per page. Logs "[db] chat body_html backfill:
// re-rendered %d messages" when it rewrote any. Errors: "query chat
// messages: …", "scan chat message: …", "begin chunk tx: …", "prepare
// update: …", "update message %d: …", "commit chunk: …"; a failed page is
// rolled back, earlier pages stay committed.
Status BackfillChatBodyHTML(const ChatBodyRenderer& render);

// ---- "normalize_calendar_colors" ------------------------------------------

// The default calendar colour, also the column default of calendars.color.
inline constexpr const char* kDefaultCalendarColor = "#03a9f4";
// "#" and exactly six hexadecimal digits, either case, nothing around them.
bool IsValidCalendarColor(std::string_view color);

// Sets every calendar colour that is not valid to the default ("[db]
// normalized invalid calendar color for calendar %d (was %q)"), then every
// non-empty colour override that is not valid ("[db] normalized invalid
// color override for calendar %d user %s (was %q)"). The first read or
// update error ends the work and is returned (a calendars error skips the
// overrides); rows corrected before it stay corrected.
Status NormalizeCalendarColors();

// ---- SQLite per-label counters ----------------------------------------------

// On an SQLite pool whose link rows carry their copies (the mail layout): in
// one write transaction, creates message_label_counts and its triggers
// (kSQLiteLabelCounts, each only when missing) and fills the counters from
// the link rows, replacing any it held, so no write falls between the count
// and the triggers. Safe to repeat. ensureSQLiteMailLayout runs it when any
// of those objects is missing. Returns the number of link rows counted.
// Errors: "begin: …", "create counters: …", "fill counters: …", "commit: …"
// (nothing stays).
Result<int64_t> CreateLabelCounts(Pool& pool);

// ---- MariaDB/MySQL user-data times -----------------------------------------

// The migration that turns the MariaDB/MySQL columns holding times from mail,
// calendars and people into DATETIME (TIMESTAMP holds only 1970–2038).
inline constexpr std::string_view kUserTimesDatetimeMigration = "mysql_user_times_datetime";

// One column the migration converts, with the definition it gets.
struct UserTimeColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;  // e.g. "DATETIME NULL"
};
// The converted columns (the same types as the MariaDB schema text).
extern const UserTimeColumn kUserTimeColumns[9];

// On a MariaDB/MySQL pool: every listed column still declared TIMESTAMP
// (with its fractional precision kept) is changed to its DATETIME
// definition, one ALTER TABLE per table; columns already DATETIME and tables
// that do not exist are left alone, so a repeat changes nothing. Values read
// back unchanged: the session zone that the driver exchanges times in is the
// zone the conversion uses. Errors: "column types: …", "alter <table>: …"
// (tables altered before it stay altered).
Status ConvertUserTimesToDatetime(Pool& pool);

// ---- MariaDB/MySQL chat bodies ----------------------------------------------

// The migration that widens the chat message bodies to MEDIUMTEXT on
// MariaDB/MySQL (TEXT holds only 65,535 bytes; long messages and bot drafts
// need more).
inline constexpr std::string_view kChatBodiesMediumtextMigration = "mysql_chat_bodies_mediumtext";

// On a MariaDB/MySQL pool: chat_messages.body_md becomes MEDIUMTEXT NOT NULL
// and body_html MEDIUMTEXT NULL when either is still a smaller text type, in
// one ALTER TABLE; wider columns and a missing table are left alone, so a
// repeat changes nothing. Errors: "column types: …", "alter chat_messages: …".
Status WidenChatBodies(Pool& pool);

}  // namespace mq::db
