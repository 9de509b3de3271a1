// The live drafts of streaming bots: one map per registry from
// "<bot address>|<draft id>" to the draft, guarded by one lock that is never
// held while the database is read or events are published (every operation
// hands back copies). Drafts never reach the database and are lost when the
// process ends.
//
// The reaper, started once per registry (the process has one registry),
// runs on the registry's own task runner: every kBotDraftReapEvery it drops
// the drafts silent for more than kBotDraftSilence or older than
// kBotDraftMaxAge, logs each and hands it to the reaper's callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks.h"
#include "core/time.h"

namespace mq::chat {

// One live draft.
struct botStreamBuf {
  std::string BotEmail;
  int64_t Conversation = 0;
  int64_t ThreadRootID = 0;
  std::string DraftID;
  int64_t Seq = 0;     // highest version applied
  std::string Text;    // the whole draft text
  std::string Status;  // "" when none
  Time LastSeen;       // last chunk or typing request
  Time CreatedAt;      // first chunk
  friend bool operator==(const botStreamBuf&, const botStreamBuf&) = default;
};

inline constexpr size_t kBotDraftMaxText = 262144;  // bytes per chunk
inline constexpr size_t kBotDraftsPerBot = 32;
inline constexpr std::chrono::seconds kBotDraftReapEvery{30};
inline constexpr std::chrono::seconds kBotDraftSilence{120};
inline constexpr std::chrono::seconds kBotDraftMaxAge{600};

class BotDraftRegistry {
 public:
  struct Options {
    std::shared_ptr<Clock> clock;     // LastSeen, CreatedAt and the reaper's now; system when null
    std::shared_ptr<Sleeper> ticker;  // the reaper's beat; real waiting when null
  };

  enum class ChunkResult { Applied, Stale, TooMany };
  struct Chunk {
    ChunkResult result = ChunkResult::Applied;
    botStreamBuf draft;  // a copy after the change (Applied only)
  };

  BotDraftRegistry();
  explicit BotDraftRegistry(Options options);
  // Stops the reaper.
  ~BotDraftRegistry();
  BotDraftRegistry(const BotDraftRegistry&) = delete;
  BotDraftRegistry& operator=(const BotDraftRegistry&) = delete;

  // A new version of the bot's draft: Stale when the draft exists and `seq`
  // is above 0 but not above its Seq; TooMany when it does not exist and the
  // bot has kBotDraftsPerBot drafts. Otherwise the draft (created when
  // missing, CreatedAt now) takes Seq (when above 0), the conversation, the
  // thread root and the text, the status when not empty, LastSeen now.
  Chunk chunk(std::string_view bot, std::string_view draftID, int64_t conversation, int64_t threadRoot,
              int64_t seq, std::string text, std::string_view status);
  // Refreshes LastSeen of an existing draft and sets its status when `status`
  // is not empty; false when there is no such draft.
  bool touch(std::string_view bot, std::string_view draftID, std::string_view status);
  // Removes the draft; what it was, or nullopt.
  std::optional<botStreamBuf> take(std::string_view bot, std::string_view draftID);
  // A copy of the draft, or nullopt.
  std::optional<botStreamBuf> find(std::string_view bot, std::string_view draftID) const;
  // Removes and returns the drafts silent or old beyond the limits, by key.
  std::vector<botStreamBuf> reap();
  size_t size() const;

  // Starts the reaper the first time it is called (later calls do nothing,
  // whatever their callback). Each dropped draft is logged, then handed to
  // `onReaped` on the reaper's thread.
  void startReaper(std::function<void(const botStreamBuf&)> onReaped);
  // Tasks of the registry's runner (the reaper once started).
  size_t running() const;

  Time now() const;

 private:
  static std::string key(std::string_view bot, std::string_view draftID);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, botStreamBuf> drafts_;
  std::once_flag reaperOnce_;
  TaskRunner runner_;
};

// The drafts of the process (made on first use, never destroyed).
BotDraftRegistry& process_bot_drafts();

}  // namespace mq::chat
