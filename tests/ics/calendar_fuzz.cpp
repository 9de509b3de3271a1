// libFuzzer entry of the calendar reader and reply writer (built with
// -DMQ_FUZZ=ON under Clang; the fixtures of fixtures.h make a seed corpus).
#include <cstddef>
#include <cstdint>

#include "ics/calendar_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mq::ics::fuzzing::CalendarFuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
