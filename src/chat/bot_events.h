// The bot event streams of the bot API: each open stream is bound to the
// bot's live queue (botStreamConn) and fed without a thread of its own.
//
// A stream is opened in two steps. open() registers a fresh live queue for
// the bot (closing an older stream's queue, which ends that stream) and
// binds it to the connection; payloads pushed from then on wait in the queue.
// The endpoint then writes its opening frames (the replay) with write(), and
// live() lets the queue flow: what waited is written after the replay, and
// from then on every push moves its payload onto the connection from the
// pushing thread (under the stream's own lock, so frames keep their order).
//
// A closed queue (a newer stream of the same bot took over), a frame the
// connection refuses (its queue is full or it has ended) and a client that
// went away end the stream. When the connection ends, its queue is
// unregistered, but only while it is still the bot's current one.
//
// One ticker per object writes ":ping <seconds>" (no space after the
// colon) to every live stream once per ping interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "chat/bot_delivery.h"
#include "core/time.h"
#include "http/http.h"

namespace mq::chat {

inline constexpr std::chrono::seconds kBotEventsPing{15};
// The most stored messages one replay writes.
inline constexpr int kBotEventsReplay = 200;
// The connection's frame queue: the opening comment, a whole replay, a full
// live queue and a few pings.
inline constexpr size_t kBotEventsQueue = 1 + kBotEventsReplay + kBotStreamCapacity + 8;

// "event: chat_event\ndata: <payload JSON on one line>\n\n" ("{}" when the
// payload cannot be encoded).
std::string botEventFrame(const BotWebhookPayload& payload);

class BotEventStreams {
 public:
  struct Options {
    std::shared_ptr<Clock> clock;     // the pings' time; the system clock when null
    std::shared_ptr<Sleeper> ticker;  // the pings' beat; real waiting when null
    std::chrono::milliseconds ping = kBotEventsPing;
  };

  // One open stream.
  class Stream {
   public:
    virtual ~Stream() = default;
    // Writes one "event: chat_event" frame; a refused frame is ignored.
    virtual void write(const BotWebhookPayload& payload) = 0;
    // Ends the opening: waiting payloads are written, later ones as they
    // come, and the stream takes part in the pings.
    virtual void live() = 0;
  };

  BotEventStreams();
  explicit BotEventStreams(Options options);
  // Stops the ticker; open streams stay bound to their queues.
  ~BotEventStreams();
  BotEventStreams(const BotEventStreams&) = delete;
  BotEventStreams& operator=(const BotEventStreams&) = delete;

  // Registers a fresh live queue for `botEmail` and binds it to `out`.
  std::shared_ptr<Stream> open(const std::shared_ptr<http::EventStream>& out, const std::string& botEmail);

  // Streams whose connection has not ended.
  size_t open_streams() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The streams of the process (made on first use, never destroyed).
BotEventStreams& process_bot_event_streams();

}  // namespace mq::chat
