#include "server/chain.h"

#include "http/url.h"

namespace mq::server {

http::Handler securityHeaders(http::Handler next, bool hsts) {
  return [next = std::move(next), hsts](http::Request& req, http::Response& res) {
    auto& h = res.headers();
    h.set("Content-Security-Policy", kContentSecurityPolicy);
    h.set("X-Frame-Options", "DENY");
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
  if (ap.empty() && (bp == "80" || bp == "443")) ap = bp;
  if (bp.empty() && (ap == "80" || ap == "443")) bp = ap;
  return text::equal_fold(ah, bh) && text::equal_fold(ap, bp);
}

bool originMatchesHost(std::string_view origin, std::string_view host) {
  auto u = http::parse_url(origin);
  if (!u || u->host_port.empty()) return false;
  return equalHost(u->host_port, host);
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
    return r != nullptr && r->options.linkable;
  };
}

http::Handler OriginCheck(http::Handler next, LinkableCheck linkable, std::string webview_host) {
  return [next = std::move(next), linkable = std::move(linkable), webview_host = std::move(webview_host)](
             http::Request& req, http::Response& res) {
    const std::string& m = req.method();
    bool write = m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE";
    if (isAppShellRequest(req, webview_host)) return next(req, res);
    bool reject = false;
    if (!write) {
      // A top-level link from another site carries the SameSite=Lax cookie:
      // only the routes marked linkable may be reached that way.
      std::string site = req.header("Sec-Fetch-Site");
      if (site == "cross-site" || site == "same-site") {
        bool read = m == "GET" || m == "HEAD";
        reject = !(read && linkable && linkable(req));
      }
    } else {
      std::string origin = req.header("Origin");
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
    uint16_t bound = port ? port->load() : 0;
    // A bare loopback name (some local clients leave the port out) cannot
    // come from a page of another site either.
    return bound == 0 || p.empty() || p == std::to_string(bound);
  }
  for (const auto& n : names) {
    if (text::equal_fold(h, n)) return true;
  }
  return false;
}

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

http::Handler HostCheck(http::Handler next, AllowedHosts allowed) {
  return [next = std::move(next), allowed = std::move(allowed)](http::Request& req, http::Response& res) {
    if (!allowed.allows(req.host())) return http::writeError(res, 421, "Misdirected request");
    next(req, res);
  };
}

}  // namespace mq::server
