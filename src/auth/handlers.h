// The sign-in and account endpoints: sign-in, sign-out, session check,
// re-authentication, the root redirect, the version endpoint and the set-up
// page. The route table binds them:
//
//   "/login", "/api/auth/login"   AuthHandler::Login     (no session needed)
//   "/api/auth/logout"            AuthHandler::Logout
//   "/api/auth/check"             AuthHandler::Check
//   "/reauth"                     ReauthHandler::Page    behind Auth
//   "/api/auth/reauth"            ReauthHandler::Update  behind Auth
//   "/api/version"                VersionAPI
//   "/setup"                      SetupHandler::Page
//   "/"                           RootHandler::ServeHTTP (every path no other route takes)
//
// Handler objects keep no state between requests and may serve many requests
// at once. `cfg` must outlive them. The full synchronisation that sign-in and
// re-authentication start runs as a detached task on `tasks`
// (DefaultTaskRunner() when null), through the installed SyncHooks.
#pragma once

#include <string>

#include "auth/gate.h"
#include "config/config.h"
#include "core/tasks.h"
#include "http/http.h"

namespace mq::auth {

// The program's version ("1.5.0"), from the text file compiled in, trimmed.
const std::string& Version();

struct AuthHandler {
  const config::Config& cfg;
  TaskRunner* tasks = nullptr;
  // Admission to the IMAP check (SigninGate() when null); a sign-in it turns
  // away gets 503 {"error":"Too many sign-in attempts, try again shortly"}.
  CheckGate* gate = nullptr;
  // GET: the sign-in page. Any other method: a sign-in with the JSON body
  // {"email","password"} checked against the IMAP server. The address is
  // trimmed and its ASCII letters lower-cased first: one mailbox, one account.
  void Login(http::Request& req, http::Response& res);
  // Revokes the presented session (when its token verifies) and clears the cookie.
  void Logout(http::Request& req, http::Response& res);
  // {"authenticated":false} or {"authenticated":true,"email":...,"isAdmin":...}.
  void Check(http::Request& req, http::Response& res);
};

struct ReauthHandler {
  const config::Config& cfg;
  TaskRunner* tasks = nullptr;
  CheckGate* gate = nullptr;  // as for AuthHandler
  // The re-authentication page for the request's mailbox.
  void Page(http::Request& req, http::Response& res);
  // POST {"password"}: stores the mail server's new password and re-mints
  // the session so that the user stays signed in.
  void Update(http::Request& req, http::Response& res);
};

struct RootHandler {
  const config::Config& cfg;
  // "/": 303 to the inbox of the cookie's address, else to "/login"; any
  // other path 404.
  void ServeHTTP(http::Request& req, http::Response& res);
};

struct SetupHandler {
  // 303 to "/login" when a database is configured, else the set-up page.
  void Page(http::Request& req, http::Response& res);
};

// {"version":"1.5.0"} (application/json, no final newline), any method.
void VersionAPI(http::Request& req, http::Response& res);

}  // namespace mq::auth
