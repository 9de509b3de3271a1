#include "webview/listener.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "http/server.h"
#include "webview/pool.h"
#include "webview/runtime.h"

namespace mq::webview {

namespace listener_detail {

using namespace std::chrono_literals;

// Streamed answers: pieces of this size, at most kQueued waiting for the
// socket (the stream's own cap is twice that).
constexpr size_t kPiece = 64 * 1024;
constexpr size_t kQueued = 8;
// Ports tried on a first start (or when the remembered one is taken): below
// the system's range for outgoing connections, so the next start finds it
// free again.
constexpr uint16_t kFirstPort = 20000;
constexpr uint16_t kLastPort = 32000;
constexpr int kTries = 24;

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::equal_fold(s.substr(0, prefix.size()), prefix);
}

// The Cookie header without the key cookie ("" when nothing else is left).
std::string CookiesWithoutKey(std::string_view header) {
  std::string out;
  for (const auto& part : text::split(header, ';')) {
    std::string_view p = text::trim(part);
    if (p.empty()) continue;
    auto eq = p.find('=');
    if (text::trim(p.substr(0, eq)) == kKeyCookie) continue;
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// One page request between the HTTP worker that answers it and the pool
// thread that runs the page handler.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the handler side:
  bool started = false;
  int status = 200;
  std::vector<Header> headers;
  std::string buffer;     // the answer so far, until it streams
  bool done = false;      // the handler returned
  bool wants_stream = false;
  // Set by the HTTP side:
  std::shared_ptr<http::EventStream> stream;
  bool abandoned = false;  // the HTTP side gave up (listener stopping)
};

class ListenerWriter final : public PageWriter {
 public:
  explicit ListenerWriter(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}

  void Start(int status, std::vector<Header> headers) override {
    std::lock_guard lock(ex_->mu);
    if (ex_->started) return;
    ex_->started = true;
    ex_->status = status;
    ex_->headers = std::move(headers);
  }

  bool Write(std::string_view bytes) override {
    if (!stream_) {
      std::unique_lock lock(ex_->mu);
      if (ex_->abandoned) return false;
      ex_->started = true;
      if (ex_->buffer.size() + bytes.size() <= PageListener::kBufferLimit) {
        ex_->buffer.append(bytes);
        return true;
      }
      // Too long to hold: the HTTP side turns the answer into a stream and
      // takes what was buffered.
      ex_->wants_stream = true;
      ex_->cv.notify_all();
      ex_->cv.wait(lock, [&] { return ex_->stream || ex_->abandoned; });
      if (!ex_->stream) return false;
      stream_ = ex_->stream;
    }
    pending_.append(bytes);
    if (pending_.size() >= kPiece) return Flush();
    return !stream_->closed();
  }

  // The handler returned (or threw: `failed`).
  void Finish(bool failed) {
    if (stream_) {
      if (!failed) Flush();
      // A failed answer is cut short; the page cannot be told otherwise
      // once the status went out.
      if (failed) log::line("[desktop] page answer cut short: the handler failed while streaming");
      stream_->close();
      return;
    }
    std::lock_guard lock(ex_->mu);
    if (failed && !ex_->started) {
      ex_->status = 500;
      ex_->headers = {Header{"Content-Type", "text/plain; charset=utf-8"}};
      ex_->buffer = "internal error\n";
    }
    ex_->done = true;
    ex_->cv.notify_all();
  }

 private:
  bool Flush() {
    if (pending_.empty()) return !stream_->closed();
    // Waits while the socket has not taken the earlier pieces. The drain
    // callback may run at once on this thread: it is registered before the
    // exchange's lock is taken.
    while (!stream_->closed() && stream_->queued() >= kQueued) {
      auto drained = std::make_shared<bool>(false);
      stream_->on_drain([ex = ex_, drained] {
        std::lock_guard l(ex->mu);
        *drained = true;
        ex->cv.notify_all();
      });
      std::unique_lock lock(ex_->mu);
      // The stream ending drops the callback unrun: the time limit rechecks.
      ex_->cv.wait_for(lock, 200ms, [&] { return *drained; });
    }
    if (!stream_->send(std::move(pending_))) return false;
    pending_ = std::string();
    pending_.reserve(kPiece);
    return true;
  }

  std::shared_ptr<Exchange> ex_;
  std::shared_ptr<http::EventStream> stream_;
  std::string pending_;
};

}  // namespace listener_detail

struct PageListener::State {
  ListenerOptions options;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
  std::string origin;  // http://127.0.0.1:<port>
  std::string host;    // 127.0.0.1:<port>
  std::mutex mu;
  bool stopped = false;

  bool stopping() {
    std::lock_guard lock(mu);
    return stopped;
  }
  // Answers requests that may not get in (wrong Host, no key); true then.
  bool Refused(const http::Request& req, http::Response& res);
  void Serve(http::Request& req, http::Response& res);
  void Forward(http::Request& req, http::Response& res);
};

namespace listener_detail {

void Plain(http::Response& res, int status, std::string_view text) {
  res.set_status(status);
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("Cache-Control", "no-store");
  res.set_body(std::string(text) + "\n");
}

// A path of this origin to go to after the entry: "/" and on, never "//"
// (another host) or a backslash form of it.
bool SafeTarget(std::string_view to) {
  return !to.empty() && to.front() == '/' && (to.size() == 1 || (to[1] != '/' && to[1] != '\\'));
}

}  // namespace listener_detail

bool PageListener::State::Refused(const http::Request& req, http::Response& res) {
  using namespace listener_detail;
  if (!text::equal_fold(req.host(), host)) {
    Plain(res, 421, "misdirected request");
    return true;
  }
  if (req.path() == kEntryPath) return false;  // checks its own key
  auto cookie = req.cookie(kKeyCookie);
  if (!cookie || !crypto::constant_time_equal(*cookie, options.key)) {
    Plain(res, 403, "forbidden");
    return true;
  }
  return false;
}

void PageListener::State::Serve(http::Request& req, http::Response& res) {
  using namespace listener_detail;
  if (Refused(req, res)) return;
  const std::string& key = options.key;
  if (req.path() == kEntryPath) {
    if (!crypto::constant_time_equal(req.query().get("key"), key)) return Plain(res, 403, "forbidden");
    std::string to = req.query().get("to");
    if (!SafeTarget(to)) to = "/";
    res.add_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kKeyCookie, key));
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Location", to);
    res.set_status(303);
    return;
  }
  if (req.path() == kRuntimePath) {
    res.set_header("Content-Type", "text/javascript; charset=utf-8");
    res.set_header("Cache-Control", "no-cache");
    res.set_body(runtime::Script());
    return;
  }
  Forward(req, res);
}

void PageListener::State::Forward(http::Request& req, http::Response& res) {
  using namespace listener_detail;
  PageRequest page;
  page.method = req.is_head() ? "HEAD" : req.method();
  page.path = req.raw_path().empty() ? "/" : req.raw_path();
  page.query = req.raw_query();
  page.headers.push_back(Header{"Host", kPageHost});
  for (const auto& [name, value] : req.headers().fields()) {
    if (text::equal_fold(name, "Host")) continue;
    if (text::equal_fold(name, "Cookie")) {
      std::string rest = CookiesWithoutKey(value);
      if (!rest.empty()) page.headers.push_back(Header{name, std::move(rest)});
      continue;
    }
    if ((text::equal_fold(name, "Origin") || text::equal_fold(name, "Referer")) && StartsWithFold(value, origin) &&
        (value.size() == origin.size() || value[origin.size()] == '/' || value[origin.size()] == '?')) {
      page.headers.push_back(Header{name, kHandlerOrigin + value.substr(origin.size())});
      continue;
    }
    page.headers.push_back(Header{name, value});
  }
  page.body = req.body();

  auto ex = std::make_shared<Exchange>();
  options.pool->Post([handler = options.handler, page = std::move(page), ex] {
    ListenerWriter writer(ex);
    bool failed = false;
    try {
      handler(page, writer);
    } catch (const std::exception& e) {
      log::printf("[desktop] page handler failed for {}: {}", page.path, e.what());
      failed = true;
    }
    writer.Finish(failed);
  });

  std::unique_lock lock(ex->mu);
  while (!ex->done && !ex->wants_stream) {
    if (ex->cv.wait_for(lock, 200ms) == std::cv_status::timeout && stopping()) {
      ex->abandoned = true;
      ex->cv.notify_all();
      return Plain(res, 503, "shutting down");
    }
  }
  res.set_status(ex->status);
  for (const auto& h : ex->headers) {
    if (text::equal_fold(h.name, "Location") && StartsWithFold(h.value, kHandlerOrigin)) {
      res.add_header(h.name, origin + h.value.substr(std::string_view(kHandlerOrigin).size()));
    } else {
      res.add_header(h.name, h.value);
    }
  }
  if (!ex->wants_stream) {
    res.set_body(std::move(ex->buffer));
    return;
  }
  // The stream goes out once this returns; the handler goes on writing to it.
  if (!res.headers().has("Content-Type")) res.set_header("Content-Type", "application/octet-stream");
  auto stream = res.start_event_stream(2 * kQueued);
  // (Never an empty piece: on the wire that would end the answer.)
  if (!ex->buffer.empty()) stream->send(std::move(ex->buffer));
  ex->buffer = std::string();
  ex->stream = stream;
  ex->cv.notify_all();
}

PageListener::PageListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

PageListener::~PageListener() { Stop(); }

Result<std::unique_ptr<PageListener>> PageListener::Start(ListenerOptions options) {
  using namespace listener_detail;
  if (!options.handler || !options.pool) return fail("page listener: no handler or pool", ErrorKind::Invalid);
  auto st = std::make_shared<State>();
  if (options.key.empty()) options.key = crypto::random_hex(32);
  st->options = std::move(options);
  const auto& port_file = st->options.port_file;

  std::vector<uint16_t> candidates;
  uint16_t remembered = 0;
  if (!port_file.empty()) {
    if (auto text = files::read_all(port_file)) {
      int p = std::atoi(std::string(text::trim(*text)).c_str());
      if (p > 0 && p < 65536) remembered = static_cast<uint16_t>(p);
    }
    if (remembered) candidates.push_back(remembered);
    std::random_device rd;
    std::uniform_int_distribution<int> pick(kFirstPort, kLastPort);
    for (int i = 0; i < kTries; ++i) candidates.push_back(static_cast<uint16_t>(pick(rd)));
  }
  candidates.push_back(0);  // any free port

  std::weak_ptr<State> weak = st;
  std::string last_error;
  for (uint16_t port : candidates) {
    http::ServerOptions so;
    so.address = "127.0.0.1";
    so.port = port;
    so.io_threads = 2;
    so.worker_threads = 16;
    so.default_body_limit = st->options.max_body;
    so.parse_multipart = false;
    // Refused before their bodies are read.
    so.early_answer = [weak](const http::Request& head, http::Response& res) {
      auto s = weak.lock();
      if (!s) {
        listener_detail::Plain(res, 503, "shutting down");
        return true;
      }
      return s->Refused(head, res);
    };
    auto server = std::make_unique<http::Server>(
        [weak](http::Request& req, http::Response& res) {
          if (auto s = weak.lock()) {
            s->Serve(req, res);
          } else {
            listener_detail::Plain(res, 503, "shutting down");
          }
        },
        so);
    auto bound = server->start();
    if (!bound) {
      last_error = bound.error().message();
      continue;
    }
    st->server = std::move(server);
    st->port = *bound;
    break;
  }
  if (!st->server) return fail("page listener: " + last_error, ErrorKind::Unavailable);
  if (remembered && st->port != remembered) {
    log::printf("[desktop] page port {} is taken; the pages now use port {} (their local storage starts empty)",
                remembered, st->port);
  }
  if (!port_file.empty() && st->port != remembered) {
    std::error_code ec;
    std::filesystem::create_directories(port_file.parent_path(), ec);
    if (auto w = files::write_private_atomic(port_file, std::to_string(st->port) + "\n"); !w) {
      log::printf("[desktop] cannot remember the page port: {}", w.error().message());
    }
  }
  st->host = fmt::format("127.0.0.1:{}", st->port);
  st->origin = "http://" + st->host;
  return std::unique_ptr<PageListener>(new PageListener(std::move(st)));
}

uint16_t PageListener::port() const { return state_->port; }
const std::string& PageListener::origin() const { return state_->origin; }

bool PageListener::IsAppAddress(std::string_view address) const {
  const std::string& o = state_->origin;
  if (!listener_detail::StartsWithFold(address, o)) return false;
  if (address.size() == o.size()) return true;
  char next = address[o.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string PageListener::EntryAddress(std::string_view address) const {
  std::string path(address);
  if (IsAppAddress(address)) path = std::string(address.substr(state_->origin.size()));
  if (path.empty() || path.front() != '/') path = "/" + path;
  return fmt::format("{}{}?key={}&to={}", state_->origin, kEntryPath, state_->options.key, text::query_escape(path));
}

std::string PageListener::Shown(std::string_view address) const {
  const std::string entry = state_->origin + kEntryPath;
  if (!listener_detail::StartsWithFold(address, entry) ||
      (address.size() > entry.size() && address[entry.size()] != '?')) {
    return std::string(address);
  }
  std::string_view query = address.size() > entry.size() ? address.substr(entry.size() + 1) : "";
  std::string to = text::Query::parse(query).get("to");
  if (!listener_detail::SafeTarget(to)) to = "/";
  return state_->origin + to;
}

void PageListener::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  if (state_->server) state_->server->stop(std::chrono::milliseconds(1000));
}

}  // namespace mq::webview
