// The session middleware and the request context it fills, the desktop
// marker, and the IMAP credential check of sign-in.
//
// Auth turns the `authToken` cookie into an authenticated request and puts
// into the request the effective mailbox address, the signed-in address, the
// administrator flag and, for a request that acts for another mailbox, a
// DelegationContext. Handlers read them only through the getters below.
//
// Every function is safe to call from any thread; the middleware keeps no
// state of its own. Log lines never carry a token, a password or a request
// header.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token.h"
#include "config/config.h"
#include "core/result.h"
#include "http/http.h"

namespace mq::auth {

inline constexpr std::string_view kSessionCookie = "authToken";
inline constexpr std::string_view kAppMarkerHeader = "X-ZQ-App";

// A request that acts for another mailbox.
struct DelegationContext {
  std::string DelegatorEmail;            // the mailbox the request acts for
  std::string OriginalEmail;             // the signed-in user
  std::vector<std::string> Permissions;  // as stored ("read", "edit", "send", ...)
  bool HasRead() const;
};

// The value of the session cookie (kSessionCookie, the first one when it
// repeats); nullopt when the request carries none. Every reader of the
// session goes through this.
std::optional<std::string> SessionToken(const http::Request& req);

// True when the request carries a non-empty X-ZQ-App header (an app shell).
bool IsAppRequest(const http::Request& req);

// Checks the address and password with a LOGIN on the configured IMAP server
// (implicit TLS when IMAPTLS, verified against the system roots and the name
// IMAPHost; plain TCP otherwise), on a connection of its own that is logged
// out and closed before returning. Errors: "imap connect failed: <cause>"
// when the server cannot be reached or its certificate is refused, "imap
// login failed: <cause>" when it refuses the credentials; the error's kind
// is Auth exactly when the server refused the credentials. Every failure is
// logged once ("[auth] sign-in check for <address> failed: <what> (<host>:
// <port>, TLS|plain) ..."), with the certificate's subject and the
// verifier's reason for a refused certificate; never the password.
struct IMAPCheckLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};  // each reply
  // The greeting comes at once from a working server: a TLS port read as
  // plain answers nothing, and the sign-in fails after this wait.
  std::chrono::milliseconds greeting_timeout{std::chrono::seconds(10)};
};
Status AuthenticateWithIMAP(std::string_view email, std::string_view password, const config::Config& cfg,
                            const IMAPCheckLimits& limits = {});

// Whether a session token still holds: it verifies, its session was not
// revoked, and it is not older than the account's last password change (a
// failed epoch read does not refuse it). The middleware, the event stream's
// re-check and other cookie readers share this one test.
enum class SessionState { Valid, Invalid, Revoked, Outdated };
struct SessionCheck {
  SessionState State = SessionState::Invalid;
  Claims Token;             // the token's claims (empty when Invalid)
  int64_t AccountEpoch = 0; // the account's epoch (when Outdated)
};
SessionCheck CheckSession(std::string_view token, const config::Config& cfg);

// Mints a token of the web or app class for `email` at the account's current
// password epoch (0 when it cannot be read) and records it as a session of
// that class. Errors only when minting fails; `epoch` receives the epoch used.
Result<std::string> IssueSession(const std::string& email, bool app, const config::Config& cfg,
                                 int64_t* epoch = nullptr);

// The session middleware around `next`. `cfg` must outlive the handler; its
// fields are read at each request.
http::Handler Auth(http::Handler next, const config::Config& cfg);

// Whether `p` may be sent back to after sign-in: a path on this site ("/x",
// never "//host"), without any control character or backslash, also not
// percent-encoded (browsers drop tabs and line breaks from a URL and read a
// backslash as a slash, so "/\t/evil.example" would leave the site).
bool SafeNextPath(std::string_view p);

// The answer to a request without a valid session: 401 with HX-Redirect
// "/login" for htmx; 401 {"error":"Not authenticated"} (application/json, no
// final newline) below "/api/"; otherwise 303 to "/login", with
// "?next=<query-escaped path and query>" for a local path other than "/".
void rejectUnauthenticated(const http::Request& req, http::Response& res);

// The answer while the database cannot be used to check a session or a
// sign-in (a database outage is not a sign-out): 503 with Retry-After; the
// error reply {"error":"Database unavailable"} below "/api/", for htmx and
// for anything but GET and HEAD, otherwise a short HTML page. The cookie is left alone. The cause is logged
// ("[auth] database unavailable, answering 503: <cause>") at most once a
// minute (by the token clock), however many requests fail.
inline constexpr std::string_view kDatabaseUnavailable = "Database unavailable";
void answerDatabaseUnavailable(const http::Request& req, http::Response& res, const Error& cause);

// Request context. Absent values read as "", false and nullptr.
std::string GetEmail(const http::Request& req);         // effective mailbox
std::string GetSessionEmail(const http::Request& req);  // signed-in user, never replaced
bool GetIsAdmin(const http::Request& req);
// The request's delegation; nullptr when it acts for the user's own mailbox.
// Valid as long as the request.
const DelegationContext* GetDelegation(const http::Request& req);
// True without a delegation; otherwise whether `perm` is granted (exact match).
bool HasDelegationPerm(const http::Request& req, std::string_view perm);

// Sets the context values as a successful authentication does (for other
// authenticators, such as API keys, and for handler tests).
void SetIdentity(http::Request& req, std::string email, std::string session_email, bool is_admin);
void SetDelegation(http::Request& req, DelegationContext ctx);

// The session cookie as every issue point sets it: Path "/", Max-Age the
// token's remaining life plus 120 s, HttpOnly, SameSite Lax, Secure when the
// configured origin is https.
void setSessionCookie(http::Response& res, std::string_view token, const config::Config& cfg);
// Deletes the cookie (empty value, Max-Age 0, Secure as above); `http_only`
// adds HttpOnly (sign-out sets it, the middleware does not).
void clearSessionCookie(http::Response& res, const config::Config& cfg, bool http_only);

}  // namespace mq::auth
