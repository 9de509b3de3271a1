// The guard for bot webhook targets: only public HTTPS addresses are
// accepted. ValidateWebhookURL checks an address before it is stored and
// before every delivery; the webhook client checks each redirect target
// with it and refuses to open a connection to a blocked address, so a name
// that changes its answer after the check still cannot reach a private
// host.
//
// Thread-safe. The resolver and the address policy can be replaced by tests
// only (the *ForTest functions); nothing in configuration or the
// environment reaches them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mq::chat {

// An IPv4 or IPv6 address. Family 0 is "no address at all".
struct WebhookIP {
  int Family = 0;                 // 0, 4 or 6
  std::array<uint8_t, 16> Bytes{};  // IPv4 in the first 4 bytes
  friend bool operator==(const WebhookIP&, const WebhookIP&) = default;
};

// Parses a literal address ("10.0.0.1", "::1", "::ffff:1.2.3.4"); no
// brackets, no zone.
std::optional<WebhookIP> ParseWebhookIP(std::string_view text);
// The standard text form ("" for no address).
std::string WebhookIPText(const WebhookIP& ip);

// True for addresses that are not public: none at all, loopback, private,
// unspecified, link-local, multicast and the shared address space
// 100.64.0.0/10. An IPv4-mapped IPv6 address is judged as its IPv4 address.
bool isBlockedWebhookIP(const WebhookIP& ip);

// The time allowed for resolving a webhook host.
inline constexpr std::chrono::milliseconds kWebhookResolveLimit{3000};

// Checks a webhook address; the errors, tried in this order:
//   "webhook_url required" (empty after trimming white space)
//   "invalid webhook_url: <parser message>"
//   "webhook_url must use https (got \"<scheme>\")"
//   "webhook_url host required"
//   "webhook_url host \"<host>\" does not resolve: <cause>" (also after
//     kWebhookResolveLimit without an answer)
//   "webhook_url host \"<host>\" has no addresses"
//   "webhook_url host \"<host>\" resolves to non-public address <ip>" (the
//     first blocked one)
// A literal address resolves to itself.
Status ValidateWebhookURL(std::string_view raw);

// Whether a connection to `ip` (numeric text) may be opened under the
// current address policy: the webhook client's connect guard.
bool WebhookConnectAllowed(std::string_view ip);

// Test seams. A resolver returns the host's addresses as numeric text;
// nullptr restores the system resolver. A policy returns true for blocked
// addresses; nullptr restores isBlockedWebhookIP.
using WebhookResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
using WebhookAddressPolicy = std::function<bool(const WebhookIP&)>;
void SetWebhookResolverForTest(WebhookResolver resolver);
void SetWebhookAddressPolicyForTest(WebhookAddressPolicy policy);

}  // namespace mq::chat
