// The handler chain every request passes before the router: security
// headers, the no-cache default and the cross-origin write check.
// All functions are stateless and thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/router.h"

namespace mq::server {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https: http:; connect-src 'self'; font-src 'self' data:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// The host under which the desktop webview serves its own pages (no port);
// origins with this host pass the origin check.
inline constexpr const char* kWebviewPageHost = "mailquill.localhost";

// Sets the security headers (replacing any value) before `next` runs;
// Strict-Transport-Security only when `hsts`.
http::Handler securityHeaders(http::Handler next, bool hsts);

// Sets Cache-Control "no-cache, no-store, must-revalidate" when the response
// has none yet, then runs `next` (which may replace it).
http::Handler noCacheHTML(http::Handler next);

// Whether a GET or HEAD of this request may come from another site.
using LinkableCheck = std::function<bool(const http::Request&)>;

// The routes of `router` marked linkable (http::RouteOptions::linkable),
// found as the router finds them (after its redirects). The router must
// outlive the check.
LinkableCheck linkableRoutes(const http::Router& router);

// Refuses cross-origin PUT, POST, PATCH and DELETE with 403
// {"error":"cross-origin request rejected"}; requests from the desktop shells
// (X-ZQ-App) or from the webview page host pass. Every other method that the
// browser marks as cross-site or same-site (Sec-Fetch-Site) gets the same 403
// unless it is a GET or HEAD that `linkable` allows: a link on another site
// carries the SameSite=Lax session cookie, so it may open pages, static files
// and one-shot downloads but reach nothing that reads data for a script or
// changes it. A GET or HEAD without Sec-Fetch-Site that carries the session
// cookie and is not linkable passes only when its Origin or Referer is this
// origin (by the Host); other requests without Sec-Fetch-Site pass.
http::Handler OriginCheck(http::Handler next, LinkableCheck linkable, std::string webview_host = kWebviewPageHost);

// The names this server answers for. A request whose Host is none of them
// gets 421 before any handler (a page of another site that rebinds its own
// name to the loopback address cannot reach the server).
struct AllowedHosts {
  // The listening port; 0 while unknown (loopback names then match any port).
  std::shared_ptr<std::atomic<uint16_t>> port = std::make_shared<std::atomic<uint16_t>>(0);
  // Names accepted with any port: the webview page host, DOMAIN, the host of
  // ORIGIN. Compared without regard to ASCII case.
  std::vector<std::string> names;

  // Loopback names ("localhost", "127.0.0.1", "[::1]") with the bound port
  // or without a port, plus `names`. An absent Host is refused.
  bool allows(std::string_view host) const;
};

// The host names of the configuration: the webview page host, `domain` and
// the host of `origin` (each when non-empty).
AllowedHosts allowedHostsFor(std::string_view webview_host, std::string_view domain, std::string_view origin);

// 421 {"error":"Misdirected request"} for a Host outside `allowed`; 400 for
// a request with more than one Host field.
http::Handler HostCheck(http::Handler next, AllowedHosts allowed);

bool isAppShellRequest(const http::Request& req, std::string_view webview_host);
// The cookie that marks a request as carrying a session.
inline constexpr const char* kSessionCookieName = "authToken";

// The "host[:port]" of a web origin "http(s)://host[:port]" (or, with
// `whole_url`, of a URL that goes on with a path or query); nullopt for any
// other scheme, user info, a port that is not a number or more than the
// origin. Used for Origin and Referer.
std::optional<std::string> webOriginHost(std::string_view url, bool whole_url);
// Whether the Origin (parsed as above) names `host` (equalHost).
bool originMatchesHost(std::string_view origin, std::string_view host);
std::pair<std::string, std::string> splitHostPort(std::string_view hostport);
bool equalHost(std::string_view a, std::string_view b);

}  // namespace mq::server
