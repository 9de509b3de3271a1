// The live event stream "/api/events": a server-sent event response that
// carries the hub's events for the signed-in mailbox and every mailbox
// delegated to it, replays missed inbox mail on connect, sends a heartbeat
// comment every interval and ends with "auth_expired" once the session no
// longer holds.
//
// No thread is held per stream: the handler registers the stream with the
// hub and returns; events reach the wire from the publisher's thread
// through the HTTP layer's non-blocking EventStream; heartbeats and session
// re-checks run from one periodic task per handler (see tick()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/tasks.h"
#include "core/time.h"
#include "http/http.h"
#include "sse/hub.h"
#include "sse/session.h"

namespace mq::sse {

// One label of a missed message.
struct MissedLabel {
  int64_t id = 0;
  std::string name, slug, color;
};

// One message of the catch-up replay.
struct MissedMessage {
  int64_t id = 0;
  std::string subject;
  std::string from;       // sender address
  std::string from_name;  // sender display name
  std::optional<Time> internal_date;
  bool is_read = false, is_starred = false, is_spam = false, is_archived = false, has_attachments = false;
  std::vector<MissedLabel> labels;
};

// The "new_message" data of one missed message for the stream of `email`.
json::Value MissedMessageJSON(const MissedMessage& m, const std::string& email);

// Up to `limit` newest messages of the mailbox view `mailbox` of `email`
// with an id greater than `after_id`, newest first. An error (an unknown
// label slug, say) sends nothing.
using CatchUpSource = std::function<Result<std::vector<MissedMessage>>(
    const std::string& email, const std::string& mailbox, int64_t after_id, int limit)>;

// The `lastId` query value: an optional sign and the digits at its start;
// anything unreadable (or out of range) is 0.
int64_t ParseLastID(std::string_view s);

class SSEHandler {
 public:
  struct Options {
    std::chrono::milliseconds heartbeat{15000};  // heartbeat and session re-check
    std::chrono::milliseconds scan{1000};        // how often due streams are looked for
    std::shared_ptr<Clock> clock = system_clock();
    // Open streams of one account (the signed-in user); a new stream beyond
    // closes that account's oldest. 0 = no cap.
    size_t max_per_account = 32;
  };

  // `hub`, `sessions` and `runner` must outlive every stream this handler
  // opens (the hub and the runner live for the process). With a runner the
  // handler starts its periodic task there; with none, the caller drives
  // tick() (tests). `catch_up` may be empty (no replay).
  SSEHandler(Hub& hub, std::shared_ptr<const SessionSource> sessions, CatchUpSource catch_up,
             TaskRunner* runner, Options options);
  SSEHandler(Hub& hub, std::shared_ptr<const SessionSource> sessions, CatchUpSource catch_up,
             TaskRunner* runner = nullptr);
  ~SSEHandler();
  SSEHandler(const SSEHandler&) = delete;
  SSEHandler& operator=(const SSEHandler&) = delete;

  // The route handler: the request's effective address and its session
  // re-check, then HandleSSE. A request that acts for a delegated mailbox
  // streams that mailbox only: the mailboxes delegated to the delegator were
  // not delegated to the signed-in user.
  void ServeHTTP(http::Request& req, http::Response& res);
  http::Handler handler();

  // Serves one stream for `email`: 401 "Unauthorized" when it is empty;
  // otherwise the stream is registered and open when this returns, and lives
  // until the client goes away, the server stops, or `recheck` fails. With
  // no recheck the session is never re-checked. With `with_delegators` the
  // stream also carries the events of every mailbox delegated to `email`.
  // `account` is the signed-in user the stream counts against ("" = email).
  void HandleSSE(http::Response& res, const http::Request& req, const std::string& email,
                 std::function<bool()> recheck, bool with_delegators = true, const std::string& account = {});

  // Sends the heartbeat (or "auth_expired" and the end) to every stream
  // whose interval has passed by the clock. Re-checks may block; they run
  // on the calling thread with no lock held.
  void tick();

  // Open streams of this handler.
  size_t open_streams() const;

 private:
  struct State;
  explicit SSEHandler(std::shared_ptr<State> st) : state_(std::move(st)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mq::sse
