// The delegates page (/settings/delegates): the content template
// "delegates_content" in the shell, for the request's effective mailbox,
// with its labels and the signed-in user's settings. The page script
// (delegates.js) loads the delegations itself from /api/delegates.
//
// No state; safe on any number of threads.
#pragma once

#include "http/http.h"

namespace mq::mailweb {

struct DelegatesPageHandler {
  void Page(http::Request& req, http::Response& res);
};

}  // namespace mq::mailweb
