/*
 * Builds the page handler that answers the check program's requests, using only the request and a
 * folder path. The lambda from CheckPages picks the answer by path: two fixed paths go to
 * generated answers, and the rest is decoded, checked and read from disk. Each answer calls Start
 * once and then Write, and the piecewise loops end as soon as Write returns false. The captured
 * folder is only read, so requests share no changing state.
 */
#include "webview/check_pages.h"

#include <fstream>

#include "core/crypto.h"

namespace mq::webview {

namespace check_pages_detail {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it is kept as it stands: "%41" gives 'A' (4 * 16 + 1 = 65),
// while "%4" and "%zz" pass through unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The extension is matched with regard to case, so "a.PNG" is served as application/octet-stream.
std::string TypeOf(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void Text(PageWriter& out, int status, const std::string& text) {
  out.Start(status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(text.size())}});
  out.Write(text);
}

void Echo(const PageRequest& req, PageWriter& out) {
  json::Value v = json::Value::object();
  v["method"] = req.method;
  v["path"] = req.path;
  v["query"] = req.query;
  json::Value headers = json::Value::object();
  // A repeated header name keeps its last value, since each assignment replaces the one before.
  for (const auto& h : req.headers) headers[h.name] = h.value;
  v["headers"] = std::move(headers);
  v["body"] = req.body;
  v["size"] = req.body.size();
  v["sha256"] = crypto::sha256_hex(req.body);
  std::string text = json::dump(v);
  out.Start(200, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(text.size())}});
  out.Write(text);
}

void Zeros(const PageRequest& req, PageWriter& out) {
  int64_t mib = 1;
  if (auto pos = req.query.find("mib="); pos != std::string::npos) mib = std::atoll(req.query.c_str() + pos + 4);
  // Zero is allowed and gives an empty answer; negative values and those above 4096 fall back to
  // 1.
  if (mib < 0 || mib > 4096) mib = 1;
  const int64_t total = mib * 1024 * 1024;
  out.Start(200, {{"Content-Type", "application/octet-stream"},
                  {"Content-Disposition", "attachment; filename=\"zeros.bin\""},
                  {"Content-Length", std::to_string(total)}});
  std::string piece(64 * 1024, '\0');
  // The total is a whole number of pieces, so the last one needs no trimming: mib=2 is 2097152
  // bytes, or 32 pieces.
  for (int64_t sent = 0; sent < total; sent += static_cast<int64_t>(piece.size())) {
    if (!out.Write(piece)) return;
  }
}

}  // namespace check_pages_detail

PageHandler CheckPages(std::filesystem::path folder) {
  return [folder = std::move(folder)](const PageRequest& req, PageWriter& out) {
    using namespace check_pages_detail;
    if (req.path == "/echo") return Echo(req, out);
    if (req.path == "/download/zeros") return Zeros(req, out);
    std::string rel = PercentDecode(req.path);
    if (rel == "/") rel = "/index.html";
    // An absolute right-hand side would replace the folder in the join below, so the leading "/"
    // is dropped first.
    std::filesystem::path p = std::filesystem::path(rel).relative_path();
    for (const auto& part : p) {
      // Checked after decoding, so "%2e%2e" is caught like "..". A NUL would cut the name short in
      // the system call.
      if (part == ".." || part.string().find('\0') != std::string::npos) return Text(out, 404, "not found");
    }
    std::filesystem::path full = folder / p;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full, ec)) return Text(out, 404, "not found");
    std::ifstream in(full, std::ios::binary);
    if (!in) return Text(out, 404, "not found");
    auto size = std::filesystem::file_size(full, ec);
    out.Start(200, {{"Content-Type", TypeOf(full)}, {"Content-Length", std::to_string(size)}});
    std::string buf(64 * 1024, '\0');
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto n = in.gcount();
      // The last read usually comes up short and sets the fail state, yet its bytes still count;
      // hence the test on gcount.
      if (n <= 0) break;
      if (!out.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    }
  };
}

}  // namespace mq::webview
