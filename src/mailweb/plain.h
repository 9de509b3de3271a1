// The plain-text error answer of the pages and actions: the status, the
// text and a newline, as text/plain with nosniff.
#pragma once

#include <string_view>

#include "http/http.h"

namespace mq::mailweb {

inline void plainError(http::Response& res, int status, std::string_view text) {
  res.set_status(status);
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  res.set_body(std::move(body));
}

}  // namespace mq::mailweb
