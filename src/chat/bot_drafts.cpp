/*
 * Keeps the live drafts in memory, in one ordered map under one mutex. The first chunk of a draft
 * creates its entry and later ones replace its text, touch() only refreshes it, and take() or the
 * reaper removes it, whichever comes first. LastSeen and CreatedAt, both stamped from the
 * registry's clock, decide when reap() lets a draft go. startReaper() has to be called once for
 * reap() to run on its own.
 */
#include "chat/bot_drafts.h"

#include <utility>

#include "core/log.h"

namespace mq::chat {

BotDraftRegistry::BotDraftRegistry() : BotDraftRegistry(Options{}) {}

BotDraftRegistry::BotDraftRegistry(Options options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()),
      runner_(options.ticker ? std::move(options.ticker) : real_sleeper()) {}

// The reaper's task holds a raw `this`, so it is stopped before the map and the lock go away.
BotDraftRegistry::~BotDraftRegistry() { runner_.stop(TaskRunner::kDestroyLimit); }

std::string BotDraftRegistry::key(std::string_view bot, std::string_view draftID) {
  std::string k;
  k.reserve(bot.size() + 1 + draftID.size());
  k.append(bot).push_back('|');
  k.append(draftID);
  return k;
}

Time BotDraftRegistry::now() const { return clock_->now(); }

BotDraftRegistry::Chunk BotDraftRegistry::chunk(std::string_view bot, std::string_view draftID, int64_t conversation,
                                                int64_t threadRoot, int64_t seq, std::string text,
                                                std::string_view status) {
  const Time now = clock_->now();
  const std::string k = key(bot, draftID);
  std::lock_guard lock(mu_);
  auto it = drafts_.find(k);
  if (it != drafts_.end()) {
    // With Seq 5 stored, a chunk numbered 5 or 4 is Stale and does not even refresh LastSeen; 6 is
    // applied. A seq of 0 or below skips the check and leaves Seq as it is.
    if (seq > 0 && seq <= it->second.Seq) return {ChunkResult::Stale, {}};
  } else {
    // The bot's drafts sit together: their keys share "<bot>|".
    size_t mine = 0;
    const std::string prefix = key(bot, "");
    for (auto p = drafts_.lower_bound(prefix); p != drafts_.end() && p->first.starts_with(prefix); ++p) {
      // The prefix alone does not settle it: a bot address holding '|' may start with another
      // bot's "<bot>|", so the stored address decides.
      if (p->second.BotEmail == bot) ++mine;
    }
    if (mine >= kBotDraftsPerBot) return {ChunkResult::TooMany, {}};
    botStreamBuf fresh;
    fresh.BotEmail = std::string(bot);
    fresh.Conversation = conversation;
    fresh.ThreadRootID = threadRoot;
    fresh.DraftID = std::string(draftID);
    fresh.CreatedAt = now;
    it = drafts_.emplace(k, std::move(fresh)).first;
  }
  botStreamBuf& d = it->second;
  if (seq > 0) d.Seq = seq;
  d.Conversation = conversation;
  d.ThreadRootID = threadRoot;
  d.Text = std::move(text);
  if (!status.empty()) d.Status = std::string(status);
  d.LastSeen = now;
  return {ChunkResult::Applied, d};
}

bool BotDraftRegistry::touch(std::string_view bot, std::string_view draftID, std::string_view status) {
  const Time now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = drafts_.find(key(bot, draftID));
  if (it == drafts_.end()) return false;
  it->second.LastSeen = now;
  if (!status.empty()) it->second.Status = std::string(status);
  return true;
}

std::optional<botStreamBuf> BotDraftRegistry::take(std::string_view bot, std::string_view draftID) {
  std::lock_guard lock(mu_);
  auto it = drafts_.find(key(bot, draftID));
  if (it == drafts_.end()) return std::nullopt;
  botStreamBuf out = std::move(it->second);
  drafts_.erase(it);
  return out;
}

std::optional<botStreamBuf> BotDraftRegistry::find(std::string_view bot, std::string_view draftID) const {
  std::lock_guard lock(mu_);
  auto it = drafts_.find(key(bot, draftID));
  if (it == drafts_.end()) return std::nullopt;
  return it->second;
}

std::vector<botStreamBuf> BotDraftRegistry::reap() {
  std::vector<botStreamBuf> gone;
  std::lock_guard lock(mu_);
  const Time now = clock_->now();
  for (auto it = drafts_.begin(); it != drafts_.end();) {
    const auto silence = now.utc - it->second.LastSeen.utc;
    const auto age = now.utc - it->second.CreatedAt.utc;
    // Both limits are strict: a draft silent for exactly 120 s stays. With a pass every 30 s, a
    // silent draft goes some 120 to 150 s after its last sign, and one still receiving chunks goes
    // once it is older than 600 s.
    if (silence > kBotDraftSilence || age > kBotDraftMaxAge) {
      gone.push_back(std::move(it->second));
      it = drafts_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

size_t BotDraftRegistry::size() const {
  std::lock_guard lock(mu_);
  return drafts_.size();
}

void BotDraftRegistry::startReaper(std::function<void(const botStreamBuf&)> onReaped) {
  // call_once runs the lambda before it returns, so the parameter can be captured by reference;
  // only the first call moves the callback out.
  std::call_once(reaperOnce_, [this, &onReaped] {
    runner_.every(
        "chat stream reaper", kBotDraftReapEvery,
        [this, onReaped = std::move(onReaped)](std::stop_token) {
          // reap() has released the lock by the time it returns, so the callback may call back
          // into the registry.
          for (const botStreamBuf& d : reap()) {
            log::printf("[chat] stream reaped (silence/ttl): bot={} draft={} conv={}", d.BotEmail, d.DraftID,
                        d.Conversation);
            if (onReaped) onReaped(d);
          }
        },
        /*run_first=*/false);
  });
}

size_t BotDraftRegistry::running() const { return runner_.running(); }

BotDraftRegistry& process_bot_drafts() {
  static BotDraftRegistry* drafts = new BotDraftRegistry();
  return *drafts;
}

}  // namespace mq::chat
