// Moving a running server to another MariaDB/MySQL database without a
// restart: the maintenance flag that pauses the self-driven writers while a
// move runs, the connection settings of a target, the connection test
// (creating the database when asked), a bounded ping, and the switch of the
// process-wide pool itself. The live target record and the switch lock are
// in db.h (CurrentTarget, switch_mutex).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/db.h"
#include "db/mysql.h"

namespace mq::db {

// The process-wide maintenance flag (off at start): one atomic exchange;
// returns the previous value.
bool SetMaintenance(bool on);
bool InMaintenance();

// The connection settings of a MariaDB/MySQL target: TCP to host and port
// ("localhost" means 127.0.0.1; port 0 means 3306), utf8mb4 with
// utf8mb4_unicode_ci, times in the machine's local zone, 30 s connect and
// read time-outs. Host, user, password and name go to the client library as
// separate values, never spliced into one connection text.
MySQLParams BuildDSN(std::string_view host, int port, std::string_view name, std::string_view user,
                     std::string_view password);

// True when the error says the database does not exist ("Error 1049" or
// "Unknown database").
bool isUnknownDatabase(const Error& e);

// Creates the database (backticks removed from the name) with utf8mb4 and
// utf8mb4_unicode_ci on the server, connecting without a database name.
Status createDatabase(std::string_view host, int port, std::string_view name, std::string_view user,
                      std::string_view password);

// The pool's ping, or "connection timed out after <limit>" when it takes
// longer; a ping that outlives its caller keeps the pool alive until it ends.
Status pingWithTimeout(std::shared_ptr<Pool> pool, std::chrono::milliseconds limit = std::chrono::seconds(15));

// Proves the target answers: "host and user are required", "database name
// is required", the ping's error, or with `create` a missing database made
// ("database \"<name>\" does not exist and could not be created: ...").
// Never touches the live pool.
Status TestConnection(std::string_view host, int port, std::string_view name, std::string_view user,
                      std::string_view password, bool create);

// Replaces the process-wide pool with one on the target (schema applied,
// guide note seeded) and records the target. Errors ("open: ...",
// "connect: ...", "schema could not be applied to \"<name>\" (check the
// user's CREATE privilege): ...") leave the server on its old pool. The old
// pool is closed 10 s after the swap; work still holding it then fails with
// the closed-pool error.
Result<PoolInfo> SwitchDatabase(std::string_view host, int port, std::string_view name, std::string_view user,
                                std::string_view password);

// How long SwitchDatabase keeps the old pool open (tests shorten it).
void SetOldPoolGrace(std::chrono::milliseconds grace);

}  // namespace mq::db
