/*
 * Builds the web application, judges requests by their head alone, and shuts the whole down again.
 * NewDesktop runs the start-up in order: cluster settings, database, secret, migrations, route
 * table, handler chain, workers; a failed connection or secret check ends it with an error.
 * buildRouter binds handler objects to paths and stores a tag, a body limit and a linkable flag
 * with each route. body_limit and early_answer use the stored limit and tag before a body is read.
 * Stop signals the background work and waits for it within limits, and the destructor then stops
 * the runner used by request handlers.
 */
#include "server/app.h"

#include <cstdlib>

#include "assets/assets.h"
#include "auth/auth.h"
#include "auth/handlers.h"
#include "chat/conversations.h"
#include "cluster/cluster.h"
#include "core/log.h"
#include "mail/store.h"
#include "pages/shell.h"
#include "server/module_services.h"
#include "sse/handler.h"
#include "sse/relay.h"
#include "files/relay.h"

namespace mq::server {

namespace {
// Set by NewDesktop and read through Cluster(), with no lock: it has to be filled before tasks or
// requests can read it. Being process-wide, it is overwritten by a later NewDesktop call.
config::ClusterConfig g_cluster;

std::string env_or(const char* name, const char* fallback) {
  // A variable that is set but empty counts as unset and gives the fallback.
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The shell's chat badge and the chat count of /api/counts: the conversations
// the user sees, with their unread numbers, from the chat store.
class ChatStoreSource : public pages::ChatSource {
 public:
  Result<std::vector<pages::ChatConversationSummary>> ListChatConversationsFor(const std::string& email) override {
    auto list = chat::ListChatConversationsFor(email);
    if (!list) return fail(list.error());
    std::vector<pages::ChatConversationSummary> out;
    out.reserve(list->size());
    for (const auto& c : *list) out.push_back({c.ID, c.Unread});
    return out;
  }
};
}  // namespace

const config::ClusterConfig& Cluster() { return g_cluster; }

// The sign-in, root and event-stream handlers, owned by the App.
struct App::Live {
  // tasks is a bare pointer to the App's detached runner, so the runner must outlive the handlers'
  // use of it. setup needs no configuration and is default-built.
  Live(config::Config& cfg, TaskRunner* tasks)
      : auth{cfg, tasks},
        reauth{cfg, tasks},
        root{cfg},
        events(sse::process_hub(), MakeSessionSource(cfg), catchUp, tasks, streamOptions(cfg)) {}

  static sse::SSEHandler::Options streamOptions(const config::Config& cfg) {
    sse::SSEHandler::Options o;
    o.max_per_account = static_cast<size_t>(cfg.MaxStreamsPerAccount);
    return o;
  }

  // Catch-up of the stream: new messages of one view after the page's last id.
  static Result<std::vector<sse::MissedMessage>> catchUp(const std::string& email, const std::string& mailbox,
                                                          int64_t after_id, int limit) {
    // The view, the starting id and the limit are handed to the store; the loop below only
    // reshapes its rows into the stream's own type and keeps their order.
    auto items = mail::GetNewMessagesSince(email, mailbox, after_id, limit);
    if (!items) return fail(items.error());
    std::vector<sse::MissedMessage> out;
    out.reserve(items->size());
    for (const auto& m : *items) {
      sse::MissedMessage x;
      x.id = m.ID;
      x.subject = m.Subject;
      x.from = m.FromAddress;
      x.from_name = m.FromName;
      x.internal_date = m.InternalDate;
      x.is_read = m.IsRead;
      x.is_starred = m.IsStarred;
      x.is_spam = m.IsSpam;
      x.is_archived = m.IsArchived;
      x.has_attachments = m.HasAttachments;
      for (const auto& l : m.Labels) x.labels.push_back({l.ID, l.Name, l.Slug, l.Color});
      out.push_back(std::move(x));
    }
    return out;
  }

  auth::AuthHandler auth;
  auth::ReauthHandler reauth;
  auth::RootHandler root;
  auth::SetupHandler setup;
  sse::SSEHandler events;
};

// The plain Services drops the handler it is given and answers 401, so protected routes stay
// closed unless a derived class puts a real check in place. The same holds for the probes that
// NewDesktop builds with it.
http::Handler Services::Auth(http::Handler, const config::Config&) {
  return [](http::Request&, http::Response& res) { http::writeError(res, 401, "unauthorized"); };
}

http::Handler Services::APIKeyAuth(http::Handler) {
  return [](http::Request&, http::Response& res) { http::writeError(res, 401, "unauthorized"); };
}

// Shared by start-up, for settings already stored, and by the save hook, for settings changed
// while the server runs.
void applyMailServers(config::Config& cfg, const MailServerConfig& m) {
  cfg.SetMailServers({m.imapHost, static_cast<int>(m.imapPort), m.imapTls, m.smtpHost,
                      static_cast<int>(m.smtpPort), m.smtpTls});
}

App::App(config::Config& cfg, std::shared_ptr<Services> services, AppOptions opts)
    : cfg_(cfg), services_(std::move(services)), opts_(std::move(opts)) {
  // Two runners because they end differently: migrations_ is stopped in Stop within the worker
  // limit, while detached_ carries work started by requests and is stopped in the destructor with
  // no waiting time.
  migrations_ = std::make_unique<TaskRunner>(opts_.sleeper);
  detached_ = std::make_unique<TaskRunner>(opts_.sleeper);
}

App::~App() {
  Stop();
  if (detached_) detached_->stop(std::chrono::milliseconds(0));
}

void App::buildRouter(const std::filesystem::path& dataDir) {
  // The route handlers built below hold references into handlers_ and live_, so both must exist
  // before the first bind and stay in place while router_ is used.
  handlers_ = std::make_unique<Handlers>(cfg_, opts_.exports_dir);
  router_ = std::make_unique<http::Router>();
  auto& h = *handlers_;
  auto& svc = *services_;
  live_ = std::make_unique<Live>(cfg_, detached_.get());
  // Without this AdminAPIHandler would put an account seed on the default runner of the auth
  // module; with it the task belongs to this App.
  h.adminAPI.tasks = detached_.get();
  h.compose.tasks = detached_.get();
  h.sync.tasks = detached_.get();
  auto& live = *live_;

  auto route = [&](std::string_view pattern, Wrap wrap, http::Handler handler, size_t body_limit, bool linkable) {
    // Auth and AuthAdmin get the same wrapper here; their tags differ, and early_ picks the
    // stricter probe by tag. For AuthPost the sign-in check is outermost, so a signed-out GET is
    // turned away for its missing session before its method is looked at.
    switch (wrap) {
      case Wrap::None: break;
      case Wrap::Auth:
      case Wrap::AuthAdmin: handler = svc.Auth(std::move(handler), cfg_); break;
      case Wrap::AuthPost: handler = svc.Auth(postOnly(std::move(handler)), cfg_); break;
      case Wrap::APIKey: handler = svc.APIKeyAuth(std::move(handler)); break;
    }
    // wrap_name turns the Wrap into the text tag that body_limit and early_ compare against. A
    // pattern the router refuses is logged and left out, and start-up goes on.
    auto st = router_->handle(
        pattern, std::move(handler),
        {.body_limit = body_limit, .tag = std::string(wrap_name(wrap)), .linkable = linkable});
    if (!st) log::line("[server] " + st.error().message());
  };
  // Routes that a browser reaches only from the suite's own pages: a
  // cross-site or same-site read of them is refused (OriginCheck).
  auto add = [&](std::string_view pattern, Wrap wrap, http::Handler handler, size_t body_limit = 0) {
    // A body_limit left at 0 means not set: App::body_limit then picks the limit from the route's
    // tag.
    route(pattern, wrap, std::move(handler), body_limit, false);
  };
  // Routes that a link on another site or in a mail may open by GET or HEAD:
  // pages, static files, one-shot downloads and the API-key routes (which
  // carry no cookie).
  auto link = [&](std::string_view pattern, Wrap wrap, http::Handler handler, size_t body_limit = 0) {
    route(pattern, wrap, std::move(handler), body_limit, true);
  };
  const size_t none = kNoBodyLimit;
  auto bind = [](auto& obj, auto method) -> http::Handler {
    // Captures the object by reference and the method pointer by value, so obj must be one of the
    // App's handler objects, not a temporary or a local.
    return [&obj, method](http::Request& req, http::Response& res) { (obj.*method)(req, res); };
  };
  const size_t up = kUploadBodyLimit;

  // Static files, asset version, sign-in and set-up.
  http::Handler statics = svc.StaticFiles();
  // Without a static handler the path still exists and answers through notImplemented.
  if (!statics) statics = [](http::Request&, http::Response& res) { notImplemented(res); };
  link("/static/", Wrap::None, assets::cacheStatic(std::move(statics), asset_version_), none);
  add("/api/asset-version", Wrap::None, assets::AssetVersionHandler(asset_version_), none);
  link("/login", Wrap::None, bind(live.auth, &auth::AuthHandler::Login));
  add("/api/auth/login", Wrap::None, bind(live.auth, &auth::AuthHandler::Login));
  add("/api/auth/logout", Wrap::None, bind(live.auth, &auth::AuthHandler::Logout), none);
  add("/api/auth/check", Wrap::None, bind(live.auth, &auth::AuthHandler::Check), none);
  link("/setup", Wrap::None, bind(live.setup, &auth::SetupHandler::Page));

  // Desktop mail-server settings, only with a data folder.
  if (!dataDir.empty()) {
    h.desktop = std::make_unique<DesktopConfigHandler>(dataDir);
    auto& d = *h.desktop;
    // Loaded before the save hook is set, so stored settings are applied by the explicit call at
    // the end of this block, and skipped there while they are not configured.
    d.load();
    d.SetOnSave([&cfg = cfg_](const MailServerConfig& m) { applyMailServers(cfg, m); });
    // The route below has no session wrapper, so the save check gets these two callbacks to learn
    // whether users exist and who is asking. Both share ownership of the services, which therefore
    // stay alive as long as the callbacks do.
    d.SetSaveCheck([services = services_] { return services->UsersExist(); },
                   [services = services_](const http::Request& req) { return services->Identify(req); });
    add("/api/desktop/mail-config", Wrap::None,
        byMethod({{"GET", bind(d, &DesktopConfigHandler::Get)}, {"POST", bind(d, &DesktopConfigHandler::Save)}}),
        DesktopConfigHandler::kMaxBody);
    auto current = d.Current();
    if (current.IsConfigured()) applyMailServers(cfg_, current);
  }

  link("/reauth", Wrap::Auth, bind(live.reauth, &auth::ReauthHandler::Page));
  add("/api/auth/reauth", Wrap::Auth, bind(live.reauth, &auth::ReauthHandler::Update));
  link("/zudirazav/", Wrap::Auth, bind(h.zudirazav, &ZudirazavHandler::Assets));
  link("/zudirazav-test", Wrap::Auth, bind(h.zudirazav, &ZudirazavHandler::TestPage));
  add("/api/version", Wrap::None, auth::VersionAPI, none);
  link("/", Wrap::None, bind(live.root, &auth::RootHandler::ServeHTTP), none);
  link("/download/", Wrap::None, bind(h.adminAPI, &AdminAPIHandler::DownloadFile), none);

  // Mail.
  link("/mailbox/", Wrap::Auth, mailboxDispatcher(h.mailbox, h.compose));
  add("/api/messages/star", Wrap::AuthPost, bind(h.mailbox, &MailboxHandler::ToggleStar));
  add("/api/messages/archive", Wrap::AuthPost, bind(h.mailbox, &MailboxHandler::ArchiveMessage));
  add("/api/messages/delete", Wrap::AuthPost, bind(h.mailbox, &MailboxHandler::DeleteMessageHandler));
  add("/api/messages/read", Wrap::AuthPost, bind(h.mailbox, &MailboxHandler::MarkRead));
  add("/api/messages/spam", Wrap::AuthPost, bind(h.spam, &SpamHandler::MarkSpam));
  add("/api/messages/ham", Wrap::AuthPost, bind(h.spam, &SpamHandler::MarkHam));
  add("/api/messages/bulk/not-spam", Wrap::AuthPost, bind(h.spam, &SpamHandler::BulkNotSpam));
  add("/api/messages/since", Wrap::Auth, bind(h.mailbox, &MailboxHandler::MessagesSince));
  add("/api/search", Wrap::Auth, bind(h.mailbox, &MailboxHandler::SearchAPI));
  add("/api/messages/bulk/archive", Wrap::AuthPost, bind(h.bulk, &BulkHandler::Archive));
  add("/api/messages/bulk/delete", Wrap::AuthPost, bind(h.bulk, &BulkHandler::Delete));
  add("/api/messages/bulk/read", Wrap::AuthPost, bind(h.bulk, &BulkHandler::MarkRead));
  add("/api/messages/bulk/add-label", Wrap::AuthPost, bind(h.bulk, &BulkHandler::AddLabel));
  add("/api/messages/bulk/remove-label", Wrap::AuthPost, bind(h.bulk, &BulkHandler::RemoveLabel));
  add("/api/labels", Wrap::Auth, bind(h.labels, &LabelHandler::List));
  add("/api/labels/create", Wrap::AuthPost, bind(h.labels, &LabelHandler::Create));
  add("/api/labels/update", Wrap::AuthPost, bind(h.labels, &LabelHandler::Update));
  add("/api/labels/delete", Wrap::AuthPost, bind(h.labels, &LabelHandler::Delete));
  add("/api/sidebar/tree", Wrap::Auth, bind(h.labels, &LabelHandler::SidebarTree));
  add("/api/labels/counts", Wrap::Auth, bind(h.labels, &LabelHandler::Counts));
  add("/api/counts", Wrap::Auth, bind(h.counts, &CountsHandler::Get));
  add("/api/push/register", Wrap::Auth, bind(h.push, &PushHandler::Register));
  add("/api/push/register/unregister", Wrap::Auth, bind(h.push, &PushHandler::Unregister));
  add("/api/push/scope", Wrap::Auth, bind(h.push, &PushHandler::SetScope));
  link("/compose", Wrap::Auth, bind(h.compose, &ComposeHandler::Page));
  // up is passed explicitly because a limit of 0 would fall back to kSessionBodyLimit for this
  // tag.
  add("/api/compose", Wrap::Auth, bind(h.compose, &ComposeHandler::Send), up);
  add("/api/compose/schedule", Wrap::Auth, bind(h.compose, &ComposeHandler::Schedule), up);
  add("/api/compose/scheduled", Wrap::Auth, bind(h.compose, &ComposeHandler::ListScheduled));
  add("/api/compose/scheduled/cancel", Wrap::Auth, bind(h.compose, &ComposeHandler::CancelScheduled));
  add("/api/compose/scheduled/reschedule", Wrap::Auth, bind(h.compose, &ComposeHandler::RescheduleScheduled));
  add("/api/messages/get", Wrap::Auth, bind(h.mailbox, &MailboxHandler::MessageJSON));
  add("/api/invites/get", Wrap::Auth, bind(h.invites, &InviteHandler::Get));
  add("/api/invites/rsvp", Wrap::Auth, bind(h.invites, &InviteHandler::RSVP));
  add("/api/mailto-helper/download", Wrap::Auth, bind(h.mailtoHelper, &MailtoHelperHandler::Download));
  add("/api/messages/headers", Wrap::Auth, bind(h.mailbox, &MailboxHandler::MessageHeaders));
  add("/api/attachments/", Wrap::Auth, bind(h.mailbox, &MailboxHandler::ServeAttachment));
  add("/api/sync", Wrap::Auth, bind(h.sync, &SyncHandler::TriggerSync));
  add("/api/sync/status", Wrap::Auth, bind(h.sync, &SyncHandler::SyncStatus));
  add("/api/sync/start", Wrap::Auth, bind(h.sync, &SyncHandler::StartIdle));
  add("/api/events", Wrap::Auth, bind(live.events, &sse::SSEHandler::ServeHTTP), none);

  // Contacts.
  link("/contacts", Wrap::Auth, bind(h.contacts, &ContactsHandler::Page));
  add("/api/contacts/autocomplete", Wrap::Auth, bind(h.contacts, &ContactsHandler::Autocomplete));
  add("/api/contacts/get", Wrap::Auth, bind(h.contacts, &ContactsHandler::Get));
  add("/api/contacts/sidebar", Wrap::Auth, bind(h.contacts, &ContactsHandler::SidebarFragment));
  add("/api/contacts/create", Wrap::Auth, bind(h.contacts, &ContactsHandler::Create));
  add("/api/contacts/update", Wrap::Auth, bind(h.contacts, &ContactsHandler::Update));
  add("/api/contacts/delete", Wrap::Auth, bind(h.contacts, &ContactsHandler::Delete));
  add("/api/contacts/labels/create", Wrap::Auth, bind(h.contacts, &ContactsHandler::CreateLabel));
  add("/api/contacts/labels/delete", Wrap::Auth, bind(h.contacts, &ContactsHandler::DeleteLabel));
  add("/api/contacts/labels/add", Wrap::Auth, bind(h.contacts, &ContactsHandler::AddLabel));
  add("/api/contacts/labels/remove", Wrap::Auth, bind(h.contacts, &ContactsHandler::RemoveLabel));

  // Chat.
  link("/chat", Wrap::Auth, bind(h.chat, &ChatHandler::Page));
  add("/api/chat/bootstrap", Wrap::Auth, bind(h.chat, &ChatHandler::Bootstrap));
  add("/api/chat/search", Wrap::Auth, bind(h.chat, &ChatHandler::Search));
  add("/api/chat/messages", Wrap::Auth, bind(h.chat, &ChatHandler::Messages));
  add("/api/chat/messages/send", Wrap::Auth, bind(h.chat, &ChatHandler::Send));
  add("/api/chat/read", Wrap::Auth, bind(h.chat, &ChatHandler::Read));
  add("/api/chat/typing", Wrap::Auth, bind(h.chat, &ChatHandler::Typing));
  add("/api/chat/channels", Wrap::Auth, bind(h.chat, &ChatHandler::Channels));
  add("/api/chat/channels/create", Wrap::Auth, bind(h.chat, &ChatHandler::CreateChannel));
  add("/api/chat/channels/join", Wrap::Auth, bind(h.chat, &ChatHandler::Join));
  add("/api/chat/channels/leave", Wrap::Auth, bind(h.chat, &ChatHandler::Leave));
  add("/api/chat/channels/invite", Wrap::Auth, bind(h.chat, &ChatHandler::Invite));
  add("/api/chat/channels/remove", Wrap::Auth, bind(h.chat, &ChatHandler::Remove));
  add("/api/chat/channels/set-role", Wrap::Auth, bind(h.chat, &ChatHandler::SetRole));
  add("/api/chat/members", Wrap::Auth, bind(h.chat, &ChatHandler::Members));
  add("/api/chat/invite-users", Wrap::Auth, bind(h.chat, &ChatHandler::InviteUsers));
  add("/api/chat/dm/request", Wrap::Auth, bind(h.chat, &ChatHandler::DMRequest));
  add("/api/chat/dm/users", Wrap::Auth, bind(h.chat, &ChatHandler::DMUsers));
  add("/api/chat/dm/rules", Wrap::Auth, bind(h.chat, &ChatHandler::DMRules));
  add("/api/chat/dm/decide", Wrap::Auth, bind(h.chat, &ChatHandler::DMDecide));
  add("/api/chat/upload", Wrap::Auth, bind(h.chat, &ChatHandler::ChatUpload), up);
  add("/api/chat/admin/bots", Wrap::Auth, bind(h.chat, &ChatHandler::ChatBotsList));
  add("/api/chat/admin/bots/create", Wrap::Auth, bind(h.chat, &ChatHandler::ChatBotsCreate));
  add("/api/chat/admin/bots/invite", Wrap::Auth, bind(h.chat, &ChatHandler::ChatBotInvite));
  add("/api/chat/admin/bots/uninvite", Wrap::Auth, bind(h.chat, &ChatHandler::ChatBotUninvite));
  add("/api/chat/admin/bots/rename", Wrap::Auth, bind(h.chat, &ChatHandler::ChatBotRename));
  add("/api/chat/admin/bots/delete", Wrap::Auth, bind(h.chat, &ChatHandler::ChatBotDelete));
  add("/api/chat/admin/bots/channels", Wrap::Auth, bind(h.chat, &ChatHandler::ChatBotChannels));
  // Bots present a key instead of a session, so early_ sends these routes to keyProbe_. The bot
  // upload names its own limit; the others here get the one for routes without a session.
  add("/api/chat/bot/send", Wrap::APIKey, bind(h.chat, &ChatHandler::BotSend));
  add("/api/chat/bot/upload", Wrap::APIKey, bind(h.chat, &ChatHandler::BotUpload), up);
  add("/api/chat/bot/register", Wrap::APIKey, bind(h.chat, &ChatHandler::BotRegister));
  add("/api/chat/bot/stream", Wrap::APIKey, bind(h.chat, &ChatHandler::BotStream));
  add("/api/chat/bot/events", Wrap::APIKey, bind(h.chat, &ChatHandler::BotEventsSSE));
  add("/api/chat/bot/messages", Wrap::APIKey, bind(h.chat, &ChatHandler::BotMessages));
  add("/api/chat/attachments/", Wrap::Auth, bind(h.chat, &ChatHandler::ChatAttachmentServe));

  // Notes.
  link("/notes", Wrap::Auth, bind(h.notes, &NotesHandler::Page));
  add("/api/notes/create", Wrap::Auth, bind(h.notes, &NotesHandler::Create), up);
  add("/api/notes/get", Wrap::Auth, bind(h.notes, &NotesHandler::Get));
  add("/api/notes/sheet-preview", Wrap::Auth, bind(h.notes, &NotesHandler::SheetPreview));
  add("/api/notes/update", Wrap::Auth, bind(h.notes, &NotesHandler::Update), up);
  add("/api/notes/delete", Wrap::Auth, bind(h.notes, &NotesHandler::Delete));
  add("/api/notes/versions", Wrap::Auth, bind(h.notes, &NotesHandler::Versions));
  add("/api/notes/restore-version", Wrap::Auth, bind(h.notes, &NotesHandler::RestoreVersion));
  add("/api/notes/shares", Wrap::Auth, bind(h.notes, &NotesHandler::Shares));
  add("/api/notes/set-shares", Wrap::Auth, bind(h.notes, &NotesHandler::SetShares));
  add("/api/notes/labels/create", Wrap::Auth, bind(h.notes, &NotesHandler::CreateLabel));
  add("/api/notes/labels/delete", Wrap::Auth, bind(h.notes, &NotesHandler::DeleteLabel));
  add("/api/notes/folders", Wrap::Auth, bind(h.notes, &NotesHandler::FoldersList));
  add("/api/notes/folders/create", Wrap::Auth, bind(h.notes, &NotesHandler::FoldersCreate));
  add("/api/notes/folders/rename", Wrap::Auth, bind(h.notes, &NotesHandler::FoldersRename));
  add("/api/notes/folders/delete", Wrap::Auth, bind(h.notes, &NotesHandler::FoldersDelete));
  add("/api/notes/folders/tree", Wrap::Auth, bind(h.notes, &NotesHandler::FoldersTree));
  add("/api/notes/folders/move", Wrap::Auth, bind(h.notes, &NotesHandler::FoldersMove));
  add("/api/notes/folders/delete-tree", Wrap::Auth, bind(h.notes, &NotesHandler::FoldersDeleteTree));
  add("/api/notes/set-folder", Wrap::Auth, bind(h.notes, &NotesHandler::NoteSetFolder));
  add("/api/notes/import", Wrap::Auth, bind(h.notes, &NotesHandler::ImportFiles), notes::kMaxImportRequestBytes);
  add("/api/notes/image", Wrap::Auth, bind(h.notes, &NotesHandler::UploadImage), up);
  add("/api/notes/image/", Wrap::Auth, bind(h.notes, &NotesHandler::ServeImage));

  // Files. The relay streams of the sheets: the catch-up worker and the ping
  // task end with the route table.
  h.files.Relay = std::make_shared<files::SheetRelayStreams>(files::process_sheet_hub());
  link("/files", Wrap::Auth, bind(h.files, &FilesHandler::Page));
  link("/files/view", Wrap::Auth, bind(h.files, &FilesHandler::ViewerPage));
  add("/api/files/list", Wrap::Auth, bind(h.files, &FilesHandler::List));
  // files::kUploadBodyLimit is a separate constant of the files module, not the server's
  // kUploadBodyLimit that up stands for.
  add("/api/files/upload", Wrap::Auth, bind(h.files, &FilesHandler::Upload), files::kUploadBodyLimit);
  add("/api/files/get", Wrap::Auth, bind(h.files, &FilesHandler::Get));
  add("/api/files/download/", Wrap::Auth, bind(h.files, &FilesHandler::Download));
  add("/api/files/create", Wrap::Auth, bind(h.files, &FilesHandler::Create), up);
  add("/api/files/update", Wrap::Auth, bind(h.files, &FilesHandler::Update), up);
  add("/api/files/rename", Wrap::Auth, bind(h.files, &FilesHandler::Rename));
  add("/api/files/delete", Wrap::Auth, bind(h.files, &FilesHandler::Delete));
  add("/api/files/set-folder", Wrap::Auth, bind(h.files, &FilesHandler::SetFolder));
  add("/api/files/convert", Wrap::Auth, bind(h.files, &FilesHandler::Convert));
  add("/api/files/shares", Wrap::Auth, bind(h.files, &FilesHandler::Shares));
  add("/api/files/set-shares", Wrap::Auth, bind(h.files, &FilesHandler::SetShares));
  add("/api/files/preview", Wrap::Auth, bind(h.files, &FilesHandler::FileSheetPreview));
  add("/api/files/relay", Wrap::Auth, bind(h.files, &FilesHandler::SheetRelayPost));
  add("/api/files/relay/stream", Wrap::Auth, bind(h.files, &FilesHandler::SheetRelayStream));
  add("/api/files/lease", Wrap::Auth, bind(h.files, &FilesHandler::LeaseState));
  add("/api/files/lease-acquire", Wrap::Auth, bind(h.files, &FilesHandler::LeaseAcquire));
  add("/api/files/lease-release", Wrap::Auth, bind(h.files, &FilesHandler::LeaseRelease));

  // Calendar, settings and administration.
  link("/calendar", Wrap::Auth, bind(h.calendar, &CalendarHandler::Page));
  // Registered with add, unlike the /calendar page, so a cross-site read of a path below it is
  // refused by OriginCheck.
  add("/calendar/", Wrap::Auth, calendarDispatcher(h.calendar));
  link("/settings", Wrap::Auth, bind(h.settings, &SettingsHandler::Page));
  // These settings paths lead to the same Page method as /settings, which has the request to tell
  // the sections apart.
  link("/settings/chat", Wrap::Auth, bind(h.settings, &SettingsHandler::Page));
  link("/settings/calendar", Wrap::Auth, bind(h.settings, &SettingsHandler::Page));
  link("/settings/notes", Wrap::Auth, bind(h.settings, &SettingsHandler::Page));
  link("/settings/contacts", Wrap::Auth, bind(h.settings, &SettingsHandler::Page));
  link("/settings/filters", Wrap::Auth, bind(h.settings, &SettingsHandler::Page));
  link("/settings/delegates", Wrap::Auth, bind(h.delegatesPage, &DelegatesPageHandler::Page));
  link("/settings/admin", Wrap::Auth, bind(h.admin, &AdminHandler::Page));
  link("/settings/chat/admin", Wrap::Auth, bind(h.admin, &AdminHandler::Page));
  link("/settings/calendar/admin", Wrap::Auth, bind(h.admin, &AdminHandler::Page));
  link("/settings/notes/admin", Wrap::Auth, bind(h.admin, &AdminHandler::Page));
  link("/settings/contacts/admin", Wrap::Auth, bind(h.admin, &AdminHandler::Page));
  // The pattern names its method, unlike the others in this table, which leave the method to
  // postOnly, byMethod or the handler.
  add("POST /api/admin/toggle-admin", Wrap::Auth, bind(h.admin, &AdminHandler::ToggleAdmin));
  add("/api/admin/sync-progress", Wrap::Auth, bind(h.adminAPI, &AdminAPIHandler::SyncProgress));
  add("/api/admin/user-counts", Wrap::Auth, bind(h.admin, &AdminHandler::UserCounts));
  add("/api/admin/resync", Wrap::Auth, bind(h.adminAPI, &AdminAPIHandler::Resync));
  add("/api/admin/export-mailbox", Wrap::Auth, bind(h.adminAPI, &AdminAPIHandler::ExportMailbox));
  add("/api/admin/export-status", Wrap::Auth, bind(h.adminAPI, &AdminAPIHandler::ExportStatus));
  add("/api/admin/seed-account", Wrap::Auth, bind(h.adminAPI, &AdminAPIHandler::SeedAccount));
  add("/api/admin/export-download", Wrap::Auth, bind(h.adminAPI, &AdminAPIHandler::AdminDownload));
  // The one route tagged AuthAdmin: early_ can turn away a signed-in user who is no administrator
  // before a large mailbox file is read. UploadSeedFile still checks for itself.
  add("/api/admin/seed-upload", Wrap::AuthAdmin, bind(h.adminAPI, &AdminAPIHandler::UploadSeedFile),
      kSeedUploadBodyLimit);
  add("/api/admin/seed-status", Wrap::Auth, bind(h.adminAPI, &AdminAPIHandler::SeedStatus));
  add("/api/admin/db-config", Wrap::Auth,
      byMethod({{"GET", bind(h.adminAPI, &AdminAPIHandler::DBConfigInfo)},
                {"POST", bind(h.adminAPI, &AdminAPIHandler::DBTest)}}));
  add("/api/admin/db-config/switch", Wrap::Auth, bind(h.adminAPI, &AdminAPIHandler::DBSwitch));
  add("/api/admin/db-config/migration-status", Wrap::Auth, bind(h.adminAPI, &AdminAPIHandler::DBMigrationStatus));
  add("/api/admin/cluster", Wrap::Auth, bind(h.adminCluster, &AdminClusterHandler::ClusterStatus));
  link("/filters", Wrap::Auth, bind(h.filtersPage, &FiltersPageHandler::Page));

  // Mailbox operations, saved searches, settings, filters, delegation and keys.
  add("/api/mailbox/mark-all-read", Wrap::Auth, bind(h.mailboxOps, &MailboxOpsHandler::MarkAllRead));
  add("/api/mailbox/empty-trash", Wrap::Auth, bind(h.mailboxOps, &MailboxOpsHandler::EmptyTrash));
  add("/api/mailbox/spam-to-trash", Wrap::Auth, bind(h.mailboxOps, &MailboxOpsHandler::MoveSpamToTrash));
  add("/api/messages/delete-imap", Wrap::Auth, bind(h.mailboxOps, &MailboxOpsHandler::DeleteMessageWithIMAP));
  add("/api/messages/all-ids", Wrap::Auth, bind(h.mailboxOps, &MailboxOpsHandler::GetAllMessageIDs));
  add("/api/testing/e2e-seed-count", Wrap::Auth, bind(h.mailboxOps, &MailboxOpsHandler::E2ESeedCount));
  add("/api/testing/purge-e2e-seeds", Wrap::Auth, bind(h.mailboxOps, &MailboxOpsHandler::PurgeE2ESeeds));
  add("/api/saved-searches", Wrap::Auth, bind(h.mailboxOps, &MailboxOpsHandler::ListSavedSearches));
  add("/api/saved-searches/create", Wrap::Auth, bind(h.mailboxOps, &MailboxOpsHandler::CreateSavedSearch));
  add("/api/saved-searches/delete", Wrap::Auth, bind(h.mailboxOps, &MailboxOpsHandler::DeleteSavedSearch));
  {
    http::Handler get = bind(h.settings, &SettingsHandler::GetSettings);
    http::Handler update = bind(h.settings, &SettingsHandler::UpdateSettings);
    // The lambda keeps its own copies of both handlers because get and update end with this block.
    // GET reads, and requests with another method go to UpdateSettings.
    add("/api/settings", Wrap::Auth, [get, update](http::Request& req, http::Response& res) {
      if (req.method() == "GET") return get(req, res);
      update(req, res);
    });
  }
  add("/api/filters", Wrap::Auth, bind(h.filters, &FilterHandler::List));
  add("/api/filters/create", Wrap::Auth, bind(h.filters, &FilterHandler::Create));
  add("/api/filters/update", Wrap::Auth, bind(h.filters, &FilterHandler::Update));
  add("/api/filters/delete", Wrap::Auth, bind(h.filters, &FilterHandler::Delete));
  add("/api/filters/run-on-inbox", Wrap::Auth, bind(h.filters, &FilterHandler::RunOnInbox));
  add("/api/delegates", Wrap::Auth,
      byMethod({{"GET", bind(h.delegation, &DelegationHandler::ListDelegations)},
                {"POST", bind(h.delegation, &DelegationHandler::CreateDelegation)},
                {"PUT", bind(h.delegation, &DelegationHandler::UpdateDelegation)},
                {"DELETE", bind(h.delegation, &DelegationHandler::DeleteDelegation)}}));
  add("/api/delegates/accounts", Wrap::Auth, bind(h.delegation, &DelegationHandler::GetAccounts));
  add("/api/delegates/switch", Wrap::Auth, bind(h.delegation, &DelegationHandler::SwitchAccount));
  add("/api/api-keys/generate", Wrap::Auth, bind(h.apiKeys, &APIKeyHandler::Generate));
  add("/api/api-keys/list", Wrap::Auth, bind(h.apiKeys, &APIKeyHandler::List));
  add("/api/api-keys/revoke", Wrap::Auth, bind(h.apiKeys, &APIKeyHandler::Revoke));
  link("/api/v1/calendar/events", Wrap::APIKey, bind(h.publicCalendar, &PublicCalendarAPI::Events));
}

void App::startWorkers() {
  // Created here and not in the constructor, so Stop can tell by a null ctx_ that no workers were
  // started.
  ctx_ = std::make_unique<TaskRunner>(opts_.sleeper);
  auto& svc = *services_;
  // Without a PORT setting the node is labelled with the port it listens
  // on: servers on one host then register under ids of their own.
  config::Config node = cfg_;
  // The label goes into a copy, so cfg_ keeps its own Port. The listening port has to be known by
  // now to have an effect, since 0 leaves the copy unchanged. With PortSet false and 8081 loaded,
  // the node registers with Port "8081".
  if (!node.PortSet && opts_.listen_port && opts_.listen_port->load() != 0)
    node.Port = std::to_string(opts_.listen_port->load());
  const auto& role = Cluster().Role;
  // A node with another role still runs the relay drain and the heartbeat; the outbox, scheduling,
  // idle loops, clean-up, maintenance and indexing are left to "all" and "worker" nodes.
  if (role != "all" && role != "worker") {
    svc.StartRelayDrain(*ctx_);
    svc.StartHeartbeat(*ctx_, node);
    return;
  }
  svc.StartHeartbeat(*ctx_, node);
  svc.StartOwnershipReconciler(*ctx_, cfg_);
  outboxWorker_ = NewOutboxWorker(svc, opts_.sleeper);
  // The worker gets the stop token as well as the runner. Stop triggers the token before it waits
  // for the worker, so the worker can be winding down when the limit starts to count.
  outboxWorker_->Start(ctx_token_.get_token(), *ctx_);
  svc.StartIdleLoopsForAllUsers(cfg_);
  StartOutboxCleanupLoop(*ctx_, svc, 30);
  schedulerWorker_ = NewSchedulerWorker(svc, opts_.sleeper);
  schedulerWorker_->Start(ctx_token_.get_token(), *ctx_);
  StartSchedulerCleanupLoop(*ctx_, svc, 30);
  StartMaintenanceLoop(*ctx_, svc);
  svc.StartRelayDrain(*ctx_);
  svc.StartSearchIndexer(*ctx_);
}

bool App::Stop() {
  // A second call, such as the destructor's after an explicit Stop, returns the first result and
  // stops nothing twice.
  if (stopped_) return stopped_in_time_;
  stopped_ = true;
  bool in_time = true;
  services_->StopAllIdleLoops(opts_.worker_stop_limit);
  // The stop call has to stand left of &&. With in_time first, one late stop would make
  // short-circuit evaluation skip the stops after it. If the migrations are late and both workers
  // are in time, the result stays false.
  if (migrations_) in_time = migrations_->stop(opts_.worker_stop_limit) && in_time;
  if (ctx_) {
    // Token and runner are signalled first, with no waiting, so both workers can wind down at the
    // same time while they are waited for in turn below. Each of those waits has the full limit:
    // with 5 seconds, the two may add up to 10.
    ctx_token_.request_stop();
    ctx_->stop(std::chrono::milliseconds(0));
  }
  if (outboxWorker_) in_time = outboxWorker_->Stop(opts_.worker_stop_limit) && in_time;
  if (schedulerWorker_) in_time = schedulerWorker_->Stop(opts_.worker_stop_limit) && in_time;
  stopped_in_time_ = in_time;
  return in_time;
}

namespace {
constexpr const char* kEarlyPassKey = "mq.server.early_pass";
// Stands in for the real handler at the end of a probe chain: being reached at all means that the
// checks in front of it let the request through.
void markEarlyPass(http::Request& req, http::Response&) { req.set_value<bool>(kEarlyPassKey, true); }
// Has to run behind services->Auth, as adminProbe_ does, so that the sign-in check comes before
// the administrator test. Without the mark, the 403 written here becomes the early answer.
void markAdminPass(http::Request& req, http::Response& res) {
  if (!auth::GetIsAdmin(req)) return http::writeError(res, 403, "Admin access required");
  markEarlyPass(req, res);
}
}  // namespace

size_t App::body_limit(std::string_view method, std::string_view path) const {
  if (!router_) return kNoBodyLimit;
  const http::Route* route = router_->match(method, path);
  if (route == nullptr) return kNoBodyLimit;
  size_t limit = route->options.body_limit;
  // 0 is resolved by tag: /api/labels, tagged Auth, gets kSessionBodyLimit, while /login, tagged
  // None, and /api/chat/bot/send, tagged APIKey, get kOpenBodyLimit.
  if (limit == 0) {
    const std::string& tag = route->options.tag;
    bool session = tag == wrap_name(Wrap::Auth) || tag == wrap_name(Wrap::AuthPost) ||
                   tag == wrap_name(Wrap::AuthAdmin);
    limit = session ? kSessionBodyLimit : kOpenBodyLimit;
  }
  // For these methods the route's own limit can lower the cap but not raise it: a GET of
  // /api/compose gets at most kNoBodyLimit, even though the route itself allows uploads.
  if (method == "GET" || method == "OPTIONS") limit = std::min(limit, kNoBodyLimit);
  return limit;
}

// True means that res already holds the final answer, a refusal by the chain or by a probe, and
// the body need not be read. False means carry on with the real request, which is also the result
// while router_ or early_ is not set.
bool App::early_answer(const http::Request& head, http::Response& res) const {
  if (!router_ || !early_) return false;
  // The probe works on a copy of the head, so values that the checks store on the request stay off
  // the real one. Method, target, address and headers are what the copy is given; it gets no body.
  http::Request copy;
  copy.set_method(head.method());
  copy.set_target(head.target());
  copy.set_remote_addr(head.remote_addr());
  for (const auto& [k, v] : head.headers().fields()) copy.mutable_headers().add(k, v);
  early_(copy, res);
  // A null pointer means the mark was not set, so some layer answered before the end of the chain.
  const bool* passed = copy.get_value<bool>(kEarlyPassKey);
  return passed == nullptr || !*passed;
}

Result<std::unique_ptr<App>> NewDesktop(config::Config& cfg, const std::filesystem::path& dataDir,
                                        std::shared_ptr<Services> services, AppOptions opts) {
  if (!services) services = std::make_shared<Services>();
  // 1. Cluster settings, process-wide, before anything else.
  g_cluster = config::LoadCluster();
  cluster::SetSettings(g_cluster);
  // 2. Database.
  if (auto st = services->Connect(cfg); !st) return wrap(st.error(), "database");
  pages::SetChatSource(std::make_shared<ChatStoreSource>());
  // 3. Signing secret.
  if (auto e = cfg.ValidateJWTSecret()) return fail("refusing to start: " + e->message());
  // 4. Push senders.
  services->ConfigurePush(cfg);
  // A folder given by the caller wins, then a non-empty EXPORTS_DIR, then ./exports. This must be
  // settled before the App takes its copy of opts, because buildRouter passes that copy's folder
  // to the handlers.
  if (opts.exports_dir.empty()) opts.exports_dir = env_or("EXPORTS_DIR", "./exports");
  std::unique_ptr<App> app(new App(cfg, services, opts));
  // 5. Three one-time migrations in turn.
  services->RunOneTimeMigration("backfill_message_mailboxes_is_current");
  // The three calls run in turn in this thread, so the route table and the workers come up after
  // they have returned.
  services->RunOneTimeMigration("backfill_chat_attachment_html");
  services->RunOneTimeMigration("backfill_chat_attachment_img_dims");
  // 6. Two more in background tasks after a delay.
  for (const char* name : {"backfill_chat_body_html", "normalize_calendar_colors"}) {
    // The tasks outlive this loop, so each one holds its own copies of what it uses; the shared
    // pointer keeps the services alive until the task is gone.
    std::string n = name;
    auto sleeper = opts.sleeper;
    auto delay = opts.migration_delay;
    app->migrations_->spawn("migration " + n, [services, sleeper, delay, n](std::stop_token st) {
      // A sleep cut short by Stop returns false, and the migration is then not begun. Both tasks
      // wait the same delay, so neither is ordered before the other.
      if (!sleeper->sleep_for(delay, st)) return;
      services->RunOneTimeMigration(n);
    });
  }
  // 7./8. The App and the transport-security flag.
  bool hsts = cfg.Origin.starts_with("https://");
  // Has to be set before buildRouter, which hands it to the static-file cache and the
  // asset-version route.
  app->asset_version_ = services->AssetVersion();
  // 9. Route table.
  app->buildRouter(dataDir);
  // 10. Handler chain.
  AllowedHosts hosts = allowedHostsFor(opts.webview_host, cfg.Domain, cfg.Origin);
  // The handle is shared, not the number read from it, so a port that becomes known after this
  // point can still be seen.
  hosts.port = opts.listen_port;
  // Requests pass from the outside in: securityHeaders, noCacheHTML, HostCheck, OriginCheck, then
  // inner. A refusal by the host or origin check therefore still goes back through the two outer
  // wrappers. linkableRoutes reads the route table, so chain must not be called before
  // buildRouter.
  auto chain = [&](http::Handler inner) {
    http::Handler origin = OriginCheck(std::move(inner), linkableRoutes(*app->router_), opts.webview_host);
    return securityHeaders(noCacheHTML(HostCheck(std::move(origin), hosts)), hsts);
  };
  // Every head with a body passes the same chain and its route's
  // credential check before the body is read.
  app->authProbe_ = services->Auth(markEarlyPass, cfg);
  app->keyProbe_ = services->APIKeyAuth(markEarlyPass);
  app->adminProbe_ = services->Auth(markAdminPass, cfg);
  app->early_ = chain([a = app.get()](http::Request& req, http::Response& res) {
    const http::Route* route = a->router_->match(req.method(), req.path());
    const std::string tag = route ? route->options.tag : std::string();
    if (tag == wrap_name(Wrap::Auth) || tag == wrap_name(Wrap::AuthPost)) return a->authProbe_(req, res);
    if (tag == wrap_name(Wrap::APIKey)) return a->keyProbe_(req, res);
    if (tag == wrap_name(Wrap::AuthAdmin)) return a->adminProbe_(req, res);
    // An open route or an unmatched path has no credentials to check, so passing the chain is
    // enough; the real router then answers.
    markEarlyPass(req, res);
  });
  // The real routes get a chain of their own built the same way, so host and origin are checked
  // again for requests that early_answer let through.
  app->Handler = chain(app->router_->handler());
  // 11. Background work.
  app->startWorkers();
  return app;
}

}  // namespace mq::server
