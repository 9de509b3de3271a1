// The user_files table: not part of the schema texts, created at run time
// with a definition per engine. Folder counts and folder deletes need it, and
// so does every operation of the user-files store.
#pragma once

#include <memory>
#include <vector>

#include "core/result.h"
#include "db/db.h"

namespace mq::notes {

// Creates user_files on the current pool when missing. Runs its statements
// once per pool: later calls on the same pool return at once, and a pool put
// in place by the database switch runs them again. A failure is returned
// and the next call tries again. Thread-safe; do not call it while holding
// an SQLite write transaction of the same pool (it waits for the lock).
Status EnsureUserFilesTable();

// True when EnsureUserFilesTable has succeeded on `pool`.
bool userFilesTableEnsured(const std::shared_ptr<db::Pool>& pool);

// The definition for the engine (SQLite when `sqlite`), one statement per
// element: the table, then its indexes.
const std::vector<const char*>& userFilesTableDDL(bool sqlite);

}  // namespace mq::notes
