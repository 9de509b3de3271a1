// The event client against the real "/api/events" of the whole application
// (SQLite), signed in with the IDLE tests' Dovecot account: mail delivered
// over LMTP reaches the client as "new_message", and its desktop payload
// names the owner and carries the data byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "server/live_app.h"
#include "suite/sse_client.h"
#include "sync/idle.h"

namespace mq::suite {
namespace {

using namespace std::chrono_literals;

class EventsLive : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    if (HasFatalFailure()) return;
    auto account = mq::test::fresh_mail_account("MQ_TEST_IMAP_IDLE_USER", "MQ_TEST_IMAP_IDLE_PASS");
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
  }
  void TearDown() override {
    if (app) app->Stop();
    sync::StopAllIdleLoops(10s);
    LiveApp::TearDown();
  }
  std::string user, pass;
};

TEST_P(EventsLive, NewMailReachesTheClientWithTheOwnersAddress) {
  // Signed in as the suite proxy signs in: with the suite marker.
  json::Value login = json::Value::object();
  login["email"] = user;
  login["password"] = pass;
  auto signed_in = call("POST", "/api/auth/login", {{"Content-Type", "application/json"}, {"X-ZQ-App", "suite"}},
                        json::dump(login));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  std::string token = signed_in.header("Set-Cookie");
  ASSERT_TRUE(token.starts_with("authToken=")) << token;
  token = token.substr(10, token.find(';') - 10);
  auto started = as(token, "POST", "/api/sync/start");
  ASSERT_EQ(started.status, 200) << started.body;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!sync::IsIdleRunning(user) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sync::IsIdleRunning(user));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  auto client = NewSSEClientWithCoreToken("http://127.0.0.1:" + std::to_string(port) + "/",
                                          [token] { return token; }, "");
  std::thread run([&] {
    client->Run([&](const std::string& type, const std::string& data) {
      {
        std::lock_guard lock(mu);
        events.emplace_back(type, data);
      }
      cv.notify_all();
    });
  });
  auto wait_for = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return pred(); });
  };
  auto count = [&](const std::string& type) {
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == type; });
  };
  bool connected = wait_for([&] { return count("connected") >= 2; });
  EXPECT_TRUE(connected);
  if (connected) {
    std::lock_guard lock(mu);
    ASSERT_GE(events.size(), 2u);
    // Ours first, with no data; then the server's own.
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"connected", ""}));
    EXPECT_EQ(events[1].first, "connected");
    EXPECT_FALSE(events[1].second.empty());
  }

  const std::string message =
      "From: Sam Sender <sam@example.org>\r\nTo: " + user +
      "\r\nSubject: Over the event client\r\nMessage-ID: <suite-sse-live@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello through the stream.\r\n";
  EXPECT_EQ(mq::test::deliver_lmtp(imap->lmtp_port, user, message), "");
  bool arrived = wait_for([&] { return count("new_message") >= 1; });
  std::string data;
  {
    std::lock_guard lock(mu);
    for (const auto& [type, d] : events)
      if (type == "new_message") data = d;
  }
  client->Stop();
  run.join();
  ASSERT_TRUE(arrived) << "no new_message";

  auto fields = ParseEventPayload(data);
  ASSERT_TRUE(fields) << data;
  EXPECT_EQ(json::get_string(*fields, "subject").value_or(""), "Over the event client") << data;
  EXPECT_EQ(BridgePayload("new_message", data), R"({"data":)" + data + R"(,"email":")" + user + "\"}");
}

INSTANTIATE_TEST_SUITE_P(Engines, EventsLive, ::testing::Values(mq::test::Engine::SQLite), mq::test::EngineName);

}  // namespace
}  // namespace mq::suite
