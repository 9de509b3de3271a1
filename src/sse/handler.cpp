#include "sse/handler.h"

#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/log.h"

namespace mq::sse {

namespace {

constexpr int kCatchUpLimit = 50;

// Data that cannot be written as JSON gives an empty data line.
std::string encode(const json::Value& data) { return EncodeData(data).value_or(""); }

std::string event_frame(std::string_view type, std::string_view data) {
  std::string f;
  f.reserve(type.size() + data.size() + 17);
  f.append("event: ").append(type).append("\ndata: ").append(data).append("\n\n");
  return f;
}

std::string type_only(std::string_view type) {
  json::Value v = json::Value::object();
  v["type"] = type;
  return json::dump(v);
}

}  // namespace

int64_t ParseLastID(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  size_t start = i;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    uint64_t d = uint64_t(s[i] - '0');
    if (v > (limit - d) / 10) return 0;  // out of range counts as unreadable
    v = v * 10 + d;
  }
  if (i == start) return 0;
  if (neg) return v == 0 ? 0 : -int64_t(v - 1) - 1;
  return int64_t(v);
}

json::Value MissedMessageJSON(const MissedMessage& m, const std::string& email) {
  json::Value labels = json::Value::array();
  for (const auto& l : m.labels) {
    labels.push_back(json::Value{{"id", l.id}, {"name", l.name}, {"slug", l.slug}, {"color", l.color}});
  }
  return json::Value{
      {"id", m.id},
      {"subject", m.subject},
      {"from", m.from},
      {"fromName", m.from_name},
      {"email", email},
      {"internalDate", m.internal_date && !m.internal_date->is_zero() ? rfc3339_seconds(*m.internal_date) : ""},
      {"isRead", m.is_read},
      {"isStarred", m.is_starred},
      {"isSpam", m.is_spam},
      {"isArchived", m.is_archived},
      {"hasAttachments", m.has_attachments},
      {"labels", std::move(labels)},
  };
}

// One open stream.
struct Stream {
  uint64_t key = 0;
  std::string account;  // the signed-in user it counts against
  std::shared_ptr<Client> client;
  // Owned by the HTTP layer: when it drops a response without ever starting
  // the stream (the client left while the handler ran), this expires and
  // the next tick retires the stream.
  std::weak_ptr<http::EventStream> out;
  std::vector<std::string> addresses;
  std::function<bool()> recheck;
  Time due;                       // next heartbeat / re-check (under State::mu)
  std::mutex pump_mu;             // keeps one publisher's events in order on the wire
  std::atomic<bool> expired{false};
  std::atomic<bool> retired{false};
  bool evicted = false;           // closed to make room for a newer one (under State::mu)

  // Moves every queued event onto the wire. A full wire queue drops the
  // event (a slow client loses events, it never holds up a publisher).
  void pump() {
    std::lock_guard lock(pump_mu);
    auto events = client->drain();
    auto o = out.lock();
    if (!o) return;
    for (auto& ev : events) {
      if (o->queued() >= o->max_queue() || o->closed()) continue;  // dropped; spare the encoding
      o->send(event_frame(ev.Type, encode(ev.Data)));
    }
  }
};

struct SSEHandler::State {
  Hub& hub;
  std::shared_ptr<const SessionSource> sessions;
  CatchUpSource catch_up;
  Options opt;

  mutable std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<Stream>> streams;
  uint64_t next_key = 1;
  int64_t last_nanos = 0;

  State(Hub& h, std::shared_ptr<const SessionSource> s, CatchUpSource c, Options o)
      : hub(h), sessions(std::move(s)), catch_up(std::move(c)), opt(std::move(o)) {}

  // Takes a stream out of the hub and of the heartbeat set, once.
  void retire(const std::shared_ptr<Stream>& s) {
    if (s->retired.exchange(true)) return;
    hub.remove(s->client, s->addresses);
    {
      std::lock_guard lock(mu);
      streams.erase(s->key);
    }
    if (!s->expired) log::printf("[sse] Client {} disconnected", s->client->ID());
  }

  // Unix nanoseconds of now, strictly rising within the process so that two
  // streams of one address never share an id (removal goes by id).
  int64_t unique_nanos(const Time& now) {
    int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(now.utc.time_since_epoch()).count();
    std::lock_guard lock(mu);
    if (n <= last_nanos) n = last_nanos + 1;
    last_nanos = n;
    return n;
  }
};

SSEHandler::SSEHandler(Hub& hub, std::shared_ptr<const SessionSource> sessions, CatchUpSource catch_up,
                       TaskRunner* runner)
    : SSEHandler(hub, std::move(sessions), std::move(catch_up), runner, Options{}) {}

SSEHandler::SSEHandler(Hub& hub, std::shared_ptr<const SessionSource> sessions, CatchUpSource catch_up,
                       TaskRunner* runner, Options options)
    : state_(std::make_shared<State>(hub, std::move(sessions), std::move(catch_up), std::move(options))) {
  if (!state_->opt.clock) state_->opt.clock = system_clock();
  if (runner) {
    std::weak_ptr<State> weak = state_;
    runner->every(
        "sse heartbeat", state_->opt.scan,
        [weak](std::stop_token) {
          if (auto st = weak.lock()) {
            SSEHandler h(st);
            h.tick();
          }
        },
        /*run_first=*/false);
  }
}

SSEHandler::~SSEHandler() = default;

void SSEHandler::ServeHTTP(http::Request& req, http::Response& res) {
  std::string email = state_->sessions ? state_->sessions->Email(req) : "";
  std::function<bool()> recheck;
  bool own_mailbox = true;
  std::string account = email;
  if (state_->sessions && !email.empty()) {
    recheck = state_->sessions->Verifier(req);
    std::string session = state_->sessions->SessionEmail(req);
    own_mailbox = session == email;
    if (!session.empty()) account = std::move(session);
  }
  HandleSSE(res, req, email, std::move(recheck), own_mailbox, account);
}

http::Handler SSEHandler::handler() {
  auto st = state_;
  return [st](http::Request& req, http::Response& res) {
    SSEHandler h(st);
    h.ServeHTTP(req, res);
  };
}

void SSEHandler::HandleSSE(http::Response& res, const http::Request& req, const std::string& email,
                           std::function<bool()> recheck, bool with_delegators, const std::string& account) {
  State& st = *state_;
  if (email.empty()) {
    res.set_status(401);
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_body("Unauthorized\n");
    return;
  }
  res.set_status(200);
  res.set_header("Content-Type", "text/event-stream");
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");

  const Time opened = st.opt.clock->now();
  auto stream = std::make_shared<Stream>();
  stream->client =
      std::make_shared<Client>(email + "-" + std::to_string(st.unique_nanos(opened)), email, Client::kCapacity);
  // Room for the opening frames and a heartbeat besides a full event queue.
  auto out = res.start_event_stream(Client::kCapacity + 4);
  stream->out = out;
  stream->recheck = std::move(recheck);
  stream->account = account.empty() ? email : account;

  stream->addresses.push_back(email);
  if (st.sessions && with_delegators) {
    auto delegators = st.sessions->Delegators(email);
    if (!delegators) {
      log::printf("[sse] Failed to load delegators for {}: {}", email, delegators.error().message());
    } else {
      for (auto& d : *delegators) {
        if (d.empty() || d == email) continue;
        stream->addresses.push_back(std::move(d));
      }
    }
  }

  st.hub.add(stream->client, stream->addresses);
  std::shared_ptr<Stream> oldest;  // of this account, when it now holds too many
  {
    std::lock_guard lock(st.mu);
    stream->key = st.next_key++;
    stream->due = opened.add(std::chrono::duration_cast<Micros>(st.opt.heartbeat));
    st.streams.emplace(stream->key, stream);
    if (st.opt.max_per_account > 0) {
      size_t open = 0;
      for (auto& [key, s] : st.streams) {  // keys count up as streams open
        if (s->account != stream->account || s->retired || s->evicted) continue;
        if (!oldest || key < oldest->key) oldest = s;
        ++open;
      }
      if (open > st.opt.max_per_account && oldest != stream) {
        oldest->evicted = true;
      } else {
        oldest.reset();
      }
    }
  }
  if (oldest) {
    log::printf("[sse] {}: more than {} streams, closing the oldest", stream->account, st.opt.max_per_account);
    if (auto o = oldest->out.lock()) o->close();
  }
  // From here on, whatever ends the stream takes it out of the hub and of
  // the heartbeat set.
  std::weak_ptr<State> weak_state = state_;
  std::weak_ptr<Stream> weak_stream = stream;
  out->on_close([weak_state, weak_stream, hub = &st.hub, client = stream->client, addresses = stream->addresses] {
    auto state = weak_state.lock();
    auto s = weak_stream.lock();
    if (state && s) {
      state->retire(s);
    } else {
      hub->remove(client, addresses);  // the handler has gone; the hub lives on
    }
  });

  out->send("retry: 3000\n" + event_frame("connected", type_only("connected")));

  const std::string& q_mailbox = req.query().get("mailbox");
  std::string mailbox = q_mailbox.empty() ? "inbox" : q_mailbox;
  int64_t last_id = ParseLastID(req.query().get("lastId"));
  if (last_id > 0 && st.catch_up) {
    auto missed = st.catch_up(email, mailbox, last_id, kCatchUpLimit);
    if (missed && !missed->empty()) {
      std::string frames;
      for (const auto& m : *missed) frames += event_frame("new_message", json::dump(MissedMessageJSON(m, email)));
      out->send(std::move(frames));  // one write for the whole replay
      log::printf("[sse] Catch-up: sent {} missed messages to {} (lastId={})", missed->size(), email, last_id);
    }
  }

  // Events published since registration waited in the client's queue;
  // from now on each publisher moves its event onto the wire itself.
  stream->client->set_notify([weak_stream] {
    if (auto s = weak_stream.lock()) s->pump();
  });
  stream->pump();
}

void SSEHandler::tick() {
  State& st = *state_;
  const Time now = st.opt.clock->now();
  const auto interval = std::chrono::duration_cast<Micros>(st.opt.heartbeat);
  std::vector<std::shared_ptr<Stream>> due, gone;
  {
    std::lock_guard lock(st.mu);
    for (auto& [key, s] : st.streams) {
      if (s->out.expired()) {
        gone.push_back(s);
        continue;
      }
      if (s->due > now) continue;
      while (s->due <= now) s->due = s->due.add(interval);
      due.push_back(s);
    }
  }
  for (auto& s : gone) st.retire(s);
  for (auto& s : due) {
    auto out = s->out.lock();
    if (!out || out->closed()) continue;
    if (s->recheck && !s->recheck()) {
      s->expired = true;
      log::printf("[sse] Client {}: session expired, closing stream", s->client->ID());
      out->send(event_frame("auth_expired", type_only("auth_expired")));
      out->close();
      continue;
    }
    out->send_comment("heartbeat");
  }
}

size_t SSEHandler::open_streams() const {
  std::lock_guard lock(state_->mu);
  return state_->streams.size();
}

}  // namespace mq::sse
