#include "update/settings.h"

#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "update/manifest.h"

#ifndef MQ_UPDATE_FEED_URL
#define MQ_UPDATE_FEED_URL ""
#endif
#ifndef MQ_UPDATE_PUBLIC_KEY
#define MQ_UPDATE_PUBLIC_KEY ""
#endif

namespace mq::update {

namespace settings_detail {

// The environment's value when set and not empty.
const char* env_override(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace settings_detail

Result<Settings> LoadSettings() {
  using namespace settings_detail;
  static std::once_flag feed_logged;
  static std::once_flag key_logged;
  Settings s;
  s.feed_url = MQ_UPDATE_FEED_URL;
  std::string key_text = MQ_UPDATE_PUBLIC_KEY;
  if (const char* v = env_override("ZQ_UPDATE_FEED_URL")) {
    s.feed_url = v;
    std::call_once(feed_logged, [&] { log::printf("[update] feed address from ZQ_UPDATE_FEED_URL: {}", s.feed_url); });
  }
  if (const char* v = env_override("ZQ_UPDATE_PUBLIC_KEY")) {
    key_text = v;
    std::call_once(key_logged, [&] { log::printf("[update] release key from ZQ_UPDATE_PUBLIC_KEY: {}", key_text); });
  }
  if (!key_text.empty()) {
    auto key = decodeRawBase64URL(key_text);
    if (!key || key->size() != 32) return fail("updater: bad embedded public key", ErrorKind::Invalid);
    s.release_key = std::move(*key);
  }
  return s;
}

}  // namespace mq::update
