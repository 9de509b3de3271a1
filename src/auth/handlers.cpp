/*
 * Answers the requests for sign-in, sign-out, session check, re-authentication, the root path, the
 * version and setup. Both password paths run in the same order: the IMAP check behind the gate,
 * the write of the encrypted password where one is needed, a new session and its cookie, then a
 * full sync on a background task that the answer does not wait for. A null gate or task runner
 * pointer selects the default one. The root path and the session check only resolve the cookie and
 * change nothing themselves.
 */
#include "auth/handlers.h"

#include "accounts/labels.h"
#include "accounts/sessions.h"
#include "accounts/settings.h"
#include "accounts/users.h"
#include "auth/auth.h"
#include "auth/hooks.h"
#include "auth/token.h"
#include "config/config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "pages/pages.h"

namespace mq::auth {

namespace {

constexpr auto kIdleStopWait = std::chrono::seconds(5);

void serve_page(http::Response& res, std::string body) {
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_status(200);
  res.set_body(std::move(body));
}

// Reads the named text fields of a JSON body. False when the body is not
// JSON, not an object (null counts as an empty object), or a field holds
// something other than a text or null.
bool decode_fields(std::string_view body, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  auto v = json::parse_first(body);
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  // Fields are filled in order, so a false return can leave earlier ones already set; callers
  // answer 400 and drop them. A missing or null field leaves its string untouched, which the
  // callers then catch as empty.
  for (const auto& [key, out] : fields) {
    const json::Value* f = json::find_ci(*v, key);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) return false;
    *out = f->get<std::string>();
  }
  return true;
}

TaskRunner& runner(TaskRunner* t) { return t ? *t : DefaultTaskRunner(); }

// The IMAP check behind the gate; nullopt when the gate turned it away.
std::optional<Status> gated_check(CheckGate* gate, std::string_view email, std::string_view password,
                                  const config::Config& cfg) {
  // The named `pass` lives until the function returns, so the place is held for the whole IMAP
  // check; a temporary would give it back before the check began.
  auto pass = (gate ? *gate : SigninGate()).enter(email);
  if (!pass) return std::nullopt;
  return AuthenticateWithIMAP(email, password, cfg);
}

}  // namespace

// ---- AuthHandler ----

void AuthHandler::Login(http::Request& req, http::Response& res) {
  if (req.method() == "GET") return serve_page(res, pages::loadTemplate("pages/login.html"));

  std::string email, password;
  if (!decode_fields(req.body(), {{"email", &email}, {"password", &password}})) {
    return http::writeError(res, 400, "Invalid request");
  }
  email = text::to_lower(text::trim(email));
  if (email.empty() || password.empty()) return http::writeError(res, 400, "Email and password required");

  auto checked = gated_check(gate, email, password, cfg);
  if (!checked) return http::writeError(res, 503, kSigninBusy);
  if (!*checked) return http::writeError(res, 401, "Invalid credentials");

  auto user = accounts::GetUser(email);
  // The result tells whether the read worked, the optional inside it whether the account exists. A
  // failed read must end here, or it would be taken for a new user.
  if (!user) return answerDatabaseUnavailable(req, res, user.error());

  bool is_admin = false;
  if (user->has_value()) {
    is_admin = (*user)->IsAdmin;
    auto stored = cfg.DecryptPassword((*user)->EncryptedPassword);
    // A stored password that cannot be decrypted counts as changed and is replaced by the one the
    // mail server just accepted. When both are equal, nothing is written and the idle loop is left
    // alone.
    if (!stored || *stored != password) {
      auto enc = cfg.EncryptPassword(password);
      if (!enc) return http::writeError(res, 500, "Encryption error");
      if (auto st = accounts::UpdateUserPassword(email, *enc); !st) {
        return http::writeError(res, 500, "Failed to update stored credentials");
      }
      GetSyncHooks()->StopIdleLoop(email, kIdleStopWait);
      log::printf("[login] {}: stored IMAP password refreshed (changed on mail server)", email);
    }
  } else {
    auto enc = cfg.EncryptPassword(password);
    if (!enc) return http::writeError(res, 500, "Encryption error");
    std::string display = email.substr(0, email.find('@'));
    if (display.empty()) display = email;
    // "No user yet" and the insert are one statement: one administrator.
    auto created = accounts::CreateUserFirstIsAdmin(email, display, *enc);
    if (!created && created.error().kind() == ErrorKind::Conflict) {
      // A sign-in of the same address that arrived together with this one
      // created the row first (with the password both checked).
      if (auto made = accounts::GetUser(email); made && made->has_value()) created = (*made)->IsAdmin;
    }
    // After a conflict, `created` holds the administrator flag of the existing row and the sign-in
    // goes on. It is still an error when that row could not be read back or the insert failed for
    // another reason.
    if (!created) return http::writeError(res, 500, "Failed to create user");
    is_admin = *created;
    if (auto st = accounts::EnsureSystemLabels(email); !st) {
      return http::writeError(res, 500, "Failed to create labels");
    }
    (void)accounts::GetUserSettings(email);
  }

  // Must follow any password write: the token carries the account's password epoch, and
  // CheckSession refuses a token older than the last password change.
  auto token = IssueSession(email, IsAppRequest(req), cfg);
  if (!token) return http::writeError(res, 500, "Token generation failed");

  setSessionCookie(res, *token, cfg);
  json::Map body;
  body["email"] = email;
  body["isAdmin"] = is_admin;
  body["success"] = true;
  http::writeJSON(res, 200, body);

  // The task can outlive this request, so it owns copies of the address and password. The local
  // reference lets it refer to the configuration without capturing the handler; the configuration
  // must outlive the task.
  const config::Config& c = cfg;
  runner(tasks).spawn("full sync after sign-in", [&c, email, password](std::stop_token stop) {
    (void)GetSyncHooks()->FullSync(c, email, password, stop);
  });
}

void AuthHandler::Logout(http::Request& req, http::Response& res) {
  // Revocation needs a token that verifies and has an ID. Without one the cookie is still deleted
  // and success answered, so signing out twice gives the same reply.
  if (auto cookie = SessionToken(req)) {
    if (auto c = VerifyToken(*cookie, cfg); c && !c->ID.empty()) {
      accounts::RevokeSession(c->ID);
      GetSyncHooks()->SignedOut(c->Email);
    }
  }
  clearSessionCookie(res, cfg, true);
  json::Map body;
  body["success"] = true;
  http::writeJSON(res, 200, body);
}

void AuthHandler::Check(http::Request& req, http::Response& res) {
  std::string email;
  if (auto cookie = SessionToken(req)) {
    if (auto e = ResolveEmail(*cookie, cfg)) email = *e;
  }
  json::Map body;
  if (!email.empty()) {
    // A token that resolves to an address is not enough; the account row must exist too, and the
    // administrator flag is read from it rather than from the token.
    if (auto user = accounts::GetUser(email); user && user->has_value()) {
      body["authenticated"] = true;
      body["email"] = email;
      body["isAdmin"] = (*user)->IsAdmin;
      return http::writeJSON(res, 200, body);
    }
  }
  body["authenticated"] = false;
  http::writeJSON(res, 200, body);
}

// ---- ReauthHandler ----

void ReauthHandler::Page(http::Request& req, http::Response& res) {
  std::string who = GetEmail(req);
  if (who.empty()) who = "your account";
  const std::string shown = text::html_escape(who);
  std::string page = pages::loadTemplate("pages/reauth.html");
  constexpr std::string_view marker = "{{.Email}}";
  // The search resumes behind the inserted text, so an address that itself contained the marker
  // would not be expanded again and the loop ends.
  for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + shown.size())) {
    page.replace(at, marker.size(), shown);
  }
  // The page shows the user's address, so caches must not keep it.
  res.set_header("Cache-Control", "no-store");
  serve_page(res, std::move(page));
}

void ReauthHandler::Update(http::Request& req, http::Response& res) {
  if (req.method() != "POST") return http::writeError(res, 405, "Method not allowed");
  const std::string email = GetEmail(req);
  if (email.empty()) return http::writeError(res, 401, "Not authenticated");

  std::string password;
  if (!decode_fields(req.body(), {{"password", &password}})) return http::writeError(res, 400, "Invalid request");
  if (password.empty()) return http::writeError(res, 400, "Password required");

  auto checked = gated_check(gate, email, password, cfg);
  if (!checked) return http::writeError(res, 503, kSigninBusy);
  if (const Status& st = *checked; !st) {
    // Only a refusal by the server means the password is wrong; when the
    // server was never reached (or its certificate was refused) the
    // password was never checked.
    const bool refused = st.error().is(ErrorKind::Auth);
    json::Map body;
    body["error"] = refused ? "Mail server rejected that password. Please check it and try again."
                            : "Could not reach the mail server to check the password. Please try again later.";
    return http::writeJSON(res, refused ? 401 : 503, body);
  }

  auto enc = cfg.EncryptPassword(password);
  if (!enc) return http::writeError(res, 500, "Encryption error");
  if (auto st = accounts::UpdateUserPassword(email, *enc); !st) {
    return http::writeError(res, 500, "Failed to save password");
  }
  log::printf("[reauth] {}: IMAP password updated", email);

  if (auto cookie = SessionToken(req); cookie && !cookie->empty()) {
    // The password write above makes the caller's own token outdated, and CheckSession would
    // refuse it; VerifyToken still yields its claims. The replacement keeps the web or app class
    // of the old token.
    if (auto old = VerifyToken(*cookie, cfg)) {
      const bool app = old->IsAppClass();
      int64_t e = 0;
      // A failed mint does not fail the request, because the new password is already stored; the
      // old cookie simply stays in place.
      if (auto token = IssueSession(email, app, cfg, &e)) {
        setSessionCookie(res, *token, cfg);
        log::printf("[reauth] {}: session re-minted at pwd_epoch={} (app={}) — no login bounce", email, e, app);
      }
    }
  }

  GetSyncHooks()->StopIdleLoop(email, kIdleStopWait);

  const config::Config& c = cfg;
  runner(tasks).spawn("full sync after re-authentication", [&c, email, password](std::stop_token stop) {
    // The answer does not depend on the sync, so its failure can only be logged.
    if (auto st = GetSyncHooks()->FullSync(c, email, password, stop); !st) {
      log::printf("[reauth] {}: post-reauth sync failed: {}", email, st.error().message());
    }
  });

  json::Map body;
  body["email"] = email;
  body["success"] = true;
  http::writeJSON(res, 200, body);
}

// ---- RootHandler, VersionAPI, SetupHandler ----

void RootHandler::ServeHTTP(http::Request& req, http::Response& res) {
  // Any other path that reaches this handler gets a 404 instead of a redirect.
  if (req.path() != "/") return http::notFound(res);
  std::string email;
  if (auto cookie = SessionToken(req)) {
    if (auto e = ResolveEmail(*cookie, cfg)) email = *e;
  }
  if (!email.empty()) return http::redirect(req, res, "/mailbox/" + email + "/inbox", 303);
  http::redirect(req, res, "/login", 303);
}

void VersionAPI(http::Request&, http::Response& res) {
  res.set_header("Content-Type", "application/json");
  res.set_status(200);
  res.set_body("{\"version\":" + text::quote(Version()) + "}");
}

void SetupHandler::Page(http::Request& req, http::Response& res) {
  // The setup page is served only while no database is configured; afterwards the request is sent
  // to sign-in.
  if (config::DBConfigured()) return http::redirect(req, res, "/login", 303);
  serve_page(res, pages::loadTemplate("pages/setup.html"));
}

}  // namespace mq::auth
