// libFuzzer entry: the reader of JSON request bodies. A body it reads is
// written back by the one JSON writer; that text reads again to the same
// value and writes the same text.
#include <cstddef>
#include <cstdint>

#include "core/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mq::fuzzing::Check;
  auto v = mq::json::parse_first(mq::fuzzing::AsText(data, size));
  if (!v) return 0;
  std::string once = mq::json::dump(*v);
  auto back = mq::json::parse_first(once);
  Check(back.has_value(), "written JSON reads again");
  // Same value (-0.0 is written "-0", which reads as the integer 0: equal);
  // the text is stable from then on.
  Check(*back == *v, "written JSON reads as the same value");
  std::string twice = mq::json::dump(*back);
  auto third = mq::json::parse_first(twice);
  Check(third.has_value() && mq::json::dump(*third) == twice, "written JSON is stable");
  if (v->is_object()) {
    (void)mq::json::find_ci(*v, "Name");
    (void)mq::json::get_string(*v, "id");
    (void)mq::json::get_int(*v, "id");
  }
  return 0;
}
