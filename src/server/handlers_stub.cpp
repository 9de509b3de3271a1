// Stand-ins for the handlers that later modules build.
#include "server/handlers.h"

namespace mq::server {

void notImplemented(http::Response& res) { http::writeError(res, 501, "not implemented"); }

void ContactsHandler::Page(http::Request& req, http::Response& res) { shellPage(req, res, "contacts"); }
void ContactsHandler::Autocomplete(http::Request&, http::Response& res) { notImplemented(res); }
void ContactsHandler::Create(http::Request&, http::Response& res) { notImplemented(res); }
void ContactsHandler::Update(http::Request&, http::Response& res) { notImplemented(res); }
void ContactsHandler::Delete(http::Request&, http::Response& res) { notImplemented(res); }
void ContactsHandler::CreateLabel(http::Request&, http::Response& res) { notImplemented(res); }
void ContactsHandler::DeleteLabel(http::Request&, http::Response& res) { notImplemented(res); }
void ContactsHandler::AddLabel(http::Request&, http::Response& res) { notImplemented(res); }
void ContactsHandler::RemoveLabel(http::Request&, http::Response& res) { notImplemented(res); }

}  // namespace mq::server
