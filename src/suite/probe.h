// Whether an address is an instance of this server: the first-run chooser
// asks before it saves a hosted address.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"

namespace mq::suite {

// Every trailing "/" removed and "https://" put in front of an address that
// begins with neither "http://" nor "https://"; then one GET of
// address + "/api/version" (8 s for the whole exchange, the certificate
// verified against the system's trust store, or SSL_CERT_FILE alone when
// set). Success when the answer is 200 with a JSON body whose "version" is a
// text that is not empty. Errors, each meant for the user:
//   "cannot reach <address>: <cause>" (no connection, TLS refused, time-out),
//   "<address> is not a MailQuill instance (no version endpoint)" (200 without
//     a version),
//   "<address> answered status <code> — not a MailQuill instance?" (any other
//     status).
// Retries nothing; may run on any thread.
Status ProbeInstance(const std::string& address, std::chrono::milliseconds timeout = std::chrono::seconds(8));

}  // namespace mq::suite
