/*
 * Turns lease requests into calls on the lease store and its results into JSON replies. State and
 * acquire run in a fixed order: parse the id, check the caller's access level, check that the file
 * is a doc, and only then touch the lease. The save check goes through the same acquisition as the
 * acquire endpoint, so a save also takes a free lease or renews the caller's own. Nothing is kept
 * here between requests; the lease row in the database is the only shared state.
 */
#include "files/handlers.h"

#include <chrono>
#include <string>

#include "auth/auth.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "files/leases.h"
#include "files/shares.h"

namespace mq::files {
namespace {

constexpr const char* kHeldText = "Someone else is editing this document";

// The id query parameter; 0 when missing, malformed or zero.
int64_t queryID(const http::Request& req) { return text::parse_int64(req.query().get("id")).value_or(0); }

// The document the lease endpoints act on; nullopt when it is not one.
bool isDoc(int64_t id) {
  // No account is passed in, so callers check FileShareAccess first. A failed read counts as not a
  // document.
  auto f = GetUserFileViewer(id);
  return f && f->Kind == "doc";
}

}  // namespace

void LeaseState(http::Request& req, http::Response& res) {
  int64_t id = queryID(req);
  if (id == 0) return http::writeError(res, 400, "Invalid ID");
  const std::string email = auth::GetEmail(req);
  if (FileShareAccess(email, id) == 0) return http::writeError(res, 404, "File not found");
  if (!isDoc(id)) return http::writeError(res, 400, "Not a document");
  std::string holder;
  int64_t expires = 0;
  // The result wraps an optional: the first test is for a failed read, the second for no live
  // lease. Either way the holder stays empty and the expiry 0.
  if (auto l = GetFileLease(id); l && l->has_value()) {
    holder = (*l)->Holder;
    // Truncates to whole seconds: 47500 ms left is reported as 47.
    expires = std::chrono::duration_cast<std::chrono::seconds>((*l)->ExpiresIn).count();
  }
  json::Map m;
  m["holder"] = holder;
  m["expires_in"] = expires;
  m["heartbeat_ms"] = kLeaseHeartbeatMs;
  m["shared"] = DocHasShares(id);
  http::writeJSON(res, 200, m);
}

void LeaseAcquire(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  int64_t id = queryID(req);
  if (id == 0) return http::writeError(res, 400, "Invalid ID");
  const std::string email = auth::GetEmail(req);
  if (FileShareAccess(email, id) != 2)
    return http::writeError(res, 403, "Read-only: shared by the owner without edit rights");
  if (!isDoc(id)) return http::writeError(res, 400, "Not a document");
  // Clients renew through this same call, so a repeat by the current holder succeeds.
  if (auto s = AcquireFileLease(id, email); !s) {
    if (auto holder = leaseHeldBy(s.error())) {
      json::Map m;
      m["error"] = kHeldText;
      m["holder"] = *holder;
      return http::writeJSON(res, 409, m);
    }
    return http::writeError(res, 500, s.error().message());
  }
  json::Map m;
  m["success"] = true;
  m["heartbeat_ms"] = kLeaseHeartbeatMs;
  http::writeJSON(res, 200, m);
}

void LeaseRelease(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto body = readJSONBody(req, res);
  // Only the too-large body has been answered by now; a body that is not JSON falls through with
  // id 0 and gets the 400 below.
  if (!body && bodyAnswered(body.error())) return;
  int64_t id = 0;
  if (body && body->is_object())
    if (const json::Value* v = json::find_ci(*body, "id"); v && v->is_number_integer()) id = v->get<int64_t>();
  if (id == 0) return http::writeError(res, 400, "Invalid request");
  // The delete matches on the holder as well as the id, so another account's lease stays in place
  // and the reply is still a success.
  if (!ReleaseFileLease(id, auth::GetEmail(req))) return http::writeError(res, 500, "Release failed");
  json::Map m;
  m["success"] = true;
  http::writeJSON(res, 200, m);
}

bool enforceDocLease(const http::Request& req, http::Response& res, const UserFile& f) {
  // The kind is tested first, so the shares are looked up for docs only.
  if (f.Kind != "doc" || !DocHasShares(f.ID)) return true;
  auto s = AcquireFileLease(f.ID, auth::GetEmail(req));
  if (s) return true;
  if (auto holder = leaseHeldBy(s.error())) {
    json::Map m;
    m["error"] = kHeldText;
    m["holder"] = *holder;
    m["takeover"] = true;
    // This is the full lease lifetime in seconds, not the time left; keep it equal to
    // kLeaseLifetime.
    m["expires_s"] = 60;
    http::writeJSON(res, 409, m);
    return false;
  }
  http::writeError(res, 500, "Lease check failed");
  return false;
}

}  // namespace mq::files
