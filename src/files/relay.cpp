/*
 * Serves the two sides of the sheet relay. A posted body is read twice, once as JSON for its
 * structure and once by a byte scanner for the exact text of each command's params; the resulting
 * ops are appended to the sheet's log and published to the hub from inside the append. An opened
 * stream first subscribes to the hub in the holding state, then reads the log page by page until
 * nothing newer was offered meanwhile, and only then goes live. The first catch-up step runs on
 * the opening thread; later ones run on one worker, each queued once the connection has drained.
 */
#include "files/relay.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "core/log.h"
#include "core/tasks.h"
#include "delegation/guard.h"
#include "files/api.h"
#include "files/shares.h"
#include "sheets/params.h"

namespace mq::files {

namespace relay_detail {

// Limit on the raw text of one command's params, in bytes as sent: 65536 passes, while 65537 makes
// SheetRelayPost refuse the whole request.
constexpr size_t kMaxParamsBytes = 65536;
// Empty reads in a row after which a catch-up that keeps being overtaken
// gives up (the stream is closed; the page opens it again).
constexpr int kMaxEmptyRounds = 3;

// ---- the raw scanner of the relay body ----
//
// The body has already parsed as JSON; the scanner only finds where each
// value's bytes are, so that `params` is stored exactly as sent.

constexpr size_t npos = std::string_view::npos;

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the value that starts at s[i]; npos when malformed.
size_t valueEnd(std::string_view s, size_t i, int depth) {
  // The depth limit bounds the recursion on deeply nested input, which then counts as malformed.
  if (i >= s.size() || depth > 1000) return npos;
  const char c = s[i];
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      // Steps over the escaped character, so that a quote after a backslash does not end the
      // string: in "a\"b" the scan passes the quote at index 3 and returns 6.
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return npos;
  }
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    i = skipSpace(s, i + 1);
    if (i < s.size() && s[i] == close) return i + 1;
    while (true) {
      if (c == '{') {
        if (i >= s.size() || s[i] != '"') return npos;
        i = valueEnd(s, i, depth + 1);
        if (i == npos) return npos;
        i = skipSpace(s, i);
        if (i >= s.size() || s[i] != ':') return npos;
        i = skipSpace(s, i + 1);
      }
      i = valueEnd(s, i, depth + 1);
      if (i == npos) return npos;
      i = skipSpace(s, i);
      if (i >= s.size()) return npos;
      if (s[i] == close) return i + 1;
      if (s[i] != ',') return npos;
      i = skipSpace(s, i + 1);
    }
  }
  // Numbers and the words true, false and null: takes the whole run of letters, digits, signs and
  // dots without checking its form.
  size_t j = i;
  while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '+' || s[j] == '-' || s[j] == '.')) {
    ++j;
  }
  return j == i ? npos : j;
}

// value points into the scanned text, so a Member must not outlive the request body; key is a
// decoded copy.
struct Member {
  std::string key;
  std::string_view value;
};

// The members of the object `obj` (the whole value text), in order.
std::optional<std::vector<Member>> members(std::string_view obj) {
  if (obj.empty() || obj.front() != '{') return std::nullopt;
  std::vector<Member> out;
  size_t i = skipSpace(obj, 1);
  if (i < obj.size() && obj[i] == '}') return out;
  while (i < obj.size()) {
    size_t k = valueEnd(obj, i, 1);
    if (k == npos) return std::nullopt;
    // Keys go through the JSON parser so that one written with escapes compares equal to its plain
    // spelling.
    auto key = json::parse_first(obj.substr(i, k - i));
    if (!key || !key->is_string()) return std::nullopt;
    i = skipSpace(obj, k);
    if (i >= obj.size() || obj[i] != ':') return std::nullopt;
    i = skipSpace(obj, i + 1);
    size_t e = valueEnd(obj, i, 1);
    if (e == npos) return std::nullopt;
    out.push_back({key->get<std::string>(), obj.substr(i, e - i)});
    i = skipSpace(obj, e);
    if (i < obj.size() && obj[i] == ',') {
      i = skipSpace(obj, i + 1);
      continue;
    }
    // The closing brace needs no check here, because callers pass text that valueEnd has already
    // delimited.
    return out;
  }
  return std::nullopt;
}

// The elements of the array `arr` (the whole value text), in order.
std::optional<std::vector<std::string_view>> elements(std::string_view arr) {
  if (arr.empty() || arr.front() != '[') return std::nullopt;
  std::vector<std::string_view> out;
  size_t i = skipSpace(arr, 1);
  if (i < arr.size() && arr[i] == ']') return out;
  while (i < arr.size()) {
    size_t e = valueEnd(arr, i, 1);
    if (e == npos) return std::nullopt;
    out.push_back(arr.substr(i, e - i));
    i = skipSpace(arr, e);
    if (i < arr.size() && arr[i] == ',') {
      i = skipSpace(arr, i + 1);
      continue;
    }
    return out;
  }
  return std::nullopt;
}

// The member the JSON reader's key lookup (json::find_ci) picks: the key
// itself (its last occurrence, which the parsed value holds), else the
// first key equal to it ignoring case (again its last occurrence).
const Member* pick(const std::vector<Member>& ms, std::string_view key) {
  const Member* found = nullptr;
  for (const auto& m : ms) {
    if (m.key == key) found = &m;
  }
  if (found) return found;
  // With no exact match, the spelling seen first decides: for the keys Commands, COMMANDS,
  // Commands and the lookup commands, the third member is picked. The result points into ms and is
  // valid only as long as that vector.
  std::string first;
  for (const auto& m : ms) {
    if (text::equal_fold(m.key, key)) {
      first = m.key;
      break;
    }
  }
  if (first.empty()) return nullptr;
  for (const auto& m : ms) {
    if (m.key == first) found = &m;
  }
  return found;
}

struct RelayRequest {
  int64_t id = 0;
  std::vector<SheetOp> ops;  // Command and Params
  bool too_large = false;
};

// The relay body; nullopt when it does not decode.
std::optional<RelayRequest> decodeRelay(std::string_view body) {
  auto v = json::parse_first(body);
  if (!v) return std::nullopt;
  RelayRequest out;
  // A null body decodes to a request with id 0, which SheetRelayPost then refuses as invalid.
  if (v->is_null()) return out;
  if (!v->is_object()) return std::nullopt;
  if (const json::Value* id = json::find_ci(*v, "id"); id && !id->is_null()) {
    // Rejects an unsigned id above INT64_MAX, which the signed conversion would otherwise turn
    // into a different number.
    if (!id->is_number_integer() || (id->is_number_unsigned() && id->get<uint64_t>() > uint64_t(INT64_MAX))) {
      return std::nullopt;
    }
    out.id = id->get<int64_t>();
  }
  const json::Value* cmds = json::find_ci(*v, "commands");
  if (!cmds || cmds->is_null()) return out;
  if (!cmds->is_array()) return std::nullopt;

  // The same commands as raw text.
  size_t start = skipSpace(body, 0);
  size_t end = valueEnd(body, start, 0);
  if (end == npos) return std::nullopt;
  auto top = members(body.substr(start, end - start));
  if (!top) return std::nullopt;
  const Member* raw_cmds = pick(*top, "commands");
  if (!raw_cmds) return std::nullopt;
  auto raw = elements(raw_cmds->value);
  // Parsed and raw commands are paired by index below, so unequal counts would attach params to
  // the wrong command.
  if (!raw || raw->size() != cmds->size()) return std::nullopt;

  for (size_t i = 0; i < raw->size(); ++i) {
    const json::Value& c = (*cmds)[i];
    if (c.is_null()) continue;
    if (!c.is_object()) return std::nullopt;
    std::string name;
    if (const json::Value* id = json::find_ci(c, "id"); id && !id->is_null()) {
      if (!id->is_string()) return std::nullopt;
      name = id->get<std::string>();
    }
    auto ms = members((*raw)[i]);
    if (!ms) return std::nullopt;
    const Member* params = pick(*ms, "params");
    // Commands without a name or params are skipped, and so are the two selection commands below:
    // they get neither a log number nor an "ops" event.
    if (name.empty() || !params) continue;
    if (name == "selection.set" || name == "selection.move") continue;
    // Only noted here, so that SheetRelayPost can check access first and refuse the size
    // afterwards, before anything is stored.
    if (params->value.size() > kMaxParamsBytes) out.too_large = true;
    // AppendSheetOps assigns the number and the author, so both are left blank.
    out.ops.push_back({0, {}, std::move(name), std::string(params->value)});
  }
  return out;
}

std::string_view kInvalidRequest = "Invalid request";
std::string_view kFileNotFound = "File not found";
std::string_view kNotSheet = "Not a sheet";

}  // namespace relay_detail

int64_t parseRelayAfter(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const size_t start = i;
  uint64_t v = 0;
  // A negative number may reach one further than a positive one: the limit is 2^63 with a minus
  // sign and 2^63 - 1 without.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    const uint64_t d = uint64_t(s[i] - '0');
    // Tests before multiplying, so v never overflows. Without a sign, v = 922337203685477580
    // followed by 7 is compared with (limit - 7) / 10 = 922337203685477580 and passes; followed by
    // 8 it is compared with 922337203685477579, and the result is 0.
    if (v > (limit - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (i == start) return 0;
  // Subtracts 1 before the conversion because 2^63 does not fit int64_t: for v = 2^63 this
  // computes -(2^63 - 1) - 1, the smallest value.
  if (neg) return v == 0 ? 0 : -int64_t(v - 1) - 1;
  return int64_t(v);
}

// ---- the streams ----

namespace relay_detail {

// What one stream's catch-up carries from step to step. cursor and empty_rounds have no lock: a
// step arranges the next one only as its last act, so two steps of one stream do not overlap.
struct RelayStream {
  uint64_t key = 0;
  int64_t file = 0;
  std::string email;
  std::weak_ptr<http::EventStream> out;
  std::shared_ptr<SheetSubscriber> sub;
  std::vector<std::string> peers;
  int64_t cursor = 0;  // the catch-up's position (one step at a time)
  int empty_rounds = 0;
};

}  // namespace relay_detail

// mu guards streams and next_key, jobs_mu guards jobs, and neither is held while frames are sent
// or a step runs. Callbacks given to connections hold State weakly, so one that fires after the
// relay is gone leaves it alone.
struct SheetRelayStreams::State : std::enable_shared_from_this<SheetRelayStreams::State> {
  using Stream = relay_detail::RelayStream;

  SheetHub& hub;
  Options opt;
  TaskRunner runner;

  mutable std::mutex mu;
  // Open streams, until their end (on_close) takes them out.
  std::unordered_map<uint64_t, std::shared_ptr<Stream>> streams;
  uint64_t next_key = 1;

  // Catch-up steps waiting for the worker.
  std::mutex jobs_mu;
  std::condition_variable_any jobs_cv;
  std::deque<std::function<void()>> jobs;

  // runner reads opt.sleeper and not o, which has been moved from by then; opt must therefore stay
  // declared before runner.
  State(SheetHub& h, Options o) : hub(h), opt(std::move(o)), runner(opt.sleeper) {}

  void post(std::function<void()> job) {
    {
      std::lock_guard lk(jobs_mu);
      jobs.push_back(std::move(job));
    }
    jobs_cv.notify_one();
  }

  void work(std::stop_token tok) {
    std::unique_lock lk(jobs_mu);
    while (true) {
      // wait returns false only when a stop was requested and no job is left, so steps already
      // queued still run.
      if (!jobs_cv.wait(lk, tok, [&] { return !jobs.empty(); })) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      // The lock is released for the job so that post can queue more steps while this one reads
      // the log.
      lk.unlock();
      job();
      // Drops the job's captured stream before jobs_mu is taken again, so that its destructor does
      // not run under the lock.
      job = nullptr;
      lk.lock();
    }
  }

  // Collects strong references under mu and sends after releasing it, since the close handler set
  // in Open locks the same mutex.
  void ping() {
    std::vector<std::shared_ptr<http::EventStream>> outs;
    {
      std::lock_guard lk(mu);
      for (auto& [k, s] : streams) {
        if (auto o = s->out.lock()) outs.push_back(std::move(o));
      }
    }
    for (auto& o : outs) o->send_comment("ping");
  }

  // One step of a stream's catch-up: reads one page after its cursor and
  // queues it; goes on once the connection has taken it, or, caught up,
  // sends hello, goes live and announces the presence.
  void advance(const std::shared_ptr<Stream>& s) {
    auto out = s->out.lock();
    if (!out || out->closed()) return;
    auto page = SheetOpsSince(s->file, s->cursor, kRelayCatchUpPage);
    if (!page) {
      log::printf("[files] relay catch-up of sheet {} for {}: {}", s->file, s->email, page.error().message());
      out->close();
      return;
    }
    if (!page->empty()) {
      s->empty_rounds = 0;
      s->cursor = page->back().Seq;
      SheetRelayEvent ev{"ops", std::move(*page), {}, s->cursor};
      if (auto f = SheetRelayFrame(ev)) out->send(std::move(*f));
      // A full page may have more behind it, and a held op above the cursor is still to be read.
      // With 450 ops to replay, the steps read 200, 200 and 50; the short third page goes on to
      // hello in the same step.
      if (ev.Ops.size() == size_t(kRelayCatchUpPage) || s->sub->held_max() > s->cursor) {
        return resume_when_taken(out, s);
      }
    }
    SheetRelayEvent hello{"hello", {}, s->peers, s->cursor};
    auto frame = SheetRelayFrame(hello);
    // Refused when an op above the cursor was offered since the read. On success the presence
    // published next carries the peers of this moment, while hello carries those seen in Open.
    if (s->sub->go_live(s->cursor, frame.value_or(""))) {
      hub.PublishSheet(s->file, "presence", {}, hub.SheetPeers(s->file), 0);
      return;
    }
    // Ops published meanwhile are not in the page read: read again.
    if (++s->empty_rounds > relay_detail::kMaxEmptyRounds) {
      log::printf("[files] relay catch-up of sheet {} for {} keeps being overtaken; closing", s->file, s->email);
      out->close();
      return;
    }
    resume_when_taken(out, s);
  }

  // Once the connection has drained, hands the next step to the worker, so the log is not read
  // inside the drain callback. Both lambdas check that State still exists.
  void resume_when_taken(const std::shared_ptr<http::EventStream>& out, const std::shared_ptr<Stream>& s) {
    std::weak_ptr<State> weak = shared_from_this();
    out->on_drain([weak, s] {
      if (auto st = weak.lock()) st->post([weak, s] {
        if (auto st2 = weak.lock()) st2->advance(s);
      });
    });
  }
};

SheetRelayStreams::SheetRelayStreams(SheetHub& hub) : SheetRelayStreams(hub, Options{}) {}

SheetRelayStreams::SheetRelayStreams(SheetHub& hub, Options options)
    : state_(std::make_shared<State>(hub, std::move(options))) {
  // The tasks hold State by raw and weak pointer because the runner is its member: a shared
  // pointer in a task would keep State alive from within.
  std::weak_ptr<State> weak = state_;
  State* raw = state_.get();
  state_->runner.spawn("sheet relay catch-up", [raw](std::stop_token tok) { raw->work(tok); });
  state_->runner.every(
      "sheet relay ping", state_->opt.ping,
      [weak](std::stop_token) {
        if (auto st = weak.lock()) st->ping();
      },
      /*run_first=*/false);
}

// Runs before state_ is released. A stream that closes after that still unsubscribes and announces
// the presence, and skips only the erase from streams.
SheetRelayStreams::~SheetRelayStreams() { state_->runner.stop(TaskRunner::kDestroyLimit); }

void SheetRelayStreams::Open(http::Response& res, int64_t file_id, const std::string& email,
                             std::optional<int64_t> after) {
  State& st = *state_;
  res.set_status(200);
  res.set_header("Content-Type", "text/event-stream");
  res.set_header("Cache-Control", "no-cache");
  // Asks an nginx proxy in front to pass events on at once instead of buffering the response.
  res.set_header("X-Accel-Buffering", "no");
  res.set_header("Connection", "keep-alive");
  auto out = res.start_event_stream(kRelayQueue);

  auto s = std::make_shared<State::Stream>();
  s->file = file_id;
  s->email = email;
  s->out = out;
  s->sub = std::make_shared<SheetSubscriber>(out, /*holding=*/true);
  // Subscribes before the last number is read below, so that an op appended in between is covered
  // by that number or noted as held; in the reverse order it could be in neither. The peers read
  // next include this account.
  auto sub = st.hub.SubscribeSheet(file_id, email, s->sub);
  s->peers = st.hub.SheetPeers(file_id);
  {
    std::lock_guard lk(st.mu);
    s->key = st.next_key++;
    st.streams.emplace(s->key, s);
  }
  std::weak_ptr<State> weak = state_;
  // The hub is held by plain pointer and must outlive the streams opened on it. Unsubscribing
  // comes first, so the presence published next no longer counts this stream.
  out->on_close([weak, hub = &st.hub, unsubscribe = sub.unsubscribe, file_id, key = s->key] {
    unsubscribe();
    hub->PublishSheet(file_id, "presence", {}, hub->SheetPeers(file_id), 0);
    if (auto state = weak.lock()) {
      std::lock_guard lk(state->mu);
      state->streams.erase(key);
    }
  });

  int64_t last = 0;
  if (auto l = SheetLastSeq(file_id); l) {
    last = *l;
  } else {
    log::printf("[files] relay stream of sheet {}: {}", file_id, l.error().message());
  }
  // With last = 350, an after of 500 becomes 350, -5 becomes 0, and 120 stays and replays from
  // 121. A cursor above last would become the subscriber's floor and suppress new ops until the
  // numbering passed it.
  s->cursor = after ? std::clamp<int64_t>(*after, 0, std::max<int64_t>(last, 0)) : last;
  st.advance(s);
}

size_t SheetRelayStreams::open_streams() const {
  std::lock_guard lk(state_->mu);
  return state_->streams.size();
}

SheetRelayStreams& process_sheet_relay() {
  // Allocated and never deleted, so its destructor does not run at process exit while streams may
  // be open.
  static SheetRelayStreams* relay = new SheetRelayStreams(process_sheet_hub());
  return *relay;
}

// ---- the endpoints ----

void FilesHandler::SheetRelayPost(http::Request& req, http::Response& res) {
  namespace d = relay_detail;
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto body = d::decodeRelay(req.body());
  if (!body || body->id == 0) return http::writeError(res, 400, d::kInvalidRequest);
  const std::string email = auth::GetEmail(req);
  const int level = FileShareAccess(email, body->id);
  // No access gets the same answer as a missing file, so the reply does not tell the two apart.
  if (level == 0) return http::writeError(res, 404, d::kFileNotFound);
  if (level == 1) return http::writeError(res, 403, "Read-only: editors only");
  auto f = GetUserFileViewer(body->id);
  if (!f) return http::writeError(res, 404, d::kFileNotFound);
  if (f->Kind != "sheet") return http::writeError(res, 400, d::kNotSheet);
  if (body->too_large) return http::writeError(res, 413, "Command too large");

  SheetHub& hub = process_sheet_hub();
  const int64_t file = body->id;
  // The callback runs while AppendSheetOps holds its lock, so events are offered to the streams in
  // the order of their numbers.
  auto stored = AppendSheetOps(file, email, body->ops, [&hub, file](const std::vector<SheetOp>& ops) {
    hub.PublishSheet(file, "ops", ops, {}, 0);
  });
  // Err is a status and tests false on failure. Ops stored before the failing one have already
  // been published at this point.
  if (!stored.Err) {
    log::printf("[files] relay of sheet {} by {}: {}", file, email, stored.Err.error().message());
    return http::writeError(res, 500, "Relay failed");
  }
  json::Value v = json::Value::object();
  v["success"] = true;
  // The highest number given to this request, or 0 when no command was stored, as with a body of
  // selection commands alone.
  v["acked"] = stored.Ops.empty() ? int64_t(0) : stored.Ops.back().Seq;
  http::writeJSON(res, 200, v);
}

void FilesHandler::SheetRelayStream(http::Request& req, http::Response& res) {
  namespace d = relay_detail;
  auto id = sheets::parseIDParam(req);
  if (!id || *id == 0) return http::writeError(res, 400, "Invalid ID");
  const std::string email = auth::GetEmail(req);
  // Any level above 0 may follow a sheet, while SheetRelayPost refuses level 1.
  if (FileShareAccess(email, *id) == 0) return http::writeError(res, 404, d::kFileNotFound);
  auto f = GetUserFileViewer(*id);
  if (!f || f->Kind != "sheet") return http::writeError(res, 400, d::kNotSheet);
  std::optional<int64_t> after;
  // An after without a number counts as 0 and replays the whole log, unlike an absent one, which
  // opens fresh.
  if (req.query().has("after")) after = parseRelayAfter(req.query().get("after"));
  (Relay ? *Relay : process_sheet_relay()).Open(res, *id, email, after);
}

}  // namespace mq::files
