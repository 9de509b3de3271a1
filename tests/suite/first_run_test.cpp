// The instance probe against loopback servers (TLS ones with the test CA)
// and the first-run chooser's handler served over HTTP: the choose
// endpoint's answers byte for byte, the scheme check and the suite file it
// writes.
#include "suite/first_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "http/client.h"
#include "http/server.h"
#include "suite/env.h"
#include "suite/probe.h"
#include "suite/suite_files.h"
#include "support/services.h"
#include "update/feed_server.h"

namespace mq::suite {
namespace {

using update::test::FeedServer;
using update::test::Reply;

Reply Answer(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.pieces = {std::move(body)};
  return r;
}

std::string ClosedPort() {
  FeedServer gone;
  auto url = gone.url("");
  return url.substr(url.rfind(':') + 1);
}

// The test CA trusted for the call, as the desktop programs trust a CA.
class TrustTestCA {
 public:
  TrustTestCA() {
    auto ca = mq::test::required_env("MQ_TEST_CA_FILE");
    if (ca) env_.set("SSL_CERT_FILE", *ca);
  }

 private:
  test::ScopedEnv env_;
};

std::unique_ptr<FeedServer> TLSServer() {
  auto cert = mq::test::required_env("MQ_TEST_SERVER_CERT");
  auto key = mq::test::required_env("MQ_TEST_SERVER_KEY");
  if (!cert || !key) return nullptr;
  return std::make_unique<FeedServer>(*cert, *key);
}

TEST(ProbeInstance, VersionEndpointDecides) {
  TrustTestCA trust;
  FeedServer plain;
  auto tls = TLSServer();
  ASSERT_TRUE(tls);
  plain.set("/ok/api/version", Answer(200, R"({"version":"1.2"})"));
  plain.set("/text/api/version", Answer(200, "MailQuill 1.2"));
  plain.set("/empty/api/version", Answer(200, R"({"version":""})"));
  plain.set("/number/api/version", Answer(200, R"({"version":12})"));
  tls->set("/api/version", Answer(200, R"({"version":"1.2","build":"x"})"));
  const std::string base = plain.url("");
  const std::string tls_host = tls->url("").substr(std::string("https://").size());
  const std::string closed = ClosedPort();

  struct Case {
    std::string address;
    std::string error;  // "" = passes; else the whole text, or its start when it ends with "…"
  };
  const Case cases[] = {
      {base + "/ok", ""},
      {base + "/ok///", ""},
      {tls_host, ""},
      {tls_host + "/", ""},
      {base + "/text", base + "/text is not a MailQuill instance (no version endpoint)"},
      {base + "/empty/", base + "/empty is not a MailQuill instance (no version endpoint)"},
      {base + "/number", base + "/number is not a MailQuill instance (no version endpoint)"},
      {base + "/missing", base + "/missing answered status 404 — not a MailQuill instance?"},
      {"http://127.0.0.1:" + closed, "cannot reach http://127.0.0.1:" + closed + ": …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto st = ProbeInstance(c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    if (c.error.ends_with("…"))
      EXPECT_TRUE(st.error().message().starts_with(c.error.substr(0, c.error.size() - 3))) << st.error().message();
    else
      EXPECT_EQ(st.error().message(), c.error);
  }
  auto asked = plain.requested();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/ok/api/version"), 2);
  EXPECT_EQ(tls->requested(), (std::vector<std::string>{"/api/version", "/api/version"}));
}

TEST(ProbeInstance, AnUntrustedCertificateIsRefused) {
  auto tls = TLSServer();
  ASSERT_TRUE(tls);
  tls->set("/api/version", Answer(200, R"({"version":"1.2"})"));
  // The system roots alone: the test CA is not among them.
  test::ScopedEnv env;
  env.set("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  const std::string address = tls->url("");
  auto st = ProbeInstance(address);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("cannot reach " + address + ": ")) << st.error().message();
  EXPECT_TRUE(tls->requested().empty());
}

TEST(HostedScheme, OnlyLoopbackMayUsePlainHTTP) {
  const std::string refusal =
      "Insecure URL: hosted instances must use https:// (http:// is only allowed for localhost). Remove http:// "
      "from the address or use the https:// version.";
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080/path", true},
      {"http://localhost:3000", true},
      {"http://LOCALHOST:3000", true},
      {"http://[::1]:8080", true},
      {"http://[::1]", true},
      {"http://x.localhost", true},
      {"http://a.b.localhost:99?q#f", true},
      {"  http://localhost  ", true},
      {"https://example.com", true},
      {"example.com", true},
      {"ftp://example.com", true},
      {"HTTP://example.com", true},  // not "http://" as written: unchecked here
      {"http://example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.2", false},
      {"http://[::2]:80", false},
      {"http://evil.com/localhost", false},
      {"http://localhost@evil.com", false},
      {"http://", false},
  };
  for (const auto& [address, passes] : cases) {
    auto st = validateHostedScheme(address);
    EXPECT_EQ(static_cast<bool>(st), passes) << address;
    if (!passes && !st) {
      EXPECT_EQ(st.error().message(), refusal) << address;
    }
  }
}

TEST(HostedScheme, JsonEscapeLeavesTheQuotesOff) {
  EXPECT_EQ(jsonEscape(R"(say "hi" \ <b>)"), R"(say \"hi\" \\ \u003cb\u003e)");
  EXPECT_EQ(jsonEscape("a\nb"), "a\\nb");
  EXPECT_EQ(jsonEscape(""), "");
}

// The handler served for real, the suite folder a fresh one.
class ChooseEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("ZQ_SUITE_DIR", (dir.path() / "suite").string());
    // The real probe, except for an address whose host is a name: that
    // would need a name server outside loopback, so its failure is the
    // one the real probe gives for a name that does not resolve.
    auto probe = [this](const std::string& address) -> Status {
      {
        std::lock_guard lock(mu);
        probed.push_back(address);
      }
      if (address.starts_with("https://HTTP://"))
        return fail("cannot reach " + address + ": GET " + address + "/api/version: Could not resolve host: HTTP");
      return ProbeInstance(address);
    };
    server = std::make_unique<http::Server>(FirstRunHandler(
        [this](const std::string& mode, const std::string& url) {
          std::lock_guard lock(mu);
          chosen.emplace_back(mode, url);
        },
        probe));
    auto p = server->start();
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
  }
  void TearDown() override {
    if (server) server->stop();
  }
  mq::test::RawResponse Post(const std::string& body, const std::string& type = "application/json") {
    auto r = mq::test::fetch(port, "POST", kChoosePath, {{"Content-Type", type}}, body);
    EXPECT_TRUE(r);
    return r ? *r : mq::test::RawResponse{};
  }
  std::filesystem::path SuiteFile() const { return dir.path() / "suite" / "suite.json"; }
  std::vector<std::pair<std::string, std::string>> Chosen() {
    std::lock_guard lock(mu);
    return chosen;
  }

  mq::test::TempDir dir;
  test::ScopedEnv env;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> chosen;
  std::vector<std::string> probed;
};

std::string SuiteJSON(const std::string& mode, const std::string& url) {
  return "{\n  \"connection\": {\n    \"mode\": \"" + mode + "\",\n    \"instance_url\": \"" + url + "\"\n  }\n}\n";
}

TEST_F(ChooseEndpoint, RefusalsAnswerPlainTextErrorsAndWriteNothing) {
  FeedServer instance;
  instance.set("/api/version", Answer(404, "no"));
  const std::string missing = instance.url("");
  const std::string closed = "127.0.0.1:" + ClosedPort();
  struct Case {
    std::string body, type;
    std::string error;  // the message; ending in "…": its start
  };
  const Case cases[] = {
      {"local please", "text/plain", "Invalid request"},
      {"", "application/json", "Invalid request"},
      {R"(["local"])", "application/json", "Invalid request"},
      {R"({"mode":1})", "application/json", "Invalid request"},
      {R"({"mode":"hosted","instance_url":["x"]})", "application/json", "Invalid request"},
      {R"({"mode":"hosted"})", "application/json", "Instance URL is required"},
      {R"({"mode":"hosted","instance_url":" \t "})", "application/json", "Instance URL is required"},
      {R"({"mode":"hosted","instance_url":"http://example.com"})", "application/json",
       "Insecure URL: hosted instances must use https:// (http:// is only allowed for localhost). Remove http:// "
       "from the address or use the https:// version."},
      {R"({"mode":"hosted","instance_url":"HTTP://)" + missing.substr(7) + "\"}", "application/json",
       "cannot reach https://HTTP://" + missing.substr(7) + ": …"},
      {R"({"mode":"hosted","instance_url":")" + missing + "\"}", "application/json",
       missing + " answered status 404 — not a MailQuill instance?"},
      {R"({"mode":"hosted","instance_url":")" + closed + "\"}", "application/json",
       "cannot reach https://" + closed + ": …"},
      {R"({"mode":"cloud"})", "application/json", "Unknown mode"},
      {R"({"mode":"LOCAL"})", "application/json", "Unknown mode"},
      {R"({})", "application/json", "Unknown mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Post(c.body, c.type);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    if (c.error.ends_with("…")) {
      const std::string start = R"({"error":")" + jsonEscape(c.error.substr(0, c.error.size() - 3));
      EXPECT_TRUE(r.body.starts_with(start)) << r.body;
      EXPECT_TRUE(r.body.ends_with("\"}\n")) << r.body;
    } else {
      EXPECT_EQ(r.body, R"({"error":")" + jsonEscape(c.error) + "\"}\n");
    }
    EXPECT_FALSE(std::filesystem::exists(SuiteFile()));
  }
  EXPECT_TRUE(Chosen().empty());
  // Only addresses that passed the scheme check were probed, as sent.
  std::lock_guard lock(mu);
  EXPECT_EQ(probed, (std::vector<std::string>{"https://HTTP://" + missing.substr(7), missing, "https://" + closed}));
}

TEST_F(ChooseEndpoint, LocalThenHostedAreWrittenAndAnsweredEachTime) {
  auto r = Post(R"({"Mode":"local","instance_url":"ignored"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"restart":"local"})");
  // No content type of its own: the server's detection.
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.has("X-Content-Type-Options"));
  EXPECT_EQ(mq::test::read_file(SuiteFile()), SuiteJSON("local", ""));

  // A later choice is still written (the last write wins).
  FeedServer instance;
  instance.set("/api/version", Answer(200, R"({"version":"2.0"})"));
  const std::string address = instance.url("") + "/";
  r = Post(R"({"mode":"hosted","instance_url":"  )" + address + "  \"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"restart":"hosted"})");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(mq::test::read_file(SuiteFile()), SuiteJSON("hosted", address));
  EXPECT_EQ(Chosen(), (std::vector<std::pair<std::string, std::string>>{{"local", ""}, {"hosted", address}}));
}

TEST_F(ChooseEndpoint, AnAddressWithoutSchemeIsProbedAndSavedOverHTTPS) {
  TrustTestCA trust;
  auto tls = TLSServer();
  ASSERT_TRUE(tls);
  tls->set("/api/version", Answer(200, R"({"version":"1.2"})"));
  const std::string bare = tls->url("").substr(std::string("https://").size());
  auto r = Post(R"({"mode":"hosted","instance_url":")" + bare + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(mq::test::read_file(SuiteFile()), SuiteJSON("hosted", "https://" + bare));
  EXPECT_EQ(Chosen(), (std::vector<std::pair<std::string, std::string>>{{"hosted", "https://" + bare}}));
}

TEST_F(ChooseEndpoint, AnUnwritableSuiteFileAnswers500) {
  std::filesystem::create_directories(dir.path() / "blocked");
  { std::ofstream(dir.path() / "blocked" / "file") << "x"; }
  env.set("ZQ_SUITE_DIR", (dir.path() / "blocked" / "file").string());
  auto r = Post(R"({"mode":"local"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "{\"error\":\"Could not save configuration\"}\n");
  EXPECT_TRUE(Chosen().empty());
}

TEST_F(ChooseEndpoint, EveryOtherPathAnswersTheChooserPage) {
  for (auto [method, target] : {std::pair{"GET", "/"}, {"GET", "/anything?x=1"}, {"POST", "/api/suite"}}) {
    auto r = mq::test::fetch(port, method, target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r->body, FirstRunPage());
  }
  EXPECT_NE(FirstRunPage().find("<h1>Welcome to MailQuill Suite</h1>"), std::string::npos);
}

TEST(LocalData, EitherFileInTheDataFolderCounts) {
  mq::test::TempDir home;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", home.path().string());
  env.set("HOME", home.path().string());
  const auto data = home.path() / "MailQuill";
  EXPECT_FALSE(hasLocalData());
  std::filesystem::create_directories(data);
  EXPECT_FALSE(hasLocalData());
  std::filesystem::create_directory(data / "mailquill.db");  // any kind of entry
  EXPECT_TRUE(hasLocalData());
  std::filesystem::remove(data / "mailquill.db");
  std::filesystem::create_symlink(data / "nowhere", data / "mailserver.json");
  EXPECT_TRUE(hasLocalData());
  std::filesystem::remove(data / "mailserver.json");
  { std::ofstream(data / "other.db") << ""; }
  EXPECT_FALSE(hasLocalData());
  // No configuration folder can be named.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_FALSE(hasLocalData());
}

}  // namespace
}  // namespace mq::suite
