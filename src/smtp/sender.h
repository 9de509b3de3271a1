// Sending one message through the configured SMTP server.
//
// Each send opens its own connection, speaks SMTP over the shared transport
// (net/transport.h) and closes it on every way out, QUIT first:
//   - TLS flag off: plain TCP; STARTTLS is never used, even when offered.
//   - TLS flag on, port 465: TLS from the first byte.
//   - TLS flag on, any other port: STARTTLS is required, then EHLO again.
// TLS verifies the chain against the system roots (SSL_CERT_FILE is
// honoured) and the SMTP host name. The client says EHLO "localhost" (HELO
// when EHLO is answered 500 or 502), authenticates with AUTH PLAIN only when
// user name and password are both set, adds BODY=8BITMIME to MAIL FROM only
// when the server offers 8BITMIME, and dot-stuffs the data. The TCP connect
// waits at most 30 s, every reply at most 5 minutes, the reply to the data
// 12 minutes.
//
// Errors name the step that failed, with the server's reply ("<code>
// <text>", the lines of a multi-line reply joined by "\n") or the client's
// own words after the colon:
//   "smtp connect failed: ..." (connect, TLS, greeting, EHLO, STARTTLS;
//       "smtp: server doesn't support STARTTLS" when it is missing)
//   "smtp auth failed: ..."
//   the build error of an unreadable attachment, as it is
//   "smtp MAIL FROM failed: ...", "smtp RCPT TO <address> failed: ...",
//   "smtp DATA failed: ...", "smtp write failed: ..."
// A From or recipient holding CR, LF or NUL is refused at its step without
// being sent. Nothing of the dialogue is logged; the AUTH argument is wiped
// after use.
//
// Threads: a Sender has no mutable state; any number of sends may run at
// once, each on its own connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/result.h"
#include "smtp/message.h"

namespace mq::smtp {

struct Sender {
  // Read at every send (GetMailServers), so changed SMTP settings apply
  // from the next send on.
  const config::Config& cfg;
  Sources sources = system_sources();

  // Sends `msg` (built in place, see OutgoingMessage) and returns the raw
  // message exactly as built, before dot-stuffing; on failure no bytes.
  // `limit` (when given) bounds the whole session: past it the connection
  // is closed and the step in progress fails with "deadline exceeded".
  Result<std::string> SendGetRaw(OutgoingMessage& msg,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
};

Sender NewSender(const config::Config& cfg);

}  // namespace mq::smtp
