// The HTTP/1.1 server: a few I/O threads accept connections and parse
// requests; handlers run on a worker pool sized for blocking work; event
// streams are fed without a thread each.
//
// Limits on outside input: the request head is bounded (header_limit, at
// most 64 KiB, so no header value can outgrow what the parser stores; 431), the body by the route's limit
// (body_limit callback, else default_body_limit; larger bodies get 413), a
// body must arrive within body_deadline and, after body_rate_grace, at no less
// than body_min_rate on average (else 408 and close), reads and idle
// keep-alive connections time out, the number of open connections is capped
// (max_connections; a connection beyond it is closed at once), a
// Transfer-Encoding other than exactly "chunked" and any other malformed
// request get 400 and the connection is closed. early_answer may refuse a
// request from its head alone, before its body is read. A request refused
// before its body was read (early_answer, 413, 431, 408, 400) is answered
// with Connection: close; the server then stops sending and reads and drops
// what the client still sends for a short while (linger_time, at most
// linger_bytes) before it closes, so the client is not reset before it has
// read the answer.
//
// A multipart/form-data body with a valid boundary is parsed while it
// arrives (within `multipart`); its file parts go to temp_dir as they come,
// so an upload holds little memory whatever its size. The handler reads it
// through Request::multipart(); Request::body() is empty then. The body is
// read on the I/O threads one bounded piece at a time and each piece is
// parsed (spill files written) on the worker pool before the next is read;
// the time a piece waits for the pool does not count against body_deadline
// or body_min_rate.
//
// Thread safety: start() and stop() are called by the owner, once each, from
// one thread; port() may be read from any thread after start().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/http.h"
#include "http/multipart.h"

namespace mq::http {

struct ServerState;

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;               // 0 = chosen by the system; see port()
  int io_threads = 2;
  int worker_threads = 32;         // handlers may block on IMAP, SMTP, SQL
  size_t header_limit = 64u << 10;  // whole request head; larger values count as 64 KiB
  // At the cap a new connection closes the one that has waited longest for
  // a request head or idles between requests; when every connection has a
  // request in progress or streams, the new one is closed.
  size_t max_connections = 512;
  size_t default_body_limit = 10u << 20;
  // Body limit for a request head (method, decoded path); 0 = the default.
  std::function<size_t(std::string_view method, std::string_view path)> body_limit;
  // The head of a request must arrive within read_timeout and head_timeout;
  // its body must make progress at least once per read_timeout.
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_deadline{600000};  // the whole body
  std::chrono::milliseconds body_rate_grace{10000};
  size_t body_min_rate = 1024;                       // bytes per second, on average
  // After body_rate_grace, every body_window must bring body_window_bytes.
  std::chrono::milliseconds body_window{10000};
  size_t body_window_bytes = 1024;
  // Runs on the worker pool (it may block) with the request head of a
  // request that has a body (no body, no remote address), before any of the
  // body is read. Returning true sends `res` instead of reading the body,
  // and closes the connection.
  std::function<bool(const Request& head, Response& res)> early_answer;
  std::chrono::milliseconds idle_timeout{120000};  // between keep-alive requests
  std::chrono::milliseconds write_timeout{60000};  // one write (also of a stream)
  std::filesystem::path temp_dir;                  // spilled multipart files
  // The most a handler's multipart limits can allow (temp_dir is the one
  // above); file parts spill once spill_threshold bytes of parts are held.
  MultipartLimits multipart{.memory_limit = 64u << 20,
                            .max_value = 64u << 20,
                            .spill_threshold = 256u << 10,
                            .temp_dir = {},
                            .spill_space = {}};
  // False: multipart bodies are read whole into Request::body() like any
  // other (for servers that hand bodies on byte for byte).
  bool parse_multipart = true;
  // Spilled multipart files of the whole server at once; a part that would
  // pass it gets 503 and the upload's files are removed. 0 = no cap.
  uint64_t spill_cap = 2ull << 30;
  std::chrono::milliseconds linger_time{1000};
  size_t linger_bytes = 4u << 20;
  // Tests: called on the thread that is about to parse a piece of a
  // multipart body (a worker, never an I/O thread).
  std::function<void()> on_multipart_piece;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();  // stop(0) when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens, then starts the threads. Returns the bound port.
  // Errors: a bad address, a port in use ("listen: ...").
  Result<uint16_t> start();
  uint16_t port() const;

  // Stops accepting, ends every open event stream, closes idle connections,
  // lets running handlers finish for up to `grace`, then closes the rest and
  // joins the threads. Returns true when nothing had to be cut off.
  bool stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  // Open connections and open event streams (benchmarks, tests).
  size_t connections() const;
  size_t streams() const;
  uint64_t spilled_bytes() const;  // held by spilled multipart files

 private:
  std::shared_ptr<ServerState> impl_;
};

}  // namespace mq::http
