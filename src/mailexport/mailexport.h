// The portable mailbox file: one account's labels, messages (with bodies and
// flags), label assignments and IMAP folder mappings in an SQLite database
// of its own that any SQLite tool can open.
//
// The file is always reached through a plain SQLite connection of its own,
// in SQLite's dialect; the live database through the process-wide pool
// (db::current(), taken at every call), in the MySQL dialect.
//
// A file handed to Import or ReadMeta is outside input. It is opened
// read-only by its file name (never as a URI, so "?", "#" and "%" in a path
// are plain characters), in defensive mode, with the schema untrusted, no
// extension loading and query-only; only plain tables of the expected names
// are read, so a view or trigger in the file never runs; a value is at most
// kMaxFileValueBytes; a non-integer where an integer belongs fails the row.
//
// Threads: the functions share no state; several may run at once on
// different files. Two exports to one destination at once are not supported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/result.h"

namespace mq::mailexport {

// The file's format version ("schema_version" of its meta table).
inline constexpr int kSchemaVersion = 1;
// File messages committed per live transaction by Import.
inline constexpr int64_t kImportBatch = 500;
// The largest single value (a body, say) read from an imported file.
inline constexpr int kMaxFileValueBytes = 64 << 20;

// Rows written to the file.
struct ExportStats {
  int64_t Messages = 0;
  int64_t Labels = 0;
  int64_t Mappings = 0;
  friend bool operator==(const ExportStats&, const ExportStats&) = default;
};

// What an import did: Labels (file labels, each ensured in the account),
// Messages (inserted), LabelMap (file messages with at least one label row),
// Mappings (mapping rows in the file), Skipped (file messages the account
// already held).
struct ImportStats {
  int64_t Labels = 0;
  int64_t Messages = 0;
  int64_t LabelMap = 0;
  int64_t Mappings = 0;
  int64_t Skipped = 0;
  friend bool operator==(const ImportStats&, const ImportStats&) = default;
};

// JSON keys exactly the field names, in field order.
void to_json(json::Value& j, const ExportStats& s);
void to_json(json::Value& j, const ImportStats& s);

// Called with (file messages processed so far, messages in the file) after
// every kImportBatch-th message.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// Writes the account's mailbox to `destination`, creating its folder (and
// missing parents) owner-only (0700). The file is built as destination +
// ".tmp" (owner-only, 0600) and renamed over `destination` when complete; on
// every return the work file is gone, and after a failure no file is left
// under either name. Returns the row counts and the file's SHA-256 as 64
// lower-case hex digits.
// Errors: "create export dir: ...", "open sqlite: ...", "create sqlite
// schema: ...", "write meta: ...", "load labels: ...", "write label <slug>:
// ...", "load messages: ...", "scan message: ...", "write message <id>: ...",
// "load labels for message <id>: ...", "export mailbox mappings: write
// mapping: ...", "close sqlite: ...", "finalize export file: ...", and a
// failed read of the finished file.
Result<std::pair<ExportStats, std::string>> Export(const std::string& email,
                                                   const std::filesystem::path& destination);

// Merges the file into the existing account `target`: labels by slug (an
// account label of the slug is kept as it is), messages not already held
// (same Message-ID, or for one without: same sender, subject and date),
// flags, bodies, label assignments and folder mappings. A new mapping takes
// the file's current flag; an existing one takes the file's uid and keeps
// its own flag. Messages are committed in batches of kImportBatch; a failure
// rolls back the open batch only, and running the import again skips what
// was committed. `progress` may be empty.
// Errors: "open export file: ...", "open sqlite: ...", "missing
// schema_version — not a MailQuill export file: ...", "unsupported export
// schema version "<v>" (want 1)", "ensure system labels: ...", "ensure label
// <slug>: ...", "resolve label <slug> after ensure: ...", "read labels: ...",
// "read message_labels: ...", "read message_mailboxes: ...", "preload
// existing message ids: ...", "read messages: ...", "begin seed transaction:
// ...", "scan message: ...", "insert message (src <id>): ...", "message id
// (src <id>): ...", "insert flags (src <id>): ...", "update body (src <id>):
// ...", "insert label <slug>: ...", "insert mapping <mailbox>: ...", "commit
// batch: ...", "reopen batch: ...", "final commit: ...".
Result<ImportStats> Import(const std::filesystem::path& path, const std::string& target, const ProgressFn& progress);

// The value of the file's meta row `key`. Errors: "open export file: ..."
// when the file is missing; "meta key "<key>" not found"; otherwise the
// database's own error (not an SQLite file, no meta table).
Result<std::string> ReadMeta(const std::filesystem::path& path, const std::string& key);

// One pass, left to right: "@" becomes "-at-"; ".", "/" and ":" become "-";
// every other character stays.
std::string SanitizeFilename(std::string_view text);

// The SHA-256 of a file's bytes as 64 lower-case hex digits.
Result<std::string> sha256File(const std::filesystem::path& path);

}  // namespace mq::mailexport
