/*
 * Implements the message types that pass between server and handlers, and the shared reply
 * helpers. Header fields are an ordered list searched without regard to case, and both requests
 * and responses build on it. A request parses its form body on first demand and keeps the result,
 * while a response only records what is to be sent later. The event stream is a bounded queue
 * under one mutex: producers add frames and wake the attached sink, the server takes the frames,
 * and finish ends it. Wake calls and callbacks run after the mutex is released, so they may call
 * back into the stream.
 */
#include <algorithm>
#include <deque>
#include <mutex>

#include "http/http.h"

#include "core/log.h"
#include "http/multipart.h"

namespace mq::http {

// ---- Headers ----

std::optional<std::string> Headers::find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (text::equal_fold(k, name)) return v;
  }
  return std::nullopt;
}

// An absent field and an empty one look the same here; has() or find() tells them apart.
std::string Headers::get(std::string_view name) const { return find(name).value_or(""); }

bool Headers::has(std::string_view name) const { return find(name).has_value(); }

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (text::equal_fold(k, name)) out.push_back(v);
  }
  return out;
}

// The first match keeps its place and its spelling of the name, and later ones are erased: fields
// A, B, a after set("a", "1") are A: 1 and B.
void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return text::equal_fold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second = std::string(value);
  auto rest = std::remove_if(it + 1, fields_.end(),
                             [&](const auto& f) { return text::equal_fold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return text::equal_fold(f.first, name); });
}

// ---- Request ----

Request::Request() = default;
// Defaulted here and not in the header, because destroying or moving the unique_ptr members needs
// the complete multipart types.
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

void Request::set_method(std::string m) {
  head_ = m == "HEAD";
  method_ = head_ ? "GET" : std::move(m);
}

// Splits at the first "?": "/a%20b?x=1?y" gives the raw path "/a%20b", the path "/a b" and the
// query "x=1?y".
bool Request::set_target(std::string_view target) {
  auto q = target.find('?');
  raw_path_ = std::string(target.substr(0, q));
  raw_query_ = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  auto decoded = text::url_decode(raw_path_, false);
  path_ = decoded ? *decoded : raw_path_;
  query_ = text::Query::parse(raw_query_);
  return decoded.has_value();
}

// A bare "?" at the end is not restored, since an empty query looks the same as none.
std::string Request::target() const {
  return raw_query_.empty() ? raw_path_ : raw_path_ + "?" + raw_query_;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& line : headers_.values("Cookie")) {
    for (const auto& piece : text::split(line, ';')) {
      auto p = text::trim(piece);
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      // Cookie names compare exactly, unlike header names.
      if (text::trim(p.substr(0, eq)) != name) continue;
      auto v = text::trim(p.substr(eq + 1));
      // A lone quote is both front and back, so the length test keeps it as a plain value.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string Request::form_value(std::string_view key) const {
  if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    auto ct = text::to_lower(text::trim(headers_.get("Content-Type")));
    // A prefix test, so parameters such as "; charset=utf-8" may follow the type.
    if (ct.starts_with("application/x-www-form-urlencoded")) {
      // Parsed on the first lookup and kept; a body set after that is not seen here.
      if (!body_form_) body_form_ = text::Query::parse(body_);
      // Asking has() first lets a key that is present but empty in the body win over the query.
      if (body_form_->has(key)) return body_form_->get(key);
    } else if (multipart_ && multipart_->has_value(key)) {
      return multipart_->value(key);
    }
  }
  return query_.get(key);
}

Result<const MultipartForm*> Request::multipart() {
  MultipartLimits limits;
  limits.temp_dir = temp_dir_;
  return multipart(limits);
}

void Request::set_multipart_parser(std::unique_ptr<MultipartParser> parser) {
  multipart_parser_ = std::move(parser);
}

// Once a parse has succeeded, later calls return that form and their limits are ignored. A failure
// stores no form, so a later call tries again.
Result<const MultipartForm*> Request::multipart(const MultipartLimits& limits) {
  if (multipart_) return multipart_.get();
  if (multipart_parser_) {
    // Checked before finish(), so a form over the caller's limits is refused with the parser still
    // in place.
    if (auto st = multipart_parser_->check(limits); !st) return std::unexpected(st.error());
    auto form = multipart_parser_->finish();
    if (!form) return std::unexpected(form.error());
    multipart_ = std::make_unique<MultipartForm>(std::move(*form));
    multipart_parser_.reset();
    return multipart_.get();
  }
  auto form = parse_multipart(headers_.get("Content-Type"), body_, limits);
  if (!form) return std::unexpected(form.error());
  multipart_ = std::make_unique<MultipartForm>(std::move(*form));
  return multipart_.get();
}

// ---- EventStream ----

struct EventStream::State {
  // Guards the queue, the flags, the callbacks and the sink. max_queue is written only in the
  // constructor and is read without the lock.
  mutable std::mutex mu;
  size_t max_queue = 64;
  std::deque<std::string> queue;
  // closing means no new frames, but those queued still go out; finished means the stream is over
  // and its queue has been emptied.
  bool closing = false;
  bool finished = false;
  std::vector<std::function<void()>> on_close;
  std::vector<std::function<void()>> on_drain;
  // Weak, so the stream does not keep its sink alive; a sink that is gone is simply not woken.
  std::weak_ptr<Sink> sink;
};

EventStream::EventStream(size_t max_queue) : state_(std::make_shared<State>()) {
  // With a limit of 0 every send would be refused, so at least one frame may wait.
  state_->max_queue = max_queue == 0 ? 1 : max_queue;
}

EventStream::~EventStream() = default;

bool EventStream::send(std::string frame) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing || state_->finished) return false;
    if (state_->queue.size() >= state_->max_queue) return false;
    state_->queue.push_back(std::move(frame));
    // The strong reference taken under the lock keeps the sink alive for the wake call after it.
    // Waking inside the lock would deadlock if the sink called take() directly.
    sink = state_->sink.lock();
  }
  if (sink) sink->wake();
  return true;
}

bool EventStream::send_event(std::string_view name, std::string_view data) {
  std::string f;
  // The extra 16 fit a single data line: 7 for "event: ", 6 for "data: " and 3 line breaks.
  f.reserve(name.size() + data.size() + 16);
  if (!name.empty()) f.append("event: ").append(name).append("\n");
  // Each line of the data becomes its own data line (CR, LF and CRLF end lines).
  size_t start = 0;
  // "a\r\nb" gives the lines "data: a" and "data: b". Empty data still gives one empty data line,
  // and so does a line break at the very end.
  while (true) {
    size_t end = data.find_first_of("\r\n", start);
    f.append("data: ").append(data.substr(start, end == std::string_view::npos ? end : end - start));
    f.push_back('\n');
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  // The blank line is what ends an event for the client.
  f.push_back('\n');
  return send(std::move(f));
}

bool EventStream::send_comment(std::string_view text) {
  std::string f = ": ";
  // A line break would end the comment and let the rest be read as a field, so it becomes a space.
  for (char c : text) f.push_back(c == '\n' || c == '\r' ? ' ' : c);
  f.append("\n\n");
  return send(std::move(f));
}

bool EventStream::send_retry(std::chrono::milliseconds ms) {
  return send("retry: " + std::to_string(ms.count()) + "\n\n");
}

bool EventStream::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closing || state_->finished;
}

void EventStream::close() {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(state_->mu);
    // Only the first call gets further, so the sink is woken once for closing.
    if (state_->closing || state_->finished) return;
    state_->closing = true;
    sink = state_->sink.lock();
  }
  if (sink) sink->wake();
}

void EventStream::on_close(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    // Tested under the same lock that finish() takes, so the callback is either stored for
    // finish() or run below, never lost or run twice.
    if (!state_->finished) {
      state_->on_close.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void EventStream::on_drain(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    if (!state_->queue.empty()) {
      state_->on_drain.push_back(std::move(fn));
      return;
    }
  }
  // Runs without the lock, so the callback may send its next frames directly.
  fn();
}

size_t EventStream::max_queue() const { return state_->max_queue; }

void EventStream::attach(std::shared_ptr<Sink> sink) {
  bool pending;
  {
    std::lock_guard lock(state_->mu);
    state_->sink = sink;
    // Frames queued or a close asked before a sink was attached woke nobody; this makes up for
    // that wake.
    pending = !state_->queue.empty() || state_->closing;
  }
  if (pending && sink) sink->wake();
}

std::vector<std::string> EventStream::take(bool* closing) {
  std::vector<std::function<void()>> drained;
  std::vector<std::string> out;
  {
    std::lock_guard lock(state_->mu);
    out.assign(std::make_move_iterator(state_->queue.begin()), std::make_move_iterator(state_->queue.end()));
    state_->queue.clear();
    // Read under the same lock that empties the queue: since send() refuses once closing is set,
    // true means that no frames follow these.
    if (closing) *closing = state_->closing;
    if (!out.empty()) drained.swap(state_->on_drain);
  }
  // What these callbacks send lands in the emptied queue and waits for the next take().
  for (auto& fn : drained) fn();
  return out;
}

void EventStream::finish() {
  std::vector<std::function<void()>> callbacks;
  std::vector<std::function<void()>> drains;  // dropped unrun, outside the lock
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    // Set before the callbacks run, so a send() from one of them returns false and a new
    // on_close() runs at once.
    state_->finished = true;
    state_->queue.clear();
    callbacks.swap(state_->on_close);
    drains.swap(state_->on_drain);
  }
  for (auto& fn : callbacks) fn();
}

size_t EventStream::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

// ---- Response ----

void Response::file(std::filesystem::path path, bool ranges) {
  file_ = FileBody{std::move(path), ranges, nullptr, {}};
}

void Response::file_pieces(std::shared_ptr<const files::FileReader> file, std::vector<FilePiece> pieces) {
  body_.clear();
  view_.reset();
  view_owner_.reset();
  file_ = FileBody{{}, false, std::move(file), std::move(pieces)};
}

std::string Response::body_bytes() const {
  if (!file_) return std::string(body_view());
  if (!file_->reader) return files::read_all(file_->path).value_or("");
  std::string out;
  for (const auto& p : file_->pieces) {
    out += p.text;
    size_t at = out.size();
    // Grows by the full piece, reads into that space, then cuts to what arrived: a piece of 10
    // bytes with only 4 left in the file adds 4.
    out.resize(at + p.length);
    size_t got = 0;
    while (got < p.length) {
      auto n = file_->reader->read_at(p.offset + got, out.data() + at + got, p.length - got);
      // Stops on a read error or at the end of the file; a short read just goes round again.
      if (!n || *n == 0) break;
      got += *n;
    }
    out.resize(at + got);
  }
  return out;
}

std::shared_ptr<EventStream> Response::start_event_stream(size_t max_queue) {
  // The queue limit counts only on the first call; later calls get the existing stream with its
  // old limit.
  if (!stream_) stream_ = std::make_shared<EventStream>(max_queue);
  return stream_;
}

std::string Response::detect_content_type(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                             body[i] == '\r' || body[i] == '\f')) {
    ++i;
  }
  auto rest = body.substr(i);
  static constexpr std::string_view kTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE", "<A",   "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kTags) {
    // One more character must follow the tag, so a body of just "<p" is plain text.
    if (rest.size() <= tag.size()) continue;
    if (!text::equal_fold(rest.substr(0, tag.size()), tag)) continue;
    char next = rest[tag.size()];
    // The next character must end the tag name: "<b>hi" matches "<B", but "<blockquote>" does not,
    // as "l" follows. A comment opener needs no such end.
    if (tag == "<!--" || next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  return "text/plain; charset=utf-8";
}

// ---- reply helpers ----

namespace {
template <class J>
void write_json(Response& res, int status, const J& v) {
  std::string body;
  try {
    // Encoded before the response is touched, so a failure can still be answered as a clean 500.
    body = json::dump(v);
  } catch (const std::exception& e) {
    // Never the success status with an empty body.
    log::printf("[http] reply could not be encoded: {}", e.what());
    return writeError(res, 500, "internal server error");
  }
  res.set_header("Content-Type", "application/json");
  res.set_status(status);
  body += '\n';
  // Appends, so text already in the body stays in front; writeError replaces the body instead.
  res.write(body);
}
}  // namespace

void writeJSON(Response& res, int status, const json::Value& v) { write_json(res, status, v); }
void writeJSON(Response& res, int status, const json::Map& v) { write_json(res, status, v); }

void writeError(Response& res, int status, std::string_view message) {
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_status(status);
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  res.set_body(json::dump(v) + "\n");
}

void notFound(Response& res) {
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_status(404);
  res.set_body("404 page not found\n");
}

Result<json::Value> readJSONBodyMax(const Request& req, Response& res, int64_t max) {
  // Without this, a negative limit would turn into a huge unsigned number below and let any body
  // through.
  if (max < 0) max = 0;
  if (req.body().size() > uint64_t(max)) {
    writeError(res, 413, kBodyTooLarge);
    return fail(kBodyTooLarge, ErrorKind::Invalid);
  }
  return json::parse_first(req.body());
}

void redirect(const Request& req, Response& res, std::string_view location, int status) {
  res.set_header("Location", location);
  res.set_status(status);
  // HEAD counts here too, since set_method stores it as "GET".
  if (req.method() == "GET") {
    res.set_header("Content-Type", "text/html; charset=utf-8");
    res.set_body("<a href=\"" + text::html_escape(location) + "\">" + std::string(status_text(status)) +
                 "</a>.\n\n");
  } else {
    res.set_body("");
  }
}

// redirect() also uses this as its link text, so a status missing here gives a link without text.
std::string_view status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace mq::http
