// The signed manifest, the feed client and the verified download, against
// a key pair made here and a loopback feed served by the test.
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/log.h"
#include "suite/env.h"
#include "update/feed_server.h"
#include "update/settings.h"
#include "update/signer.h"

namespace mq::update {
namespace {

using test::FeedServer;
using test::Reply;
using test::Signer;

Manifest base_manifest() {
  Manifest m;
  m.product = "mailquill-suite";
  m.version = "1.6.0";
  m.date = "2026-12-01";
  m.notes = "Faster search.";
  m.url = "https://downloads.example.org/MailQuill-Suite-Setup-1.6.0-Linux.run";
  m.sha256 = std::string(64, 'a');
  m.size = 123456;
  return m;
}

Platform linux_package() { return Platform{"https://downloads.example.org/linux.run", std::string(64, 'b'), 99}; }

struct VerifyCase {
  const char* name;
  std::function<void(Manifest&)> before_signing;
  std::function<void(Manifest&, const Signer&)> after_signing;
  std::string want;  // "" = valid
};

TEST(ManifestVerify, ChecksInOrderWithTheirTexts) {
  const Signer signer;
  const Signer other;
  auto none = [](Manifest&) {};
  auto untouched = [](Manifest&, const Signer&) {};
  const std::vector<VerifyCase> cases = {
      {"signed manifest", none, untouched, ""},
      {"other product", [](Manifest& m) { m.product = "mailquill-\"notes\""; }, untouched,
       R"(updater: manifest is for product "mailquill-\"notes\"" (want "mailquill-suite"))"},
      {"product checked before the fields", [](Manifest& m) { m.product = ""; m.version = ""; }, untouched,
       R"(updater: manifest is for product "" (want "mailquill-suite"))"},
      {"no version", [](Manifest& m) { m.version = ""; }, untouched, "updater: manifest missing required fields"},
      {"no digest", [](Manifest& m) { m.sha256 = ""; }, untouched, "updater: manifest missing required fields"},
      {"size 0", [](Manifest& m) { m.size = 0; }, untouched, "updater: manifest missing required fields"},
      {"plain http", [](Manifest& m) { m.url = "http://downloads.example.org/x.run"; }, untouched,
       "updater: manifest url must be https"},
      {"plain http with a look-alike host", [](Manifest& m) { m.url = "http://127.0.0.2/x.run"; }, untouched,
       "updater: manifest url must be https"},
      {"local 127.0.0.1", [](Manifest& m) { m.url = "http://127.0.0.1:8080/x.run"; }, untouched, ""},
      {"local localhost", [](Manifest& m) { m.url = "http://localhost/x.run"; }, untouched, ""},
      {"notes changed", none, [](Manifest& m, const Signer&) { m.notes = "Other notes."; }, ""},
      {"date changed", none, [](Manifest& m, const Signer&) { m.date = "2027-01-01"; }, ""},
      {"size + 1", none, [](Manifest& m, const Signer&) { m.size += 1; }, "updater: signature verification FAILED"},
      {"digest changed", none, [](Manifest& m, const Signer&) { m.sha256[0] = 'c'; },
       "updater: signature verification FAILED"},
      {"signed with another key", none,
       [&other](Manifest& m, const Signer&) { m.sig = crypto::base64url_encode(other.sign(m.canonical())); },
       "updater: signature verification FAILED"},
      {"padded signature", none, [](Manifest& m, const Signer&) { m.sig += "=="; },
       "updater: signature decode: illegal base64 data at input byte 86"},
      {"standard alphabet", none, [](Manifest& m, const Signer&) { m.sig[3] = '+'; },
       "updater: signature decode: illegal base64 data at input byte 3"},
      {"short signature", none,
       [](Manifest& m, const Signer& s) { m.sig = crypto::base64url_encode(s.sign(m.canonical()).substr(0, 63)); },
       "updater: bad signature length"},
      {"platforms signed", [](Manifest& m) { m.platforms["linux"] = linux_package(); }, untouched, ""},
      {"platforms without psig", [](Manifest& m) { m.platforms["linux"] = linux_package(); },
       [](Manifest& m, const Signer&) { m.psig.clear(); }, "updater: platforms present without psig"},
      {"psig without platforms ignored", none, [](Manifest& m, const Signer&) { m.psig = "not base64 at all!"; }, ""},
      {"padded psig", [](Manifest& m) { m.platforms["linux"] = linux_package(); },
       [](Manifest& m, const Signer&) { m.psig += "=="; }, "updater: psig decode: illegal base64 data at input byte 86"},
      {"short psig", [](Manifest& m) { m.platforms["linux"] = linux_package(); },
       [](Manifest& m, const Signer&) { m.psig = crypto::base64url_encode(std::string(32, 'x')); },
       "updater: bad psig length"},
      {"platform package changed", [](Manifest& m) { m.platforms["linux"] = linux_package(); },
       [](Manifest& m, const Signer&) { m.platforms["linux"].size = 100; },
       "updater: platform signature verification FAILED"},
      {"platform added after signing", [](Manifest& m) { m.platforms["linux"] = linux_package(); },
       [](Manifest& m, const Signer&) { m.platforms["windows"] = linux_package(); },
       "updater: platform signature verification FAILED"},
      {"main signature over the platforms text", [](Manifest& m) { m.platforms["linux"] = linux_package(); },
       [](Manifest& m, const Signer& s) { m.sig = crypto::base64url_encode(s.sign(m.PlatformsCanonical())); },
       "updater: signature verification FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = base_manifest();
    c.before_signing(m);
    m = signer.signed_manifest(m);
    c.after_signing(m, signer);
    auto st = m.Verify(signer.public_key());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(ManifestVerify, SignedTextsAndKeyOrder) {
  Manifest m = base_manifest();
  m.platforms["windows"] = Platform{"https://d/w.exe", "AB", 7};
  m.platforms["linux"] = Platform{"https://d/l.run", "cd", 8};
  EXPECT_EQ(m.canonical(),
            "mailquill-suite|1.6.0|https://downloads.example.org/MailQuill-Suite-Setup-1.6.0-Linux.run|" +
                std::string(64, 'a') + "|123456");
  EXPECT_EQ(m.PlatformsCanonical(), "mailquill-suite|1.6.0|linux|https://d/l.run|cd|8|windows|https://d/w.exe|AB|7");

  // The same platforms in the other order in the document verify alike.
  const Signer signer;
  m = signer.signed_manifest(m);
  const std::string head = R"({"product":"mailquill-suite","version":"1.6.0","url":")" + m.url + R"(","sha256":")" +
                           m.sha256 + R"(","size":123456,"sig":")" + m.sig + R"(","psig":")" + m.psig + R"(",)";
  const std::string w = R"("windows":{"url":"https://d/w.exe","sha256":"AB","size":7})";
  const std::string l = R"("linux":{"size":8,"sha256":"cd","url":"https://d/l.run"})";
  for (const std::string& order : {w + "," + l, l + "," + w}) {
    SCOPED_TRACE(order);
    auto parsed = ParseManifest(head + R"("platforms":{)" + order + "}}");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->PlatformsCanonical(), m.PlatformsCanonical());
    EXPECT_TRUE(parsed->Verify(signer.public_key()));
  }

  // The JSON form reads back to the same signed texts.
  auto back = ParseManifest(json::dump(ToJSON(m)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->canonical(), m.canonical());
  EXPECT_EQ(back->PlatformsCanonical(), m.PlatformsCanonical());
  EXPECT_EQ(back->notes, m.notes);
}

TEST(ManifestParse, KeysOfTheWrongTypeAreErrors) {
  EXPECT_TRUE(ParseManifest(R"({"PRODUCT":"mailquill-suite","Size":5,"extra":[1]})"));
  EXPECT_EQ(ParseManifest(R"({"Size":5})")->size, 5);
  for (const char* body : {R"({"size":1.5})", R"({"size":"5"})", R"({"version":1})", R"({"platforms":[]})",
                           R"({"platforms":{"linux":{"size":"x"}}})", "[]", "{\"product\":"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ParseManifest(body));
  }
}

TEST(Versions, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const std::vector<Case> cases = {
      {"1.5.0", "1.5", 0},          {"1.5.0.9", "1.5.0", 0},     {"1.10.0", "1.9.9", 1},
      {"1.5.0", "1.5.0-rc1", 1},    {"1.5.0-rc10", "1.5.0-rc9", -1}, {"1.5.0+build", "1.5.0", -1},
      {"v2.0.0", "1.0.0", -1},      {"2", "1.99.99", 1},         {"1.5.1", "1.5.0", 1},
      {"1.5.0-b", "1.5.0-a", 1},    {"1.5.0-rc1", "1.5.0+rc1", 0}, {"1.5x.3", "1.5.3", 0},
      {"", "0.0.0", 0},             {"99999999999999999999", "9223372036854775807", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want);
  }
  const VersionParts p = splitVersion("3.4.5.6.7-rc.1+x");
  EXPECT_EQ(p.major, 3);
  EXPECT_EQ(p.minor, 4);
  EXPECT_EQ(p.patch, 5);
  EXPECT_EQ(p.suffix, "rc.1+x");
}

// A loopback feed serving one signed manifest.
struct FeedFixture : ::testing::Test {
  Signer signer;
  FeedServer server;

  FeedOptions options() const {
    FeedOptions o;
    o.feed_url = server.url("/feed.json");
    o.release_key = signer.public_key();
    return o;
  }
  void publish(Manifest m) { server.set_body("/feed.json", json::dump(ToJSON(signer.signed_manifest(m)))); }
};

TEST_F(FeedFixture, FetchAnswersANewerVerifiedManifest) {
  publish(base_manifest());
  auto m = FetchManifest("1.5.0", options());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.6.0");
  EXPECT_EQ(m->notes, "Faster search.");

  auto same = FetchManifest("1.6.0", options());
  ASSERT_FALSE(same);
  EXPECT_TRUE(IsNoNewerVersion(same.error()));
  EXPECT_EQ(same.error().message(), "updater: no newer version");
  EXPECT_TRUE(IsNoNewerVersion(FetchManifest("2.0", options()).error()));
  EXPECT_FALSE(IsNoNewerVersion(Error("updater: no newer version")));
}

TEST_F(FeedFixture, FetchErrors) {
  publish(base_manifest());
  FeedOptions wrong_key = options();
  wrong_key.release_key = Signer().public_key();
  auto bad = FetchManifest("1.0", wrong_key);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "updater: signature verification FAILED");

  server.set("/feed.json", Reply{503, {}, {"busy"}, -1});
  auto down = FetchManifest("1.0", options());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "feed fetch: status 503");

  server.set_body("/feed.json", "<html>");
  auto junk = FetchManifest("1.0", options());
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message().starts_with("feed parse: ")) << junk.error().message();

  FeedOptions nowhere = options();
  nowhere.feed_url = "http://127.0.0.1:1/feed.json";
  auto refused = FetchManifest("1.0", nowhere);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("feed fetch: ")) << refused.error().message();

  std::stop_source stopped;
  stopped.request_stop();
  FeedOptions cancelled = options();
  cancelled.stop = stopped.get_token();
  auto c = FetchManifest("1.0", cancelled);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("cancelled"), std::string::npos) << c.error().message();
}

TEST_F(FeedFixture, FeedOverOneMiBIsCutAndFailsToParse) {
  Manifest m = base_manifest();
  m.notes = std::string(2 << 20, 'n');  // 2 MiB of notes: valid JSON, signature still good
  publish(m);
  auto got = FetchManifest("1.0", options());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("feed parse: ")) << got.error().message();

  m.notes = std::string(1000000, 'n');  // just under the limit: read whole
  publish(m);
  EXPECT_TRUE(FetchManifest("1.0", options()));
}

TEST_F(FeedFixture, RedirectsFollowedUpToFive) {
  publish(base_manifest());
  auto hop = [&](int i, const std::string& target) {
    server.set("/r" + std::to_string(i), Reply{302, {{"Location", target}}, {}, -1});
  };
  for (int i = 1; i <= 6; ++i) hop(i, i == 6 ? "/feed.json" : "/r" + std::to_string(i + 1));
  FeedOptions five = options();
  five.feed_url = server.url("/r2");  // r2 .. r6: five redirects
  EXPECT_TRUE(FetchManifest("1.0", five));
  FeedOptions six = options();
  six.feed_url = server.url("/r1");
  auto got = FetchManifest("1.0", six);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("stopped after 5 redirects"), std::string::npos) << got.error().message();
}

TEST(FeedTls, HttpsFeedNeverRedirectsToPlainHttp) {
  const char* cert = std::getenv("MQ_TEST_SERVER_CERT");
  const char* key = std::getenv("MQ_TEST_SERVER_KEY");
  const char* ca = std::getenv("MQ_TEST_CA_FILE");
  if (!cert || !key || !ca) GTEST_SKIP() << "the test certificate of the test services is not set";
  suite::test::ScopedEnv env;
  env.set("SSL_CERT_FILE", ca);
  const Signer signer;
  FeedServer plain;
  FeedServer tls(cert, key);
  Manifest m = base_manifest();
  const std::string body = json::dump(ToJSON(signer.signed_manifest(m)));
  plain.set_body("/feed.json", body);
  tls.set_body("/feed.json", body);
  tls.set("/same", Reply{302, {{"Location", tls.url("/feed.json")}}, {}, -1});
  tls.set("/down", Reply{302, {{"Location", plain.url("/feed.json")}}, {}, -1});
  FeedOptions o;
  o.release_key = signer.public_key();
  for (const char* path : {"/feed.json", "/same"}) {
    SCOPED_TRACE(path);
    o.feed_url = tls.url(path);
    auto got = FetchManifest("1.0", o);
    EXPECT_TRUE(got) << got.error().message();
  }
  o.feed_url = tls.url("/down");
  auto down = FetchManifest("1.0", o);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message().find("redirect from https to http refused"), std::string::npos)
      << down.error().message();
  EXPECT_TRUE(plain.requested().empty());
}

// Downloads into a string, recording progress reports.
struct Download {
  std::string data;
  std::vector<std::pair<int64_t, int64_t>> reports;
  Status run(const std::string& url, std::string_view sha, int64_t size) {
    return downloadVerified(
        DownloadOptions{}, url, sha, size,
        [this](std::string_view piece) {
          data.append(piece);
          return ok();
        },
        [this](int64_t got, int64_t want) { reports.emplace_back(got, want); });
  }
};

TEST_F(FeedFixture, DownloadProvesDigestAndSize) {
  const std::string package(300000, 'p');
  server.set_body("/pkg", package);
  const std::string digest = crypto::sha256_hex(package);

  Download upper;
  std::string upper_digest = digest;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(upper.run(server.url("/pkg"), upper_digest, 300000));
  EXPECT_EQ(upper.data, package);
  ASSERT_GE(upper.reports.size(), 2u);  // the first piece and the final report
  EXPECT_LT(upper.reports.front().first, 300000);
  EXPECT_EQ(upper.reports.back(), std::make_pair(int64_t{300000}, int64_t{300000}));

  Download wrong;
  auto st = wrong.run(server.url("/pkg"), std::string(64, '0'), 300000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download: sha256 mismatch (got " + digest + ")");
  EXPECT_EQ(wrong.data, package);  // what came stays with the caller

  Download missing;
  auto nf = missing.run(server.url("/nothing"), digest, 300000);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().message(), "download: status 404");
  EXPECT_TRUE(missing.data.empty());

  auto refused = Download().run("http://127.0.0.1:1/pkg", digest, 300000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("download: GET ")) << refused.error().message();

  auto full = downloadVerified(
      DownloadOptions{}, server.url("/pkg"), digest, 300000,
      [](std::string_view) -> Status { return fail("disk full"); }, nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "download write: disk full");
}

TEST_F(FeedFixture, StopEndsADownloadThatHangs) {
  // The server sends a first piece and then nothing: only the stop ends it.
  Reply hung;
  hung.pieces = {std::string(1000, 'h'), std::string(1000, 'h')};
  hung.hold = true;
  server.set("/hung", hung);
  std::stop_source stop;
  DownloadOptions o;
  o.timeout = std::chrono::minutes(10);
  o.stop = stop.get_token();
  auto st = downloadVerified(
      o, server.url("/hung"), std::string(64, '0'), 2000, [](std::string_view) { return ok(); },
      [&stop](int64_t, int64_t) { stop.request_stop(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("download read: GET ")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": cancelled")) << st.error().message();
}

TEST_F(FeedFixture, BodiesLongerThanTheSignedSize) {
  const std::string signed_part(1000, 's');
  const std::string one_more = signed_part + "!";
  server.set_body("/plus-one", one_more);

  // One byte over, arriving with the end of the body: the digest decides...
  auto digest_first = Download().run(server.url("/plus-one"), crypto::sha256_hex(signed_part), 1000);
  ASSERT_FALSE(digest_first);
  EXPECT_EQ(digest_first.error().message(), "download: sha256 mismatch (got " + crypto::sha256_hex(one_more) + ")");
  // ...and with a digest that matches the longer body, the size.
  auto size_check = Download().run(server.url("/plus-one"), crypto::sha256_hex(one_more), 1000);
  ASSERT_FALSE(size_check);
  EXPECT_EQ(size_check.error().message(), "download: size mismatch (1001 != 1000)");

  // A body that goes on past the signed size is stopped.
  server.set("/long", Reply{200, {}, {std::string(1 << 20, 'x')}, -1});
  Download long_body;
  auto exceeded = long_body.run(server.url("/long"), crypto::sha256_hex(signed_part), 1000);
  ASSERT_FALSE(exceeded);
  const std::string msg = exceeded.error().message();
  EXPECT_TRUE(msg.starts_with("download: exceeded signed size (") && msg.ends_with(" > 1000)")) << msg;
  EXPECT_LT(long_body.data.size(), size_t{1} << 20);
}

TEST(UpdateSettings, BuildValuesAndOverrides) {
  suite::test::ScopedEnv env;
  const Signer signer;
  env.set("ZQ_UPDATE_FEED_URL", std::nullopt);
  env.set("ZQ_UPDATE_PUBLIC_KEY", std::nullopt);
  auto built = LoadSettings();
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->enabled());  // the test build sets neither

  log::Capture logs;
  env.set("ZQ_UPDATE_FEED_URL", "http://127.0.0.1:9/feed.json");
  env.set("ZQ_UPDATE_PUBLIC_KEY", signer.public_key_text());
  auto over = LoadSettings();
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->enabled());
  EXPECT_EQ(over->feed_url, "http://127.0.0.1:9/feed.json");
  EXPECT_EQ(over->release_key, signer.public_key());
  EXPECT_TRUE(logs.contains("[update] feed address from ZQ_UPDATE_FEED_URL: http://127.0.0.1:9/feed.json"));

  for (const std::string& bad : {signer.public_key_text() + "=", signer.public_key_text().substr(0, 42),
                                 crypto::base64url_encode(std::string(31, 'k')), std::string("not a key")}) {
    SCOPED_TRACE(bad);
    env.set("ZQ_UPDATE_PUBLIC_KEY", bad);
    auto refused = LoadSettings();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "updater: bad embedded public key");
  }
}

}  // namespace
}  // namespace mq::update
