// Endpoints whose behaviour is not built yet: each answers 501
// {"error":"not implemented"} so that a wired but unbuilt route is visible.
#include "chat/handler.h"

namespace mq::chat {

namespace handler_pending_detail {
void not_built(http::Response& res) { http::writeError(res, 501, "not implemented"); }
}  // namespace handler_pending_detail

#define MQ_CHAT_PENDING(Method) \
  void ChatHandler::Method(http::Request&, http::Response& res) { handler_pending_detail::not_built(res); }

MQ_CHAT_PENDING(BotSend)
MQ_CHAT_PENDING(BotStream)
MQ_CHAT_PENDING(BotEventsSSE)
MQ_CHAT_PENDING(BotMessages)

#undef MQ_CHAT_PENDING

}  // namespace mq::chat
