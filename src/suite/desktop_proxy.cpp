/*
 * Turns each page request into a request the in-process server accepts, and adapts the answer for
 * the window. The handler made by New edits a copy of the request, forwards it through one shared
 * reverse proxy, and rewriteRedirect sees the answer on the way back. Both ends share one
 * DesktopSession: tokens captured from answers are added to later requests, and its mutex guards
 * memory and file together. The handler's steps build on each other, since the sign-in test must
 * see the cookie added earlier.
 */
#include "suite/desktop_proxy.h"

#include <system_error>
#include <utility>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "suite/app_marker.h"

namespace mq::suite {

namespace desktop_proxy_detail {

constexpr std::string_view kTokenCookie = "authToken";
constexpr std::string_view kMirrorHeader = "X-ZQ-Body-Mirror";
constexpr std::string_view kLogoutPath = "/api/auth/logout";

// The request's cookies as name/value pairs, all Cookie headers in order.
std::vector<std::pair<std::string, std::string>> request_cookies(const proxy::HeaderList& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : h.values("Cookie")) {
    // Splits at the first "=" only: "a=1; b; ; c=x=y" gives (a, 1), (b, empty) and (c, x=y), with
    // the blank piece skipped.
    for (const auto& piece : text::split(line, ';')) {
      auto p = text::trim(piece);
      if (p.empty()) continue;
      auto eq = p.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(std::string(p), "");
        continue;
      }
      out.emplace_back(std::string(text::trim(p.substr(0, eq))), std::string(text::trim(p.substr(eq + 1))));
    }
  }
  return out;
}

// The value of the first token cookie; nullopt when there is none.
std::optional<std::string> token_cookie(const proxy::HeaderList& h) {
  for (auto& [k, v] : request_cookies(h)) {
    if (k == kTokenCookie) return v;
  }
  return std::nullopt;
}

bool has_session_cookie(const proxy::HeaderList& h) {
  // The first token cookie decides: "authToken=; authToken=x" counts as no session, and
  // add_token_cookie then drops both.
  auto t = token_cookie(h);
  return t && !t->empty();
}

// Puts the token cookie in: the other cookies stay in order in one Cookie
// header, an empty token cookie of the page is dropped.
void add_token_cookie(proxy::HeaderList& h, const std::string& token) {
  // With token T, "a=1; authToken=; b=2" becomes "a=1; b=2; authToken=T". A cookie that came
  // without "=" is written back with one.
  std::string line;
  for (auto& [k, v] : request_cookies(h)) {
    if (k == kTokenCookie) continue;
    if (!line.empty()) line += "; ";
    line += k;
    line += '=';
    line += v;
  }
  if (!line.empty()) line += "; ";
  line += std::string(kTokenCookie) + "=" + token;
  h.set("Cookie", line);
}

// The declared body length: Content-Length when it is a number, else the
// body's own size.
int64_t declared_length(const webview::PageRequest& req, const proxy::HeaderList& h) {
  // A declared length wins over the bytes at hand: "Content-Length: 12" with an empty body returns
  // 12, so New does not take that request for one without a body.
  if (h.has("Content-Length")) {
    if (auto n = text::parse_int64(text::trim(h.get("Content-Length")))) return *n;
  }
  return static_cast<int64_t>(req.body.size());
}

bool contains_fold(std::string_view hay, std::string_view needle) {
  // Both sides are lowered, and the needle may sit anywhere, as in an Accept header that lists
  // several types.
  return text::to_lower(hay).find(text::to_lower(needle)) != std::string::npos;
}

}  // namespace desktop_proxy_detail

// ---- DesktopSession ----

DesktopSession::DesktopSession(std::filesystem::path path, std::string token)
    : path_(std::move(path)), token_(std::move(token)) {}

// Returns a copy, so the caller can use the token after the lock is released.
std::string DesktopSession::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void DesktopSession::Set(const std::string& token) {
  std::lock_guard lock(mu_);
  if (token == token_) return;
  token_ = token;
  json::Value v = json::Value::object();
  v["token"] = token;
  (void)files::write_private_atomic(path_, json::dump(v));
}

void DesktopSession::Clear() {
  std::lock_guard lock(mu_);
  token_.clear();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::shared_ptr<DesktopSession> NewSession(const std::filesystem::path& dataDir) {
  auto path = dataDir / "session.json";
  std::string token;
  if (auto data = files::read_all(path)) {
    // Anything but an object with a string "token" leaves the token empty, which the handler
    // treats as not signed in.
    if (auto v = json::parse_first(*data); v && v->is_object()) {
      auto it = v->find("token");
      if (it != v->end() && it->is_string()) token = it->get<std::string>();
    }
  }
  return std::make_shared<DesktopSession>(std::move(path), std::move(token));
}

// ---- Set-Cookie ----

std::vector<SetCookie> readSetCookies(const proxy::HeaderList& headers) {
  std::vector<SetCookie> out;
  for (const auto& line : headers.values("Set-Cookie")) {
    auto pieces = text::split(line, ';');
    if (pieces.empty()) continue;
    // For "authToken=abc; Path=/; Max-Age=-1" the first piece gives name and value, and the loop
    // below reads -1 from the last piece.
    auto eq = pieces[0].find('=');
    if (eq == std::string::npos) continue;
    SetCookie c;
    c.name = std::string(text::trim(std::string_view(pieces[0]).substr(0, eq)));
    c.value = std::string(text::trim(std::string_view(pieces[0]).substr(eq + 1)));
    for (size_t i = 1; i < pieces.size(); ++i) {
      auto attr = text::trim(pieces[i]);
      auto aeq = attr.find('=');
      if (aeq == std::string_view::npos) continue;
      if (!text::equal_fold(attr.substr(0, aeq), "Max-Age")) continue;
      std::string_view v = attr.substr(aeq + 1);
      std::string_view digits = v.starts_with('-') ? v.substr(1) : v;
      // Values such as "1.5", "+5" or "-" are skipped and leave max_age as it was. When several
      // Max-Age attributes are valid, the last one counts.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
      // Digits too large for 64 bits pass the check above but fail to parse, which gives 0, the
      // same as a missing Max-Age.
      c.max_age = text::parse_int64(v).value_or(0);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string itoa(int64_t n) { return std::to_string(n); }

// ---- Script redirect ----

std::string redirectScriptLiteral(std::string_view location) {
  std::string loc;
  loc.reserve(location.size());
  for (char ch : location) {
    if (ch == '"') loc += "%22";
    else loc += ch;
  }
  // Inside the script element a "<" could start "</script>": written as
  // the same character in escaped form.
  std::string quoted;
  for (char ch : text::quote(loc)) {
    if (ch == '<') quoted += "\\u003c";
    else quoted += ch;
  }
  return quoted;
}

std::string redirectPage(std::string_view location) {
  const std::string quoted = redirectScriptLiteral(location);
  // location.replace puts the target in place of this page in the window's history, so going back
  // does not land here and redirect again.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Redirecting…</title></head>\n"
         "<body><script>window.location.replace(" +
         quoted + ");</script></body></html>";
}

Status rewriteRedirect(proxy::UpstreamResponse& r, DesktopSession* session) {
  namespace d = desktop_proxy_detail;
  // Runs before the status checks below, because a token may arrive with any answer, a plain 200
  // as well as a redirect.
  if (session) {
    for (const auto& c : readSetCookies(r.headers)) {
      if (c.name != d::kTokenCookie) continue;
      // max_age is 0 both when absent and when given as 0, so the value settles it: "authToken="
      // clears, "authToken=abc" sets, and a negative Max-Age clears whatever the value.
      if (c.max_age < 0 || (c.max_age == 0 && c.value.empty())) {
        session->Clear();
      } else if (!c.value.empty()) {
        session->Set(c.value);
      }
    }
  }
  if (r.status < 300 || r.status > 399) return ok();
  const std::string location = r.headers.get("Location");
  // Answers such as 304 are in the 3xx range but normally carry no Location, and they pass
  // unchanged.
  if (location.empty()) return ok();
  const proxy::HeaderList req(r.request.headers);
  // Only page navigations get the script page. An htmx or fetch request would receive its HTML as
  // data instead of following the redirect.
  if (r.request.method != "GET" || req.has("HX-Request")) return ok();
  if (d::contains_fold(req.get("Accept"), "application/json")) return ok();
  if (d::contains_fold(req.get("Sec-Fetch-Mode"), "cors")) return ok();

  std::string page = redirectPage(location);
  r.status = 200;
  r.status_text = "200 OK";
  r.headers.remove("Location");
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  // Keeps the page out of caches, so a later visit to the same address asks the server again
  // instead of replaying this redirect.
  r.headers.set("Cache-Control", "no-store");
  r.SetBody(std::move(page));  // reads and drops the upstream body; sets Content-Length
  return ok();
}

// ---- The page handler ----

webview::PageHandler New(std::string upstream, std::shared_ptr<DesktopSession> session) {
  // Held by shared_ptr so that copies of the returned handler use the same proxy. The response
  // hook and the handler capture the same session.
  auto proxy = std::make_shared<proxy::ReverseProxy>(
      std::move(upstream),
      proxy::Options{.on_response = [session](proxy::UpstreamResponse& r) { return rewriteRedirect(r, session.get()); },
                     .log_tag = "[desktop]"});
  return [proxy, session](const webview::PageRequest& in, webview::PageWriter& out) {
    namespace d = desktop_proxy_detail;
    // The incoming request is const, so a copy is edited. Its headers move into h until they are
    // put back below; in between, read and change them through h.
    webview::PageRequest req = in;
    proxy::HeaderList h(std::move(req.headers));

    // 1. The desktop marker.
    h.set(kAppMarkerHeader, kDesktopMarker);

    // 2. The remembered sign-in.
    const std::string token = session ? session->Token() : std::string();
    // The token is copied into the request here, so a sign-out still reaches the server signed in
    // although step 5 clears the session before forwarding.
    if (!token.empty() && !d::has_session_cookie(h)) d::add_token_cookie(h, token);

    // 3. The body mirror.
    const std::string mirror = h.get(d::kMirrorHeader);
    // Both conditions are needed: an empty buffer with a positive Content-Length is left alone,
    // neither rebuilt nor warned about.
    const bool no_body = req.body.empty() && d::declared_length(req, h) == 0;
    if (!mirror.empty()) {
      if (no_body) {
        // For example, "%7B%22a%22%3A1%7D" decodes to the 7 bytes {"a":1}, and Content-Length
        // becomes 7.
        auto decoded = text::url_decode(mirror, false);
        if (decoded && !decoded->empty()) {
          log::printf("[desktop] body mirror used: {} {} (rebuilt {} bytes)", req.method, req.path, decoded->size());
          req.body = std::move(*decoded);
          h.set("Content-Length", std::to_string(req.body.size()));
          h.set("Content-Type", "application/json");
        }
      }
    } else if (no_body && req.method != "GET" && req.method != "HEAD" && req.method != "DELETE" &&
               req.path != d::kLogoutPath) {
      log::printf("[desktop] WARNING: {} {} arrived with empty body and no {} header — handler will reject it",
                  req.method, req.path, d::kMirrorHeader);
    }
    h.remove(d::kMirrorHeader);

    req.headers = std::move(h.list());
    // h has given up its list, so the checks from here on read this view. It includes the cookie
    // from step 2, so a remembered sign-in is not sent to the login page.
    const proxy::HeaderList view(req.headers);

    // 4. The sign-in page at the root.
    if (req.path == "/" && !view.has("HX-Request") && !d::has_session_cookie(view)) {
      log::printf("[desktop] {} {} → login (no session)", req.method, req.path);
      req.path = "/login";
      // Returns at once because this Forward already produces the answer; falling through would
      // forward the request a second time.
      return proxy->Forward(req, out);
    }

    // 5. Sign-out.
    if (req.path == d::kLogoutPath && session) session->Clear();

    // 6. Forward.
    proxy->Forward(req, out);
  };
}

}  // namespace mq::suite
