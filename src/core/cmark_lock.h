// The one lock around every use of the Markdown library (cmark-gfm): its
// parser and renderers share global state and give wrong output when two
// threads run them at once. Hold it across parse and render together.
#pragma once

#include <mutex>

namespace mq::cmark {

inline std::mutex& global_lock() {
  static std::mutex m;
  return m;
}

}  // namespace mq::cmark
