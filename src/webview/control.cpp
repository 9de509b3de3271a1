/*
 * Turns one line of JSON into one line of JSON by running the named operation on the App.
 * StartControl hands each line of the socket to ControlRequest, which parses it, passes it to
 * Handle and dumps the result. Failures come back as an "error" object, so a bad request still
 * gets its answer.
 */
#include "webview/control.h"

#include "webview/app.h"
#include "webview/unix_socket.h"

namespace mq::webview {

namespace control_detail {

json::Value Error(std::string text) {
  json::Value v = json::Value::object();
  v["error"] = std::move(text);
  return v;
}

json::Value Ok() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return v;
}

// "windows" and "quit" come before the window lookup because they need none. Any other op, even an
// unknown one, first fails with "no window" when the name matches nothing. Eval and Snapshot
// refuse to run on the GTK thread, so this must be called from another one.
json::Value Handle(App& app, const json::Value& req) {
  std::string op = json::get_string(req, "op").value_or("");
  if (op == "windows") {
    json::Value list = json::Value::array();
    for (auto& w : app.Windows()) {
      json::Value item = json::Value::object();
      item["name"] = w->Name();
      item["title"] = w->Title();
      item["focused"] = w->Focused();
      item["xid"] = static_cast<uint64_t>(w->Xid());
      list.push_back(std::move(item));
    }
    json::Value v = json::Value::object();
    v["windows"] = std::move(list);
    return v;
  }
  if (op == "quit") {
    app.Quit();
    return Ok();
  }
  std::string name = json::get_string(req, "window").value_or("");
  auto window = app.FindWindow(name);
  if (!window) return Error("no window \"" + name + "\"");
  if (op == "eval") {
    // Without "js" an empty body runs, which yields null.
    auto r = window->Eval(json::get_string(req, "js").value_or(""));
    if (!r) return Error(r.error().message());
    json::Value v = json::Value::object();
    v["value"] = std::move(*r);
    return v;
  }
  if (op == "snapshot") {
    std::string path = json::get_string(req, "path").value_or("");
    if (path.empty()) return Error("snapshot: no path");
    auto st = window->Snapshot(path);
    return st ? Ok() : Error(st.error().message());
  }
  if (op == "drop") {
    std::vector<std::string> paths;
    if (const auto* p = json::find_ci(req, "paths"); p && p->is_array()) {
      for (const auto& item : *p) {
        // Items that are not strings are skipped; with no usable paths the drop is still
        // delivered, with an empty list.
        if (item.is_string()) paths.push_back(item.get<std::string>());
      }
    }
    window->InjectDrop(std::move(paths), json::get_string(req, "target").value_or(""));
    return Ok();
  }
  if (op == "focus") {
    window->Focus();
    return Ok();
  }
  return Error("unknown op \"" + op + "\"");
}

}  // namespace control_detail

std::string ControlRequest(App& app, const std::string& line) {
  auto req = json::parse_first(line);
  if (!req || !req->is_object()) return json::dump(control_detail::Error("request is not a JSON object"));
  return json::dump(control_detail::Handle(app, *req));
}

Result<std::unique_ptr<LineServer>> StartControl(App& app, const std::string& path) {
  // The handler holds a reference to app, so the server must be gone before the App is.
  return LineServer::Start(path, [&app](const std::string& line) { return ControlRequest(app, line); });
}

}  // namespace mq::webview
