// The test users the accounts tests share.
#pragma once

namespace mq::accounts {
inline constexpr const char* kAnn = "ann@example.test";
inline constexpr const char* kBob = "bob@example.test";
}  // namespace mq::accounts
