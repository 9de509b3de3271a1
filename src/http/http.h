// The HTTP types that handlers see: Headers, Request, Response, EventStream,
// Handler, and the shared reply helpers (writeJSON, writeError, notFound).
//
// Nothing here exposes Boost: the server (http/server.h) owns the sockets
// and turns the wire format into these types. Handler code runs on the
// server's blocking worker pool and may call SQLite, IMAP or SMTP.
//
// Ownership and threads:
// - A Request and its Response belong to one handler call; they are not
//   shared between threads and must not be kept after the handler returns
//   (except the EventStream, which is shared_ptr-owned, see below).
// - Responses are buffered: nothing goes out before the outermost handler
//   returns, so status and headers can be replaced until then. A file body
//   (Response::file) and an event stream (Response::start_event_stream) are
//   sent by the server after the handler returns.
// - EventStream is thread-safe; any thread may send to it at any time.
// - An exception escaping a handler is logged and answered 500.
//
// Tests call handlers in-process with Request/Response, or serve them with
// http::Server on port 0 and talk to it with the raw client of the tests
// (tests/http/client.h, library mq_test_httpclient).
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/result.h"
#include "core/text.h"

namespace mq::http {

class MultipartForm;
class MultipartParser;
struct MultipartLimits;

// Header fields in their order; names compare without regard to ASCII case.
class Headers {
 public:
  // First value of `name`; "" when absent.
  std::string get(std::string_view name) const;
  std::optional<std::string> find(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string_view value);
  // Appends a field (Set-Cookie and other repeatable fields).
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One incoming request. Built by the server (or by tests through the setters).
class Request {
 public:
  Request();

  // The method as sent ("post" stays "post"), except that HEAD is presented
  // as "GET": the server answers HEAD as GET and drops the body. is_head()
  // tells the two apart.
  const std::string& method() const { return method_; }
  bool is_head() const { return head_; }
  // The path with percent escapes decoded (routing uses it).
  const std::string& path() const { return path_; }
  // The path exactly as sent in the request target, without the query.
  const std::string& raw_path() const { return raw_path_; }
  // The query string without "?" as sent; query() parses it ("+" is a space,
  // the first value of a key wins).
  const std::string& raw_query() const { return raw_query_; }
  const text::Query& query() const { return query_; }
  // Request target as sent (path and query).
  std::string target() const;

  const Headers& headers() const { return headers_; }
  std::string header(std::string_view name) const { return headers_.get(name); }
  // The Host header ("" when absent).
  std::string host() const { return headers_.get("Host"); }
  // Value of the cookie `name`; the first one when the name repeats.
  std::optional<std::string> cookie(std::string_view name) const;

  // The whole body (already bounded by the route's body limit). Empty for
  // a multipart/form-data body that the server parsed as it arrived (see
  // multipart()).
  const std::string& body() const { return body_; }
  // "ip:port" of the peer.
  const std::string& remote_addr() const { return remote_addr_; }

  // Form values: for POST, PUT and PATCH with an urlencoded body the body's
  // value wins, then the query's; "" when absent. Multipart bodies are read
  // through multipart(); their plain fields are also seen here once
  // multipart() has been called.
  std::string form_value(std::string_view key) const;
  // Parses a multipart/form-data body once and returns it (later calls return
  // the same form). Errors: not a multipart body, bad or missing boundary,
  // a limit exceeded, a temporary file that cannot be written. The form (and
  // its temporary files) lives as long as the Request.
  //
  // The server parses a multipart/form-data body while it arrives, within
  // its own maximum limits, and spills file parts to its temporary folder as
  // they come; these calls then answer from that parse: the handler's limits
  // give the same errors as a parse of the whole body would (a limit above
  // the server's maximum counts as the maximum), and a file may already be
  // in a temporary file where it would have fitted in memory.
  Result<const MultipartForm*> multipart();
  Result<const MultipartForm*> multipart(const MultipartLimits& limits);

  // Values attached by middleware (session e-mail, delegation, ...).
  // get() returns nullptr when absent or of another type.
  template <class T>
  void set_value(const std::string& key, T value) {
    for (auto& [k, v] : values_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    values_.emplace_back(key, std::any(std::move(value)));
  }
  template <class T>
  const T* get_value(std::string_view key) const {
    for (auto& [k, v] : values_) {
      if (k == key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

  // Setters used by the server, the router's tests and handler tests.
  void set_method(std::string m);  // "HEAD" becomes "GET" with is_head()
  // Sets raw path, decoded path and query from a request target
  // ("/a%20b?x=1"). Returns false on a bad escape in the path (the raw text
  // is then kept as the decoded path; the server answers such requests 400).
  bool set_target(std::string_view target);
  void set_path(std::string decoded) { path_ = std::move(decoded); }
  Headers& mutable_headers() { return headers_; }
  void set_header(std::string_view name, std::string_view value) { headers_.set(name, value); }
  void set_body(std::string body) { body_ = std::move(body); }
  void set_remote_addr(std::string a) { remote_addr_ = std::move(a); }
  // Folder for spilled multipart files ("" = the system temporary folder).
  void set_temp_dir(std::filesystem::path dir) { temp_dir_ = std::move(dir); }
  // The body was fed to `parser` as it arrived (the server); body() stays
  // empty and multipart() answers from the parser.
  void set_multipart_parser(std::unique_ptr<MultipartParser> parser);

  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

 private:
  std::string method_;
  bool head_ = false;
  std::string path_, raw_path_, raw_query_;
  text::Query query_;
  Headers headers_;
  std::string body_;
  std::string remote_addr_;
  std::filesystem::path temp_dir_;
  mutable std::optional<text::Query> body_form_;
  std::unique_ptr<MultipartForm> multipart_;
  std::unique_ptr<MultipartParser> multipart_parser_;
  std::vector<std::pair<std::string, std::any>> values_;
};

// A server-sent event stream bound to one open connection. Created by
// Response::start_event_stream(); the server starts sending once the handler
// returns (status 200 unless set otherwise, chunked, the handler's headers,
// Content-Type "text/event-stream" when the handler set none).
//
// Thread-safe and non-blocking: send() only queues. At most max_queue()
// frames wait to be written; a send beyond that is dropped and returns false
// (a stuck client cannot grow memory). The stream ends when the client goes
// away, when close() is called, when the server stops, or when the server
// cannot send it (the handler threw, the connection was already gone); then
// every on_close callback runs once and send() returns false. A stream whose
// Response is dropped outside the server (handler tests) is not ended.
class EventStream {
 public:
  explicit EventStream(size_t max_queue = 64);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Queues raw bytes exactly as given (one or more complete frames).
  bool send(std::string frame);
  // "event: <name>\ndata: <line>\n...\n\n"; an empty name leaves out the
  // event line. Data is split at line breaks into data lines.
  bool send_event(std::string_view name, std::string_view data);
  // ": <text>\n\n" (heartbeats).
  bool send_comment(std::string_view text);
  // "retry: <ms>\n\n".
  bool send_retry(std::chrono::milliseconds ms);

  bool closed() const;
  // Ends the stream after the frames already queued are written.
  void close();
  // Runs fn once when the stream has ended (at once when it already has).
  // Runs on a server thread: it must be quick and must not block.
  void on_close(std::function<void()> fn);
  // Runs fn once when the frames queued now have been taken for writing
  // (at once, on the calling thread, when none are queued), so a writer can
  // produce its next frames only as the connection takes them. Dropped
  // unrun when the stream ends first. Runs on a server thread: it must be
  // quick and must not block.
  void on_drain(std::function<void()> fn);
  size_t max_queue() const;

  // Used by the server only.
  struct Sink {
    virtual ~Sink() = default;
    virtual void wake() = 0;  // frames are queued or close() was called
  };
  void attach(std::shared_ptr<Sink> sink);
  // Takes every queued frame; sets *closing when close() was asked.
  std::vector<std::string> take(bool* closing);
  // Marks the stream ended and runs the on_close callbacks.
  void finish();
  // Frames queued but not yet taken (tests).
  size_t queued() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One piece of a body sent from an open file: `text`, then `length` bytes
// of the file from `offset`.
struct FilePiece {
  std::string text;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A file sent as the body after the handler returns: the file at `path`, or
// `pieces` of the open file `reader`.
struct FileBody {
  std::filesystem::path path;
  bool ranges = true;  // honour a single "Range: bytes=..." request (path only)
  std::shared_ptr<const files::FileReader> reader;
  std::vector<FilePiece> pieces;
};

// The answer to one request. Default status 200, empty body.
class Response {
 public:
  int status() const { return status_; }
  void set_status(int s) { status_ = s; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  void set_header(std::string_view name, std::string_view value) { headers_.set(name, value); }
  void add_header(std::string_view name, std::string_view value) { headers_.add(name, value); }
  void remove_header(std::string_view name) { headers_.remove(name); }
  std::string header(std::string_view name) const { return headers_.get(name); }

  // Appends to the body.
  void write(std::string_view data) { body_.append(data); }
  // The body text (a borrowed body, below, is not in it).
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }
  // Replaces the body; drops a borrowed body.
  void set_body(std::string body) {
    body_ = std::move(body);
    view_.reset();
    view_owner_.reset();
  }
  // Sends `data` as the body without copying it: it must stay valid while
  // `owner` lives (null for bytes that live as long as the program, such as
  // the compiled asset tree). Replaces the body text.
  void set_borrowed_body(std::string_view data, std::shared_ptr<const void> owner = nullptr) {
    body_.clear();
    view_ = data;
    view_owner_ = std::move(owner);
  }
  const std::optional<std::string_view>& borrowed_body() const { return view_; }
  // The body whichever way it was given (tests).
  std::string_view body_view() const { return view_ ? *view_ : std::string_view(body_); }

  // Sends the file as the body after the handler returns, with
  // Accept-Ranges and single-range support (206 / 416). A file that cannot
  // be opened is answered 404. The current status is used for full bodies.
  void file(std::filesystem::path path, bool ranges = true);
  // Sends `pieces` (text and slices of `file`, in order) as the body after
  // the handler returns, read from the file as the connection takes them:
  // the current status and headers, Content-Length the pieces' total,
  // Content-Type "application/octet-stream" when none was set. The server
  // does no Range handling here (the handler chose the slices). A file that
  // turns out shorter than a slice cuts the connection short.
  void file_pieces(std::shared_ptr<const files::FileReader> file, std::vector<FilePiece> pieces);
  const std::optional<FileBody>& file_body() const { return file_; }
  // The body whichever way it was given, a file body read in (tests).
  std::string body_bytes() const;

  // Turns this response into an event stream (see EventStream). Calling it
  // again returns the same stream.
  std::shared_ptr<EventStream> start_event_stream(size_t max_queue = 64);
  const std::shared_ptr<EventStream>& event_stream() const { return stream_; }

  // The content type the server sends when the handler set none:
  // "text/html; charset=utf-8" when the body starts like HTML, else
  // "text/plain; charset=utf-8".
  static std::string detect_content_type(std::string_view body);

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  std::optional<FileBody> file_;
  std::shared_ptr<EventStream> stream_;
  std::optional<std::string_view> view_;
  std::shared_ptr<const void> view_owner_;
};

using Handler = std::function<void(Request&, Response&)>;
// A wrapper around a handler (middleware).
using Middleware = std::function<Handler(Handler)>;

// JSON success reply: Content-Type "application/json", the status, the value
// (HTML-safe escaping, see core/json.h) and a newline. A value that cannot
// be encoded is logged and answered 500, never the status with no body.
void writeJSON(Response& res, int status, const json::Value& v);
void writeJSON(Response& res, int status, const json::Map& v);
// Error reply: the status, "text/plain; charset=utf-8", nosniff, and
// {"error":"<message>"} with a newline.
void writeError(Response& res, int status, std::string_view message);
// 404 with "404 page not found\n" (text/plain).
void notFound(Response& res);

// The error of a body over the limit of readJSONBodyMax.
inline constexpr const char* kBodyTooLarge = "request body too large";
// The first JSON value of the body when it is at most `max` bytes (a
// negative max counts as 0). A longer body is answered here, 413
// {"error":"request body too large"}, and gives the error kBodyTooLarge: the
// caller then sends nothing more. Any other failure (no JSON value) is
// returned for the caller to answer.
Result<json::Value> readJSONBodyMax(const Request& req, Response& res, int64_t max);
// 301/302/... redirect to `location` with a short HTML body for GET.
void redirect(const Request& req, Response& res, std::string_view location, int status);

// Status text for the status line ("Not Found"); "" for unknown codes.
std::string_view status_text(int status);

}  // namespace mq::http
