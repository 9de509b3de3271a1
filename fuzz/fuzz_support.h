// Helpers shared by the fuzz entries: a broken invariant aborts (libFuzzer
// and the corpus replay both report an abort), the input is cut into pieces
// at points the input itself chooses, and log lines are dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"

namespace mq::fuzzing {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The parsers log what they skip or recover from; a fuzz run would print
// one line per input.
inline void QuietLog() {
  static const bool once = [] {
    log::set_sink([](std::string_view) {});
    return true;
  }();
  (void)once;
}

// `text` cut into pieces of 1 to 64 bytes; the lengths come from `seed`
// byte by byte (repeating), so the fuzzer steers where the cuts fall.
inline std::vector<std::string_view> Pieces(std::string_view seed, std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t k = 0;
  while (pos < text.size()) {
    size_t len = 1;
    if (!seed.empty()) len = 1 + static_cast<unsigned char>(seed[k++ % seed.size()]) % 64;
    len = std::min(len, text.size() - pos);
    out.push_back(text.substr(pos, len));
    pos += len;
  }
  return out;
}

// The first line of the input (without its LF) and the rest; no LF: an
// empty first line. Entries that need a second input take it from there.
inline std::pair<std::string_view, std::string_view> SplitFirstLine(std::string_view in) {
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return {std::string_view{}, in};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

}  // namespace mq::fuzzing
