// The webhook address guard: which addresses count as public, and the
// checks of a webhook address in their order, with a resolver the test
// controls (no test reaches a real name server).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "chat/webhook_guard.h"

namespace mq::chat {
namespace {

// Checks the webhook guard at two levels. The address table calls ParseWebhookIP and
// isBlockedWebhookIP directly, with range edges next to the addresses just outside them. The URL
// tests go through ValidateWebhookURL and compare the exact message of the first check that fails.
// Their fixture replaces the lookup with a few fixed names, and a test may replace it again after
// SetUp. TearDown resets only the resolver, so a test that changes the address policy has to put
// it back itself.
TEST(WebhookIP, BlockedRangesAndTheirNeighbours) {
  struct Case {
    const char* ip;
    bool blocked;
  };
  const Case cases[] = {
      // loopback
      {"127.0.0.0", true}, {"127.255.255.255", true}, {"126.255.255.255", false}, {"128.0.0.0", false},
      {"::1", true}, {"::2", false},
      // private
      {"10.0.0.0", true}, {"10.255.255.255", true}, {"9.255.255.255", false}, {"11.0.0.0", false},
      {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.15.255.255", false}, {"172.32.0.0", false},
      {"192.168.0.0", true}, {"192.168.255.255", true}, {"192.167.255.255", false}, {"192.169.0.0", false},
      {"fc00::", true}, {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe00::", false},
      // unspecified
      {"0.0.0.0", true}, {"0.0.0.1", false}, {"::", true},
      // link-local unicast
      {"169.254.0.0", true}, {"169.254.255.255", true}, {"169.253.255.255", false}, {"169.255.0.0", false},
      {"fe80::", true}, {"fe80::1", true}, {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"fec0::", false},
      // multicast (link-local and interface-local inside)
      {"224.0.0.0", true}, {"224.0.0.255", true}, {"239.255.255.255", true}, {"223.255.255.255", false},
      {"240.0.0.0", false}, {"ff00::", true}, {"ff01::1", true}, {"ff02::1", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      // shared address space
      {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.63.255.255", false}, {"100.128.0.1", false},
      {"100.100.1.1", true},
      // IPv4-mapped addresses are judged as IPv4
      {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false},
      // public
      {"8.8.8.8", false}, {"2001:4860:4860::8888", false},
  };
  for (const auto& c : cases) {
    auto ip = ParseWebhookIP(c.ip);
    // Stops the table at an address that does not parse, since the next line dereferences the
    // result.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(isBlockedWebhookIP(*ip), c.blocked) << c.ip;
  }
  // An address that was never filled in counts as blocked, so a missing value cannot pass as
  // public.
  EXPECT_TRUE(isBlockedWebhookIP(WebhookIP{})) << "no address at all";
  // Brackets belong to the URL syntax; the parser takes the bare address.
  EXPECT_FALSE(ParseWebhookIP("[::1]"));
  EXPECT_FALSE(ParseWebhookIP("example.test"));
}

class WebhookURLCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWebhookResolverForTest([](const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "hooks.example.test") return std::vector<std::string>{"93.184.216.34", "2606:2800:220:1::1"};
      if (host == "mixed.example.test") return std::vector<std::string>{"93.184.216.34", "10.9.8.7", "192.168.1.1"};
      // A lookup that succeeds with no addresses is refused with its own message, apart from a
      // failed lookup.
      if (host == "empty.example.test") return std::vector<std::string>{};
      return fail("lookup " + host + ": no such host");
    });
  }
  void TearDown() override { SetWebhookResolverForTest(nullptr); }
};

TEST_F(WebhookURLCheck, ChecksInOrderWithTheirTexts) {
  struct Case {
    std::string url;
    std::string error;  // "" when accepted
  };
  // The rows follow the order of the checks: blank after trimming, scheme, host, lookup, then the
  // addresses. Schemes compare without regard to case, so "HTTP" is reported as "http" and "HTTPS"
  // is accepted.
  const Case cases[] = {
      {"", "webhook_url required"},
      {" \t\n ", "webhook_url required"},
      {"HTTP://hooks.example.test/x", "webhook_url must use https (got \"http\")"},
      {"ftp://hooks.example.test/x", "webhook_url must use https (got \"ftp\")"},
      {"https:///path", "webhook_url host required"},
      {"https:relative", "webhook_url host required"},
      {"https://nowhere.example.test/x",
       "webhook_url host \"nowhere.example.test\" does not resolve: lookup nowhere.example.test: no such host"},
      {"https://empty.example.test/x", "webhook_url host \"empty.example.test\" has no addresses"},
      {"https://mixed.example.test/x",
       "webhook_url host \"mixed.example.test\" resolves to non-public address 10.9.8.7"},
      {"https://127.0.0.1/x", "webhook_url host \"127.0.0.1\" resolves to non-public address 127.0.0.1"},
      {"https://10.1.2.3:8443/x", "webhook_url host \"10.1.2.3\" resolves to non-public address 10.1.2.3"},
      {"https://100.100.1.1/x", "webhook_url host \"100.100.1.1\" resolves to non-public address 100.100.1.1"},
      {"https://169.254.169.254/latest/meta-data",
       "webhook_url host \"169.254.169.254\" resolves to non-public address 169.254.169.254"},
      {"https://[::1]:443/x", "webhook_url host \"::1\" resolves to non-public address ::1"},
      {"https://[::ffff:192.168.1.1]/x",
       "webhook_url host \"::ffff:192.168.1.1\" resolves to non-public address ::ffff:192.168.1.1"},
      {"https://hooks.example.test/x", ""},
      {"  HTTPS://hooks.example.test:8443/x?y=1  ", ""},
      {"https://100.128.0.1/x", ""},
  };
  for (const auto& c : cases) {
    auto r = ValidateWebhookURL(c.url);
    if (c.error.empty()) {
      // The message text is evaluated only on failure, so error() is not called on a successful
      // result.
      EXPECT_TRUE(r) << c.url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.error) << c.url;
    }
  }
}

TEST_F(WebhookURLCheck, UnparsableAddressNamesTheParserError) {
  auto r = ValidateWebhookURL("https://exa mple.test/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid webhook_url: ")) << r.error().message();
  // Something has to follow the prefix. The parser's own wording is left open, so a change there
  // does not break the test.
  EXPECT_GT(r.error().message().size(), std::string("invalid webhook_url: ").size());
}

TEST_F(WebhookURLCheck, AHangingResolverFailsAfterTheLimit) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared because the lookup may still be running after ValidateWebhookURL has given up on it,
  // and even after this test has returned; its copy keeps the mutex and condition alive.
  auto gate = std::make_shared<Gate>();
  SetWebhookResolverForTest([gate](const std::string&) -> Result<std::vector<std::string>> {
    std::unique_lock lock(gate->mu);
    // The predicate covers spurious wake-ups and a gate that was opened before the wait began.
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::vector<std::string>{"93.184.216.34"};
  });
  auto start = std::chrono::steady_clock::now();
  auto r = ValidateWebhookURL("https://slow.example.test/x");
  auto took = std::chrono::steady_clock::now() - start;
  {
    // Opened before any assertion, because a fatal one would return early and leave the lookup
    // blocked for good.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("webhook_url host \"slow.example.test\" does not resolve: "))
      << r.error().message();
  EXPECT_GE(took, kWebhookResolveLimit);
}

TEST_F(WebhookURLCheck, PolicySeamAdmitsOnlyWhatTheTestAllows) {
  SetWebhookAddressPolicyForTest([](const WebhookIP& ip) {
    return WebhookIPText(ip) != "127.0.0.1" && isBlockedWebhookIP(ip);
  });
  // Validation does not connect, so it does not matter that nothing listens on port 1.
  EXPECT_TRUE(ValidateWebhookURL("https://127.0.0.1:1/x"));
  EXPECT_TRUE(WebhookConnectAllowed("127.0.0.1"));
  EXPECT_FALSE(WebhookConnectAllowed("::1"));
  EXPECT_FALSE(ValidateWebhookURL("https://10.1.2.3/x"));
  // The checks above do not return on failure, so this reset is always reached. The same calls
  // then give the opposite result, which shows that the policy decided them.
  SetWebhookAddressPolicyForTest(nullptr);
  EXPECT_FALSE(ValidateWebhookURL("https://127.0.0.1:1/x"));
  EXPECT_FALSE(WebhookConnectAllowed("127.0.0.1"));
  EXPECT_TRUE(WebhookConnectAllowed("93.184.216.34"));
  // Text that does not parse as an address is refused.
  EXPECT_FALSE(WebhookConnectAllowed("not an address"));
}

}  // namespace
}  // namespace mq::chat
