/*
 * Forwards a window's requests to one target server and keeps the user signed in across them.
 * Handler::ServeHTTP answers the built-in scripts and the start redirect itself; otherwise it adds
 * the session cookie and the suite marker and passes the request to AuthProxy, which adds the
 * target's host and base path. Answers come back through AuthProxy::Adapt, which first lets the
 * handler pick up a changed session token and then adapts redirects and HTML. The session is held
 * in memory under a mutex and also stored through Save; sign-in replaces both copies and logout
 * drops both.
 */
#include "suite/hosted_proxy.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "http/http.h"
#include "http/url.h"
#include "suite/app_marker.h"
#include "suite/desktop_proxy.h"
#include "suite/desktop_scripts.h"
#include "suite/html_adapt.h"

namespace mq::suite::hosted {

namespace hosted_proxy_detail {

constexpr std::string_view kTokenCookie = "authToken";
// Carries a URL-encoded copy of a request's body. ServeHTTP falls back on it when the body itself
// arrives empty, and removes it before forwarding.
constexpr std::string_view kMirrorHeader = "X-ZQ-Body-Mirror";
constexpr std::string_view kNoCache = "no-cache, no-store, must-revalidate";

bool has_fold(std::string_view hay, std::string_view needle) {
  return text::to_lower(hay).find(text::to_lower(needle)) != std::string::npos;
}

http::Headers to_http(const proxy::HeaderList& in) {
  http::Headers out;
  // Uses add because a name such as Set-Cookie may occur more than once.
  for (const auto& h : in.list()) out.add(h.name, h.value);
  return out;
}

proxy::HeaderList from_http(const http::Headers& in) {
  std::vector<webview::Header> list;
  for (const auto& [k, v] : in.fields()) list.push_back({k, v});
  return proxy::HeaderList(std::move(list));
}

// Request cookies in order, every Cookie header.
std::vector<std::pair<std::string, std::string>> cookies_of(const proxy::HeaderList& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : h.values("Cookie")) {
    for (const auto& piece : text::split(line, ';')) {
      auto p = text::trim(piece);
      if (p.empty()) continue;
      // Splits at the first "=", so "a=b=c" gives the name "a" and the value "b=c". A piece
      // without "=" is skipped.
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      out.emplace_back(std::string(text::trim(p.substr(0, eq))), std::string(text::trim(p.substr(eq + 1))));
    }
  }
  return out;
}

// A Set-Cookie line: name and value of the first piece; deleting when it
// carries a Max-Age of zero or less.
struct SetCookieLine {
  std::string name;
  std::string value;
  bool deleting = false;
};

// For authToken="abc"; Path=/; Max-Age=0 the result is name authToken, value abc without its
// quotes, and deleting true. A first piece without "=" gives nullopt, and a Max-Age that is not a
// number is ignored.
std::optional<SetCookieLine> parse_set_cookie(std::string_view line) {
  auto pieces = text::split(line, ';');
  if (pieces.empty()) return std::nullopt;
  auto first = text::trim(pieces[0]);
  auto eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookieLine c;
  c.name = std::string(text::trim(first.substr(0, eq)));
  c.value = std::string(text::trim(first.substr(eq + 1)));
  // The size test keeps a value that is a single quote character from being taken for a quoted
  // pair.
  if (c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"') c.value = c.value.substr(1, c.value.size() - 2);
  for (size_t i = 1; i < pieces.size(); ++i) {
    auto attr = text::trim(pieces[i]);
    auto aeq = attr.find('=');
    if (aeq == std::string_view::npos || !text::equal_fold(text::trim(attr.substr(0, aeq)), "Max-Age")) continue;
    auto v = text::trim(attr.substr(aeq + 1));
    if (auto n = text::parse_int64(v); n && *n <= 0) c.deleting = true;
  }
  return c;
}

// The default port of a scheme, "" when unknown.
std::string default_port(std::string_view scheme) {
  if (text::equal_fold(scheme, "https")) return "443";
  if (text::equal_fold(scheme, "http")) return "80";
  return "";
}

// Turns "/" into an empty string, so a target with a bare slash and one with no path compare
// equal.
std::string trim_slashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Leaves exactly one slash at the seam: "/mail/" and "/api" give "/mail/api", "/mail" and "x" give
// "/mail/x", and two empty parts give "/".
std::string join_path(std::string_view base, std::string_view path) {
  std::string b = trim_slashes(std::string(base));
  if (path.empty()) path = "/";
  if (!path.starts_with('/')) b += '/';
  return b + std::string(path);
}

}  // namespace hosted_proxy_detail

namespace d = hosted_proxy_detail;

// ---- Target ----

std::string Target::text() const { return scheme + "://" + host_port + path; }

Result<Target> ParseTarget(std::string_view address) {
  auto u = http::parse_url(address);
  if (!u) return std::unexpected(u.error());
  Target t;
  if (u->scheme.empty()) {
    t.scheme = "https";
    t.host_port = std::string(address);
    return t;
  }
  t.scheme = text::to_lower(u->scheme);
  // Host, port and base path from the text itself: the URL parser takes
  // "127.0.0.1.example.org:4100" for host "127.0.0.1" and a path.
  auto after = address.find("://");
  if (after == std::string_view::npos) return fail("parse url: no authority in " + std::string(address), ErrorKind::Invalid);
  auto rest = address.substr(after + 3);
  // The min turns npos into the end of the text, so an address with no path, query or fragment is
  // all authority.
  auto end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  // Drops user information before the host, so that it never reaches the Host header or the saved
  // address.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() ||
      authority.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:[]%") !=
          std::string_view::npos) {
    return fail("parse url: bad host in " + std::string(address), ErrorKind::Invalid);
  }
  t.host_port = text::to_lower(authority);
  if (end < rest.size() && rest[end] == '/') {
    auto path = rest.substr(end);
    t.path = std::string(path.substr(0, path.find_first_of("?#")));
  }
  return t;
}

bool IsLocalCore(const Target& target) {
  return target.scheme == "http" && (target.host_port == "127.0.0.1" || target.host_port.starts_with("127.0.0.1:"));
}

bool SameTarget(std::string_view instance_url, const Target& target) {
  auto other = ParseTarget(instance_url);
  if (!other) return false;
  if (IsLocalCore(*other) && IsLocalCore(target)) return d::trim_slashes(other->path) == d::trim_slashes(target.path);
  auto split_port = [](const Target& t) {
    std::string host = t.host_port;
    std::string port;
    auto colon = host.rfind(':');
    // A colon with "]" after it belongs to an IPv6 host: "[::1]:8080" is split into host and port,
    // "[::1]" is not.
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
      port = host.substr(colon + 1);
      host.resize(colon);
    }
    if (port.empty()) port = d::default_port(t.scheme);
    return std::pair{text::to_lower(host), port};
  };
  return other->scheme == target.scheme && split_port(*other) == split_port(target) &&
         d::trim_slashes(other->path) == d::trim_slashes(target.path);
}

// An unknown name gives an empty route, and that switches off the start redirect in ServeHTTP.
std::string StartRoute(std::string_view app) {
  if (app == "chat") return "/chat";
  if (app == "notes") return "/notes";
  if (app == "calendar") return "/calendar";
  if (app == "contacts") return "/contacts";
  return "";
}

// ---- Redirect pages ----

bool looksLikeDocNav(const webview::PageRequest& req) {
  // The refusals come first, since a script's request may accept text/html as well. An htmx
  // request, one asking for JSON or one in cors mode is therefore no navigation, whatever its
  // other headers say. A GET with Sec-Fetch-Dest "document" is one even without an Accept header.
  if (req.method != "GET") return false;
  const proxy::HeaderList h(req.headers);
  if (h.has("HX-Request")) return false;
  const std::string accept = h.get("Accept");
  if (d::has_fold(accept, "application/json")) return false;
  if (d::has_fold(h.get("Sec-Fetch-Mode"), "cors")) return false;
  const std::string dest = h.get("Sec-Fetch-Dest");
  return dest == "document" || dest == "iframe" || d::has_fold(accept, "text/html");
}

// The literal brings its own quotes, so none are written around it here. location.replace puts the
// target in place of this page in the history, so going back does not land on the redirect again.
std::string jsRedirectPage(std::string_view target) {
  const std::string quoted = redirectScriptLiteral(target);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Redirecting…</title></head>"
         "<body><script>window.location.replace(" +
         quoted + ");</script></body></html>\n";
}

// Turns a 3xx answer to a page navigation into a 200 page whose script moves on to the same
// location. A 304 has no Location and passes unchanged, as do redirects of script requests.
Status rewriteDocumentRedirect(proxy::UpstreamResponse& r) {
  if (r.status < 300 || r.status > 399) return ok();
  const std::string location = r.headers.get("Location");
  if (location.empty() || !looksLikeDocNav(r.request)) return ok();
  r.status = 200;
  r.status_text = "200 OK";
  r.headers.remove("Location");
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  r.headers.set("Cache-Control", d::kNoCache);
  // The new body is plain HTML; a gzip label left over from the upstream answer would make the
  // reader try to unpack it.
  r.headers.remove("Content-Encoding");
  r.SetBody(jsRedirectPage(location));  // drops the upstream body, sets Content-Length
  return ok();
}

void serveJSRedirect(webview::PageWriter& w, const webview::PageRequest& req, std::string_view target) {
  if (looksLikeDocNav(req)) {
    std::string page = jsRedirectPage(target);
    w.Start(200, {{"Content-Type", "text/html; charset=utf-8"},
                  {"Cache-Control", std::string(d::kNoCache)},
                  {"Content-Length", std::to_string(page.size())}});
    w.Write(page);
    return;
  }
  // A request made by script would get the redirect page as its data, so it receives a real
  // redirect instead. Status 303 has it followed with GET.
  w.Start(303, {{"Location", std::string(target)}, {"Content-Length", "0"}});
}

// ---- AuthProxy ----

AuthProxy::AuthProxy(Target target, std::string core_token, std::string start_route)
    : target_(std::move(target)),
      target_text_(target_.text()),
      core_token_(std::move(core_token)),
      start_route_(std::move(start_route)) {
  // The proxy gets scheme and authority without the base path, because Outbound already puts that
  // path into each request. The callback captures this, so the object must stay at its address for
  // as long as proxy_ can call it.
  proxy_ = std::make_unique<proxy::ReverseProxy>(
      target_.scheme + "://" + target_.host_port,
      proxy::Options{.on_response = [this](proxy::UpstreamResponse& r) { return Adapt(r); }, .log_tag = "[suite]"});
}

std::shared_ptr<AuthProxy> NewProxyWithAuth(const Target& target, const std::string& core_token,
                                             const std::string& start_route) {
  return std::make_shared<AuthProxy>(target, core_token, start_route);
}

// Works on a copy. With the target path "/mail", a request for "/api/x" leaves as "/mail/api/x",
// and Host names the target instead of the address the window uses.
webview::PageRequest AuthProxy::Outbound(const webview::PageRequest& in) const {
  webview::PageRequest req = in;
  req.path = d::join_path(target_.path, in.path);
  proxy::HeaderList h(std::move(req.headers));
  h.set("Host", target_.host_port);
  if (!core_token_.empty()) h.set("X-Core-Token", core_token_);
  req.headers = std::move(h.list());
  return req;
}

void AuthProxy::Forward(const webview::PageRequest& req, webview::PageWriter& out) const {
  proxy_->Forward(Outbound(req), out);
}

// The order matters. before_ sees the upstream headers unchanged, and an error from it ends the
// answer. Location is made relative before rewriteDocumentRedirect, because that step copies it
// into a page and removes the header. The HTML step comes last and so also covers the redirect
// page just made.
Status AuthProxy::Adapt(proxy::UpstreamResponse& r) const {
  if (before_) {
    if (auto st = before_(r); !st) return st;
  }
  {
    http::Headers h = d::to_http(r.headers);
    RelativizeLocation(h, target_text_);
    r.headers = d::from_http(h);
  }
  if (auto st = rewriteDocumentRedirect(r); !st) return st;
  http::Headers h = d::to_http(r.headers);
  if (!IsHTMLAnswer(h)) return ok();
  std::string body;
  // After a redirect rewrite the body to adapt is the generated page; SetBody has already dropped
  // the upstream one.
  if (r.replaced_body()) {
    body = *r.replaced_body();
  } else {
    auto read = r.ReadBody();
    if (!read) return std::unexpected(read.error());
    body = std::move(*read);
  }
  if (AdaptHTMLAnswer(h, body, start_route_)) {
    r.headers = d::from_http(h);
    r.SetBody(std::move(body));
  }
  return ok();
}

// ---- Handler ----

Handler::Handler(Target target, std::string start_route, std::string core_token)
    : target_(std::move(target)), start_route_(std::move(start_route)), core_token_(std::move(core_token)) {
  proxy_ = NewProxyWithAuth(target_, core_token_, start_route_);
  // A failed load and a missing record both leave sess_ empty. A loaded record may belong to
  // another server; held_for_target filters it at each use.
  if (auto loaded = LoadSession(); loaded && *loaded) sess_ = **loaded;
  proxy_->SetBefore([this](proxy::UpstreamResponse& r) { return captureRotatedToken(r); });
}

Result<std::shared_ptr<Handler>> NewHandlerWithCoreToken(std::string_view address, std::string_view app,
                                                         const std::string& core_token) {
  auto target = ParseTarget(address);
  if (!target) return std::unexpected(target.error());
  // The core's access token never leaves the loopback connection to it.
  std::string token = IsLocalCore(*target) ? core_token : std::string();
  return std::make_shared<Handler>(std::move(*target), StartRoute(app), std::move(token));
}

std::string Handler::BaseURL() const { return target_.text(); }

// Reads the record without locking. Callers pass sess_ while holding mu_, and since that mutex is
// already taken, locking here would deadlock.
bool Handler::held_for_target(const std::optional<suite::Session>& s) const {
  return s && !s->token.empty() && SameTarget(s->instance_url, target_);
}

std::string Handler::Token() {
  std::lock_guard lock(mu_);
  // Looks at the stored session again as long as memory has none for this target, so a sign-in
  // saved after this handler was built takes effect on the next request.
  if (!held_for_target(sess_)) {
    if (auto loaded = LoadSession(); loaded && *loaded) sess_ = **loaded;
  }
  return held_for_target(sess_) ? sess_->token : std::string();
}

// Unlike Token, this does not look at the stored session, so it may be empty until a Token call
// has loaded one.
std::optional<suite::Session> Handler::Session() const {
  std::lock_guard lock(mu_);
  if (!held_for_target(sess_)) return std::nullopt;
  return sess_;
}

void Handler::setSession(std::optional<suite::Session> record) {
  std::lock_guard lock(mu_);
  sess_ = std::move(record);
}

// Asks the target who owns the token. Every failure, from no connection to "authenticated" being
// false, gives an empty string, so a sign-in is kept even when its address stays unknown. It may
// block for the 10 second timeout, so callers must not hold mu_. The answer is read with a limit
// of 1 << 20, or 1048576, bytes.
std::string Handler::resolveEmail(const std::string& token) const {
  proxy::CallRequest call;
  call.url = d::join_path(target_.path, "/api/auth/check");
  call.url = target_.scheme + "://" + target_.host_port + call.url;
  call.headers.push_back({"Host", target_.host_port});
  call.headers.push_back({"Cookie", std::string(d::kTokenCookie) + "=" + token});
  call.headers.push_back({std::string(kAppMarkerHeader), std::string(kSuiteMarker)});
  if (!core_token_.empty()) call.headers.push_back({"X-Core-Token", core_token_});
  call.timeout = std::chrono::seconds(10);
  auto ex = proxy::Call(call);
  if (!ex) return "";
  auto body = ex->ReadUpTo(1 << 20);
  if (!body) return "";
  auto v = json::parse_first(*body);
  if (!v || !v->is_object()) return "";
  if (!json::get_bool(*v, "authenticated").value_or(false)) return "";
  auto it = v->find("email");
  if (it == v->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Always looks the email up anew, because the sign-in may be for a different user than the record
// held so far. Memory is set before Save, so a failed write still leaves this run signed in.
void Handler::saveLoginSession(const std::string& token) {
  suite::Session rec{.token = token, .email = resolveEmail(token), .instance_url = BaseURL()};
  setSession(rec);
  if (auto st = Save(rec); !st) {
    log::printf("[suite] session save failed: {}", st.error().message());
    return;
  }
  log::printf("[suite] central session saved for {}", rec.email);
}

// A new token for a session already held changes just the token; email and instance URL stay and
// no lookup is made. The record is copied under the lock and written after its release, so other
// requests do not wait for the file. With no session held for this target, a full record is built
// as at sign-in.
void Handler::saveSessionToken(const std::string& token) {
  std::optional<suite::Session> copy;
  {
    std::lock_guard lock(mu_);
    if (held_for_target(sess_)) {
      sess_->token = token;
      copy = sess_;
    }
  }
  if (copy) {
    if (auto st = Save(*copy); !st) {
      log::printf("[suite] rotated-session save failed: {}", st.error().message());
    } else {
      log::printf("[suite] rotated session token persisted");
    }
    return;
  }
  suite::Session rec{.token = token, .email = resolveEmail(token), .instance_url = BaseURL()};
  setSession(rec);
  if (auto st = Save(rec); !st) log::printf("[suite] session save failed: {}", st.error().message());
}

Status Handler::captureRotatedToken(proxy::UpstreamResponse& r) {
  for (const auto& line : r.headers.values("Set-Cookie")) {
    auto c = d::parse_set_cookie(line);
    if (!c || c->name != d::kTokenCookie || c->value.empty() || c->deleting) continue;
    // Servers may repeat the current token in an answer; skipping it avoids a write for every such
    // answer.
    if (c->value == Token()) continue;
    saveSessionToken(c->value);
  }
  return ok();
}

namespace hosted_proxy_detail {

// The writer of a sign-in: on the first status it stores the session token
// the answer sets, then passes everything on.
class sessionCaptureWriter : public webview::PageWriter {
 public:
  sessionCaptureWriter(Handler* h, webview::PageWriter& w) : h_(h), w_(w) {}

  void Start(int status, std::vector<webview::Header> headers) override {
    // Looks at the first Start alone, so one sign-in is stored at most once.
    if (!wrote_) {
      wrote_ = true;
      for (const auto& hd : headers) {
        if (!text::equal_fold(hd.name, "Set-Cookie")) continue;
        std::string_view line = hd.value;
        auto first = text::trim(line.substr(0, line.find(';')));
        auto eq = first.find('=');
        if (eq == std::string_view::npos) continue;
        if (!text::equal_fold(text::trim(first.substr(0, eq)), kTokenCookie)) continue;
        std::string value(text::trim(first.substr(eq + 1)));
        if (value.empty()) continue;
        // The token is stored before the status is passed on, so by the time the page sees the
        // answer, its next request already gets the new cookie.
        h_->saveLoginSession(value);
        break;
      }
    }
    w_.Start(status, std::move(headers));
  }

  bool Write(std::string_view bytes) override {
    // A body without a status counts as 200 with no headers. Going through this class's own Start
    // also sets wrote_.
    if (!wrote_) Start(200, {});
    return w_.Write(bytes);
  }

 private:
  // Both members are borrowed: ServeHTTP keeps this object on its stack for a single Forward call.
  Handler* h_;
  webview::PageWriter& w_;
  bool wrote_ = false;
};

// Merges all Cookie headers into one and drops every old token: "a=1; authToken=; b=2" with token
// T becomes "a=1; b=2; authToken=T".
void add_token_cookie(proxy::HeaderList& h, const std::string& token) {
  std::string line;
  for (auto& [k, v] : cookies_of(h)) {
    if (k == kTokenCookie) continue;
    if (!line.empty()) line += "; ";
    line += k + "=" + v;
  }
  if (!line.empty()) line += "; ";
  line += std::string(kTokenCookie) + "=" + token;
  h.set("Cookie", line);
}

// Falls back on the real body size when the header is missing or not a number.
int64_t declared_length(const webview::PageRequest& req, const proxy::HeaderList& h) {
  if (h.has("Content-Length")) {
    if (auto n = text::parse_int64(text::trim(h.get("Content-Length")))) return *n;
  }
  return static_cast<int64_t>(req.body.size());
}

}  // namespace hosted_proxy_detail

void Handler::ServeHTTP(webview::PageWriter& w, const webview::PageRequest& in) {
  // 1-2. The proxy's own scripts.
  if (auto script = ProxyServedScript(in.path)) {
    w.Start(200, {{"Content-Type", std::string(kProxyScriptContentType)},
                  {"Cache-Control", std::string(d::kNoCache)},
                  {"Content-Length", std::to_string(script->size())}});
    w.Write(*script);
    return;
  }

  webview::PageRequest req = in;
  proxy::HeaderList h(std::move(req.headers));

  // 3. The body mirror.
  if (const std::string mirror = h.get(d::kMirrorHeader); !mirror.empty()) {
    // The mirror never overrides a body that arrived. With an empty body and no positive length,
    // the value %7B%22a%22%3A1%7D is decoded to the 7 bytes {"a":1}, and length and type are set
    // to match.
    if (d::declared_length(req, h) <= 0 && req.body.empty()) {
      auto decoded = text::url_decode(mirror, false);
      if (decoded && !decoded->empty()) {
        log::printf("[suite] body mirror used: {} {} (rebuilt {} bytes)", req.method, req.path, decoded->size());
        req.body = std::move(*decoded);
        h.set("Content-Length", std::to_string(req.body.size()));
        h.set("Content-Type", "application/json");
      }
    }
  }
  // Removed whether or not it was used, so the target never sees it.
  h.remove(d::kMirrorHeader);

  // 4. The start page.
  const std::string token = Token();
  // With a token and the route "/notes", opening "/" leads to "/notes". Without a token "/"
  // becomes the login page further down.
  if (!start_route_.empty() && req.path == "/" && !token.empty()) {
    req.headers = std::move(h.list());
    serveJSRedirect(w, req, start_route_);
    return;
  }

  // 5. The session cookie, unless the page sends a non-empty one itself.
  if (!token.empty()) {
    // Only the first token cookie counts. A non-empty one is the page's own and stays; an empty or
    // missing one is replaced by the stored token.
    std::optional<std::string> first;
    for (auto& [k, v] : d::cookies_of(h)) {
      if (k == d::kTokenCookie) {
        first = v;
        break;
      }
    }
    if (!first || first->empty()) d::add_token_cookie(h, token);
  }

  // 6. The suite marker.
  h.set(kAppMarkerHeader, kSuiteMarker);

  // 7. Routing.
  const bool htmx = h.has("HX-Request");
  // Gives the headers back to the request, which Forward needs complete. h is empty from here on,
  // which is why htmx is read before.
  req.headers = std::move(h.list());
  if (req.path == "/" && !htmx && token.empty()) {
    // Changes the path sent to the target instead of redirecting, so the window's address remains
    // "/" while it shows the login page.
    req.path = "/login";
  } else if (req.path == "/api/auth/login" && req.method == "POST") {
    d::sessionCaptureWriter capture(this, w);
    proxy_->Forward(req, capture);
    return;
  } else if (req.path == "/api/auth/logout") {
    // Both copies have to go: with just the memory cleared, the next Token call would load the
    // stored session again. The cookie was added above, so the forwarded logout still carries the
    // token it is meant to end.
    setSession(std::nullopt);
    if (auto st = ClearSession(); !st) log::printf("[suite] session clear failed: {}", st.error().message());
  }

  // 8. Forward.
  proxy_->Forward(req, w);
}

// ---- The suite window shell's proxy ----

namespace hosted_proxy_detail {

// Lets the window shell use a Handler through the ShellProxy interface and shares ownership of it.
// Token may read the stored session, while Email reports what is in memory and is empty when no
// session is held for the target.
class HandlerShellProxy : public ShellProxy {
 public:
  explicit HandlerShellProxy(std::shared_ptr<Handler> h) : h_(std::move(h)) {}
  void Serve(const webview::PageRequest& request, webview::PageWriter& writer) override {
    h_->ServeHTTP(writer, request);
  }
  std::string Token() override { return h_->Token(); }
  std::string BaseURL() override { return h_->BaseURL(); }
  std::string Email() override {
    auto s = h_->Session();
    return s ? s->email : std::string();
  }

 private:
  std::shared_ptr<Handler> h_;
};

}  // namespace hosted_proxy_detail

// The slug picks the start route; one that StartRoute does not know still gives a working proxy,
// without the redirect from "/". An address that cannot be parsed is returned as the error.
Result<std::shared_ptr<ShellProxy>> NewShellProxy(const std::string& target, const std::string& slug,
                                                  const std::string& core_token) {
  auto h = NewHandlerWithCoreToken(target, slug, core_token);
  if (!h) return std::unexpected(h.error());
  return std::shared_ptr<ShellProxy>(std::make_shared<d::HandlerShellProxy>(std::move(*h)));
}

}  // namespace mq::suite::hosted
