// The only translation unit that includes Boost.Beast/Asio.
#include "http/server.h"
#include "http/ranges.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace mq::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A header value never carries a line break onto the wire (no response
// splitting through a value that came from outside).
std::string safe_field_value(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool valid_field_name(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool body_allowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool skip_handler_field(std::string_view name) {
  return text::equal_fold(name, "Content-Length") || text::equal_fold(name, "Transfer-Encoding") ||
         text::equal_fold(name, "Connection");
}

// A file body honours one range; several ranges or a header it cannot read
// get the whole file. nullopt = whole file, {-1,-1} = not satisfiable.
std::optional<std::pair<int64_t, int64_t>> single_range(std::string_view h, int64_t size) {
  h = text::trim(h);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  std::vector<ByteRange> ranges;
  switch (parse_ranges(h, static_cast<uint64_t>(size), ranges)) {
    case RangeError::NoOverlap: return std::make_pair(int64_t(-1), int64_t(-1));
    case RangeError::Invalid: return std::nullopt;
    case RangeError::None: break;
  }
  if (ranges.size() != 1) return std::nullopt;
  auto first = static_cast<int64_t>(ranges[0].start);
  return std::make_pair(first, first + static_cast<int64_t>(ranges[0].length) - 1);
}

// One log line per kind of refusal at most every 10 s, with the number of
// refusals it stood for; outside input must not be able to flood the log.
constexpr size_t kMaxHead = 64u << 10;

class RateLimitedLog {
 public:
  void note(std::string_view what) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    ++count_;
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(10)) return;
    log::printf("[http] {} ({} since the last report)", what, count_);
    count_ = 0;
    last_ = now;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  uint64_t count_ = 0;
};

// A multipart body being read: the form parser and the one buffer its
// pieces pass through. A piece is read on the connection's strand and fed on
// the worker pool (the parser creates, writes and removes spill files); the
// next read waits for the feed. A feed in flight holds its own reference, so
// a connection dropped meanwhile frees nothing under it. After the parser's
// first error the rest of the body is still read (and dropped), so the
// handler answers as it would a buffered body.
struct Upload {
  static constexpr size_t kPiece = 256 * 1024;  // fewer hops to the pool; still small per upload
  explicit Upload(std::unique_ptr<MultipartParser> p)
      : parser(std::move(p)), buf(std::make_unique_for_overwrite<char[]>(kPiece)) {}
  std::unique_ptr<MultipartParser> parser;
  std::unique_ptr<char[]> buf;
  size_t fill = 0;      // bytes of buf read and not yet fed
  bool failed = false;  // the parser kept an error; set on a worker before the hop back
  bool no_space = false;  // ... because the spill space of the process is full
};

bool only_chunked(std::string_view te) {
  bool seen = false;
  for (auto part : text::split(te, ',')) {
    if (!text::equal_fold(text::trim(part), "chunked") || seen) return false;
    seen = true;
  }
  return seen;
}

}  // namespace

class Connection;

struct ServerState : std::enable_shared_from_this<ServerState> {
  Handler handler;
  ServerOptions opt;
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<net::thread_pool> workers;
  std::vector<std::thread> threads;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> stopping{false};
  bool started = false;
  bool stopped = false;

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<Connection>> conns;
  uint64_t next_id = 0;
  size_t active_handlers = 0;
  std::atomic<size_t> open_streams{0};
  std::shared_ptr<SpillSpace> spill_space;
  RateLimitedLog big_header_log, over_capacity_log, slow_body_log, evict_log, spill_full_log;

  void accept();
  void add(uint64_t id, std::weak_ptr<Connection> c) {
    std::lock_guard lock(mu);
    conns.emplace(id, std::move(c));
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }
  void handler_begin() {
    std::lock_guard lock(mu);
    ++active_handlers;
  }
  void handler_end() {
    std::lock_guard lock(mu);
    --active_handlers;
    cv.notify_all();
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerState> srv, tcp::socket sock, uint64_t id)
      : srv_(std::move(srv)), stream_(std::move(sock)), id_(id) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      remote_ = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                             : addr.to_string() + ":" + std::to_string(ep.port());
    }
  }

  ~Connection() {
    if (es_) es_->finish();
    if (!closed_) srv_->remove(id_);
  }

  void start() { read_head(); }

  // Called on the connection's strand when the server stops.
  void soft_stop() {
    if (closed_) return;
    if (es_) {
      es_->close();
    } else if (state_ == State::Reading || state_ == State::Lingering) {
      close();
    }
    // Handling or writing: the reply goes out with Connection: close.
  }

  void hard_stop() { close(); }

  // Chosen to make room (under the server's lock); never chosen twice.
  bool evicted = false;

  // Since when the connection waits for a request head (idle keep-alive
  // connections included); 0 while a request is in progress or it streams.
  int64_t waiting_since() const { return waiting_since_.load(); }

  // Closes the connection to make room for a new one, unless a request
  // arrived meanwhile.
  void evict() {
    if (closed_ || waiting_since_.load() == 0 || checking_) return;
    close();
  }

  auto executor() { return stream_.get_executor(); }

 private:
  enum class State { Reading, Handling, Writing, Streaming, Lingering };

  struct Sink : EventStream::Sink {
    std::weak_ptr<Connection> conn;
    void wake() override {
      if (auto c = conn.lock()) {
        net::post(c->executor(), [c] { c->pump(); });
      }
    }
  };

  void read_head() {
    state_ = State::Reading;
    if (srv_->stopping) return close();
    mparser_.reset();
    discard_upload();
    parser_.emplace();
    // The parser stores a field's size in 16 bits and throws beyond that:
    // a head that can never hold such a field keeps it from trying.
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->opt.header_limit, kMaxHead)));
    // The route's limit is set once the head is known.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(requests_ == 0 ? std::min(srv_->opt.read_timeout, srv_->opt.head_timeout)
                                         : srv_->opt.idle_timeout);
    waiting_since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->on_head(ec);
                             });
  }

  void head_done() { waiting_since_.store(0); }

  void on_head(beast::error_code ec) {
    head_done();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        srv_->big_header_log.note("request header too large");
        return reply_error(431, "request header too large");
      }
      if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
          ec == net::error::operation_aborted || ec == beast::error::timeout ||
          ec == net::error::connection_reset) {
        return close();
      }
      if (buffer_.size() == 0 && !parser_->got_some()) return close();
      return reply_error(400, "bad request");
    }
    auto& head = parser_->get();
    // Only "chunked" may frame a body: anything else would leave the body's
    // end to guesswork (and to a proxy in front that guesses differently).
    auto te = head.equal_range(bhttp::field::transfer_encoding);
    if (te.first != te.second) {
      std::string all;
      for (auto it = te.first; it != te.second; ++it) {
        if (!all.empty()) all += ",";
        all += std::string(it->value());
      }
      if (!only_chunked(all)) return reply_error(400, "bad request");
    }
    head_done();
    std::string method(head.method_string());
    std::string target(head.target());
    if (srv_->opt.early_answer && !parser_->is_done()) {
      // The checks may read the database: they run on the worker pool, and
      // nothing of the body is read until they let it through.
      auto probe = std::make_shared<Request>();
      probe->set_target(target);
      probe->set_method(method);
      for (const auto& f : head) probe->mutable_headers().add(f.name_string(), f.value());
      checking_ = true;
      srv_->handler_begin();
      net::post(*srv_->workers, [self = shared_from_this(), probe]() {
        auto early = std::make_shared<Response>();
        bool refuse = false;
        try {
          refuse = self->srv_->opt.early_answer(*probe, *early);
        } catch (const std::exception& e) {
          log::printf("[http] early check for {} failed: {}", probe->path(), e.what());
          *early = Response();
          writeError(*early, 500, "internal server error");
          refuse = true;
        }
        net::post(self->executor(), [self, probe, early, refuse] {
          self->srv_->handler_end();
          self->checking_ = false;
          if (self->closed_) return;
          if (refuse) {
            self->keep_alive_ = false;
            self->linger_ = true;
            return self->respond(*probe, *early);
          }
          self->after_checks(probe->method(), probe->path());
        });
      });
      return;
    }
    Request probe;
    probe.set_target(target);
    after_checks(method, probe.path());
  }

  // The head passed the early checks: the route's body limit, then the body.
  void after_checks(const std::string& method, const std::string& path) {
    auto& head = parser_->get();
    size_t limit = 0;
    if (srv_->opt.body_limit) limit = srv_->opt.body_limit(method == "HEAD" ? "GET" : method, path);
    if (limit == 0) limit = srv_->opt.default_body_limit;
    if (auto len = parser_->content_length(); len && *len > limit) {
      return reply_error(413, "request body too large");
    }
    std::optional<std::string> boundary;
    if (!parser_->is_done() && srv_->opt.parse_multipart) boundary = multipart_boundary(head[bhttp::field::content_type]);
    bool expect_continue = text::equal_fold(head[bhttp::field::expect], "100-continue");
    if (boundary) {
      MultipartLimits limits = srv_->opt.multipart;
      limits.temp_dir = srv_->opt.temp_dir;
      limits.spill_space = srv_->spill_space;
      upload_ = std::make_shared<Upload>(std::make_unique<MultipartParser>(*boundary, std::move(limits)));
      mparser_.emplace(std::move(*parser_));
      parser_.reset();
    }
    active().body_limit(limit);
    // Reads take what room the buffer has (at least 512 bytes): give a body
    // room for large reads.
    if (!active().is_done()) {
      size_t want = 64 * 1024;
      if (auto len = active().content_length_remaining()) want = static_cast<size_t>(std::min<uint64_t>(*len, want));
      buffer_.reserve(buffer_.size() + want);
    }
    body_start_ = std::chrono::steady_clock::now();
    body_paused_ = {};
    body_bytes_ = 0;
    window_open_ = false;
    stream_.expires_after(srv_->opt.read_timeout);
    if (expect_continue && !active().is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec2, size_t) {
                         if (ec2) return self->close();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  // Reads the body piece by piece; the read time-out counts from the last
  // progress, so a large upload on a slow link is not cut off while it moves.
  // The whole body must still arrive within the body deadline, and at the
  // minimum average rate once the grace period is over; time spent waiting
  // for the worker pool to parse a piece of a multipart body is the
  // server's, not the client's, and does not count.
  void read_body() {
    if (active().is_done()) {
      if (upload_ && upload_->fill > 0) return feed_piece();
      return on_body({});
    }
    const auto& o = srv_->opt;
    auto elapsed = body_elapsed();
    if (elapsed >= o.body_deadline) return too_slow();
    if (elapsed >= o.body_rate_grace) {
      double secs = std::chrono::duration<double>(elapsed).count();
      if (static_cast<double>(body_bytes_) < secs * static_cast<double>(o.body_min_rate)) return too_slow();
      // A burst followed by a trickle keeps the average up for a long
      // while: every window after the grace period must bring its share.
      if (!window_open_) {
        window_open_ = true;
        window_end_ = elapsed + o.body_window;
        window_base_ = body_bytes_;
      } else if (elapsed >= window_end_) {
        if (body_bytes_ - window_base_ < o.body_window_bytes) return too_slow();
        window_end_ = elapsed + o.body_window;
        window_base_ = body_bytes_;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(o.body_deadline - elapsed);
    auto wait = std::min(o.read_timeout, left);
    if (window_open_) {
      auto to_window = std::chrono::duration_cast<std::chrono::milliseconds>(window_end_ - elapsed) +
                       std::chrono::milliseconds(1);
      wait = std::min(wait, to_window);
    } else if (elapsed < o.body_rate_grace) {
      auto to_grace = std::chrono::duration_cast<std::chrono::milliseconds>(o.body_rate_grace + o.body_window - elapsed);
      wait = std::min(wait, to_grace);
    }
    stream_.expires_after(wait);
    if (upload_) {
      auto& piece = mparser_->get().body();
      piece.data = upload_->buf.get() + upload_->fill;
      piece.size = Upload::kPiece - upload_->fill;
      piece.more = true;
    }
    bhttp::async_read_some(stream_, buffer_, active(),
                           [self = shared_from_this()](beast::error_code ec, size_t n) {
                             // The piece buffer is full: not an error.
                             if (ec == bhttp::error::need_buffer) ec = {};
                             if (ec == beast::error::timeout &&
                                 (self->body_elapsed() >= self->srv_->opt.body_deadline ||
                                  self->body_elapsed() >= self->srv_->opt.body_rate_grace)) {
                               return self->too_slow();
                             }
                             if (ec) return self->on_body(ec);
                             self->body_bytes_ += n;
                             if (self->upload_) {
                               self->upload_->fill = Upload::kPiece - self->mparser_->get().body().size;
                               if (self->upload_->fill == Upload::kPiece) return self->feed_piece();
                             }
                             self->read_body();
                           });
  }

  std::chrono::steady_clock::duration body_elapsed() const {
    return std::chrono::steady_clock::now() - body_start_ - body_paused_;
  }

  // Hands the buffered piece to the worker pool; the body is read on once it
  // has been parsed.
  void feed_piece() {
    size_t n = std::exchange(upload_->fill, 0);
    if (upload_->failed) return read_body();
    auto paused = std::chrono::steady_clock::now();
    net::post(*srv_->workers, [self = shared_from_this(), up = upload_, n, paused]() mutable {
      if (self->srv_->opt.on_multipart_piece) self->srv_->opt.on_multipart_piece();
      if (!up->parser->feed(std::string_view(up->buf.get(), n))) {
        up->failed = true;
        up->no_space = up->parser->out_of_space();
      }
      // When the connection went away meanwhile this is the last owner:
      // the parser's files go here, off the I/O threads.
      bool no_space = up->no_space;
      up.reset();
      net::post(self->executor(), [self, paused, no_space] {
        self->body_paused_ += std::chrono::steady_clock::now() - paused;
        if (self->closed_) return;
        if (no_space) {
          self->srv_->spill_full_log.note("upload space full, upload refused");
          return self->reply_error(503, "upload space full, try again later");
        }
        self->read_body();
      });
    });
  }

  // Drops the upload being read; its parser removes its files on the worker
  // pool.
  void discard_upload() {
    if (upload_ && upload_->parser) net::post(*srv_->workers, [up = std::move(upload_)] {});
    upload_.reset();
  }

  void too_slow() {
    srv_->slow_body_log.note("request body too slow, connection cut");
    reply_error(408, "request body too slow");
  }

  void on_body(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::body_limit) return reply_error(413, "request body too large");
      if (ec == net::error::operation_aborted || ec == beast::error::timeout ||
          ec == net::error::eof || ec == bhttp::error::partial_message ||
          ec == net::error::connection_reset) {
        return close();
      }
      return reply_error(400, "bad request");
    }
    ++requests_;
    auto req = std::make_shared<Request>();
    bool target_ok;
    const bool upload = mparser_.has_value();
    if (upload) {
      auto msg = mparser_->release();
      mparser_.reset();
      target_ok = take_head(msg, *req);
      if (target_ok) req->set_multipart_parser(std::move(upload_->parser));
      discard_upload();
    } else {
      auto msg = parser_->release();
      parser_.reset();
      target_ok = take_head(msg, *req);
      req->set_body(std::move(msg.body()));
    }
    if (!target_ok) return reply_error(400, "bad request");
    req->set_remote_addr(remote_);
    req->set_temp_dir(srv_->opt.temp_dir);
    state_ = State::Handling;
    stream_.expires_never();
    srv_->handler_begin();
    net::post(*srv_->workers, [self = shared_from_this(), req = std::move(req), upload]() mutable {
      auto res = std::make_shared<Response>();
      try {
        self->srv_->handler(*req, *res);
      } catch (const std::exception& e) {
        log::printf("[http] handler for {} failed: {}", req->path(), e.what());
        if (res->event_stream()) res->event_stream()->finish();
        *res = Response();
        writeError(*res, 500, "internal server error");
      } catch (...) {
        log::printf("[http] handler for {} failed", req->path());
        if (res->event_stream()) res->event_stream()->finish();
        *res = Response();
        writeError(*res, 500, "internal server error");
      }
      net::post(self->executor(), [self, req = std::move(req), res, upload]() mutable {
        self->srv_->handler_end();
        self->respond(*req, *res);
        // The request owns the upload's spilled files: it goes on the worker
        // pool, which removes them.
        if (upload) net::post(*self->srv_->workers, [req = std::move(req)] {});
      });
    });
  }

  template <class Msg>
  bool take_head(const Msg& msg, Request& req) {
    keep_alive_ = msg.keep_alive();
    req.set_method(std::string(msg.method_string()));
    if (!req.set_target(msg.target())) return false;
    for (const auto& f : msg) req.mutable_headers().add(f.name_string(), f.value());
    return true;
  }

  bhttp::basic_parser<true>& active() {
    if (mparser_) return *mparser_;
    return *parser_;
  }

  void fill_headers(bhttp::fields& f, const Response& res) {
    for (const auto& [k, v] : res.headers().fields()) {
      if (skip_handler_field(k) || !valid_field_name(k)) continue;
      f.insert(k, safe_field_value(v));
    }
    if (f.find(bhttp::field::date) == f.end()) f.set(bhttp::field::date, http_date());
  }

  void respond(const Request& req, Response& res) {
    if (closed_) {
      if (res.event_stream()) res.event_stream()->finish();
      return;
    }
    if (srv_->stopping) keep_alive_ = false;
    // A status the wire cannot carry is a handler bug: answer 500.
    if (res.status() < 100 || res.status() > 999) res.set_status(500);
    if (res.event_stream()) {
      if (!req.is_head()) return start_stream(res);
      // HEAD: the stream's headers, no body; the stream ends at once.
      auto stream = res.event_stream();
      auto head = std::make_shared<bhttp::response<bhttp::empty_body>>();
      head->version(11);
      head->result(static_cast<unsigned>(res.status()));
      fill_headers(*head, res);
      if (head->find(bhttp::field::content_type) == head->end()) {
        head->set(bhttp::field::content_type, "text/event-stream");
      }
      head->keep_alive(false);
      keep_alive_ = false;
      stream->finish();
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
      state_ = State::Writing;
      stream_.expires_after(srv_->opt.write_timeout);
      bhttp::async_write_header(stream_, *sr, [self = shared_from_this(), head, sr](beast::error_code ec, size_t) {
        self->after_write(ec);
      });
      return;
    }
    if (res.file_body()) return send_file(req, res);
    if (res.borrowed_body() && body_allowed(res.status())) return send_borrowed(req, res);
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(res.status()));
    fill_headers(*out, res);
    if (body_allowed(res.status())) {
      if (!res.headers().has("Content-Type") && !res.body().empty()) {
        out->set(bhttp::field::content_type, Response::detect_content_type(res.body()));
      }
      out->content_length(res.body().size());
      if (!req.is_head()) out->body() = std::move(res.mutable_body());
    }
    out->keep_alive(keep_alive_);
    write_message(out);
  }

  template <class Msg>
  void write_message(std::shared_ptr<Msg> out) {
    state_ = State::Writing;
    stream_.expires_after(srv_->opt.write_timeout);
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, size_t) {
      self->after_write(ec);
    });
  }

  void after_write(beast::error_code ec) {
    if (!ec && linger_ && !srv_->stopping) return linger();
    if (ec || !keep_alive_ || srv_->stopping) return close();
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    read_head();
  }

  void reply_error(int status, std::string_view message) {
    keep_alive_ = false;
    linger_ = true;
    mparser_.reset();
    discard_upload();
    Response res;
    writeError(res, status, message);
    Request req;
    req.set_method("GET");
    respond(req, res);
  }

  // The answer to a refused request is out, but the client may still be
  // sending the body: closing now, with its bytes unread, resets the
  // connection, and the reset can cost the client the answer. So: stop
  // sending, read and drop for a short bounded while, then close.
  void linger() {
    state_ = State::Lingering;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    linger_left_ = srv_->opt.linger_bytes;
    stream_.expires_after(srv_->opt.linger_time);
    drain();
  }

  void drain() {
    constexpr size_t kDrain = 16 * 1024;
    if (!drain_) drain_ = std::make_unique<char[]>(kDrain);
    stream_.async_read_some(net::buffer(drain_.get(), kDrain), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec || n >= self->linger_left_) return self->close();
      self->linger_left_ -= n;
      self->drain();
    });
  }

  // ---- files ----

  void send_file(const Request& req, Response& res) {
    const FileBody& fb = *res.file_body();
    if (fb.reader) {
      file_ = fb.reader;
      pieces_ = fb.pieces;
      return send_pieces(req, res, res.status());
    }
    auto opened = files::FileReader::open(fb.path);
    if (!opened) {
      Response nf;
      notFound(nf);
      return respond(req, nf);
    }
    file_ = std::move(*opened);
    auto size = static_cast<int64_t>(file_->size());
    int status = res.status();
    int64_t first = 0, last = size - 1;
    std::string content_range;
    std::string range = req.header("Range");
    if (fb.ranges && status == 200 && !range.empty()) {
      if (auto r = single_range(range, size)) {
        if (r->first < 0) {
          file_.reset();
          Response bad;
          for (const auto& [k, v] : res.headers().fields()) bad.add_header(k, v);
          bad.set_status(416);
          bad.set_header("Accept-Ranges", "bytes");
          bad.set_header("Content-Range", "bytes */" + std::to_string(size));
          bad.remove_header("Content-Type");
          bad.set_header("Content-Type", "text/plain; charset=utf-8");
          bad.set_body("invalid range: failed to overlap\n");
          return respond(req, bad);
        }
        first = r->first;
        last = r->second;
        status = 206;
        content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
      }
    }
    if (fb.ranges) res.set_header("Accept-Ranges", "bytes");
    if (!content_range.empty()) res.set_header("Content-Range", content_range);
    pieces_.assign(1, FilePiece{{}, static_cast<uint64_t>(first), static_cast<uint64_t>(size == 0 ? 0 : last - first + 1)});
    send_pieces(req, res, status);
  }

  // Sends the head, then pieces_ (text and slices of file_).
  void send_pieces(const Request& req, const Response& res, int status) {
    auto head = std::make_shared<bhttp::response<bhttp::empty_body>>();
    head->version(11);
    head->result(static_cast<unsigned>(status));
    fill_headers(*head, res);
    if (head->find(bhttp::field::content_type) == head->end()) {
      head->set(bhttp::field::content_type, "application/octet-stream");
    }
    uint64_t len = 0;
    for (const auto& p : pieces_) len += p.text.size() + p.length;
    head->content_length(len);
    head->keep_alive(keep_alive_);
    if (req.is_head() || !body_allowed(status)) pieces_.clear();
    piece_ = 0;
    text_sent_ = false;
    slice_done_ = 0;
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
    state_ = State::Writing;
    stream_.expires_after(srv_->opt.write_timeout);
    bhttp::async_write_header(stream_, *sr, [self = shared_from_this(), head, sr](beast::error_code ec, size_t) {
      if (ec) return self->end_file(ec);
      self->file_chunk();
    });
  }

  // A borrowed body goes out in pieces straight from where it lives.
  void send_borrowed(const Request& req, Response& res) {
    view_ = *res.borrowed_body();
    view_keep_ = std::make_shared<Response>(std::move(res));  // keeps the owner alive
    auto head = std::make_shared<bhttp::response<bhttp::empty_body>>();
    head->version(11);
    head->result(static_cast<unsigned>(view_keep_->status()));
    fill_headers(*head, *view_keep_);
    if (head->find(bhttp::field::content_type) == head->end()) {
      head->set(bhttp::field::content_type, Response::detect_content_type(view_.substr(0, 512)));
    }
    head->content_length(view_.size());
    head->keep_alive(keep_alive_);
    if (req.is_head()) view_ = {};
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
    state_ = State::Writing;
    stream_.expires_after(srv_->opt.write_timeout);
    bhttp::async_write_header(stream_, *sr, [self = shared_from_this(), head, sr](beast::error_code ec, size_t) {
      if (ec) return self->end_borrowed(ec);
      self->borrowed_chunk();
    });
  }

  void borrowed_chunk() {
    if (view_.empty()) return end_borrowed({});
    auto piece = view_.substr(0, 64 * 1024);
    view_.remove_prefix(piece.size());
    stream_.expires_after(srv_->opt.write_timeout);
    net::async_write(stream_, net::buffer(piece.data(), piece.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->end_borrowed(ec);
                       self->borrowed_chunk();
                     });
  }

  void end_borrowed(beast::error_code ec) {
    view_ = {};
    view_keep_.reset();
    after_write(ec);
  }

  void file_chunk() {
    while (piece_ < pieces_.size()) {
      const FilePiece& p = pieces_[piece_];
      if (!text_sent_) {
        text_sent_ = true;
        if (!p.text.empty()) return write_file_bytes(net::buffer(p.text));
      }
      if (slice_done_ < p.length) {
        // Disk reads block: they run on the worker pool, and the slice is
        // written from the connection's own executor once read.
        const auto want = static_cast<size_t>(std::min<uint64_t>(p.length - slice_done_, 64 * 1024));
        const uint64_t at = p.offset + slice_done_;
        net::post(*srv_->workers, [self = shared_from_this(), at, want] {
          self->chunk_.resize(want);
          auto n = self->file_->read_at(at, self->chunk_.data(), want);
          net::post(self->executor(), [self, got = n ? *n : size_t{0}] { self->file_slice_read(got); });
        });
        return;
      }
      ++piece_;
      text_sent_ = false;
      slice_done_ = 0;
    }
    end_file({});
  }

  void file_slice_read(size_t n) {
    if (n == 0) {
      // The file shrank under us: the promised length cannot be sent.
      keep_alive_ = false;
      return end_file(net::error::eof);
    }
    chunk_.resize(n);
    slice_done_ += n;
    write_file_bytes(net::buffer(chunk_));
  }

  void write_file_bytes(net::const_buffer b) {
    stream_.expires_after(srv_->opt.write_timeout);
    net::async_write(stream_, b, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end_file(ec);
      self->file_chunk();
    });
  }

  void end_file(beast::error_code ec) {
    file_.reset();
    pieces_.clear();
    chunk_.clear();
    chunk_.shrink_to_fit();
    after_write(ec);
  }

  // ---- event streams ----

  void start_stream(Response& res) {
    es_ = res.event_stream();
    state_ = State::Streaming;
    ++srv_->open_streams;
    auto head = std::make_shared<bhttp::response<bhttp::empty_body>>();
    head->version(11);
    head->result(static_cast<unsigned>(res.status()));
    fill_headers(*head, res);
    if (head->find(bhttp::field::content_type) == head->end()) {
      head->set(bhttp::field::content_type, "text/event-stream");
    }
    head->chunked(true);
    head->keep_alive(false);
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
    writing_ = true;
    stream_.expires_after(srv_->opt.write_timeout);
    bhttp::async_write_header(stream_, *sr, [self = shared_from_this(), head, sr](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      self->stream_.expires_never();
      auto sink = std::make_shared<Sink>();
      sink->conn = self;
      self->sink_ = sink;
      self->es_->attach(sink);
      self->watch_peer();
      self->pump();
    });
  }

  // A client of a stream sends nothing; a finished read means it went away.
  void watch_peer() {
    stream_.socket().async_read_some(net::buffer(peek_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->watch_peer();
    });
  }

  void pump() {
    if (closed_ || writing_ || !es_) return;
    bool closing = false;
    auto frames = es_->take(&closing);
    if (frames.empty()) {
      if (closing) {
        writing_ = true;
        stream_.expires_after(srv_->opt.write_timeout);
        net::async_write(stream_, bhttp::make_chunk_last(), [self = shared_from_this()](beast::error_code, size_t) {
          self->writing_ = false;
          self->close();
        });
      }
      return;
    }
    out_.clear();
    for (auto& f : frames) out_.append(f);
    writing_ = true;
    stream_.expires_after(srv_->opt.write_timeout);
    net::async_write(stream_, bhttp::make_chunk(net::buffer(out_)),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       if (ec) return self->close();
                       self->stream_.expires_never();
                       if (self->out_.capacity() > 16 * 1024) self->out_.shrink_to_fit();
                       self->pump();
                     });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    waiting_since_.store(0);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    file_.reset();
    mparser_.reset();
    discard_upload();
    drain_.reset();
    if (es_) {
      --srv_->open_streams;
      es_->finish();
    }
    srv_->remove(id_);
  }

  std::shared_ptr<ServerState> srv_;
  beast::tcp_stream stream_;
  uint64_t id_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // multipart bodies: the parser that reads them into the upload's buffer
  std::optional<bhttp::request_parser<bhttp::buffer_body>> mparser_;
  std::shared_ptr<Upload> upload_;
  State state_ = State::Reading;
  std::atomic<int64_t> waiting_since_{0};  // steady clock ticks; 0 = not waiting for a head
  bool checking_ = false;                  // the early checks of the head run
  bool linger_ = false;
  size_t linger_left_ = 0;
  std::unique_ptr<char[]> drain_;
  bool keep_alive_ = true;
  bool closed_ = false;
  size_t requests_ = 0;
  std::chrono::steady_clock::time_point body_start_{};
  std::chrono::steady_clock::duration body_paused_{};  // waiting for the worker pool
  uint64_t body_bytes_ = 0;
  bool window_open_ = false;                       // progress windows after the grace period
  std::chrono::steady_clock::duration window_end_{};
  uint64_t window_base_ = 0;
  // file bodies
  std::shared_ptr<const files::FileReader> file_;
  std::vector<FilePiece> pieces_;
  size_t piece_ = 0;
  bool text_sent_ = false;
  uint64_t slice_done_ = 0;
  std::string chunk_;
  // borrowed bodies
  std::string_view view_;
  std::shared_ptr<Response> view_keep_;
  // event streams
  std::shared_ptr<EventStream> es_;
  std::shared_ptr<Sink> sink_;
  std::string out_;
  bool writing_ = false;
  char peek_[64];
};

void ServerState::accept() {
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == net::error::operation_aborted || self->stopping) return;
      // Out of descriptors and the like: try again shortly.
      auto t = std::make_shared<net::steady_timer>(self->ioc, std::chrono::milliseconds(50));
      t->async_wait([self, t](beast::error_code) {
        if (!self->stopping) self->accept();
      });
      return;
    }
    if (self->stopping) return;
    uint64_t id;
    bool full;
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(self->mu);
      id = ++self->next_id;
      full = self->conns.size() >= self->opt.max_connections;
      // At the cap the connection that has waited longest for a request
      // head (or idles between requests) makes room; one with a request in
      // progress or a live stream is never taken.
      if (full) {
        int64_t oldest = 0;
        for (auto& [cid, w] : self->conns) {
          auto c = w.lock();
          if (!c || c->evicted) continue;
          int64_t since = c->waiting_since();
          if (since != 0 && (oldest == 0 || since < oldest)) {
            oldest = since;
            victim = std::move(c);
          }
        }
        if (victim) {
          victim->evicted = true;
          full = false;
        }
      }
    }
    if (victim) {
      self->evict_log.note("connection limit reached, longest-waiting connection closed");
      net::post(victim->executor(), [victim] { victim->evict(); });
    }
    if (full) {
      self->over_capacity_log.note("connection limit reached, connection refused");
      beast::error_code ignored;
      sock.close(ignored);
      return self->accept();
    }
    auto c = std::make_shared<Connection>(self, std::move(sock), id);
    self->add(id, c);
    net::dispatch(c->executor(), [c] { c->start(); });
    self->accept();
  });
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<ServerState>()) {
  impl_->handler = std::move(handler);
  impl_->opt = std::move(options);
  if (impl_->opt.spill_cap > 0) impl_->spill_space = std::make_shared<SpillSpace>(impl_->opt.spill_cap);
}

Server::~Server() {
  if (impl_->started && !impl_->stopped) stop(std::chrono::milliseconds(0));
}

Result<uint16_t> Server::start() {
  auto& im = *impl_;
  if (im.started) return fail("listen: already started");
  beast::error_code ec;
  auto addr = net::ip::make_address(im.opt.address, ec);
  if (ec) return fail("listen: bad address " + text::quote(im.opt.address));
  tcp::endpoint ep(addr, im.opt.port);
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message(), ErrorKind::Unavailable);
  im.port = im.acceptor.local_endpoint().port();
  im.started = true;
  im.workers = std::make_unique<net::thread_pool>(std::max(1, im.opt.worker_threads));
  im.work.emplace(im.ioc.get_executor());
  im.accept();
  for (int i = 0; i < std::max(1, im.opt.io_threads); ++i) {
    im.threads.emplace_back([&im] {
      // An exception from a completion handler must not end the process.
      while (true) {
        try {
          im.ioc.run();
          return;
        } catch (const std::exception& e) {
          log::printf("[http] io thread: {}", e.what());
        }
      }
    });
  }
  return im.port.load();
}

uint16_t Server::port() const { return impl_->port; }

size_t Server::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

size_t Server::streams() const { return impl_->open_streams; }

uint64_t Server::spilled_bytes() const { return impl_->spill_space ? impl_->spill_space->used() : 0; }

bool Server::stop(std::chrono::milliseconds grace) {
  auto& im = *impl_;
  if (!im.started || im.stopped) return true;
  im.stopped = true;
  im.stopping = true;
  net::post(im.ioc, [self = impl_] {
    beast::error_code ec;
    self->acceptor.close(ec);
  });
  auto each = [&im](auto fn) {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(im.mu);
      for (auto& [id, w] : im.conns) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) net::post(c->executor(), [c, fn] { fn(*c); });
  };
  each([](Connection& c) { c.soft_stop(); });
  bool clean;
  {
    std::unique_lock lock(im.mu);
    clean = im.cv.wait_for(lock, grace, [&] { return im.active_handlers == 0 && im.conns.empty(); });
  }
  if (!clean) each([](Connection& c) { c.hard_stop(); });
  bool handlers_done;
  {
    std::unique_lock lock(im.mu);
    handlers_done = im.cv.wait_for(lock, std::chrono::milliseconds(clean ? 0 : 200),
                                   [&] { return im.active_handlers == 0; });
  }
  im.work.reset();
  im.ioc.stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
  // Let aborted operations release their connections.
  im.ioc.restart();
  {
    std::lock_guard lock(im.mu);
    for (auto& [id, w] : im.conns) {
      if (auto c = w.lock()) net::post(c->executor(), [c] { c->hard_stop(); });
    }
  }
  im.ioc.run_for(std::chrono::milliseconds(100));
  if (handlers_done) {
    im.workers->join();
    // Work that finished after the I/O threads stopped posted its
    // completion here: let it release its connection.
    im.ioc.restart();
    im.ioc.poll();
  } else {
    // A handler is stuck; leave its thread behind rather than hang shutdown.
    log::line("[http] stop: handlers still running after the grace period");
    im.workers->stop();
    (void)im.workers.release();
  }
  return clean;
}

}  // namespace mq::http
