// Document edit leases: one account at a time may write a document. The
// holder renews its lease by heartbeat (advertised every 15 s) and loses it
// 60 s after the last renewal; every state read and acquisition first removes
// expired leases.
//
// Times come from the database engine's clock, never from this process or
// bound values: SQLite stores and compares UTC text with milliseconds
// (strftime('%Y-%m-%dT%H:%M:%fZ','now')); MariaDB/MySQL compares
// UNIX_TIMESTAMP values, so the session time zone plays no part.
//
// Free functions over the process-wide pool, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"

namespace mq::files {

inline constexpr std::chrono::seconds kLeaseLifetime{60};
inline constexpr int kLeaseHeartbeatMs = 15000;

struct FileLeaseState {
  std::string Holder;
  Time Acquired;
  Time Renewed;
  std::chrono::milliseconds ExpiresIn{0};  // lifetime minus the time since Renewed
};

// The error of an acquisition while another account holds the lease: kind
// Conflict, text "lease held by <holder>".
struct ErrLeaseHeld {
  std::string Holder;
  std::string message() const { return "lease held by " + Holder; }
  Error error() const { return Error(message(), ErrorKind::Conflict); }
};
// The holder named by an ErrLeaseHeld error; nullopt for any other error.
std::optional<std::string> leaseHeldBy(const Error& e);

Status EnsureFileLeaseTable();
// Deletes every lease renewed more than the lifetime ago.
Status sweepExpiredLeases();
// The live lease of the document, or nullopt.
Result<std::optional<FileLeaseState>> GetFileLease(int64_t file_id);
// Takes or renews the lease for `holder` (letter case ignored when comparing
// with the current holder). Renewal keeps acquired_at. ErrLeaseHeld when
// another account holds it.
Status AcquireFileLease(int64_t file_id, std::string_view holder);
// Deletes the lease when `holder` (exactly) holds it; no lease is no error.
Status ReleaseFileLease(int64_t file_id, std::string_view holder);

}  // namespace mq::files
