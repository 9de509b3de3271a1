// The route table's own pieces: wrapper kinds, the POST-only check, the
// dispatchers by method and by path, and the handler objects the table
// binds (static files, sign-in and the event stream come from their own
// modules). buildRouter itself is a step of
// App (server/app.h). Everything here is stateless after construction and
// safe to call from many threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "http/http.h"
#include "server/desktop_config.h"
#include "server/handlers.h"

namespace mq::server {

// What stands in front of a route's handler. AuthAdmin is the session
// middleware as Auth, and a request head with a body is refused (403) before
// its body is read unless its user is an administrator: routes that take
// large bodies only administrators may send.
enum class Wrap { None, Auth, AuthPost, APIKey, AuthAdmin };
// "none", "Auth", "Auth+POST", "APIKey", "Auth+admin" (also the route's tag).
std::string_view wrap_name(Wrap w);

// Only "POST" reaches `next`; anything else gets 405 with Allow: POST.
http::Handler postOnly(http::Handler next);

// By exact method name; other methods get 405 without Allow.
http::Handler byMethod(std::vector<std::pair<std::string, http::Handler>> table);

// /mailbox/{address}/{label}[/{id}] and /mailbox/{address}/outbox. The
// address and label are not interpreted here; the handlers read the path.
template <class Mailbox, class Compose>
http::Handler mailboxDispatcher(Mailbox& mailbox, Compose& compose) {
  return [&mailbox, &compose](http::Request& req, http::Response& res) {
    std::string_view rest = req.path();
    if (rest.starts_with("/mailbox/")) rest.remove_prefix(9);
    auto parts = text::split(rest, '/');
    bool fragment = req.header("HX-Request") == "true";
    if (parts.size() >= 2 && parts[1] == "outbox") {
      if (parts.size() == 2) {
        return fragment ? compose.OutboxFragment(req, res) : compose.OutboxPage(req, res);
      }
      return;  // an empty 200 answer
    }
    if (parts.size() >= 3) {
      return fragment ? mailbox.MessageDetailFragment(req, res) : mailbox.MessageDetail(req, res);
    }
    return fragment ? mailbox.MessageListFragment(req, res) : mailbox.MailboxView(req, res);
  };
}

// /calendar/<name> by exact path; any other path below /calendar/ is 404.
template <class Calendar>
http::Handler calendarDispatcher(Calendar& c) {
  using M = void (Calendar::*)(http::Request&, http::Response&);
  static const std::pair<const char*, M> kTable[] = {
      {"/calendar/events", &Calendar::EventsAPI},
      {"/calendar/create-event", &Calendar::CreateEvent},
      {"/calendar/delete-event", &Calendar::DeleteEvent},
      {"/calendar/create", &Calendar::CreateCalendar},
      {"/calendar/delete", &Calendar::DeleteCalendar},
      {"/calendar/list", &Calendar::CalendarsAPI},
      {"/calendar/share", &Calendar::ShareCalendar},
      {"/calendar/unshare", &Calendar::UnshareCalendar},
      {"/calendar/shares", &Calendar::CalendarSharesAPI},
      {"/calendar/update-settings", &Calendar::UpdateCalendarSettings},
      {"/calendar/sharable-users", &Calendar::SharableUsersAPI},
  };
  return [&c](http::Request& req, http::Response& res) {
    for (const auto& [path, m] : kTable) {
      if (req.path() == path) return (c.*m)(req, res);
    }
    http::notFound(res);
  };
}

// Every handler object of the table, built once.
struct Handlers {
  explicit Handlers(config::Config& cfg, std::string exports_dir);

  InviteHandler mailboxInvites;
  MailboxHandler mailbox;
  ChatHandler chat;
  ComposeHandler compose;
  SyncHandler sync;
  BulkHandler bulk;
  SpamHandler spam;
  AdminAPIHandler adminAPI;
  std::unique_ptr<DesktopConfigHandler> desktop;  // only with a data folder
  InviteHandler invites;
  FilesHandler files;
  MailboxOpsHandler mailboxOps;
  DelegationHandler delegation;
  LabelHandler labels;
  CountsHandler counts;
  MailtoHelperHandler mailtoHelper;
  ContactsHandler contacts;
  CalendarHandler calendar;
  SettingsHandler settings;
  DelegatesPageHandler delegatesPage;
  FiltersPageHandler filtersPage;
  FilterHandler filters;
  PublicCalendarAPI publicCalendar;
  NotesHandler notes;
  ZudirazavHandler zudirazav;
  AdminHandler admin;
  PushHandler push;
  APIKeyHandler apiKeys;
  AdminClusterHandler adminCluster;
};

// Body limit of the upload routes.
inline constexpr size_t kUploadBodyLimit = 64u << 20;
// Body limit of the seed upload (a whole mailbox file, streamed to disk).
inline constexpr size_t kSeedUploadBodyLimit = size_t{4} << 30;
// Body limits of the routes behind the session middleware that name none,
// of the routes open to strangers or API keys that name none (sign-in, JSON
// requests), and of routes and methods that take no body at all.
inline constexpr size_t kSessionBodyLimit = 10u << 20;
inline constexpr size_t kOpenBodyLimit = 1u << 20;
inline constexpr size_t kNoBodyLimit = 64u << 10;

}  // namespace mq::server
