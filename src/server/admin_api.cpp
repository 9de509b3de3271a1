// The administrator's user, resync, export and download endpoints.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "accounts/labels.h"
#include "accounts/users.h"
#include "auth/auth.h"
#include "auth/hooks.h"
#include "backups/backups.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/zone.h"
#include "db/switch.h"
#include "mail/sync_state.h"
#include "mailexport/mailexport.h"
#include "server/admin.h"
#include "server/handlers.h"
#include "smtp/sender.h"
#include "sync/progress.h"
#include "sync/sync.h"

namespace mq::server {

namespace admin_api_detail {

// Passed by notifyExportReady as the lifetime of each download token. DownloadFile holds the
// token's ExpiresAt against the clock.
constexpr auto kDownloadTTL = std::chrono::hours(24);
constexpr std::string_view kFileGone = "Export file is no longer available on the server.";

std::string queryEmail(const http::Request& req) {
  return text::to_lower(text::trim(req.query().get("email")));
}

// Used for answers a person reads in the browser after following a download link, where JSON would
// look odd. "nosniff" tells the browser to keep to the declared text type instead of guessing one
// from the body.
void plainText(http::Response& res, int status, std::string_view body) {
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_status(status);
  res.set_body(std::string(body));
}

// A handler without a runner of its own falls back to the process default.
TaskRunner& runnerOf(TaskRunner* t) { return t ? *t : auth::DefaultTaskRunner(); }

// The export file for `email` started at `started`; a name already taken
// gets "-<id>" before ".sqlite".
std::filesystem::path exportPath(const std::string& dir, const std::string& email, int64_t started, int64_t id) {
  // The start time is in whole seconds, so a repeat within the same second yields the same base.
  // With start 1700000000 and id 7 the name ends in "-1700000000.sqlite", or in
  // "-1700000000-7.sqlite" when the first is taken.
  std::string base = fmt::format("{}-{}", mailexport::SanitizeFilename(email), started);
  std::filesystem::path p = std::filesystem::path(dir) / (base + ".sqlite");
  std::error_code ec;
  // A leftover ".tmp" beside the name also counts as taken. With the error_code overload a check
  // that fails does not throw and reads as "not there", so the plain name is then used.
  if (std::filesystem::exists(p, ec) || std::filesystem::exists(p.string() + ".tmp", ec)) {
    p = std::filesystem::path(dir) / fmt::format("{}-{}.sqlite", base, id);
  }
  return p;
}

// Opens the file to make sure it can be served, then hands it to the
// server's file sending (byte ranges, HEAD). False when it cannot be opened.
bool serveExport(http::Response& res, const backups::Backup& b) {
  // Opened only as a probe. On success nothing is written to the response, and the caller must go
  // on to sendExport. On failure the 404 is already written, so the caller just returns.
  auto opened = files::FileReader::open(b.FilePath);
  if (!opened) {
    log::line(fmt::format("[admin] download: open {}: {}", b.FilePath, opened.error().message()));
    plainText(res, 404, kFileGone);
    return false;
  }
  return true;
}

// Call it only after serveExport returned true. The browser is offered just the last component of
// the stored path, so the export folder does not show.
void sendExport(http::Response& res, const backups::Backup& b) {
  res.set_header("Content-Type", "application/vnd.sqlite3");
  res.set_header("Content-Disposition",
                 fmt::format("attachment; filename=\"{}\"", std::filesystem::path(b.FilePath).filename().string()));
  res.set_status(200);
  res.file(b.FilePath);
}

}  // namespace admin_api_detail

namespace ad = admin_api_detail;

// Writes the 403 itself, so a caller that gets false must return without touching the response.
// DownloadFile does not call it, because there holding the token is what grants access.
bool AdminAPIHandler::requireAdmin(http::Response& res, const http::Request& req) const {
  if (auth::GetIsAdmin(req)) return true;
  http::writeError(res, 403, "Admin access required");
  return false;
}

// Each section is filled by its own lookup, and one that yields nothing is left out while the
// answer stays 200. Clients can count only on "email" being present.
void AdminAPIHandler::SyncProgress(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  std::string email = ad::queryEmail(req);
  if (email.empty()) return http::writeError(res, 400, "email required");
  json::Value out = json::Value::object();
  out["email"] = email;
  if (auto snap = sync::Progress().Snapshot(email)) out["progress"] = sync::ToJSON(*snap);
  if (auto folders = accounts::GetMailboxMessageCounts(email)) out["folders"] = json::Value(*folders);
  if (auto labels = accounts::GetLabelCounts(email)) out["labels"] = json::Value(*labels);
  if (auto state = mail::GetSyncState(email)) {
    // Created before the loop so that a user without sync rows gets an empty array, which differs
    // from the missing key of a failed lookup.
    json::Value rows = json::Value::array();
    for (const auto& s : *state) rows.push_back(mail::ToJSON(s));
    out["syncState"] = std::move(rows);
  }
  http::writeJSON(res, 200, out);
}

// The answer goes out without waiting for the sync. A later failure reaches only the log.
void AdminAPIHandler::Resync(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  std::string email = ad::queryEmail(req);
  if (email.empty()) return http::writeError(res, 400, "email required");
  auto answer = [&](const char* status) {
    json::Value v = json::Value::object();
    v["status"] = status;
    v["email"] = email;
    http::writeJSON(res, 200, v);
  };
  // Asked before the user lookup, so a sync under way is reported with status 200 and no password
  // is decrypted.
  if (sync::Progress().IsActive(email)) return answer("already_syncing");
  auto user = accounts::GetUser(email);
  if (!user || !*user) return http::writeError(res, 404, "user not found");
  // Decrypted here rather than in the task, so that an unusable password is answered with 500 at
  // once.
  auto password = cfg.DecryptPassword((*user)->EncryptedPassword);
  if (!password) return http::writeError(res, 500, "failed to decrypt credentials");
  // The task keeps a reference to the configuration, which must therefore outlive it. The address
  // and password are owned by the task because it can run on after this request has ended.
  const config::Config& c = cfg;
  ad::runnerOf(tasks).spawn("admin resync", [&c, email, pw = std::move(*password)](std::stop_token stop) {
    if (auto st = sync::FullSync(email, pw, c, stop); !st) {
      log::line(fmt::format("[admin] background sync failed for {}: {}", email, st.error().message()));
    }
  });
  answer("syncing");
}

// From the claim in runningExports() on, each failing return must give the claim back, or the user
// could not be exported again in this process. Once the task is spawned, runExport owns the claim
// and releases it.
void AdminAPIHandler::ExportMailbox(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  // Tested before the first database call, so a request refused here creates no backup row.
  if (db::InMaintenance()) {
    return http::writeError(res, 503, "maintenance in progress \u2014 try again when the database switch finishes");
  }
  std::string email = ad::queryEmail(req);
  if (email.empty()) return http::writeError(res, 400, "email required");
  auto user = accounts::GetUser(email);
  if (!user || !*user) return http::writeError(res, 404, "user not found");
  // The running check and the claim are one step: of two requests at once
  // only one passes.
  if (!runningExports().try_add(email)) {
    return http::writeError(res, 409, "an export is already running for this user");
  }
  // The guard knows only this process, so a stored row that says "running" blocks as well. A
  // failed lookup does not block the export.
  auto latest = backups::GetBackupsForUser(email, 1);
  if (latest && !latest->empty() && latest->front().Status == "running") {
    runningExports().remove(email);
    return http::writeError(res, 409, "an export is already running for this user");
  }
  // The row is created before the task so that its id can go into the answer and failures have a
  // record to land in.
  auto id = backups::CreateBackup(email, "archive");
  if (!id) {
    runningExports().remove(email);
    return http::writeError(res, 500, id.error().message());
  }
  int64_t backupID = *id;
  // The address is captured by value because the request may be gone when the task runs. The
  // handler itself is captured by pointer and must outlive the task.
  bool started = ad::runnerOf(tasks).spawn("admin export", [this, email, backupID](std::stop_token) {
    runExport(email, backupID);
  });
  if (!started) {
    // No task will run, so what was set up for it is undone here: the claim is dropped and the row
    // is marked failed with the reason.
    runningExports().remove(email);
    (void)backups::FailBackup(backupID, "server is shutting down");
    return http::writeError(res, 503, "server is shutting down");
  }
  json::Value v = json::Value::object();
  v["status"] = "started";
  v["backupId"] = backupID;
  v["email"] = email;
  http::writeJSON(res, 200, v);
}

// Runs on the task: marks the row running, writes the file, records its size and hash, then sends
// the notice. The claim is held until the end, so a new export of the same user is refused while
// the mail is still being sent.
void AdminAPIHandler::runExport(const std::string& email, int64_t id) {
  // A destructor releases the claim on the early return and on an exception too.
  struct Release {
    const std::string& email;
    ~Release() { runningExports().remove(email); }
  } release{email};
  if (auto st = backups::SetBackupRunning(id); !st) {
    log::line(fmt::format("[admin] export #{}: set running: {}", id, st.error().message()));
  }
  auto path = ad::exportPath(exportsDir, email, system_clock()->now().unix_seconds(), id);
  auto result = mailexport::Export(email, path);
  if (!result) {
    log::line(fmt::format("[admin] export #{} ({}) failed: {}", id, email, result.error().message()));
    (void)backups::FailBackup(id, result.error().message());
    return;
  }
  const auto& [stats, sha] = *result;
  // An unreadable size is stored as 0 instead of failing a finished export; the mail then says
  // "0.0 MB".
  std::error_code ec;
  auto fsize = std::filesystem::file_size(path, ec);
  int64_t size = ec ? 0 : static_cast<int64_t>(fsize);
  if (auto st = backups::CompleteBackup(id, stats.Messages, path.string(), size, sha); !st) {
    log::line(fmt::format("[admin] export #{}: complete record: {}", id, st.error().message()));
  }
  log::line(fmt::format("[admin] export #{} ({}): {} messages, {} labels -> {} ({} bytes)", id, email,
                        stats.Messages, stats.Labels, path.string(), size));
  notifyExportReady(email, id, stats.Messages, size);
}

// Keeps three failures apart for the caller's log line: the lookup error, an unknown user, and a
// password that cannot be decrypted.
Result<std::string> AdminAPIHandler::credentialsFor(const std::string& email) const {
  auto user = accounts::GetUser(email);
  if (!user) return fail(user.error());
  if (!*user) return fail("user not found: " + email);
  auto pw = cfg.DecryptPassword((*user)->EncryptedPassword);
  if (!pw) return wrap(pw.error(), "decrypt password");
  return *pw;
}

// Each step that fails is logged and ends the notice, but leaves the backup row alone. The export
// stays available to the administrator through AdminDownload once its row is completed.
void AdminAPIHandler::notifyExportReady(const std::string& email, int64_t id, int64_t messages, int64_t size) {
  auto token = backups::CreateDownloadToken(id, email, ad::kDownloadTTL);
  if (!token) {
    log::line(fmt::format("[admin] export #{}: create download token: {}", id, token.error().message()));
    return;
  }
  // Trailing slashes go because the link adds its own. A path starting with "//download/" would
  // miss the prefix DownloadFile strips and end as not found.
  std::string origin = cfg.Origin;
  while (origin.ends_with('/')) origin.pop_back();
  std::string link = fmt::format("{}/download/{}", origin, token->Token);
  auto notice = exportNotice(messages, exportSizeText(size), exportExpiryText(token->ExpiresAt, machine_zone()), link);
  auto password = credentialsFor(email);
  if (!password) {
    log::line(fmt::format("[admin] export #{}: notify send (no credentials): {}", id, password.error().message()));
    return;
  }
  // The user is both sender and recipient, and the mail is sent with the user's own login, so no
  // separate sending account is needed.
  smtp::OutgoingMessage msg;
  msg.From = email;
  msg.To = {email};
  msg.Subject = "Your mailbox download is ready";
  msg.BodyText = std::move(notice.Text);
  msg.BodyHTML = std::move(notice.HTML);
  msg.Username = email;
  msg.Password = std::move(*password);
  auto sent = smtp::NewSender(cfg).SendGetRaw(msg);
  if (!sent) {
    log::line(fmt::format("[admin] export #{}: notify email failed: {}", id, sent.error().message()));
    return;
  }
  log::line(fmt::format("[admin] export #{}: notification email sent to {}", id, email));
}

// Without an address it lists up to 20 recent exports of all users and echoes an empty "email";
// with one, up to 5 of that user.
void AdminAPIHandler::ExportStatus(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  std::string email = ad::queryEmail(req);
  auto rows = email.empty() ? backups::GetRecentBackups(20) : backups::GetBackupsForUser(email, 5);
  if (!rows) return http::writeError(res, 500, rows.error().message());
  json::Value v = json::Value::object();
  v["email"] = email;
  v["exports"] = json::Value::array();
  for (const auto& b : *rows) v["exports"].push_back(json::Value(b));
  http::writeJSON(res, 200, v);
}

void AdminAPIHandler::AdminDownload(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  auto id = text::parse_int64(req.query().get("backupId"));
  if (!id || *id <= 0) return http::writeError(res, 400, "backupId required");
  auto row = backups::GetBackupByID(*id);
  if (!row || !*row) return http::notFound(res);
  const auto& b = **row;
  // A completed row without a file path is refused too, and the text then reads "status:
  // completed".
  if (b.Status != "completed" || b.FilePath.empty()) {
    return ad::plainText(res, 409, "Export not ready (status: " + b.Status + ").");
  }
  if (!ad::serveExport(res, b)) return;
  ad::sendExport(res, b);
}

// The checks run in the order used, expired, not ready, file missing, and the token is spent only
// after all of them, so a refused request does not use up the link.
void AdminAPIHandler::DownloadFile(http::Request& req, http::Response& res) {
  std::string_view token = req.path();
  if (token.starts_with("/download/")) token.remove_prefix(std::string_view("/download/").size());
  // The token must be a single path segment: "/download/abc" gives "abc", while "/download/a/b" is
  // not found. Such paths cost no database lookup and are not counted as failed attempts.
  if (token.empty() || token.find('/') != std::string_view::npos) return http::notFound(res);
  auto found = backups::GetDownloadByToken(token);
  if (!found || !*found) {
    // The limiter is asked only after a lookup has failed, so a valid token still works from an
    // address that is over its limit. A lookup that ends in an error counts like an unknown token.
    if (!downloadAttemptLimiter().allow(clientIP(req))) return http::writeError(res, 429, "too many attempts");
    return http::notFound(res);
  }
  const auto& [b, d] = **found;
  if (d.Downloaded) {
    return ad::plainText(res, 410, "This download link has already been used. Ask your admin to generate a new export.");
  }
  // The comparison is strict, so the link still works at the exact moment of expiry.
  if (system_clock()->now() > d.ExpiresAt) {
    return ad::plainText(res, 410, "This download link has expired. Ask your admin to generate a new export.");
  }
  if (b.Status != "completed" || b.FilePath.empty()) {
    return ad::plainText(res, 409, "This export is not ready (status: " + b.Status + ").");
  }
  if (!ad::serveExport(res, b)) return;
  // A HEAD (a mail program's link check) sends no byte and leaves the link
  // usable; anything else spends it before the first byte goes out.
  if (!req.is_head()) backups::MarkDownloaded(token);
  ad::sendExport(res, b);
}

}  // namespace mq::server
