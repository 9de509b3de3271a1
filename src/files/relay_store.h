// The sheet command log: every command an editor's page relays for a sheet,
// numbered 1, 2, 3, ... per sheet in the order the server received them.
// Open editors catch up from it; the saved workbook stays the durable copy,
// so rows are never removed (not when commands grow old, nor when the file
// is deleted).
//
// Free functions over the process-wide pool, safe from any thread.
//
// Numbering: AppendSheetOps holds one process-wide lock for the whole call,
// so numbers are gap-free and rising per sheet within one process. Servers
// that share one database do not share that lock: two of them may pick the
// same number, and the unique key (file_id, seq) then refuses the second
// insert, which comes back as an error.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/varchar.h"

namespace mq::files {

inline constexpr db::VarcharColumn kSheetOpsCommand{"sheet_ops.command", 128};
inline constexpr db::VarcharColumn kSheetOpsAuthor{"sheet_ops.author", 255};

// One relayed command. `Params` is the command's parameters as JSON text,
// kept as the page sent it.
struct SheetOp {
  int64_t Seq = 0;
  std::string Author;
  std::string Command;
  std::string Params;
  friend bool operator==(const SheetOp&, const SheetOp&) = default;
};

// {"seq","author","id","params"}; params travels as a JSON string.
void to_json(json::Value& j, const SheetOp& op);

// Creates sheet_ops and its indexes when missing, once per pool. On
// MariaDB/MySQL a params column of type TEXT (at most 65535 bytes, less than
// one command may carry) is widened to MEDIUMTEXT.
Status EnsureSheetOpsTable();

// What AppendSheetOps stored: the ops numbered so far and, when an insert
// failed, its error (the rows inserted before it stay: there is no
// transaction around the inserts).
struct SheetAppend {
  std::vector<SheetOp> Ops;
  Status Err;
};

// Numbers and stores `ops` (Command and Params read; an op with an empty
// command is skipped) for `file_id` as `author`, after the sheet's highest
// number. An empty list stores nothing and reads nothing. Commands and
// authors are cut to their VARCHAR columns on MariaDB/MySQL. `stamped`, when
// given, runs with the stored ops while the append lock is still held (the
// relay publishes them there, so streams receive numbers in order); it runs
// also after a failed insert when some ops were stored, and must not block.
SheetAppend AppendSheetOps(int64_t file_id, std::string_view author, const std::vector<SheetOp>& ops,
                           const std::function<void(const std::vector<SheetOp>&)>& stamped = {});

// The sheet's ops numbered above `after`, ascending, at most `limit` of them
// (a limit outside 1..1000 counts as 200). None is an empty list.
Result<std::vector<SheetOp>> SheetOpsSince(int64_t file_id, int64_t after, int limit);

// The sheet's highest number; 0 when it has none.
Result<int64_t> SheetLastSeq(int64_t file_id);

// Test seams. setSheetAppendLockForTest: the lock AppendSheetOps holds
// (nullptr: the process-wide one), so that a test can run appenders that do
// not share it, as two server processes would. setSheetAppendHookForTest:
// called right after the highest number was read, with the lock held.
void setSheetAppendLockForTest(std::function<std::mutex&()> lock);
void setSheetAppendHookForTest(std::function<void(int64_t file_id, int64_t last)> hook);

}  // namespace mq::files
