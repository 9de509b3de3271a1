// The per-user cache of logged-in IMAP connections used by the message body
// and header fetches (body.h), so that opening a message does not pay a
// connect and LOGIN each time.
//
// Connections are keyed by address, server (host, port, TLS) and a
// fingerprint of the password (SHA-256; the password itself is not kept), so
// a connection logged in with an old password is never lent for a new one.
// A lent connection serves one operation at a time. It comes back only after
// an operation that ended cleanly, with nothing selected (the cache leaves a
// selection with UNSELECT; a failing UNSELECT drops it); at most
// kMaxIdlePerUser wait per user, the rest are logged out. Waiting ones are
// logged out after kIdleLimit without use (SweepConnections, run every 10 s
// by a task of the cache's own), when the user signs out or changes the
// password (DropConnections), and at shutdown (DropAllConnections).
//
// Body fetches and IMAP jobs keep their connections apart (ConnectionUse):
// a job's connection is never lent to a fetch, nor the other way round.
//
// An operation that finds none waiting connects as without the cache. An
// operation on a reused connection that proves dead (the failure is Closed,
// Timeout or Protocol: the server dropped it meanwhile) is run once more on
// a fresh connection; a refusal by the server is not.
//
// Thread-safe; the cache's lock is never held across IMAP traffic.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/result.h"
#include "core/time.h"
#include "imap/client.h"

namespace mq::sync {

inline constexpr size_t kMaxIdlePerUser = 2;
inline constexpr std::chrono::seconds kIdleLimit{60};

enum class ConnectionUse { Fetch, Job };

// Runs `op` on a connection of the cache (or a fresh one). A failed connect
// is "imap connect: <cause>". `op`'s result is returned as it is.
Status WithConnection(const std::string& email, const std::string& password, const config::Config& cfg,
                      const std::function<Status(imap::Client&)>& op, ConnectionUse use = ConnectionUse::Fetch);

// For the IMAP jobs, whose operations log failures inside a mailbox and go
// on (so a dead connection cannot be told from their result): a waiting
// connection that answers NOOP, else a fresh one ("imap connect: ...").
Result<std::unique_ptr<imap::Client>> TakeJobConnection(const std::string& email, const std::string& password,
                                                        const config::Config& cfg);
// Offers a job's connection back (kept when it leaves its selection cleanly
// and the user has room).
void ReturnJobConnection(const std::string& email, const std::string& password, const config::Config& cfg,
                         std::unique_ptr<imap::Client> client);

// Whether a command's error shows the connection itself is gone (Closed,
// Timeout, Protocol), so every later command on it fails too.
bool ConnectionDead(const Error& e);

// Logs out the user's waiting connections.
void DropConnections(const std::string& email);
// Logs out every waiting connection.
void DropAllConnections();
// Logs out the connections that waited kIdleLimit or longer.
void SweepConnections();

// Waiting connections of the user (tests).
size_t IdleConnections(const std::string& email);
// Where the cache reads the time (tests); nullptr restores the system clock.
void SetConnectionCacheClock(std::shared_ptr<Clock> clock);
// Connections opened for the cache since the process started (tests).
size_t ConnectionsOpened();

}  // namespace mq::sync
