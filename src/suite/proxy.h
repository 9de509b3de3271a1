// The reverse-proxy core of the desktop windows: it forwards one page
// request of the desktop layer to an upstream HTTP server over libcurl and
// streams the answer back through the layer's PageWriter.
//
// What it does to every exchange:
//   - The request goes to the upstream's scheme and host with the request's
//     own path and query. Method, headers (Host included, as the page sent
//     it) and body pass unchanged, except the hop-by-hop headers
//     (Connection and the headers it names, Keep-Alive, Proxy-Connection,
//     Proxy-Authenticate, Proxy-Authorization, TE, Trailer,
//     Transfer-Encoding, Upgrade), which are dropped; Content-Length is
//     recomputed from the body.
//   - Redirects are never followed, there is no overall time-out (a long
//     download or event stream runs as long as both sides want), proxies
//     named in the environment are not used, and content encodings pass
//     through undecoded.
//   - The answer's hop-by-hop headers are dropped the same way; the body is
//     streamed to the writer piece by piece as it arrives, so a large
//     download holds at most a few socket buffers in memory. When the page
//     stops reading, the upstream exchange is cut.
//   - When the upstream cannot be reached (refused, unknown host, TLS
//     failure before the answer), or the response hook returns an error,
//     the page gets 502 with an empty body and the proxy logs
//     "<tag> proxy error: <method> <path>: <cause>".
//
// The response hook (Options::on_response) sees every answer after its
// status and headers arrived and before anything is written to the page:
//
//   ReverseProxy proxy(upstream, {.on_response = [](UpstreamResponse& r) -> Status {
//     if (r.status != 200 || !r.headers.get("Content-Type").starts_with("text/html")) return ok();
//     auto html = r.ReadBody(8 << 20);      // the rest of the upstream body
//     if (!html) return ok();               // keep the answer as it is
//     r.SetBody(Rewrite(*html));            // replaces body and Content-Length
//     return ok();
//   }});
//   proxy.Forward(request, writer);
//
// The hook may change status, status text and headers in place, read the
// body (ReadBody: all of it up to a limit, or ReadPiece: the next piece) and
// replace it (SetBody). What ReadBody read is still sent, ahead of the
// unread rest, unless the hook replaces the body; pieces taken with
// ReadPiece are the hook's (replace the body after taking any).
//
// Thread-safety: Forward may run on many threads at once; each exchange has
// a handle of its own (idle handles are kept for reuse, so connections to
// the upstream are kept alive between requests).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "webview/app.h"

namespace mq::suite::proxy {

// An ordered header list with case-insensitive lookup (several values of
// one name, such as Set-Cookie, stay separate entries in their order).
class HeaderList {
 public:
  HeaderList() = default;
  explicit HeaderList(std::vector<webview::Header> list) : list_(std::move(list)) {}

  // First value of `name`, "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every value of `name` by one (appended when absent).
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<webview::Header>& list() const { return list_; }
  std::vector<webview::Header>& list() { return list_; }

 private:
  std::vector<webview::Header> list_;
};

// True for the hop-by-hop header names (ASCII case ignored).
bool IsHopByHop(std::string_view name);

// "<code> <reason>"; the standard reason phrase when `reason` is empty
// (and the bare code when the code has none).
std::string StatusLine(int status, std::string_view reason);

// One upstream exchange in progress: the request was sent and the status
// and headers have arrived; the body is read on demand. Used by one thread
// at a time.
class Exchange {
 public:
  struct Impl;
  explicit Exchange(std::unique_ptr<Impl> impl);
  ~Exchange();  // cuts an exchange that was not read to its end
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;

  int status() const;
  // "<code> <reason>" as the upstream sent it (see StatusLine).
  const std::string& status_text() const;
  // The answer's headers as received, hop-by-hop ones included.
  const HeaderList& headers() const;

  // The next piece of the body (at most a few socket buffers); "" at the
  // end. Errors: the transfer failed on the way.
  Result<std::string> Read();
  // The rest of the body up to `max` bytes; with `max` reached, the rest is
  // left unread (call Cut or destroy the exchange). Errors as Read.
  Result<std::string> ReadUpTo(size_t max);
  // Whether the body was read to its end.
  bool done() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// One outgoing request of the lower-level call.
struct CallRequest {
  std::string method = "GET";
  std::string url;
  std::vector<webview::Header> headers;  // sent as given (see the note on libcurl defaults)
  std::string body;                      // sent when not empty or the method is POST/PUT/PATCH
  // A streamed body instead of `body` (for POST and the other body
  // methods): called to fill `buf` with up to its size; answers the bytes
  // written, 0 at the end, or an error that ends the exchange.
  std::function<Result<size_t>(std::span<char> buf)> body_reader;
  int64_t body_size = -1;  // of the streamed body; -1: unknown (sent chunked)
  // A stop request ends the exchange soon with an error.
  std::stop_token stop;
  // Overall limit of the exchange, reading the body included; 0: none.
  std::chrono::milliseconds timeout{0};
  // Connect time limit; 0: libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
};

// Sends `req` and waits for status and headers. libcurl adds no headers of
// its own (no Accept, no Expect); Content-Length comes from the body. TLS is
// verified (system roots, or SSL_CERT_FILE when set). The exchange's
// handle is kept until the Exchange goes away. Errors: the upstream
// cannot be reached or answered no status (libcurl's message, with the
// method and address in front).
Result<Exchange> Call(const CallRequest& req);

// The answer as the response hook sees it.
class UpstreamResponse {
 public:
  UpstreamResponse(const webview::PageRequest& request, Exchange& exchange);

  const webview::PageRequest& request;  // the request as it was forwarded
  int status = 0;
  std::string status_text;  // "302 Found"
  HeaderList headers;       // hop-by-hop headers already dropped

  // The rest of the upstream body (limit: `max` bytes; beyond it an error
  // "body larger than <max> bytes" and the rest is left unread). The bytes
  // read stay queued for the page until SetBody replaces them.
  Result<std::string> ReadBody(size_t max = SIZE_MAX);
  // The next piece of the upstream body; "" at its end.
  Result<std::string> ReadPiece();
  // Replaces the body; the upstream's rest is read to its end and dropped
  // (errors ignored). Sets Content-Length to the new size.
  void SetBody(std::string body);

  const std::optional<std::string>& replaced_body() const { return replaced_; }
  // Bytes ReadBody read that go to the page before the unread rest.
  const std::string& read_ahead() const { return read_ahead_; }
  Exchange& exchange() { return exchange_; }

 private:
  Exchange& exchange_;
  std::optional<std::string> replaced_;
  std::string read_ahead_;
};

using ResponseHook = std::function<Status(UpstreamResponse&)>;

struct Options {
  ResponseHook on_response;  // may be empty
  std::string log_tag = "[desktop]";
};

class ReverseProxy {
 public:
  // `upstream`: scheme, host and port ("http://127.0.0.1:8080"); a path
  // or trailing "/" in it is ignored.
  ReverseProxy(std::string upstream, Options options = {});

  // Forwards `req` and writes the answer (see the top of this file).
  void Forward(const webview::PageRequest& req, webview::PageWriter& out) const;

  const std::string& upstream() const { return upstream_; }

 private:
  std::string upstream_;
  Options options_;
};

}  // namespace mq::suite::proxy
