// Reading the numeric id of a sheet preview request.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "http/http.h"

namespace mq::sheets {

// The query parameter `id` as a 64-bit integer (optional sign, digits
// only). Errors (kind Invalid): "missing id", "invalid id %q".
Result<int64_t> parseIDParam(const http::Request& req);

}  // namespace mq::sheets
