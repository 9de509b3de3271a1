#include "core/zone.h"

#include <chrono>

namespace mq {

const date::time_zone* machine_zone() {
  static const date::time_zone* zone = [] {
    try {
      return date::current_zone();
    } catch (...) {
      return date::locate_zone("UTC");
    }
  }();
  return zone;
}

Time in_zone(const Time& t, const date::time_zone* zone) {
  if (t.is_zero() || zone == nullptr) return t.in_utc();
  auto info = zone->get_info(std::chrono::floor<std::chrono::seconds>(t.utc));
  return t.with_offset(static_cast<int>(info.offset.count()));
}

}  // namespace mq
