// The sync control endpoints: a full synchronisation in the background, the
// synchronisation state, and the start of the IDLE loop.
//
// Flag and loop are keyed by the user row's address, not by the spelling
// of the request: MariaDB finds the row in any letter case, and one mailbox
// must not get two flags or two loops.
#include "accounts/users.h"
#include "auth/auth.h"
#include "auth/hooks.h"
#include "cluster/cluster.h"
#include "core/json.h"
#include "core/log.h"
#include "db/switch.h"
#include "mail/sync_state.h"
#include "server/app.h"
#include "server/handlers.h"
#include "sync/idle.h"
#include "sync/sync.h"

namespace mq::server {

namespace sync_handler_detail {

constexpr std::string_view kMaintenance = "Maintenance in progress \u2014 try again in a moment";

void answer(http::Response& res, const std::string& email, std::string_view status) {
  json::Value v = json::Value::object();
  v["email"] = email;
  v["status"] = status;
  http::writeJSON(res, 200, v);
}

// The owner's user row and plain password; false after the error answer.
bool loadCredentials(const config::Config& cfg, const std::string& owner, http::Response& res, std::string& key,
                     std::string& password) {
  auto user = accounts::GetUser(owner);
  if (!user || !user->has_value()) {
    http::writeError(res, 500, "User not found");
    return false;
  }
  auto plain = cfg.DecryptPassword((*user)->EncryptedPassword);
  if (!plain) {
    http::writeError(res, 500, "Failed to decrypt credentials");
    return false;
  }
  key = (*user)->Email;
  password = std::move(*plain);
  return true;
}

// Whether this node runs the address's IDLE loop.
bool ownsHere(const std::string& email) {
  const auto& role = Cluster().Role;
  return (role == "all" || role == "worker") && cluster::IsMine(email);
}

}  // namespace sync_handler_detail

void SyncHandler::TriggerSync(http::Request& req, http::Response& res) {
  namespace d = sync_handler_detail;
  const std::string owner = auth::GetEmail(req);
  if (owner.empty()) return http::writeError(res, 401, "Not authenticated");
  if (db::InMaintenance()) return http::writeError(res, 503, d::kMaintenance);
  std::string key, password;
  if (!d::loadCredentials(cfg, owner, res, key, password)) return;
  {
    std::lock_guard lk(mu);
    if (syncing[key]) return d::answer(res, owner, "already_syncing");
    syncing[key] = true;
  }
  // Clears the flag on every way out of the task (and when it never runs).
  struct Flag {
    Flag(SyncHandler* h, std::string key) : h(h), key(std::move(key)) {}
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;
    ~Flag() {
      std::lock_guard lk(h->mu);
      h->syncing.erase(key);
    }
    SyncHandler* h;
    std::string key;
  };
  auto flag = std::make_shared<Flag>(this, key);
  const config::Config& c = cfg;
  TaskRunner& runner = tasks ? *tasks : auth::DefaultTaskRunner();
  auto task = [flag, &c, key, password = std::move(password)](std::stop_token stop) mutable {
    auto held = std::move(flag);
    if (auto st = sync::FullSync(key, password, c, stop); !st)
      log::printf("[sync] Background sync failed for {}: {}", key, st.error().message());
  };
  if (!runner.spawn("sync " + key, std::move(task))) {
    flag.reset();
    return http::writeError(res, 503, "Server is shutting down");
  }
  d::answer(res, owner, "syncing");
}

void SyncHandler::SyncStatus(http::Request& req, http::Response& res) {
  const std::string owner = auth::GetEmail(req);
  if (owner.empty()) return http::writeError(res, 401, "Not authenticated");
  // The flag and the loop are under the row's spelling of the address.
  std::string key = owner;
  if (auto user = accounts::GetUser(owner); user && user->has_value()) key = (*user)->Email;
  bool flag = false;
  {
    std::lock_guard lk(mu);
    auto it = syncing.find(key);
    flag = it != syncing.end() && it->second;
  }
  auto states = mail::GetSyncState(key);
  if (!states) return http::writeError(res, 500, "Failed to get sync state");
  const bool running = sync::IsIdleRunning(key);
  json::Value v = json::Value::object();
  v["idleRunning"] = running;
  if (states->empty()) {
    v["mailboxes"] = nullptr;
  } else {
    json::Value rows = json::Value::array();
    for (const auto& s : *states) rows.push_back(mail::ToJSON(s));
    v["mailboxes"] = std::move(rows);
  }
  json::Value rt = json::Value::object();
  rt["active"] = running;
  rt["mode"] = running ? "idle" : "none";
  v["realtimeSync"] = std::move(rt);
  v["syncing"] = flag;
  http::writeJSON(res, 200, v);
}

void SyncHandler::StartIdle(http::Request& req, http::Response& res) {
  namespace d = sync_handler_detail;
  const std::string owner = auth::GetEmail(req);
  if (owner.empty()) return http::writeError(res, 401, "Not authenticated");
  if (db::InMaintenance()) return http::writeError(res, 503, d::kMaintenance);
  auto user = accounts::GetUser(owner);
  if (!user || !user->has_value()) return http::writeError(res, 500, "User not found");
  const std::string key = (*user)->Email;
  if (sync::IsIdleRunning(key)) return d::answer(res, owner, "already_running");
  if (!d::ownsHere(key)) return d::answer(res, owner, "owned_elsewhere");
  auto password = cfg.DecryptPassword((*user)->EncryptedPassword);
  if (!password) return http::writeError(res, 500, "Failed to decrypt credentials");
  // A second start that got past the check is absorbed by the registry.
  sync::SpawnPollingLoop(key, *password, cfg);
  d::answer(res, owner, "started");
}

}  // namespace mq::server
