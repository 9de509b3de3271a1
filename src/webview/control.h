// The test control socket: when MQ_WEBVIEW_CONTROL names a path, App::Run
// listens there (a Unix socket, owner-only 0600) for one JSON request per
// line and answers one JSON line each:
//   {"op":"windows"}                       -> {"windows":[{name,title,focused,xid}]}
//   {"op":"eval","window":n,"js":body}     -> {"value":v} or {"error":text}
//       (body: the body of an async function run in the page)
//   {"op":"snapshot","window":n,"path":p}  -> {"ok":true} (PNG) or {"error"}
//   {"op":"drop","window":n,"paths":[...],"target":id} -> {"ok":true}
//   {"op":"focus","window":n}              -> {"ok":true}
//   {"op":"quit"}                          -> {"ok":true}
// Anything else answers {"error":text}. Meant for tests and checks only.
#pragma once

#include <memory>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace mq::webview {

class App;
class LineServer;

Result<std::unique_ptr<LineServer>> StartControl(App& app, const std::string& path);

// Answers one request line (exposed for tests).
std::string ControlRequest(App& app, const std::string& line);

}  // namespace mq::webview
