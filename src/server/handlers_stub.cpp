// Stand-ins for the handlers that later modules build.
#include "server/handlers.h"

namespace mq::server {

void notImplemented(http::Response& res) { http::writeError(res, 501, "not implemented"); }

void CalendarHandler::Page(http::Request& req, http::Response& res) { shellPage(req, res, "calendar"); }

}  // namespace mq::server
