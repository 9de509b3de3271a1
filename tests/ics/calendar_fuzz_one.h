// One fuzz input through the calendar reader and, when it reads, the reply
// writer; shared by the libFuzzer entry and the mutation replay test. A
// broken invariant aborts (the fuzzer and the test both report it).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ics/calendar.h"

namespace mq::ics::fuzzing {

inline void CalendarFuzzOne(std::string_view data) {
  auto check = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "calendar fuzz invariant broken: %s\n", what);
      std::abort();
    }
  };
  (void)UnescapeText(data.substr(0, 4096));
  auto ev = ParseCalendarIn(data, data.size() > 3 ? data.substr(0, 3) : std::string_view{}, date::locate_zone("Asia/Tokyo"));
  if (!ev) {
    check(ev.error().message() == kErrNoVEvent || ev.error().message() == kErrNoUsableProperties, "error text");
    return;
  }
  check(ev->Attendees.size() <= kMaxAttendees, "attendee cap");
  for (const auto& a : ev->Attendees) check(!a.Email.empty(), "attendee without address");
  const std::string reply = BuildReply(*ev, "me@example.test", "accepted", Time{});
  check(reply.ends_with("END:VCALENDAR\r\n"), "reply end");
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find("\r\n", start);
    check(end != std::string::npos, "line end");
    check(end - start <= 75, "line width");
    start = end + 2;
  }
  auto back = ParseCalendarIn(reply, "", nullptr);
  check(back || back.error().message() == kErrNoUsableProperties, "reply reads back");
}

}  // namespace mq::ics::fuzzing
