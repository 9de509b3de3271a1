// The shared reply and body helpers of the chat endpoints, the chat page,
// the bootstrap and the message lists.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "accounts/labels.h"
#include "accounts/settings.h"
#include "auth/auth.h"
#include "chat/attachments.h"
#include "chat/bots.h"
#include "chat/conversations.h"
#include "chat/handler.h"
#include "chat/messages.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "pages/shell.h"

namespace mq::chat {

// Writes the whole reply but cannot end the handler, so callers return right after it. The text
// goes through the JSON writer, which escapes quotes and control characters in messages passed up
// from storage.
void chatErr(http::Response& res, int status, std::string_view text) {
  json::Value v = json::Value::object();
  v["error"] = std::string(text);
  res.set_status(status);
  res.set_header("Content-Type", "application/json");
  res.set_body(json::dump(v) + "\n");
}

void writeChatOK(http::Response& res) {
  json::Value v = json::Value::object();
  // The value is the string "1", not a boolean; Invite builds the same field by hand to add its
  // list.
  v["ok"] = "1";
  http::writeJSON(res, 200, v);
}

json::Value chatMessagesJSON(const std::vector<ChatMessage>& msgs) {
  // An empty list turns into JSON null, as in the other list replies built from stored rows.
  if (msgs.empty()) return nullptr;
  json::Value list = json::Value::array();
  for (const ChatMessage& m : msgs) {
    json::Value mj;
    to_json(mj, m);
    list.push_back(std::move(mj));
  }
  return list;
}

// Missing and malformed values both become 0, but a negative number passes through: "abc" gives 0
// and "-5" gives -5. Callers that need a real id therefore test for <= 0.
int64_t queryID(const http::Request& req, std::string_view key) {
  return text::parse_int64(req.query().get(key)).value_or(0);
}

namespace handler_frame_detail {

// One value into one target; false on a wrong type.
struct Assign {
  const json::Value* v;  // nullptr or null: the zero value
  bool operator()(int64_t* out) const {
    *out = 0;
    if (!v || v->is_null()) return true;
    // Tested before the signed case so that a value beyond the signed range, such as
    // 9223372036854775808, is refused instead of turning negative.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
      *out = int64_t(u);
      return true;
    }
    // Fractions and numbers written as strings, such as 1.5 or "5", are a wrong type and fail the
    // whole body.
    if (!v->is_number_integer()) return false;
    *out = v->get<int64_t>();
    return true;
  }
  bool operator()(std::string* out) const {
    out->clear();
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    *out = v->get<std::string>();
    return true;
  }
  bool operator()(bool* out) const {
    *out = false;
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return false;
    *out = v->get<bool>();
    return true;
  }
  bool operator()(std::vector<std::string>* out) const {
    out->clear();
    if (!v || v->is_null()) return true;
    if (!v->is_array()) return false;
    for (const auto& item : *v) {
      // Items before the bad one are already in the target: ["a", 1] leaves "a" behind and returns
      // false, so the target must not be used after a failure.
      if (!item.is_string()) return false;
      out->push_back(item.get<std::string>());
    }
    return true;
  }
};

}  // namespace handler_frame_detail

// Fills the targets in the order given and stops at the first wrong type, leaving later ones
// untouched. A target whose key is absent is reset to its zero value, so a default set before the
// call does not survive. Unlisted keys are ignored.
bool readChatBody(const http::Request& req, std::initializer_list<ChatBodyField> fields) {
  auto v = json::parse_first(req.body());
  if (!v || !v->is_object()) return false;
  for (const ChatBodyField& f : fields) {
    handler_frame_detail::Assign assign{json::find_ci(*v, f.Key)};
    // The type of the target pointer picks the overload of Assign, and with it the JSON type the
    // field must have.
    if (!std::visit(assign, f.Target)) return false;
  }
  return true;
}

// The chat:: prefix is needed: inside the class the plain name finds this member, which takes no
// argument, and hides the free function.
std::filesystem::path ChatHandler::chatUploadDir() const { return chat::chatUploadDir(cfg.AttachmentDir); }

void ChatHandler::Page(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  if (email.empty()) return http::redirect(req, res, "/login", 303);
  pages::PageRecord rec;
  // Settings and labels are optional extras: if either lookup fails, the record keeps its defaults
  // and the page is still rendered.
  if (auto s = accounts::GetUserSettings(email); s && s->has_value()) {
    rec.Settings = **s;
    rec.DarkMode = rec.Settings->DarkMode;
  }
  if (auto labels = accounts::GetLabels(email)) rec.Labels = std::move(*labels);
  pages::renderAppShell(res, req, "chat", &rec);
}

void ChatHandler::Bootstrap(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  const bool isAdmin = auth::GetIsAdmin(req);
  auto list = ListChatConversationsFor(email);
  if (!list) {
    log::printf("[chat] bootstrap list for {}: {}", email, list.error().message());
    return chatErr(res, 500, "failed to load conversations");
  }
  // A bot's name, looked up once per request.
  std::unordered_map<std::string, std::optional<std::string>> botNames;
  // A miss is stored as nullopt too, so an address without a bot is not looked up again. Returning
  // a reference is fine because unordered_map does not move its elements when it grows.
  auto botName = [&](const std::string& addr) -> const std::optional<std::string>& {
    auto it = botNames.find(addr);
    if (it != botNames.end()) return it->second;
    std::optional<std::string> name;
    if (auto bot = GetChatBotByEmail(addr); bot && bot->has_value()) name = (*bot)->Name;
    return botNames.emplace(addr, std::move(name)).first->second;
  };

  json::Value convs = json::Value::array();
  for (ChatConversationWithMeta& c : *list) {
    // Has to be set before to_json copies the conversation into the row, which is why the loop
    // variable is not const.
    c.CanManageMembers = chatManagesMembers(isAdmin, c.CreatedBy, email, c.MyRole);
    auto parts = ListChatParticipants(c.ID);
    // One failed participant lookup fails the whole bootstrap; no partial list of conversations is
    // sent.
    if (!parts) {
      log::printf("[chat] bootstrap participants conv={}: {}", c.ID, parts.error().message());
      return chatErr(res, 500, "failed to load participants");
    }
    json::Value row;
    to_json(row, c);
    json::Value plist = json::Value::array();
    for (const ChatParticipant& p : *parts) {
      json::Value pj = json::Value::object();
      pj["email"] = p.Email;
      pj["kind"] = p.ParticipantKind;
      pj["role"] = p.Role;
      if (p.ParticipantKind == "bot") {
        // display_name is left out when no bot was found, so readers need a fallback such as the
        // address.
        if (const auto& name = botName(p.Email)) pj["display_name"] = *name;
      }
      plist.push_back(std::move(pj));
    }
    row["participants"] = std::move(plist);
    convs.push_back(std::move(row));
  }

  std::string types;
  if (auto s = accounts::GetUserSettings(email); s && s->has_value()) types = (*s)->ChatUploadTypes;
  // Covers a failed lookup, a user without settings and an empty setting alike.
  if (types.empty()) types = std::string(accounts::kDefaultChatUploadTypes);

  json::Value out = json::Value::object();
  out["email"] = email;
  out["conversations"] = std::move(convs);
  out["upload_types"] = types;
  http::writeJSON(res, 200, out);
}

void ChatHandler::Messages(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  const int64_t convID = queryID(req, "conversation_id");
  if (convID <= 0) return chatErr(res, 400, "conversation_id required");
  const int64_t threadID = queryID(req, "thread_id");
  const int64_t beforeID = queryID(req, "before_id");
  const int64_t rawLimit = queryID(req, "limit");
  // Clamped before narrowing to int: 5000000000 becomes 2147483647 instead of wrapping. Missing,
  // zero and negative limits all become 0, which leaves the choice to ListChatMessages.
  const int limit = rawLimit > 0 ? int(std::min<int64_t>(rawLimit, std::numeric_limits<int>::max())) : 0;

  auto membership = IsChatParticipant(convID, email);
  if (!membership) return chatErr(res, 500, "lookup failed");
  std::optional<ChatConversation> conv;
  // A failed lookup leaves conv empty. A member can still read, without the activity order; anyone
  // else is refused below.
  if (auto c = GetChatConversation(convID); c) conv = std::move(*c);
  if (!membership->IsMember) {
    if (!conv || conv->Kind != "channel" || conv->IsPrivate) return chatErr(res, 403, "not a participant");
    // Reading a public channel makes the reader a member, so this read request can write. It
    // happens before the messages are loaded.
    if (auto s = JoinChatChannel(convID, email); !s) return chatErr(res, 500, "join failed");
  }

  // Activity order applies only to a channel's main list, outside threads, and is the default
  // there: just sort=created turns it off.
  const bool byActivity =
      threadID == 0 && conv && conv->Kind == "channel" && req.query().get("sort") != "created";
  auto msgs = ListChatMessages(convID, threadID, beforeID, limit, byActivity);
  if (!msgs) {
    log::printf("[chat] messages conv={}: {}", convID, msgs.error().message());
    return chatErr(res, 500, "failed to load messages");
  }

  json::Value out = json::Value::object();
  out["messages"] = chatMessagesJSON(*msgs);
  // Counts per thread belong to the main list; inside a thread they are not looked up, and with no
  // counts the key is absent.
  if (threadID == 0) {
    auto counts = ChatThreadUnreadCounts(convID, email);
    if (!counts.empty()) {
      // A map-shaped object: keys in byte order.
      std::map<std::string, int64_t> byKey;
      // Sorting the ids as text fixes the key order by bytes, so "10" comes before "9".
      for (const auto& [root, n] : counts) byKey.emplace(std::to_string(root), n);
      json::Value tu = json::Value::object();
      for (const auto& [k, n] : byKey) tu[k] = n;
      out["thread_unread"] = std::move(tu);
    }
  }
  http::writeJSON(res, 200, out);
}

}  // namespace mq::chat
