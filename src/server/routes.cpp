/*
 * Provides the method filters that stand in front of route handlers and wires up the handler
 * objects behind the routes. The filters own the handlers passed to them and keep no changing
 * state. Constructing Handlers also installs the calendar audience used by event broadcasts.
 */
#include "server/routes.h"

#include "calendar/data.h"
#include "events/events.h"

namespace mq::server {

std::string_view wrap_name(Wrap w) {
  switch (w) {
    case Wrap::None: return "none";
    case Wrap::Auth: return "Auth";
    case Wrap::AuthPost: return "Auth+POST";
    case Wrap::APIKey: return "APIKey";
    case Wrap::AuthAdmin: return "Auth+admin";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets the compiler
  // warn about a new enumerator.
  return "";
}

namespace {
void methodNotAllowed(http::Response& res) {
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_status(405);
  res.set_body("{\"error\":\"Method not allowed\"}\n");
}
}  // namespace

http::Handler postOnly(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    if (req.method() == "POST") return next(req, res);
    res.set_header("Allow", "POST");
    methodNotAllowed(res);
  };
}

http::Handler byMethod(std::vector<std::pair<std::string, http::Handler>> table) {
  return [table = std::move(table)](http::Request& req, http::Response& res) {
    // The first match wins, so a repeated method is never reached. HEAD is not served by a GET
    // entry.
    for (const auto& [m, h] : table) {
      if (req.method() == m) return h(req, res);
    }
    methodNotAllowed(res);
  };
}

Handlers::Handlers(config::Config& cfg, std::string exports_dir)
    : mailboxInvites{cfg, smtp::NewSender(cfg)},
      mailbox{cfg},
      chat{cfg},
      compose{cfg, smtp::NewSender(cfg)},
      sync{cfg, {}, {}, nullptr},
      bulk{cfg},
      spam{cfg},
      adminAPI{cfg, std::move(exports_dir)},
      invites{cfg, smtp::NewSender(cfg)},
      files{cfg},
      mailboxOps{cfg},
      delegation{cfg} {
  // The calendar broadcasts (also the invitation answers') read owners and
  // shares from the calendar tables.
  events::SetCalendarAudience(calendar::DataAudience());
  // This points into the same object, so a copied or moved Handlers would still refer to the old
  // one.
  mailbox.invites = &mailboxInvites;  // the views' own loader instance
}

}  // namespace mq::server
