/*
 * Feeds URLs to parse_url and compares host, port, host_port, path and query with literal strings.
 * The accepted URLs sit in one table that runs through a single loop, and a separate test covers a
 * port that must be refused. No state passes between the cases, so a new form needs just one more
 * row.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace mq::http {
namespace {

struct UrlCase {
  const char* text;
  const char* host;
  const char* port;
  const char* host_port;
  const char* path;
  const char* query;
};

// Host and port as written; names that begin like an IPv4 address stay whole
// names (the URL library alone reads the leading address as the host).
TEST(ParseUrl, HostPortPathAndQuery) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:8080/a?b=1", "127.0.0.1", "8080", "127.0.0.1:8080", "/a", "b=1"},
      {"https://example.org", "example.org", "", "example.org", "", ""},
      {"http://[::1]:80/x", "[::1]", "80", "[::1]:80", "/x", ""},
      {"http://127.0.0.1.example.org:4100/p%20q?x", "127.0.0.1.example.org", "4100", "127.0.0.1.example.org:4100",
       "/p q", "x"},
      {"https://8.8.8.8.evil.test/hook", "8.8.8.8.evil.test", "", "8.8.8.8.evil.test", "/hook", ""},
      {"http://127.0.0.1.org", "127.0.0.1.org", "", "127.0.0.1.org", "", ""},
      {"http://user@1.2.3.4.nip.io:81?q", "1.2.3.4.nip.io", "81", "1.2.3.4.nip.io:81", "", "q"},
      {"//1.2.3.4.example/x", "1.2.3.4.example", "", "1.2.3.4.example", "/x", ""},
      {"/just/a/path?z", "", "", "", "/just/a/path", "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The path comes back percent-decoded, so "/p%20q" is compared as "/p q".
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->host_port, c.host_port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
  }
}

TEST(ParseUrl, ABadPortAfterSuchANameIsRefused) {
  EXPECT_FALSE(parse_url("http://127.0.0.1.example.org:80x/"));
}

}  // namespace
}  // namespace mq::http
