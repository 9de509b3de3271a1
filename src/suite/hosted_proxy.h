// The hosted-instance proxy: every page request of a suite window (hosted
// mode, or local mode on the shared local core) passes through one Handler,
// which forwards it to the target signed in with the suite session
// ("session.json" of the suite folder), marked "X-ZQ-App: suite" and, towards
// the local core, carrying the core's access token.
//
// On the way it
//   - serves its own copies of "/static/js/desktop-bridge.js" (any query) and
//     "/static/js/desktop-update.js";
//   - rebuilds small bodies the webview dropped from "X-ZQ-Body-Mirror";
//   - answers "/" of an app with a start route (calendar, chat, contacts,
//     notes) with a redirect to it while signed in, and sends "/" to "/login"
//     while signed out (an htmx request keeps "/");
//   - keeps the suite session file current: the token of a sign-in, renewed
//     tokens the target sets, and deletion at sign-out;
//   - turns redirects of whole-page navigations into small script pages and
//     adapts every HTML page (html_adapt.h).
//
// The held session goes only to its own target: same scheme, host, port and
// base path, where any "http://127.0.0.1:<port>" counts as the local core
// (each core start has a new port). A session of another target is as none:
// requests go out signed out and Token() is "".
//
// Threads: ServeHTTP, Token and Session may run on many threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "suite/proxy.h"
#include "suite/shell.h"
#include "suite/suite_files.h"
#include "webview/app.h"

namespace mq::suite::hosted {

// A parsed target address.
struct Target {
  std::string scheme;     // "https", "http"
  std::string host_port;  // "mail.example.org", "127.0.0.1:8080"
  std::string path;       // base path as written, "" when none

  // scheme "://" host [path], no slash added.
  std::string text() const;
};

// Parses a target address; text without a scheme is an https host
// ("mail.example.org" → "https://mail.example.org"). Errors: no URL.
Result<Target> ParseTarget(std::string_view address);

// Whether a session kept for `instance_url` may be sent to `target`: same
// scheme, host, port (default ports filled in) and base path (trailing "/"
// ignored); two "http://127.0.0.1:<port>" addresses always match.
bool SameTarget(std::string_view instance_url, const Target& target);

// Whether the target is the local core (plain http on 127.0.0.1): only
// then is a core token sent.
bool IsLocalCore(const Target& target);

// The app's start route: "/chat", "/notes", "/calendar", "/contacts"; ""
// for "mail" and anything else.
std::string StartRoute(std::string_view app);

// The reverse proxy of one suite window: the outbound rewrite (target's
// scheme and host, base path in front of the request path, Host = the
// target's host, "X-Core-Token" when a core token is given) and the response
// adaptation (see html_adapt.h), with an optional hook run first.
class AuthProxy {
 public:
  AuthProxy(Target target, std::string core_token, std::string start_route);

  // Runs on every upstream answer before the adaptation; set before the
  // first Forward.
  void SetBefore(proxy::ResponseHook hook) { before_ = std::move(hook); }

  // The request as it goes to the target.
  webview::PageRequest Outbound(const webview::PageRequest& req) const;
  // Forwards; 502 with no body when the target cannot be reached or the
  // adaptation fails.
  void Forward(const webview::PageRequest& req, webview::PageWriter& out) const;
  // The response adaptation.
  Status Adapt(proxy::UpstreamResponse& r) const;

  const Target& target() const { return target_; }

 private:
  Target target_;
  std::string target_text_;
  std::string core_token_;
  std::string start_route_;
  proxy::ResponseHook before_;
  std::unique_ptr<proxy::ReverseProxy> proxy_;
};

std::shared_ptr<AuthProxy> NewProxyWithAuth(const Target& target, const std::string& core_token,
                                             const std::string& start_route);

// True only for a GET without "HX-Request", whose Accept does not hold
// "application/json", whose Sec-Fetch-Mode does not hold "cors", and whose
// Sec-Fetch-Dest is "document" or "iframe" or whose Accept holds "text/html".
bool looksLikeDocNav(const webview::PageRequest& req);

// A minimal page whose script replaces the location with `target` (double
// quotes written "%22", "<" written "\u003c" inside the string literal).
std::string jsRedirectPage(std::string_view target);

// A 3xx with a Location answering a whole-page navigation becomes 200 with
// jsRedirectPage(location). Never fails.
Status rewriteDocumentRedirect(proxy::UpstreamResponse& r);

// 200 with the redirect page for a whole-page navigation, else 303 to
// `target`.
void serveJSRedirect(webview::PageWriter& w, const webview::PageRequest& req, std::string_view target);

class Handler {
 public:
  Handler(Target target, std::string start_route, std::string core_token);

  // The target address text.
  std::string BaseURL() const;
  // The session token for this target; while none is held the suite
  // session file is read again at each call.
  std::string Token();
  // The held record for this target; never reads the file.
  std::optional<suite::Session> Session() const;
  void setSession(std::optional<suite::Session> record);

  void ServeHTTP(webview::PageWriter& w, const webview::PageRequest& req);

  // Runs on every upstream answer before the page adaptation: each
  // "authToken" cookie it sets with a value that is not empty, not deleting
  // (Max-Age zero or less) and not the current token goes to
  // saveSessionToken, before the answer reaches the page. Never fails.
  Status captureRotatedToken(proxy::UpstreamResponse& r);
  // A sign-in's token: a new record (the token, the looked-up address, this
  // target) is held and saved; logs "[suite] central session saved for
  // <email>" or "[suite] session save failed: <cause>" (the record stays
  // held).
  void saveLoginSession(const std::string& token);
  // A renewed token: replaces the held record's token and saves a copy
  // ("[suite] rotated session token persisted" / "[suite] rotated-session
  // save failed: <cause>"); without a record for this target, as
  // saveLoginSession, logging only a failure.
  void saveSessionToken(const std::string& token);
  // The signed-in address for `token` from "/api/auth/check"; "" on any
  // failure.
  std::string resolveEmail(const std::string& token) const;

  const std::string& start_route() const { return start_route_; }
  const std::string& core_token() const { return core_token_; }

 private:
  bool held_for_target(const std::optional<suite::Session>& s) const;

  Target target_;
  std::string start_route_;
  std::string core_token_;
  std::shared_ptr<AuthProxy> proxy_;
  mutable std::mutex mu_;
  std::optional<suite::Session> sess_;
};

// The handler for `address` and `app`; `core_token` is sent only when the
// target is the local core. Errors: the address is no URL (unchanged).
Result<std::shared_ptr<Handler>> NewHandlerWithCoreToken(std::string_view address, std::string_view app,
                                                         const std::string& core_token);

// The handler as the suite window shell takes it (ShellParts::proxy).
Result<std::shared_ptr<ShellProxy>> NewShellProxy(const std::string& target, const std::string& slug,
                                                  const std::string& core_token);

}  // namespace mq::suite::hosted
