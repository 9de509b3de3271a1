// The mail area's two content templates: "mailbox_content" (the message
// list, partials/mailbox_list.html) and "message_content" (one message,
// partials/message_detail.html). The page handlers fill a dictionary with
// these functions and render it either inside the app shell (full page) or
// alone (htmx fragment), so both show the same markup.
//
// Every value goes in as text that the template escapes by context, except
// message HTML, which goes through the mail sanitiser first (remote images
// blocked in the spam view and from a spam score of 40). Label colours that
// are not "#" and six hexadecimal digits are replaced by the label's
// default colour.
//
// Thread-safe: the fragment set is parsed once and shared read-only.
#pragma once

#include <cstring>  // ctemplate uses strlen without including it
#include <ctemplate/template_dictionary.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mail/attachments.h"
#include "mail/invites.h"
#include "mail/models.h"
#include "models/label.h"
#include "web/funcs.h"

namespace mq::mailweb {

// Scores from which a message is suspicious and shown as spam.
inline constexpr int kSuspiciousScore = 40;
inline constexpr int kSpamScore = 80;

struct ListContent {
  std::vector<mail::MessageListItem> Messages;
  int64_t Page = 1;
  int64_t TotalPages = 0;
  int64_t Total = 0;
  std::string LabelSlug;
  std::string SearchQuery;
  std::string SortOrder;
  std::string Email;
};

struct MessageContent {
  std::string Email;
  std::string LabelSlug;
  std::string SearchQuery;
  std::string SortOrder;
  mail::Message Message;
  std::vector<mail::Attachment> Attachments;
  std::optional<mail::MessageInvite> Invite;
  std::vector<models::Label> MessageLabels;
  int64_t PrevID = 0;
  int64_t NextID = 0;
};

void fillMailboxContent(ctemplate::TemplateDictionary& dict, const ListContent& c, const web::TemplateFuncs& f);
void fillMessageContent(ctemplate::TemplateDictionary& dict, const MessageContent& c, const web::TemplateFuncs& f);

// Renders "mailbox_content" or "message_content" alone.
Result<std::string> renderContent(std::string_view name, const ctemplate::TemplateDictionary& dict);

// The hidden back address of a message: "/mailbox/<email>/<slug>", then
// "?q=<query>" and "&sort=<order>" for a search, or "?sort=<order>"
// without one; the order only when set and not "desc".
std::string messageBackURL(const MessageContent& c);

// The sender line of a list row: "To: <first> +<n> more" in the sent and
// drafts views (the sender when there are no recipients), else the
// sender's name, else address.
std::string senderLine(const mail::MessageListItem& m, std::string_view slug);

}  // namespace mq::mailweb
