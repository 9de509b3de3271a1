// The tracked task runner: every detached task and periodic loop of the
// process goes through one so that tests can wait for it and shutdown can
// stop it within a limit.
//
// Tasks receive a std::stop_token and must return soon after it is
// triggered; loops wait on the token (through a Sleeper), never on sleep().
// A TaskRunner is thread-safe. Its destructor requests stop and waits up to
// kDestroyLimit for every task (a stuck task is logged and left behind, its
// thread keeping the runner's shared state alive); call stop(limit) first
// where a shorter limit matters.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/time.h"

namespace mq {

class TaskRunner {
 public:
  explicit TaskRunner(std::shared_ptr<Sleeper> sleeper = real_sleeper());
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs fn on a new thread. Returns false (fn not run) once stop() began.
  // An exception escaping fn is logged with the task name and swallowed.
  bool spawn(std::string name, std::function<void(std::stop_token)> fn);

  static constexpr std::chrono::milliseconds kDestroyLimit{30000};

  // Runs fn, then waits `interval` (through the sleeper), until stopped.
  // With run_first=false the first wait comes before the first run. A round
  // that throws is logged and the schedule goes on.
  bool every(std::string name, std::chrono::milliseconds interval,
             std::function<void(std::stop_token)> fn, bool run_first = true);

  // Requests stop of every task and waits up to `limit` for them to end.
  // Returns true when all ended in time. Tasks still running stay tracked;
  // their threads are detached and keep the shared state alive.
  bool stop(std::chrono::milliseconds limit);

  // Waits until no task runs or `limit` passes; true when idle.
  bool wait_idle(std::chrono::milliseconds limit);

  size_t running() const;
  bool stopping() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mq
