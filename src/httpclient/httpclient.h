// A small blocking HTTP client over libcurl for calls to outside services
// (push services, token endpoints). Each call uses its own easy handle, so
// calls may run on any thread at once.
//
// TLS is always verified: system roots, or the file named by SSL_CERT_FILE
// when that is set (libcurl does not read it by itself). Redirects are not
// followed unless a redirect check is given (then by hand, each target
// approved first). Protocol tracing stays off. A reply body may be kept
// (up to a limit) or streamed to the caller piece by piece; a stop token
// cancels an exchange in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace mq::httpclient {

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Speak HTTP/2 (negotiated over TLS); the call fails when the server
  // cannot.
  bool http2 = false;
  // Overall limit of one exchange, connect included.
  std::chrono::milliseconds timeout{15000};
  // Bytes of the reply body kept; the rest is read and dropped.
  size_t max_body = 1 << 20;
  // Connect to the host itself, never through a proxy named in the
  // environment (loopback calls that carry a local secret).
  bool direct = false;

  // When set, called with the numeric address (the standard text form, no
  // brackets) of every connection before it is opened, redirects included;
  // false refuses it and the exchange fails. This guard sees the address
  // actually connected to, after libcurl's own resolution.
  std::function<bool(std::string_view ip)> allow_connect;

  // When set, redirects are followed by hand: a 301, 302, 303, 307 or 308
  // reply with a Location has that target, resolved against the current
  // address, passed to this check; an error ends the exchange with that
  // error as it is. 307 and 308 repeat the request with method, body and
  // headers; 301 to 303 go on as a GET without body. There is no other
  // limit on the number of redirects: `timeout` covers the whole chain.
  // Reply bodies of the redirects are read and dropped.
  std::function<Status(const std::string& target)> redirect_check;
  // With redirect_check set: the most redirects followed (negative: no
  // limit beyond `timeout`); one more ends the exchange with "stopped after
  // N redirects".
  int max_redirects = -1;
  // With redirect_check set: a redirect from an https address to anything
  // but https ends the exchange with "redirect from https to <scheme>
  // refused", before the check is asked.
  bool refuse_downgrade = false;

  // When set, the body of the final reply (redirect bodies are dropped) is
  // handed here piece by piece, at most 64 KiB each, in order, as it
  // arrives, with the reply's status; Response::body stays empty. Answer
  // true to go on, false to end the exchange there as a success (the rest
  // is not read), or an error to end it: Do then returns that error as it
  // is.
  std::function<Result<bool>(int status, std::string_view piece)> on_body;

  // A stop request ends the exchange soon with "<method> <url>: cancelled"
  // (kind Unavailable).
  std::stop_token stop;
};

struct Response {
  int status = 0;
  std::string body;      // at most max_body bytes
  int http_major = 0;    // 1 or 2
};

// One exchange. Transport failures (no connection, TLS refused, time-out)
// are errors; every HTTP status is a Response.
Result<Response> Do(const Request& req);

}  // namespace mq::httpclient
