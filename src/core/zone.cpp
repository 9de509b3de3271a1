/*
 * Turns the TZ setting and the local-time link into one zone of the date library, and gives
 * instants that zone's offset. The lookup tries TZ first, then the link, then UTC, and keeps its
 * result in a function-local static that both the zone and its warning are read from. An unknown
 * name becomes a null pointer on the way, while an unreadable database is caught around the whole
 * lookup.
 */
#include "core/zone.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/text.h"

namespace mq {
namespace {

constexpr const char* kLocaltime = "/etc/localtime";

const date::time_zone* utc_zone() { return date::locate_zone("UTC"); }

// locate_zone throws for a name it does not know; null lets the caller go on to its next choice.
const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

// "…/zoneinfo/Europe/Berlin" -> "Europe/Berlin"; empty when the path holds
// no zoneinfo folder.
std::string zone_name_in_path(std::string_view path) {
  constexpr std::string_view kFolder = "zoneinfo/";
  // The last folder counts: "/usr/share/zoneinfo/posix/Europe/Berlin" leaves
  // "posix/Europe/Berlin", and below that "Europe/Berlin".
  auto at = path.rfind(kFolder);
  if (at == std::string_view::npos) return "";
  std::string_view name = path.substr(at + kFolder.size());
  // The "posix/" and "right/" copies hold the same zones.
  if (name.starts_with("posix/")) name.remove_prefix(6);
  else if (name.starts_with("right/")) name.remove_prefix(6);
  return std::string(name);
}

// The zone the local-time file points to; nullptr when it cannot be told.
const date::time_zone* zone_of_localtime(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (!ec) {
    if (auto* z = find_zone(zone_name_in_path(target.lexically_normal().generic_string()))) return z;
  }
  // A copied file (no link): only the library's own reader can tell its
  // zone, and it reads the system's file.
  if (path == kLocaltime) {
    try {
      return date::current_zone();
    } catch (...) {
    }
  }
  return nullptr;
}

}  // namespace

namespace zone_detail {

std::string localtime_path() {
  const char* seam = std::getenv("MQ_TEST_LOCALTIME");
  return seam && *seam ? std::string(seam) : std::string(kLocaltime);
}

MachineZone resolve(std::optional<std::string_view> tz, const std::string& localtime) {
  // A lambda, so the link is read only when TZ is unset or unknown.
  auto local = [&] {
    const date::time_zone* z = zone_of_localtime(localtime);
    return z ? z : utc_zone();
  };
  if (!tz) return {local(), ""};
  std::string_view name = *tz;
  if (name.starts_with(':')) name.remove_prefix(1);
  if (name.empty() || name == "UTC") return {utc_zone(), ""};
  const date::time_zone* z = nullptr;
  if (name.starts_with('/')) z = find_zone(zone_name_in_path(name));
  else z = find_zone(name);
  if (z) return {z, ""};
  MachineZone m{local(), ""};
  m.warning = "TZ=" + text::quote(*tz) + ": not a zone of the time-zone database; using " + std::string(m.zone->name());
  return m;
}

}  // namespace zone_detail

namespace {
const zone_detail::MachineZone& machine() {
  // Built once, so a later change of TZ is not seen. The catch below also lets the failed lookup
  // count as built; an escaping exception would make the next call try again.
  static const zone_detail::MachineZone m = [] {
    const char* tz = std::getenv("TZ");
    try {
      return zone_detail::resolve(tz ? std::optional<std::string_view>(tz) : std::nullopt,
                                  zone_detail::localtime_path());
    } catch (...) {
      // No time-zone database at all.
      return zone_detail::MachineZone{nullptr, "the time-zone database cannot be read; using UTC"};
    }
  }();
  return m;
}
}  // namespace

const date::time_zone* machine_zone() {
  const auto& m = machine();
  if (m.zone) return m.zone;
  static const date::time_zone* utc = [] {
    try {
      return date::locate_zone("UTC");
    } catch (...) {
      return static_cast<const date::time_zone*>(nullptr);
    }
  }();
  return utc;
}

const std::string& machine_zone_warning() { return machine().warning; }

Time in_zone(const Time& t, const date::time_zone* zone) {
  // The zero time stays in UTC because an offset west of Greenwich would move its date before year
  // 1.
  if (t.is_zero() || zone == nullptr) return t.in_utc();
  // Floored, not cut towards zero, so instants before 1970 also fall in the right second. The
  // offset is in seconds, 7200 for Berlin in summer.
  auto info = zone->get_info(std::chrono::floor<std::chrono::seconds>(t.utc));
  return t.with_offset(static_cast<int>(info.offset.count()));
}

}  // namespace mq
