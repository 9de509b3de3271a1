// The strict reader of RFC 5322 "Date:" texts used by the synchronisation
// and the spam scorer.
//
//   [day-of-week ","] day month year hour ":" minute [":" second] zone
//
// Accepted besides the current form: comments and folding white space
// between the parts, two- and three-digit years (below 50 is 20xx, else
// 19xx; three digits add 1900), the named zones UT, GMT, EST, EDT, CST,
// CDT, MST, MDT, PST, PDT, and the one-letter military zones (read as
// -0000, as RFC 5322 asks). Anything else — an unknown zone name such as
// "CET", a missing zone, a day that does not exist, text after the zone —
// gives no date, so that callers fall back to another time instead of
// storing a wrong one. Names are matched without regard to case.
#pragma once

#include <optional>
#include <string_view>

#include "core/time.h"

namespace mq::mail {

// The instant with the text's own UTC offset; nullopt when it does not parse.
std::optional<Time> ParseMailDate(std::string_view text);

}  // namespace mq::mail
