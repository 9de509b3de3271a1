// The static file server, its prefix wrapper, the caching layer of the static
// route and the asset-version endpoint.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "http/ranges.h"

namespace mq::assets {

namespace {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// ---- HTTP dates ----

std::string http_date(TimePoint t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The three date forms of HTTP/1.1 (IMF-fixdate, RFC 850, asctime).
std::optional<TimePoint> parse_http_date(std::string_view s) {
  std::string text(s);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), fmt, &tm);
    if (end && *end == '\0') return Clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

TimePoint to_seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// ---- entity tags ----

// Reads one entity tag (with an optional "W/") from the front of `s`;
// returns the tag and the rest, or an empty tag when there is none.
std::pair<std::string_view, std::string_view> scan_etag(std::string_view s) {
  s = text::trim(s);
  size_t start = 0;
  if (s.substr(0, 2) == "W/") start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    break;
  }
  return {{}, {}};
}

bool strong_match(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool weak_match(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

enum class Cond { None, True, False };

// Walks an entity-tag list; `match` decides for each tag. "*" matches.
template <class Match>
Cond scan_list(std::string_view header, Match match) {
  if (header.empty()) return Cond::None;
  std::string_view buf = header;
  while (true) {
    buf = text::trim(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return Cond::True;
    auto [tag, rest] = scan_etag(buf);
    if (tag.empty()) break;
    if (match(tag)) return Cond::True;
    buf = rest;
  }
  return Cond::False;
}

bool is_get(const http::Request& req) { return req.method() == "GET"; }  // HEAD arrives as GET

Cond check_if_match(const http::Request& req, const http::Response& res) {
  std::string etag = res.header("ETag");
  return scan_list(req.header("If-Match"), [&](std::string_view t) { return strong_match(t, etag); });
}

Cond check_if_unmodified_since(const http::Request& req, const std::optional<TimePoint>& mod) {
  std::string h = req.header("If-Unmodified-Since");
  if (h.empty() || !mod) return Cond::None;
  auto t = parse_http_date(h);
  if (!t) return Cond::None;
  return to_seconds(*mod) <= *t ? Cond::True : Cond::False;
}

// True = none of the tags matches (the request may go on).
Cond check_if_none_match(const http::Request& req, const http::Response& res) {
  std::string etag = res.header("ETag");
  Cond c = scan_list(req.header("If-None-Match"), [&](std::string_view t) { return weak_match(t, etag); });
  if (c == Cond::None) return c;
  return c == Cond::True ? Cond::False : Cond::True;
}

Cond check_if_modified_since(const http::Request& req, const std::optional<TimePoint>& mod) {
  if (!is_get(req)) return Cond::None;
  std::string h = req.header("If-Modified-Since");
  if (h.empty() || !mod) return Cond::None;
  auto t = parse_http_date(h);
  if (!t) return Cond::None;
  return to_seconds(*mod) <= *t ? Cond::False : Cond::True;
}

Cond check_if_range(const http::Request& req, const http::Response& res, const std::optional<TimePoint>& mod) {
  if (!is_get(req)) return Cond::None;
  std::string h = req.header("If-Range");
  if (h.empty()) return Cond::None;
  auto [tag, rest] = scan_etag(h);
  if (!tag.empty()) return strong_match(tag, res.header("ETag")) ? Cond::True : Cond::False;
  if (!mod) return Cond::False;
  auto t = parse_http_date(h);
  if (!t) return Cond::False;
  return to_seconds(*mod) == *t ? Cond::True : Cond::False;
}

void file_not_modified(http::Response& res) {
  res.remove_header("Content-Type");
  res.remove_header("Content-Length");
  res.remove_header("Content-Encoding");
  if (res.headers().has("ETag")) res.remove_header("Last-Modified");
  res.set_body("");
  res.set_status(304);
}

void precondition_failed(http::Response& res) {
  res.set_body("");
  res.set_status(412);
}

// Answers the request when a precondition decides it; returns true then.
// `range` is cleared when If-Range says the ranges no longer apply.
bool check_preconditions(const http::Request& req, http::Response& res, const std::optional<TimePoint>& mod,
                         std::string& range) {
  Cond c = check_if_match(req, res);
  if (c == Cond::None) c = check_if_unmodified_since(req, mod);
  if (c == Cond::False) {
    precondition_failed(res);
    return true;
  }
  switch (check_if_none_match(req, res)) {
    case Cond::False:
      if (is_get(req)) {
        file_not_modified(res);
      } else {
        precondition_failed(res);
      }
      return true;
    case Cond::None:
      if (check_if_modified_since(req, mod) == Cond::False) {
        file_not_modified(res);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  if (check_if_range(req, res, mod) == Cond::False) range.clear();
  return false;
}

// ---- content ----

constexpr size_t kMaxRanges = 16;

bool looks_binary(std::string_view data) {
  for (unsigned char c : data.substr(0, 512)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return true;
  }
  return false;
}

// Where a file's bytes are served from: bytes in memory (the compiled tree)
// or an open file on disk, sent from the file by the server.
struct Content {
  std::string_view data;              // in memory: the whole file
  std::shared_ptr<const void> owner;  // keeps `data` valid (null: the compiled tree)
  std::shared_ptr<const files::FileReader> file;
  uint64_t size = 0;

  // The first bytes, to tell the type of a file without a known extension.
  std::string start() const {
    if (!file) return std::string(data.substr(0, 512));
    std::string buf(static_cast<size_t>(std::min<uint64_t>(size, 512)), '\0');
    auto n = file->read_at(0, buf.data(), buf.size());
    buf.resize(n ? *n : 0);
    return buf;
  }
};

void serve_content(const http::Request& req, http::Response& res, std::string_view name,
                   const std::optional<TimePoint>& mod, const Content& content) {
  if (mod) res.set_header("Last-Modified", http_date(*mod));
  std::string range = req.header("Range");
  if (check_preconditions(req, res, mod, range)) return;

  std::string ctype = res.header("Content-Type");
  if (!res.headers().has("Content-Type")) {
    ctype = content_type_for(name);
    if (ctype.empty()) {
      std::string start = content.start();
      ctype = looks_binary(start) ? "application/octet-stream" : http::Response::detect_content_type(start);
    }
    res.set_header("Content-Type", ctype);
  }

  const uint64_t size = content.size;
  std::vector<http::ByteRange> ranges;
  switch (http::parse_ranges(range, size, ranges)) {
    case http::RangeError::None:
      break;
    case http::RangeError::NoOverlap:
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      http::writeError(res, 416, "invalid range: failed to overlap");
      return;
    case http::RangeError::Invalid:
      http::writeError(res, 416, "invalid range");
      return;
  }
  // Many ranges, or ranges that add up to more than the file, cost far more
  // to send than the file: the whole file is the answer. Overlapping and
  // touching ranges are merged.
  uint64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  if (total > size || ranges.size() > kMaxRanges) ranges.clear();
  if (ranges.size() > 1) {
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::vector<http::ByteRange> merged{ranges[0]};
    for (size_t i = 1; i < ranges.size(); ++i) {
      auto& last = merged.back();
      if (ranges[i].start <= last.start + last.length) {
        last.length = std::max(last.start + last.length, ranges[i].start + ranges[i].length) - last.start;
      } else {
        merged.push_back(ranges[i]);
      }
    }
    ranges = std::move(merged);
  }

  res.set_header("Accept-Ranges", "bytes");
  std::vector<http::FilePiece> pieces;
  if (ranges.empty()) {
    pieces.push_back({{}, 0, size});
  } else if (ranges.size() == 1) {
    res.set_status(206);
    res.set_header("Content-Range", http::content_range(ranges[0], size));
    pieces.push_back({{}, ranges[0].start, ranges[0].length});
  } else {
    res.set_status(206);
    std::string boundary = crypto::random_hex(16);
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string text = i > 0 ? "\r\n" : "";
      text += "--" + boundary + "\r\n";
      text += "Content-Range: " + http::content_range(ranges[i], size) + "\r\n";
      text += "Content-Type: " + ctype + "\r\n\r\n";
      pieces.push_back({std::move(text), ranges[i].start, ranges[i].length});
    }
    pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
    res.set_header("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  if (content.file) {
    res.file_pieces(content.file, std::move(pieces));
  } else if (pieces.size() == 1) {
    res.set_borrowed_body(content.data.substr(pieces[0].offset, pieces[0].length), content.owner);
  } else {
    std::string body;
    for (const auto& p : pieces) {
      body += p.text;
      body.append(content.data.substr(p.offset, p.length));
    }
    res.set_body(std::move(body));
  }
}

// ---- folders ----

void dir_list(http::Response& res, const Tree& tree, const std::string& dir) {
  auto entries = tree.list(dir);
  if (!entries) {
    http::writeError(res, 500, "Error reading directory");
    return;
  }
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : *entries) {
    std::string name = e.name + (e.is_dir ? "/" : "");
    std::string href = text::path_escape(e.name) + (e.is_dir ? "/" : "");
    if (e.name.find(':') != std::string::npos) href = "./" + href;  // not read as a URL scheme
    body += "<a href=\"" + text::html_escape(href) + "\">" + text::html_escape(name) + "</a>\n";
  }
  body += "</pre>\n";
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_body(std::move(body));
}

// ---- the file server ----

void local_redirect(const http::Request& req, http::Response& res, std::string location) {
  if (!req.raw_query().empty()) location += "?" + req.raw_query();
  res.set_header("Location", location);
  res.set_body("");
  res.set_status(301);
}

void serve_error(http::Response& res, const Error& err) {
  if (err.is(ErrorKind::NotFound) || err.is(ErrorKind::Invalid)) {
    http::notFound(res);
  } else {
    http::writeError(res, 500, "Internal Server Error");
  }
}

// `upath` is the request path as the file server sees it (after any prefix
// was removed).
void serve_path(const Tree& tree, const http::Request& req, http::Response& res, std::string upath) {
  if (upath.empty() || upath[0] != '/') upath.insert(upath.begin(), '/');
  if (upath.find('\0') != std::string::npos) {
    http::writeError(res, 400, "invalid URL path");
    return;
  }
  // Clean the path; a ".." segment is refused rather than resolved.
  std::string rel;
  for (const auto& seg : text::split(upath, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      http::writeError(res, 400, "invalid URL path");
      return;
    }
    if (!rel.empty()) rel += '/';
    rel += seg;
  }
  constexpr std::string_view kIndex = "/index.html";
  if (upath.size() >= kIndex.size() && upath.compare(upath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    local_redirect(req, res, "./");
    return;
  }

  auto info = tree.stat(rel);
  if (!info) return serve_error(res, info.error());
  bool slash = upath.back() == '/';
  if (info->is_dir && !slash) {
    std::string_view base = rel.empty() ? std::string_view() : std::string_view(rel).substr(rel.rfind('/') + 1);
    return local_redirect(req, res, std::string(base) + "/");
  }
  if (!info->is_dir && slash) {
    return local_redirect(req, res, "../" + info->name);
  }

  std::string file = rel;
  if (info->is_dir) {
    std::string index = rel.empty() ? "index.html" : rel + "/index.html";
    auto idx = tree.stat(index);
    if (!idx || idx->is_dir) {
      if (check_if_modified_since(req, info->mod_time) == Cond::False) return file_not_modified(res);
      if (info->mod_time) res.set_header("Last-Modified", http_date(*info->mod_time));
      return dir_list(res, tree, rel);
    }
    file = index;
    info = std::move(idx);
  }
  Content content;
  auto opened = tree.open(file);
  if (!opened) return serve_error(res, opened.error());
  if (*opened) {
    content.file = std::move(*opened);
    content.size = content.file->size();
  } else {
    auto data = tree.read(file);
    if (!data) return serve_error(res, data.error());
    auto keep = std::make_shared<FileData>(std::move(*data));
    content.data = keep->data();
    content.size = content.data.size();
    content.owner = std::move(keep);
  }
  serve_content(req, res, info->name, info->mod_time, content);
}

bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string content_type_for(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = text::to_lower(name.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".wav", "audio/wav"},
      {".wasm", "application/wasm"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return {};
}

http::Handler FileServer(std::shared_ptr<const Tree> tree) {
  return [tree = std::move(tree)](http::Request& req, http::Response& res) { serve_path(*tree, req, res, req.path()); };
}

http::Handler StaticHandler(std::string prefix, std::shared_ptr<const Tree> tree) {
  if (prefix.empty()) return FileServer(std::move(tree));
  return [prefix = std::move(prefix), tree = std::move(tree)](http::Request& req, http::Response& res) {
    const std::string& path = req.path();
    const std::string& raw = req.raw_path();
    if (!has_prefix(path, prefix) || (!raw.empty() && !has_prefix(raw, prefix))) {
      http::notFound(res);
      return;
    }
    serve_path(*tree, req, res, path.substr(prefix.size()));
  };
}

http::Handler StaticHandler(std::string prefix) { return StaticHandler(std::move(prefix), CurrentTree()); }

bool etagMatch(std::string_view header, std::string_view etag) {
  if (text::trim(header) == "*") return true;
  for (const auto& piece : text::split(header, ',')) {
    std::string_view p = text::trim(piece);
    if (p == etag) return true;
    if (p.size() == etag.size() + 2 && p.substr(0, 2) == "W/" && p.substr(2) == etag) return true;
  }
  return false;
}

void notModified(http::Response& res) {
  res.remove_header("Content-Length");
  res.set_body("");
  res.set_status(304);
}

http::Handler cacheStatic(http::Handler next, std::string version) {
  std::string etag = "\"zq-" + version + "\"";
  return [next = std::move(next), etag = std::move(etag)](http::Request& req, http::Response& res) {
    res.set_header("Cache-Control", "public, max-age=86400");
    res.set_header("ETag", etag);
    std::string inm = req.header("If-None-Match");
    if (!inm.empty() && etagMatch(inm, etag)) {
      notModified(res);
      return;
    }
    next(req, res);
  };
}

http::Handler AssetVersionHandler(std::string version) {
  std::string body = json::dump(json::Value{{"version", version}});
  return [body = std::move(body)](http::Request&, http::Response& res) {
    res.set_header("Content-Type", "application/json");
    res.set_header("Cache-Control", "no-store");
    res.set_status(200);
    res.set_body(body);
  };
}

}  // namespace mq::assets
