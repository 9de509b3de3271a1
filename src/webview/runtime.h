// The page side of the layer: the script every app page gets at document
// start (and at kRuntimePath), and the messages it posts to the process.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace mq::webview::runtime {

// The runtime script. It posts JSON texts to the message handler
// kMessageHandler:
//   {"kind":"ready"}                                     (DOMContentLoaded)
//   {"kind":"call","id":n,"service":s,"method":m,"args":[...]}
//   {"kind":"open","url":s}
// and answers through __zq._settle(id, ok, value) and __zq._emit(event).
const std::string& Script();
inline constexpr const char* kMessageHandler = "zq";

// Script texts the process evaluates in a page. Every value goes through
// the JSON writer, which also escapes U+2028/U+2029 and "<".
std::string SettleCall(int64_t id, bool ok, const json::Value& value);
std::string EmitEvent(std::string_view name, const json::Value& args);

}  // namespace mq::webview::runtime
