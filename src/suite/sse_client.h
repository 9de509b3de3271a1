// The event client of a suite app process: it keeps the target's live event
// stream ("/api/events") open with the suite session and hands every event
// to a callback, and the payload the suite windows receive for each event
// as the desktop event "zq:sse:<type>".
//
// Requests carry the suite marker "X-ZQ-App: suite" besides the session
// cookie, as every request of the suite proxy does.
//
// One client per process: Run blocks on a task of its own, connecting and
// reconnecting until Stop. Every wait goes through the injected Sleeper, so
// tests see the exact delays without waiting them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace mq::suite {

// The current session token ("" when signed out). Supplied by the suite
// proxy (its Token); called on the client's task.
using TokenSource = std::function<std::string()>;

// One event: its type ("" when the stream named none) and its data bytes.
using EventCallback = std::function<void(const std::string& type, const std::string& data)>;

// The longest line the client reads from a stream; a longer one ends that
// stream with an error (then the usual reconnect), so a remote server cannot
// make the process hold an unbounded line.
inline constexpr size_t kMaxEventLine = 8u << 20;

struct SSEClientOptions {
  std::shared_ptr<Sleeper> sleeper;  // null: real waiting
  size_t max_line = kMaxEventLine;
};

// Reads the lines of an event stream as they arrive in pieces of any size
// and reports each complete event. Lines end at "\n" and lose their
// trailing "\r" and "\n"; "event:" sets the type (trimmed of blanks),
// "data:" replaces the data (one leading blank removed; data lines are not
// joined), an empty line ends an event and delivers it when the type or the
// data is not empty, every other line is ignored. Used by one thread.
class EventStreamParser {
 public:
  explicit EventStreamParser(size_t max_line = kMaxEventLine) : max_line_(max_line) {}
  // Feeds the next bytes; error when a line grows beyond max_line (the
  // parser is then unusable).
  Status Feed(std::string_view bytes, const EventCallback& cb);

 private:
  void Line(std::string_view line, const EventCallback& cb);
  size_t max_line_;
  std::string partial_;
  std::string type_, data_;
};

class SSEClient {
 public:
  SSEClient(std::string base_url, TokenSource token, std::string core_token, SSEClientOptions options = {});
  ~SSEClient();
  SSEClient(const SSEClient&) = delete;
  SSEClient& operator=(const SSEClient&) = delete;

  // Connects and reconnects until Stop: after every stream (success or not)
  // it waits 1, 2, 4, 8, 16 s and then 30 s for good (never reset). Each
  // stream first delivers ("connected", "") and then the stream's events,
  // in order, on the calling thread. Returns once stopped; at once when
  // Stop came first.
  void Run(const EventCallback& cb);
  // Ends Run from any thread: an open stream is cut within about a second,
  // a wait at once. Later Run calls return at once.
  void Stop();

  // One stream (Run's step): none when stopped meanwhile, else why it
  // ended ("401 unauthorized — waiting for session", "unexpected status
  // 404 Not Found", the transport error, "end of stream", a line over the
  // limit). A 401 first waits, in 15 s steps, until the token source has a
  // token or the client is stopped.
  Status streamOnce(const EventCallback& cb);

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  TokenSource token_;
  std::string core_token_;
  SSEClientOptions options_;
  std::stop_source stop_;
};

// A client for `base` (every trailing "/" removed). `token` may be empty
// (no cookie sent); `core_token` is the local core's access token, sent as
// "X-Core-Token" when not empty. Never fails.
std::unique_ptr<SSEClient> NewSSEClientWithCoreToken(std::string base, TokenSource token, std::string core_token,
                                                     SSEClientOptions options = {});

// The data's members when the bytes are one JSON object; nullopt for
// anything else (JSON null, a list, invalid JSON).
std::optional<json::Value> ParseEventPayload(std::string_view data);

// The desktop event's argument: {"data":<the data bytes as they came, or
// null when empty>,"email":"<the data's string `email` member, trimmed of
// blanks, else empty>"}; for data that is not valid JSON the fixed text
// {"email":"","data":null}. The type is not part of it.
std::string BridgePayload(std::string_view type, std::string_view data);

}  // namespace mq::suite
