// Where the suite looks for updates and the key that signs them.
//
// Both are build settings (CMake cache variables MQ_UPDATE_FEED_URL and
// MQ_UPDATE_PUBLIC_KEY, empty by default); ZQ_UPDATE_FEED_URL and
// ZQ_UPDATE_PUBLIC_KEY in the environment replace them (each override is
// logged once per process). Thread-safe; the environment is read at each
// call.
#pragma once

#include <string>

#include "core/result.h"

namespace mq::update {

struct Settings {
  std::string feed_url;
  std::string release_key;  // 32 raw bytes, or empty when none is set
  // Both a feed address and a release key are set.
  bool enabled() const { return !feed_url.empty() && !release_key.empty(); }
};

// The settings in force. A release key that is set but does not decode
// (base64url without padding) to exactly 32 bytes fails with "updater: bad
// embedded public key"; a suite start stops on it.
Result<Settings> LoadSettings();

}  // namespace mq::update
