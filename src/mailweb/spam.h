// The spam and not-spam feedback of the message view and the message list.
//
// Spam: the message leaves the inbox for the spam label and, through the
// "move_to_junk" job, the server's junk folder; the user's classification
// is recorded and the score pinned; the sender joins the filter "Spam
// Senders", which labels that sender's later mail as spam. Not spam undoes
// it: back to the inbox (and INBOX on the server, "move_to_inbox"), the
// score reset, the sender removed from "Spam Senders" and added to
// "Allowed Senders" (never the owner's own address), which labels later
// mail as inbox and exempts it from scoring. Every route publishes one
// labels_changed event {"action","messageIds","email"} per request.
//
// Each route works on the request's effective account and requires the
// delegation permission "edit" before anything else; the route table lets
// only POST reach them. After the input checks every storage or queueing
// error is ignored (the answer is success). The classification and score
// writes hold the message's lock (sync::LockMessage), so that a rescoring
// running meanwhile never overwrites them. The read-modify-write of the
// two filters is not atomic: two feedback requests of one account at the
// same moment may each write a list without the other's sender.
//
// Built once with the route table; thread-safe; keeps no request state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "http/http.h"

namespace mq::mailweb {

inline constexpr const char* kSpamSendersFilter = "Spam Senders";
inline constexpr const char* kAllowedSendersFilter = "Allowed Senders";

// The address part of a stored sender text: between the last "<" and the
// next ">" when there is such a pair, else the whole text; trimmed and
// lower-cased.
std::string extractEmailAddress(std::string_view from);
// Non-empty and holding an "@".
bool usableSender(std::string_view address);

// Takes the sender out of the first "Spam Senders" filter whose conditions
// read as a list of objects; the filter is deleted when no condition is
// left (an empty list would match every message). Errors are ignored.
void removeFromSpamSenders(const std::string& email, const std::string& sender);

// The not-spam steps for each id in order (other accounts' and missing ids
// are skipped).
void markHamMessages(const std::string& email, const std::vector<int64_t>& ids);

struct SpamHandler {
  config::Config& cfg;
  // POST ?id=N: {"classification":"spam","messageId":N,"success":true}.
  // Plain-text 400 "Invalid message ID", 404 "Message not found", 400
  // "Could not determine sender email".
  void MarkSpam(http::Request& req, http::Response& res);
  // POST ?id=N: {"classification":"ham","messageIds":[N],"success":true}.
  // Plain-text 400 "Invalid message ID".
  void MarkHam(http::Request& req, http::Response& res);
  // POST {"message_ids":[...]}: the same answer with the ids as sent. 400
  // "No message IDs provided" (JSON error) for an unreadable body or an
  // empty list.
  void BulkNotSpam(http::Request& req, http::Response& res);
};

}  // namespace mq::mailweb
