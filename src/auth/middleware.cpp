#include <mutex>
#include <optional>

#include "accounts/sessions.h"
#include "accounts/users.h"
#include "auth/auth.h"
#include "auth/token.h"
#include "core/log.h"
#include "core/text.h"
#include "delegation/delegation.h"
#include "imap/client.h"

namespace mq::auth {

namespace {

// Keys of the request context; private to this file.
constexpr const char* kEmailKey = "mq.auth.email";
constexpr const char* kSessionEmailKey = "mq.auth.session_email";
constexpr const char* kIsAdminKey = "mq.auth.is_admin";
constexpr const char* kDelegationKey = "mq.auth.delegation";

bool exempt(std::string_view path) {
  for (std::string_view p : {"/login", "/api/auth/login", "/api/auth/logout", "/api/auth/check",
                             "/favicon.ico", "/static/"}) {
    if (path == p) return true;
  }
  return false;
}

std::string err_text(const Error* e) { return e ? e->message() : "<nil>"; }

// The delegation a request names, when it grants "read"; nullopt otherwise
// (the request then stays the signed-in user's own).
std::optional<DelegationContext> resolveDelegation(const http::Request& req, const std::string& user) {
  std::string target;
  bool from_query = false;
  if (auto q = req.query().get("email"); !q.empty() && q != user) {
    target = q;
    from_query = true;
  } else if (req.path().starts_with("/mailbox/")) {
    std::string_view rest = std::string_view(req.path()).substr(9);
    target = std::string(rest.substr(0, rest.find('/')));
    if (target.empty() || target == user) return std::nullopt;
  } else {
    return std::nullopt;
  }

  auto found = delegation::HasDelegation(target, user);
  std::vector<std::string> perms;
  bool exists = found && found->has_value();
  if (exists) perms = delegation::ParsePermissions(**found);
  bool reads = delegation::Grants(perms, delegation::kPermRead);
  if (!found || !exists || !reads) {
    const Error* e = found ? nullptr : &found.error();
    if (from_query) {
      log::printf("delegation: API ?email={} denied for {} (err={} exists={})", text::quote(target), user,
                  err_text(e), exists);
    } else {
      log::printf("delegation: page path {} denied for {} (db: err={} exists={})", text::quote(req.path()),
                  user, err_text(e), exists);
    }
    return std::nullopt;
  }
  return DelegationContext{target, user, std::move(perms)};
}

// Replaces the session cookie with a fresh token of the given class.
// Nothing changes when minting fails.
void reissue(http::Response& res, const std::string& email, bool app, const config::Config& cfg) {
  auto token = IssueSession(email, app, cfg);
  if (!token) return;
  if (app) log::printf("[auth] {}: app shell on web-class token — promoting to app session", email);
  setSessionCookie(res, *token, cfg);
}

void serve(const http::Handler& next, const config::Config& cfg, http::Request& req, http::Response& res) {
  if (exempt(req.path())) return next(req, res);

  auto cookie = SessionToken(req);
  if (!cookie) return rejectUnauthenticated(req, res);

  const SessionCheck check = CheckSession(*cookie, cfg);
  const Claims* claims = &check.Token;
  const std::string& email = claims->Email;
  switch (check.State) {
    case SessionState::Valid: break;
    case SessionState::Revoked:
      log::printf("[auth] {}: session {} revoked — rejecting", email, claims->ID.substr(0, 8));
      break;
    case SessionState::Outdated:
      log::printf("[auth] {}: token pwd_epoch={} < account {} — password changed, session revoked", email,
                  claims->PwdEpoch, check.AccountEpoch);
      break;
    case SessionState::Invalid: break;
  }
  if (check.State != SessionState::Valid) {
    clearSessionCookie(res, cfg, false);
    return rejectUnauthenticated(req, res);
  }

  // The account is read before any token is re-minted: while the database
  // is down a fresh token would carry a guessed password epoch.
  auto user = accounts::GetUser(email);
  if (!user) return answerDatabaseUnavailable(req, res, user.error());
  if (!user->has_value()) return rejectUnauthenticated(req, res);

  const bool app_class = claims->IsAppClass();
  if (IsAppRequest(req) && !app_class) {
    reissue(res, email, true, cfg);
  } else if (!app_class && claims->IssuedAt && claims->ExpiresAt) {
    const int64_t lifetime = *claims->ExpiresAt - *claims->IssuedAt;
    const int64_t age = Now().unix_seconds() - *claims->IssuedAt;
    if (2 * age >= lifetime) reissue(res, email, false, cfg);
  }

  SetIdentity(req, email, email, (*user)->IsAdmin);
  if (auto d = resolveDelegation(req, email)) {
    req.set_value<std::string>(kEmailKey, d->DelegatorEmail);
    SetDelegation(req, std::move(*d));
  }
  next(req, res);
}

void append_attrs(std::string& c, int64_t max_age, bool http_only, bool same_site_lax, bool secure) {
  c += "; Path=/; Max-Age=" + std::to_string(max_age);
  if (http_only) c += "; HttpOnly";
  if (secure) c += "; Secure";
  if (same_site_lax) c += "; SameSite=Lax";
}

}  // namespace

SessionCheck CheckSession(std::string_view token, const config::Config& cfg) {
  SessionCheck out;
  auto claims = VerifyToken(token, cfg);
  if (!claims) return out;
  out.Token = std::move(*claims);
  if (!out.Token.ID.empty() && accounts::SessionRevoked(out.Token.ID)) {
    out.State = SessionState::Revoked;
    return out;
  }
  if (auto epoch = accounts::PasswordEpoch(out.Token.Email); epoch && out.Token.PwdEpoch < *epoch) {
    out.State = SessionState::Outdated;
    out.AccountEpoch = *epoch;
    return out;
  }
  out.State = SessionState::Valid;
  return out;
}

Result<std::string> IssueSession(const std::string& email, bool app, const config::Config& cfg, int64_t* epoch) {
  auto current = accounts::PasswordEpoch(email);
  const int64_t e = current ? *current : 0;
  if (epoch) *epoch = e;
  auto token = app ? GenerateAppToken(email, e, cfg) : GenerateWebToken(email, e, cfg);
  if (!token) return token;
  if (auto c = VerifyToken(*token, cfg)) accounts::RecordSession(c->ID, email, app ? "app" : "web");
  return token;
}

std::optional<std::string> SessionToken(const http::Request& req) { return req.cookie(kSessionCookie); }

bool DelegationContext::HasRead() const {
  return delegation::Grants(Permissions, delegation::kPermRead);
}

bool SafeNextPath(std::string_view p) {
  if (p.size() < 2 || p[0] != '/' || p[1] == '/') return false;
  auto bad = [](unsigned v) { return v < 0x20 || v == 0x7f || v == '\\'; };
  auto hex = [](char c) -> int {
    auto at = std::string_view("0123456789abcdef").find(static_cast<char>(c | 0x20));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
  };
  for (size_t i = 0; i < p.size(); ++i) {
    if (bad(static_cast<unsigned char>(p[i]))) return false;
    // The same characters percent-encoded: the page decodes "next" once more.
    if (p[i] == '%' && i + 2 < p.size()) {
      int hi = hex(p[i + 1]), lo = hex(p[i + 2]);
      if (hi >= 0 && lo >= 0 && bad(static_cast<unsigned>(hi * 16 + lo))) return false;
    }
  }
  return true;
}

bool IsAppRequest(const http::Request& req) { return !req.header(kAppMarkerHeader).empty(); }

namespace {

// One line per failed check: what failed, where, and what to look at. The
// password never appears; the causes come from the IMAP layer, which does
// not echo it either.
void log_check_failure(std::string_view email, const config::MailServers& s, const imap::FailureDetail& d,
                       const Error& err) {
  std::string line = fmt::format("[auth] sign-in check for {} failed: {} ({}:{}, {})", email,
                                 imap::describe(d.failure), s.IMAPHost, s.IMAPPort, s.IMAPTLS ? "TLS" : "plain");
  if (d.failure == imap::Failure::Certificate) {
    line += fmt::format(": certificate subject {}, verifier: {}",
                        d.cert_subject.empty() ? "unknown" : text::quote(d.cert_subject),
                        d.verify_reason.empty() ? "unknown" : d.verify_reason);
  }
  line += " — " + err.message();
  switch (d.failure) {
    case imap::Failure::Certificate:
      line += " (a private certificate authority goes in SSL_CERT_FILE)";
      break;
    case imap::Failure::TLSHandshake:
      if (s.IMAPTLS) line += " (IMAP_TLS is on: does this port speak TLS from the first byte?)";
      break;
    case imap::Failure::Timeout:
      if (!s.IMAPTLS && d.stage == "greeting") line += " (IMAP_TLS is off: is this a TLS-only port?)";
      break;
    default: break;
  }
  log::line(line);
}

}  // namespace

Status AuthenticateWithIMAP(std::string_view email, std::string_view password, const config::Config& cfg,
                            const IMAPCheckLimits& limits) {
  imap::Options opts;
  const config::MailServers servers = cfg.GetMailServers();
  opts.host = servers.IMAPHost;
  opts.port = servers.IMAPPort;
  opts.security = servers.IMAPTLS ? imap::Security::ImplicitTLS : imap::Security::Plain;
  opts.tls_name = servers.IMAPHost;
  opts.connect_timeout = limits.connect_timeout;
  opts.read_timeout = limits.read_timeout;
  opts.greeting_timeout = limits.greeting_timeout;
  imap::FailureDetail why;
  auto client = imap::Client::connect(opts, &why);
  if (!client) {
    Error e = client.error().wrap("imap connect failed");
    log_check_failure(email, servers, why, e);
    return std::unexpected(std::move(e));
  }
  auto login = (*client)->login(email, password);
  (void)(*client)->logout();
  if (!login) {
    Error e = login.error().wrap("imap login failed");
    why.stage = "login";
    why.failure = imap::failure_of_command(login.error());
    log_check_failure(email, servers, why, e);
    return std::unexpected(std::move(e));
  }
  return ok();
}

http::Handler Auth(http::Handler next, const config::Config& cfg) {
  return [next = std::move(next), &cfg](http::Request& req, http::Response& res) { serve(next, cfg, req, res); };
}

void answerDatabaseUnavailable(const http::Request& req, http::Response& res, const Error& cause) {
  static std::mutex mu;
  static std::optional<Time> last_logged;
  {
    const Time now = Now();
    std::lock_guard lk(mu);
    if (!last_logged || now.unix_seconds() - last_logged->unix_seconds() >= 60 ||
        now.unix_seconds() < last_logged->unix_seconds()) {
      last_logged = now;
      log::printf("[auth] database unavailable, answering 503: {}", cause.message());
    }
  }
  res.set_header("Retry-After", "30");
  res.set_header("Cache-Control", "no-store");
  const bool page = (req.method() == "GET" || req.method() == "HEAD") && !req.path().starts_with("/api/") &&
                    req.header("HX-Request") != "true";
  if (!page) {
    return http::writeError(res, 503, kDatabaseUnavailable);
  }
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_status(503);
  res.set_body(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Service unavailable</title></head>\n"
      "<body><h1>Service unavailable</h1><p>The database cannot be reached right now. You are still signed in: "
      "try again in a moment.</p></body></html>\n");
}

void rejectUnauthenticated(const http::Request& req, http::Response& res) {
  if (req.header("HX-Request") == "true") {
    res.set_header("HX-Redirect", "/login");
    res.set_status(401);
    res.set_body("");
    return;
  }
  const std::string& path = req.path();
  if (path.starts_with("/api/")) {
    res.set_header("Content-Type", "application/json");
    res.set_status(401);
    res.set_body(R"({"error":"Not authenticated"})");
    return;
  }
  std::string target = "/login";
  if (path != "/") {
    std::string back = path;
    if (!req.raw_query().empty()) back += "?" + req.raw_query();
    if (SafeNextPath(back)) target += "?next=" + text::query_escape(back);
  }
  http::redirect(req, res, target, 303);
}

std::string GetEmail(const http::Request& req) {
  const auto* v = req.get_value<std::string>(kEmailKey);
  return v ? *v : std::string();
}

std::string GetSessionEmail(const http::Request& req) {
  const auto* v = req.get_value<std::string>(kSessionEmailKey);
  return v ? *v : std::string();
}

bool GetIsAdmin(const http::Request& req) {
  const auto* v = req.get_value<bool>(kIsAdminKey);
  return v && *v;
}

const DelegationContext* GetDelegation(const http::Request& req) {
  return req.get_value<DelegationContext>(kDelegationKey);
}

bool HasDelegationPerm(const http::Request& req, std::string_view perm) {
  const auto* d = GetDelegation(req);
  if (d == nullptr) return true;
  return delegation::Grants(d->Permissions, perm);
}

void SetIdentity(http::Request& req, std::string email, std::string session_email, bool is_admin) {
  req.set_value<std::string>(kEmailKey, std::move(email));
  req.set_value<std::string>(kSessionEmailKey, std::move(session_email));
  req.set_value<bool>(kIsAdminKey, is_admin);
}

void SetDelegation(http::Request& req, DelegationContext ctx) {
  req.set_value<DelegationContext>(kDelegationKey, std::move(ctx));
}

void setSessionCookie(http::Response& res, std::string_view token, const config::Config& cfg) {
  std::string c = std::string(kSessionCookie) + "=" + std::string(token);
  append_attrs(c, CookieMaxAge(token, cfg), true, true, cfg.SecureCookies());
  res.add_header("Set-Cookie", c);
}

void clearSessionCookie(http::Response& res, const config::Config& cfg, bool http_only) {
  std::string c = std::string(kSessionCookie) + "=";
  append_attrs(c, 0, http_only, false, cfg.SecureCookies());
  res.add_header("Set-Cookie", c);
}

}  // namespace mq::auth
