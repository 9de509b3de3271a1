// The presence hub of the sheet relay: which relay streams of this process
// follow which sheet, which accounts have a sheet open, and the delivery of
// relay events to those streams.
//
// One SheetHub per process (process_sheet_hub()). Live events reach only the
// streams of the same process; streams of other servers on the same database
// see those commands through the catch-up when they open again.
//
// Threads: every operation may be called from any thread. The hub's mutex is
// held only while its maps change or are copied, never while events are
// delivered; delivery never blocks (a full queue loses the event for that
// subscriber alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/relay_store.h"
#include "http/http.h"

namespace mq::files {

// One event of a relay stream.
struct SheetRelayEvent {
  std::string Kind;  // "ops", "hello" or "presence"
  std::vector<SheetOp> Ops;
  std::vector<std::string> Peers;
  int64_t LastSeq = 0;
};

// {"kind","ops"?,"peers"?,"lastSeq"?} (the three left out when empty).
json::Value SheetRelayEventJSON(const SheetRelayEvent& ev);
// The wire frame: "event: relay\ndata: <json>\n\n"; nullopt when the event
// cannot be encoded.
std::optional<std::string> SheetRelayFrame(const SheetRelayEvent& ev);

// The queue of one subscriber: the relay stream's own EventStream (which
// holds up to its max_queue frames, 64 for relay streams, and drops what
// does not fit).
//
// A subscriber starts out holding: while its stream catches up from the log
// it forwards nothing, and only notes the highest number among the ops
// offered (they are in the log, the catch-up reads them from there). Other
// events offered meanwhile are dropped: the presence the stream publishes
// once it is live supersedes them. go_live() ends holding; from then on ops
// numbered at or below the catch-up's position are left out of the events
// offered (the catch-up carried them).
class SheetSubscriber {
 public:
  explicit SheetSubscriber(std::shared_ptr<http::EventStream> out, bool holding = false);

  // Delivers `ev` (already encoded as `frame`) without waiting; false when
  // dropped (full queue, ended stream, held).
  bool offer(const SheetRelayEvent& ev, const std::string& frame);

  // The highest op number offered while holding (0 when none).
  int64_t held_max() const;
  // Ends holding unless ops numbered above `position` were offered
  // meanwhile (then false: the caller reads them from the log first). On
  // success `first` (hello) is queued before anything else.
  bool go_live(int64_t position, const std::string& first);

  const std::shared_ptr<http::EventStream>& stream() const { return out_; }

 private:
  std::shared_ptr<http::EventStream> out_;
  mutable std::mutex mu_;
  bool holding_;
  int64_t held_max_ = 0;
  int64_t floor_ = 0;
};

class SheetHub {
 public:
  struct Subscription {
    std::shared_ptr<SheetSubscriber> queue;
    // Removes the queue and the account's presence (even while another
    // stream of the same account is open). Safe to call more than once.
    std::function<void()> unsubscribe;
  };

  // Adds `queue` to the sheet's subscribers and `email` to its presence.
  Subscription SubscribeSheet(int64_t file_id, const std::string& email, std::shared_ptr<SheetSubscriber> queue);
  // Offers one event to every subscriber of the sheet.
  void PublishSheet(int64_t file_id, std::string kind, std::vector<SheetOp> ops, std::vector<std::string> peers,
                    int64_t last_seq);
  // The accounts present on the sheet, in byte order.
  std::vector<std::string> SheetPeers(int64_t file_id) const;
  // Subscribers of the sheet (tests).
  size_t subscribers(int64_t file_id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::set<std::shared_ptr<SheetSubscriber>>> chans_;
  std::unordered_map<int64_t, std::set<std::string>> presence_;
};

// The hub of this process.
SheetHub& process_sheet_hub();

}  // namespace mq::files
