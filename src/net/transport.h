// A client byte stream for the mail protocols: a TCP connection with an
// optional TLS layer through OpenSSL (chain verified against the system roots
// or a given CA file, host name or IP address checked, TLS 1.2 at least),
// and a time-out on every wait. The IMAP client (under libetpan) and the
// SMTP client both speak over it.
//
// Threads: one thread at a time per Transport. Errors: the first failure of
// a read or write is kept (error()) and every later read or write fails at
// once; time-outs have ErrorKind::Timeout, lost connections Unavailable.
// There is no way to skip the certificate check.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <openssl/types.h>

#include "core/result.h"

namespace mq::net {

using SteadyTime = std::chrono::steady_clock::time_point;

// Why a TCP connect failed.
enum class DialFailure { None, HostNotFound, Unreachable, Refused, Timeout, Other };

// Why a TLS handshake failed.
struct TLSFailure {
  enum class Kind { None, Timeout, Handshake, Certificate, Closed, Other } kind = Kind::None;
  std::string cert_subject;   // Certificate: subject of the refused certificate (RFC 2253)
  std::string verify_reason;  // Certificate: the verifier's reason
};

class Transport {
 public:
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Resolves `host` and connects to the first address that answers within
  // `timeout` (all addresses together); the socket is non-blocking
  // afterwards. `io_timeout` bounds each later read and write. A `deadline`
  // (when given) also bounds the connect and every later wait. Errors:
  // "dial tcp host:port: <cause>" (Unavailable, Timeout, or Invalid for a
  // port out of range); `why` (when given) says what failed.
  static Result<std::unique_ptr<Transport>> connect(const std::string& host, int port,
                                                    std::chrono::milliseconds timeout,
                                                    std::chrono::milliseconds io_timeout,
                                                    DialFailure* why = nullptr,
                                                    std::optional<SteadyTime> deadline = std::nullopt);

  // TLS handshake on the connected socket; verifies the chain against
  // ca_file (or the default roots, which honour SSL_CERT_FILE) and `name`
  // (host name, or IP literal checked against the certificate's addresses).
  // Errors start with "tls: "; `why` (when given) says what failed.
  Status start_tls(const std::string& name, const std::string& ca_file, std::chrono::milliseconds timeout,
                   TLSFailure* why = nullptr);

  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }
  // Decrypted bytes waiting inside the TLS layer.
  bool tls_pending() const;
  // Bytes waiting in the socket right now (no wait).
  bool socket_readable() const;

  // Reads at most `count` bytes, waiting for the first one at most the I/O
  // time-out. Returns the count read (above 0), or -1 with error() set
  // ("connection closed by server" when the peer closed).
  ssize_t read(void* buf, size_t count);
  // Writes all `count` bytes within the I/O time-out; returns count or -1.
  ssize_t write(const void* buf, size_t count);

  void set_io_timeout(std::chrono::milliseconds t) { io_timeout_ = t; }
  std::chrono::milliseconds io_timeout() const { return io_timeout_; }
  // A limit for every later wait, whatever the I/O time-out; a wait cut by
  // it fails with "deadline exceeded" (Timeout).
  void set_deadline(std::optional<SteadyTime> deadline) { deadline_ = deadline; }

  // Marks the transport failed with `message` unless it already failed.
  void set_error(std::string message, ErrorKind kind);
  const Error& error() const { return error_; }
  bool failed() const { return failed_; }

  // The first certificate the verifier refused (filled during the handshake).
  struct Refusal {
    std::string subject, reason;
  };

 private:
  Transport(int fd, std::chrono::milliseconds io_timeout, std::optional<SteadyTime> deadline);
  // Waits for `events` until `until` (or the deadline); false on time-out
  // or error, with error() set.
  bool wait(short events, SteadyTime until, const char* what);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::chrono::milliseconds io_timeout_;
  std::optional<SteadyTime> deadline_;
  Error error_;
  bool failed_ = false;
  Refusal refusal_;
};

}  // namespace mq::net
