// A bounded, deterministic mutation replay of the invitation fixtures
// through the reader and writer: runs under the sanitisers with every test
// run, where the libFuzzer entry needs a Clang build of its own.
#include <gtest/gtest.h>

#include <random>

#include "ics/calendar_fuzz_one.h"
#include "ics/fixtures.h"

namespace mq::ics {
namespace {

// Applies one to eight random edits to a copy of the seed. The standard fixes the output of
// mt19937 and plain modulo is used instead of a distribution, so one generator state gives the
// same text on every platform.
std::string mutate(const std::string& seed, std::mt19937& rng) {
  static const char* const kTokens[] = {"\r\n ",     "\r\n\t",  "\"",          ";",           ":",
                                        "\\",        "\r",      "\n",          "BEGIN:VEVENT\r\n",
                                        "END:VEVENT\r\n", "BEGIN:VALARM\r\n", "END:VALARM\r\n", ";TZID=",
                                        "VALUE=DATE", "\xc3",   "\xf0\x9f\x98", "MAILTO:",     "99999999999999999999",
                                        "T",         "Z",       "=",           "\x00"};
  std::string s = seed;
  const int edits = 1 + int(rng() % 8);
  // An earlier cut can leave the text empty, and the modulo on its size below would then divide by
  // zero.
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const size_t at = rng() % s.size();
    switch (rng() % 6) {
      case 0: s[at] = static_cast<char>(rng() % 256); break;
      case 1: s.erase(at, 1 + rng() % 16); break;
      case 2: {
        const char* t = kTokens[rng() % std::size(kTokens)];
        // The last token is a lone NUL byte whose C length is 0, so the minimum of 1 is what gets
        // it inserted.
        s.insert(at, std::string_view(t, std::max<size_t>(1, std::char_traits<char>::length(t))));
        break;
      }
      case 3: s.resize(at); break;
      case 4: {  // repeat a slice
        const size_t len = std::min<size_t>(s.size() - at, 1 + rng() % 200);
        // substr makes its own copy first, so the insert does not read from the text it is
        // shifting.
        s.insert(at, s.substr(at, len));
        break;
      }
      default: s[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[at])) ^ 0x20); break;
    }
  }
  return s;
}

TEST(CalendarReplay, MutatedFixturesReadAndReplyCleanly) {
  // The fixtures share one generator. A new fixture or an extra draw changes the mutations that
  // follow it, though reruns still repeat exactly.
  std::mt19937 rng(20250310);
  int read = 0;
  for (const auto& fx : testdata::AllFixtures()) {
    fuzzing::CalendarFuzzOne(*fx.text);
    for (int i = 0; i < 250; ++i) {
      const std::string input = mutate(*fx.text, rng);
      fuzzing::CalendarFuzzOne(input);
      if (ParseCalendarIn(input, "", nullptr)) ++read;
    }
  }
  // Guards against a vacuous run: if the reader refused every mutation, the reply writer would
  // hardly be exercised.
  EXPECT_GT(read, 0) << "the mutations should leave some calendars readable";
}

TEST(CalendarReplay, LargeInputsStayBounded) {
  // Many attendees and a long unfolded line: capped, linear, no crash.
  std::string cal = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:big\r\n";
  for (size_t i = 0; i < kMaxAttendees + 50; ++i) cal += "ATTENDEE:mailto:a" + std::to_string(i) + "@x.test\r\n";
  cal += "DESCRIPTION:x";
  for (int i = 0; i < 20000; ++i) cal += "\r\n yyyyyyyyyyyyyyyyyyyyyyyyyyyy";
  cal += "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto ev = ParseCalendar(cal, "");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Attendees.size(), kMaxAttendees);
  // Each fold loses its line break and one space and keeps 28 characters, so 1 + 20000 * 28 =
  // 560001.
  EXPECT_EQ(ev->Description.size(), 1u + 20000u * 28u);

  std::string huge(kMaxCalendarBytes, 'x');
  huge.insert(0, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:late\r\nX:");
  huge += "\r\nEND:VEVENT\r\n";  // beyond the part that is read
  // The filler alone is as long as the cap, so with the header in front END:VEVENT falls outside
  // it and the event counts as never closed.
  auto cut = ParseCalendar(huge, "");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), kErrNoVEvent);
}

}  // namespace
}  // namespace mq::ics
