// Stand-ins for the handlers that later modules build.
#include "server/handlers.h"

namespace mq::server {

void notImplemented(http::Response& res) { http::writeError(res, 501, "not implemented"); }

}  // namespace mq::server
