#include "accounts/sessions.h"

#include "accounts/internal.h"
#include "core/log.h"

namespace mq::accounts {

void RecordSession(std::string_view jti, std::string_view email, std::string_view cls) {
  if (jti.empty() || email.empty()) return;
  auto p = detail::pool();
  if (!p) {
    log::printf("[sessions] record for {}: {}", email, p.error().message());
    return;
  }
  auto r = (*p)->exec(
      "INSERT INTO auth_sessions (jti, email, class) VALUES (?, ?, ?) "
      "ON DUPLICATE KEY UPDATE class = class",
      {jti, email, cls});
  if (!r) log::printf("[sessions] record for {}: {}", email, r.error().message());
}

bool SessionRevoked(std::string_view jti) {
  if (jti.empty()) return false;
  auto p = detail::pool();
  if (!p) return false;
  auto row = (*p)->query_row("SELECT revoked FROM auth_sessions WHERE jti = ?", {jti});
  if (!row) return false;
  bool revoked = false;
  if (!row->scan(revoked)) return false;
  return revoked;
}

bool HasLiveSession(std::string_view email, const Time& web_since, const Time& app_since) {
  if (email.empty()) return false;
  auto p = detail::pool();
  if (!p) return true;
  auto row = (*p)->query_row(
      "SELECT COUNT(*) FROM auth_sessions WHERE email = ? AND revoked = 0 "
      "AND ((class = 'app' AND created_at > ?) OR (class <> 'app' AND created_at > ?))",
      {email, app_since, web_since});
  if (!row) {
    log::printf("[sessions] live session of {}: {}", email, row.error().message());
    return true;
  }
  return row->int64(0) > 0;
}

void RevokeSession(std::string_view jti) {
  if (jti.empty()) return;
  auto p = detail::pool();
  if (!p) {
    log::printf("[sessions] revoke: {}", p.error().message());
    return;
  }
  if (auto r = (*p)->exec("UPDATE auth_sessions SET revoked = 1 WHERE jti = ?", {jti}); !r)
    log::printf("[sessions] revoke: {}", r.error().message());
}

void RevokeAllSessions(std::string_view email) {
  if (email.empty()) return;
  auto p = detail::pool();
  if (!p) {
    log::printf("[sessions] revoke-all for {}: {}", email, p.error().message());
    return;
  }
  if (auto r = (*p)->exec("UPDATE auth_sessions SET revoked = 1 WHERE email = ?", {email}); !r)
    log::printf("[sessions] revoke-all for {}: {}", email, r.error().message());
}

}  // namespace mq::accounts
