#include "httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/text.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace mq::httpclient {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Sink {
  std::string* body = nullptr;
  size_t max = 0;
  // Streaming: the caller's function, the handle (for the status) and
  // whether redirect bodies are dropped.
  const std::function<Result<bool>(int, std::string_view)>* stream = nullptr;
  CURL* handle = nullptr;
  bool following = false;
  bool ended_by_caller = false;
  std::optional<Error> caller_error;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->stream == nullptr) {
    if (sink->body->size() < sink->max) sink->body->append(data, std::min(len, sink->max - sink->body->size()));
    return len;
  }
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (sink->following && is_redirect_status(static_cast<int>(status))) return len;
  auto more = (*sink->stream)(static_cast<int>(status), std::string_view(data, len));
  if (!more) {
    sink->caller_error = more.error();
    return 0;
  }
  if (!*more) {
    sink->ended_by_caller = true;
    return 0;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The connect guard: libcurl asks for every socket it opens; a refused
// address is remembered for the error text.
struct ConnectGuard {
  const std::function<bool(std::string_view)>* allow;
  std::string refused;
};

std::string sockaddr_text(const curl_sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return buf;
  } else if (a->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return buf;
  }
  return "";
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto* guard = static_cast<ConnectGuard*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    std::string ip = sockaddr_text(a);
    if (ip.empty() || !(*guard->allow)(ip)) {
      guard->refused = ip.empty() ? std::string("unknown address") : ip;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(a->family, a->socktype, a->protocol);
}

struct Hop {
  Response response;
  std::string location;  // absolute redirect target, "" when none
};

Result<Hop> do_one(const Request& req, const std::string& method, const std::string& url, const std::string& body,
                   bool send_body, std::chrono::milliseconds timeout, bool want_location) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("http client: cannot create a handle");
  CURL* c = curl.get();
  Hop hop;
  Response& out = hop.response;
  Sink sink;
  sink.body = &out.body;
  sink.max = req.max_body;
  if (req.on_body) {
    sink.stream = &req.on_body;
    sink.handle = c;
    sink.following = want_location;
  }
  curl_slist* raw_headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    if (!send_body && text::equal_fold(k, "Content-Type")) continue;
    raw_headers = curl_slist_append(raw_headers, (k + ": " + v).c_str());
  }
  // Without this libcurl would add "Expect: 100-continue" to larger bodies.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers(raw_headers);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.direct) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
    // The file replaces the system roots: without clearing the built-in CA
    // folder libcurl would also read every file in it on each call.
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, req.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (method == "GET" && !send_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (send_body && (method == "POST" || !body.empty())) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (req.on_body) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
  if (req.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &req.stop);
  }
  ConnectGuard guard{&req.allow_connect, {}};
  if (req.allow_connect) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &guard);
    // A reused connection would skip the guard.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  if (sink.caller_error) return fail(*sink.caller_error);
  if (rc == CURLE_WRITE_ERROR && sink.ended_by_caller) rc = CURLE_OK;
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.stop.stop_requested())
    return fail(method + " " + url + ": cancelled", ErrorKind::Unavailable);
  if (rc != CURLE_OK) {
    if (!guard.refused.empty())
      return fail(method + " " + url + ": connection to blocked address " + guard.refused + " refused",
                  ErrorKind::Unavailable);
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail(method + " " + url + ": " + why,
                rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  long version = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  out.status = static_cast<int>(status);
  out.http_major = version == CURL_HTTP_VERSION_2_0 ? 2 : (version == CURL_HTTP_VERSION_3 ? 3 : 1);
  if (req.http2 && out.http_major != 2) return fail(method + " " + url + ": server did not speak HTTP/2");
  if (want_location) {
    // libcurl resolves the Location against the current address even with
    // its own following off.
    char* target = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) hop.location = target;
  }
  return hop;
}

// The scheme of an absolute address, lower-cased ("" when none).
std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  return text::to_lower(url.substr(0, colon));
}

}  // namespace

Result<Response> Do(const Request& req) {
  if (!req.redirect_check) {
    auto hop = do_one(req, req.method, req.url, req.body, true, req.timeout, false);
    if (!hop) return fail(hop.error());
    return std::move(hop->response);
  }
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + req.timeout;
  std::string method = req.method;
  std::string url = req.url;
  bool send_body = true;
  int redirects = 0;
  for (;;) {
    if (req.stop.stop_requested()) return fail(method + " " + url + ": cancelled", ErrorKind::Unavailable);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return fail(method + " " + url + ": time-out of the whole exchange", ErrorKind::Timeout);
    auto hop = do_one(req, method, url, req.body, send_body, left, true);
    if (!hop) return fail(hop.error());
    if (!is_redirect_status(hop->response.status) || hop->location.empty()) return std::move(hop->response);
    if (req.max_redirects >= 0 && redirects >= req.max_redirects)
      return fail(method + " " + req.url + ": stopped after " + std::to_string(redirects) + " redirects");
    ++redirects;
    if (req.refuse_downgrade && scheme_of(url) == "https" && scheme_of(hop->location) != "https")
      return fail(method + " " + url + ": redirect from https to " + scheme_of(hop->location) + " refused");
    if (auto ok = req.redirect_check(hop->location); !ok) return fail(ok.error());
    if (hop->response.status <= 303) {
      method = "GET";
      send_body = false;
    }
    url = std::move(hop->location);
  }
}

}  // namespace mq::httpclient
