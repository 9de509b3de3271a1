// The update service as the pages see it: the page-callable service
// "UpdateService" (methods Status, InstallUpdate, SkipVersion, CheckNow and
// Stop, no arguments; the first three answer their reply text) and the
// emitter that sends "zq:update:state" to every window of an application.
#pragma once

#include <memory>

#include "update/service.h"
#include "webview/app.h"

namespace mq::update {

// The service keeps `service` alive as long as the application holds it.
webview::Service AsService(std::shared_ptr<UpdateService> service);

// Emits through `app`, which must outlive the update service's loop (the
// shell calls Stop before the application goes).
Emitter AppEmitter(webview::App& app);

}  // namespace mq::update
