// Page adaptation of the suite proxy: every HTML page a suite window loads
// from its target (a hosted instance or the local core) is turned into the
// desktop form on its way back, and the proxy serves the two desktop scripts
// itself (see desktop_scripts.h), so the desktop behaviour always matches the
// running program whatever version the target runs.
//
// The response hook of the suite proxy runs, for every upstream answer, after
// its token-rotation capture:
//   1. RelativizeLocation(headers, target address text)
//   2. the document-redirect rewrite of the proxy
//   3. when IsHTMLAnswer(headers): read the whole body (a read error fails
//      the answer, which the proxy turns into 502), then
//      AdaptHTMLAnswer(headers, body, start route) and send the body it
//      leaves; every other answer streams through untouched.
//
// Threads: every function is pure (the two switcher patterns are compiled
// once, on first use, and only read afterwards) and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/http.h"

namespace mq::suite {

// The inline script that loads the desktop webview runtime (as a module from
// the path the framework serves it under), then the bridge script
// "/static/js/desktop-bridge.js?v=14" and the update banner
// "/static/js/desktop-update.js?v=1", appending three script elements to the
// document head in that order.
std::string_view LoaderScript();

// Where the desktop webview framework serves its runtime.
inline constexpr std::string_view kRuntimeScriptPath = "/_zq/runtime.js";

// The desktop form of a page. An empty page, or one without "<head"
// anywhere, comes back unchanged. Otherwise, in this order:
//  1. the first "var ZQ_DESKTOP = false;" becomes "... = true;"; only when
//     that form is absent, the first "var ZQ_DESKTOP=false;" likewise;
//  2. the same for "window.ZQ_COMPOSE_DESKTOP = false;" / "...=false;";
//  3. stripBlankTargets;
//  4. rewriteSwitcherLaunchers;
//  5. unless the page mentions "desktop-bridge.js", a newline and the loader
//     script right after the first "<head>", else right after the ">" that
//     closes the first "<head " tag, else nowhere;
//  6. stripRegions for "<!-- zq-passkey-start -->"/"<!-- zq-passkey-end -->",
//     then "// zq-passkey-js-start"/"// zq-passkey-js-end";
//  7. when `mirror` is not empty and the page does not mention
//     "X-ZQ-Body-Mirror", a newline and `mirror` right after the first
//     "<head>" (a head tag with attributes does not count).
std::string RewriteHTML(std::string_view page, std::string_view mirror);

// Removes every ` target="_blank"`, then every ` target='_blank'`, then every
// ` target=_blank` (each with the one blank in front of it).
std::string stripBlankTargets(std::string_view page);

// Turns the page shell's app-switcher links (click handler
// "toggleNavSwitcher()") to "/contacts", "/calendar", "/notes", "/chat" and
// "/mailbox/..." into links that launch the sibling app:
//   <a href="/chat" onclick="toggleNavSwitcher();zqSuiteLaunch('chat');return false;" class="...">
// (the mail link gets href "/mailbox" and launches "mail"). The attributes
// before and after the click handler are kept, trimmed, without the old
// click handler and blank targets. Other links are not touched.
std::string rewriteSwitcherLaunchers(std::string_view page);

// Inserts "<script>window.__zqSuiteStartRoute = " + route as a quoted string
// literal + ";</script>\n" right after the first "<head>"; without "<head>"
// the page is unchanged.
std::string injectStartRoute(std::string_view page, std::string_view route);

// Cuts every region from a start marker to the first end marker at or after
// it (markers included), first region first. A start marker without an end
// marker after it ends the cutting and stays, with everything after it.
std::string stripRegions(std::string_view page, std::string_view start, std::string_view end);

// Decompresses a complete gzip stream held in memory; members that follow
// each other are read as one stream. Empty input, trailing bytes that are not
// a gzip member, a truncated stream or a bad checksum are errors.
Result<std::string> gunzip(std::string_view bytes);

// Decimal text of a non-negative integer ("0" for zero).
std::string itoa(uint64_t n);

// Step 1 of the response adaptation: a non-empty "Location" that begins with
// the target's address text loses that prefix, so a redirect into the target
// becomes a path on the proxy.
void RelativizeLocation(http::Headers& headers, std::string_view target);

// True when "Content-Type" begins with "text/html" (exact case): only such
// answers are read whole and adapted.
bool IsHTMLAnswer(const http::Headers& headers);

// Steps 4 to 7 of the response adaptation, for an answer that IsHTMLAnswer
// accepted, with its whole body as received:
//  - "Content-Encoding" exactly "gzip": the body is decompressed; when that
//    fails, "[suite] gzip decode failed: <cause> — passing through" is logged
//    and headers and body stay exactly as received (returns false);
//    otherwise "Content-Encoding" and "Content-Length" are removed; any
//    other encoding but "identity" leaves the answer untouched (false);
//  - RewriteHTML with the page shell's body-mirror script;
//  - injectStartRoute when `start_route` is not empty;
//  - "Content-Length" becomes the new length and "Cache-Control"
//    "no-cache, no-store, must-revalidate".
// Returns true when the body was adapted.
bool AdaptHTMLAnswer(http::Headers& headers, std::string& body, std::string_view start_route);

}  // namespace mq::suite
