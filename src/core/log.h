// The process logger: [prefix] "YYYY/MM/DD HH:MM:SS " + message, one line each,
// no levels.
// Messages start with their bracketed area tag ("[db] ...").
// Thread-safe. Never pass passwords, tokens, request headers or mail bodies.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace mq::log {

// Writes one line (a newline is added when missing).
void line(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Text put at the very start of every line, before the date (the core
// process uses "[core] ", so each of its lines begins with it).
void set_prefix(std::string prefix);

// Where finished lines go (stderr by default). The sink receives the whole
// line including date and trailing newline. Passing nullptr restores stderr.
using Sink = std::function<void(std::string_view)>;
void set_sink(Sink sink);

// Captures log lines for the lifetime of the object (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string text() const;
  bool contains(std::string_view needle) const;

 private:
  struct State;
  State* state_;
};

}  // namespace mq::log
