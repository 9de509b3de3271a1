// Mail server reads on behalf of a request, bounded in number and time: the
// read runs as a tracked task holding a gate pass, and the request waits
// for it at most `limit`. A read the gate turns away fails at once; a late
// one fails for the request but finishes in the background (its pass held
// until then, so hanging reads stay bounded by the gate).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "auth/gate.h"
#include "core/result.h"
#include "core/tasks.h"
#include "core/time.h"

namespace mq::mailweb {

inline constexpr const char* kMailServerBusy = "mail server reads busy, showing the stored copy";

struct GatedRunner {
  auth::CheckGate& gate;
  TaskRunner& tasks;
  std::chrono::milliseconds limit;

  // fn must own everything it uses (it may outlive the request).
  template <class T>
  Result<T> run(std::string name, std::function<Result<T>()> fn) {
    auto pass = gate.enter();
    if (!pass) return fail(kMailServerBusy, ErrorKind::Unavailable);
    auto held = std::make_shared<std::optional<auth::CheckGate::Pass>>(std::move(pass));
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto done = promise->get_future();
    bool started = tasks.spawn(std::move(name), [held, promise, fn = std::move(fn)](std::stop_token) {
      Result<T> r = fn();
      held->reset();  // the place is free before the waiter wakes
      promise->set_value(std::move(r));
    });
    if (!started) return fail("mail server reads stopped", ErrorKind::Unavailable);
    if (done.wait_for(limit) != std::future_status::ready) {
      return fail("no answer from the mail server within " + format_duration(limit), ErrorKind::Timeout);
    }
    return done.get();
  }
};

}  // namespace mq::mailweb
