/*
 * Builds the filters that stand in front of the router as nested handlers: each factory moves
 * `next` and its settings into a lambda that either answers the request itself or passes it on.
 * The header filters write first and then call `next`, so a refusal made further in carries their
 * headers too. The host and origin checks refuse by answering without calling `next`, and both
 * compare names through the same splitting helper. Apart from the listening port, read atomically
 * per request, the captured settings stay as they were at construction.
 */
#include "server/chain.h"

#include "http/url.h"

namespace mq::server {

http::Handler securityHeaders(http::Handler next, bool hsts) {
  return [next = std::move(next), hsts](http::Request& req, http::Response& res) {
    auto& h = res.headers();
    h.set("Content-Security-Policy", kContentSecurityPolicy);
    h.set("X-Frame-Options", "DENY");
    // 31536000 seconds is 365 days.
    if (hsts) h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    h.set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.set("X-Content-Type-Options", "nosniff");
    next(req, res);
  };
}

http::Handler noCacheHTML(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    if (!res.headers().has("Cache-Control")) {
      res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
    }
    next(req, res);
  };
}

// The last colon separates a port only when no ']' follows it: "[::1]:8080" gives "[::1]" and
// "8080", while "[::1]" stays whole. The brackets are kept, and loopback_name relies on that. The
// port text is not validated here.
std::pair<std::string, std::string> splitHostPort(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon != std::string_view::npos && hp.substr(colon + 1).find(']') == std::string_view::npos) {
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
  }
  return {std::string(hp), ""};
}

bool equalHost(std::string_view a, std::string_view b) {
  auto [ah, ap] = splitHostPort(a);
  auto [bh, bp] = splitHostPort(b);
  // The scheme is unknown here, so a missing port matches either default: "a.example" equals
  // "a.example:443" but not "a.example:8080". Two explicit ports must agree.
  if (ap.empty() && (bp == "80" || bp == "443")) ap = bp;
  if (bp.empty() && (ap == "80" || ap == "443")) bp = ap;
  return text::equal_fold(ah, bh) && text::equal_fold(ap, bp);
}

namespace {
bool port_digits(std::string_view p) {
  // An empty port passes, because an origin may leave it out.
  if (p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> webOriginHost(std::string_view url, bool whole_url) {
  // "scheme://host[:port]" only: no user info, nothing after the authority
  // (a Referer may go on with a path and query).
  auto u = http::parse_url(url);
  if (!u || u->host.empty()) return std::nullopt;
  if (!text::equal_fold(u->scheme, "http") && !text::equal_fold(u->scheme, "https")) return std::nullopt;
  // The raw text is cut again and compared with the parser's host_port, so a URL whose authority
  // the parser reads differently is refused.
  auto rest = url.substr(u->scheme.size());
  if (!rest.starts_with("://")) return std::nullopt;
  rest.remove_prefix(3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos || authority != u->host_port) return std::nullopt;
  if (!port_digits(u->port)) return std::nullopt;
  if (!whole_url && end != std::string_view::npos && rest.substr(end) != "/") return std::nullopt;
  return u->host_port;
}

bool originMatchesHost(std::string_view origin, std::string_view host) {
  // An Origin of "null", which browsers send for opaque origins, has no http scheme and so matches
  // no host.
  auto hp = webOriginHost(origin, false);
  return hp && equalHost(*hp, host);
}

bool isAppShellRequest(const http::Request& req, std::string_view webview_host) {
  if (!req.header("X-ZQ-App").empty()) return true;
  std::string origin = req.header("Origin");
  if (origin.empty()) return false;
  auto u = http::parse_url(origin);
  if (!u || u->host_port.empty()) return false;
  return equalHost(u->host_port, webview_host);
}

LinkableCheck linkableRoutes(const http::Router& router) {
  return [&router](const http::Request& req) {
    const http::Route* r = router.resolve(req.method(), req.path());
    // A path that resolves to no route counts as not linkable.
    return r != nullptr && r->options.linkable;
  };
}

http::Handler OriginCheck(http::Handler next, LinkableCheck linkable, std::string webview_host) {
  return [next = std::move(next), linkable = std::move(linkable), webview_host = std::move(webview_host)](
             http::Request& req, http::Response& res) {
    const std::string& m = req.method();
    bool write = m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE";
    // Runs before both branches, so shell requests skip the read rules as well as the write rules.
    if (isAppShellRequest(req, webview_host)) return next(req, res);
    bool reject = false;
    if (!write) {
      // A top-level link from another site carries the SameSite=Lax cookie:
      // only the routes marked linkable may be reached that way.
      std::string site = req.header("Sec-Fetch-Site");
      bool read = m == "GET" || m == "HEAD";
      if (site == "cross-site" || site == "same-site") {
        // An empty `linkable` function means no route is linkable.
        reject = !(read && linkable && linkable(req));
      } else if (site.empty() && read && req.cookie(kSessionCookieName) && !(linkable && linkable(req))) {
        // No fetch metadata (plain HTTP under a name, older browsers): a
        // read that carries the session must show it comes from this origin.
        std::string origin = req.header("Origin");
        std::string referer = req.header("Referer");
        // Either header is enough to prove the origin; with both absent the read is refused.
        bool same = (!origin.empty() && originMatchesHost(origin, req.host())) ||
                    (!referer.empty() && [&] {
                      auto hp = webOriginHost(referer, true);
                      return hp && equalHost(*hp, req.host());
                    }());
        reject = !same;
      }
    } else {
      std::string origin = req.header("Origin");
      // A matching Origin is not sufficient by itself: Sec-Fetch-Site, when sent, must agree, so
      // "same-site" is still refused. A write with neither header goes on.
      if (!origin.empty() && !originMatchesHost(origin, req.host())) {
        reject = true;
      } else {
        std::string site = req.header("Sec-Fetch-Site");
        reject = !(site.empty() || site == "none" || site == "same-origin" || site == "same-origin-ancestors");
      }
    }
    if (reject) {
      res.set_header("Content-Type", "text/plain; charset=utf-8");
      res.set_status(403);
      res.set_body("{\"error\":\"cross-origin request rejected\"}\n");
      return;
    }
    next(req, res);
  };
}

namespace {
bool loopback_name(std::string_view h) {
  return text::equal_fold(h, "localhost") || h == "127.0.0.1" || h == "[::1]";
}
}  // namespace

bool AllowedHosts::allows(std::string_view hostport) const {
  if (hostport.empty()) return false;
  auto [h, p] = splitHostPort(hostport);
  if (h.empty()) return false;
  if (loopback_name(h)) {
    // Loaded on each call, so a port bound after the chain was built takes effect. With 8080
    // bound, "localhost:8080" and "localhost" pass and "localhost:9000" does not.
    uint16_t bound = port ? port->load() : 0;
    // A bare loopback name (some local clients leave the port out) cannot
    // come from a page of another site either.
    return bound == 0 || p.empty() || p == std::to_string(bound);
  }
  // The port is ignored for these names.
  for (const auto& n : names) {
    if (text::equal_fold(h, n)) return true;
  }
  return false;
}

// Ports are dropped, so "mail.example:8443" is stored as "mail.example". The result has its own
// port cell holding 0; the caller must put the shared one in its place for loopback ports to be
// compared.
AllowedHosts allowedHostsFor(std::string_view webview_host, std::string_view domain, std::string_view origin) {
  AllowedHosts a;
  auto add = [&a](std::string_view hostport) {
    auto h = splitHostPort(hostport).first;
    if (!h.empty()) a.names.push_back(std::move(h));
  };
  if (!webview_host.empty()) add(webview_host);
  if (!domain.empty()) add(domain);
  if (auto u = http::parse_url(origin); u && !u->host_port.empty()) add(u->host_port);
  return a;
}

// The moved-in `allowed` keeps the shared port pointer, so a later store by its other holders is
// seen here.
http::Handler HostCheck(http::Handler next, AllowedHosts allowed) {
  return [next = std::move(next), allowed = std::move(allowed)](http::Request& req, http::Response& res) {
    // Two Host fields leave the name to whichever a reader takes.
    if (req.headers().values("Host").size() > 1) return http::writeError(res, 400, "bad request");
    if (!allowed.allows(req.host())) return http::writeError(res, 421, "Misdirected request");
    next(req, res);
  };
}

}  // namespace mq::server
