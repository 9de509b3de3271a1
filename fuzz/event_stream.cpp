// libFuzzer entry: the event client's stream parser and the desktop event
// payload. The first byte chooses where the input is cut in two: the same
// bytes fed whole and in two pieces deliver the same events; every payload
// is one JSON object with a text "email" member.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "fuzz_support.h"
#include "suite/sse_client.h"

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

bool feed_event_stream(const std::vector<std::string_view>& pieces, Events& out) {
  mq::suite::EventStreamParser parser(4096);
  mq::suite::EventCallback cb = [&out](const std::string& type, const std::string& data) {
    out.emplace_back(type, data);
  };
  for (auto p : pieces) {
    if (!parser.Feed(p, cb)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mq::fuzzing::Check;
  if (size == 0) return 0;
  const std::string_view text = mq::fuzzing::AsText(data + 1, size - 1);
  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  Events whole, split;
  const bool ok_whole = feed_event_stream({text}, whole);
  const bool ok_split = feed_event_stream({text.substr(0, cut), text.substr(cut)}, split);
  Check(ok_whole == ok_split, "a cut changes nothing about the line limit");
  if (ok_whole) Check(whole == split, "a cut changes nothing about the events");
  for (const auto& [type, payload] : whole) {
    const std::string bridged = mq::suite::BridgePayload(type, payload);
    auto v = mq::json::Value::parse(bridged, nullptr, false);
    Check(!v.is_discarded() && v.is_object(), "the payload is a JSON object");
    Check(v.contains("email") && v["email"].is_string(), "the payload names an address");
    Check(v.contains("data"), "the payload carries the data");
  }
  return 0;
}
