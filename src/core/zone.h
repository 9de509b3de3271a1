// The machine's time zone and instants shown with a zone's offset.
//
// Threads: safe from any thread; the machine's zone is looked up once.
#pragma once

#include <date/tz.h>

#include "core/time.h"

namespace mq {

// The zone the machine runs in; UTC when it cannot be told.
const date::time_zone* machine_zone();

// The instant `t` with the offset `zone` has at that instant. The zero time,
// or no zone, gives the instant in UTC.
Time in_zone(const Time& t, const date::time_zone* zone);

}  // namespace mq
