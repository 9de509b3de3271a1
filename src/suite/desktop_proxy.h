// The standalone desktop's page proxy and its remembered sign-in.
//
// Every page request of the standalone desktop's windows goes through the
// handler made by New, which forwards it to the in-process server on
// loopback. On the way it marks the request as the desktop's
// ("X-ZQ-App: desktop"), signs it in with the session token kept in the data
// folder ("session.json"), rebuilds small POST bodies the page sent in the
// "X-ZQ-Body-Mirror" header, serves the sign-in page at "/" while nobody is
// signed in, captures the session tokens the server hands out and turns
// redirects of page navigations into small script pages (the window then
// changes its address itself).
//
// Threads: the handler and every DesktopSession call may run on many
// threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "suite/proxy.h"
#include "webview/app.h"

namespace mq::suite {

// The desktop's remembered sign-in: the server's "authToken" cookie value,
// kept in a file as {"token":"…"} (compact, no newline, mode 0600).
// File errors never surface: the session holds what it holds in memory.
class DesktopSession {
 public:
  DesktopSession(std::filesystem::path path, std::string token);

  // The token, or "".
  std::string Token() const;
  // A token different from the held one is held and the file rewritten
  // (under the lock, so writes never interleave); an equal one writes
  // nothing. A failed write is ignored.
  void Set(const std::string& token);
  // Empties the token and deletes the file (errors ignored).
  void Clear();

  const std::filesystem::path& path() const { return path_; }

 private:
  mutable std::mutex mu_;
  std::filesystem::path path_;
  std::string token_;
};

// The session of "session.json" in `dataDir`, read once. A missing,
// unreadable or malformed file, or an empty "token", gives an empty session.
// Never fails.
std::shared_ptr<DesktopSession> NewSession(const std::filesystem::path& dataDir);

// The standalone desktop's page handler. `upstream` is the in-process
// server ("http://127.0.0.1:<port>"); `session` may be null (no sign-in is
// kept). For every request, in this order:
//   1. "X-ZQ-App: desktop" replaces any value.
//   2. A request without a non-empty "authToken" cookie gets the session's
//      token as that cookie (an empty "authToken" of the page is dropped).
//   3. A non-empty "X-ZQ-Body-Mirror" on a request without a body is
//      percent-decoded ("+" stays "+") into the body, with Content-Length
//      and "Content-Type: application/json" (logged "[desktop] body mirror
//      used: ..."); a bad encoding leaves the body empty. The header never
//      reaches the server. Without it, an empty body on a method other than
//      GET, HEAD and DELETE (and not the logout) logs a warning.
//   4. "/" without a session cookie and without "HX-Request" is answered
//      with the page at "/login" (the window keeps the address "/").
//   5. "/api/auth/logout" clears the session, then goes on.
//   6. The request is forwarded (see proxy.h) and every answer passes
//      rewriteRedirect. An unreachable server answers 502 with no body.
webview::PageHandler New(std::string upstream, std::shared_ptr<DesktopSession> session);

// The response hook of New. Session capture (when `session` is not null):
// each "authToken" Set-Cookie, in order, clears the session (Max-Age
// negative, or 0 with an empty value) or sets it (non-empty value); the
// headers pass unchanged. Script redirect: a 3xx with a Location, answering
// a GET that is no htmx request ("HX-Request"), whose Accept does not hold
// "application/json" and whose Sec-Fetch-Mode does not hold "cors", becomes
// 200 "200 OK", "Cache-Control: no-store", an HTML page that calls
// window.location.replace with the location (double quotes as "%22", "<"
// written "\u003c" inside the string), Location removed, other headers
// (Set-Cookie too) kept. Never fails.
Status rewriteRedirect(proxy::UpstreamResponse& r, DesktopSession* session);

// The HTML of the script redirect page for `location`.
std::string redirectPage(std::string_view location);
// The location as the redirect pages' script receives it: each `"` written
// "%22", then a JavaScript string literal (text::quote) in which "<" is
// written "\u003c", so that nothing in it can close the script element.
std::string redirectScriptLiteral(std::string_view location);

struct SetCookie {
  std::string name;
  std::string value;
  int64_t max_age = 0;  // 0 when missing or malformed
};

// The cookies of the "Set-Cookie" headers, in order: name and value of the
// first ";"-piece split at its first "=" and trimmed (a piece without "="
// skips the header), Max-Age (any case) when it is an optional "-" and
// digits.
std::vector<SetCookie> readSetCookies(const proxy::HeaderList& headers);

// Decimal text.
std::string itoa(int64_t n);

}  // namespace mq::suite
