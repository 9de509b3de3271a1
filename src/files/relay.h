// The relay streams of open sheets: GET /api/files/relay/stream serves one
// per open viewer page (FilesHandler::SheetRelayStream, files/api.h), and
// this object keeps them going without a thread each.
//
// A stream opened with `after` first catches up from the sheet's log: every
// op numbered above it, in "ops" events of at most 200 ops, each with
// `lastSeq` its last number. The next page is read only once the connection
// has taken the previous one, so a slow reader holds up only its own
// catch-up and never the whole log in memory. A stream opened without
// `after` is a fresh open: the page has just loaded the saved workbook, so
// nothing is replayed. Then comes "hello" with the peers and `lastSeq`, the
// highest number the stream has been brought to, and then "presence" goes
// to every stream of the sheet. Live "ops" events published while the
// stream caught up are not queued: their ops are read from the log before
// hello, and later events leave out what the catch-up carried, so no op is
// overtaken, lost or sent twice. When the stream ends the account leaves
// the presence and "presence" goes to the streams that remain.
//
// Pages of the catch-up are read on one worker thread of this object; a
// comment ": ping" goes to every stream each `ping` interval from one
// periodic task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/time.h"
#include "files/relay_hub.h"
#include "http/http.h"

namespace mq::files {

// The most ops of one catch-up event.
inline constexpr int kRelayCatchUpPage = 200;
// The frames a relay stream holds for a slow reader.
inline constexpr size_t kRelayQueue = 64;

class SheetRelayStreams {
 public:
  struct Options {
    std::chrono::milliseconds ping{15000};
    std::shared_ptr<Sleeper> sleeper = real_sleeper();
  };

  explicit SheetRelayStreams(SheetHub& hub);
  SheetRelayStreams(SheetHub& hub, Options options);
  // Stops the ping task and the catch-up worker; streams still open stay
  // subscribed until they end.
  ~SheetRelayStreams();
  SheetRelayStreams(const SheetRelayStreams&) = delete;
  SheetRelayStreams& operator=(const SheetRelayStreams&) = delete;

  // Turns `res` into the relay stream of `email` on the sheet `file_id`
  // (access already checked) and starts it; `after` absent is a fresh open.
  void Open(http::Response& res, int64_t file_id, const std::string& email, std::optional<int64_t> after);

  // Streams open now.
  size_t open_streams() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The relay streams of the process, made on first use with the default
// options (the server's route table makes its own).
SheetRelayStreams& process_sheet_relay();

// The `after` query value: an optional sign and the digits at its start
// (text after them ignored); no leading number, or one out of range, is 0.
int64_t parseRelayAfter(std::string_view s);

}  // namespace mq::files
