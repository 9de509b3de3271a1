// The badge counts of the app shell and the desktop windows:
// {"cal_today":n,"chat_unread":n,"mail_unread":n} for the request's
// effective account, never cached by the reader.
//
//   mail_unread  the inbox label's entry of GetUnreadCounts (unread, not
//                archived); no inbox label or no entry is 0;
//   chat_unread  the sum over the account's chat conversations;
//   cal_today    events of the account's enabled own and shared calendars
//                still running or starting by 23:59:59 today, "today" and
//                "now" taken in the display zone.
//
// Every failed look-up counts 0; the answer is always 200.
//
// Built once with the route table; thread-safe.
#pragma once

#include <memory>

#include "core/time.h"
#include "http/http.h"

namespace date {
class time_zone;
}
namespace mq::pages {
class ShellSources;
}

namespace mq::mailweb {

struct CountsHandler {
  std::shared_ptr<Clock> clock;                 // system_clock() when null
  const date::time_zone* zone = nullptr;        // config::DisplayTZ() when null
  std::shared_ptr<pages::ShellSources> sources;  // pages::DataSources() when null

  void Get(http::Request& req, http::Response& res);
};

}  // namespace mq::mailweb
