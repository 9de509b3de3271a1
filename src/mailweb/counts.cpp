// The badge counts endpoint.
#include "mailweb/counts.h"

#include "auth/auth.h"
#include "config/config.h"
#include "core/json.h"
#include "core/zone.h"
#include "mail/sync_state.h"
#include "pages/shell.h"

namespace mq::mailweb {

// Gathers three independent badge numbers for the effective account and answers them as one JSON
// object. The mail and chat figures come from the sources object, injected or default, and the
// calendar figure from the mail module. Each look-up stands alone, so a failing one leaves the
// other two numbers intact.
void CountsHandler::Get(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  auto src = sources ? sources : pages::DataSources();

  int64_t mail_unread = 0;
  if (auto inbox = src->InboxLabelID(email)) {
    if (auto counts = src->UnreadCounts(email)) {
      if (auto it = counts->find(*inbox); it != counts->end()) mail_unread = it->second;
    }
  }

  int64_t chat_unread = 0;
  if (auto convs = src->ChatConversations(email)) {
    for (const auto& c : *convs) chat_unread += c.Unread;
  }

  const date::time_zone* z = zone ? zone : config::DisplayTZ();
  // One clock reading, already in the display zone, serves as the reference for the calendar
  // count.
  const Time now = in_zone((clock ? clock : system_clock())->now(), z);
  const int64_t cal_today = mail::CountTodaysUpcomingEvents(email, now, z).value_or(0);

  json::Map out;
  out["cal_today"] = cal_today;
  out["chat_unread"] = chat_unread;
  out["mail_unread"] = mail_unread;
  res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
  http::writeJSON(res, 200, out);
}

}  // namespace mq::mailweb
