// libFuzzer entry: the calendar reader and the reply writer (the checks are
// shared with the calendar's mutation replay test).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "ics/calendar_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mq::ics::fuzzing::CalendarFuzzOne(mq::fuzzing::AsText(data, size));
  return 0;
}
