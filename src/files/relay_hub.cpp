/*
 * Delivers relay events to the streams that follow a sheet. A publish copies the sheet's
 * subscriber set under the hub's mutex, encodes the event once and offers that frame to each
 * subscriber outside the mutex. The subscriber decides under its own mutex: while holding it only
 * notes op numbers, and once live it forwards the frame, first cutting ops the catch-up has
 * already sent. The stream's owner subscribes, calls go_live until it succeeds, and unsubscribes
 * at the end.
 */
#include "files/relay_hub.h"

#include <algorithm>
#include <utility>

namespace mq::files {

json::Value SheetRelayEventJSON(const SheetRelayEvent& ev) {
  json::Value v = json::Value::object();
  v["kind"] = ev.Kind;
  if (!ev.Ops.empty()) {
    json::Value ops = json::Value::array();
    // Uses the to_json for SheetOp in relay_store.cpp, where the command's name goes out as "id".
    for (const auto& op : ev.Ops) ops.push_back(op);
    v["ops"] = std::move(ops);
  }
  if (!ev.Peers.empty()) v["peers"] = ev.Peers;
  if (ev.LastSeq != 0) v["lastSeq"] = ev.LastSeq;
  return v;
}

std::optional<std::string> SheetRelayFrame(const SheetRelayEvent& ev) {
  std::string data;
  try {
    data = json::dump(SheetRelayEventJSON(ev));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string f;
  // The fixed text around the data takes 21 bytes, so the string does not grow again.
  f.reserve(data.size() + 22);
  f.append("event: relay\ndata: ").append(data).append("\n\n");
  return f;
}

SheetSubscriber::SheetSubscriber(std::shared_ptr<http::EventStream> out, bool holding)
    : out_(std::move(out)), holding_(holding) {}

bool SheetSubscriber::offer(const SheetRelayEvent& ev, const std::string& frame) {
  std::lock_guard lk(mu_);
  if (holding_) {
    for (const auto& op : ev.Ops) held_max_ = std::max(held_max_, op.Seq);
    return false;
  }
  // With floor_ = 120, an event with ops 119 to 122 is encoded anew with 121 and 122 alone; events
  // without such old ops use the shared frame.
  if (!ev.Ops.empty() && floor_ > 0 &&
      std::any_of(ev.Ops.begin(), ev.Ops.end(), [&](const SheetOp& op) { return op.Seq <= floor_; })) {
    SheetRelayEvent rest = ev;
    std::erase_if(rest.Ops, [&](const SheetOp& op) { return op.Seq <= floor_; });
    if (rest.Ops.empty()) return true;  // the catch-up carried all of them
    auto f = SheetRelayFrame(rest);
    return f && out_->send(std::move(*f));
  }
  return out_->send(frame);
}

int64_t SheetSubscriber::held_max() const {
  std::lock_guard lk(mu_);
  return held_max_;
}

bool SheetSubscriber::go_live(int64_t position, const std::string& first) {
  std::lock_guard lk(mu_);
  if (!holding_) return true;
  // Check and switch happen under the lock that offer takes. An op offered earlier with a number
  // above position makes this fail, and one offered later is queued behind first.
  if (held_max_ > position) return false;
  out_->send(first);
  holding_ = false;
  floor_ = position;
  return true;
}

SheetHub::Subscription SheetHub::SubscribeSheet(int64_t file_id, const std::string& email,
                                               std::shared_ptr<SheetSubscriber> queue) {
  {
    std::lock_guard lk(mu_);
    chans_[file_id].insert(queue);
    presence_[file_id].insert(email);
  }
  // Copies of the function share this flag. Without it a second call could remove the presence
  // that a later stream of the same account has added.
  auto done = std::make_shared<std::once_flag>();
  // Weak, because the stream's close handler keeps the function and the subscriber owns the
  // stream: a strong pointer would close a cycle.
  std::weak_ptr<SheetSubscriber> weak = queue;
  Subscription s;
  s.queue = queue;
  s.unsubscribe = [this, file_id, email, weak, done] {
    std::call_once(*done, [&] {
      std::lock_guard lk(mu_);
      if (auto it = chans_.find(file_id); it != chans_.end()) {
        if (auto q = weak.lock()) it->second.erase(q);
        if (it->second.empty()) chans_.erase(it);
      }
      if (auto it = presence_.find(file_id); it != presence_.end()) {
        it->second.erase(email);
        if (it->second.empty()) presence_.erase(it);
      }
    });
  };
  return s;
}

void SheetHub::PublishSheet(int64_t file_id, std::string kind, std::vector<SheetOp> ops,
                            std::vector<std::string> peers, int64_t last_seq) {
  std::vector<std::shared_ptr<SheetSubscriber>> queues;
  {
    std::lock_guard lk(mu_);
    auto it = chans_.find(file_id);
    if (it == chans_.end()) return;
    // A subscriber removed after this copy may still be offered the event.
    queues.assign(it->second.begin(), it->second.end());
  }
  SheetRelayEvent ev{std::move(kind), std::move(ops), std::move(peers), last_seq};
  auto frame = SheetRelayFrame(ev);
  if (!frame) return;
  for (const auto& q : queues) q->offer(ev, *frame);
}

std::vector<std::string> SheetHub::SheetPeers(int64_t file_id) const {
  std::lock_guard lk(mu_);
  auto it = presence_.find(file_id);
  if (it == presence_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

size_t SheetHub::subscribers(int64_t file_id) const {
  std::lock_guard lk(mu_);
  auto it = chans_.find(file_id);
  return it == chans_.end() ? 0 : it->second.size();
}

SheetHub& process_sheet_hub() {
  static SheetHub* hub = new SheetHub;
  return *hub;
}

}  // namespace mq::files
