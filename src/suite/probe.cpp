/*
 * Reduces an address to a base URL, asks it once for its version and judges the reply by status
 * and JSON body; the first stage that fails returns its own message.
 */
#include "suite/probe.h"

#include "core/json.h"
#include "httpclient/httpclient.h"

namespace mq::suite {

Status ProbeInstance(const std::string& address, std::chrono::milliseconds timeout) {
  std::string base = address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "https://" + base;

  httpclient::Request req;
  req.method = "GET";
  req.url = base + "/api/version";
  req.timeout = timeout;
  // 64 << 10 is 65536 bytes, ample for a version reply.
  req.max_body = 64u << 10;
  auto res = httpclient::Do(req);
  if (!res) return fail("cannot reach " + base + ": " + res.error().message());
  if (res->status != 200) {
    return fail(base + " answered status " + std::to_string(res->status) + " — not a MailQuill instance?");
  }
  if (auto v = json::parse_first(res->body); v && v->is_object()) {
    if (auto version = json::get_string(*v, "version"); version && !version->empty()) return ok();
  }
  return fail(base + " is not a MailQuill instance (no version endpoint)");
}

}  // namespace mq::suite
