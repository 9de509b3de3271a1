/*
 * Carries one page request to an upstream server over libcurl and hands the answer back in pieces.
 * Forward builds a CallRequest; Call sets up a pooled Channel and blocks until the final headers;
 * after that the transfer advances just while a caller reads the Exchange. libcurl's callbacks
 * fill the Impl and next empties it on the same thread, so an Exchange has no lock. Idle channels
 * are shared between threads under the pool's mutex.
 */
#include "suite/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "http/http.h"

namespace mq::suite::proxy {

namespace proxy_detail {

// curl_global_init must come before the first handle and may not be thread-safe, so Call passes
// through here before it touches the pool.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A multi handle with its one easy handle. The multi handle owns the
// connection cache, so a pair taken again reuses its kept-alive connection.
struct Channel {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Channel() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Idle channels for reuse (bounded).
class ChannelPool {
 public:
  // The channel given back last goes out first, as its connection is the likeliest to be still
  // open. Null means a handle could not be created.
  std::unique_ptr<Channel> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Channel>();
    c->multi = curl_multi_init();
    c->easy = curl_easy_init();
    if (!c->multi || !c->easy) return nullptr;
    return c;
  }
  // With 32 channels idle, the extra one is destroyed and its connections close. The easy handle
  // must arrive detached and reset, because take does neither.
  void give_back(std::unique_ptr<Channel> c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

 private:
  static constexpr size_t kMaxIdle = 32;
  std::mutex mu_;
  std::vector<std::unique_ptr<Channel>> idle_;
};

// Never destroyed: exchanges of detached tasks may still end while the
// process exits.
ChannelPool& channels() {
  static ChannelPool* pool = new ChannelPool;
  return *pool;
}

// Names listed in a Connection header value (lower case).
std::vector<std::string> connection_tokens(const HeaderList& h) {
  std::vector<std::string> out;
  for (const auto& v : h.values("Connection")) {
    for (const auto& part : text::split(v, ',')) {
      auto t = text::trim(part);
      if (!t.empty()) out.push_back(text::to_lower(t));
    }
  }
  return out;
}

bool named_in(const std::vector<std::string>& tokens, std::string_view name) {
  const std::string lower = text::to_lower(name);
  return std::find(tokens.begin(), tokens.end(), lower) != tokens.end();
}

// Upload/request body of one exchange: kept alive by the exchange.
constexpr size_t kPauseAbove = 4u << 20;

}  // namespace proxy_detail

// ---- HeaderList ----

std::string HeaderList::get(std::string_view name) const {
  for (const auto& h : list_) {
    if (text::equal_fold(h.name, name)) return h.value;
  }
  return "";
}

bool HeaderList::has(std::string_view name) const {
  return std::any_of(list_.begin(), list_.end(), [&](const auto& h) { return text::equal_fold(h.name, name); });
}

std::vector<std::string> HeaderList::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : list_) {
    if (text::equal_fold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// The first match keeps its place and its spelling, later ones are erased: with A: 1, B: 2, a: 3,
// setting "A" to "9" leaves A: 9, B: 2.
void HeaderList::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(list_.begin(), list_.end(), [&](const auto& h) { return text::equal_fold(h.name, name); });
  if (it == list_.end()) {
    list_.push_back({std::string(name), std::string(value)});
    return;
  }
  it->value = std::string(value);
  auto next = std::next(it);
  list_.erase(std::remove_if(next, list_.end(), [&](const auto& h) { return text::equal_fold(h.name, name); }),
              list_.end());
}

void HeaderList::add(std::string_view name, std::string_view value) {
  list_.push_back({std::string(name), std::string(value)});
}

void HeaderList::remove(std::string_view name) {
  list_.erase(std::remove_if(list_.begin(), list_.end(), [&](const auto& h) { return text::equal_fold(h.name, name); }),
              list_.end());
}

// Covers the fixed names alone; Forward and UpstreamResponse also drop the names that a Connection
// header lists.
bool IsHopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"Connection",          "Keep-Alive", "Proxy-Connection",
                                              "Proxy-Authenticate",  "Proxy-Authorization",
                                              "Te",                  "Trailer",    "Transfer-Encoding",
                                              "Upgrade"};
  return std::any_of(std::begin(kHop), std::end(kHop), [&](std::string_view h) { return text::equal_fold(h, name); });
}

std::string StatusLine(int status, std::string_view reason) {
  std::string out = std::to_string(status);
  std::string_view r = text::trim(reason);
  if (r.empty()) r = http::status_text(status);
  if (!r.empty()) {
    out += ' ';
    out += r;
  }
  return out;
}

// ---- Exchange ----

struct Exchange::Impl {
  // libcurl keeps raw pointers to this Impl, errbuf, request_body and sent_headers without copying
  // them, so they must stay in place until the easy handle is reset or destroyed.
  std::unique_ptr<proxy_detail::Channel> channel;
  curl_slist* sent_headers = nullptr;
  std::string request_body;
  std::function<Result<size_t>(std::span<char>)> body_reader;
  std::optional<Error> reader_error;
  std::stop_token stop;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string what;  // "<METHOD> <url>" for error texts

  int status = 0;
  std::string status_text;
  HeaderList headers;
  bool headers_done = false;

  std::string buf;  // body bytes not yet handed out
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool reported_error = false;

  ~Impl() {
    if (channel) {
      // A finished exchange leaves its connection in the cache for the next
      // request; an unfinished one is cut with its handle.
      if (finished && result == CURLE_OK) {
        // The reset clears the options that point into this Impl but keeps open connections.
        // Without it the next user of the channel would inherit pointers to freed memory.
        curl_multi_remove_handle(channel->multi, channel->easy);
        curl_easy_reset(channel->easy);
        proxy_detail::channels().give_back(std::move(channel));
      } else {
        channel.reset();
      }
    }
    if (sent_headers) curl_slist_free_all(sent_headers);
  }

  // libcurl calls this once per complete header line. A result other than len would abort the
  // transfer, so unusable lines are skipped with len too.
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new status line (also after an interim 1xx answer).
      self->headers = HeaderList();
      self->status = 0;
      auto sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      code = text::trim(code);
      std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
      // A code that is no number becomes 0; headers_done then stays false and until_headers ends
      // with "no answer" if the transfer completes.
      self->status = static_cast<int>(text::parse_int64(code).value_or(0));
      self->status_text = StatusLine(self->status, reason);
      return len;
    }
    std::string_view t = text::trim(line);
    if (t.empty()) {
      // An interim answer such as 100 also ends with a blank line but is not the final one; the
      // next status line discards its headers. After 101 no further status line is due.
      if (self->status >= 200 || self->status == 101) self->headers_done = true;
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete continuation line: part of the previous value.
      if (!self->headers.list().empty()) {
        self->headers.list().back().value += ' ';
        self->headers.list().back().value += t;
      }
      return len;
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return len;
    self->headers.add(text::trim(t.substr(0, colon)), text::trim(t.substr(colon + 1)));
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * n;
    // Tested before appending, so buf may pass 4 << 20 = 4194304 bytes by one piece. A pause
    // consumes nothing: libcurl delivers the same data again once next resumes, which holds the
    // upstream back while the page reads slowly.
    if (self->buf.size() >= proxy_detail::kPauseAbove) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buf.append(data, len);
    return len;
  }

  // A result of 0 ends the request body. After a failure libcurl reports just that a callback
  // aborted, so the reader's own error is kept for transfer_error.
  static size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto got = self->body_reader(std::span<char>(buf, size * n));
    if (!got) {
      self->reader_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, size * n);
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(user);
    return self->stop.stop_requested() ? 1 : 0;
  }

  Error transfer_error() const {
    // Tested first, because a reader's error also ends in CURLE_ABORTED_BY_CALLBACK and would
    // otherwise be reported as "cancelled".
    if (reader_error) return Error(what + ": " + reader_error->message(), reader_error->kind());
    if (result == CURLE_ABORTED_BY_CALLBACK) return Error(what + ": cancelled", ErrorKind::Unavailable);
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    const ErrorKind kind = result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Unavailable;
    return Error(what + ": " + msg, kind);
  }

  // One round of work: perform, collect a finished transfer, wait for the
  // socket when nothing came.
  Status pump() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(channel->multi, &running);
    if (mc != CURLM_OK) return fail(what + ": " + curl_multi_strerror(mc), ErrorKind::Unavailable);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(channel->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        result = m->data.result;
      }
    }
    return ok();
  }

  Status wait() {
    // Returns early on socket activity. The 1000 ms limit leads back to curl_multi_perform even on
    // a silent connection, so on_progress sees a stop request within about a second.
    CURLMcode mc = curl_multi_poll(channel->multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return fail(what + ": " + curl_multi_strerror(mc), ErrorKind::Unavailable);
    return ok();
  }

  Status until_headers() {
    for (;;) {
      if (auto st = pump(); !st) return st;
      // Tested before finished, because a short answer can arrive whole in one round. If the
      // transfer broke after its headers, this still succeeds and next reports the error later.
      if (headers_done) return ok();
      if (finished) {
        if (result != CURLE_OK) return fail(transfer_error());
        return fail(what + ": no answer", ErrorKind::Unavailable);
      }
      if (auto st = wait(); !st) return st;
    }
  }

  // Buffered bytes come before the outcome: a transfer that breaks after 5000 unread bytes gives
  // those bytes, then the error once, then "" on later calls.
  Result<std::string> next() {
    for (;;) {
      if (!buf.empty()) {
        std::string out;
        out.swap(buf);
        return out;
      }
      if (finished) {
        if (result != CURLE_OK && !reported_error) {
          reported_error = true;
          return fail(transfer_error());
        }
        return std::string();
      }
      if (paused) {
        // Cleared before resuming, since curl_easy_pause may run on_body at once and on_body may
        // set it again; clearing it afterwards would lose that pause.
        paused = false;
        curl_easy_pause(channel->easy, CURLPAUSE_CONT);
        if (!buf.empty()) continue;
      }
      if (auto st = pump(); !st) return fail(st.error());
      if (!buf.empty() || finished) continue;
      if (auto st = wait(); !st) return fail(st.error());
    }
  }
};

Exchange::Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Exchange::~Exchange() = default;
// The Impl stays where it is on the heap, so libcurl's pointers to it survive the move. The
// moved-from Exchange has no Impl and its methods must not be called.
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;

int Exchange::status() const { return impl_->status; }
const std::string& Exchange::status_text() const { return impl_->status_text; }
const HeaderList& Exchange::headers() const { return impl_->headers; }
Result<std::string> Exchange::Read() { return impl_->next(); }
// Can still be false right after the last bytes were handed out, while libcurl has not reported
// the end; a further Read settles it.
bool Exchange::done() const { return impl_->finished && impl_->buf.empty(); }

Result<std::string> Exchange::ReadUpTo(size_t max) {
  std::string out;
  while (out.size() < max) {
    auto piece = impl_->next();
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    // With max 10 and pieces of 6 and 9 bytes, the second finds room for 4 and its other 5 go back
    // into buf, which next has just emptied.
    const size_t room = max - out.size();
    if (piece->size() > room) {
      out.append(*piece, 0, room);
      // The rest stays at the front of the buffer for a later Read.
      impl_->buf.insert(0, *piece, room, std::string::npos);
      break;
    }
    out += *piece;
  }
  return out;
}

Result<Exchange> Call(const CallRequest& req) {
  proxy_detail::curl_init_once();
  auto impl = std::make_unique<Exchange::Impl>();
  impl->what = req.method + " " + req.url;
  impl->channel = proxy_detail::channels().take();
  if (!impl->channel) return fail(impl->what + ": cannot create a libcurl handle");
  CURL* c = impl->channel->easy;

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string switches proxies off; with the option unset, libcurl would take one from the
  // environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::Impl::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::Impl::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, impl.get());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 262144L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);

  const std::string& m = req.method;
  const bool body_method = m == "POST" || m == "PUT" || m == "PATCH";
  // An empty POST, PUT or PATCH still sends a body of length 0; a DELETE has one just when there
  // are bytes or a reader; GET and HEAD drop theirs.
  const bool send_body =
      m != "GET" && m != "HEAD" && (body_method || !req.body.empty() || static_cast<bool>(req.body_reader));
  if (req.stop.stop_possible()) {
    impl->stop = req.stop;
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Exchange::Impl::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, impl.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (req.body_reader && m != "GET" && m != "HEAD") {
    impl->body_reader = req.body_reader;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Exchange::Impl::on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, impl.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 262144L);
    // A size of -1 means unknown, and chunked encoding then marks the end of the body.
    // CURLOPT_CUSTOMREQUEST changes the verb alone, so a PUT uses the same upload path as a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    if (req.body_size < 0) impl->sent_headers = curl_slist_append(impl->sent_headers, "Transfer-Encoding: chunked");
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (send_body) {
      // CURLOPT_POSTFIELDS does not copy the bytes, so they live in the Impl for as long as the
      // transfer.
      impl->request_body = req.body;
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, impl->request_body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl->request_body.size()));
    }
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  bool has_accept = false;
  bool has_type = false;
  for (const auto& h : req.headers) {
    if (text::equal_fold(h.name, "Content-Length") || text::equal_fold(h.name, "Expect")) continue;
    // A line break in a name or value would start another header line in the request, so such a
    // header is left out and the others still go.
    if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos)
      continue;
    has_accept = has_accept || text::equal_fold(h.name, "Accept");
    has_type = has_type || text::equal_fold(h.name, "Content-Type");
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    impl->sent_headers = curl_slist_append(impl->sent_headers, line.c_str());
  }
  // No headers of libcurl's own.
  impl->sent_headers = curl_slist_append(impl->sent_headers, "Expect:");
  // A bare "Name:" stops libcurl from adding that header by itself. It is used just when the
  // caller supplied no such header.
  if (!has_accept) impl->sent_headers = curl_slist_append(impl->sent_headers, "Accept:");
  if (!has_type && send_body) impl->sent_headers = curl_slist_append(impl->sent_headers, "Content-Type:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, impl->sent_headers);

  if (CURLMcode mc = curl_multi_add_handle(impl->channel->multi, c); mc != CURLM_OK)
    return fail(impl->what + ": " + curl_multi_strerror(mc), ErrorKind::Unavailable);
  if (auto st = impl->until_headers(); !st) return fail(st.error());
  return Exchange(std::move(impl));
}

// ---- UpstreamResponse ----

UpstreamResponse::UpstreamResponse(const webview::PageRequest& req, Exchange& ex)
    : request(req), status(ex.status()), status_text(ex.status_text()), exchange_(ex) {
  // The request and the exchange are held by reference and must outlive this object. The headers
  // are copies, so a hook's changes do not reach the Exchange.
  const auto named = proxy_detail::connection_tokens(ex.headers());
  for (const auto& h : ex.headers().list()) {
    if (IsHopByHop(h.name) || proxy_detail::named_in(named, h.name)) continue;
    headers.add(h.name, h.value);
  }
}

Result<std::string> UpstreamResponse::ReadBody(size_t max) {
  // One byte more than allowed tells a full body from a larger one: max 10 asks for 11, and
  // getting 11 means too large. SIZE_MAX stays, since adding 1 would wrap to 0.
  const size_t want = max == SIZE_MAX ? max : max + 1;
  auto body = exchange_.ReadUpTo(want);
  if (!body) return body;
  // Stored before the size check, so after the "larger" error the bytes already taken still go to
  // the page ahead of the unread rest.
  read_ahead_ += *body;
  if (body->size() > max) return fail("body larger than " + std::to_string(max) + " bytes");
  return read_ahead_;
}

Result<std::string> UpstreamResponse::ReadPiece() { return exchange_.Read(); }

void UpstreamResponse::SetBody(std::string body) {
  // Reading to the end lets ~Impl return the connection to the pool instead of cutting it.
  while (!exchange_.done()) {
    auto piece = exchange_.Read();
    if (!piece || piece->empty()) break;
  }
  headers.set("Content-Length", std::to_string(body.size()));
  read_ahead_.clear();
  replaced_ = std::move(body);
}

// ---- ReverseProxy ----

ReverseProxy::ReverseProxy(std::string upstream, Options options) : options_(std::move(options)) {
  // Keep scheme and authority only.
  auto scheme_end = upstream.find("://");
  size_t from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto slash = upstream.find('/', from);
  if (slash != std::string::npos) upstream.resize(slash);
  upstream_ = std::move(upstream);
}

void ReverseProxy::Forward(const webview::PageRequest& req, webview::PageWriter& out) const {
  CallRequest call;
  call.method = req.method.empty() ? std::string("GET") : req.method;
  call.url = upstream_ + (req.path.empty() ? std::string("/") : req.path);
  if (!req.query.empty()) call.url += "?" + req.query;
  call.body = req.body;
  HeaderList in(req.headers);
  const auto named = proxy_detail::connection_tokens(in);
  for (const auto& h : req.headers) {
    if (IsHopByHop(h.name) || proxy_detail::named_in(named, h.name)) continue;
    call.headers.push_back(h);
  }

  auto bad_gateway = [&](const Error& e) {
    log::printf("{} proxy error: {} {}: {}", options_.log_tag, call.method, req.path, e.message());
    out.Start(502, {{"Content-Length", "0"}});
  };

  auto ex = Call(call);
  if (!ex) return bad_gateway(ex.error());
  UpstreamResponse r(req, *ex);
  if (options_.on_response) {
    if (auto st = options_.on_response(r); !st) return bad_gateway(st.error());
  }
  out.Start(r.status, r.headers.list());
  if (r.replaced_body()) {
    if (!r.replaced_body()->empty()) out.Write(*r.replaced_body());
    return;
  }
  // A false from Write ends Forward, and destroying ex then cuts an upstream transfer that has not
  // finished.
  if (!r.read_ahead().empty() && !out.Write(r.read_ahead())) return;
  for (;;) {
    auto piece = ex->Read();
    // Status and headers are already out, so a 502 is no longer possible; the page keeps what was
    // written so far.
    if (!piece) {
      log::printf("{} proxy error: {} {}: {}", options_.log_tag, call.method, req.path, piece.error().message());
      return;
    }
    if (piece->empty()) return;
    if (!out.Write(*piece)) return;
  }
}

}  // namespace mq::suite::proxy
