/*
 * Holds one long HTTP event stream open with libcurl, hands its events to a callback and
 * reconnects with growing pauses until stopped. Run loops over streamOnce, which builds the
 * request and then blocks while libcurl calls on_header, on_body and on_progress. The first two
 * share one Transfer, whose flags tell streamOnce afterwards why the transfer ended; on_progress
 * looks at the stop token alone. Body bytes pass through EventStreamParser, which turns lines into
 * events. The payload functions at the end are separate from the client and work on an event's
 * data alone.
 */
#include "suite/sse_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "suite/app_marker.h"

namespace mq::suite {

namespace sse_client_detail {

constexpr std::chrono::milliseconds kFirstDelay{1000};
constexpr std::chrono::milliseconds kMaxDelay{30000};
// The pause between two looks at the token source after a 401; other failures use Run's growing
// delay.
constexpr std::chrono::milliseconds kSessionPoll{15000};

// libcurl needs its global setup before a handle is made. call_once also makes a second thread
// wait until the first has finished it.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer saw; filled by libcurl's callbacks on the calling
// thread.
struct Transfer {
  // The pointers are borrowed: they point at streamOnce's argument, locals and members, which
  // outlive the transfer.
  const EventCallback* cb = nullptr;
  const std::string* base = nullptr;
  const std::stop_token* stop = nullptr;
  // A fresh parser for each transfer, so a line or event cut off by a lost connection cannot run
  // into the next stream.
  EventStreamParser parser;
  std::string status_line;  // of the final answer, without its line end
  // Stays 0 until a status line with a three-digit code was read.
  int status = 0;
  bool streaming = false;   // a 200 answer's head is complete
  bool cut = false;         // we ended the transfer ourselves (not 200)
  std::optional<Error> stream_error;  // the parser refused the body

  explicit Transfer(size_t max_line) : parser(max_line) {}
};

// libcurl hands over one whole header line per call. Returning anything but its length makes
// libcurl end the transfer with a write error.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line starts a new head, so after "100 Continue" and then "200 OK" the values of
  // the second remain.
  if (line.starts_with("HTTP/")) {
    t->status_line = std::string(line);
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // In "HTTP/1.1 404 Not Found" the first space is at 8, so the code is the three characters
      // from 9, "404". The digit check keeps std::stoi from throwing; a shorter or odd code leaves
      // the status at 0.
      auto code = line.substr(sp + 1, 3);
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        t->status = std::stoi(std::string(code));
    }
    return len;
  }
  // Ordinary header fields are passed over; the blank line after them is what decides.
  if (!line.empty()) return len;
  // The end of a head: interim answers (1xx) are followed by another.
  if (t->status >= 100 && t->status < 200) return len;
  // Refusing here ends the transfer before an error page is read. The cut flag lets streamOnce
  // tell this from a real transport failure.
  if (t->status != 200) {
    t->cut = true;
    return 0;
  }
  t->streaming = true;
  log::printf("[suite-sse] connected to {}", *t->base);
  (*t->cb)("connected", "");
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->streaming) {
    t->cut = true;
    return 0;
  }
  // The callback runs inside this call, so a slow one holds up reading from the socket.
  if (auto st = t->parser.Feed(std::string_view(data, len), *t->cb); !st) {
    // libcurl would report just a write error, so the parser's own message is kept for streamOnce.
    t->stream_error = st.error();
    return 0;
  }
  return len;
}

// Called by libcurl at least once a second while a transfer waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl abort the transfer, which is how Stop ends a stream that sends
  // nothing.
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The status text as the answer gave it: "404 Not Found".
std::string status_of(const Transfer& t) {
  auto sp = t.status_line.find(' ');
  if (sp == std::string::npos) return std::to_string(t.status);
  return t.status_line.substr(sp + 1);
}

}  // namespace sse_client_detail

namespace scd = sse_client_detail;

// Pieces may split a line anywhere: "data: a\nda" delivers the line "data: a" and keeps "da", and
// a following "ta: b\n" completes "data: b".
Status EventStreamParser::Feed(std::string_view bytes, const EventCallback& cb) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before appending, so partial_ stays within the limit. With a limit of 10, 6 kept
      // bytes and 5 new ones make 11 and fail, while exactly 10 pass.
      if (partial_.size() + bytes.size() > max_line_)
        return fail("event stream line longer than " + std::to_string(max_line_) + " bytes");
      partial_.append(bytes);
      return ok();
    }
    if (partial_.size() + nl > max_line_)
      return fail("event stream line longer than " + std::to_string(max_line_) + " bytes");
    if (partial_.empty()) {
      // A line lying whole within the piece is read in place, without a copy.
      Line(bytes.substr(0, nl), cb);
    } else {
      partial_.append(bytes.substr(0, nl));
      // The kept bytes are moved out and partial_ is emptied before the callback can run; clear is
      // needed because a moved-from string has no promised content.
      std::string line = std::move(partial_);
      partial_.clear();
      Line(line, cb);
    }
    bytes.remove_prefix(nl + 1);
  }
  return ok();
}

// type_ and data_ collect across calls until a blank line delivers them. An event whose blank line
// did not arrive before the stream ended is dropped with the parser.
void EventStreamParser::Line(std::string_view line, const EventCallback& cb) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("event:")) {
    type_ = std::string(text::trim(line.substr(6)));
  } else if (line.starts_with("data:")) {
    auto rest = line.substr(5);
    // Further blanks belong to the data: "data:  x" gives " x".
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    data_ = std::string(rest);
  } else if (line.empty()) {
    if (!type_.empty() || !data_.empty()) cb(type_, std::string(data_));
    // Both are reset so the next event does not inherit this one's type or data.
    type_.clear();
    data_.clear();
  }
}

SSEClient::SSEClient(std::string base_url, TokenSource token, std::string core_token, SSEClientOptions options)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      core_token_(std::move(core_token)),
      options_(std::move(options)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // From here on the sleeper is set, so the waits use it without a null check.
  if (!options_.sleeper) options_.sleeper = real_sleeper();
}

SSEClient::~SSEClient() = default;

void SSEClient::Stop() { stop_.request_stop(); }

void SSEClient::Run(const EventCallback& cb) {
  auto delay = scd::kFirstDelay;
  const auto stop = stop_.get_token();
  for (;;) {
    auto st = streamOnce(cb);
    // Checked before logging, so an ordinary Stop is not reported as a stream error.
    if (stop.stop_requested()) return;
    if (!st)
      log::printf("[suite-sse] stream error: {} — reconnecting in {}", st.error().message(), format_duration(delay));
    if (!options_.sleeper->sleep_for(delay, stop) || stop.stop_requested()) return;
    // 16 s would double to 32 s and is cut to 30 s, where the delay then stays.
    delay = std::min(delay * 2, scd::kMaxDelay);
  }
}

Status SSEClient::streamOnce(const EventCallback& cb) {
  const auto stop = stop_.get_token();
  if (stop.stop_requested()) return ok();
  scd::curl_init_once();
  std::unique_ptr<CURL, scd::EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("event stream: cannot create a transfer");
  CURL* c = curl.get();
  const std::string url = base_url_ + "/api/events?mailbox=inbox";

  curl_slist* raw = nullptr;
  std::string cookie;
  if (token_) {
    // Asked for at every connection, so a token from a new sign-in is used at the next reconnect.
    if (std::string token = token_(); !token.empty()) {
      cookie = "Cookie: authToken=" + token;
      raw = curl_slist_append(raw, cookie.c_str());
    }
  }
  raw = curl_slist_append(raw, "Accept: text/event-stream");
  // The parser reads the body bytes as they come and cannot unpack a compressed stream.
  raw = curl_slist_append(raw, "Accept-Encoding: identity");
  // curl_slist_append copies the text, so a temporary string is enough.
  raw = curl_slist_append(raw, SuiteMarkerLine().c_str());
  std::string core_header;
  if (!core_token_.empty()) {
    core_header = "X-Core-Token: " + core_token_;
    raw = curl_slist_append(raw, core_header.c_str());
  }
  // libcurl keeps just the pointer to this list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, scd::ListDeleter> headers(raw);

  scd::Transfer t(options_.max_line);
  t.cb = &cb;
  t.base = &base_url_;
  t.stop = &stop;

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals, which would affect the other threads of the process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed: a 302 counts as a non-200 head and ends in "unexpected status".
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 status lines carry a reason text, which status_of puts in the error; HTTP/2 has none.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // The stream is long-lived: no limit on the whole transfer.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // Verified as every outside call is: system roots, or SSL_CERT_FILE alone.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    // Without this, libcurl could still accept roots from its default certificate folder.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // The core is on loopback; its token never goes through a proxy.
  if (!core_token_.empty()) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 4096L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, scd::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, scd::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // The progress callback runs only when progress is switched on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, scd::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);

  CURLcode rc = curl_easy_perform(c);
  // Released before the 401 wait below, which may last very long, and while the header list and
  // errbuf still exist.
  curl.reset();  // the connection is closed on every path
  // A stop also shows up as a libcurl error, so it is tested before the errors are.
  if (stop.stop_requested()) return ok();
  if (t.stream_error) return fail(*t.stream_error);
  if (!t.streaming) {
    // No usable status, or a failure that was not our own cut. A 404 has cut set, so its write
    // error is skipped here and the status is reported below; a connection lost in the middle of a
    // 200 head is caught here.
    if (t.status == 0 || (rc != CURLE_OK && !t.cut)) {
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return fail("GET " + url + ": " + why);
    }
    if (t.status == 401) {
      // The source is asked before the first pause. If it still holds a token, even the one just
      // refused, the loop ends at once and Run's delay sets the pace.
      for (;;) {
        if (stop.stop_requested()) break;
        if (token_ && !token_().empty()) break;
        if (!options_.sleeper->sleep_for(scd::kSessionPoll, stop)) return ok();
      }
      return fail("401 unauthorized — waiting for session");
    }
    return fail("unexpected status " + scd::status_of(t));
  }
  // A close by the server after a 200 counts as a plain end, also when libcurl still expected more
  // bytes.
  if (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE) return fail("end of stream");
  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return fail("read event stream: " + why);
}

std::unique_ptr<SSEClient> NewSSEClientWithCoreToken(std::string base, TokenSource token, std::string core_token,
                                                     SSEClientOptions options) {
  return std::make_unique<SSEClient>(std::move(base), std::move(token), std::move(core_token), std::move(options));
}

namespace {

// The data as one JSON value; discarded when it is not exactly one. The
// reader takes a NUL byte for the end of its input, so bytes after one
// would pass unread (and break the page's reading of the payload).
json::Value parse_data(std::string_view data) {
  if (data.find('\0') != std::string_view::npos) return json::Value(json::Value::value_t::discarded);
  return json::Value::parse(data, nullptr, false);
}

}  // namespace

std::optional<json::Value> ParseEventPayload(std::string_view data) {
  json::Value v = parse_data(data);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// The data is parsed to validate it and to find the email, then copied in as it came, so number
// formats and key order survive: {"email":" x "} gives {"data":{"email":" x "},"email":"x"}.
std::string BridgePayload(std::string_view /*type*/, std::string_view data) {
  if (data.empty()) return R"({"data":null,"email":""})";
  json::Value v = parse_data(data);
  if (v.is_discarded()) return R"({"email":"","data":null})";
  std::string email;
  if (v.is_object()) {
    if (auto it = v.find("email"); it != v.end() && it->is_string())
      email = std::string(text::trim(it->get_ref<const std::string&>()));
  }
  std::string out;
  // The fixed parts take 8 + 9 + 1 bytes and the quotes 2, so 24 leaves 4 for escapes in the
  // email.
  out.reserve(data.size() + email.size() + 24);
  out += R"({"data":)";
  out += data;
  out += R"(,"email":)";
  out += json::quote_string(email);
  out += '}';
  return out;
}

}  // namespace mq::suite
