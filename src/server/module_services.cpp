/*
 * Connects the application object's service interface to the modules that do the work: accounts,
 * sessions, push, cluster, mail and synchronisation. Connect installs the synchronisation hooks
 * and then opens the database; the other calls mainly forward to one module function, with glue
 * added for chat re-rendering, session checks and the scheduler. The configuration is held by
 * reference, here and in the session source for the event stream, so it must outlive both and the
 * verifiers they hand out. The scheduled-send worker is the one piece of state created after
 * construction.
 */
#include "server/module_services.h"

#include "accounts/users.h"
#include "apikeys/handlers.h"
#include "apns/apns.h"
#include "assets/assets.h"
#include "auth/auth.h"
#include "chat/attachments.h"
#include "chat/render.h"
#include "cluster/cluster.h"
#include "core/log.h"
#include "db/migrations.h"
#include "db/schema.h"
#include "delegation/delegation.h"
#include "fcm/fcm.h"
#include "mail/jobs.h"
#include "mail/scheduled.h"
#include "mail/search_index.h"
#include "mail/sync_state.h"
#include "push/devices.h"
#include "server/app.h"
#include "sse/relay.h"
#include "sync/body.h"
#include "sync/conn_cache.h"
#include "sync/idle.h"
#include "sync/outbox.h"
#include "sync/ownership.h"
#include "sync/spam_sync.h"
#include "sync/sync.h"

namespace mq::server {

namespace {

// Adapter through which the event stream asks about a request's session. It holds nothing but a
// reference to the configuration and all its methods are const, so one instance can serve many
// streams.
class CookieSessions : public sse::SessionSource {
 public:
  explicit CookieSessions(const config::Config& cfg) : cfg_(cfg) {}

  // The two addresses can differ under delegation: Email is the mailbox being acted on,
  // SessionEmail the person who signed in.
  std::string Email(const http::Request& req) const override { return auth::GetEmail(req); }
  std::string SessionEmail(const http::Request& req) const override { return auth::GetSessionEmail(req); }
  Result<std::vector<std::string>> Delegators(const std::string& email) const override {
    return delegation::GetDelegators(email);
  }
  // The token is copied out of the request because the returned check is run later, when the
  // request may be gone. Each run calls CheckSession again, so a stream that stays open notices
  // when its session stops being valid. A request without a cookie is checked with an empty token.
  std::function<bool()> Verifier(const http::Request& req) const override {
    std::string token = auth::SessionToken(req).value_or("");
    // The local alias lets the lambda capture the configuration object instead of `this`, so a
    // verifier may outlive the session source but not the configuration.
    const config::Config& cfg = cfg_;
    return [token, &cfg] { return auth::CheckSession(token, cfg).State == auth::SessionState::Valid; };
  }

 private:
  const config::Config& cfg_;
};

}  // namespace

// Checks the session first and loads the user second, so a bad token costs no account lookup. The
// address and the administrator flag both come from the user record and not from the token.
std::optional<Caller> SessionCaller(const http::Request& req, const config::Config& cfg) {
  auto check = auth::CheckSession(auth::SessionToken(req).value_or(""), cfg);
  if (check.State != auth::SessionState::Valid) return std::nullopt;
  auto user = accounts::GetUser(check.Token.Email);
  // The first test is a failed lookup, the second a user that does not exist. Both give nullopt,
  // so callers cannot tell a database error from a caller who is not signed in.
  if (!user || !user->has_value()) return std::nullopt;
  return Caller{(*user)->Email, (*user)->IsAdmin};
}

namespace module_services_detail {

// The stored attachments as the re-render sees them.
db::ChatAttachmentLookup chat_attachment_lookup() {
  return db::MakeChatAttachmentLookup([](int64_t id) -> Result<std::optional<db::ChatAttachmentRerenderInfo>> {
    auto a = chat::GetChatAttachment(id);
    // A store error is passed on as an error, while an id without a row becomes a successful empty
    // optional. Merging the two would make a brief database failure look like a deleted
    // attachment.
    if (!a) return fail(a.error());
    if (!a->has_value()) return std::optional<db::ChatAttachmentRerenderInfo>();
    const chat::ChatAttachment& row = **a;
    return std::optional<db::ChatAttachmentRerenderInfo>(
        db::MakeChatAttachmentRerenderInfo(row.ContentType, row.Filename, row.Size, row.Width, row.Height));
  });
}

// The chat renderer with attachment references: the content type of the
// answer stays empty.
std::string render_chat_with_attachments(const std::string& md, const db::ChatAttachmentLookup& lookup) {
  // Sanitising comes first and the attachment markup is added to its result. In the other order
  // the generated markup would itself go through the sanitiser.
  return chat::RenderAttachmentRefs(chat::RenderAndSanitize(md), [&](int64_t id) -> std::optional<chat::AttachmentInfo> {
    auto info = lookup(id);
    if (!info) return std::nullopt;
    chat::AttachmentInfo out;
    out.IsImage = info->IsImage;
    out.Filename = info->Filename;
    out.Size = info->Size;
    out.Width = info->Width;
    out.Height = info->Height;
    return out;
  });
}

}  // namespace module_services_detail

Status ModuleServices::Connect(const config::Config& cfg) {
  // Sign-in and re-authentication start a full synchronisation.
  sync::InstallAuthHooks();
  // Filters and spam scoring of newly synchronised mail.
  sync::InstallFilterSpamHooks();
  // Rescoring from the full header block once a body has been fetched.
  sync::SetRescoreSpamHook(sync::rescoreSpamFromRawHeaders);
  // The connect retry waits on the real clock and is cut short by stop_. The sleeper given to the
  // constructor plays no part here; it serves OutboxRound.
  return db::Connect(cfg, *real_sleeper(), stop_);
}

// Pairs a migration name with the function that performs it and leaves the running to
// db::RunOneTimeMigration. Both attachment names lead to the same re-render. A name not listed
// here does nothing, and is not logged or passed on.
void ModuleServices::RunOneTimeMigration(std::string_view name) {
  if (name == "backfill_message_mailboxes_is_current") {
    db::RunOneTimeMigration(name, db::BackfillIsCurrent);
  } else if (name == "backfill_chat_attachment_html" || name == "backfill_chat_attachment_img_dims") {
    db::RunOneTimeMigration(name, [] {
      return db::BackfillChatAttachmentHTML(module_services_detail::render_chat_with_attachments,
                                            module_services_detail::chat_attachment_lookup());
    });
  } else if (name == "backfill_chat_body_html") {
    // The lookup is built once per run and owned by the callback, which uses it for each body that
    // holds a reference.
    db::RunOneTimeMigration(name, [] {
      // Attachment references keep their markup: the body re-render runs
      // after the attachment re-renders and would otherwise undo them.
      return db::BackfillChatBodyHTML([lookup = module_services_detail::chat_attachment_lookup()](
                                          const std::string& md) {
        // A body without the marker needs no attachment pass. One that contains "[attachment:"
        // goes through the same renderer as the attachment migrations, so both produce the same
        // markup.
        if (md.find("[attachment:") == std::string::npos) return chat::RenderAndSanitize(md);
        return module_services_detail::render_chat_with_attachments(md, lookup);
      });
    });
  } else if (name == "normalize_calendar_colors") {
    db::RunOneTimeMigration(name, db::NormalizeCalendarColors);
  }
}

std::string ModuleServices::AssetVersion() { return assets::AssetVersion(); }

http::Handler ModuleServices::StaticFiles() { return assets::StaticHandler("/static/"); }

http::Handler ModuleServices::Auth(http::Handler next, const config::Config& cfg) {
  return auth::Auth(std::move(next), cfg);
}

http::Handler ModuleServices::APIKeyAuth(http::Handler next) { return apikeys::APIKeyAuth(std::move(next)); }

std::optional<Caller> ModuleServices::Identify(const http::Request& req) { return SessionCaller(req, cfg_); }

// A lighter test than Identify: it verifies the token alone and neither calls CheckSession nor
// loads the user. True therefore means only that the token verifies, not that the caller is signed
// in.
bool ModuleServices::PlausibleSession(const http::Request& req) {
  auto cookie = auth::SessionToken(req);
  return cookie && auth::VerifyToken(*cookie, cfg_).has_value();
}

void ModuleServices::RejectUnauthenticated(const http::Request& req, http::Response& res) {
  // As the middleware: a token that does not verify is cleared.
  if (auth::SessionToken(req)) auth::clearSessionCookie(res, cfg_, false);
  auth::rejectUnauthenticated(req, res);
}

// A failed read stays an error and is not reported as "no users", which a caller could mistake for
// an empty installation.
Result<bool> ModuleServices::UsersExist() {
  auto users = accounts::GetAllUsers();
  if (!users) return fail(users.error());
  return !users->empty();
}

void ModuleServices::StartRelayDrain(TaskRunner& runner) {
  sse::StartRelayDrain(sse::process_hub(), runner, Cluster());
}

void ModuleServices::CleanupRelay() { sse::CleanupRelay(); }

// The two senders are set up independently, each with a device store type of its own. Neither
// takes the configuration passed in, hence the unnamed parameter.
void ModuleServices::ConfigurePush(const config::Config&) {
  apns::Configure();
  apns::SetDevices(std::make_shared<push::PushStore>());
  fcm::Configure();
  fcm::SetDevices(std::make_shared<push::AndroidPushStore>());
}

void ModuleServices::StartHeartbeat(TaskRunner& runner, const config::Config& cfg) {
  cluster::StartHeartbeat(runner, cfg, Cluster());
}

void ModuleServices::PruneClusterNodes() { cluster::PruneClusterNodes(); }
Result<int64_t> ModuleServices::RequeueOrphanedJobs() { return mail::RequeueOrphanedJobs(); }

// Dereferences sleeper_, so the constructor must have been given a non-null sleeper.
void ModuleServices::OutboxRound(std::stop_token stop) { sync::processOne(cfg_, *sleeper_, stop); }

void ModuleServices::StartOwnershipReconciler(TaskRunner& runner, const config::Config& cfg) {
  sync::StartOwnershipReconciler(runner, cfg, Cluster());
}

void ModuleServices::StartIdleLoopsForAllUsers(const config::Config& cfg) { sync::StartIdleLoopsForAllUsers(cfg); }

// Shutdown also lets the cached IMAP connections go.
int ModuleServices::StopAllIdleLoops(std::chrono::milliseconds timeout) {
  // The loops are told to stop before the cached connections are dropped. The drop does not depend
  // on the result, so it also happens when the timeout ran out.
  int n = sync::StopAllIdleLoops(timeout);
  sync::DropAllConnections();
  return n;
}

Result<int64_t> ModuleServices::RequeueStaleScheduled() { return mail::RequeueStaleScheduled(); }

// The first pass builds the worker and its mail sender from cfg_ and later passes reuse them.
void ModuleServices::SchedulerRound(std::stop_token stop) {
  // Rounds of one worker never overlap, so the lazy build needs no lock.
  if (!scheduler_) scheduler_.reset(new scheduler::Worker{cfg_, smtp::NewSender(cfg_)});
  scheduler_->processDue(stop);
}

Result<int64_t> ModuleServices::CleanupOldOutboxJobs(int days) { return mail::CleanupOldOutboxJobs(days); }

Result<int64_t> ModuleServices::CleanupOldScheduledEmails(int days) { return mail::CleanupOldScheduledEmails(days); }

// The interface returns nothing, so a failure is logged here and goes no further. The maintenance
// loop then carries on with its other steps and tries again at its next tick.
void ModuleServices::CleanExpiredChallenges() {
  if (auto s = mail::CleanExpiredChallenges(); !s)
    log::printf("[auth] clean expired challenges: {}", s.error().message());
}
void ModuleServices::StartSearchIndexer(TaskRunner& runner) { mail::StartSearchIndexer(runner); }

// The shared pointer keeps the session source alive, but not the configuration it refers to.
std::shared_ptr<const sse::SessionSource> MakeSessionSource(const config::Config& cfg) {
  return std::make_shared<CookieSessions>(cfg);
}

}  // namespace mq::server
