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
#include <mutex>
#include <string>
#include <string_view>

#include "apikeys/handlers.h"
#include "config/config.h"
#include "delegation/handlers.h"
#include "http/http.h"
#include "invites/handler.h"
#include "mailweb/mailbox.h"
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

struct ZudirazavHandler {
  void Assets(http::Request& req, http::Response& res);
  void TestPage(http::Request& req, http::Response& res);
};

struct AdminAPIHandler {
  config::Config& cfg;
  std::string exportsDir;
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

struct SpamHandler {
  config::Config& cfg;
  void MarkSpam(http::Request& req, http::Response& res);
  void MarkHam(http::Request& req, http::Response& res);
  void BulkNotSpam(http::Request& req, http::Response& res);
};

struct BulkHandler {
  config::Config& cfg;
  void Archive(http::Request& req, http::Response& res);
  void Delete(http::Request& req, http::Response& res);
  void MarkRead(http::Request& req, http::Response& res);
  void AddLabel(http::Request& req, http::Response& res);
  void RemoveLabel(http::Request& req, http::Response& res);
};

struct LabelHandler {
  void List(http::Request& req, http::Response& res);
  void Create(http::Request& req, http::Response& res);
  void Update(http::Request& req, http::Response& res);
  void Delete(http::Request& req, http::Response& res);
  void SidebarTree(http::Request& req, http::Response& res);
  void Counts(http::Request& req, http::Response& res);
};

struct CountsHandler {
  void Get(http::Request& req, http::Response& res);
};

struct PushHandler {
  void Register(http::Request& req, http::Response& res);
  void Unregister(http::Request& req, http::Response& res);
  void SetScope(http::Request& req, http::Response& res);
};

struct ComposeHandler {
  config::Config& cfg;
  Sender sender;
  void Page(http::Request& req, http::Response& res);
  void Send(http::Request& req, http::Response& res);
  void Schedule(http::Request& req, http::Response& res);
  void ListScheduled(http::Request& req, http::Response& res);
  void CancelScheduled(http::Request& req, http::Response& res);
  void RescheduleScheduled(http::Request& req, http::Response& res);
  void OutboxPage(http::Request& req, http::Response& res);
  void OutboxFragment(http::Request& req, http::Response& res);
};

struct MailtoHelperHandler {
  void Download(http::Request& req, http::Response& res);
};

struct SyncHandler {
  config::Config& cfg;
  std::mutex mu;
  std::map<std::string, bool> syncing;
  void TriggerSync(http::Request& req, http::Response& res);
  void SyncStatus(http::Request& req, http::Response& res);
  void StartIdle(http::Request& req, http::Response& res);
};

struct ContactsHandler {
  void Page(http::Request& req, http::Response& res);
  void Autocomplete(http::Request& req, http::Response& res);
  void Create(http::Request& req, http::Response& res);
  void Update(http::Request& req, http::Response& res);
  void Delete(http::Request& req, http::Response& res);
  void CreateLabel(http::Request& req, http::Response& res);
  void DeleteLabel(http::Request& req, http::Response& res);
  void AddLabel(http::Request& req, http::Response& res);
  void RemoveLabel(http::Request& req, http::Response& res);
};

struct ChatHandler {
  config::Config& cfg;
  void Page(http::Request& req, http::Response& res);
  void Bootstrap(http::Request& req, http::Response& res);
  void Search(http::Request& req, http::Response& res);
  void Messages(http::Request& req, http::Response& res);
  void Send(http::Request& req, http::Response& res);
  void Read(http::Request& req, http::Response& res);
  void Typing(http::Request& req, http::Response& res);
  void Channels(http::Request& req, http::Response& res);
  void CreateChannel(http::Request& req, http::Response& res);
  void Join(http::Request& req, http::Response& res);
  void Leave(http::Request& req, http::Response& res);
  void Invite(http::Request& req, http::Response& res);
  void Remove(http::Request& req, http::Response& res);
  void SetRole(http::Request& req, http::Response& res);
  void Members(http::Request& req, http::Response& res);
  void InviteUsers(http::Request& req, http::Response& res);
  void DMRequest(http::Request& req, http::Response& res);
  void DMUsers(http::Request& req, http::Response& res);
  void DMRules(http::Request& req, http::Response& res);
  void DMDecide(http::Request& req, http::Response& res);
  void ChatUpload(http::Request& req, http::Response& res);
  void ChatBotsList(http::Request& req, http::Response& res);
  void ChatBotsCreate(http::Request& req, http::Response& res);
  void ChatBotInvite(http::Request& req, http::Response& res);
  void ChatBotUninvite(http::Request& req, http::Response& res);
  void ChatBotRename(http::Request& req, http::Response& res);
  void ChatBotDelete(http::Request& req, http::Response& res);
  void ChatBotChannels(http::Request& req, http::Response& res);
  void BotSend(http::Request& req, http::Response& res);
  void BotUpload(http::Request& req, http::Response& res);
  void BotRegister(http::Request& req, http::Response& res);
  void BotStream(http::Request& req, http::Response& res);
  void BotEventsSSE(http::Request& req, http::Response& res);
  void BotMessages(http::Request& req, http::Response& res);
  void ChatAttachmentServe(http::Request& req, http::Response& res);
};

struct NotesHandler {
  void Page(http::Request& req, http::Response& res);
  void Create(http::Request& req, http::Response& res);
  void Get(http::Request& req, http::Response& res);
  void SheetPreview(http::Request& req, http::Response& res);
  void Update(http::Request& req, http::Response& res);
  void Delete(http::Request& req, http::Response& res);
  void Versions(http::Request& req, http::Response& res);
  void RestoreVersion(http::Request& req, http::Response& res);
  void Shares(http::Request& req, http::Response& res);
  void SetShares(http::Request& req, http::Response& res);
  void CreateLabel(http::Request& req, http::Response& res);
  void DeleteLabel(http::Request& req, http::Response& res);
  void FoldersList(http::Request& req, http::Response& res);
  void FoldersCreate(http::Request& req, http::Response& res);
  void FoldersRename(http::Request& req, http::Response& res);
  void FoldersDelete(http::Request& req, http::Response& res);
  void FoldersTree(http::Request& req, http::Response& res);
  void FoldersMove(http::Request& req, http::Response& res);
  void FoldersDeleteTree(http::Request& req, http::Response& res);
  void NoteSetFolder(http::Request& req, http::Response& res);
  void ImportFiles(http::Request& req, http::Response& res);
  void UploadImage(http::Request& req, http::Response& res);
  void ServeImage(http::Request& req, http::Response& res);
};

struct FilesHandler {
  config::Config& Cfg;
  void Page(http::Request& req, http::Response& res);
  void ViewerPage(http::Request& req, http::Response& res);
  void List(http::Request& req, http::Response& res);
  void Upload(http::Request& req, http::Response& res);
  void Get(http::Request& req, http::Response& res);
  void Download(http::Request& req, http::Response& res);
  void Create(http::Request& req, http::Response& res);
  void Update(http::Request& req, http::Response& res);
  void Rename(http::Request& req, http::Response& res);
  void Delete(http::Request& req, http::Response& res);
  void SetFolder(http::Request& req, http::Response& res);
  void Convert(http::Request& req, http::Response& res);
  void Shares(http::Request& req, http::Response& res);
  void SetShares(http::Request& req, http::Response& res);
  void FileSheetPreview(http::Request& req, http::Response& res);
  void SheetRelayPost(http::Request& req, http::Response& res);
  void SheetRelayStream(http::Request& req, http::Response& res);
  void LeaseState(http::Request& req, http::Response& res);
  void LeaseAcquire(http::Request& req, http::Response& res);
  void LeaseRelease(http::Request& req, http::Response& res);
};

struct CalendarHandler {
  void Page(http::Request& req, http::Response& res);
  void EventsAPI(http::Request& req, http::Response& res);
  void CreateEvent(http::Request& req, http::Response& res);
  void DeleteEvent(http::Request& req, http::Response& res);
  void CreateCalendar(http::Request& req, http::Response& res);
  void DeleteCalendar(http::Request& req, http::Response& res);
  void CalendarsAPI(http::Request& req, http::Response& res);
  void ShareCalendar(http::Request& req, http::Response& res);
  void UnshareCalendar(http::Request& req, http::Response& res);
  void CalendarSharesAPI(http::Request& req, http::Response& res);
  void UpdateCalendarSettings(http::Request& req, http::Response& res);
  void SharableUsersAPI(http::Request& req, http::Response& res);
};

struct SettingsHandler {
  void Page(http::Request& req, http::Response& res);
  void GetSettings(http::Request& req, http::Response& res);
  void UpdateSettings(http::Request& req, http::Response& res);
};

struct DelegatesPageHandler {
  void Page(http::Request& req, http::Response& res);
};

struct AdminHandler {
  void Page(http::Request& req, http::Response& res);
  void ToggleAdmin(http::Request& req, http::Response& res);
  void UserCounts(http::Request& req, http::Response& res);
};

struct AdminClusterHandler {
  void ClusterStatus(http::Request& req, http::Response& res);
};

struct FiltersPageHandler {
  void Page(http::Request& req, http::Response& res);
};

struct MailboxOpsHandler {
  config::Config& cfg;
  void MarkAllRead(http::Request& req, http::Response& res);
  void EmptyTrash(http::Request& req, http::Response& res);
  void MoveSpamToTrash(http::Request& req, http::Response& res);
  void DeleteMessageWithIMAP(http::Request& req, http::Response& res);
  void GetAllMessageIDs(http::Request& req, http::Response& res);
  void E2ESeedCount(http::Request& req, http::Response& res);
  void PurgeE2ESeeds(http::Request& req, http::Response& res);
  void ListSavedSearches(http::Request& req, http::Response& res);
  void CreateSavedSearch(http::Request& req, http::Response& res);
  void DeleteSavedSearch(http::Request& req, http::Response& res);
};

struct FilterHandler {
  void List(http::Request& req, http::Response& res);
  void Create(http::Request& req, http::Response& res);
  void Update(http::Request& req, http::Response& res);
  void Delete(http::Request& req, http::Response& res);
  void RunOnInbox(http::Request& req, http::Response& res);
};

using DelegationHandler = delegation::DelegationHandler;

using APIKeyHandler = apikeys::APIKeyHandler;

struct PublicCalendarAPI {
  void Events(http::Request& req, http::Response& res);
};

}  // namespace mq::server
