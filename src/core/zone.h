// The machine's time zone and instants shown with a zone's offset.
//
// The machine's zone is found as the C library finds it: TZ naming a zone of
// the time-zone database (with or without a leading ":", or as a path below
// a "zoneinfo" folder) is that zone; TZ set but empty, or "UTC", is UTC; TZ
// unset is the zone /etc/localtime points to. A TZ the database does not know
// falls back to /etc/localtime's zone (UTC when that cannot be told either)
// and leaves a warning for the configuration check and the start-up log.
//
// Every reader of the machine's zone (the MariaDB time exchange, the display
// zone's default, progress times, log time stamps) goes through
// machine_zone(); nothing else reads TZ or /etc/localtime.
//
// Threads: safe from any thread; the machine's zone is looked up once.
#pragma once

#include <date/tz.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace mq {

// The zone the machine runs in (see above); null only when the time-zone
// database cannot be read at all.
const date::time_zone* machine_zone();

// The warning of the lookup behind machine_zone(), empty when TZ was usable:
// `TZ="Not/AZone": not a zone of the time-zone database; using <zone>`.
const std::string& machine_zone_warning();

// The instant `t` with the offset `zone` has at that instant. The zero time,
// or no zone, gives the instant in UTC.
Time in_zone(const Time& t, const date::time_zone* zone);

namespace zone_detail {

// One lookup, for machine_zone() and its tests: `tz` is TZ's value (nullopt
// when unset), `localtime` the file that names the local zone.
struct MachineZone {
  const date::time_zone* zone = nullptr;
  std::string warning;
};
MachineZone resolve(std::optional<std::string_view> tz, const std::string& localtime);

// The file machine_zone() reads when TZ is unset: /etc/localtime, or the
// path in MQ_TEST_LOCALTIME (a seam for tests of the real executable).
std::string localtime_path();

}  // namespace zone_detail
}  // namespace mq
