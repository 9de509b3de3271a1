// The spreadsheet component's bundle under /zudirazav/ and its standalone
// smoke-test page /zudirazav-test.
//
// The bundle (a start page, a script, a WebAssembly module, an icon and a
// harness page) is served from the folder web/static/vendor/zudirazav of the
// working folder when it exists there (looked up at each request), else from
// the copy among the compiled assets. Only .html, .js, .wasm and .ico files
// are served; the whole file every time (no ranges, no 304), sent without a
// copy (the compiled bytes lent, or the open file).
//
// The object is stateless and shared by every request.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace mq::files {

// The content security policy sent with every bundle file.
inline constexpr const char* kZudirazavCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self' data: blob:; font-src 'self' data:; object-src 'none'; "
    "base-uri 'self'; frame-ancestors 'self'";

// The bundle path of a request path below /zudirazav/: "index.html" for an
// empty rest or a folder, dot segments resolved as in a rooted path (they
// never leave the bundle), no leading '/'.
std::string zudirazavBundlePath(std::string_view request_path);

// The ETag of every bundle answer: the asset version in double quotes,
// computed once per process.
const std::string& bundleETag();

struct ZudirazavHandler {
  // /zudirazav/...: the bundle file with Content-Type by extension, ETag,
  // Cache-Control ("no-cache, must-revalidate" for the top index.html,
  // "public, max-age=604800, immutable" for the rest), the bundle's
  // Content-Security-Policy and Content-Length; no X-Frame-Options (the
  // suite's own pages frame it). Anything else is 404 "404 page not found".
  void Assets(http::Request& req, http::Response& res);
  // /zudirazav-test: the smoke-test page ("no-store"), framing the start
  // page with the effective account as author.
  void TestPage(http::Request& req, http::Response& res);
};

}  // namespace mq::files
