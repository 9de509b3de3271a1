/*
 * Decides which addresses a bot webhook may reach. ValidateWebhookURL takes a URL apart, turns its
 * host into numeric addresses, by lookup unless it is already a literal, and accepts it only if
 * every address passes the policy. WebhookConnectAllowed puts a single numeric address to the same
 * policy without any lookup. The resolver and policy in force live in one shared object behind a
 * reader-writer lock; callers copy them out under the lock and run the copy after releasing it.
 */
#include "chat/webhook_guard.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/text.h"
#include "http/url.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace mq::chat {

namespace webhook_guard_detail {

// An empty function stands for the built-in behaviour: system_resolve for the resolver,
// isBlockedWebhookIP for the policy.
struct Seams {
  std::shared_mutex mu;
  WebhookResolver resolver;
  WebhookAddressPolicy policy;
};

Seams& seams() {
  static Seams s;
  return s;
}

// getaddrinfo for IPv4 and IPv6, duplicates dropped, in the system's order.
Result<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = nullptr;
    // Another address family leaves src null and the entry is skipped below.
    if (a->ai_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!src || !inet_ntop(a->ai_family, src, buf, sizeof buf)) continue;
    std::string ip = buf;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == ip;
    if (!seen) out.push_back(std::move(ip));
  }
  freeaddrinfo(res);
  return out;
}

// Runs the resolver on a thread of its own and waits at most `limit`; a
// resolver that hangs is left behind (it owns its shared state).
Result<std::vector<std::string>> resolve_with_limit(const WebhookResolver& resolver, const std::string& host,
                                                    std::chrono::milliseconds limit) {
  // Held by shared_ptr from both sides, so whichever of the waiter and the thread finishes last
  // frees it. The thread also copies the resolver and host, since the caller's references may be
  // gone by the time it uses them.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<std::string>>> result;
  };
  auto pending = std::make_shared<Pending>();
  std::thread([pending, resolver, host] {
    // The lookup runs before the mutex is taken. Held during the lookup, the mutex would keep
    // wait_for from returning at its time limit, because it must lock again first.
    auto r = resolver ? resolver(host) : system_resolve(host);
    std::lock_guard lock(pending->mu);
    pending->result = std::move(r);
    pending->cv.notify_all();
  }).detach();
  std::unique_lock lock(pending->mu);
  // The predicate covers an answer stored before the wait began as well as spurious wake-ups. The
  // message spells out 3s, so it has to change together with kWebhookResolveLimit.
  if (!pending->cv.wait_for(lock, limit, [&] { return pending->result.has_value(); }))
    return fail("lookup " + host + ": no answer within 3s", ErrorKind::Timeout);
  return std::move(*pending->result);
}

// A policy that is set replaces the built-in rules entirely; it is not added to them.
bool blocked_by_policy(const WebhookIP& ip) {
  WebhookAddressPolicy policy;
  {
    std::shared_lock lock(seams().mu);
    policy = seams().policy;
  }
  return policy ? policy(ip) : isBlockedWebhookIP(ip);
}

bool in_v4(const uint8_t* b, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, int bits) {
  uint32_t addr = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  uint32_t net = uint32_t(a0) << 24 | uint32_t(a1) << 16 | uint32_t(a2) << 8 | a3;
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (addr & mask) == (net & mask);
}

}  // namespace webhook_guard_detail

std::optional<WebhookIP> ParseWebhookIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  WebhookIP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.Bytes.data()) == 1) {
    ip.Family = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.Bytes.data()) == 1) {
    ip.Family = 6;
    return ip;
  }
  return std::nullopt;
}

std::string WebhookIPText(const WebhookIP& ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ip.Family == 4 && inet_ntop(AF_INET, ip.Bytes.data(), buf, sizeof buf)) return buf;
  if (ip.Family == 6 && inet_ntop(AF_INET6, ip.Bytes.data(), buf, sizeof buf)) return buf;
  return "";
}

bool isBlockedWebhookIP(const WebhookIP& ip) {
  using webhook_guard_detail::in_v4;
  const uint8_t* b = ip.Bytes.data();
  if (ip.Family == 6) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      WebhookIP v4;
      v4.Family = 4;
      std::memcpy(v4.Bytes.data(), b + 12, 4);
      return isBlockedWebhookIP(v4);
    }
    bool zero15 = true;
    for (int i = 0; i < 15; ++i) zero15 = zero15 && b[i] == 0;
    if (zero15 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    // The mask clears the lowest bit, so first bytes fc and fd both match.
    if ((b[0] & 0xfe) == 0xfc) return true;                 // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true; // fe80::/10
    if (b[0] == 0xff) return true;                          // ff00::/8 (ff01::, ff02:: within)
    return false;
  }
  if (ip.Family == 4) {
    return in_v4(b, 127, 0, 0, 0, 8) || in_v4(b, 10, 0, 0, 0, 8) || in_v4(b, 172, 16, 0, 0, 12) ||
           in_v4(b, 192, 168, 0, 0, 16) || in_v4(b, 0, 0, 0, 0, 32) || in_v4(b, 169, 254, 0, 0, 16) ||
           in_v4(b, 224, 0, 0, 0, 4) || in_v4(b, 100, 64, 0, 0, 10);
  }
  // Family 0, or any other value, counts as blocked.
  return true;
}

Status ValidateWebhookURL(std::string_view raw) {
  using namespace webhook_guard_detail;
  std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return fail("webhook_url required", ErrorKind::Invalid);
  auto url = http::parse_url(trimmed);
  if (!url) return fail("invalid webhook_url: " + url.error().message(), ErrorKind::Invalid);
  std::string scheme = text::to_lower(url->scheme);
  if (scheme != "https")
    return fail("webhook_url must use https (got " + text::quote(scheme) + ")", ErrorKind::Invalid);
  std::string host = url->host;
  // A bracketed IPv6 host such as "[::1]" becomes "::1", the form ParseWebhookIP accepts. The
  // empty check comes after this so that "[]" is refused too.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail("webhook_url host required", ErrorKind::Invalid);

  std::vector<std::string> addrs;
  if (ParseWebhookIP(host)) {
    addrs.push_back(host);
  } else {
    WebhookResolver resolver;
    {
      std::shared_lock lock(seams().mu);
      resolver = seams().resolver;
    }
    // Any lookup error, a timeout included, is reported to the caller as Invalid.
    auto got = resolve_with_limit(resolver, host, kWebhookResolveLimit);
    if (!got)
      return fail("webhook_url host " + text::quote(host) + " does not resolve: " + got.error().message(),
                  ErrorKind::Invalid);
    addrs = std::move(*got);
  }
  // Without this test an empty answer would pass the loop below unchecked and be accepted.
  if (addrs.empty()) return fail("webhook_url host " + text::quote(host) + " has no addresses", ErrorKind::Invalid);
  // One blocked address among several rejects the whole host, since a later connection could pick
  // any of them. Text that does not parse as an address is treated as blocked and shown as
  // received.
  for (const auto& a : addrs) {
    auto ip = ParseWebhookIP(a);
    if (!ip || blocked_by_policy(*ip)) {
      std::string shown = ip ? WebhookIPText(*ip) : a;
      return fail("webhook_url host " + text::quote(host) + " resolves to non-public address " + shown,
                  ErrorKind::Invalid);
    }
  }
  return ok();
}

// Text that is not a numeric address, a host name for instance, is refused rather than looked up.
bool WebhookConnectAllowed(std::string_view ip) {
  auto parsed = ParseWebhookIP(ip);
  return parsed && !webhook_guard_detail::blocked_by_policy(*parsed);
}

// A validation that has already copied the old resolver finishes with it; later ones see the new
// one.
void SetWebhookResolverForTest(WebhookResolver resolver) {
  auto& s = webhook_guard_detail::seams();
  std::unique_lock lock(s.mu);
  s.resolver = std::move(resolver);
}

void SetWebhookAddressPolicyForTest(WebhookAddressPolicy policy) {
  auto& s = webhook_guard_detail::seams();
  std::unique_lock lock(s.mu);
  s.policy = std::move(policy);
}

}  // namespace mq::chat
