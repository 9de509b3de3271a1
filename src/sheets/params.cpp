/*
 * Turns a request's query id into an integer, testing presence first so that absent and unparsable
 * ids fail with different messages.
 */
#include "sheets/params.h"

#include "core/text.h"

namespace mq::sheets {

Result<int64_t> parseIDParam(const http::Request& req) {
  if (!req.query().has("id")) return fail("missing id", ErrorKind::Invalid);
  std::string raw = req.query().get("id");
  auto id = text::parse_int64(raw);
  if (!id) return fail("invalid id " + text::quote(raw), ErrorKind::Invalid);
  return *id;
}

}  // namespace mq::sheets
