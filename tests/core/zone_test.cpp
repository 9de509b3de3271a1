/*
 * Checks how the machine's time zone is chosen from a TZ value and a local-time link. The links
 * are made in a temporary folder and passed in with the TZ value, so the machine's own settings do
 * not decide the result.
 */
#include "core/zone.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/services.h"

namespace mq {
namespace {

using zone_detail::resolve;

TEST(MachineZoneTest, LocalTimeFileAndFallbacks) {
  test::TempDir dir;
  const std::string berlin = (dir / "berlin").string();
  std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin", berlin);
  // Debian's own link is relative.
  const std::string relative = (dir / "relative").string();
  // The posix/ part of the target must not end up in the zone name.
  std::filesystem::create_symlink("../../usr/share/zoneinfo/posix/Asia/Kolkata", relative);
  const std::string missing = (dir / "missing").string();

  struct Case {
    // Unset and empty differ: nullopt goes to the link, while "" means UTC even though the link
    // names Berlin. A value that is no known zone falls back to the link, or to UTC without one,
    // and leaves a warning.
    std::optional<std::string_view> tz;
    const std::string& localtime;
    std::string_view zone;
    std::string_view warning;
  } cases[] = {
      {std::nullopt, berlin, "Europe/Berlin", ""},
      {std::nullopt, relative, "Asia/Kolkata", ""},
      {std::nullopt, missing, "UTC", ""},
      {"Asia/Kolkata", missing, "Asia/Kolkata", ""},
      {":", berlin, "UTC", ""},
      {"", berlin, "UTC", ""},
      {"IST-5:30", berlin, "Europe/Berlin",
       "TZ=\"IST-5:30\": not a zone of the time-zone database; using Europe/Berlin"},
      {":Not/AZone", missing, "UTC", "TZ=\":Not/AZone\": not a zone of the time-zone database; using UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz.value_or("(unset)")) + " " + c.localtime);
    auto m = resolve(c.tz, c.localtime);
    ASSERT_NE(m.zone, nullptr);
    EXPECT_EQ(m.zone->name(), c.zone);
    EXPECT_EQ(m.warning, c.warning);
  }
}

}  // namespace
}  // namespace mq
