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
  Check(mq::json::dump(*back) == once, "written JSON is stable");
  if (v->is_object()) {
    (void)mq::json::find_ci(*v, "Name");
    (void)mq::json::get_string(*v, "id");
    (void)mq::json::get_int(*v, "id");
  }
  return 0;
}
