/*
 * Turns bot payloads into server-sent event frames and carries them from a bot's live queue to its
 * HTTP connection. A push into the queue calls the stream's pump(), which does nothing until
 * live() has been called; one shared ticker pings the live streams. The State's map keeps open
 * streams alive until their connection closes, while the callbacks hold streams and State weakly,
 * so a late one finds nothing and returns.
 */
#include "chat/bot_events.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/tasks.h"

namespace mq::chat {

std::string botEventFrame(const BotWebhookPayload& payload) {
  std::string data;
  try {
    json::Value j = payload;
    data = json::dump(j);
  } catch (const std::exception&) {
    data = "{}";
  }
  return "event: chat_event\ndata: " + data + "\n\n";
}

namespace bot_events_detail {

class OpenStream : public BotEventStreams::Stream, public std::enable_shared_from_this<OpenStream> {
 public:
  OpenStream(std::weak_ptr<http::EventStream> out, std::string bot) : out_(std::move(out)), bot_(std::move(bot)) {}

  // Takes no lock and does not look at live_, so the replay comes before the queued payloads only
  // when it is written before live().
  void write(const BotWebhookPayload& payload) override {
    if (auto out = out_.lock()) out->send(botEventFrame(payload));
  }

  void live() override {
    {
      // The lock is released before pump(), which takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      live_ = true;
    }
    pump();
  }

  // Moves what waits in the queue onto the connection; ends the stream on a
  // refused frame or a closed queue.
  void pump() {
    std::lock_guard lock(mu_);
    if (!live_ || ended_ || !conn_) return;
    auto out = out_.lock();
    if (!out) return;
    bool end = false;
    // An open queue takes one round. A closed one takes two: round 0 drains and goes on, round 1
    // drains again and sets end.
    for (int round = 0; round < 2 && !end; ++round) {
      // A queue closed after the first drain may still hold what was pushed
      // before the close: drain once more before ending.
      const bool closed = conn_->closed();
      for (const BotWebhookPayload& p : conn_->drain()) {
        if (!out->send(botEventFrame(p))) {
          end = true;
          break;
        }
      }
      if (!closed) break;
      if (round == 1) end = true;
    }
    if (end) {
      ended_ = true;
      out->close();
    }
  }

  bool ping(const std::string& frame) {
    std::lock_guard lock(mu_);
    // A stream still writing its replay, or already ended, is skipped and does not count as a
    // failure.
    if (!live_ || ended_) return true;
    auto out = out_.lock();
    if (!out) return false;
    if (!out->send(frame)) {
      ended_ = true;
      out->close();
      return false;
    }
    return true;
  }

  void bind(std::shared_ptr<botStreamConn> conn) {
    std::lock_guard lock(mu_);
    conn_ = std::move(conn);
  }
  const std::string& bot() const { return bot_; }

 private:
  std::mutex mu_;
  std::weak_ptr<http::EventStream> out_;
  std::string bot_;
  std::shared_ptr<botStreamConn> conn_;
  bool live_ = false;
  bool ended_ = false;
};

}  // namespace bot_events_detail

struct BotEventStreams::State {
  explicit State(Options o) : opt(std::move(o)), runner(opt.ticker ? opt.ticker : real_sleeper()) {
    if (!opt.clock) opt.clock = system_clock();
  }

  void tick() {
    std::vector<std::shared_ptr<bot_events_detail::OpenStream>> all;
    {
      std::lock_guard lock(mu);
      // The streams are copied out so that no ping is sent under mu: a refused ping closes its
      // connection, and the close callback takes mu to erase the stream.
      for (auto& [key, s] : streams) all.push_back(s);
    }
    const std::string frame = fmt::format(":ping {}\n\n", opt.clock->now().unix_seconds());
    for (auto& s : all) s->ping(frame);
  }

  // opt comes before runner because the constructor builds runner from opt.ticker, and members are
  // initialized in this order.
  Options opt;
  mutable std::mutex mu;
  uint64_t next_key = 0;
  std::map<uint64_t, std::shared_ptr<bot_events_detail::OpenStream>> streams;
  TaskRunner runner;
};

BotEventStreams::BotEventStreams() : BotEventStreams(Options{}) {}

BotEventStreams::BotEventStreams(Options options) : state_(std::make_shared<State>(std::move(options))) {
  // State owns the runner and the runner its task; a strong pointer in the task would keep State
  // alive for good.
  std::weak_ptr<State> weak = state_;
  state_->runner.every(
      "chat bot event pings", state_->opt.ping,
      [weak](std::stop_token) {
        if (auto st = weak.lock()) st->tick();
      },
      /*run_first=*/false);
}

BotEventStreams::~BotEventStreams() { state_->runner.stop(TaskRunner::kDestroyLimit); }

std::shared_ptr<BotEventStreams::Stream> BotEventStreams::open(const std::shared_ptr<http::EventStream>& out,
                                                               const std::string& botEmail) {
  auto s = std::make_shared<bot_events_detail::OpenStream>(out, botEmail);
  std::weak_ptr<bot_events_detail::OpenStream> weak = s;
  auto conn = registerBotStream(botEmail, [weak] {
    if (auto st = weak.lock()) st->pump();
  });
  s->bind(conn);
  uint64_t key = 0;
  {
    std::lock_guard lock(state_->mu);
    // A number, not the bot's address, is the key: a replaced stream stays in the map until its
    // connection closes, next to the newer one.
    key = state_->next_key++;
    state_->streams.emplace(key, s);
  }
  std::weak_ptr<State> weakState = state_;
  out->on_close([weakState, key, botEmail, conn] {
    UnregisterBotStream(botEmail, conn);
    if (auto st = weakState.lock()) {
      std::lock_guard lock(st->mu);
      st->streams.erase(key);
    }
  });
  return s;
}

size_t BotEventStreams::open_streams() const {
  std::lock_guard lock(state_->mu);
  return state_->streams.size();
}

BotEventStreams& process_bot_event_streams() {
  static BotEventStreams* streams = new BotEventStreams();
  return *streams;
}

}  // namespace mq::chat
