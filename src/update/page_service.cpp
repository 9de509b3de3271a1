/*
 * Wraps the update service as functions that pages can call and turns an application into an event
 * sink. The wrappers ignore the call context and arguments, and a text reply travels as one JSON
 * string, not as a parsed object.
 */
#include "update/page_service.h"

namespace mq::update {

webview::Service AsService(std::shared_ptr<UpdateService> service) {
  webview::Service s;
  s.name = "UpdateService";
  // Each method's lambda takes its own copy of the shared pointer, and fn selects the member
  // function it runs.
  auto text_method = [service](std::string (UpdateService::*fn)()) {
    webview::Method m;
    m.run = [service, fn](const webview::CallContext&, const json::Value&) -> Result<json::Value> {
      return json::Value(((*service).*fn)());
    };
    return m;
  };
  s.methods["Status"] = text_method(&UpdateService::Status);
  s.methods["InstallUpdate"] = text_method(&UpdateService::InstallUpdate);
  s.methods["SkipVersion"] = text_method(&UpdateService::SkipVersion);
  webview::Method check;
  check.run = [service](const webview::CallContext&, const json::Value&) -> Result<json::Value> {
    service->CheckNow();
    return json::Value(nullptr);
  };
  s.methods["CheckNow"] = std::move(check);
  webview::Method stop;
  stop.run = [service](const webview::CallContext&, const json::Value&) -> Result<json::Value> {
    service->Stop();
    return json::Value(nullptr);
  };
  s.methods["Stop"] = std::move(stop);
  return s;
}

Emitter AppEmitter(webview::App& app) {
  return [&app](std::string_view event, const json::Value& arg) { app.Emit(event, arg); };
}

}  // namespace mq::update
