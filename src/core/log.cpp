/*
 * Builds each line as prefix, time and message, then passes it to the sink or stderr under one
 * mutex, so lines do not mix. Capture installs a sink that gathers the text.
 */
#include "core/log.h"

#include <date/tz.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/zone.h"

namespace mq::log {
namespace {

std::mutex g_mu;
std::string g_prefix;
Sink g_sink;

// In the machine's zone, as every other reader of it sees it.
std::string timestamp() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (const date::time_zone* zone = machine_zone()) return date::format("%Y/%m/%d %H:%M:%S ", zone->to_local(now));
  // Without a known machine zone the time is UTC.
  return date::format("%Y/%m/%d %H:%M:%S ", now);
}

}  // namespace

void line(std::string_view message) {
  const std::string stamp = timestamp();
  std::lock_guard lk(g_mu);
  std::string out;
  out.reserve(g_prefix.size() + stamp.size() + message.size() + 1);
  out.append(g_prefix).append(stamp).append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  if (g_sink) {
    // Runs with g_mu held: a sink that calls line() or set_sink() would deadlock.
    g_sink(out);
  } else {
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
}

void set_prefix(std::string prefix) {
  std::lock_guard lk(g_mu);
  g_prefix = std::move(prefix);
}

void set_sink(Sink sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
}

struct Capture::State {
  std::mutex mu;
  std::string text;
};

Capture::Capture() : state_(new State) {
  State* s = state_;
  set_sink([s](std::string_view l) {
    std::lock_guard lk(s->mu);
    s->text.append(l);
  });
}

Capture::~Capture() {
  // Must come before the delete. It waits for a line in progress, after which no call can reach
  // the state; stderr becomes the target, not an earlier sink.
  set_sink(nullptr);
  delete state_;
}

std::string Capture::text() const {
  std::lock_guard lk(state_->mu);
  return state_->text;
}

bool Capture::contains(std::string_view needle) const {
  return text().find(needle) != std::string::npos;
}

}  // namespace mq::log
