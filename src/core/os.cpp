#include "core/os.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <cstring>

namespace mq::os {

std::string hostname() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data(), ::strnlen(buf.data(), buf.size()));
}

}  // namespace mq::os
