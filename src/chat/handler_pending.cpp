// Endpoints whose behaviour is not built yet: each answers 501
// {"error":"not implemented"} so that a wired but unbuilt route is visible.
#include "chat/handler.h"

namespace mq::chat {

namespace handler_pending_detail {
void not_built(http::Response& res) { http::writeError(res, 501, "not implemented"); }
}  // namespace handler_pending_detail

#define MQ_CHAT_PENDING(Method) \
  void ChatHandler::Method(http::Request&, http::Response& res) { handler_pending_detail::not_built(res); }

MQ_CHAT_PENDING(Channels)
MQ_CHAT_PENDING(CreateChannel)
MQ_CHAT_PENDING(Join)
MQ_CHAT_PENDING(Leave)
MQ_CHAT_PENDING(Invite)
MQ_CHAT_PENDING(Remove)
MQ_CHAT_PENDING(SetRole)
MQ_CHAT_PENDING(Members)
MQ_CHAT_PENDING(InviteUsers)
MQ_CHAT_PENDING(ChatBotsList)
MQ_CHAT_PENDING(ChatBotsCreate)
MQ_CHAT_PENDING(ChatBotInvite)
MQ_CHAT_PENDING(ChatBotUninvite)
MQ_CHAT_PENDING(ChatBotRename)
MQ_CHAT_PENDING(ChatBotDelete)
MQ_CHAT_PENDING(ChatBotChannels)
MQ_CHAT_PENDING(BotSend)
MQ_CHAT_PENDING(BotRegister)
MQ_CHAT_PENDING(BotStream)
MQ_CHAT_PENDING(BotEventsSSE)
MQ_CHAT_PENDING(BotMessages)

#undef MQ_CHAT_PENDING

}  // namespace mq::chat
