/*
 * Takes a page the target sent and leaves its desktop form with matching headers, by plain text
 * search and two patterns rather than an HTML parser. AdaptHTMLAnswer drives it: decompress if
 * needed, RewriteHTML, then injectStartRoute. The order of steps shows in the page, because each
 * insertion goes right after the head tag and so lands in front of the earlier ones: start route
 * first, then the mirror script, then the loader. No state is kept between calls except the
 * compiled patterns.
 */
#include "suite/html_adapt.h"

#include <re2/re2.h>
#include <zlib.h>

#include <array>

#include "core/log.h"
#include "core/text.h"
#include "pages/pages.h"

namespace mq::suite {

namespace html_adapt_detail {

// Holds the text "desktop-bridge.js" that RewriteHTML looks for, so a page that already has the
// loader does not get it twice.
constexpr std::string_view kLoaderScript =
    "<script>(function(){"
    "var h=document.head||document.getElementsByTagName('head')[0];"
    "if(!h)return;"
    "function add(src,mod){var s=document.createElement('script');if(mod)s.type='module';s.src=src;h.appendChild(s);}"
    "add('/_zq/runtime.js',true);"
    "add('/static/js/desktop-bridge.js?v=14',false);"
    "add('/static/js/desktop-update.js?v=1',false);"
    "})();</script>";

// Must stay the same text as the handler in both patterns below, since kept_piece removes it
// literally.
constexpr std::string_view kSwitchHandler = R"h(onclick="toggleNavSwitcher()")h";

// The app-switcher patterns, compiled once.
const RE2& app_link_pattern() {
  // Groups: 1 the app, 2 the attributes between href and onclick, 3 the rest of the tag. "[^>]"
  // keeps a match inside one tag. The handler must be the whole onclick value, so a link already
  // rewritten, whose onclick goes on with ";zqSuiteLaunch", does not match again.
  static const RE2 re(R"re(<a\s+href="/(contacts|calendar|notes|chat)"([^>]*?)onclick="toggleNavSwitcher\(\)"([^>]*)>)re");
  return re;
}
const RE2& mail_link_pattern() {
  static const RE2 re(R"re(<a\s+href="/mailbox/[^"]*"([^>]*?)onclick="toggleNavSwitcher\(\)"([^>]*)>)re");
  return re;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty search text would match at the same place forever.
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos).append(to);
  }
  // Each match moves pos past zero, so zero here means nothing was found and the text can stay as
  // it is.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Replaces the first `from` and reports whether there was one.
bool replace_first(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at == std::string::npos) return false;
  s.replace(at, from.size(), to);
  return true;
}

// One kept attribute piece of a switcher link, with a blank in front, or "".
std::string kept_piece(std::string_view raw) {
  // Trimming takes the blank in front of a leading target attribute, so two forms are removed
  // below: 'target="_blank" class="x"' is caught by the one with the blank behind it and gives '
  // class="x"'.
  std::string piece(text::trim(raw));
  replace_all(piece, kSwitchHandler, "");
  replace_all(piece, R"( target="_blank")", "");
  replace_all(piece, R"(target="_blank" )", "");
  if (piece.empty()) return piece;
  return " " + piece;
}

// Every match of `re` (groups: [app,] before, after) replaced by the opening
// tag `make` builds; the search goes on after each match.
template <size_t N, class Make>
std::string replace_links(std::string_view page, const RE2& re, Make make) {
  // N counts the whole match plus the groups, 4 for apps and 3 for mail. The pieces point into the
  // page, so they are valid only while it lives.
  std::array<re2::StringPiece, N> g{};
  re2::StringPiece input(page.data(), page.size());
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  bool any = false;
  while (pos <= page.size() && re.Match(input, pos, page.size(), RE2::UNANCHORED, g.data(), N)) {
    size_t start = static_cast<size_t>(g[0].data() - page.data());
    size_t end = start + g[0].size();
    out.append(page.substr(copied, start - copied));
    out.append(make(g));
    copied = end;
    any = true;
    // An empty match steps on by one, or the loop would find it again without end.
    pos = end > start ? end : end + 1;
  }
  if (!any) return std::string(page);
  out.append(page.substr(copied));
  return out;
}

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

}  // namespace html_adapt_detail

std::string_view LoaderScript() { return html_adapt_detail::kLoaderScript; }

std::string stripBlankTargets(std::string_view page) {
  std::string out(page);
  html_adapt_detail::replace_all(out, R"( target="_blank")", "");
  html_adapt_detail::replace_all(out, R"( target='_blank')", "");
  html_adapt_detail::replace_all(out, " target=_blank", "");
  return out;
}

std::string rewriteSwitcherLaunchers(std::string_view page) {
  using namespace html_adapt_detail;
  // For example, '<a href="/chat" class="nav" onclick="toggleNavSwitcher()" title="Chat">' gives
  // the pieces "chat", ' class="nav" ' and ' title="Chat"'; the new tag has the launching onclick
  // right after href, then class and title. "return false" keeps the browser from following the
  // link as well.
  std::string apps = replace_links<4>(page, app_link_pattern(), [](const auto& g) {
    std::string app(sv(g[1]));
    return "<a href=\"/" + app + "\" onclick=\"toggleNavSwitcher();zqSuiteLaunch('" + app +
           "');return false;\"" + kept_piece(sv(g[2])) + kept_piece(sv(g[3])) + ">";
  });
  return replace_links<3>(apps, mail_link_pattern(), [](const auto& g) {
    return "<a href=\"/mailbox\" onclick=\"toggleNavSwitcher();zqSuiteLaunch('mail');return false;\"" +
           kept_piece(sv(g[1])) + kept_piece(sv(g[2])) + ">";
  });
}

std::string injectStartRoute(std::string_view page, std::string_view route) {
  std::string out(page);
  size_t head = out.find("<head>");
  if (head == std::string::npos) return out;
  out.insert(head + 6, "<script>window.__zqSuiteStartRoute = " + text::quote(route) + ";</script>\n");
  return out;
}

std::string stripRegions(std::string_view page, std::string_view start, std::string_view end) {
  std::string out(page);
  // With two empty markers the loop would erase nothing and never finish.
  if (start.empty() || end.empty()) return out;
  for (;;) {
    // Searching from the beginning again is fine: each round removes at least a start marker, so
    // the text shrinks. With markers S and E, "aSxEbSy" becomes "abSy".
    size_t s = out.find(start);
    if (s == std::string::npos) break;
    size_t e = out.find(end, s);
    if (e == std::string::npos) break;
    out.erase(s, e + end.size() - s);
  }
  return out;
}

std::string RewriteHTML(std::string_view page, std::string_view mirror) {
  using namespace html_adapt_detail;
  if (page.empty() || page.find("<head") == std::string_view::npos) return std::string(page);
  std::string out(page);

  // The result tells whether the spaced form was there; the compact form is tried only if not.
  if (!replace_first(out, "var ZQ_DESKTOP = false;", "var ZQ_DESKTOP = true;")) {
    replace_first(out, "var ZQ_DESKTOP=false;", "var ZQ_DESKTOP=true;");
  }
  if (!replace_first(out, "window.ZQ_COMPOSE_DESKTOP = false;", "window.ZQ_COMPOSE_DESKTOP = true;")) {
    replace_first(out, "window.ZQ_COMPOSE_DESKTOP=false;", "window.ZQ_COMPOSE_DESKTOP=true;");
  }

  out = stripBlankTargets(out);
  out = rewriteSwitcherLaunchers(out);

  if (out.find("desktop-bridge.js") == std::string::npos) {
    std::string loader = "\n" + std::string(kLoaderScript);
    if (size_t head = out.find("<head>"); head != std::string::npos) {
      out.insert(head + 6, loader);
    } else if (size_t tag = out.find("<head "); tag != std::string::npos) {
      if (size_t close = out.find('>', tag); close != std::string::npos) out.insert(close + 1, loader);
    }
  }

  out = stripRegions(out, "<!-- zq-passkey-start -->", "<!-- zq-passkey-end -->");
  out = stripRegions(out, "// zq-passkey-js-start", "// zq-passkey-js-end");

  // Placed ahead of the loader, so this inline script runs before the loader adds its elements.
  if (!mirror.empty() && out.find("X-ZQ-Body-Mirror") == std::string::npos) {
    if (size_t head = out.find("<head>"); head != std::string::npos) {
      out.insert(head + 6, "\n" + std::string(mirror));
    }
  }
  return out;
}

Result<std::string> gunzip(std::string_view bytes) {
  z_stream zs{};
  // 16 + window bits: gzip framing only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot start the decoder");
  // Frees the decoder on every return below.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};

  if (bytes.empty()) return fail("gzip: unexpected EOF");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before the result is checked, because the call that ends the stream can also
    // deliver bytes.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Input left over after a member must be another one; the reset keeps the input position,
      // and bytes that are no gzip header then fail in the next inflate.
      if (zs.avail_in == 0) return out;
      // Another member follows: read it as part of the same stream.
      if (inflateReset(&zs) != Z_OK) return fail("gzip: cannot restart the decoder");
      continue;
    }
    if (rc == Z_OK) continue;
    // No progress and no input left means the stream was cut off before its end.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return fail("gzip: unexpected EOF");
    if (rc == Z_BUF_ERROR) continue;
    std::string why = zs.msg ? zs.msg : "invalid data";
    return fail("gzip: " + why);
  }
}

std::string itoa(uint64_t n) { return std::to_string(n); }

void RelativizeLocation(http::Headers& headers, std::string_view target) {
  if (target.empty()) return;
  std::string loc = headers.get("Location");
  if (loc.empty() || !loc.starts_with(target)) return;
  headers.set("Location", std::string_view(loc).substr(target.size()));
}

bool IsHTMLAnswer(const http::Headers& headers) { return headers.get("Content-Type").starts_with("text/html"); }

bool AdaptHTMLAnswer(http::Headers& headers, std::string& body, std::string_view start_route) {
  const std::string encoding = headers.get("Content-Encoding");
  // Bytes in an encoding we cannot read are never rewritten: an insertion
  // would corrupt them.
  if (!encoding.empty() && encoding != "gzip" && encoding != "identity") return false;
  if (encoding == "gzip") {
    auto plain = gunzip(body);
    if (!plain) {
      log::printf("[suite] gzip decode failed: {} — passing through", plain.error().message());
      return false;
    }
    // Replaced only after decoding succeeded, so a failure leaves the received bytes intact. The
    // encoding header must go with it, or the webview would try to decompress plain text.
    body = std::move(*plain);
    headers.remove("Content-Encoding");
    headers.remove("Content-Length");
  }
  body = RewriteHTML(body, pages::BodyMirrorScript());
  if (!start_route.empty()) body = injectStartRoute(body, start_route);
  // Set after the last insertion, as every step above can change the size.
  headers.set("Content-Length", itoa(body.size()));
  headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
  return true;
}

}  // namespace mq::suite
