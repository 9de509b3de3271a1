// The lease endpoints and the save's lease check, called directly with a
// request that carries the identity the session middleware would set.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "files/files_fixture.h"
#include "files/handlers.h"
#include "files/leases.h"
#include "files/shares.h"

namespace mq::files {
namespace {

using testing::FilesTest;

// Holds copies of what a handler wrote, so a test can compare them after call() has dropped its
// request and response.
struct Reply {
  int status;
  std::string type, body;
};

class LeaseEndpoints : public FilesTest {
 protected:
  Reply call(void (*fn)(http::Request&, http::Response&), const std::string& who,
             const std::string& target, const std::string& body = "", const char* delegated_perm = nullptr) {
    http::Request req;
    req.set_target(target);
    req.set_body(body);
    auth::SetIdentity(req, who, delegated_perm ? "d@x.test" : who, false);
    if (delegated_perm) auth::SetDelegation(req, {who, "d@x.test", {delegated_perm}});
    http::Response res;
    fn(req, res);
    return {res.status(), res.header("Content-Type"), res.body()};
  }
  // Wraps a message as the handlers send it, newline included: "Invalid ID" becomes
  // {"error":"Invalid ID"} plus a line feed. The text is not escaped, so it must hold no quotes.
  static std::string err(const std::string& t) { return R"({"error":")" + t + "\"}\n"; }
};

constexpr const char* kJSON = "application/json";
// Error bodies in the table below are JSON text but carry this plain text type; the 409 for a held
// lease is sent as kJSON instead.
constexpr const char* kText = "text/plain; charset=utf-8";

TEST_P(LeaseEndpoints, StateAcquireRelease) {
  int64_t d = doc("a@x.test", "Plan");
  int64_t sheet = doc("a@x.test", "Grid", "sheet");
  int64_t up = upload("a@x.test", "u.bin", "x");
  ASSERT_TRUE(SetFileShares("a@x.test", sheet, {{0, "b@x.test", true}}));
  ASSERT_TRUE(SetFileShares("a@x.test", up, {{0, "b@x.test", true}}));
  const std::string q = "?id=" + std::to_string(d);
  auto S = &LeaseState;
  auto A = &LeaseAcquire;
  auto R = &LeaseRelease;
  struct Case {
    void (*fn)(http::Request&, http::Response&);
    std::string who, target, body;
    int status;
    std::string type, reply;
  } cases[] = {
      {S, "a@x.test", "/api/files/lease" + q, "", 200, kJSON,
       "{\"expires_in\":0,\"heartbeat_ms\":15000,\"holder\":\"\",\"shared\":false}\n"},
      {S, "a@x.test", "/api/files/lease?id=x", "", 400, kText, err("Invalid ID")},
      {S, "a@x.test", "/api/files/lease?id=0", "", 400, kText, err("Invalid ID")},
      {S, "c@x.test", "/api/files/lease" + q, "", 404, kText, err("File not found")},
      {S, "b@x.test", "/api/files/lease?id=" + std::to_string(sheet), "", 400, kText, err("Not a document")},
      {A, "b@x.test", "/api/files/lease-acquire?id=" + std::to_string(up), "", 400, kText, err("Not a document")},
      {A, "a@x.test", "/api/files/lease-acquire?id=0", "", 400, kText, err("Invalid ID")},
      {A, "c@x.test", "/api/files/lease-acquire" + q, "", 403, kText,
       err("Read-only: shared by the owner without edit rights")},
      {A, "a@x.test", "/api/files/lease-acquire" + q, "", 200, kJSON, "{\"heartbeat_ms\":15000,\"success\":true}\n"},
      {S, "a@x.test", "/api/files/lease" + q, "", 200, kJSON,
       "{\"expires_in\":59,\"heartbeat_ms\":15000,\"holder\":\"a@x.test\",\"shared\":false}\n"},
      {R, "a@x.test", "/api/files/lease-release", "{\"id\":0}", 400, kText, err("Invalid request")},
      {R, "a@x.test", "/api/files/lease-release", "not json", 400, kText, err("Invalid request")},
      {R, "c@x.test", "/api/files/lease-release", "{\"ID\":" + std::to_string(d) + "}", 200, kJSON,
       "{\"success\":true}\n"},
  };
  for (const auto& c : cases) {
    // A lease taken a moment ago reports up to 60 whole seconds left; on a
    // loaded machine a few seconds may pass between the calls.
    auto r = call(c.fn, c.who, c.target, c.body);
    std::string body = r.body;
    const std::string key = "\"expires_in\":";
    // Rewrites the countdown before the comparison. With "expires_in":60 the digits 60 are cut
    // out, found to lie within 50 to 60 and replaced by 59, the value in the table. The 0 of a
    // free lease is outside that range and is still compared exactly.
    if (auto p = body.find(key); p != std::string::npos) {
      const size_t at = p + key.size(), end = body.find_first_not_of("0123456789", at);
      const int left = std::stoi(body.substr(at, end - at));
      if (left >= 50 && left <= 60) body.replace(at, end - at, "59");
    }
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.target << " " << r.body;
    EXPECT_EQ(r.type, c.type) << c.target;
    EXPECT_EQ(body, c.reply) << c.target;
  }
  EXPECT_EQ(count("doc_leases"), 1);  // c's release removed nothing

  // A read-only share is refused the lease; another editor gets 409.
  ASSERT_TRUE(SetFileShares("a@x.test", d, {{0, "b@x.test", false}, {0, "c@x.test", true}}));
  auto ro = call(A, "b@x.test", "/api/files/lease-acquire" + q);
  EXPECT_EQ(ro.status, 403);
  auto held = call(A, "c@x.test", "/api/files/lease-acquire" + q);
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.type, kJSON);
  EXPECT_EQ(held.body, "{\"error\":\"Someone else is editing this document\",\"holder\":\"a@x.test\"}\n");
  auto released = call(R, "a@x.test", "/api/files/lease-release", "{\"id\":" + std::to_string(d) + "}");
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(count("doc_leases"), 0);
}

// The account acted for owns the document in each call, so the refusals come from the delegation
// alone. Swapping "read" for "edit" lets the same acquire through.
TEST_P(LeaseEndpoints, ReadOnlyDelegateIsRefused) {
  int64_t d = doc("a@x.test", "Plan");
  const std::string q = "?id=" + std::to_string(d);
  auto acq = call(&LeaseAcquire, "a@x.test", "/api/files/lease-acquire" + q, "", "read");
  EXPECT_EQ(acq.status, 403);
  auto rel = call(&LeaseRelease, "a@x.test", "/api/files/lease-release",
                  "{\"id\":" + std::to_string(d) + "}", "read");
  EXPECT_EQ(rel.status, 403);
  EXPECT_EQ(count("doc_leases"), 0);
  auto edit = call(&LeaseAcquire, "a@x.test", "/api/files/lease-acquire" + q, "", "edit");
  EXPECT_EQ(edit.status, 200);
}

TEST_P(LeaseEndpoints, SaveCheck) {
  int64_t d = doc("a@x.test", "Plan");
  auto f = GetUserFileAnyOwner(d).value();
  // Returns the go-ahead flag with the response, because a refusal is written into res by the
  // check itself. The same f, loaded before the share exists, is used for each call.
  auto check = [&](const std::string& who) {
    http::Request req;
    auth::SetIdentity(req, who, who, false);
    http::Response res;
    bool go = enforceDocLease(req, res, f);
    return std::make_pair(go, res);
  };
  // Unshared: no lease involved.
  EXPECT_TRUE(check("a@x.test").first);
  // A save of an unshared document passes without creating a lease row.
  EXPECT_EQ(count("doc_leases"), 0);

  ASSERT_TRUE(SetFileShares("a@x.test", d, {{0, "b@x.test", true}}));
  ASSERT_TRUE(AcquireFileLease(d, "b@x.test"));
  auto [go, res] = check("a@x.test");
  EXPECT_FALSE(go);
  EXPECT_EQ(res.status(), 409);
  EXPECT_EQ(res.header("Content-Type"), kJSON);
  // Being the owner does not get a save past another user's lease. This 409 carries expires_s and
  // takeover, which the one from the acquire endpoint does not.
  EXPECT_EQ(res.body(),
            "{\"error\":\"Someone else is editing this document\",\"expires_s\":60,\"holder\":\"b@x.test\","
            "\"takeover\":true}\n");
  EXPECT_TRUE(check("b@x.test").first);  // the holder's save renews
}

// TEST_P only defines the test bodies; this line creates the runs, one set for each database
// engine.
MQ_DB_ENGINES(LeaseEndpoints);

}  // namespace
}  // namespace mq::files
