// The handler objects of the route table. Each area's module will replace
// its type with the real one; until then every method answers 501
// {"error":"not implemented"} so that a wired but unbuilt route is visible.
//
// Objects are built once by the route table and shared by all requests;
// methods may run on many threads at once.
//
// A handler that changes or sends mail calls the delegation guard before
// anything else: `if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;`
// (delegation/guard.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apikeys/handlers.h"
#include "calendar/handlers.h"
#include "chat/handler.h"
#include "config/config.h"
#include "core/result.h"
#include "core/tasks.h"
#include "delegation/handlers.h"
#include "files/api.h"
#include "files/zudirazav.h"
#include "http/http.h"
#include "invites/handler.h"
#include "mailweb/bulk.h"
#include "mailweb/compose.h"
#include "mailweb/contacts.h"
#include "mailweb/counts.h"
#include "mailweb/filters.h"
#include "mailweb/labels.h"
#include "mailweb/delegates_page.h"
#include "mailweb/mailbox.h"
#include "mailweb/mailto_helper.h"
#include "mailweb/settings.h"
#include "mailweb/spam.h"
#include "notes/handler.h"
#include "smtp/sender.h"

namespace mq::server {

// 501 {"error":"not implemented"} as an error reply.
void notImplemented(http::Response& res);

// Until an area's page is built: the page shell around its empty content
// template, with the shell's own data (labels and counts on mail pages, the
// settings scope from the path).
void shellPage(http::Request& req, http::Response& res, std::string_view page);

// The SMTP sender over the configuration (no other state).
using Sender = smtp::Sender;

using ZudirazavHandler = files::ZudirazavHandler;

// A database target of the administrator's test and switch: a JSON body
// {host, port (0 when absent), name, user, pass}, host, name and user
// trimmed, and the transfer flag (header X-Transfer-Data "true" in any
// letter case, trimmed).
struct DBTarget {
  std::string host;
  int port = 0;
  std::string name, user, pass;
  bool transfer = false;
};
// Error "invalid request body" when the body is not such an object.
Result<DBTarget> parseDBConfig(const http::Request& req);

// One database switch: its progress and whether its task still runs.
struct DBSwitchJob;

// The administrator endpoints. Every one of them checks the administrator
// flag itself (requireAdmin) except DownloadFile, whose token is the
// capability. Exports and resyncs run as tasks of `tasks` (the sign-in's
// default runner when null).
struct AdminAPIHandler {
  config::Config& cfg;
  std::string exportsDir;
  TaskRunner* tasks = nullptr;

  // 403 {"error":"Admin access required"} unless the request's user is an
  // administrator.
  bool requireAdmin(http::Response& res, const http::Request& req) const;
  // The export job and its notice mail (background; never throw).
  void runExport(const std::string& email, int64_t id);
  void notifyExportReady(const std::string& email, int64_t id, int64_t messages, int64_t size);
  // The user's plain IMAP password. Errors "user not found: <email>",
  // "decrypt password: <cause>".
  Result<std::string> credentialsFor(const std::string& email) const;
  // The switch task: maintenance on, IDLE loops stopped, target tested,
  // schema applied, tables copied (with the transfer flag), cutover, the
  // override file written; whatever happens, its own pool closed,
  // maintenance off, the IDLE loops restarted and the job ended.
  void runDBSwitch(const DBTarget& t, std::shared_ptr<DBSwitchJob> job);

  void DownloadFile(http::Request& req, http::Response& res);
  void SyncProgress(http::Request& req, http::Response& res);
  void Resync(http::Request& req, http::Response& res);
  void ExportMailbox(http::Request& req, http::Response& res);
  void ExportStatus(http::Request& req, http::Response& res);
  void SeedAccount(http::Request& req, http::Response& res);
  void AdminDownload(http::Request& req, http::Response& res);
  void UploadSeedFile(http::Request& req, http::Response& res);
  void SeedStatus(http::Request& req, http::Response& res);
  void DBSwitch(http::Request& req, http::Response& res);
  void DBMigrationStatus(http::Request& req, http::Response& res);
  void DBConfigInfo(http::Request& req, http::Response& res);
  void DBTest(http::Request& req, http::Response& res);
};

using InviteHandler = invites::InviteHandler;

using MailboxHandler = mailweb::MailboxHandler;

using SpamHandler = mailweb::SpamHandler;

using BulkHandler = mailweb::BulkHandler;
using MailboxOpsHandler = mailweb::MailboxOpsHandler;

using LabelHandler = mailweb::LabelHandler;

using CountsHandler = mailweb::CountsHandler;

struct PushHandler {
  void Register(http::Request& req, http::Response& res);
  void Unregister(http::Request& req, http::Response& res);
  void SetScope(http::Request& req, http::Response& res);
};

using ComposeHandler = mailweb::ComposeHandler;

using MailtoHelperHandler = mailweb::MailtoHelperHandler;

// /api/sync, /api/sync/status and /api/sync/start (any method) for the
// request's effective mailbox. `syncing` holds, under `mu`, the addresses
// whose full synchronisation this handler started and that has not ended
// (this process only); `mu` is never held across a database call, a
// decryption or a synchronisation. The synchronisations run as tasks of
// `tasks` (the sign-in's default runner when null); IDLE loops on their own
// runner (sync::IdleTasks).
struct SyncHandler {
  config::Config& cfg;
  std::mutex mu;
  std::map<std::string, bool> syncing;
  TaskRunner* tasks = nullptr;
  void TriggerSync(http::Request& req, http::Response& res);
  void SyncStatus(http::Request& req, http::Response& res);
  void StartIdle(http::Request& req, http::Response& res);
};

using ContactsHandler = mailweb::ContactsHandler;

using ChatHandler = chat::ChatHandler;

using NotesHandler = notes::NotesHandler;

using FilesHandler = files::FilesHandler;

// The calendar endpoints come from the calendar module; the page
// (calendar_page.cpp) renders the shell around the calendar's own content.
struct CalendarHandler : calendar::CalendarHandler {
  void Page(http::Request& req, http::Response& res);
};

using SettingsHandler = mailweb::SettingsHandler;

using DelegatesPageHandler = mailweb::DelegatesPageHandler;

struct AdminHandler {
  void Page(http::Request& req, http::Response& res);
  void ToggleAdmin(http::Request& req, http::Response& res);
  void UserCounts(http::Request& req, http::Response& res);
};

struct AdminClusterHandler {
  void ClusterStatus(http::Request& req, http::Response& res);
};

using FiltersPageHandler = mailweb::FiltersPageHandler;
using FilterHandler = mailweb::FilterHandler;

using DelegationHandler = delegation::DelegationHandler;

using APIKeyHandler = apikeys::APIKeyHandler;

using PublicCalendarAPI = calendar::PublicCalendarAPI;

}  // namespace mq::server
