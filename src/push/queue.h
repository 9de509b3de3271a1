// The bounded push queue: every new-mail and chat notification of the Apple
// and Android senders waits here for one of a few workers instead of taking
// a thread of its own, so that one message to a large channel cannot start
// a thread per recipient.
//
// A Queue holds at most `limit` pushes. Workers are tracked tasks of a
// TaskRunner, at most `workers` at once: they start when pushes wait and
// end when the queue is empty, so a runner's wait_idle and stop still wait
// for them. A push offered to a full queue is dropped and counted; the
// drops are logged at most once a minute as
// "[push] chat queue full: dropped <n> pushes" (n: the drops since the last
// such line). Pushes are best-effort: a stopping runner leaves waiting
// pushes unsent.
//
// Thread-safe. The notify entry points of both senders go through Submit,
// which hands a push to the process-wide queue (Pushes()) or, while a test
// has installed one, to a recording stand-in instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/tasks.h"
#include "core/time.h"

namespace mq::push {

inline constexpr size_t kQueueLimit = 20000;
inline constexpr size_t kQueueWorkers = 8;

class Queue {
 public:
  // `tasks` must outlive the queue's workers (stop it first).
  explicit Queue(TaskRunner& tasks, size_t limit = kQueueLimit, size_t workers = kQueueWorkers,
                 std::shared_ptr<Clock> clock = system_clock());
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues one push; false when the queue was full (the push is dropped)
  // or no worker could be started.
  bool offer(std::function<void()> push);
  // Pushes dropped since the queue was made.
  uint64_t dropped() const;
  // Pushes waiting (not yet taken by a worker).
  size_t pending() const;
  // Workers running now.
  size_t workers() const;
  // Waits until nothing waits and no worker runs; true when that happened
  // within `limit`.
  bool wait_idle(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide queue: kQueueLimit pushes, kQueueWorkers workers on
// Tasks().
Queue& Pushes();

// One push as a notify entry point describes it.
struct Notice {
  std::string Sender;  // "apns" or "fcm"
  std::string Email;   // the recipient account
  std::string Title;
  std::string Body;
  std::string URL;
  std::string Tag;   // collapse id / tag: "mail" or "chat-<conversation id>"
  std::string Kind;  // chat: the conversation's kind; "" for new mail
};

// Where Submit hands pushes while a stand-in is installed (tests).
using Entry = std::function<void(const Notice&)>;
// Installs the stand-in; an empty function removes it.
void SetEntry(Entry entry);

// Hands one push on: to the stand-in when one is installed, else, when
// `deliver` is set (its sender is configured), to Pushes(). Never blocks.
void Submit(const Notice& notice, std::function<void()> deliver);

}  // namespace mq::push
