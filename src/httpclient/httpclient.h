// A small blocking HTTP client over libcurl for calls to outside services
// (push services, token endpoints). Each call uses its own easy handle, so
// calls may run on any thread at once.
//
// TLS is always verified: system roots, or the file named by SSL_CERT_FILE
// when that is set (libcurl does not read it by itself). Redirects are not
// followed. Protocol tracing stays off.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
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
